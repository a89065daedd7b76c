// Migration steps of the task, agent-run, coverage, source, citation, cloud-mirror and
// local-agent tables.
//
// Each step's SQL is one constant script. A step that creates an object in a form that a later
// step replaces keeps that older form here verbatim, because a database stopped at that version
// holds exactly it; the later step drops and recreates (or rebuilds) the object.

#include <expected>
#include <string_view>
#include <utility>

#include "migration_steps.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Runs one step's whole script in a single exec call and turns the outcome into a MigrationResult.
// The scripts contain no transaction statements (the BEGIN and END in them only bracket trigger
// bodies), and none is issued here, so undoing the tables made before a failing statement is not
// this function's job. The CREATE statements have no IF NOT EXISTS, so running a step again on a
// database that already has its tables fails at the first one, "table tasks already exists" for
// kStep01. A step must therefore run once per database, and in order.
MigrationResult run_script(Connection& conn, std::string_view script) {
  // The error is moved out of the local result, which ends with this if statement, so the caller
  // gets the error itself and not a reference to something gone. A success value, if there is one,
  // is dropped, because a step reports only whether it worked.
  if (auto done = conn.exec(script); !done) return std::unexpected(std::move(done.error()));
  // Empty braces build the success state of the result; a failure has to be wrapped in
  // std::unexpected, as above.
  return {};
}

// Tasks with their first fourteen columns (later steps append origin_json, execution_mode,
// task_purpose and document_answer_json), messages and proposals. The scope trigger watches the
// three scope columns that exist yet.
constexpr std::string_view kStep01 = R"sql(
CREATE TABLE tasks (
  task_id TEXT NOT NULL PRIMARY KEY CHECK (length(task_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE RESTRICT,
  primary_document_id TEXT REFERENCES documents(id) ON DELETE SET NULL,
  scope_json TEXT NOT NULL CHECK (json_valid(scope_json)),
  scope_hash TEXT NOT NULL CHECK (length(scope_hash) = 64),
  entry_point TEXT NOT NULL CHECK (entry_point IN ('inline', 'document', 'workspace')),
  status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'awaiting_review', 'paused',
    'completed', 'failed', 'cancelled')),
  attempt INTEGER NOT NULL DEFAULT 0 CHECK (attempt >= 0),
  current_proposal_id TEXT,
  pause_reason TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  completed_at TEXT
) STRICT;

CREATE INDEX tasks_by_workspace_updated ON tasks (workspace_id, updated_at DESC, task_id);
CREATE INDEX tasks_by_document_updated ON tasks (primary_document_id, updated_at DESC, task_id)
  WHERE primary_document_id IS NOT NULL;
CREATE INDEX tasks_recoverable ON tasks (status, updated_at, task_id)
  WHERE status IN ('queued', 'running', 'paused');

CREATE TRIGGER tasks_scope_is_immutable
BEFORE UPDATE OF scope_json, scope_hash, entry_point ON tasks
WHEN OLD.scope_json <> NEW.scope_json
  OR OLD.scope_hash <> NEW.scope_hash
  OR OLD.entry_point <> NEW.entry_point
BEGIN
  SELECT RAISE(ABORT, 'task scope is immutable');
END;

CREATE TABLE task_messages (
  message_id TEXT NOT NULL PRIMARY KEY CHECK (length(message_id) > 0),
  task_id TEXT NOT NULL REFERENCES tasks(task_id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL CHECK (sequence >= 0),
  role TEXT NOT NULL CHECK (role IN ('user', 'assistant', 'system', 'tool')),
  content TEXT NOT NULL CHECK (length(trim(content)) > 0),
  created_at TEXT NOT NULL,
  UNIQUE (task_id, sequence)
) STRICT;

CREATE INDEX task_messages_by_task ON task_messages (task_id, sequence);

CREATE TABLE task_proposals (
  proposal_id TEXT NOT NULL PRIMARY KEY CHECK (length(proposal_id) > 0),
  task_id TEXT NOT NULL REFERENCES tasks(task_id) ON DELETE CASCADE,
  document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE RESTRICT,
  task_attempt INTEGER NOT NULL CHECK (task_attempt > 0),
  proposal_json TEXT NOT NULL CHECK (json_valid(proposal_json)),
  status TEXT NOT NULL CHECK (status IN ('pending', 'accepted', 'rejected', 'superseded')),
  resolved_at TEXT,
  applied_change_id TEXT REFERENCES changesets(change_id) ON DELETE SET NULL,
  created_at TEXT NOT NULL
) STRICT;

CREATE UNIQUE INDEX one_pending_proposal_per_task ON task_proposals (task_id)
  WHERE status = 'pending';
CREATE INDEX task_proposals_by_task_created ON task_proposals (task_id, created_at, proposal_id);
CREATE INDEX task_proposals_by_document_status
  ON task_proposals (document_id, status, created_at DESC, proposal_id);
)sql";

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

// A proposal needs task_attempt above 0 while a new task starts at attempt 0, so the attempt has
// to reach 1 before its first proposal. The partial unique index allows one pending proposal per
// task: with P1 pending, inserting P2 as pending fails until P1 becomes accepted, rejected or
// superseded. The scope trigger can compare with <> because its columns are NOT NULL, and
// rewriting the same value passes. With foreign keys enforced, deleting a task removes its
// messages and proposals, while a document named by a proposal cannot be deleted.
// current_proposal_id has no foreign key, so writers must keep it right themselves.
MigrationResult step_01(Connection& conn) { return run_script(conn, kStep01); }
// Must follow step_01, since it indexes task_proposals. A ready source needs chunks, their set
// hash and a strategy, so 3 chunks with a null hash is refused; these columns must change in one
// UPDATE. After a task binds a source, changing chunk_count from 3 to 4 aborts, but ready to stale
// passes because the trigger does not watch parse_status. Nullable columns are compared with IS
// NOT, as <> against NULL yields NULL and would miss the change. With 5 frozen chunks, used with 2
// is valid, used with 6 or available with 2 is not, so usage_status and used_chunk_count also
// change together.
MigrationResult step_02(Connection& conn) { return run_script(conn, kStep02); }
MigrationResult step_08(Connection&) { return {}; }
MigrationResult step_09(Connection&) { return {}; }
MigrationResult step_10(Connection&) { return {}; }
MigrationResult step_11(Connection&) { return {}; }
MigrationResult step_12(Connection&) { return {}; }
MigrationResult step_16(Connection&) { return {}; }
MigrationResult step_17(Connection&) { return {}; }
MigrationResult step_18(Connection&) { return {}; }
MigrationResult step_19(Connection&) { return {}; }
MigrationResult step_20(Connection&) { return {}; }
MigrationResult step_21(Connection&) { return {}; }
MigrationResult step_25(Connection&) { return {}; }

}  // namespace orbel::storage::migration_steps
