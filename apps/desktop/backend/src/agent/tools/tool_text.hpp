#pragma once
// Two checks the tool-call decoding applies while it reads a call's arguments: the cleaning and
// bounding of a call's free texts, and the block payload of one draft operation turned into the
// validated block content the task-local draft stores. Failures are a code alone; the block
// validation's sentence is dropped. Both are pure.

#include <cstddef>
#include <expected>
#include <string>

#include "agent/tools/tool_call_error.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::desktop::agent {

// Byte limits of the free texts (after trimming).
inline constexpr std::size_t kAnswerMaxBytes = 64'000;
inline constexpr std::size_t kQueryMaxBytes = 2'048;
inline constexpr std::size_t kSummaryMaxBytes = 4'000;
inline constexpr std::size_t kReasonMaxBytes = 4'000;
inline constexpr std::size_t kPlanStepMaxBytes = 512;
// A draft block's Markdown, exactly one MiB allowed.
inline constexpr std::size_t kDraftMarkdownMaxBytes = 1'048'576;

// The text trimmed of Unicode blanks at both ends; TOOL_ARGUMENTS_INVALID when nothing is left or
// it holds U+0000 (both tested before the length), `limit_code` when it is over `byte_limit`.
std::expected<std::string, DocumentAgentToolCallError> normalize_tool_text(
    std::string text, std::size_t byte_limit,
    DocumentAgentToolCallError limit_code = DocumentAgentToolCallError::ToolArgumentLimitExceeded);

// The block content of one apply_draft_patch operation's payload. In order: a NUL in the
// Markdown is TOOL_ARGUMENTS_INVALID, more than one MiB TOOL_ARGUMENT_LIMIT_EXCEEDED; then by
// kind: the text kinds read the Markdown as inline Markdown (its failure TOOL_ARGUMENTS_INVALID)
// and take the payload's properties; thematicBreak, image and fileReference are
// TOOL_BLOCK_KIND_UNSUPPORTED; codeBlock keeps the Markdown as the code, its language the string
// property "language" (else empty); table parses the Markdown, which must give exactly one table
// block. Last the content must pass the block validation, else TOOL_ARGUMENTS_INVALID.
std::expected<core::BlockContent, DocumentAgentToolCallError> draft_block_from_operation(
    core::BlockKind kind, std::string markdown, core::JsonObject properties);

}  // namespace orbel::desktop::agent
