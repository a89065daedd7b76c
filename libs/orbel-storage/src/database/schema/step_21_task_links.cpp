// Schema step 21 (version 21 to 22): links between conversations and the tasks made from them.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Links between a conversation task and the tasks made from it, filled from the two places
// where older databases kept the link: an approved scope request names its child task, and an
// inserted answer's task names its conversation in its scope. A link already made wins.
constexpr std::string_view kStep21 = R"sql(
CREATE TABLE task_session_children (
  child_task_id TEXT NOT NULL PRIMARY KEY REFERENCES tasks(task_id) ON DELETE CASCADE,
  parent_task_id TEXT NOT NULL REFERENCES tasks(task_id) ON DELETE CASCADE,
  relationship TEXT NOT NULL CHECK (relationship IN ('scope_request', 'answer_insert')),
  created_at TEXT NOT NULL,
  CHECK (child_task_id <> parent_task_id)
) WITHOUT ROWID, STRICT;

CREATE INDEX task_session_children_by_parent
  ON task_session_children (parent_task_id, created_at, child_task_id);

CREATE TRIGGER task_session_children_are_immutable
BEFORE UPDATE ON task_session_children
BEGIN
  SELECT RAISE(ABORT, 'task session relationship is immutable');
END;

INSERT OR IGNORE INTO task_session_children (child_task_id, parent_task_id, relationship,
  created_at)
SELECT request.child_task_id, request.task_id, 'scope_request', child.created_at
FROM task_scope_requests AS request
JOIN tasks AS parent ON parent.task_id = request.task_id
JOIN tasks AS child ON child.task_id = request.child_task_id
WHERE request.child_task_id IS NOT NULL
ORDER BY request.created_at, request.request_id;

INSERT OR IGNORE INTO task_session_children (child_task_id, parent_task_id, relationship,
  created_at)
SELECT child.task_id, parent.task_id, 'answer_insert', child.created_at
FROM tasks AS child
JOIN tasks AS parent
  ON parent.task_id = json_extract(child.scope_json, '$.conversationSeed.taskId')
WHERE json_type(child.scope_json, '$.conversationSeed.taskId') = 'text'
ORDER BY child.created_at, child.task_id;
)sql";

}  // namespace

MigrationResult step_21(Connection& conn) { return run_script(conn, kStep21); }

}  // namespace orbel::storage::migration_steps
