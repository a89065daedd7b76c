/*
 * Settles a task's proposal in two bodies with the same frame: lock the repository, load the task,
 * pass it through `require_gateway_origin`, then let the storage layer do the settling. Accepting
 * adds a check of the frozen selection between the origin test and the storage call, and
 * repackages what the repository answers. The lock guard is a local of each body, so it is
 * released on an early error return as well as on success.
 */
#include "task_runtime/commands/proposal_commands_internal.hpp"

#include <utility>

#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/tasks/task_proposal_ops.hpp"
#include "task_runtime/commands/command_errors_internal.hpp"

namespace orbel::desktop::task_runtime {

using commands::command_error;
using commands::map_storage_error;
using commands::Result;

void serialize_accept_task_proposal_result(std::string& out,
                                           const AcceptTaskProposalResult& result) {
  // Appends to `out` without clearing it. The document and the task bring their own serializers;
  // the change id is a bare string and needs the JSON quoting done here.
  out += "{\"document\":";
  core::JsonCodec<core::Document>::write(out, result.document);
  out += ",\"changeId\":";
  core::write_json_string(out, result.change_id);
  out += ",\"task\":";
  storage::serialize_task_detail(out, result.task);
  out += '}';
}

Result<AcceptTaskProposalResult> accept_task_proposal_body(commands::AppState& state,
                                                           std::string_view task_id,
                                                           std::string_view proposal_id) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repo = *repository;
  auto detail = ORBEL_TRY_AS(storage::get_task_detail(repo, task_id), map_storage_error);
  // Refers into `detail`, which has to stay alive and unmoved for as long as `task` is used.
  const core::TaskRecord& task = detail.task;
  ORBEL_TRY(require_gateway_origin(task));
  if (task.scope.selection_snapshot) {
    if (!task.primary_document_id) {
      return std::unexpected(command_error("INVALID_TASK_SCOPE", "精确选区任务缺少目标文档"));
    }
    auto document =
        ORBEL_TRY_AS(storage::require_document(repo, *task.primary_document_id), map_storage_error);
    ORBEL_TRY_AS(core::check_selection_snapshot_current(task.scope, document, repo.clock().now()),
                 stale_task_selection_error);
  }
  // Nothing above has looked up `proposal_id`, so both ids go to the repository. The answer is
  // built from what it returns, because `detail` still shows the task before the acceptance.
  auto accepted =
      ORBEL_TRY_AS(storage::accept_proposal(repo, task_id, proposal_id), map_storage_error);
  return AcceptTaskProposalResult{std::move(accepted.change.document),
                                  std::move(accepted.change.change_set.id),
                                  std::move(accepted.detail)};
}

Result<storage::TaskDetail> reject_task_proposal_body(commands::AppState& state,
                                                      std::string_view task_id,
                                                      std::string_view proposal_id) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  auto detail = ORBEL_TRY_AS(storage::get_task_detail(*repository, task_id), map_storage_error);
  ORBEL_TRY(require_gateway_origin(detail.task));
  auto rejected =
      ORBEL_TRY_AS(storage::reject_proposal(*repository, task_id, proposal_id), map_storage_error);
  return rejected;
}

}  // namespace orbel::desktop::task_runtime
