// Schema step 1 (version 1 to 2): tasks, their messages and proposals.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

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

}  // namespace

// A task can have one pending proposal, so the old one must be resolved or superseded before the
// next is inserted as pending. Proposals need a task_attempt of at least 1, while a new task
// starts at attempt 0, so the attempt has to be counted up first. The scope trigger compares
// values: rewriting the same scope passes, a different one aborts the statement. Its plain <> is
// enough because those columns are NOT NULL. Nothing in the schema ties current_proposal_id to
// task_proposals, so the writer must keep it valid. The tasks_recoverable index leaves out
// awaiting_review, so a query including that status cannot use it.
MigrationResult step_01(Connection& conn) { return run_script(conn, kStep01); }

}  // namespace orbel::storage::migration_steps
