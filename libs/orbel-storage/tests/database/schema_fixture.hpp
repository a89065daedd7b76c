#pragma once
// Databases for schema and migration tests: an in-memory connection with foreign keys on,
// migrated by the numbered steps to a chosen version.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "../../src/database/schema/migration_steps_internal.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"

namespace orbel::storage::testing {

// An in-memory database after steps 0 .. version-1, with "user_version" set to `version`.
inline Connection open_schema_at(std::uint32_t version) {
  auto conn = Connection::open(":memory:");
  if (!conn) throw std::runtime_error("open: " + conn.error().to_string());
  if (auto fk = conn->set_foreign_keys(true); !fk) {
    throw std::runtime_error("foreign_keys: " + fk.error().to_string());
  }
  if (auto steps = migration_steps::run_migration_steps(*conn, 0, version); !steps) {
    throw std::runtime_error("migration steps: " + steps.error().to_string());
  }
  if (auto set = conn->set_user_version(version); !set) {
    throw std::runtime_error("user_version: " + set.error().to_string());
  }
  return std::move(*conn);
}

// The current schema.
inline Connection open_current_schema() {
  return open_schema_at(migration_steps::kCurrentSchemaVersion);
}

}  // namespace orbel::storage::testing
