// Schema step 0 (version 0 to 1): workspaces, devices, documents, blocks, attachments, change sets and snapshots.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Workspaces, devices, documents (up to updated_at), blocks (up to updated_at), attachments,
// change sets and snapshots.
constexpr std::string_view kStep00 = R"sql(
CREATE TABLE workspaces (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) > 0),
  name TEXT NOT NULL CHECK (length(trim(name)) > 0),
  is_default INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
  sync_status TEXT NOT NULL DEFAULT 'local' CHECK (length(sync_status) > 0),
  sync_cursor TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;

CREATE UNIQUE INDEX one_default_workspace ON workspaces (is_default) WHERE is_default = 1;

CREATE TABLE devices (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) > 0),
  name TEXT NOT NULL CHECK (length(trim(name)) > 0),
  is_default INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
  sync_status TEXT NOT NULL DEFAULT 'local' CHECK (length(sync_status) > 0),
  sync_cursor TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;

CREATE UNIQUE INDEX one_default_device ON devices (is_default) WHERE is_default = 1;

CREATE TABLE documents (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  title TEXT NOT NULL CHECK (length(trim(title)) > 0),
  revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
  status_json TEXT NOT NULL CHECK (json_valid(status_json)),
  is_inbox INTEGER NOT NULL DEFAULT 0 CHECK (is_inbox IN (0, 1)),
  sync_status TEXT NOT NULL DEFAULT 'local' CHECK (length(sync_status) > 0),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;

CREATE UNIQUE INDEX one_inbox_per_workspace ON documents (workspace_id) WHERE is_inbox = 1;
CREATE INDEX documents_by_workspace_updated ON documents (workspace_id, updated_at DESC, id);

CREATE TABLE blocks (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) > 0),
  document_id TEXT NOT NULL REFERENCES documents (id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 0),
  kind_json TEXT NOT NULL CHECK (json_valid(kind_json)),
  content TEXT NOT NULL,
  properties_json TEXT NOT NULL CHECK (json_valid(properties_json)),
  content_hash TEXT NOT NULL CHECK (length(content_hash) > 0),
  version INTEGER NOT NULL CHECK (version > 0),
  original_markdown TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (document_id, position)
) STRICT;

CREATE INDEX blocks_by_document ON blocks (document_id, position);

CREATE TABLE attachments (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  document_id TEXT REFERENCES documents (id) ON DELETE SET NULL,
  block_id TEXT REFERENCES blocks (id) ON DELETE SET NULL,
  local_path TEXT NOT NULL,
  content_hash TEXT NOT NULL CHECK (length(content_hash) > 0),
  byte_size INTEGER NOT NULL CHECK (byte_size >= 0),
  media_type TEXT NOT NULL CHECK (length(media_type) > 0),
  remote_blob_id TEXT,
  sync_status TEXT NOT NULL DEFAULT 'local' CHECK (length(sync_status) > 0),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;

CREATE INDEX attachments_by_document ON attachments (document_id, id);
CREATE INDEX attachments_by_content_hash ON attachments (content_hash);

CREATE TABLE changesets (
  change_id TEXT NOT NULL PRIMARY KEY CHECK (length(change_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  document_id TEXT NOT NULL REFERENCES documents (id) ON DELETE RESTRICT,
  device_id TEXT NOT NULL REFERENCES devices (id) ON DELETE RESTRICT,
  base_revision INTEGER NOT NULL CHECK (base_revision >= 0),
  applied_revision INTEGER NOT NULL CHECK (applied_revision = base_revision + 1),
  actor TEXT NOT NULL CHECK (length(actor) > 0),
  task_id TEXT,
  operations_json TEXT NOT NULL CHECK (json_valid(operations_json)),
  inverse_operations_json TEXT NOT NULL CHECK (json_valid(inverse_operations_json)),
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  created_at TEXT NOT NULL,
  applied_at TEXT NOT NULL,
  undone_at TEXT,
  undo_revision INTEGER CHECK (undo_revision IS NULL OR undo_revision > applied_revision),
  undoes_change_id TEXT REFERENCES changesets (change_id) ON DELETE RESTRICT,
  sync_status TEXT NOT NULL DEFAULT 'local' CHECK (length(sync_status) > 0)
) STRICT;

CREATE UNIQUE INDEX changesets_document_revision ON changesets (document_id, applied_revision);
CREATE INDEX changesets_sync_order ON changesets (applied_at, change_id);
CREATE INDEX changesets_latest_undoable ON changesets (document_id, applied_revision DESC)
  WHERE undone_at IS NULL AND undoes_change_id IS NULL;

CREATE TABLE snapshots (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) > 0),
  document_id TEXT NOT NULL REFERENCES documents (id) ON DELETE CASCADE,
  revision INTEGER NOT NULL CHECK (revision >= 0),
  document_json TEXT NOT NULL CHECK (json_valid(document_json)),
  blocks_hash TEXT NOT NULL CHECK (length(blocks_hash) > 0),
  device_id TEXT NOT NULL REFERENCES devices (id) ON DELETE RESTRICT,
  created_at TEXT NOT NULL,
  sync_status TEXT NOT NULL DEFAULT 'local' CHECK (length(sync_status) > 0),
  UNIQUE (document_id, revision)
) STRICT;

CREATE INDEX snapshots_by_document_revision ON snapshots (document_id, revision DESC);
)sql";

}  // namespace

// The flag indexes are partial, so any number of rows may hold 0 but only one may hold 1: clear
// the old default or inbox before setting the new one. A change set moves a document by exactly
// one revision; from base 4 it must apply as 5, and a second one from base 4 fails on
// changesets_document_revision. Block positions are unique per document and checked row by row, so
// swapping two needs a spare non-negative position in between. With foreign keys enforced,
// deleting a document would cascade to blocks and snapshots, but is refused while a change set
// refers to it.
MigrationResult step_00(Connection& conn) { return run_script(conn, kStep00); }

}  // namespace orbel::storage::migration_steps
