#include "task_runtime/commands/task_reading_internal.hpp"

#include <utility>

#include "diagnostics/recording.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/tasks/task_conversations.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/tasks/task_sessions.hpp"
#include "sources/source_files.hpp"
#include "task_runtime/commands/command_errors_internal.hpp"

namespace orbel::desktop::task_runtime {

using commands::map_storage_error;
using commands::Result;
using storage::TaskDetail;

namespace {

template <class T>
Result<T> mapped(storage::StorageResult<T> result) {
  if (!result) return std::unexpected(map_storage_error(std::move(result).error()));
  return std::move(*result);
}

// Load, refuse an external agent's task, then run the repository operation, all under one hold
// of "document repository".
template <class Operation>
Result<TaskDetail> change_gateway_task(commands::AppState& state, std::string_view task_id,
                                       Operation operation) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  auto detail = ORBEL_TRY(mapped(storage::get_task_detail(*repository, task_id)));
  ORBEL_TRY(require_gateway_origin(detail.task));
  return mapped(operation(*repository));
}

}  // namespace

Result<TaskDetail> get_task_body(commands::AppState& state, std::string_view task_id) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  return mapped(storage::get_task_detail(*repository, task_id));
}

Result<std::vector<TaskDetail>> list_tasks_body(commands::AppState& state,
                                                const std::optional<std::string>& document_id) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  const std::string workspace_id = repository->default_workspace_id();
  return mapped(storage::list_task_ids(*repository, workspace_id, document_id));
}

Result<TaskDetail> cancel_task_body(commands::AppState& state, std::string_view task_id) {
  return change_gateway_task(state, task_id, [&](storage::DocumentRepository& repository) {
    return storage::cancel_task_record(repository, task_id);
  });
}

Result<TaskDetail> finish_conversation_task_body(commands::AppState& state,
                                                 std::string_view task_id) {
  return change_gateway_task(state, task_id, [&](storage::DocumentRepository& repository) {
    return storage::finish_conversation(repository, task_id);
  });
}

void serialize_deleted_agent_session(std::string& out, const DeletedAgentSession& deleted) {
  out += "{\"taskIds\":[";
  for (std::size_t i = 0; i < deleted.task_ids.size(); ++i) {
    if (i > 0) out += ',';
    core::write_json_string(out, deleted.task_ids[i]);
  }
  out += "]}";
}

Result<DeletedAgentSession> delete_agent_session_body(commands::AppState& state,
                                                      std::string_view task_id) {
  // A poisoned "source root" refuses the command before anything is deleted.
  { auto root = ORBEL_TRY(commands::lock_state_mutex(state.source_root)); }
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  auto detail = ORBEL_TRY(mapped(storage::get_task_detail(*repository, task_id)));
  ORBEL_TRY(require_gateway_origin(detail.task));
  // The repository's deletion answers the source files it released, not the tasks; the tasks
  // are read first under the same lock hold, so they are exactly the ones it deletes.
  auto task_ids =
      ORBEL_TRY(mapped(storage::list_session_task_ids(repository->connection(), task_id)));
  const std::string workspace_id = repository->default_workspace_id();
  ORBEL_TRY(mapped(storage::delete_conversation_session(*repository, workspace_id, task_id)));

  // The deletion has committed: from here on nothing fails the command. "source root" is held
  // while files move, after "document repository" as the lock order has it.
  bool purged = false;
  if (auto root = state.source_root.lock(); root) {
    purged = sources::purge_source_file(*repository, **root).has_value();
  }
  if (!purged) {
    diagnostics::record_background_diagnostic("agent_session_delete",
                                              "pending_source_cleanup_failed");
  }
  return DeletedAgentSession{std::move(task_ids)};
}

}  // namespace orbel::desktop::task_runtime
