// Migration steps of the workspace, document, block, change-set, notebook, full-text index, sync,
// sharing and import tables.
//
// Every step's SQL is a constant below. Columns that a later step appends with ALTER TABLE are
// absent from the CREATE of the earlier step, so that a database built step by step and one
// migrated from any older version end with the same table definitions.

#include <string>

#include "workspace/schema/migration_steps.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Hands a whole script of one or more statements to the connection and turns its error into the
// step's result. It binds no parameters, which is why step_13 calls execute itself. The scripts
// hold no BEGIN or COMMIT of their own outside trigger bodies, so taking back the statements that
// ran before a failing one depends on a transaction held by the caller.
MigrationResult run_script(Connection& conn, std::string_view script) {
  if (auto done = conn.exec(script); !done) return std::unexpected(std::move(done.error()));
  return {};
}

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

// The full-text index: one trigram table over active documents, their blocks, workspace-knowledge
// source files and their chunks, filled from the rows present and then kept current by triggers
// alone. A row is always deleted and inserted again rather than updated, so each trigger only
// has to know how to build a row from its source. Step 25 replaces the triggers that delete
// (kStep25SearchLookups); this is the form they were first created in.
constexpr std::string_view kStep03 = R"sql(
CREATE VIRTUAL TABLE workspace_search USING fts5 (
  workspace_id UNINDEXED,
  result_kind UNINDEXED,
  entity_id UNINDEXED,
  container_id UNINDEXED,
  title,
  body,
  location UNINDEXED,
  updated_at UNINDEXED,
  tokenize = 'trigram'
);

INSERT INTO workspace_search
  (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
SELECT d.workspace_id, 'document', d.id, d.id, d.title, '', '文档标题', d.updated_at
FROM documents d
WHERE d.status_json = '"active"';

INSERT INTO workspace_search
  (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
SELECT d.workspace_id, 'document_block', b.id, d.id, d.title, b.content, '文档正文', d.updated_at
FROM blocks b JOIN documents d ON d.id = b.document_id
WHERE d.status_json = '"active"';

INSERT INTO workspace_search
  (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
SELECT f.workspace_id, 'source', f.source_file_id, f.source_file_id, f.file_name, '', '工作区资料',
       f.updated_at
FROM source_files f
WHERE f.lifecycle = 'workspace_knowledge';

INSERT INTO workspace_search
  (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
SELECT f.workspace_id, 'source_chunk', c.chunk_id, f.source_file_id, f.file_name,
       CASE WHEN c.heading IS NULL THEN c.text ELSE c.heading || char(10) || c.text END,
       CASE
         WHEN c.heading IS NOT NULL AND c.page_number IS NOT NULL
           THEN c.heading || ' · 第 ' || c.page_number || ' 页'
         WHEN c.heading IS NOT NULL THEN c.heading
         WHEN c.page_number IS NOT NULL THEN '第 ' || c.page_number || ' 页'
         ELSE '提取文本'
       END,
       f.updated_at
FROM source_chunks c JOIN source_files f ON f.source_file_id = c.source_file_id
WHERE f.lifecycle = 'workspace_knowledge';

CREATE TRIGGER documents_search_insert AFTER INSERT ON documents
WHEN NEW.status_json = '"active"'
BEGIN
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  VALUES (NEW.workspace_id, 'document', NEW.id, NEW.id, NEW.title, '', '文档标题', NEW.updated_at);
END;

CREATE TRIGGER documents_search_update
AFTER UPDATE OF workspace_id, title, status_json, updated_at ON documents
BEGIN
  DELETE FROM workspace_search WHERE result_kind = 'document' AND entity_id = OLD.id;
  DELETE FROM workspace_search WHERE result_kind = 'document_block' AND container_id = OLD.id;
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT NEW.workspace_id, 'document', NEW.id, NEW.id, NEW.title, '', '文档标题', NEW.updated_at
  WHERE NEW.status_json = '"active"';
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT NEW.workspace_id, 'document_block', b.id, NEW.id, NEW.title, b.content, '文档正文',
         NEW.updated_at
  FROM blocks b
  WHERE b.document_id = NEW.id AND NEW.status_json = '"active"';
END;

CREATE TRIGGER documents_search_delete AFTER DELETE ON documents
BEGIN
  DELETE FROM workspace_search WHERE result_kind = 'document' AND entity_id = OLD.id;
  DELETE FROM workspace_search WHERE result_kind = 'document_block' AND container_id = OLD.id;
END;

CREATE TRIGGER blocks_search_insert AFTER INSERT ON blocks
BEGIN
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT d.workspace_id, 'document_block', NEW.id, d.id, d.title, NEW.content, '文档正文',
         d.updated_at
  FROM documents d
  WHERE d.id = NEW.document_id AND d.status_json = '"active"';
END;

CREATE TRIGGER blocks_search_update AFTER UPDATE OF document_id, content ON blocks
BEGIN
  DELETE FROM workspace_search WHERE result_kind = 'document_block' AND entity_id = OLD.id;
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT d.workspace_id, 'document_block', NEW.id, d.id, d.title, NEW.content, '文档正文',
         d.updated_at
  FROM documents d
  WHERE d.id = NEW.document_id AND d.status_json = '"active"';
END;

CREATE TRIGGER blocks_search_delete AFTER DELETE ON blocks
BEGIN
  DELETE FROM workspace_search WHERE result_kind = 'document_block' AND entity_id = OLD.id;
END;

CREATE TRIGGER source_files_search_insert AFTER INSERT ON source_files
WHEN NEW.lifecycle = 'workspace_knowledge'
BEGIN
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  VALUES (NEW.workspace_id, 'source', NEW.source_file_id, NEW.source_file_id, NEW.file_name, '',
          '工作区资料', NEW.updated_at);
END;

CREATE TRIGGER source_files_search_update
AFTER UPDATE OF workspace_id, file_name, lifecycle, updated_at ON source_files
BEGIN
  DELETE FROM workspace_search WHERE result_kind = 'source' AND entity_id = OLD.source_file_id;
  DELETE FROM workspace_search
  WHERE result_kind = 'source_chunk' AND container_id = OLD.source_file_id;
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT NEW.workspace_id, 'source', NEW.source_file_id, NEW.source_file_id, NEW.file_name, '',
         '工作区资料', NEW.updated_at
  WHERE NEW.lifecycle = 'workspace_knowledge';
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT NEW.workspace_id, 'source_chunk', c.chunk_id, NEW.source_file_id, NEW.file_name,
         CASE WHEN c.heading IS NULL THEN c.text ELSE c.heading || char(10) || c.text END,
         CASE
           WHEN c.heading IS NOT NULL AND c.page_number IS NOT NULL
             THEN c.heading || ' · 第 ' || c.page_number || ' 页'
           WHEN c.heading IS NOT NULL THEN c.heading
           WHEN c.page_number IS NOT NULL THEN '第 ' || c.page_number || ' 页'
           ELSE '提取文本'
         END,
         NEW.updated_at
  FROM source_chunks c
  WHERE c.source_file_id = NEW.source_file_id AND NEW.lifecycle = 'workspace_knowledge';
END;

CREATE TRIGGER source_files_search_delete AFTER DELETE ON source_files
BEGIN
  DELETE FROM workspace_search WHERE result_kind = 'source' AND entity_id = OLD.source_file_id;
  DELETE FROM workspace_search
  WHERE result_kind = 'source_chunk' AND container_id = OLD.source_file_id;
END;

CREATE TRIGGER source_chunks_search_insert AFTER INSERT ON source_chunks
BEGIN
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT f.workspace_id, 'source_chunk', NEW.chunk_id, f.source_file_id, f.file_name,
         CASE WHEN NEW.heading IS NULL THEN NEW.text ELSE NEW.heading || char(10) || NEW.text END,
         CASE
           WHEN NEW.heading IS NOT NULL AND NEW.page_number IS NOT NULL
             THEN NEW.heading || ' · 第 ' || NEW.page_number || ' 页'
           WHEN NEW.heading IS NOT NULL THEN NEW.heading
           WHEN NEW.page_number IS NOT NULL THEN '第 ' || NEW.page_number || ' 页'
           ELSE '提取文本'
         END,
         f.updated_at
  FROM source_files f
  WHERE f.source_file_id = NEW.source_file_id AND f.lifecycle = 'workspace_knowledge';
END;

CREATE TRIGGER source_chunks_search_update
AFTER UPDATE OF source_file_id, heading, page_number, text ON source_chunks
BEGIN
  DELETE FROM workspace_search WHERE result_kind = 'source_chunk' AND entity_id = OLD.chunk_id;
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT f.workspace_id, 'source_chunk', NEW.chunk_id, f.source_file_id, f.file_name,
         CASE WHEN NEW.heading IS NULL THEN NEW.text ELSE NEW.heading || char(10) || NEW.text END,
         CASE
           WHEN NEW.heading IS NOT NULL AND NEW.page_number IS NOT NULL
             THEN NEW.heading || ' · 第 ' || NEW.page_number || ' 页'
           WHEN NEW.heading IS NOT NULL THEN NEW.heading
           WHEN NEW.page_number IS NOT NULL THEN '第 ' || NEW.page_number || ' 页'
           ELSE '提取文本'
         END,
         f.updated_at
  FROM source_files f
  WHERE f.source_file_id = NEW.source_file_id AND f.lifecycle = 'workspace_knowledge';
END;

CREATE TRIGGER source_chunks_search_delete AFTER DELETE ON source_chunks
BEGIN
  DELETE FROM workspace_search WHERE result_kind = 'source_chunk' AND entity_id = OLD.chunk_id;
END;
)sql";

// Document tree and favourites.
constexpr std::string_view kStep04 = R"sql(
ALTER TABLE documents ADD COLUMN parent_document_id TEXT
  CHECK (parent_document_id IS NULL OR parent_document_id <> id);
ALTER TABLE documents ADD COLUMN is_favorite INTEGER NOT NULL DEFAULT 0
  CHECK (is_favorite IN (0, 1));
CREATE INDEX documents_by_workspace_parent_updated
  ON documents (workspace_id, parent_document_id, is_favorite DESC, updated_at DESC, id);
)sql";

// The Inbox was first created under the English title; one the user never renamed takes the
// current title. A rename shows as a rename_document operation in one of its change sets. The
// CASE keeps json_extract off elements that are not objects, where it would fail the step.
constexpr std::string_view kStep05 = R"sql(
UPDATE documents SET title = '快速记录'
WHERE is_inbox = 1
  AND title = 'Inbox'
  AND NOT EXISTS (
    SELECT 1
    FROM changesets c, json_each(c.operations_json) op
    WHERE c.document_id = documents.id
      AND json_type(c.operations_json) = 'array'
      AND CASE WHEN op.type = 'object' THEN json_extract(op.value, '$.operation') END
          = 'rename_document'
  )
)sql";

// There is no default, so rows already stored read NULL here. kStep06Backfill relies on that to
// tell them from blocks that have a source of their own.
constexpr std::string_view kStep06AddMarkdownSource =
    "ALTER TABLE blocks ADD COLUMN markdown_source TEXT";
// The explicit NULL branch of the check states that a block may have no body; any other value has
// to parse as JSON. Step 13 later uses NULL in this column as one of the signs that a block still
// holds plain imported text.
constexpr std::string_view kStep06AddBodyJson = R"sql(
ALTER TABLE blocks ADD COLUMN body_json TEXT CHECK (body_json IS NULL OR json_valid(body_json))
)sql";
// Blocks stored before the column existed had only their plain content as Markdown.
constexpr std::string_view kStep06Backfill =
    "UPDATE blocks SET markdown_source = content WHERE markdown_source IS NULL";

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

// The Murlo import disclaimer under its old product name, and its replacement.
constexpr std::string_view kMurloDisclaimerOld =
    "导入的是 Murlo 云端版本，可能不包含手机上的发言人改名和本地校对。";
// This text is used twice: bound as ?2 of kStep13, which writes it into the block, and hashed in
// step_13 for ?3. Both uses must take this one constant, or the stored content_hash would not
// belong to the stored content. The old text above has to stay byte for byte what was imported,
// since kStep13 finds its blocks by equality and a changed character would match none.
constexpr std::string_view kMurloDisclaimerNew =
    "导入的是 Kez·Murlo云端版本，可能不包含手机上的发言人改名和本地校对。";

// Rewrites the disclaimer quote of Murlo-imported documents in place (no change set, no new
// revision). Only a block that still holds exactly the imported text is touched: one the user
// edited, or gave a body or another Markdown source, keeps what it has.
// ?1 old text, ?2 new text, ?3 content hash of the new quote block.
constexpr std::string_view kStep13 = R"sql(
UPDATE blocks
SET content = ?2,
    content_hash = ?3,
    version = version + 1,
    original_markdown = CASE WHEN original_markdown = ?1 THEN ?2 ELSE original_markdown END,
    markdown_source = CASE WHEN markdown_source = ?1 THEN ?2 ELSE markdown_source END
WHERE kind_json = '"quote"'
  AND content = ?1
  AND body_json IS NULL
  AND (markdown_source IS NULL OR markdown_source = ?1)
  AND document_id IN (
    SELECT document_id FROM document_sources WHERE provider = 'murlo'
    UNION
    SELECT v.target_document_id
    FROM source_versions v
    WHERE v.source_id IN (SELECT source_id FROM document_sources WHERE provider = 'murlo')
  )
)sql";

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

// With foreign keys enforced, SQLite accepts an added REFERENCES column only if its default is
// NULL, so existing documents start outside any notebook. ON DELETE SET NULL acts when a notebook
// row is really deleted; setting deleted_at on the notebook is an ordinary update and leaves the
// documents' notebook_id as it is.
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

// SQLite keeps the text of each CREATE TABLE in sqlite_schema, so the allowed object kinds can be
// read from the table's own definition. step_14 searches this text to tell the first form of the
// outbox from the final one.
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

// Existing rows get NULL, meaning that no generation is recorded for them. A recorded one has to
// be positive: 1 is accepted, 0 is refused.
constexpr std::string_view kStep23AddExpectedGeneration = R"sql(
ALTER TABLE pending_share_revokes ADD COLUMN expected_generation INTEGER
  CHECK (expected_generation IS NULL OR expected_generation > 0)
)sql";

// Rows from before the kind existed are revokes of unknown origin: 'legacy'.
constexpr std::string_view kStep24AddOperationKind = R"sql(
ALTER TABLE pending_share_revokes ADD COLUMN operation_kind TEXT NOT NULL DEFAULT 'legacy'
  CHECK (operation_kind IN ('legacy', 'publish_cleanup', 'revoke', 'remote_unknown'))
)sql";
// NULL stands for no identifier and is what existing rows get. A given one must have 1 to 160
// characters, so an empty string is refused and cannot take the place of NULL.
constexpr std::string_view kStep24AddOperationId = R"sql(
ALTER TABLE pending_share_revokes ADD COLUMN operation_id TEXT
  CHECK (operation_id IS NULL OR (length(operation_id) > 0 AND length(operation_id) <= 160))
)sql";

// The full-text triggers that delete rows, finding them through B-tree indexes instead of by
// the index's UNINDEXED columns, which FTS5 can only compare by reading every row: as first
// written, each edit cost a pass over the whole workspace's index. The indexes sit on the FTS5
// content table, where c1, c2 and c3 hold result_kind, entity_id and container_id; FTS5 writes
// that table with ordinary statements, so SQLite keeps them current, and its 'rebuild',
// 'optimize' and 'merge' commands rewrite only the inverted index beside it. The triggers delete
// the same rows in the same order as step 3's and insert the same ones, with one exception: a
// document write that changes only updated_at (every edit of a block) restamps the UNINDEXED
// updated_at column of its rows in the content table in place. The text FTS5 indexed is
// untouched, so the index holds the same rows, sizes and matches as a delete and re-insert would
// leave (the rowids of the document's rows stay); re-indexing a 1,000-block document cost ~40
// ms per keystroke. SQLite's defensive mode refuses a trigger that writes the content table, so
// this step fails on a connection in that mode; the application never turns it on. Dropping workspace_search drops the
// indexes with its content table: a later step that re-creates the table must run this script
// again.
constexpr std::string_view kStep25SearchLookups = R"sql(
CREATE INDEX IF NOT EXISTS workspace_search_by_kind_entity ON workspace_search_content (c1, c2);
CREATE INDEX IF NOT EXISTS workspace_search_by_kind_container
  ON workspace_search_content (c1, c3);

DROP TRIGGER IF EXISTS documents_search_update;
CREATE TRIGGER documents_search_update
AFTER UPDATE OF workspace_id, title, status_json, updated_at ON documents
WHEN OLD.workspace_id IS NOT NEW.workspace_id OR OLD.title IS NOT NEW.title
  OR OLD.status_json IS NOT NEW.status_json OR OLD.id IS NOT NEW.id
BEGIN
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content WHERE c1 = 'document' AND c2 = OLD.id);
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content WHERE c1 = 'document_block' AND c3 = OLD.id);
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT NEW.workspace_id, 'document', NEW.id, NEW.id, NEW.title, '', '文档标题', NEW.updated_at
  WHERE NEW.status_json = '"active"';
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT NEW.workspace_id, 'document_block', b.id, NEW.id, NEW.title, b.content, '文档正文',
         NEW.updated_at
  FROM blocks b
  WHERE b.document_id = NEW.id AND NEW.status_json = '"active"';
END;

DROP TRIGGER IF EXISTS documents_search_restamp;
CREATE TRIGGER documents_search_restamp
AFTER UPDATE OF workspace_id, title, status_json, updated_at ON documents
WHEN OLD.workspace_id IS NEW.workspace_id AND OLD.title IS NEW.title
  AND OLD.status_json IS NEW.status_json AND OLD.id IS NEW.id
  AND OLD.updated_at IS NOT NEW.updated_at
BEGIN
  UPDATE workspace_search_content SET c7 = NEW.updated_at
  WHERE c1 = 'document' AND c2 = OLD.id;
  UPDATE workspace_search_content SET c7 = NEW.updated_at
  WHERE c1 = 'document_block' AND c3 = OLD.id;
END;

DROP TRIGGER IF EXISTS documents_search_delete;
CREATE TRIGGER documents_search_delete AFTER DELETE ON documents
BEGIN
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content WHERE c1 = 'document' AND c2 = OLD.id);
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content WHERE c1 = 'document_block' AND c3 = OLD.id);
END;

DROP TRIGGER IF EXISTS blocks_search_update;
CREATE TRIGGER blocks_search_update AFTER UPDATE OF document_id, content ON blocks
BEGIN
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content WHERE c1 = 'document_block' AND c2 = OLD.id);
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT d.workspace_id, 'document_block', NEW.id, d.id, d.title, NEW.content, '文档正文',
         d.updated_at
  FROM documents d
  WHERE d.id = NEW.document_id AND d.status_json = '"active"';
END;

DROP TRIGGER IF EXISTS blocks_search_delete;
CREATE TRIGGER blocks_search_delete AFTER DELETE ON blocks
BEGIN
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content WHERE c1 = 'document_block' AND c2 = OLD.id);
END;

DROP TRIGGER IF EXISTS source_files_search_update;
CREATE TRIGGER source_files_search_update
AFTER UPDATE OF workspace_id, file_name, lifecycle, updated_at ON source_files
BEGIN
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content WHERE c1 = 'source' AND c2 = OLD.source_file_id);
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content
    WHERE c1 = 'source_chunk' AND c3 = OLD.source_file_id);
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT NEW.workspace_id, 'source', NEW.source_file_id, NEW.source_file_id, NEW.file_name, '',
         '工作区资料', NEW.updated_at
  WHERE NEW.lifecycle = 'workspace_knowledge';
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT NEW.workspace_id, 'source_chunk', c.chunk_id, NEW.source_file_id, NEW.file_name,
         CASE WHEN c.heading IS NULL THEN c.text ELSE c.heading || char(10) || c.text END,
         CASE
           WHEN c.heading IS NOT NULL AND c.page_number IS NOT NULL
             THEN c.heading || ' · 第 ' || c.page_number || ' 页'
           WHEN c.heading IS NOT NULL THEN c.heading
           WHEN c.page_number IS NOT NULL THEN '第 ' || c.page_number || ' 页'
           ELSE '提取文本'
         END,
         NEW.updated_at
  FROM source_chunks c
  WHERE c.source_file_id = NEW.source_file_id AND NEW.lifecycle = 'workspace_knowledge';
END;

DROP TRIGGER IF EXISTS source_files_search_delete;
CREATE TRIGGER source_files_search_delete AFTER DELETE ON source_files
BEGIN
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content WHERE c1 = 'source' AND c2 = OLD.source_file_id);
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content
    WHERE c1 = 'source_chunk' AND c3 = OLD.source_file_id);
END;

DROP TRIGGER IF EXISTS source_chunks_search_update;
CREATE TRIGGER source_chunks_search_update
AFTER UPDATE OF source_file_id, heading, page_number, text ON source_chunks
BEGIN
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content WHERE c1 = 'source_chunk' AND c2 = OLD.chunk_id);
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT f.workspace_id, 'source_chunk', NEW.chunk_id, f.source_file_id, f.file_name,
         CASE WHEN NEW.heading IS NULL THEN NEW.text ELSE NEW.heading || char(10) || NEW.text END,
         CASE
           WHEN NEW.heading IS NOT NULL AND NEW.page_number IS NOT NULL
             THEN NEW.heading || ' · 第 ' || NEW.page_number || ' 页'
           WHEN NEW.heading IS NOT NULL THEN NEW.heading
           WHEN NEW.page_number IS NOT NULL THEN '第 ' || NEW.page_number || ' 页'
           ELSE '提取文本'
         END,
         f.updated_at
  FROM source_files f
  WHERE f.source_file_id = NEW.source_file_id AND f.lifecycle = 'workspace_knowledge';
END;

DROP TRIGGER IF EXISTS source_chunks_search_delete;
CREATE TRIGGER source_chunks_search_delete AFTER DELETE ON source_chunks
BEGIN
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content WHERE c1 = 'source_chunk' AND c2 = OLD.chunk_id);
END;
)sql";

}  // namespace

// The tables are created without IF NOT EXISTS, so a second run fails. Several rules live in the
// schema alone. The partial unique indexes allow one row with the flag set and any number with 0:
// one default workspace, one default device, one inbox per workspace. A change set moves its
// document by exactly one revision, so base_revision 4 needs applied_revision 5. Where foreign
// keys are enforced, deleting a document takes its blocks and snapshots along but is refused while
// a change set still refers to it.
MigrationResult step_00(Connection& conn) { return run_script(conn, kStep00); }
// The script reads source_files and source_chunks, which kStep00 does not create, so both must
// exist by now. Status is compared as JSON text, quotes included: '"active"' matches, a bare
// active would not. A chunk with heading Plan on page 3 gets the location 'Plan · 第 3 页' and a
// body of the heading, a line break and the text, so the heading can be found too. With the
// trigram tokenizer, a full-text query term of fewer than three characters finds nothing. The
// expressions that build a row are repeated in the triggers here and in kStep25SearchLookups and
// have to stay alike.
MigrationResult step_03(Connection& conn) { return run_script(conn, kStep03); }
// SQLite demands a non-null default for an added NOT NULL column, and existing documents take it:
// none is a favourite. The parent check sees one row at a time, so it refuses a document as its
// own parent but knows nothing of longer chains. parent_document_id has no foreign key either, so
// deleting a parent leaves the value in its children. The index serves listing the children of one
// parent, favourites first, then the latest change, with the id settling ties.
MigrationResult step_04(Connection& conn) { return run_script(conn, kStep04); }

// The title is the only column written, so revision and updated_at stay as they were. If step_03
// has run, its documents_search_update trigger sees the title change and rebuilds the search rows
// of the document. An inbox renamed and then named 'Inbox' again keeps that title, because its
// change sets still hold a rename_document operation. An array element that is no object yields
// NULL from the CASE, which never equals the operation name. A second run finds no inbox with the
// old title unless one was given it since.
MigrationResult step_05(Connection& conn) { return run_script(conn, kStep05); }

// Can be run again after stopping half way: each column is added only where it is absent, and the
// backfill touches only rows whose markdown_source is still NULL.
MigrationResult step_06(Connection& conn) {
  // This has to come before the backfill, which names the column; SQLite refuses a statement that
  // names a column the table does not have.
  if (auto done = add_column_if_absent(conn, "blocks", "markdown_source", kStep06AddMarkdownSource);
      !done) {
    return done;
  }
  // Unlike markdown_source, this column gets no backfill: blocks stored earlier keep a NULL body.
  // A failure here returns before the backfill, and the next run then skips the column that was
  // already added.
  if (auto done = add_column_if_absent(conn, "blocks", "body_json", kStep06AddBodyJson); !done) {
    return done;
  }
  // The update sets markdown_source alone. The search trigger on blocks watches document_id and
  // content, so filling a large table rebuilds no search rows, and each block keeps its version,
  // content_hash and updated_at.
  return run_script(conn, kStep06Backfill);
}

// Here too the CREATE statements lack IF NOT EXISTS, so the step runs once. The last check of
// profile_state ties the kind to the identifiers: a guest has neither account nor remote
// workspace, an account must have its user id but may still lack the remote workspace. In
// sync_device_state the acknowledged sequence may not pass the pulled one: with 5 pulled,
// acknowledging 7 is refused, so the pulled value has to be raised first or in the same UPDATE.
// The unique keys allow one claim per guest workspace, one outbox row per object and per device
// sequence, and one receipt per change.
MigrationResult step_07(Connection& conn) { return run_script(conn, kStep07); }

// Swaps the old disclaimer for the new one in a single UPDATE. The hash comes from C++ because the
// SQL has no function for it, and it is the same for every row, since each matching block ends
// with the same kind and content. A document counts as imported if a source points to it now or if
// any recorded version was imported into it. A second run matches nothing more, because the
// rewritten blocks no longer hold the old text.
MigrationResult step_13(Connection& conn) {
  // Only kind and content are set, and every other field keeps its default. That fits the rows
  // kStep13 selects, which are quotes without a body. If the WHERE clause is ever widened to other
  // blocks, one shared hash no longer does for all of them.
  core::BlockContent quote;
  quote.kind = core::BlockKind::Quote;
  quote.content = std::string(kMurloDisclaimerNew);
  // Calling block_hash instead of storing a literal keeps the migrated blocks in line with the
  // hash the core library computes for such a block.
  const std::string hash = core::block_hash(quote);
  // The order of the values is that of ?1, ?2 and ?3; with the first two exchanged, the statement
  // would search for the new text and write the old. SQL evaluates the right-hand sides on the row
  // as it was, so a block at version 3 gets 4, and original_markdown is compared before anything
  // changes. A NULL there does not equal ?1 and stays NULL. Because content is assigned, the
  // update trigger on blocks also refreshes the search row, while the document's updated_at stays
  // as it is.
  auto done = conn.execute(kStep13, {kMurloDisclaimerOld, kMurloDisclaimerNew, hash});
  // Only a database error fails the step. An UPDATE that matches no row is a success, which is the
  // usual case for a workspace without such imports.
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Brings in notebooks in four parts that depend on each other: the tables, the column on
// documents, the index and triggers that use the column, and the outbox that can carry notebook
// objects. Each part either checks for what is there or uses IF NOT EXISTS, so a database that
// already has some of them passes through and gets the rest.
MigrationResult step_14(Connection& conn) {
  if (auto done = run_script(conn, kStep14Notebooks); !done) return done;
  // The notebooks table comes first because the new column refers to it: with foreign keys
  // enforced, SQLite fails writes to a table whose parent table does not exist. The search
  // triggers on documents do not watch notebook_id, so setting it alone changes no search row.
  if (auto done = add_column_if_absent(conn, "documents", "notebook_id", kStep14AddNotebookId);
      !done) {
    return done;
  }
  // This must follow the column, since the index cannot be created on a column that is not there.
  // The triggers run before the row is written, and ABORT undoes the statement that tried it.
  // Moving a document to another workspace while it keeps its notebook_id is refused, because the
  // notebook belongs to the old workspace; set both columns in one UPDATE, or clear the notebook.
  // The update trigger watches just these two columns, so a document whose notebook was marked
  // deleted later can still change its title.
  if (auto done = run_script(conn, kStep14NotebookScope); !done) return done;
  // A database that already holds the final outbox (it accepts 'notebook') keeps it as it is.
  auto definition = conn.query_one(kStep14OutboxDefinition, {},
                                   [](const Row& row) { return row.column_text(0); });
  // query_one reports an error when no row comes back, so a database without a sync_outbox table
  // fails the step here. step_07 has to have created it.
  if (!definition) return std::unexpected(std::move(definition.error()));
  // The search includes the single quotes, so only the complete literal in the list of kinds
  // counts. The form from kStep07 lists 'changeset', 'snapshot', 'blob' and 'tombstone', gives
  // npos and goes on to the rebuild; a second run of this step finds the literal and stops here.
  // Anyone who adds another kind later needs a test for that kind, as this one would already be
  // satisfied.
  if (definition->find("'notebook'") != std::string::npos) return {};
  // The order inside the script matters. Renaming frees the name sync_outbox for the new table,
  // but the index sync_outbox_ready stays with the renamed one, so the index can be created again
  // only after the old table is dropped. The copy names every column on both sides and keeps
  // outbox_id, device_sequence and the retry state, so queued objects go on in their old order
  // with their attempt counts. The name sync_outbox_v14 must be free, or the rename fails.
  return run_script(conn, kStep14RebuildOutbox);
}

// Neither table declares a foreign key from document_id to documents, so a purge record or a share
// can outlast the row of its document. As document_id is the primary key, a document has one purge
// record and one share at most: publishing again has to replace or update the existing row, and a
// revoked share still occupies it. Both tables refer to workspaces with RESTRICT, so with foreign
// keys enforced a workspace cannot be deleted while they hold rows for it.
MigrationResult step_15(Connection& conn) { return run_script(conn, kStep15); }

// The primary key allows one open operation per document, so a second request for the same
// document has to update the row and not add one. There is no foreign key to documents, which lets
// an operation stay open after its document row is gone. The index returns the operations of a
// workspace by updated_at, with document_id to settle equal times.
MigrationResult step_22(Connection& conn) { return run_script(conn, kStep22); }

// Needs the table from step_22. Together with the check for the column, this makes the step
// repeatable, where a bare ALTER TABLE would fail on a duplicate column.
MigrationResult step_23(Connection& conn) {
  // The column name is given here for the lookup and again inside the SQL. The two must agree: if
  // they differed, the lookup would test one column while the statement added another.
  return add_column_if_absent(conn, "pending_share_revokes", "expected_generation",
                              kStep23AddExpectedGeneration);
}

// Adds two columns that are checked for separately, so a run that stopped between them adds only
// the second one next time.
MigrationResult step_24(Connection& conn) {
  // The NOT NULL column needs its default to be added to a table that may hold rows. The default
  // also stays in force afterwards: an INSERT that leaves operation_kind out is stored as
  // 'legacy', so code that writes a new operation has to name its kind.
  if (auto done = add_column_if_absent(conn, "pending_share_revokes", "operation_kind",
                                       kStep24AddOperationKind);
      !done) {
    return done;
  }
  // Rows already present get no operation_id, so a reader has to expect NULL, at least beside the
  // kind 'legacy'.
  return add_column_if_absent(conn, "pending_share_revokes", "operation_id",
                              kStep24AddOperationId);
}

// Needs step_03, whose virtual table brings the content table that is indexed here. The four
// insert triggers from that step remain in use. The conditions of documents_search_update and
// documents_search_restamp exclude each other: a new title fires the first, a new updated_at alone
// fires the second, and a write that changes none of the watched values fires neither. For a
// document with three blocks, a restamp sets c7 on four rows. c7 is updated_at, counted from c0,
// so a column put before it in workspace_search would shift these names. Source files have no
// restamp and are indexed again.
MigrationResult step_25_search(Connection& conn) { return run_script(conn, kStep25SearchLookups); }

}  // namespace orbel::storage::migration_steps
