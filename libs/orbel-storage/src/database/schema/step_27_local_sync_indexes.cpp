// Schema step 27 (version 27 to 28): partial indexes over the rows still waiting to be pushed.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Every device asks every two seconds whether sync has work, and staging selects the documents
// and change sets still 'local'. Without these, both read the whole change history each time.
// Only the few unsynced rows are indexed, in the order staging takes them; the notebook
// mutations are already covered by notebook_mutations_sync_order.
constexpr std::string_view kStep27 = R"sql(
CREATE INDEX IF NOT EXISTS documents_local_sync
  ON documents (is_inbox DESC, created_at, id) WHERE sync_status = 'local';
CREATE INDEX IF NOT EXISTS changesets_local_sync
  ON changesets (applied_at, change_id) WHERE sync_status = 'local';
)sql";

}  // namespace

MigrationResult step_27(Connection& conn) { return run_script(conn, kStep27); }

}  // namespace orbel::storage::migration_steps
