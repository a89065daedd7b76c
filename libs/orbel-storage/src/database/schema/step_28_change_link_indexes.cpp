// Schema step 28 (version 28 to 29): indexes on the columns that point at a change set.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Deleting a change set makes SQLite look for the rows whose foreign keys name it: the undo that
// undoes it (ON DELETE RESTRICT) and the task proposals applied as it (ON DELETE SET NULL).
// Without an index each such check reads the whole table, so purging a document's history cost
// time in proportion to the whole workspace's history for every change set it removed. Only the
// few rows that carry a link are indexed.
constexpr std::string_view kStep28 = R"sql(
CREATE INDEX IF NOT EXISTS changesets_undoes_change
  ON changesets (undoes_change_id) WHERE undoes_change_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS task_proposals_applied_change
  ON task_proposals (applied_change_id) WHERE applied_change_id IS NOT NULL;
)sql";

}  // namespace

MigrationResult step_28(Connection& conn) { return run_script(conn, kStep28); }

}  // namespace orbel::storage::migration_steps
