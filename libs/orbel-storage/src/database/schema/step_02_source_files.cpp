// Schema step 2 (version 2 to 3): source files, their chunks, frozen task sources and citations.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Source files (removed_from_library_at comes later), their chunks, the sources a task froze
// and its citations (message_id and task_attempt come later). Citations point at their chunk,
// frozen source and proposal through composite keys, whose parent keys are the two
// "identity_with_owner" indexes. Citations numbered per task are unique among those without a
// proposal; a later step narrows that to those without a message either.
constexpr std::string_view kStep02 = R"sql(
CREATE TABLE source_files (
  source_file_id TEXT NOT NULL PRIMARY KEY CHECK (length(source_file_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE RESTRICT,
  file_name TEXT NOT NULL CHECK (length(trim(file_name)) > 0),
  media_type TEXT NOT NULL CHECK (length(trim(media_type)) > 0),
  format TEXT NOT NULL CHECK (format IN ('pdf', 'docx', 'pptx', 'text', 'markdown')),
  byte_size INTEGER NOT NULL CHECK (byte_size >= 0),
  content_hash TEXT NOT NULL CHECK (length(content_hash) = 64),
  modified_at TEXT NOT NULL,
  lifecycle TEXT NOT NULL CHECK (lifecycle IN ('temporary', 'workspace_knowledge')),
  parse_status TEXT NOT NULL CHECK (parse_status IN ('pending', 'parsing', 'ready', 'failed',
    'stale')),
  extraction_strategy TEXT CHECK (extraction_strategy IS NULL OR extraction_strategy IN
    ('direct_context', 'chunked_retrieval', 'per_file_summary')),
  parse_error TEXT CHECK (parse_error IS NULL OR length(trim(parse_error)) > 0),
  local_path TEXT NOT NULL CHECK (length(trim(local_path)) > 0),
  chunk_count INTEGER NOT NULL DEFAULT 0 CHECK (chunk_count >= 0),
  chunk_set_hash TEXT CHECK (chunk_set_hash IS NULL OR length(chunk_set_hash) = 64),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK (
    (parse_status IN ('pending', 'parsing') AND chunk_count = 0 AND chunk_set_hash IS NULL
      AND extraction_strategy IS NULL AND parse_error IS NULL)
    OR (parse_status = 'ready' AND chunk_count > 0 AND chunk_set_hash IS NOT NULL
      AND extraction_strategy IS NOT NULL AND parse_error IS NULL)
    OR (parse_status = 'failed' AND chunk_count = 0 AND chunk_set_hash IS NULL
      AND extraction_strategy IS NULL AND parse_error IS NOT NULL)
    OR (parse_status = 'stale' AND ((chunk_count = 0 AND chunk_set_hash IS NULL)
      OR (chunk_count > 0 AND chunk_set_hash IS NOT NULL)))
  )
) STRICT;

CREATE INDEX source_files_by_workspace_updated
  ON source_files (workspace_id, lifecycle, updated_at DESC, source_file_id);
CREATE INDEX source_files_by_workspace_hash
  ON source_files (workspace_id, content_hash, source_file_id);
CREATE INDEX source_files_by_parse_status
  ON source_files (workspace_id, parse_status, updated_at, source_file_id);

CREATE TABLE source_chunks (
  chunk_id TEXT NOT NULL PRIMARY KEY CHECK (length(chunk_id) > 0),
  source_file_id TEXT NOT NULL REFERENCES source_files(source_file_id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  heading TEXT,
  page_number INTEGER CHECK (page_number IS NULL OR page_number > 0),
  text TEXT NOT NULL CHECK (length(trim(text)) > 0),
  content_hash TEXT NOT NULL CHECK (length(content_hash) = 64),
  UNIQUE (source_file_id, ordinal)
) STRICT;

CREATE INDEX source_chunks_by_source ON source_chunks (source_file_id, ordinal);
CREATE UNIQUE INDEX source_chunks_identity_with_owner ON source_chunks (chunk_id, source_file_id);

CREATE TABLE task_source_files (
  task_id TEXT NOT NULL REFERENCES tasks(task_id) ON DELETE CASCADE,
  source_file_id TEXT NOT NULL REFERENCES source_files(source_file_id) ON DELETE RESTRICT,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  frozen_content_hash TEXT NOT NULL CHECK (length(frozen_content_hash) = 64),
  frozen_chunk_count INTEGER NOT NULL CHECK (frozen_chunk_count >= 0),
  frozen_chunk_set_hash TEXT CHECK (frozen_chunk_set_hash IS NULL
    OR length(frozen_chunk_set_hash) = 64),
  frozen_parse_status TEXT NOT NULL CHECK (frozen_parse_status IN ('pending', 'parsing', 'ready',
    'failed', 'stale')),
  usage_status TEXT NOT NULL CHECK (usage_status IN ('available', 'used', 'failed', 'stale')),
  used_chunk_count INTEGER NOT NULL DEFAULT 0 CHECK (used_chunk_count >= 0
    AND used_chunk_count <= frozen_chunk_count),
  created_at TEXT NOT NULL,
  PRIMARY KEY (task_id, source_file_id),
  UNIQUE (task_id, ordinal),
  CHECK ((usage_status = 'used' AND used_chunk_count > 0)
    OR (usage_status <> 'used' AND used_chunk_count = 0))
) WITHOUT ROWID, STRICT;

CREATE INDEX task_source_files_by_source ON task_source_files (source_file_id, task_id);

CREATE UNIQUE INDEX task_proposals_identity_with_owner ON task_proposals (proposal_id, task_id);

CREATE TABLE task_citations (
  citation_id TEXT NOT NULL PRIMARY KEY CHECK (length(citation_id) > 0),
  task_id TEXT NOT NULL,
  proposal_id TEXT,
  source_file_id TEXT NOT NULL,
  chunk_id TEXT NOT NULL,
  target_block_id TEXT,
  sequence INTEGER NOT NULL CHECK (sequence >= 0),
  file_name TEXT NOT NULL CHECK (length(trim(file_name)) > 0),
  heading TEXT,
  page_number INTEGER CHECK (page_number IS NULL OR page_number > 0),
  excerpt TEXT NOT NULL CHECK (length(trim(excerpt)) > 0),
  created_at TEXT NOT NULL,
  FOREIGN KEY (task_id, source_file_id)
    REFERENCES task_source_files (task_id, source_file_id) ON DELETE CASCADE,
  FOREIGN KEY (chunk_id, source_file_id)
    REFERENCES source_chunks (chunk_id, source_file_id) ON DELETE RESTRICT,
  FOREIGN KEY (proposal_id, task_id)
    REFERENCES task_proposals (proposal_id, task_id) ON DELETE CASCADE
) STRICT;

CREATE UNIQUE INDEX task_citations_proposal_sequence
  ON task_citations (task_id, proposal_id, sequence) WHERE proposal_id IS NOT NULL;
CREATE UNIQUE INDEX task_citations_task_sequence_without_proposal
  ON task_citations (task_id, sequence) WHERE proposal_id IS NULL;
CREATE INDEX task_citations_by_source
  ON task_citations (source_file_id, chunk_id, created_at, citation_id);

CREATE TRIGGER source_files_bound_identity_is_immutable
BEFORE UPDATE OF workspace_id, format, byte_size, content_hash, chunk_count, chunk_set_hash,
  extraction_strategy ON source_files
WHEN EXISTS (SELECT 1 FROM task_source_files WHERE source_file_id = OLD.source_file_id)
  AND (OLD.workspace_id <> NEW.workspace_id
    OR OLD.format <> NEW.format
    OR OLD.byte_size <> NEW.byte_size
    OR OLD.content_hash <> NEW.content_hash
    OR OLD.chunk_count <> NEW.chunk_count
    OR OLD.chunk_set_hash IS NOT NEW.chunk_set_hash
    OR OLD.extraction_strategy IS NOT NEW.extraction_strategy)
BEGIN
  SELECT RAISE(ABORT, 'task-bound source identity is immutable');
END;

CREATE TRIGGER source_chunks_bound_update_is_forbidden
BEFORE UPDATE ON source_chunks
WHEN EXISTS (SELECT 1 FROM task_source_files WHERE source_file_id = OLD.source_file_id)
BEGIN
  SELECT RAISE(ABORT, 'task-bound source chunks are immutable');
END;

CREATE TRIGGER source_chunks_bound_delete_is_forbidden
BEFORE DELETE ON source_chunks
WHEN EXISTS (SELECT 1 FROM task_source_files WHERE source_file_id = OLD.source_file_id)
BEGIN
  SELECT RAISE(ABORT, 'task-bound source chunks are immutable');
END;

CREATE TRIGGER task_source_snapshot_is_immutable
BEFORE UPDATE OF source_file_id, ordinal, frozen_content_hash, frozen_chunk_count,
  frozen_chunk_set_hash, frozen_parse_status ON task_source_files
BEGIN
  SELECT RAISE(ABORT, 'task source snapshot is immutable');
END;

CREATE TRIGGER task_citation_is_immutable
BEFORE UPDATE ON task_citations
BEGIN
  SELECT RAISE(ABORT, 'task citation is immutable');
END;
)sql";

}  // namespace

// The parse columns must change in one UPDATE, since the table CHECK ties them together: ready
// needs chunks, their hash, a strategy and no error. Likewise usage_status and used_chunk_count
// move together: with 5 frozen chunks, used with 3 passes, used with 6 or failed with 3 does not.
// Once a task binds a file, its content columns are frozen, so one bound while pending cannot
// become ready, as chunk_count would have to leave 0. That trigger tests nullable columns with IS
// NOT, because <> against NULL yields NULL and would let the change through.
MigrationResult step_02(Connection& conn) { return run_script(conn, kStep02); }

}  // namespace orbel::storage::migration_steps
