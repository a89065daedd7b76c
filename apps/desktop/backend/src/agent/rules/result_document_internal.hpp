#pragma once
// The blocks of a new document saved from a rewrite proposal.

#include <span>
#include <vector>

#include "command/command_error.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::desktop::agent {

// Each block rebuilt from its content part as a new block (new id, version 1, content checked
// and hashed again), in order, so the saved document shares no block id with the one the
// proposal was made for. A content the block rules refuse fails INVALID_TASK
// "任务内容无效，请调整后重试".
commands::Result<std::vector<core::Block>> rebuild_result_document_blocks(
    std::span<const core::Block> blocks);

}  // namespace orbel::desktop::agent
