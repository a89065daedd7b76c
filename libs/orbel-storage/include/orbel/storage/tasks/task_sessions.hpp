#pragma once
// Conversation sessions: a Fast Edit conversation with the tasks derived from it (the edit task
// of an approved write-scope request, "scope_request"; the task that inserts one of its answers,
// "answer_insert"), linked in `task_session_children`. Links are inserted with their child and
// never change.
//
// Everything here runs inside the caller's transaction.

#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// InvalidTaskState with `operation` unless the task is a Fast Edit conversation.
StorageStatus require_fast_edit_conversation(const core::TaskRecord& task,
                                             std::string_view operation);

// Links `child_task_id` under `parent_task_id`: InvalidData "task session relationship is
// invalid" for equal ids or a relationship other than "scope_request" / "answer_insert";
// NotFound "task" for a missing parent; InvalidTaskState "derive a session child task" for a
// parent that is no Fast Edit conversation; a second link of the child is Sqlite.
StorageStatus link_session_child(Connection& conn, std::string_view parent_task_id,
                                 std::string_view child_task_id, std::string_view relationship,
                                 core::Timestamp created_at);

// True when the task is some conversation's child.
StorageResult<bool> is_session_child(Connection& conn, std::string_view task_id);

// The root and every task reachable from it through links, the root first, then by id.
StorageResult<std::vector<std::string>> list_session_task_ids(Connection& conn,
                                                              std::string_view root_task_id);

}  // namespace orbel::storage
