#pragma once
// The editing agents, each one streamed model call that returns JSON in the reply's content:
// - the block draft agent: one new version of a single block ("replaceBlock");
// - the insertion agent: 1 to 16 new blocks after a confirmed anchor, with a title;
// - the replacement agent: new text for given byte ranges of given blocks, for exact-selection
//   edits ("replaceSelection") and whole-document rewrites ("replaceDocumentBlocks").
// The model's replies are checked strictly and converted into validated block contents; every
// failure after the call carries the call's identity.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/gateway_agents/call_procedure_internal.hpp"
#include "agent/gateway_agents/context_forms_internal.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::desktop::agent {

inline constexpr std::string_view kReplaceBlockOperation = "replaceBlock";
inline constexpr std::string_view kInsertBlocksAfterAnchorOperation = "insertBlocksAfterAnchor";
inline constexpr std::string_view kReplaceSelectionOperation = "replaceSelection";
inline constexpr std::string_view kReplaceDocumentBlocksOperation = "replaceDocumentBlocks";

inline constexpr std::uint64_t kBlockDraftOutputTokens = 4096;
inline constexpr std::uint64_t kInsertionOutputTokens = 8192;
inline constexpr std::uint64_t kSelectionEditOutputTokens = 4096;
inline constexpr std::size_t kMaxModelContentBytes = 1'048'576;
inline constexpr std::size_t kMaxInsertionBlocks = 16;
inline constexpr std::size_t kMaxInsertionTitleChars = 80;
inline constexpr std::uint64_t kMaxRewriteOutputTokens = 1'000'000;

// --- Block draft

struct BlockDraftRequest {
  std::string operation;
  std::string instruction;  // untrimmed
  core::Block target;
  std::vector<AgentDocumentContext> source_documents;
  std::vector<SourceContextChunk> sources;
  std::optional<AgentDocumentContext> current_document;
  core::JsonObject target_properties;
  core::BlockKind target_kind = core::BlockKind::Paragraph;
};

struct BlockDraft {
  core::BlockContent content;
  std::vector<std::string> cited_chunk_ids;
  std::vector<std::string> cited_document_ids;
  friend bool operator==(const BlockDraft&, const BlockDraft&) = default;
};

GatewayAgentResult<BlockDraft> generate_block_draft(
    AgentModelClient& client, const BlockDraftRequest& request, const ModelProgress& progress,
    const ModelDebugRecorder& recorder = process_model_debug_recorder());

// "replaceBlock" without a current document, the target's own kind and properties.
GatewayAgentResult<BlockDraft> generate_replace_block_draft(
    AgentModelClient& client, std::string_view instruction, const core::Block& target,
    const std::vector<AgentDocumentContext>& source_documents,
    const std::vector<SourceContextChunk>& sources, const ModelProgress& progress,
    const ModelDebugRecorder& recorder = process_model_debug_recorder());

// --- Insertion

struct InsertionAnchorContext {
  core::Block anchor;
  std::vector<core::Block> previous_draft_blocks;  // only kind and plain text are sent
  AgentDocumentContext current_document;
};

struct InsertionDraft {
  std::string title;                       // one line, 1 to 80 characters
  std::vector<core::BlockContent> blocks;  // 1 to 16, in the model's order
  std::vector<std::string> cited_chunk_ids;
  friend bool operator==(const InsertionDraft&, const InsertionDraft&) = default;
};

GatewayAgentResult<InsertionDraft> generate_insertion_draft(
    AgentModelClient& client, std::string_view instruction, const InsertionAnchorContext& anchor,
    const std::vector<SourceContextChunk>& sources, const ModelProgress& progress,
    const ModelDebugRecorder& recorder = process_model_debug_recorder());

// --- Selection and whole-document replacement

// A byte range of a block's target text: its Markdown source when it has one, else its plain
// text.
struct SelectionTarget {
  core::Block block;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
};

struct BlockReplacement {
  std::string block_id;
  core::BlockContent content;
  friend bool operator==(const BlockReplacement&, const BlockReplacement&) = default;
};

struct BlockReplacements {
  std::vector<BlockReplacement> replacements;  // one per target, in target order
  std::vector<std::string> cited_chunk_ids;
  friend bool operator==(const BlockReplacements&, const BlockReplacements&) = default;
};

// {blockId, kind, markdownSource, selection: {endByte, selectedMarkdown, startByte}};
// RequestInvalid when the range is reversed or off the text's character boundaries.
GatewayAgentResult<core::JsonValue> selection_target_json(const SelectionTarget& target);

GatewayAgentResult<BlockReplacements> generate_block_replacements(
    AgentModelClient& client, std::string_view instruction,
    const std::vector<SelectionTarget>& targets,
    const std::vector<AgentDocumentContext>& source_documents,
    const std::vector<SourceContextChunk>& sources, std::string_view operation,
    std::string_view system_prompt, std::uint64_t output_limit, const ModelProgress& progress,
    const ModelDebugRecorder& recorder = process_model_debug_recorder());

// The output estimate of a whole-document rewrite, saturating: (selected bytes + 128 per
// target) x 1.5 + 1024, at least 4096.
std::uint64_t estimate_document_rewrite_tokens(const std::vector<SelectionTarget>& targets);

// Asks the route overview for the model's output limit first (a failure is its cause,
// unwrapped); an estimate above the limit ends the rewrite before any model call.
GatewayAgentResult<BlockReplacements> generate_document_rewrite(
    AgentModelClient& client, std::string_view instruction,
    const std::vector<SelectionTarget>& targets,
    const std::vector<AgentDocumentContext>& source_documents,
    const std::vector<SourceContextChunk>& sources, const ModelProgress& progress,
    const ModelDebugRecorder& recorder = process_model_debug_recorder());

}  // namespace orbel::desktop::agent
