// Schema step 9 (version 9 to 10): execution modes and document agent runs.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// The execution mode joins the frozen scope; document agent runs with their event log and
// resume checkpoint.
constexpr std::string_view kStep09AddExecutionMode =
    R"sql(ALTER TABLE tasks ADD COLUMN execution_mode TEXT NOT NULL DEFAULT 'fast-edit'
  CHECK (execution_mode IN ('fast-edit', 'document-loop-v1')))sql";

// The scope trigger is dropped and created anew because IF NOT EXISTS would keep an earlier
// trigger that does not watch execution_mode. A frozen column has to stand both in the UPDATE OF
// list, or the trigger does not fire for it, and in the WHEN clause, or its change goes through.
// Event sequences may start at 0 and are unique within a run. A run has at most one checkpoint
// row, so a later checkpoint must replace the earlier one. The index task_runs_active leaves out
// 'scope_change_required' as well as the ended states, and SQLite uses it only for queries whose
// condition implies its WHERE.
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

}  // namespace

// Once both parts have run, a task's mode is fixed from its insertion: changing 'fast-edit' to
// 'document-loop-v1' aborts with 'task scope is immutable', while an UPDATE that writes
// 'fast-edit' again passes. Deleting a task removes its runs, and through them their events and
// checkpoints, when foreign keys are enforced.
MigrationResult step_09(Connection& conn) {
  // Existing tasks become 'fast-edit' through the column default. ADD COLUMN fires no triggers, so
  // a scope trigger already on the table does not get in the way. The column must exist before the
  // new trigger can work, since that trigger reads execution_mode on both the old and the new row.
  ORBEL_TRY(add_column_if_absent(conn, "tasks", "execution_mode", kStep09AddExecutionMode));
  // Tables and indexes that exist are kept, but the trigger is always replaced. Step 11 replaces
  // it again with a wider one that also covers task_purpose, so running this script after step 11
  // would drop that protection.
  return run_script(conn, kStep09);
}

}  // namespace orbel::storage::migration_steps
