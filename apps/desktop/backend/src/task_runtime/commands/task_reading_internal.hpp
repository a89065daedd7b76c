#pragma once
// The bodies of the commands that read, list, cancel and finish tasks and delete a conversation
// session. Each takes "document repository" itself and holds it until it answers, so the origin
// check and the repository step that follows it cannot interleave with another command; the
// caller holds nothing but what the workspace access helper took. Storage failures go through
// `map_storage_error`. Reading and listing serve tasks of external agents like any other; the
// bodies that change a task refuse them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/storage/tasks/task_detail.hpp"

namespace orbel::desktop::task_runtime {

// The task with everything the task drawer shows.
commands::Result<storage::TaskDetail> get_task_body(commands::AppState& state,
                                                    std::string_view task_id);

// The tasks of the active workspace (or only those whose primary document is `document_id`),
// newest update first, ties by task id. A document without tasks answers an empty list.
commands::Result<std::vector<storage::TaskDetail>> list_tasks_body(
    commands::AppState& state, const std::optional<std::string>& document_id);

// Cancels a Fast Edit task (its pending proposals rejected); an attempt running at that moment
// is not signalled. A cancelled task stays cancelled; the repository refuses completed tasks.
commands::Result<storage::TaskDetail> cancel_task_body(commands::AppState& state,
                                                       std::string_view task_id);

// Completes a running or paused conversation task.
commands::Result<storage::TaskDetail> finish_conversation_task_body(commands::AppState& state,
                                                                    std::string_view task_id);

// What a session deletion removed: the ids of every deleted task, the session's own first.
struct DeletedAgentSession {
  std::vector<std::string> task_ids;
  friend bool operator==(const DeletedAgentSession&, const DeletedAgentSession&) = default;
};

// {"taskIds":[...]}
void serialize_deleted_agent_session(std::string& out, const DeletedAgentSession& deleted);

// Deletes a top-level conversation session with every task grown out of it (the repository
// refuses a session child, a session with a running task, or one outside the active workspace,
// deleting nothing), then purges the temporary source files left removed and unbound. The purge
// runs after the deletion committed, under "document repository" and "source root" (taken in
// that order, so no file mover that holds only "source root" can race it); a failed purge is
// recorded as a background diagnostic ("agent_session_delete" / "pending_source_cleanup_failed")
// and the command still answers the deleted ids. A file left behind is picked up by the next
// purge.
commands::Result<DeletedAgentSession> delete_agent_session_body(commands::AppState& state,
                                                                std::string_view task_id);

}  // namespace orbel::desktop::task_runtime
