// Schema step 11 (version 11 to 12): conversation tasks and per-message citations.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Conversation tasks; citations numbered per message and attempt. The scope trigger now also
// watches the purpose, and per-task citation numbers exclude message citations.
constexpr std::string_view kStep11AddTaskPurpose =
    R"sql(ALTER TABLE tasks ADD COLUMN task_purpose TEXT NOT NULL DEFAULT 'edit'
  CHECK (task_purpose IN ('conversation', 'edit')))sql";

// The column has no default, so existing citations get NULL and still count as citations of the
// task itself. With foreign keys enforced, SQLite accepts an added REFERENCES column only if its
// default is NULL. Deleting a message deletes its citations.
constexpr std::string_view kStep11AddMessageId =
    R"sql(ALTER TABLE task_citations ADD COLUMN message_id TEXT
  REFERENCES task_messages(message_id) ON DELETE CASCADE)sql";

// Attempts count from 1: 0 is refused, and NULL marks a citation with no attempt recorded, as all
// existing rows are after this step.
constexpr std::string_view kStep11AddTaskAttempt =
    R"sql(ALTER TABLE task_citations ADD COLUMN task_attempt INTEGER
  CHECK (task_attempt IS NULL OR task_attempt > 0))sql";

// Both replaced objects are dropped first, since IF NOT EXISTS would keep the trigger without
// task_purpose and the index without the message_id condition. The two partial indexes split the
// citations that have no proposal: sequence 1 may occur once for the task itself and once in each
// of its messages, but a second 1 in the same message fails. The attempt is not part of either
// key, so attempts on one message share its numbers. Citations with a proposal_id fall under
// neither index.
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

}  // namespace

// All columns are added before the script, which builds its trigger and indexes on top of them.
MigrationResult step_11(Connection& conn) {
  // Existing tasks take the purpose 'edit', and the trigger created below then keeps that value
  // from changing.
  ORBEL_TRY(add_column_if_absent(conn, "tasks", "task_purpose", kStep11AddTaskPurpose));
  // This has to come before the script: both citation indexes name message_id, and SQLite refuses
  // to create an index on a column the table lacks.
  ORBEL_TRY(add_column_if_absent(conn, "task_citations", "message_id", kStep11AddMessageId));
  ORBEL_TRY(add_column_if_absent(conn, "task_citations", "task_attempt", kStep11AddTaskAttempt));
  // Building the unique indexes also checks the rows already stored, so duplicate numbers among
  // them would make the step fail here.
  return run_script(conn, kStep11);
}

}  // namespace orbel::storage::migration_steps
