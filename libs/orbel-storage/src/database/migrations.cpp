#include "orbel/storage/database/migrations.hpp"

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage {

static_assert(kWorkspaceSchemaVersion == migration_steps::kCurrentSchemaVersion);

StorageResult<std::uint32_t> read_schema_version(Connection& conn) {
  auto version = ORBEL_TRY_AS(conn.user_version(), StorageError);
  return version;
}

StorageStatus run_migrations(Connection& conn) {
  auto version = ORBEL_TRY(read_schema_version(conn));
  if (version > kWorkspaceSchemaVersion) {
    return std::unexpected(StorageError::unsupported_schema(version, kWorkspaceSchemaVersion));
  }
  if (version == kWorkspaceSchemaVersion) return {};

  // No retry here: the busy timeout already waited, and a second attempt could only repeat the
  // same steps against the same lock holder.
  auto transaction = ORBEL_TRY_AS(conn.transaction(TransactionMode::Immediate), StorageError);
  ORBEL_TRY_AS(migration_steps::run_migration_steps(conn, version, kWorkspaceSchemaVersion),
               StorageError);
  ORBEL_TRY_AS(conn.set_user_version(kWorkspaceSchemaVersion), StorageError);
  ORBEL_TRY_AS(transaction.commit(), StorageError);
  return {};
}

}  // namespace orbel::storage
