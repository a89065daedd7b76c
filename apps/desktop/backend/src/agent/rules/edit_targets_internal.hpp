#pragma once
// Block rules of a fast-edit attempt: the target blocks looked up in the task's document, the
// targets of the next model call continued from the task's latest proposal (whole blocks or a
// frozen text selection), the model's output blocks turned into replacements, and two scope
// rules of the same task family (the snapshot of selected blocks and the completeness test of a
// workspace task). All pure: they read blocks and answer new values or the first failure.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "command/command_error.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/document/patch.hpp"

namespace orbel::desktop::agent {

// The block count in DOCUMENT_CONTEXT_TOO_LARGE's message, and the totals the caller checks.
inline constexpr std::size_t kFastEditMaxBlocks = 512;
inline constexpr std::uint64_t kFastEditMaxChars = 256'000;
inline constexpr std::uint64_t kFastEditMaxBytes = 1'024'000;

// One target of the next model call: a copy of the block and the selected byte range
// [start, end) of its text (the whole text for a whole-block target).
struct EditTarget {
  core::Block block;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const EditTarget&, const EditTarget&) = default;
};

// One block of the model's decoded output: the block it replaces and its new content.
struct ProposedBlock {
  std::string block_id;
  core::BlockContent content;
};

// DOCUMENT_CONTEXT_TOO_LARGE "当前文档超过 Agent 上限（最多 512 段内容、1,024,000 UTF-8 字节）".
commands::CommandError document_context_too_large();

// Copies of the blocks named by `block_ids`, in that order. BLOCK_NOT_FOUND "目标段落不存在".
commands::Result<std::vector<core::Block>> resolve_edit_target_blocks(
    const core::Document& document, std::span<const std::string> block_ids);

// For an editBlocks task: target i paired with proposal block i (the same block as the latest
// proposal left it) must keep its id, kind and properties (INVALID_AGENT_OUTPUT
// "上一版提案改变了段落结构，无法继续调整"); the target becomes the whole proposal block. The
// characters and bytes of each proposal text are added to `char_total` and `byte_total`; an
// overflow is `document_context_too_large`. The lists have equal lengths (the caller checks).
commands::Result<std::vector<EditTarget>> derive_block_followup_targets(
    std::span<const core::Block> targets, std::span<const core::Block> proposal_blocks,
    std::uint64_t& char_total, std::uint64_t& byte_total);

// For a replaceSelection task: the frozen selection of each target moved onto the proposal's
// text, which must keep the text before and after the selection, the kind and the properties.
// INVALID_TASK_SCOPE "精确选区与目标段落不匹配" (ids differ), "冻结选区起点无效",
// "冻结选区终点无效" (not a character boundary of the frozen text); INVALID_AGENT_OUTPUT
// "上一版提案修改了选区外内容，无法继续调整". The three lists have equal lengths.
commands::Result<std::vector<EditTarget>> derive_selection_followup_targets(
    std::span<const core::FrozenSelectionBlock> selection, std::span<const core::Block> targets,
    std::span<const core::Block> proposal_blocks);

// replace_block {target id, target hash, output content} per position; an output block that
// names another block fails INVALID_AGENT_OUTPUT "Agent 返回了选区外的段落，请重新生成". The
// lists have equal lengths.
commands::Result<std::vector<core::PatchOperation>> map_output_blocks_to_replacements(
    std::span<const ProposedBlock> output, std::span<const core::Block> targets);

// {blockId, version, contentHash} of each named block, in order; BlockNotFound(id) otherwise.
std::expected<std::vector<core::FrozenBlock>, core::DomainError> snapshot_selected_blocks(
    const core::Document& document, std::span<const std::string> block_ids);

// True when some block of some document is not in `frozen_block_ids`.
bool find_unfrozen_source_block(std::span<const core::Document> documents,
                                const std::unordered_set<std::string>& frozen_block_ids);

}  // namespace orbel::desktop::agent
