// Schema step 18 (version 18 to 19): scope requests for the whole document.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Scope requests may ask for the whole document. SQLite cannot alter a CHECK, so the table is
// rebuilt under its old rows.
constexpr std::string_view kStep18 = R"sql(
DROP INDEX task_scope_requests_by_status_created;
DROP INDEX task_scope_requests_by_task_status_created;
DROP INDEX task_scope_requests_one_pending_per_task;
ALTER TABLE task_scope_requests RENAME TO task_scope_requests_v18;

CREATE TABLE task_scope_requests (
  request_id TEXT NOT NULL PRIMARY KEY CHECK (length(request_id) > 0),
  task_id TEXT NOT NULL REFERENCES tasks(task_id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('edit_selection', 'edit_blocks', 'edit_document',
    'insert_after_anchor')),
  document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  block_ids_json TEXT NOT NULL CHECK (json_valid(block_ids_json)),
  anchor_block_id TEXT,
  reason TEXT NOT NULL CHECK (length(trim(reason)) > 0),
  status TEXT NOT NULL CHECK (status IN ('pending', 'approved', 'answer_only', 'cancelled')),
  child_task_id TEXT REFERENCES tasks(task_id),
  created_at TEXT NOT NULL,
  resolved_at TEXT,
  CHECK ((kind IN ('edit_selection', 'edit_blocks', 'edit_document') AND anchor_block_id IS NULL)
    OR (kind = 'insert_after_anchor' AND anchor_block_id IS NOT NULL)),
  CHECK ((status = 'pending' AND child_task_id IS NULL AND resolved_at IS NULL)
    OR (status = 'approved' AND child_task_id IS NOT NULL AND resolved_at IS NOT NULL)
    OR (status IN ('answer_only', 'cancelled') AND child_task_id IS NULL
      AND resolved_at IS NOT NULL))
) STRICT;

INSERT INTO task_scope_requests (request_id, task_id, kind, document_id, block_ids_json,
  anchor_block_id, reason, status, child_task_id, created_at, resolved_at)
SELECT request_id, task_id, kind, document_id, block_ids_json, anchor_block_id, reason, status,
  child_task_id, created_at, resolved_at
FROM task_scope_requests_v18;

DROP TABLE task_scope_requests_v18;

CREATE INDEX task_scope_requests_by_status_created
  ON task_scope_requests (status, created_at, request_id);
CREATE INDEX task_scope_requests_by_task_status_created
  ON task_scope_requests (task_id, status, created_at, request_id);
CREATE UNIQUE INDEX task_scope_requests_one_pending_per_task
  ON task_scope_requests (task_id) WHERE status = 'pending';
)sql";

}  // namespace

// The order of the script matters. Index names are unique in the whole schema and a renamed table
// keeps its indexes, so the old ones are dropped before the same names are created again. The rows
// are copied before the old table is dropped, and each must pass the new CHECKs or the copy fails.
// Status, child_task_id and resolved_at have to change in one UPDATE: setting 'approved' alone on
// a pending row leaves both others NULL and is refused. The partial unique index counts pending
// rows only, so a task may have many resolved requests but one open.
MigrationResult step_18(Connection& conn) { return run_script(conn, kStep18); }

}  // namespace orbel::storage::migration_steps
