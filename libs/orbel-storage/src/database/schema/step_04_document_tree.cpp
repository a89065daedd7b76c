// Schema step 4 (version 4 to 5): the document tree and favourites.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Document tree and favourites.
constexpr std::string_view kStep04 = R"sql(
ALTER TABLE documents ADD COLUMN parent_document_id TEXT
  CHECK (parent_document_id IS NULL OR parent_document_id <> id);
ALTER TABLE documents ADD COLUMN is_favorite INTEGER NOT NULL DEFAULT 0
  CHECK (is_favorite IN (0, 1));
CREATE INDEX documents_by_workspace_parent_updated
  ON documents (workspace_id, parent_document_id, is_favorite DESC, updated_at DESC, id);
)sql";

}  // namespace

MigrationResult step_04(Connection& conn) { return run_script(conn, kStep04); }

}  // namespace orbel::storage::migration_steps
