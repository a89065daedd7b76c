// Schema step 16 (version 16 to 17): files removed from the library.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Files removed from the library wait for clean-up.
constexpr std::string_view kStep16AddRemovedFromLibraryAt =
    R"sql(ALTER TABLE source_files ADD COLUMN removed_from_library_at TEXT)sql";

constexpr std::string_view kStep16 = R"sql(
CREATE INDEX IF NOT EXISTS source_files_removed_from_library
  ON source_files (removed_from_library_at, lifecycle, source_file_id)
  WHERE removed_from_library_at IS NOT NULL;
)sql";

}  // namespace

MigrationResult step_16(Connection& conn) {
  ORBEL_TRY(add_column_if_absent(conn, "source_files", "removed_from_library_at",
                                 kStep16AddRemovedFromLibraryAt));
  return run_script(conn, kStep16);
}

}  // namespace orbel::storage::migration_steps
