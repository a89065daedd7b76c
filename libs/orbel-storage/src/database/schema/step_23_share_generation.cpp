// Schema step 23 (version 23 to 24): the expected generation of share operations.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

constexpr std::string_view kStep23AddExpectedGeneration = R"sql(
ALTER TABLE pending_share_revokes ADD COLUMN expected_generation INTEGER
  CHECK (expected_generation IS NULL OR expected_generation > 0)
)sql";

}  // namespace

MigrationResult step_23(Connection& conn) {
  return add_column_if_absent(conn, "pending_share_revokes", "expected_generation",
                              kStep23AddExpectedGeneration);
}

}  // namespace orbel::storage::migration_steps
