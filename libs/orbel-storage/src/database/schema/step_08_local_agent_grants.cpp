// Schema step 8 (version 8 to 9): task origins and local agent grants.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Tasks remember who created them; grants and invocations of local agent integrations.
constexpr std::string_view kStep08AddOriginJson =
    R"sql(ALTER TABLE tasks ADD COLUMN origin_json TEXT NOT NULL DEFAULT '{"kind":"gateway"}'
  CHECK (json_valid(origin_json)))sql";

// The trigger compares origin_json as text: writing back the same string passes, but the same JSON
// with other spacing aborts the update. An integration that has invocations cannot be deleted
// while foreign keys are enforced, so it is retired through its status. Deleting a task only
// clears task_id, which also takes the invocation out of the partial index. The key
// (integration_id, request_id) lets two integrations use the same request id, while a repeat
// within one integration collides with the row already there.
constexpr std::string_view kStep08 = R"sql(
CREATE TRIGGER IF NOT EXISTS tasks_origin_is_immutable
BEFORE UPDATE OF origin_json ON tasks
WHEN OLD.origin_json <> NEW.origin_json
BEGIN
  SELECT RAISE(ABORT, 'task origin is immutable');
END;

CREATE TABLE IF NOT EXISTS local_agent_integrations (
  integration_id TEXT NOT NULL PRIMARY KEY CHECK (length(integration_id) > 0),
  profile_id TEXT NOT NULL CHECK (length(profile_id) > 0),
  label TEXT NOT NULL CHECK (length(trim(label)) > 0 AND length(label) <= 320),
  permission TEXT NOT NULL CHECK (permission IN ('read_only', 'read_review_write')),
  secret_hash TEXT NOT NULL CHECK (length(secret_hash) = 64),
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'revoked')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_used_at TEXT,
  revoked_at TEXT
) STRICT;

CREATE INDEX IF NOT EXISTS local_agent_integrations_by_status
  ON local_agent_integrations (status, created_at DESC, integration_id);

CREATE TABLE IF NOT EXISTS local_agent_invocations (
  integration_id TEXT NOT NULL
    REFERENCES local_agent_integrations(integration_id) ON DELETE RESTRICT,
  request_id TEXT NOT NULL CHECK (length(request_id) > 0),
  request_hash TEXT NOT NULL CHECK (length(request_hash) = 64),
  tool_name TEXT NOT NULL CHECK (length(tool_name) > 0),
  outcome TEXT NOT NULL CHECK (outcome IN ('created', 'replayed', 'failed')),
  task_id TEXT REFERENCES tasks(task_id) ON DELETE SET NULL,
  document_id TEXT REFERENCES documents(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (integration_id, request_id)
) WITHOUT ROWID, STRICT;

CREATE INDEX IF NOT EXISTS local_agent_invocations_by_task
  ON local_agent_invocations (task_id, integration_id) WHERE task_id IS NOT NULL;
)sql";

}  // namespace

// The column is added before the script because the trigger in kStep08 reads origin_json from the
// old and new row.
MigrationResult step_08(Connection& conn) {
  // SQLite has no IF NOT EXISTS for a column, so this goes through the helper instead of the
  // script. A NOT NULL column can be added only with a non-null default, and tasks already stored
  // take {"kind":"gateway"} from it.
  ORBEL_TRY(add_column_if_absent(conn, "tasks", "origin_json", kStep08AddOriginJson));
  // IF NOT EXISTS looks only at the name: a table, index or trigger already present keeps its
  // definition, even where it differs from the one written here.
  return run_script(conn, kStep08);
}

}  // namespace orbel::storage::migration_steps
