// Fast-edit target rules.

#include "agent/rules/edit_targets_internal.hpp"

#include <algorithm>
#include <limits>

#include "agent/rules/text_match_internal.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::desktop::agent {

namespace {

constexpr std::string_view kInvalidAgentOutput = "INVALID_AGENT_OUTPUT";
constexpr std::string_view kInvalidTaskScope = "INVALID_TASK_SCOPE";

commands::CommandError error(std::string_view code, std::string_view message) {
  return commands::command_error(code, message);
}

bool add_checked(std::uint64_t& total, std::uint64_t amount) {
  // Compares with the room left, since the sum itself would wrap around. With 3 left, an amount of
  // 5 is refused and the total stays unchanged.
  if (amount > std::numeric_limits<std::uint64_t>::max() - total) return false;
  total += amount;
  return true;
}

// 0, the length, or a character boundary below the length.
bool valid_offset(std::string_view text, std::uint64_t offset) {
  // The length is checked first, so the cast and the boundary test see only offsets within the
  // text. For a single three-byte character, 0 and 3 are valid, 1 and 2 are not.
  return offset <= text.size() &&
         core::is_utf8_char_boundary(text, static_cast<std::size_t>(offset));
}

}  // namespace

commands::CommandError document_context_too_large() {
  return error("DOCUMENT_CONTEXT_TOO_LARGE", "当前文档超过 Agent 上限（最多 " +
                                                 std::to_string(kFastEditMaxBlocks) +
                                                 " 段内容、1,024,000 UTF-8 字节）");
}

commands::Result<std::vector<core::Block>> resolve_edit_target_blocks(
    const core::Document& document, std::span<const std::string> block_ids) {
  std::vector<core::Block> blocks;
  blocks.reserve(block_ids.size());
  for (const std::string& id : block_ids) {
    const core::Block* block = core::find_block(document, id);
    // One unknown id fails the whole request. Otherwise the copies follow the order of the ids,
    // and a repeated id yields a repeated block.
    if (block == nullptr) return std::unexpected(error("BLOCK_NOT_FOUND", "目标段落不存在"));
    blocks.push_back(*block);
  }
  return blocks;
}

// Pairs targets and proposals by position and makes each proposed block an edit target as a whole.
// The totals belong to the caller and go on from their current values; after an error they keep
// what was added up to that point.
commands::Result<std::vector<EditTarget>> derive_block_followup_targets(
    std::span<const core::Block> targets, std::span<const core::Block> proposal_blocks,
    std::uint64_t& char_total, std::uint64_t& byte_total) {
  std::vector<EditTarget> result;
  const std::size_t count = std::min(targets.size(), proposal_blocks.size());
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const core::Block& target = targets[i];
    const core::Block& proposal = proposal_blocks[i];
    if (proposal.id != target.id || proposal.kind != target.kind ||
        proposal.properties != target.properties) {
      return std::unexpected(error(kInvalidAgentOutput, "上一版提案改变了段落结构，无法继续调整"));
    }
    const std::string_view text = block_text(proposal);
    if (!add_checked(char_total, core::utf8_scalar_count(text)) ||
        !add_checked(byte_total, text.size())) {
      return std::unexpected(document_context_too_large());
    }
    // The range is in UTF-8 bytes, not characters, and covers the whole proposed text.
    result.push_back(EditTarget{proposal, 0, text.size()});
  }
  return result;
}

commands::Result<std::vector<EditTarget>> derive_selection_followup_targets(
    std::span<const core::FrozenSelectionBlock> selection, std::span<const core::Block> targets,
    std::span<const core::Block> proposal_blocks) {
  std::vector<EditTarget> result;
  const std::size_t count = std::min({selection.size(), targets.size(), proposal_blocks.size()});
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const core::FrozenSelectionBlock& frozen = selection[i];
    const core::Block& target = targets[i];
    const core::Block& proposal = proposal_blocks[i];
    if (frozen.block_id != target.id || target.id != proposal.id) {
      return std::unexpected(error(kInvalidTaskScope, "精确选区与目标段落不匹配"));
    }
    const std::string_view t = block_text(target);
    const std::string_view p = block_text(proposal);
    // The frozen offsets were measured on the target's text, so they are checked there and not
    // against the proposal.
    if (!valid_offset(t, frozen.start)) {
      return std::unexpected(error(kInvalidTaskScope, "冻结选区起点无效"));
    }
    if (!valid_offset(t, frozen.end)) {
      return std::unexpected(error(kInvalidTaskScope, "冻结选区终点无效"));
    }
    const std::size_t start = static_cast<std::size_t>(frozen.start);
    // The part after the selection is kept as a length, because its position shifts when the
    // proposal made the selection longer or shorter.
    const std::size_t suffix = t.size() - static_cast<std::size_t>(frozen.end);
    // The size test comes before the `substr` calls: it keeps prefix and suffix from overlapping
    // and the subtraction from wrapping. For "abcdef" with 2 to 4 selected, "abef" passes with an
    // empty selection, while "abf" is too short.
    const bool outside_kept =
        proposal.kind == target.kind && proposal.properties == target.properties &&
        p.size() >= start + suffix && p.substr(0, start) == t.substr(0, start) &&
        p.substr(p.size() - suffix) == t.substr(t.size() - suffix);
    if (!outside_kept) {
      return std::unexpected(
          error(kInvalidAgentOutput, "上一版提案修改了选区外内容，无法继续调整"));
    }
    // The new range is what lies between the kept ends. If "abcdef" with 2 to 4 selected became
    // "abXYZef", start is 2, the suffix 2, and the range 2 to 5.
    result.push_back(EditTarget{proposal, start, p.size() - suffix});
  }
  return result;
}

commands::Result<std::vector<core::PatchOperation>> map_output_blocks_to_replacements(
    std::span<const ProposedBlock> output, std::span<const core::Block> targets) {
  std::vector<core::PatchOperation> operations;
  const std::size_t count = std::min(output.size(), targets.size());
  operations.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Matching is by position, so known blocks returned in another order are refused as well.
    if (output[i].block_id != targets[i].id) {
      return std::unexpected(error(kInvalidAgentOutput, "Agent 返回了选区外的段落，请重新生成"));
    }
    // The hash is that of the target as it was read, not of the new content, so the operation
    // names the text it is meant to replace.
    operations.emplace_back(
        core::ReplaceBlock{targets[i].id, targets[i].content_hash, output[i].content});
  }
  return operations;
}

std::expected<std::vector<core::FrozenBlock>, core::DomainError> snapshot_selected_blocks(
    const core::Document& document, std::span<const std::string> block_ids) {
  std::vector<core::FrozenBlock> frozen;
  frozen.reserve(block_ids.size());
  for (const std::string& id : block_ids) {
    const core::Block* block = core::find_block(document, id);
    if (block == nullptr) {
      return std::unexpected(
          core::DomainError::with_text(core::DomainError::Kind::BlockNotFound, id));
    }
    // Only id, version and hash are frozen, not the text: enough to notice a later change, not to
    // restore the block.
    frozen.push_back(core::FrozenBlock{block->id, block->version, block->content_hash});
  }
  return frozen;
}

// Stops at the first block outside the frozen set. Documents without blocks give false, while an
// empty set gives true as soon as one block exists.
bool find_unfrozen_source_block(std::span<const core::Document> documents,
                                const std::unordered_set<std::string>& frozen_block_ids) {
  for (const core::Document& document : documents) {
    for (const core::Block& block : document.blocks) {
      if (!frozen_block_ids.contains(block.id)) return true;
    }
  }
  return false;
}

}  // namespace orbel::desktop::agent
