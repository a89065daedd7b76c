// Migration steps of the workspace, document, block, change-set, notebook, full-text index, sync,
// sharing and import tables.
//
// Every step's SQL is a constant below. Columns that a later step appends with ALTER TABLE are
// absent from the CREATE of the earlier step, so that a database built step by step and one
// migrated from any older version end with the same table definitions.

#include "migration_steps.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Runs a whole multi-statement script on the given connection. Neither this function nor the
// scripts begin a transaction, so whether a step that fails halfway leaves its earlier statements
// behind depends on the transaction the caller holds. The scripts use plain CREATE without IF NOT
// EXISTS: running a step again on a database that already has its tables fails at the first CREATE
// instead of passing silently.
MigrationResult run_script(Connection& conn, std::string_view script) {
  // The database's error is handed on unchanged, without the name of the step, so the caller has
  // to add which one failed.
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
// has to know how to build a row from its source.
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

}  // namespace

// Tables are created after those they refer to. The partial unique indexes cover only rows whose
// flag is 1: one default workspace, one default device and one inbox per workspace, beside
// unlimited rows with 0. A change set raises the revision by exactly one: base 4 must be applied
// as 5, and an undo must then be 6 or later. Block positions are unique per document and checked
// row by row, so swapping positions 1 and 2 needs a free position in between. With foreign keys
// enforced, deleting a document cascades to blocks and snapshots, but a change set referring to it
// prevents the deletion.
MigrationResult step_00(Connection& conn) { return run_script(conn, kStep00); }
// Needs source_files and source_chunks, which kStep00 does not create, as well as documents and
// blocks. Status is compared as JSON text, quotes included, so a bare active would not be indexed.
// A chunk with heading Intro on page 3 gets the heading, a newline and its text as body, and
// 'Intro · 第 3 页' as location. The chunk expressions appear in the fill and in three triggers and
// must stay alike. Changing a document's title or updated_at rewrites its blocks' rows too: 200
// blocks mean 201 inserts. The deletes filter on UNINDEXED columns, so they scan the index table.
MigrationResult step_03(Connection& conn) { return run_script(conn, kStep03); }
// This step and the ones below it leave the connection untouched and report success, so running
// them makes no change to the tables handled here.
MigrationResult step_04(Connection&) { return {}; }
MigrationResult step_05(Connection&) { return {}; }
MigrationResult step_06(Connection&) { return {}; }
MigrationResult step_07(Connection&) { return {}; }
MigrationResult step_13(Connection&) { return {}; }
MigrationResult step_14(Connection&) { return {}; }
MigrationResult step_15(Connection&) { return {}; }
MigrationResult step_22(Connection&) { return {}; }
MigrationResult step_23(Connection&) { return {}; }
MigrationResult step_24(Connection&) { return {}; }

}  // namespace orbel::storage::migration_steps
