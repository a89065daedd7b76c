// Schema step 29 (version 29 to 30): the rows of documents purged here until the purge comes
// back.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// A document this device purged keeps its row, blocks and change log here, as JSON arrays of
// the rows as they stood, with the purge record, until the purge comes back in a pull: a change
// of another device ordered ahead of it is then met on the document as every peer holds it, and
// the purge is redone after it. No reader of documents looks here. A database that purged
// before this step has none, and meets such changes as it did.
constexpr std::string_view kStep29 = R"sql(
CREATE TABLE IF NOT EXISTS kept_purged_documents (
  document_id TEXT NOT NULL PRIMARY KEY CHECK (length(document_id) > 0),
  document_json TEXT NOT NULL CHECK (json_valid(document_json)),
  blocks_json TEXT NOT NULL CHECK (json_valid(blocks_json)),
  changesets_json TEXT NOT NULL CHECK (json_valid(changesets_json)),
  purge_json TEXT NOT NULL CHECK (json_valid(purge_json))
) STRICT, WITHOUT ROWID;
)sql";

}  // namespace

MigrationResult step_29(Connection& conn) { return run_script(conn, kStep29); }

}  // namespace orbel::storage::migration_steps
