#pragma once
// The three answers to a discussion's request for write scope: approving it creates a child edit
// task with the requested write scope and completes the discussion; answering only lets the
// discussion go on without the edit (queued again, no new user turn); cancelling cancels the
// discussion. Each body holds "document repository" from loading the task to its answer, so the
// pending check, the freshness check and the approval are one step to other commands. Waking the
// scheduler for the returned task is the command future's work, after the body has returned.

#include <optional>
#include <string>
#include <string_view>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/storage/tasks/task_detail.hpp"

namespace orbel::desktop::task_runtime {

// Answers the child task's detail (queued). Refusals, first failure wins: PERMISSION_DENIED for
// an external agent's task; INVALID_TASK_SCOPE when no user turn gives the instruction;
// INVALID_SCOPE_REQUEST "当前没有待确认的修改权限请求" without a pending request; the errors of
// `check_task_scope_fresh` when the discussion's documents moved on; INVALID_TASK_SCOPE when the
// requested document is not one the discussion reads, an edit of the selection has no frozen
// selection, an insertion has no anchor (`anchor_block_id` wins over the request's own), or the
// child scope is refused; INVALID_TASK when the child's records break the task rules. The child
// reads exactly what the discussion read.
commands::Result<storage::TaskDetail> approve_agent_scope_request_body(
    commands::AppState& state, std::string_view task_id,
    const std::optional<std::string>& anchor_block_id);

// Resolves the pending request as answer-only, then queues the task's next attempt. Two
// transactions: when queueing fails the request stays answer-only and the task paused.
commands::Result<storage::TaskDetail> answer_agent_scope_request_body(commands::AppState& state,
                                                                      std::string_view task_id);

// Resolves the pending request as cancelled, cancelling the task with it.
commands::Result<storage::TaskDetail> cancel_agent_scope_request_body(commands::AppState& state,
                                                                      std::string_view task_id);

}  // namespace orbel::desktop::task_runtime
