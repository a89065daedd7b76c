// Schema step 15 (version 15 to 16): purged documents and public shares.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Purged documents and public shares.
constexpr std::string_view kStep15 = R"sql(
CREATE TABLE IF NOT EXISTS purged_documents (
  document_id TEXT NOT NULL PRIMARY KEY CHECK (length(document_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  purge_id TEXT NOT NULL UNIQUE CHECK (length(purge_id) > 0),
  purged_at TEXT NOT NULL,
  server_seq INTEGER CHECK (server_seq IS NULL OR server_seq > 0),
  sync_status TEXT NOT NULL DEFAULT 'local' CHECK (sync_status IN ('local', 'synced'))
) STRICT, WITHOUT ROWID;

CREATE INDEX IF NOT EXISTS purged_documents_by_workspace_time
  ON purged_documents (workspace_id, purged_at, document_id);

CREATE TABLE IF NOT EXISTS document_shares (
  document_id TEXT NOT NULL PRIMARY KEY CHECK (length(document_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  share_id TEXT NOT NULL UNIQUE CHECK (length(share_id) > 0),
  share_url TEXT NOT NULL CHECK (length(share_url) > 0),
  published_revision INTEGER NOT NULL CHECK (published_revision >= 0),
  published_at TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('active', 'revoked')),
  updated_at TEXT NOT NULL
) STRICT, WITHOUT ROWID;

CREATE INDEX IF NOT EXISTS document_shares_by_workspace_status
  ON document_shares (workspace_id, status, updated_at, document_id);
)sql";

}  // namespace

// Every statement says IF NOT EXISTS, so running the script over tables that are already there
// leaves their rows and columns as they are. document_id is the primary key of both tables, which
// allows one purge and one share per document: a document whose share is 'revoked' still holds its
// row, and publishing it again has to update or replace that row. Neither document_id references
// documents, so a row can outlive its document, while RESTRICT keeps a workspace from being
// deleted under its rows where foreign keys are enforced.
MigrationResult step_15(Connection& conn) { return run_script(conn, kStep15); }

}  // namespace orbel::storage::migration_steps
