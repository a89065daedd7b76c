// Schema step 7 (version 7 to 8): profile and claim state, sync bookkeeping, imports and transfers.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Profile and claim state, sync bookkeeping, Murlo imports and attachment transfers. The outbox
// is in its first form here (no 'notebook' objects); step 14 rebuilds it.
constexpr std::string_view kStep07 = R"sql(
CREATE TABLE profile_state (
  singleton_id INTEGER NOT NULL PRIMARY KEY DEFAULT 1 CHECK (singleton_id = 1),
  profile_kind TEXT NOT NULL CHECK (profile_kind IN ('guest', 'account')),
  account_user_id TEXT,
  remote_workspace_id TEXT,
  lock_status TEXT NOT NULL DEFAULT 'unlocked' CHECK (lock_status IN ('unlocked', 'locked')),
  generation INTEGER NOT NULL DEFAULT 1 CHECK (generation > 0),
  key_version INTEGER CHECK (key_version IS NULL OR key_version > 0),
  updated_at TEXT NOT NULL,
  CHECK ((profile_kind = 'guest' AND account_user_id IS NULL AND remote_workspace_id IS NULL)
         OR (profile_kind = 'account' AND account_user_id IS NOT NULL))
) STRICT;

CREATE TABLE claim_journal (
  claim_id TEXT NOT NULL PRIMARY KEY CHECK (length(claim_id) > 0),
  guest_workspace_id TEXT NOT NULL CHECK (length(guest_workspace_id) > 0),
  account_user_id TEXT NOT NULL CHECK (length(account_user_id) > 0),
  manifest_hash TEXT NOT NULL CHECK (length(manifest_hash) = 64),
  remote_workspace_id TEXT,
  status TEXT NOT NULL
    CHECK (status IN ('prepared', 'remote_claimed', 'local_committed', 'synced')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (guest_workspace_id)
) STRICT;

CREATE TABLE sync_device_state (
  singleton_id INTEGER NOT NULL PRIMARY KEY DEFAULT 1 CHECK (singleton_id = 1),
  remote_workspace_id TEXT,
  next_device_sequence INTEGER NOT NULL DEFAULT 1 CHECK (next_device_sequence > 0),
  last_pulled_server_seq INTEGER NOT NULL DEFAULT 0 CHECK (last_pulled_server_seq >= 0),
  last_acked_server_seq INTEGER NOT NULL DEFAULT 0
    CHECK (last_acked_server_seq >= 0 AND last_acked_server_seq <= last_pulled_server_seq),
  updated_at TEXT NOT NULL
) STRICT;

CREATE TABLE sync_outbox (
  outbox_id TEXT NOT NULL PRIMARY KEY CHECK (length(outbox_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  object_kind TEXT NOT NULL CHECK (object_kind IN ('changeset', 'snapshot', 'blob', 'tombstone')),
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

CREATE INDEX sync_outbox_ready ON sync_outbox (status, next_attempt_at, device_sequence);

CREATE TABLE sync_receipts (
  change_id TEXT NOT NULL PRIMARY KEY CHECK (length(change_id) > 0),
  server_seq INTEGER NOT NULL UNIQUE CHECK (server_seq > 0),
  source_device_id TEXT NOT NULL CHECK (length(source_device_id) > 0),
  applied_at TEXT NOT NULL
) STRICT;

CREATE TABLE sync_conflicts (
  conflict_id TEXT NOT NULL PRIMARY KEY CHECK (length(conflict_id) > 0),
  document_id TEXT NOT NULL CHECK (length(document_id) > 0),
  remote_change_id TEXT NOT NULL CHECK (length(remote_change_id) > 0),
  remote_server_seq INTEGER NOT NULL CHECK (remote_server_seq > 0),
  reason TEXT NOT NULL CHECK (length(reason) > 0),
  remote_payload_json TEXT NOT NULL CHECK (json_valid(remote_payload_json)),
  status TEXT NOT NULL DEFAULT 'pending'
    CHECK (status IN ('pending', 'resolved_copy', 'discarded')),
  created_at TEXT NOT NULL,
  resolved_at TEXT,
  UNIQUE (remote_change_id)
) STRICT;

CREATE TABLE document_sources (
  source_id TEXT NOT NULL PRIMARY KEY CHECK (length(source_id) > 0),
  provider TEXT NOT NULL CHECK (provider = 'murlo'),
  external_subject_id TEXT NOT NULL CHECK (length(external_subject_id) > 0),
  external_task_id TEXT NOT NULL CHECK (length(external_task_id) > 0),
  document_id TEXT NOT NULL REFERENCES documents (id) ON DELETE RESTRICT,
  source_status TEXT NOT NULL DEFAULT 'active'
    CHECK (source_status IN ('active', 'unavailable', 'unlinked')),
  cloud_content_hash TEXT CHECK (cloud_content_hash IS NULL OR length(cloud_content_hash) = 64),
  imported_revision INTEGER CHECK (imported_revision IS NULL OR imported_revision >= 0),
  source_updated_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (provider, external_subject_id, external_task_id)
) STRICT;

CREATE INDEX document_sources_by_document ON document_sources (document_id, provider);

CREATE TABLE source_versions (
  version_id TEXT NOT NULL PRIMARY KEY CHECK (length(version_id) > 0),
  source_id TEXT NOT NULL REFERENCES document_sources (source_id) ON DELETE CASCADE,
  cloud_content_hash TEXT NOT NULL CHECK (length(cloud_content_hash) = 64),
  target_document_id TEXT NOT NULL REFERENCES documents (id) ON DELETE RESTRICT,
  source_updated_at TEXT NOT NULL,
  imported_at TEXT NOT NULL,
  UNIQUE (source_id, cloud_content_hash)
) STRICT;

CREATE TABLE attachment_transfers (
  attachment_id TEXT NOT NULL PRIMARY KEY REFERENCES attachments (id) ON DELETE CASCADE,
  remote_blob_id TEXT,
  ciphertext_hash TEXT CHECK (ciphertext_hash IS NULL OR length(ciphertext_hash) = 64),
  uploaded_bytes INTEGER NOT NULL DEFAULT 0 CHECK (uploaded_bytes >= 0),
  status TEXT NOT NULL DEFAULT 'pending'
    CHECK (status IN ('pending', 'uploading', 'complete', 'failed')),
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  updated_at TEXT NOT NULL
) STRICT;
)sql";

}  // namespace

// The script uses plain CREATE TABLE, so it fails if one of these tables already exists. Several
// CHECKs span columns and SQLite tests them on each row written, so related columns must change in
// one UPDATE: turning a guest profile into an account sets profile_kind and account_user_id
// together. With both sync cursors at 5, acknowledging 8 fails unless last_pulled_server_seq is at
// least 8 by the same statement. The singleton_id key admits only the value 1, so profile_state
// and sync_device_state hold at most one row. A guest workspace keeps a single claim_journal row
// whatever its status, and a remote change a single conflict.
MigrationResult step_07(Connection& conn) { return run_script(conn, kStep07); }

}  // namespace orbel::storage::migration_steps
