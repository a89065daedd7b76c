// Schema step 24 (version 24 to 25): the kind and id of share operations.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Rows from before the kind existed are revokes of unknown origin: 'legacy'.
constexpr std::string_view kStep24AddOperationKind = R"sql(
ALTER TABLE pending_share_revokes ADD COLUMN operation_kind TEXT NOT NULL DEFAULT 'legacy'
  CHECK (operation_kind IN ('legacy', 'publish_cleanup', 'revoke', 'remote_unknown'))
)sql";

constexpr std::string_view kStep24AddOperationId = R"sql(
ALTER TABLE pending_share_revokes ADD COLUMN operation_id TEXT
  CHECK (operation_id IS NULL OR (length(operation_id) > 0 AND length(operation_id) <= 160))
)sql";

}  // namespace

MigrationResult step_24(Connection& conn) {
  ORBEL_TRY(add_column_if_absent(conn, "pending_share_revokes", "operation_kind",
                                 kStep24AddOperationKind));
  return add_column_if_absent(conn, "pending_share_revokes", "operation_id",
                              kStep24AddOperationId);
}

}  // namespace orbel::storage::migration_steps
