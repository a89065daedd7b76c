// Schema step 17 (version 17 to 18): the cloud-library mirror of source files.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// The cloud-library mirror of source files and its queue. A mirror row is keyed by the source
// file's id without referencing it, because it outlives the file until it is detached.
constexpr std::string_view kStep17 = R"sql(
CREATE TABLE source_cloud_mirrors (
  source_file_id TEXT NOT NULL PRIMARY KEY CHECK (length(source_file_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE RESTRICT,
  tenant_id TEXT NOT NULL CHECK (length(tenant_id) BETWEEN 1 AND 200),
  cloud_document_id TEXT CHECK (cloud_document_id IS NULL
    OR length(cloud_document_id) BETWEEN 1 AND 200),
  content_hash TEXT NOT NULL CHECK (length(content_hash) = 64),
  state TEXT NOT NULL CHECK (state IN ('pending_upload', 'uploading', 'mirrored',
    'upload_failed', 'pending_trash', 'trashing', 'trash_failed', 'protected', 'remote_deleted',
    'trashed', 'detached')),
  cloud_content_version INTEGER CHECK (cloud_content_version IS NULL
    OR cloud_content_version > 0),
  last_error_code TEXT CHECK (last_error_code IS NULL OR length(last_error_code) <= 100),
  last_error_message TEXT CHECK (last_error_message IS NULL
    OR length(last_error_message) <= 500),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;

CREATE INDEX source_cloud_mirrors_by_workspace_state
  ON source_cloud_mirrors (workspace_id, state, updated_at, source_file_id);

CREATE TABLE cloud_mirror_outbox (
  outbox_id TEXT NOT NULL PRIMARY KEY CHECK (length(outbox_id) > 0),
  source_file_id TEXT NOT NULL CHECK (length(source_file_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE RESTRICT,
  operation TEXT NOT NULL CHECK (operation IN ('upload', 'trash')),
  tenant_id TEXT NOT NULL CHECK (length(tenant_id) BETWEEN 1 AND 200),
  cloud_document_id TEXT CHECK (cloud_document_id IS NULL
    OR length(cloud_document_id) BETWEEN 1 AND 200),
  content_hash TEXT NOT NULL CHECK (length(content_hash) = 64),
  status TEXT NOT NULL CHECK (status IN ('pending', 'processing', 'failed', 'completed',
    'cancelled')),
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  next_attempt_at TEXT,
  last_error_code TEXT CHECK (last_error_code IS NULL OR length(last_error_code) <= 100),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (source_file_id, operation)
) STRICT;

CREATE INDEX cloud_mirror_outbox_ready
  ON cloud_mirror_outbox (status, next_attempt_at, created_at, outbox_id);
)sql";

}  // namespace

// These CREATE statements have no IF NOT EXISTS, so a second run over the same database fails at
// the first table. UNIQUE (source_file_id, operation) gives a file at most one upload row and one
// trash row in the outbox, whatever their status: a 'completed' upload still holds its place, so
// the next upload of that file must reuse or remove it. Error texts have to be cut before they are
// stored, since a code of 100 characters fits and one of 101 is refused. In
// cloud_mirror_outbox_ready, rows whose next_attempt_at is NULL sort before the timed ones of the
// same status.
MigrationResult step_17(Connection& conn) { return run_script(conn, kStep17); }

}  // namespace orbel::storage::migration_steps
