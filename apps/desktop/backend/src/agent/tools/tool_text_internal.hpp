#pragma once
// The byte limits of a call's free texts and draft blocks, and the two checks that apply them:
// the cleaning and bounding of a free text, and the block payload of one draft operation turned
// into the validated block content the task-local draft stores.

#include <cstddef>
#include <expected>
#include <string>

#include "agent/tools/tool_call_error_internal.hpp"
#include "orbel/core/wire/tool_arguments.hpp"

namespace orbel::desktop::agent {

// Byte limits of the free texts (after trimming).
inline constexpr std::size_t kAnswerMaxBytes = 64'000;
inline constexpr std::size_t kQueryMaxBytes = 2'048;
inline constexpr std::size_t kSummaryMaxBytes = 4'000;
inline constexpr std::size_t kReasonMaxBytes = 4'000;
inline constexpr std::size_t kPlanStepMaxBytes = 512;
// A draft block's Markdown, exactly one MiB allowed.
inline constexpr std::size_t kDraftMarkdownMaxBytes = 1'048'576;

// The cleaning of free texts and the block payload of a draft operation are the argument
// decoding's own (core wire), so that decoding and the tools cannot disagree.
using core::draft_block_from_operation;
using core::normalize_tool_text;

}  // namespace orbel::desktop::agent
