// Schema step 22 (version 22 to 23): share operations still to be completed.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Share operations still to be completed on the service (first only revokes; steps 23 and 24
// add the generation and the kind of operation).
constexpr std::string_view kStep22 = R"sql(
CREATE TABLE IF NOT EXISTS pending_share_revokes (
  document_id TEXT NOT NULL PRIMARY KEY CHECK (length(document_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT, WITHOUT ROWID;

CREATE INDEX IF NOT EXISTS pending_share_revokes_by_workspace_time
  ON pending_share_revokes (workspace_id, updated_at, document_id);
)sql";

}  // namespace

MigrationResult step_22(Connection& conn) { return run_script(conn, kStep22); }

}  // namespace orbel::storage::migration_steps
