// Schema step 3 (version 3 to 4): the full-text index and the triggers that keep it current.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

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

}  // namespace

// Existing rows are indexed before the triggers are created, as triggers see only later writes.
// Each block row carries its document's title and updated_at, so touching either rebuilds the rows
// of all its blocks. Status is compared as JSON text, quotes included, so the active status must
// be stored as exactly "active". The chunk body and location expressions appear four times, in the
// first fill and three triggers, and must agree: heading Intro on page 3 gives "Intro · 第 3 页",
// page 3 alone "第 3 页". With the trigram tokenizer, a MATCH term under three characters finds
// nothing.
MigrationResult step_03(Connection& conn) { return run_script(conn, kStep03); }

}  // namespace orbel::storage::migration_steps
