// Schema step 14 (version 14 to 15): notebooks, their mutation log and the final outbox.

#include <string>
#include <utility>

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Notebooks and their mutation log.
constexpr std::string_view kStep14Notebooks = R"sql(
CREATE TABLE IF NOT EXISTS notebooks (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  name TEXT NOT NULL CHECK (length(trim(name)) > 0 AND length(name) <= 200),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
) STRICT;

CREATE INDEX IF NOT EXISTS notebooks_by_workspace_name
  ON notebooks (workspace_id, deleted_at, name COLLATE NOCASE, id);

CREATE TABLE IF NOT EXISTS notebook_mutations (
  mutation_id TEXT NOT NULL PRIMARY KEY CHECK (length(mutation_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  device_id TEXT NOT NULL REFERENCES devices (id) ON DELETE RESTRICT,
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  sync_status TEXT NOT NULL DEFAULT 'local' CHECK (sync_status IN ('local', 'synced')),
  created_at TEXT NOT NULL
) STRICT;

CREATE INDEX IF NOT EXISTS notebook_mutations_sync_order
  ON notebook_mutations (sync_status, created_at, mutation_id);
)sql";

constexpr std::string_view kStep14AddNotebookId = R"sql(
ALTER TABLE documents ADD COLUMN notebook_id TEXT REFERENCES notebooks (id) ON DELETE SET NULL
)sql";

// A document may sit only in a live notebook of its own workspace. The foreign key alone would
// accept a deleted notebook or one of another workspace.
constexpr std::string_view kStep14NotebookScope = R"sql(
CREATE INDEX IF NOT EXISTS documents_by_workspace_notebook_updated
  ON documents (workspace_id, notebook_id, updated_at DESC, id);

CREATE TRIGGER IF NOT EXISTS documents_notebook_insert_scope BEFORE INSERT ON documents
WHEN NEW.notebook_id IS NOT NULL
  AND NOT EXISTS (
    SELECT 1 FROM notebooks n
    WHERE n.id = NEW.notebook_id AND n.workspace_id = NEW.workspace_id AND n.deleted_at IS NULL
  )
BEGIN
  SELECT RAISE(ABORT, 'document notebook is unavailable');
END;

CREATE TRIGGER IF NOT EXISTS documents_notebook_update_scope
BEFORE UPDATE OF workspace_id, notebook_id ON documents
WHEN NEW.notebook_id IS NOT NULL
  AND NOT EXISTS (
    SELECT 1 FROM notebooks n
    WHERE n.id = NEW.notebook_id AND n.workspace_id = NEW.workspace_id AND n.deleted_at IS NULL
  )
BEGIN
  SELECT RAISE(ABORT, 'document notebook is unavailable');
END;
)sql";

constexpr std::string_view kStep14OutboxDefinition =
    "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = 'sync_outbox'";

// The outbox in its final form, which also carries notebook objects. SQLite cannot change a
// CHECK in place, so the table is copied into a new one.
constexpr std::string_view kStep14RebuildOutbox = R"sql(
ALTER TABLE sync_outbox RENAME TO sync_outbox_v14;

CREATE TABLE sync_outbox (
  outbox_id TEXT NOT NULL PRIMARY KEY CHECK (length(outbox_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  object_kind TEXT NOT NULL
    CHECK (object_kind IN ('changeset', 'snapshot', 'notebook', 'blob', 'tombstone')),
  object_id TEXT NOT NULL CHECK (length(object_id) > 0),
  device_sequence INTEGER NOT NULL CHECK (device_sequence > 0),
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'uploading', 'failed')),
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  next_attempt_at TEXT,
  last_error_code TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (object_kind, object_id),
  UNIQUE (device_sequence)
) STRICT;

INSERT INTO sync_outbox (
  outbox_id, workspace_id, object_kind, object_id, device_sequence, payload_json, status,
  attempt_count, next_attempt_at, last_error_code, created_at, updated_at)
SELECT outbox_id, workspace_id, object_kind, object_id, device_sequence, payload_json, status,
       attempt_count, next_attempt_at, last_error_code, created_at, updated_at
FROM sync_outbox_v14;

DROP TABLE sync_outbox_v14;

CREATE INDEX sync_outbox_ready ON sync_outbox (status, next_attempt_at, device_sequence);
)sql";

}  // namespace

MigrationResult step_14(Connection& conn) {
  ORBEL_TRY(run_script(conn, kStep14Notebooks));
  ORBEL_TRY(add_column_if_absent(conn, "documents", "notebook_id", kStep14AddNotebookId));
  ORBEL_TRY(run_script(conn, kStep14NotebookScope));
  // A database that already holds the final outbox (it accepts 'notebook') keeps it as it is.
  auto definition = ORBEL_TRY(conn.query_one(kStep14OutboxDefinition, {},
                                             [](const Row& row) { return row.column_text(0); }));
  if (definition.find("'notebook'") != std::string::npos) return {};
  return run_script(conn, kStep14RebuildOutbox);
}

}  // namespace orbel::storage::migration_steps
