// Conversation session links.

#include "orbel/storage/tasks/task_sessions.hpp"

#include "orbel/storage/database/stored_time.hpp"
#include "orbel/storage/tasks/task_records.hpp"

namespace orbel::storage {

namespace {

// Links conversation tasks to the tasks derived from them and walks those links. A link is written
// only after its parent has been loaded and found to be a fast-edit conversation. The stored
// parent and child ids then let is_session_child test one task and list_session_task_ids collect a
// whole tree below a root.
constexpr std::string_view kInsertLink =
    "INSERT INTO task_session_children (child_task_id, parent_task_id, relationship, created_at) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kIsChild =
    "SELECT 1 FROM task_session_children WHERE child_task_id = ?1";
// UNION drops ids already found, so the recursion ends even if links form a loop. The root sorts
// first and the others follow by id: root m with children z and a gives m, a, z.
constexpr std::string_view kSessionIds =
    "WITH RECURSIVE session_tasks(task_id) AS ( SELECT ?1 UNION SELECT child.child_task_id FROM "
    "task_session_children AS child JOIN session_tasks AS parent ON child.parent_task_id = "
    "parent.task_id ) SELECT task_id FROM session_tasks ORDER BY CASE WHEN task_id = ?1 THEN 0 "
    "ELSE 1 END, task_id";

}  // namespace

// Both mode and purpose must match; a fast-edit task with purpose Edit is refused too.
StorageStatus require_fast_edit_conversation(const core::TaskRecord& task,
                                             std::string_view operation) {
  if (task.execution_mode != core::TaskExecutionMode::FastEdit ||
      task.task_purpose != core::TaskPurpose::Conversation) {
    return std::unexpected(invalid_task_state(task, operation));
  }
  return {};
}

// The argument checks need no database and run first. Only the parent is looked up here; the child
// id goes to the insert as given.
StorageStatus link_session_child(Connection& conn, std::string_view parent_task_id,
                                 std::string_view child_task_id, std::string_view relationship,
                                 core::Timestamp created_at) {
  if (parent_task_id == child_task_id ||
      (relationship != "scope_request" && relationship != "answer_insert")) {
    return std::unexpected(StorageError::invalid_data("task session relationship is invalid"));
  }
  auto parent = ORBEL_TRY(require_task(conn, parent_task_id));
  ORBEL_TRY(require_fast_edit_conversation(parent, "derive a session child task"));
  auto inserted =
      ORBEL_TRY_AS(conn.execute(kInsertLink, {child_task_id, parent_task_id, relationship,
                                              stored_timestamp_text(created_at)}),
                   StorageError);
  if (inserted != 1) {
    return std::unexpected(
        StorageError::invalid_data("task session relationship was not persisted"));
  }
  return {};
}

// True if the task appears as a child; being a parent does not count.
StorageResult<bool> is_session_child(Connection& conn, std::string_view task_id) {
  auto row = ORBEL_TRY_AS(
      conn.query_optional(kIsChild, {task_id}, [](const Row& r) { return r.column_i64(0); }),
      StorageError);
  return row.has_value();
}

// The query seeds itself with the given id without looking it up, so a task without links, or an
// unknown id, yields a list holding just that id.
StorageResult<std::vector<std::string>> list_session_task_ids(Connection& conn,
                                                              std::string_view root_task_id) {
  auto ids = ORBEL_TRY_AS(conn.query_all(kSessionIds, {root_task_id},
                                         [](const Row& row) { return row.column_text(0); }),
                          StorageError);
  return ids;
}

}  // namespace orbel::storage
