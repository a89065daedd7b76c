// Schema step 25 (version 25 to 26): document answers; full-text deletes through indexes.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// A task may carry a document answer.
constexpr std::string_view kStep25AddDocumentAnswerJson =
    R"sql(ALTER TABLE tasks ADD COLUMN document_answer_json TEXT
  CHECK (document_answer_json IS NULL OR json_valid(document_answer_json)))sql";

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
// this step fails on a connection in that mode; the application never turns it on. Dropping
// workspace_search drops the indexes with its content table: a later step that re-creates the
// table must run this script again.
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

MigrationResult step_25(Connection& conn) {
  ORBEL_TRY(
      add_column_if_absent(conn, "tasks", "document_answer_json", kStep25AddDocumentAnswerJson));
  return run_script(conn, kStep25SearchLookups);
}

}  // namespace orbel::storage::migration_steps
