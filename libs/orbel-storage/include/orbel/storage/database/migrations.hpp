#pragma once
// Schema migrations of the workspace database.
//
// The schema version lives in SQLite's "user_version". `run_migrations` brings a database from
// any version 0..26 to the current one in a single "BEGIN IMMEDIATE" transaction, so another
// connection sees either the old schema or the new one, never a step in between; on failure the
// file keeps its old version and content.

#include <cstdint>

#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// The schema version this build reads and writes.
inline constexpr std::uint32_t kWorkspaceSchemaVersion = 30;

// Reads "user_version" as an unsigned 32-bit number; a negative stored value is Sqlite
// (IntegerOutOfRange).
StorageResult<std::uint32_t> read_schema_version(Connection& conn);

// Runs every pending step on `conn` (which must have foreign keys on and no open transaction)
// and sets "user_version" to 30. A version above 30 is UnsupportedSchema without touching the
// file; at 30 nothing runs and no transaction is opened.
StorageStatus run_migrations(Connection& conn);

}  // namespace orbel::storage
