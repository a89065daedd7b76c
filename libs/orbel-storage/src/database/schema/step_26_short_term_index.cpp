// Schema step 26 (version 26 to 27): the index of one- and two-character grams beside the
// full-text index.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Trigrams cannot answer a term of one or two characters (most Chinese words have two), so
// such a query used to read every row of workspace_search. workspace_search_grams holds, for
// every row of it under the same rowid, the grams of the one text that row is searched by: the
// title of a document or source row, the body of a block or chunk row. The tokenizer
// "workspace_grams" (registered on every connection) emits each character and each pair of
// neighbours, folded and decoded as LIKE sees them, so a term of one or two characters is found
// exactly and a longer one narrowed to the rows that hold all its pairs. The table keeps no
// text of its own (contentless) and only row lists (detail = none): a row is removed by handing
// FTS5 the text it was indexed with, which the content table still holds when its row goes.
//
// The twelve full-text triggers are created again with the statements that keep this table
// beside their own: before a trigger deletes index rows it removes their grams, finding the rows
// and their texts in the content table through step 25's indexes, and after it inserts rows it
// adds theirs the same way; their full-text statements are those of steps 3 and 25, unchanged.
// (A trigger on the content table itself cannot do it: FTS5 refuses a write to another virtual
// table from inside its own.) The restamp of step 25 changes only updated_at and stays as it is.
// Dropping workspace_search drops the content table's indexes: a later step that re-creates it
// must run step 25's script and then this one again.
constexpr std::string_view kStep26 = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS workspace_search_grams USING fts5 (
  text,
  content = '',
  detail = none,
  columnsize = 0,
  tokenize = 'workspace_grams'
);

INSERT INTO workspace_search_grams (workspace_search_grams) VALUES ('delete-all');
INSERT INTO workspace_search_grams (rowid, text)
SELECT id, CASE WHEN c1 IN ('document', 'source') THEN c4 ELSE c5 END
FROM workspace_search_content;

DROP TRIGGER IF EXISTS documents_search_insert;
CREATE TRIGGER documents_search_insert AFTER INSERT ON documents
WHEN NEW.status_json = '"active"'
BEGIN
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  VALUES (NEW.workspace_id, 'document', NEW.id, NEW.id, NEW.title, '', '文档标题', NEW.updated_at);
  INSERT INTO workspace_search_grams (rowid, text)
  SELECT id, c4 FROM workspace_search_content
  WHERE c1 = 'document' AND c2 = NEW.id;
END;

DROP TRIGGER IF EXISTS documents_search_update;
CREATE TRIGGER documents_search_update
AFTER UPDATE OF workspace_id, title, status_json, updated_at ON documents
WHEN OLD.workspace_id IS NOT NEW.workspace_id OR OLD.title IS NOT NEW.title
  OR OLD.status_json IS NOT NEW.status_json OR OLD.id IS NOT NEW.id
BEGIN
  INSERT INTO workspace_search_grams (workspace_search_grams, rowid, text)
  SELECT 'delete', id, c4 FROM workspace_search_content
  WHERE c1 = 'document' AND c2 = OLD.id;
  INSERT INTO workspace_search_grams (workspace_search_grams, rowid, text)
  SELECT 'delete', id, c5 FROM workspace_search_content
  WHERE c1 = 'document_block' AND c3 = OLD.id;
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content
  WHERE c1 = 'document' AND c2 = OLD.id);
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content
  WHERE c1 = 'document_block' AND c3 = OLD.id);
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
  INSERT INTO workspace_search_grams (rowid, text)
  SELECT id, c4 FROM workspace_search_content
  WHERE c1 = 'document' AND c2 = NEW.id;
  INSERT INTO workspace_search_grams (rowid, text)
  SELECT id, c5 FROM workspace_search_content
  WHERE c1 = 'document_block' AND c3 = NEW.id;
END;

DROP TRIGGER IF EXISTS documents_search_delete;
CREATE TRIGGER documents_search_delete AFTER DELETE ON documents
BEGIN
  INSERT INTO workspace_search_grams (workspace_search_grams, rowid, text)
  SELECT 'delete', id, c4 FROM workspace_search_content
  WHERE c1 = 'document' AND c2 = OLD.id;
  INSERT INTO workspace_search_grams (workspace_search_grams, rowid, text)
  SELECT 'delete', id, c5 FROM workspace_search_content
  WHERE c1 = 'document_block' AND c3 = OLD.id;
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content
  WHERE c1 = 'document' AND c2 = OLD.id);
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content
  WHERE c1 = 'document_block' AND c3 = OLD.id);
END;

DROP TRIGGER IF EXISTS blocks_search_insert;
CREATE TRIGGER blocks_search_insert AFTER INSERT ON blocks
BEGIN
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT d.workspace_id, 'document_block', NEW.id, d.id, d.title, NEW.content, '文档正文',
         d.updated_at
  FROM documents d
  WHERE d.id = NEW.document_id AND d.status_json = '"active"';
  INSERT INTO workspace_search_grams (rowid, text)
  SELECT id, c5 FROM workspace_search_content
  WHERE c1 = 'document_block' AND c2 = NEW.id;
END;

DROP TRIGGER IF EXISTS blocks_search_update;
CREATE TRIGGER blocks_search_update AFTER UPDATE OF document_id, content ON blocks
BEGIN
  INSERT INTO workspace_search_grams (workspace_search_grams, rowid, text)
  SELECT 'delete', id, c5 FROM workspace_search_content
  WHERE c1 = 'document_block' AND c2 = OLD.id;
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content
  WHERE c1 = 'document_block' AND c2 = OLD.id);
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT d.workspace_id, 'document_block', NEW.id, d.id, d.title, NEW.content, '文档正文',
         d.updated_at
  FROM documents d
  WHERE d.id = NEW.document_id AND d.status_json = '"active"';
  INSERT INTO workspace_search_grams (rowid, text)
  SELECT id, c5 FROM workspace_search_content
  WHERE c1 = 'document_block' AND c2 = NEW.id;
END;

DROP TRIGGER IF EXISTS blocks_search_delete;
CREATE TRIGGER blocks_search_delete AFTER DELETE ON blocks
BEGIN
  INSERT INTO workspace_search_grams (workspace_search_grams, rowid, text)
  SELECT 'delete', id, c5 FROM workspace_search_content
  WHERE c1 = 'document_block' AND c2 = OLD.id;
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content
  WHERE c1 = 'document_block' AND c2 = OLD.id);
END;

DROP TRIGGER IF EXISTS source_files_search_insert;
CREATE TRIGGER source_files_search_insert AFTER INSERT ON source_files
WHEN NEW.lifecycle = 'workspace_knowledge'
BEGIN
  INSERT INTO workspace_search
    (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  VALUES (NEW.workspace_id, 'source', NEW.source_file_id, NEW.source_file_id, NEW.file_name, '',
          '工作区资料', NEW.updated_at);
  INSERT INTO workspace_search_grams (rowid, text)
  SELECT id, c4 FROM workspace_search_content
  WHERE c1 = 'source' AND c2 = NEW.source_file_id;
END;

DROP TRIGGER IF EXISTS source_files_search_update;
CREATE TRIGGER source_files_search_update
AFTER UPDATE OF workspace_id, file_name, lifecycle, updated_at ON source_files
BEGIN
  INSERT INTO workspace_search_grams (workspace_search_grams, rowid, text)
  SELECT 'delete', id, c4 FROM workspace_search_content
  WHERE c1 = 'source' AND c2 = OLD.source_file_id;
  INSERT INTO workspace_search_grams (workspace_search_grams, rowid, text)
  SELECT 'delete', id, c5 FROM workspace_search_content
  WHERE c1 = 'source_chunk' AND c3 = OLD.source_file_id;
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content
  WHERE c1 = 'source' AND c2 = OLD.source_file_id);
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
  INSERT INTO workspace_search_grams (rowid, text)
  SELECT id, c4 FROM workspace_search_content
  WHERE c1 = 'source' AND c2 = NEW.source_file_id;
  INSERT INTO workspace_search_grams (rowid, text)
  SELECT id, c5 FROM workspace_search_content
  WHERE c1 = 'source_chunk' AND c3 = NEW.source_file_id;
END;

DROP TRIGGER IF EXISTS source_files_search_delete;
CREATE TRIGGER source_files_search_delete AFTER DELETE ON source_files
BEGIN
  INSERT INTO workspace_search_grams (workspace_search_grams, rowid, text)
  SELECT 'delete', id, c4 FROM workspace_search_content
  WHERE c1 = 'source' AND c2 = OLD.source_file_id;
  INSERT INTO workspace_search_grams (workspace_search_grams, rowid, text)
  SELECT 'delete', id, c5 FROM workspace_search_content
  WHERE c1 = 'source_chunk' AND c3 = OLD.source_file_id;
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content
  WHERE c1 = 'source' AND c2 = OLD.source_file_id);
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content
    WHERE c1 = 'source_chunk' AND c3 = OLD.source_file_id);
END;

DROP TRIGGER IF EXISTS source_chunks_search_insert;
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
  INSERT INTO workspace_search_grams (rowid, text)
  SELECT id, c5 FROM workspace_search_content
  WHERE c1 = 'source_chunk' AND c2 = NEW.chunk_id;
END;

DROP TRIGGER IF EXISTS source_chunks_search_update;
CREATE TRIGGER source_chunks_search_update
AFTER UPDATE OF source_file_id, heading, page_number, text ON source_chunks
BEGIN
  INSERT INTO workspace_search_grams (workspace_search_grams, rowid, text)
  SELECT 'delete', id, c5 FROM workspace_search_content
  WHERE c1 = 'source_chunk' AND c2 = OLD.chunk_id;
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content
  WHERE c1 = 'source_chunk' AND c2 = OLD.chunk_id);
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
  INSERT INTO workspace_search_grams (rowid, text)
  SELECT id, c5 FROM workspace_search_content
  WHERE c1 = 'source_chunk' AND c2 = NEW.chunk_id;
END;

DROP TRIGGER IF EXISTS source_chunks_search_delete;
CREATE TRIGGER source_chunks_search_delete AFTER DELETE ON source_chunks
BEGIN
  INSERT INTO workspace_search_grams (workspace_search_grams, rowid, text)
  SELECT 'delete', id, c5 FROM workspace_search_content
  WHERE c1 = 'source_chunk' AND c2 = OLD.chunk_id;
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT id FROM workspace_search_content
  WHERE c1 = 'source_chunk' AND c2 = OLD.chunk_id);
END;
)sql";

}  // namespace

MigrationResult step_26(Connection& conn) { return run_script(conn, kStep26); }

}  // namespace orbel::storage::migration_steps
