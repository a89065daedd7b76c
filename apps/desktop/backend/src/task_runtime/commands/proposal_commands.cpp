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
  auto repository = commands::lock_state_mutex(state.document_repository);
  if (!repository) return std::unexpected(std::move(repository).error());
  storage::DocumentRepository& repo = **repository;
  auto detail = storage::get_task_detail(repo, task_id);
  if (!detail) return std::unexpected(map_storage_error(std::move(detail).error()));
  const core::TaskRecord& task = detail->task;
  if (auto allowed = require_gateway_origin(task); !allowed) {
    return std::unexpected(std::move(allowed).error());
  }
  if (task.scope.selection_snapshot) {
    if (!task.primary_document_id) {
      return std::unexpected(command_error("INVALID_TASK_SCOPE", "精确选区任务缺少目标文档"));
    }
    auto document = storage::require_document(repo, *task.primary_document_id);
    if (!document) return std::unexpected(map_storage_error(std::move(document).error()));
    if (auto current =
            core::check_selection_snapshot_current(task.scope, *document, repo.clock().now());
        !current) {
      return std::unexpected(stale_task_selection_error(current.error()));
    }
  }
  auto accepted = storage::accept_proposal(repo, task_id, proposal_id);
  if (!accepted) return std::unexpected(map_storage_error(std::move(accepted).error()));
  return AcceptTaskProposalResult{std::move(accepted->change.document),
                                  std::move(accepted->change.change_set.id),
                                  std::move(accepted->detail)};
}

Result<storage::TaskDetail> reject_task_proposal_body(commands::AppState& state,
                                                      std::string_view task_id,
                                                      std::string_view proposal_id) {
  auto repository = commands::lock_state_mutex(state.document_repository);
  if (!repository) return std::unexpected(std::move(repository).error());
  auto detail = storage::get_task_detail(**repository, task_id);
  if (!detail) return std::unexpected(map_storage_error(std::move(detail).error()));
  if (auto allowed = require_gateway_origin(detail->task); !allowed) {
    return std::unexpected(std::move(allowed).error());
  }
  auto rejected = storage::reject_proposal(**repository, task_id, proposal_id);
  if (!rejected) return std::unexpected(map_storage_error(std::move(rejected).error()));
  return std::move(*rejected);
}

}  // namespace orbel::desktop::task_runtime
