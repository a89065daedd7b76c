// Migration steps of the task, agent-run, coverage, source, citation, cloud-mirror and
// local-agent tables.
//
// Each step's SQL is one constant script. A step that creates an object in a form that a later
// step replaces keeps that older form here verbatim, because a database stopped at that version
// holds exactly it; the later step drops and recreates (or rebuilds) the object.

#include <expected>
#include <string_view>
#include <utility>

#include "workspace/schema/migration_steps.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Builds and evolves the SQLite tables for tasks, runs, sources and model routes, one function per
// schema version. A step hands its constant script to run_script; where a table gains a column, it
// first calls add_column_if_absent, since SQLite's ADD COLUMN has no IF NOT EXISTS. The first
// error ends the step and travels back in the MigrationResult. The steps share state only through
// the database, so they must run in ascending order: later scripts drop, rename or read what
// earlier ones made. Nothing here opens a transaction, so undoing a half-finished step depends on
// one the caller holds.
MigrationResult run_script(Connection& conn, std::string_view script) {
  // done is a named local, so its error has to be moved explicitly; without std::move it would be
  // copied into the unexpected value.
  if (auto done = conn.exec(script); !done) return std::unexpected(std::move(done.error()));
  // Empty braces build a result that holds a value rather than an error, which is how success is
  // reported.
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

// Tasks remember who created them; grants and invocations of local agent integrations.
constexpr std::string_view kStep08AddOriginJson =
    R"sql(ALTER TABLE tasks ADD COLUMN origin_json TEXT NOT NULL DEFAULT '{"kind":"gateway"}'
  CHECK (json_valid(origin_json)))sql";

// The ALTER stands apart from this script so that it can be skipped when the column exists, while
// the statements below tolerate a repeat through IF NOT EXISTS. That clause compares names only,
// so an object with the same name but another definition stays as it is. The key (integration_id,
// request_id) lets two integrations use the same request id, but one integration only once. With
// foreign keys enforced, an integration that has invocations cannot be deleted, whereas deleting a
// task or document merely clears the reference and keeps the invocation row.
constexpr std::string_view kStep08 = R"sql(
CREATE TRIGGER IF NOT EXISTS tasks_origin_is_immutable
BEFORE UPDATE OF origin_json ON tasks
WHEN OLD.origin_json <> NEW.origin_json
BEGIN
  SELECT RAISE(ABORT, 'task origin is immutable');
END;

CREATE TABLE IF NOT EXISTS local_agent_integrations (
  integration_id TEXT NOT NULL PRIMARY KEY CHECK (length(integration_id) > 0),
  profile_id TEXT NOT NULL CHECK (length(profile_id) > 0),
  label TEXT NOT NULL CHECK (length(trim(label)) > 0 AND length(label) <= 320),
  permission TEXT NOT NULL CHECK (permission IN ('read_only', 'read_review_write')),
  secret_hash TEXT NOT NULL CHECK (length(secret_hash) = 64),
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'revoked')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_used_at TEXT,
  revoked_at TEXT
) STRICT;

CREATE INDEX IF NOT EXISTS local_agent_integrations_by_status
  ON local_agent_integrations (status, created_at DESC, integration_id);

CREATE TABLE IF NOT EXISTS local_agent_invocations (
  integration_id TEXT NOT NULL
    REFERENCES local_agent_integrations(integration_id) ON DELETE RESTRICT,
  request_id TEXT NOT NULL CHECK (length(request_id) > 0),
  request_hash TEXT NOT NULL CHECK (length(request_hash) = 64),
  tool_name TEXT NOT NULL CHECK (length(tool_name) > 0),
  outcome TEXT NOT NULL CHECK (outcome IN ('created', 'replayed', 'failed')),
  task_id TEXT REFERENCES tasks(task_id) ON DELETE SET NULL,
  document_id TEXT REFERENCES documents(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (integration_id, request_id)
) WITHOUT ROWID, STRICT;

CREATE INDEX IF NOT EXISTS local_agent_invocations_by_task
  ON local_agent_invocations (task_id, integration_id) WHERE task_id IS NOT NULL;
)sql";

// The execution mode joins the frozen scope; document agent runs with their event log and
// resume checkpoint.
constexpr std::string_view kStep09AddExecutionMode =
    R"sql(ALTER TABLE tasks ADD COLUMN execution_mode TEXT NOT NULL DEFAULT 'fast-edit'
  CHECK (execution_mode IN ('fast-edit', 'document-loop-v1')))sql";

// SQLite cannot alter a trigger, so it is dropped and created again. execution_mode must appear in
// both the OF list and the WHEN clause: absent from the first, an update of that column alone
// would not fire the trigger; absent from the second, it would fire but let the change through. A
// task has one run per attempt, and a run has one checkpoint row next to many numbered events, all
// removed by cascade with the task. The planner can use task_runs_active only for queries whose
// condition implies its state list, which omits scope_change_required as well as the finished
// states.
constexpr std::string_view kStep09 = R"sql(
DROP TRIGGER IF EXISTS tasks_scope_is_immutable;
CREATE TRIGGER tasks_scope_is_immutable
BEFORE UPDATE OF scope_json, scope_hash, entry_point, execution_mode ON tasks
WHEN OLD.scope_json <> NEW.scope_json
  OR OLD.scope_hash <> NEW.scope_hash
  OR OLD.entry_point <> NEW.entry_point
  OR OLD.execution_mode <> NEW.execution_mode
BEGIN
  SELECT RAISE(ABORT, 'task scope is immutable');
END;

CREATE TABLE IF NOT EXISTS task_runs (
  run_id TEXT NOT NULL PRIMARY KEY CHECK (length(run_id) > 0),
  task_id TEXT NOT NULL REFERENCES tasks(task_id) ON DELETE CASCADE,
  attempt INTEGER NOT NULL CHECK (attempt > 0),
  protocol_version TEXT NOT NULL CHECK (length(protocol_version) > 0),
  runtime_version INTEGER NOT NULL CHECK (runtime_version > 0),
  contract_json TEXT NOT NULL CHECK (json_valid(contract_json)),
  contract_hash TEXT NOT NULL CHECK (length(contract_hash) = 64),
  state TEXT NOT NULL CHECK (state IN ('preparing', 'model_waiting', 'tool_executing',
    'interrupted', 'scope_change_required', 'finalizing', 'awaiting_review',
    'completed_accepted', 'completed_no_change', 'completed_rejected', 'completed_superseded',
    'budget_exhausted', 'context_exhausted', 'failed', 'cancelled')),
  model_turns INTEGER NOT NULL DEFAULT 0 CHECK (model_turns >= 0),
  tool_calls INTEGER NOT NULL DEFAULT 0 CHECK (tool_calls >= 0),
  interruption_json TEXT CHECK (interruption_json IS NULL OR json_valid(interruption_json)),
  started_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  ended_at TEXT,
  UNIQUE (task_id, attempt)
) STRICT;

CREATE INDEX IF NOT EXISTS task_runs_by_task_attempt ON task_runs (task_id, attempt DESC);
CREATE INDEX IF NOT EXISTS task_runs_active ON task_runs (state, updated_at, run_id)
  WHERE state IN ('preparing', 'model_waiting', 'tool_executing', 'interrupted', 'finalizing',
    'awaiting_review');

CREATE TABLE IF NOT EXISTS task_run_events (
  event_id TEXT NOT NULL PRIMARY KEY CHECK (length(event_id) > 0),
  run_id TEXT NOT NULL REFERENCES task_runs(run_id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL CHECK (sequence >= 0),
  event_type TEXT NOT NULL CHECK (event_type IN ('run_created', 'state_changed',
    'checkpoint_updated', 'model_call_prepared', 'model_call_dispatched', 'model_call_completed',
    'model_call_uncertain', 'tool_call_completed', 'user_guidance_queued',
    'uncertain_response_abandoned')),
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  created_at TEXT NOT NULL,
  UNIQUE (run_id, sequence)
) STRICT;

CREATE INDEX IF NOT EXISTS task_run_events_by_run ON task_run_events (run_id, sequence);

CREATE TABLE IF NOT EXISTS task_run_checkpoints (
  run_id TEXT NOT NULL PRIMARY KEY REFERENCES task_runs(run_id) ON DELETE CASCADE,
  event_sequence INTEGER NOT NULL CHECK (event_sequence >= 0),
  checkpoint_json TEXT NOT NULL CHECK (json_valid(checkpoint_json)),
  checkpoint_hash TEXT NOT NULL CHECK (length(checkpoint_hash) = 64),
  updated_at TEXT NOT NULL
) STRICT;
)sql";

// Resource selections, manifests and the coverage bookkeeping of runs. Their hashes carry the
// "sha256:" prefix.
constexpr std::string_view kStep10 = R"sql(
CREATE TABLE IF NOT EXISTS task_resource_selections (
  task_id TEXT NOT NULL PRIMARY KEY REFERENCES tasks(task_id) ON DELETE CASCADE,
  selection_json TEXT NOT NULL CHECK (json_valid(selection_json)),
  selection_hash TEXT NOT NULL CHECK (length(selection_hash) = 71
    AND substr(selection_hash, 1, 7) = 'sha256:'
    AND substr(selection_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  created_at TEXT NOT NULL
) STRICT;

CREATE TABLE IF NOT EXISTS task_resource_manifests (
  run_id TEXT NOT NULL PRIMARY KEY REFERENCES task_runs(run_id) ON DELETE CASCADE,
  manifest_json TEXT NOT NULL CHECK (json_valid(manifest_json)),
  manifest_hash TEXT NOT NULL CHECK (length(manifest_hash) = 71
    AND substr(manifest_hash, 1, 7) = 'sha256:'
    AND substr(manifest_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  selection_hash TEXT NOT NULL CHECK (length(selection_hash) = 71
    AND substr(selection_hash, 1, 7) = 'sha256:'
    AND substr(selection_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  created_at TEXT NOT NULL
) STRICT;

CREATE TABLE IF NOT EXISTS task_coverage_ledgers (
  run_id TEXT NOT NULL PRIMARY KEY REFERENCES task_runs(run_id) ON DELETE CASCADE,
  ledger_json TEXT NOT NULL CHECK (json_valid(ledger_json)),
  ledger_hash TEXT NOT NULL CHECK (length(ledger_hash) = 71
    AND substr(ledger_hash, 1, 7) = 'sha256:'
    AND substr(ledger_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  updated_at TEXT NOT NULL
) STRICT;

CREATE TABLE IF NOT EXISTS task_coverage_units (
  run_id TEXT NOT NULL REFERENCES task_runs(run_id) ON DELETE CASCADE,
  resource_id TEXT NOT NULL CHECK (length(resource_id) BETWEEN 1 AND 64),
  unit_id TEXT NOT NULL CHECK (length(unit_id) BETWEEN 1 AND 64),
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  locator_json TEXT NOT NULL CHECK (json_valid(locator_json)),
  unit_hash TEXT NOT NULL CHECK (length(unit_hash) = 71
    AND substr(unit_hash, 1, 7) = 'sha256:'
    AND substr(unit_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  state TEXT NOT NULL CHECK (state IN ('unvisited', 'in_progress', 'observed', 'covered',
    'failed', 'skipped')),
  failure_code TEXT CHECK (failure_code IS NULL OR failure_code IN ('read_failed',
    'work_budget_exhausted', 'context_limit', 'user_skipped')),
  digest_id TEXT,
  digest_payload_hash TEXT CHECK (digest_payload_hash IS NULL
    OR (length(digest_payload_hash) = 71 AND substr(digest_payload_hash, 1, 7) = 'sha256:'
      AND substr(digest_payload_hash, 8) NOT GLOB '*[^0-9a-f]*')),
  PRIMARY KEY (run_id, resource_id, unit_id),
  UNIQUE (run_id, resource_id, ordinal)
) WITHOUT ROWID, STRICT;

CREATE INDEX IF NOT EXISTS task_coverage_units_by_state
  ON task_coverage_units (run_id, state, resource_id, ordinal);

CREATE TABLE IF NOT EXISTS task_coverage_fragments (
  run_id TEXT NOT NULL,
  resource_id TEXT NOT NULL,
  unit_id TEXT NOT NULL,
  fragment_id TEXT NOT NULL CHECK (length(fragment_id) BETWEEN 1 AND 64),
  sequence INTEGER NOT NULL CHECK (sequence >= 0),
  byte_start INTEGER NOT NULL CHECK (byte_start >= 0),
  byte_end INTEGER NOT NULL CHECK (byte_end >= byte_start),
  fragment_hash TEXT NOT NULL CHECK (length(fragment_hash) = 71
    AND substr(fragment_hash, 1, 7) = 'sha256:'
    AND substr(fragment_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  state TEXT NOT NULL CHECK (state IN ('unvisited', 'in_progress', 'observed', 'covered',
    'failed', 'skipped')),
  failure_code TEXT CHECK (failure_code IS NULL OR failure_code IN ('read_failed',
    'work_budget_exhausted', 'context_limit', 'user_skipped')),
  digest_id TEXT,
  digest_payload_hash TEXT CHECK (digest_payload_hash IS NULL
    OR (length(digest_payload_hash) = 71 AND substr(digest_payload_hash, 1, 7) = 'sha256:'
      AND substr(digest_payload_hash, 8) NOT GLOB '*[^0-9a-f]*')),
  PRIMARY KEY (run_id, resource_id, unit_id, fragment_id),
  UNIQUE (run_id, resource_id, unit_id, sequence),
  FOREIGN KEY (run_id, resource_id, unit_id)
    REFERENCES task_coverage_units (run_id, resource_id, unit_id) ON DELETE CASCADE
) WITHOUT ROWID, STRICT;

CREATE INDEX IF NOT EXISTS task_coverage_fragments_by_state
  ON task_coverage_fragments (run_id, state, resource_id, unit_id, sequence);
)sql";

// Conversation tasks; citations numbered per message and attempt. The scope trigger now also
// watches the purpose, and per-task citation numbers exclude message citations.
constexpr std::string_view kStep11AddTaskPurpose =
    R"sql(ALTER TABLE tasks ADD COLUMN task_purpose TEXT NOT NULL DEFAULT 'edit'
  CHECK (task_purpose IN ('conversation', 'edit')))sql";
// The column is nullable and has no default because SQLite, with foreign keys enforced, refuses to
// add a REFERENCES column whose default is not NULL. Citations already stored keep NULL, and the
// trigger task_citation_is_immutable aborts updates, so a message id has to be given when the row
// is inserted. CASCADE also fits that trigger: SET NULL would be an update of the citation and
// would be aborted, whereas a delete passes.
constexpr std::string_view kStep11AddMessageId =
    R"sql(ALTER TABLE task_citations ADD COLUMN message_id TEXT
  REFERENCES task_messages(message_id) ON DELETE CASCADE)sql";
// Each new column has its own ALTER text, so a database that already has one of them can still
// receive the other. Stored citations read NULL here, which the CHECK admits; a given attempt
// starts at 1, so 0 is refused.
constexpr std::string_view kStep11AddTaskAttempt =
    R"sql(ALTER TABLE task_citations ADD COLUMN task_attempt INTEGER
  CHECK (task_attempt IS NULL OR task_attempt > 0))sql";

// The three unique indexes split citations into separate groups: those with a proposal, those with
// a message but no proposal, and those with neither. Under the older condition, number 0 for one
// message and number 0 for another message of the same task would collide, because both have a
// NULL proposal_id. The old index must be dropped first, since the new one reuses its name.
// Rebuilding cannot hit duplicates among stored rows: the narrower condition selects a subset of
// what was already unique, and rows from before message_id have NULL there and stay out of the
// message index.
constexpr std::string_view kStep11 = R"sql(
DROP TRIGGER IF EXISTS tasks_scope_is_immutable;
CREATE TRIGGER tasks_scope_is_immutable
BEFORE UPDATE OF scope_json, scope_hash, entry_point, execution_mode, task_purpose ON tasks
WHEN OLD.scope_json <> NEW.scope_json
  OR OLD.scope_hash <> NEW.scope_hash
  OR OLD.entry_point <> NEW.entry_point
  OR OLD.execution_mode <> NEW.execution_mode
  OR OLD.task_purpose <> NEW.task_purpose
BEGIN
  SELECT RAISE(ABORT, 'task scope is immutable');
END;

DROP INDEX IF EXISTS task_citations_task_sequence_without_proposal;
CREATE UNIQUE INDEX task_citations_task_sequence_without_proposal
  ON task_citations (task_id, sequence) WHERE proposal_id IS NULL AND message_id IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS task_citations_message_sequence
  ON task_citations (task_id, message_id, sequence)
  WHERE proposal_id IS NULL AND message_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS document_unread_markers (
  document_id TEXT NOT NULL PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
  source TEXT NOT NULL CHECK (source = 'murlo'),
  created_at TEXT NOT NULL
) WITHOUT ROWID, STRICT;
)sql";

// Requests for a wider write scope. The kinds here are the first three; a later step rebuilds
// the table to accept 'edit_document'.
constexpr std::string_view kStep12 = R"sql(
CREATE TABLE task_scope_requests (
  request_id TEXT NOT NULL PRIMARY KEY CHECK (length(request_id) > 0),
  task_id TEXT NOT NULL REFERENCES tasks(task_id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('edit_selection', 'edit_blocks', 'insert_after_anchor')),
  document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  block_ids_json TEXT NOT NULL CHECK (json_valid(block_ids_json)),
  anchor_block_id TEXT,
  reason TEXT NOT NULL CHECK (length(trim(reason)) > 0),
  status TEXT NOT NULL CHECK (status IN ('pending', 'approved', 'answer_only', 'cancelled')),
  child_task_id TEXT REFERENCES tasks(task_id),
  created_at TEXT NOT NULL,
  resolved_at TEXT,
  CHECK ((kind IN ('edit_selection', 'edit_blocks') AND anchor_block_id IS NULL)
    OR (kind = 'insert_after_anchor' AND anchor_block_id IS NOT NULL)),
  CHECK ((status = 'pending' AND child_task_id IS NULL AND resolved_at IS NULL)
    OR (status = 'approved' AND child_task_id IS NOT NULL AND resolved_at IS NOT NULL)
    OR (status IN ('answer_only', 'cancelled') AND child_task_id IS NULL
      AND resolved_at IS NOT NULL))
) STRICT;

CREATE INDEX task_scope_requests_by_status_created
  ON task_scope_requests (status, created_at, request_id);
CREATE INDEX task_scope_requests_by_task_status_created
  ON task_scope_requests (task_id, status, created_at, request_id);
CREATE UNIQUE INDEX task_scope_requests_one_pending_per_task
  ON task_scope_requests (task_id) WHERE status = 'pending';
)sql";

// Files removed from the library wait for clean-up.
constexpr std::string_view kStep16AddRemovedFromLibraryAt =
    R"sql(ALTER TABLE source_files ADD COLUMN removed_from_library_at TEXT)sql";

// The partial index holds just the files that have a removal time, so files still in the library
// add nothing to it. Its leading column returns the longest-removed files first. The script names
// the new column in both key and condition, so it cannot run before the ALTER.
constexpr std::string_view kStep16 = R"sql(
CREATE INDEX IF NOT EXISTS source_files_removed_from_library
  ON source_files (removed_from_library_at, lifecycle, source_file_id)
  WHERE removed_from_library_at IS NOT NULL;
)sql";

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

// Scope requests may ask for the whole document. SQLite cannot alter a CHECK, so the table is
// rebuilt under its old rows.
constexpr std::string_view kStep18 = R"sql(
DROP INDEX task_scope_requests_by_status_created;
DROP INDEX task_scope_requests_by_task_status_created;
DROP INDEX task_scope_requests_one_pending_per_task;
ALTER TABLE task_scope_requests RENAME TO task_scope_requests_v18;

CREATE TABLE task_scope_requests (
  request_id TEXT NOT NULL PRIMARY KEY CHECK (length(request_id) > 0),
  task_id TEXT NOT NULL REFERENCES tasks(task_id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('edit_selection', 'edit_blocks', 'edit_document',
    'insert_after_anchor')),
  document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  block_ids_json TEXT NOT NULL CHECK (json_valid(block_ids_json)),
  anchor_block_id TEXT,
  reason TEXT NOT NULL CHECK (length(trim(reason)) > 0),
  status TEXT NOT NULL CHECK (status IN ('pending', 'approved', 'answer_only', 'cancelled')),
  child_task_id TEXT REFERENCES tasks(task_id),
  created_at TEXT NOT NULL,
  resolved_at TEXT,
  CHECK ((kind IN ('edit_selection', 'edit_blocks', 'edit_document') AND anchor_block_id IS NULL)
    OR (kind = 'insert_after_anchor' AND anchor_block_id IS NOT NULL)),
  CHECK ((status = 'pending' AND child_task_id IS NULL AND resolved_at IS NULL)
    OR (status = 'approved' AND child_task_id IS NOT NULL AND resolved_at IS NOT NULL)
    OR (status IN ('answer_only', 'cancelled') AND child_task_id IS NULL
      AND resolved_at IS NOT NULL))
) STRICT;

INSERT INTO task_scope_requests (request_id, task_id, kind, document_id, block_ids_json,
  anchor_block_id, reason, status, child_task_id, created_at, resolved_at)
SELECT request_id, task_id, kind, document_id, block_ids_json, anchor_block_id, reason, status,
  child_task_id, created_at, resolved_at
FROM task_scope_requests_v18;

DROP TABLE task_scope_requests_v18;

CREATE INDEX task_scope_requests_by_status_created
  ON task_scope_requests (status, created_at, request_id);
CREATE INDEX task_scope_requests_by_task_status_created
  ON task_scope_requests (task_id, status, created_at, request_id);
CREATE UNIQUE INDEX task_scope_requests_one_pending_per_task
  ON task_scope_requests (task_id) WHERE status = 'pending';
)sql";

// The model route of each attempt; once a task switched to the user's own provider it stays
// there. The fingerprint of that provider's configuration comes in the next step. The byok
// branch tests fallback_reason for NULL first, because a comparison with NULL would let the
// CHECK pass.
constexpr std::string_view kStep19 = R"sql(
CREATE TABLE task_model_routes (
  task_id TEXT NOT NULL REFERENCES tasks(task_id) ON DELETE CASCADE,
  attempt INTEGER NOT NULL CHECK (attempt > 0),
  route TEXT NOT NULL CHECK (route IN ('platform', 'byok')),
  fallback_reason TEXT CHECK (fallback_reason IS NULL
    OR fallback_reason = 'personal_daily_quota_exhausted'),
  endpoint_host TEXT,
  model TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (task_id, attempt),
  CHECK ((route = 'platform' AND fallback_reason IS NULL AND endpoint_host IS NULL
      AND model IS NULL)
    OR (route = 'byok'
      AND fallback_reason IS NOT NULL AND fallback_reason = 'personal_daily_quota_exhausted'
      AND endpoint_host IS NOT NULL AND length(trim(endpoint_host)) > 0
      AND length(endpoint_host) <= 255
      AND model IS NOT NULL AND length(trim(model)) > 0 AND length(model) <= 256))
) STRICT;

CREATE INDEX task_model_routes_latest ON task_model_routes (task_id, attempt DESC);

CREATE TRIGGER task_model_routes_no_byok_rollback
BEFORE UPDATE OF route, fallback_reason, endpoint_host, model ON task_model_routes
WHEN OLD.route = 'byok'
  AND (NEW.route IS NOT OLD.route
    OR NEW.fallback_reason IS NOT OLD.fallback_reason
    OR NEW.endpoint_host IS NOT OLD.endpoint_host
    OR NEW.model IS NOT OLD.model)
BEGIN
  SELECT RAISE(ABORT, 'task model route is fixed after switching to byok');
END;
)sql";

// A byok route records the fingerprint of the provider configuration it used. Byok routes
// stored before that get a fingerprint of sixty-four zeros: known to be older, and still fixed.
constexpr std::string_view kStep20 = R"sql(
DROP TRIGGER task_model_routes_no_byok_rollback;
DROP INDEX task_model_routes_latest;
ALTER TABLE task_model_routes RENAME TO task_model_routes_v20;

CREATE TABLE task_model_routes (
  task_id TEXT NOT NULL REFERENCES tasks(task_id) ON DELETE CASCADE,
  attempt INTEGER NOT NULL CHECK (attempt > 0),
  route TEXT NOT NULL CHECK (route IN ('platform', 'byok')),
  fallback_reason TEXT CHECK (fallback_reason IS NULL
    OR fallback_reason = 'personal_daily_quota_exhausted'),
  endpoint_host TEXT,
  model TEXT,
  configuration_fingerprint TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (task_id, attempt),
  CHECK ((route = 'platform' AND fallback_reason IS NULL AND endpoint_host IS NULL
      AND model IS NULL AND configuration_fingerprint IS NULL)
    OR (route = 'byok'
      AND fallback_reason IS NOT NULL AND fallback_reason = 'personal_daily_quota_exhausted'
      AND endpoint_host IS NOT NULL AND length(trim(endpoint_host)) > 0
      AND length(endpoint_host) <= 255
      AND model IS NOT NULL AND length(trim(model)) > 0 AND length(model) <= 256
      AND configuration_fingerprint IS NOT NULL AND length(configuration_fingerprint) = 64
      AND configuration_fingerprint NOT GLOB '*[^0-9a-f]*'))
) STRICT;

INSERT INTO task_model_routes (task_id, attempt, route, fallback_reason, endpoint_host, model,
  configuration_fingerprint, updated_at)
SELECT task_id, attempt, route, fallback_reason, endpoint_host, model,
  CASE WHEN route = 'byok'
    THEN '0000000000000000000000000000000000000000000000000000000000000000'
    ELSE NULL END,
  updated_at
FROM task_model_routes_v20;

DROP TABLE task_model_routes_v20;

CREATE INDEX task_model_routes_latest ON task_model_routes (task_id, attempt DESC);

CREATE TRIGGER task_model_routes_no_byok_rollback
BEFORE UPDATE OF route, fallback_reason, endpoint_host, model, configuration_fingerprint
  ON task_model_routes
WHEN OLD.route = 'byok'
  AND (NEW.route IS NOT OLD.route
    OR NEW.fallback_reason IS NOT OLD.fallback_reason
    OR NEW.endpoint_host IS NOT OLD.endpoint_host
    OR NEW.model IS NOT OLD.model
    OR NEW.configuration_fingerprint IS NOT OLD.configuration_fingerprint)
BEGIN
  SELECT RAISE(ABORT, 'task model route is fixed after switching to byok');
END;
)sql";

// Links between a conversation task and the tasks made from it, filled from the two places
// where older databases kept the link: an approved scope request names its child task, and an
// inserted answer's task names its conversation in its scope. A link already made wins.
constexpr std::string_view kStep21 = R"sql(
CREATE TABLE task_session_children (
  child_task_id TEXT NOT NULL PRIMARY KEY REFERENCES tasks(task_id) ON DELETE CASCADE,
  parent_task_id TEXT NOT NULL REFERENCES tasks(task_id) ON DELETE CASCADE,
  relationship TEXT NOT NULL CHECK (relationship IN ('scope_request', 'answer_insert')),
  created_at TEXT NOT NULL,
  CHECK (child_task_id <> parent_task_id)
) WITHOUT ROWID, STRICT;

CREATE INDEX task_session_children_by_parent
  ON task_session_children (parent_task_id, created_at, child_task_id);

CREATE TRIGGER task_session_children_are_immutable
BEFORE UPDATE ON task_session_children
BEGIN
  SELECT RAISE(ABORT, 'task session relationship is immutable');
END;

INSERT OR IGNORE INTO task_session_children (child_task_id, parent_task_id, relationship,
  created_at)
SELECT request.child_task_id, request.task_id, 'scope_request', child.created_at
FROM task_scope_requests AS request
JOIN tasks AS parent ON parent.task_id = request.task_id
JOIN tasks AS child ON child.task_id = request.child_task_id
WHERE request.child_task_id IS NOT NULL
ORDER BY request.created_at, request.request_id;

INSERT OR IGNORE INTO task_session_children (child_task_id, parent_task_id, relationship,
  created_at)
SELECT child.task_id, parent.task_id, 'answer_insert', child.created_at
FROM tasks AS child
JOIN tasks AS parent
  ON parent.task_id = json_extract(child.scope_json, '$.conversationSeed.taskId')
WHERE json_type(child.scope_json, '$.conversationSeed.taskId') = 'text'
ORDER BY child.created_at, child.task_id;
)sql";

// A task may carry a document answer.
constexpr std::string_view kStep25AddDocumentAnswerJson =
    R"sql(ALTER TABLE tasks ADD COLUMN document_answer_json TEXT
  CHECK (document_answer_json IS NULL OR json_valid(document_answer_json)))sql";


}  // namespace

// The script has no IF NOT EXISTS, so a second run fails on the existing tables. SQLite does not
// check at CREATE TABLE that referenced parents exist; a wrong step order would show up only when
// rows are written. current_proposal_id has no foreign key, so its writer must keep it valid.
// Deleting a document clears primary_document_id on its tasks, but is refused while a proposal
// still names that document. The partial unique index allows one pending proposal per task, so the
// old one must be resolved or superseded before the next is inserted. A task starts at attempt 0,
// while proposals need at least 1.
MigrationResult step_01(Connection& conn) { return run_script(conn, kStep01); }

// The table CHECK ties parse_status to the chunk columns, so they must change in one UPDATE: going
// from pending to ready means setting the count, hash and strategy together. Once a task has bound
// the file, the trigger blocks exactly those columns, so a file bound while pending can still
// become failed but not ready. The trigger compares nullable columns with IS NOT, because <>
// against NULL would not count as a change. In task_source_files, 3 used chunks of 5 frozen ones
// pass with status used; 6 of 5 do not. Updates naming a frozen column abort even when the value
// stays the same.
MigrationResult step_02(Connection& conn) { return run_script(conn, kStep02); }

// The column has to exist before the script runs, because the new trigger compares its old and new
// values.
MigrationResult step_08(Connection& conn) {
  // SQLite adds a NOT NULL column only with a non-NULL default, so tasks already stored read as
  // having the gateway origin. The table and column names given here must agree with those inside
  // the ALTER text.
  if (auto added = add_column_if_absent(conn, "tasks", "origin_json", kStep08AddOriginJson);
      !added) {
    // The error is passed on unchanged and the script is left out, so no trigger is created over a
    // column that is not there.
    return added;
  }
  // This runs whether the column was just added or was there already, so a database that has the
  // column but lacks the tables is still completed.
  return run_script(conn, kStep08);
}

// The existing scope trigger knows nothing of execution_mode, so the mode becomes frozen only when
// the script replaces that trigger after the column is added.
MigrationResult step_09(Connection& conn) {
  // Tasks already stored take the mode fast-edit from the default, without a separate UPDATE.
  if (auto added =
          add_column_if_absent(conn, "tasks", "execution_mode", kStep09AddExecutionMode);
      !added) {
    // Leaving here keeps the older scope trigger in force. Going on would replace it with one that
    // reads a column the table lacks, and later updates of the scope columns would then fail.
    return added;
  }
  // Its DROP TRIGGER IF EXISTS comes directly before the plain CREATE TRIGGER, so the script can
  // also run where the newer trigger is already installed.
  return run_script(conn, kStep09);
}

// A hash must be 71 characters long: 7 for the prefix and 64 for the digest. substr from position
// 8 takes those 64, and NOT GLOB rejects the value if one of them lies outside 0-9 and a-f; GLOB
// is case-sensitive, so upper-case digits fail too. The tables from the earlier steps expect 64
// characters without a prefix, so the two forms cannot be swapped. A unit must be stored before
// its fragments, whose three-column foreign key points at the unit's primary key, and deleting the
// unit removes them. Within a unit, sequence numbers are unique, and byte_end may equal
// byte_start.
MigrationResult step_10(Connection& conn) { return run_script(conn, kStep10); }

// Three columns on two tables are added one by one, each with its own check, so a database that
// already has some of them receives the rest. The script comes last because its trigger reads
// task_purpose and its indexes test message_id.
MigrationResult step_11(Connection& conn) {
  // The default makes every task already stored an edit task; conversation has to be set at
  // insert, since the trigger that the script installs blocks a later change.
  if (auto added = add_column_if_absent(conn, "tasks", "task_purpose", kStep11AddTaskPurpose);
      !added) {
    return added;
  }
  // task_citations comes from step 2 and task_messages, which the new column references, from step
  // 1, so both tables exist by now.
  if (auto added =
          add_column_if_absent(conn, "task_citations", "message_id", kStep11AddMessageId);
      !added) {
    // Without message_id, the script's CREATE INDEX statements would fail after the old index had
    // already been dropped.
    return added;
  }
  // No index or trigger in this step's script reads task_attempt; it is added before the script so
  // that all three columns are in place when the script runs.
  if (auto added =
          add_column_if_absent(conn, "task_citations", "task_attempt", kStep11AddTaskAttempt);
      !added) {
    return added;
  }
  // The script drops the scope trigger and the per-task citation index before creating them again,
  // since under IF NOT EXISTS the old definitions would have stayed.
  return run_script(conn, kStep11);
}

// The CHECKs make a request's columns move together. Approving one means setting status,
// child_task_id and resolved_at in a single UPDATE; setting the status first would be rejected.
// answer_only and cancelled need resolved_at but no child. A task may have one pending request, so
// a second insert fails until the first is resolved. child_task_id has no ON DELETE action, so
// with foreign keys enforced a child task cannot be deleted while its approved request remains;
// clearing the column instead would break the CHECK on approved rows. Deleting the requesting task
// removes its requests.
MigrationResult step_12(Connection& conn) { return run_script(conn, kStep12); }

// A plain nullable column is enough here, because NULL itself means that the file has not been
// removed.
MigrationResult step_16(Connection& conn) {
  // Files already stored read NULL, so they count as still in the library and the index built next
  // starts empty for them.
  if (auto added = add_column_if_absent(conn, "source_files", "removed_from_library_at",
                                        kStep16AddRemovedFromLibraryAt);
      !added) {
    // The partial index cannot be built without the column, so the step stops with the helper's
    // error.
    return added;
  }
  return run_script(conn, kStep16);
}

// UNIQUE (source_file_id, operation) allows a file one upload row and one trash row whatever their
// status. A completed or cancelled row still holds its place, so queueing the same operation again
// must reuse that row instead of inserting another. The queue row carries its own tenant, cloud
// document id and content hash, and no foreign key ties it to the mirror row. In the ready index,
// rows of one status are ordered by next_attempt_at, where SQLite sorts NULL first, so entries
// without a set time come before scheduled ones. Workspaces with rows in either table cannot be
// deleted.
MigrationResult step_17(Connection& conn) { return run_script(conn, kStep17); }

// A renamed table keeps its indexes, and index names are unique in a database, so the old ones are
// dropped before their names are used again. The rows are copied with named columns before the old
// table is dropped, and the indexes are built once the copy is complete. Old rows fit the new
// table because its kinds are a superset: an edit_blocks row with a NULL anchor passes both CHECKs
// as before. No script here has a foreign key to task_scope_requests; that matters because
// SQLite's rename can redirect such a key to the renamed table, which is then dropped.
MigrationResult step_18(Connection& conn) { return run_script(conn, kStep18); }

// A platform row must leave reason, host and model NULL, and a byok row must fill all three, so
// switching takes one UPDATE of the four columns. The trigger lets platform become byok but aborts
// the way back, and also a change of host or model on a byok row; updated_at alone may still be
// written. It compares with IS NOT, so setting a column to NULL also counts as a change. The
// trigger guards a single row, which means one attempt: the next attempt has its own row, and this
// schema does not compare the two.
MigrationResult step_19(Connection& conn) { return run_script(conn, kStep19); }

// The fingerprint enters the table CHECK, which SQLite cannot alter, so the table is rebuilt. The
// copy uses CASE because the two routes have opposite demands: platform rows must have NULL and
// byok rows exactly 64 lower-case hex digits, so one value for all rows would make the INSERT
// fail. The trigger and index names are freed before the rename and created again after the old
// table is gone. The new trigger also watches the fingerprint, so from then on a byok row's value
// cannot be replaced, including one filled in by this copy.
MigrationResult step_20(Connection& conn) { return run_script(conn, kStep20); }

// child_task_id is the primary key, so a task has at most one parent. OR IGNORE skips a second
// link, which makes order decide: scope requests are inserted before answers, and among requests
// for the same child the ORDER BY puts the earliest first. If task C is the child of a request
// from A and its scope names B, the link to A stays. OR IGNORE also skips a row that would make a
// task its own parent. The joins leave out parents that no longer exist, and json_type ignores
// scopes where the id is absent or not a string.
MigrationResult step_21(Connection& conn) { return run_script(conn, kStep21); }

// This step has two parts: the new column on tasks, then the work of step_25_search, which starts
// only if the column is in place.
MigrationResult step_25(Connection& conn) {
  // Tasks already stored read NULL, which the CHECK accepts as having no answer. The scope trigger
  // does not list this column, so unlike the task's purpose or mode it can be written after the
  // task is created.
  if (auto added = add_column_if_absent(conn, "tasks", "document_answer_json",
                                        kStep25AddDocumentAnswerJson);
      !added) {
    // The second part is not started after a failure, so the caller receives the error from adding
    // the column.
    return added;
  }
  // The result of the second part becomes the result of the whole step, so an error there is
  // reported even though the column was added.
  return step_25_search(conn);
}

}  // namespace orbel::storage::migration_steps
