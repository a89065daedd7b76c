// Result-document blocks.

#include "agent/rules/result_document_internal.hpp"

#include "orbel/core/document/block.hpp"

namespace orbel::desktop::agent {

// Passes the content part of each block through `core::new_block` and collects the results; the
// first refused content drops everything rebuilt so far, and an empty input gives an empty list.
commands::Result<std::vector<core::Block>> rebuild_result_document_blocks(
    std::span<const core::Block> blocks) {
  std::vector<core::Block> rebuilt;
  rebuilt.reserve(blocks.size());
  for (const core::Block& block : blocks) {
    auto fresh = core::new_block(core::block_content_of(block));
    if (!fresh) {
      return std::unexpected(commands::command_error("INVALID_TASK", "任务内容无效，请调整后重试"));
    }
    rebuilt.push_back(std::move(*fresh));
  }
  return rebuilt;
}

}  // namespace orbel::desktop::agent
