#include "orbel/storage/database/migrations.hpp"

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage {

static_assert(kWorkspaceSchemaVersion == migration_steps::kCurrentSchemaVersion);

StorageResult<std::uint32_t> read_schema_version(Connection& conn) {
  auto version = conn.user_version();
  if (!version) return std::unexpected(StorageError(std::move(version).error()));
  return *version;
}

StorageStatus run_migrations(Connection& conn) {
  auto version = read_schema_version(conn);
  if (!version) return std::unexpected(std::move(version).error());
  if (*version > kWorkspaceSchemaVersion) {
    return std::unexpected(StorageError::unsupported_schema(*version, kWorkspaceSchemaVersion));
  }
  if (*version == kWorkspaceSchemaVersion) return {};

  // No retry here: the busy timeout already waited, and a second attempt could only repeat the
  // same steps against the same lock holder.
  auto transaction = conn.transaction(TransactionMode::Immediate);
  if (!transaction) return std::unexpected(StorageError(std::move(transaction).error()));
  if (auto steps = migration_steps::run_migration_steps(conn, *version, kWorkspaceSchemaVersion);
      !steps) {
    return std::unexpected(StorageError(std::move(steps).error()));  // the guard rolls back
  }
  if (auto set = conn.set_user_version(kWorkspaceSchemaVersion); !set) {
    return std::unexpected(StorageError(std::move(set).error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(StorageError(std::move(committed).error()));
  }
  return {};
}

}  // namespace orbel::storage
