#pragma once
// The bodies that settle the pending edit proposal of a task the user started: accepting applies
// it to its document as one change set and completes the task; rejecting pauses the task with
// "proposal_rejected". Each holds "document repository" from loading the task to the end of the
// repository step, so the selection check and the acceptance see one database state. Tasks of an
// external agent are refused; they are settled through the local agent integration.

#include <string>
#include <string_view>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/tasks/task_detail.hpp"

namespace orbel::desktop::task_runtime {

struct AcceptTaskProposalResult {
  core::Document document;  // after the change, with its blocks
  std::string change_id;
  storage::TaskDetail task;  // after the acceptance
  friend bool operator==(const AcceptTaskProposalResult&,
                         const AcceptTaskProposalResult&) = default;
};

// {"document":{..},"changeId":..,"task":{..}}
void serialize_accept_task_proposal_result(std::string& out,
                                           const AcceptTaskProposalResult& result);

// A task started on an exact text selection is accepted only while its frozen selection still
// matches the stored document (INVALID_TASK_SCOPE "精确选区任务缺少目标文档" without a primary
// document, STALE_TASK_SELECTION when it changed; a missing document is NOT_FOUND). Any other
// task goes straight to the repository, whose own checks decide.
commands::Result<AcceptTaskProposalResult> accept_task_proposal_body(commands::AppState& state,
                                                                     std::string_view task_id,
                                                                     std::string_view proposal_id);

// Never reads the document: a stale selection can always be rejected.
commands::Result<storage::TaskDetail> reject_task_proposal_body(commands::AppState& state,
                                                                std::string_view task_id,
                                                                std::string_view proposal_id);

}  // namespace orbel::desktop::task_runtime
