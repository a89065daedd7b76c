#pragma once
// The fixed system prompts of the gateway agents, sent byte for byte.

#include <string_view>

namespace orbel::desktop::agent {

// The read-only planning agent that classifies the newest instruction (intent router).
extern const std::string_view kDocumentIntentSystemPrompt;
// The document question-and-answer assistant.
extern const std::string_view kDocumentQaSystemPrompt;
// One new version of a single block ("replaceBlock").
extern const std::string_view kBlockDraftSystemPrompt;
// New blocks after a confirmed anchor ("insertBlocksAfterAnchor").
extern const std::string_view kInsertionSystemPrompt;
// Rewriting the exact selections of blocks ("replaceSelection").
extern const std::string_view kExactSelectionSystemPrompt;
// Rewriting every block of a document ("replaceDocumentBlocks").
extern const std::string_view kWholeDocumentSystemPrompt;

}  // namespace orbel::desktop::agent
