#pragma once
// Block text from the model (Markdown and a kind) turned into a block content that passes the
// document core's validation, or the reason it cannot be.

#include <optional>
#include <string>

#include "agent/gateway_agents/agent_error_internal.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::desktop::agent {

// Text of a known kind. codeBlock: the text is the code as it stands (no fence), its language
// the `language` property when that is a string; table: the parsed table when the text is
// exactly one Markdown table, else a paragraph of the text; any other kind: the text read as
// inline Markdown with `properties`. Failures are BlockConversionFailed with the core's
// sentence.
GatewayAgentResult<core::BlockContent> model_block_to_block(core::BlockKind kind, std::string text,
                                                            core::JsonObject properties);

// One block of an insertion reply, whose text may carry its own block syntax (a heading marker,
// a list marker, a table) and whose kind may be missing. Failures are bare InvalidGeneration
// errors: KindNotAllowed (thematic breaks, images, file references) or MarkdownUnconvertible.
GatewayAgentResult<core::BlockContent> model_document_block_to_block(
    std::optional<core::BlockKind> kind, const std::string& text);

// The kinds a model may write: all but thematicBreak, image and fileReference.
bool model_may_write_kind(core::BlockKind kind) noexcept;

}  // namespace orbel::desktop::agent
