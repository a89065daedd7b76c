#pragma once
// The numbered migration steps of the workspace schema. Step N takes a database from schema
// version N to N+1. The runner (migrations.cpp) calls them in order inside its one
// "BEGIN IMMEDIATE" transaction; a step never opens, commits or rolls back a transaction of its
// own and never touches "user_version".
//
// Internal to orbel-storage (and its tests).

#include <cstdint>
#include <expected>
#include <string_view>

#include "orbel/storage/sqlite/sqlite.hpp"

namespace orbel::storage::migration_steps {

using MigrationResult = std::expected<void, SqliteError>;

inline constexpr std::uint32_t kCurrentSchemaVersion = 30;

// One file per step, step_NN_<what it does>.cpp. Every step's SQL is a constant in its file,
// kept verbatim: a database stopped at a version holds exactly what its steps created. Columns
// that a later step appends with ALTER TABLE are absent from the CREATE of the earlier step, and
// an object a later step replaces keeps its older form in the earlier step, so that a database
// built step by step and one migrated from any older version end with the same definitions.
MigrationResult step_00(Connection& conn);
MigrationResult step_01(Connection& conn);
MigrationResult step_02(Connection& conn);
MigrationResult step_03(Connection& conn);
MigrationResult step_04(Connection& conn);
MigrationResult step_05(Connection& conn);
MigrationResult step_06(Connection& conn);
MigrationResult step_07(Connection& conn);
MigrationResult step_08(Connection& conn);
MigrationResult step_09(Connection& conn);
MigrationResult step_10(Connection& conn);
MigrationResult step_11(Connection& conn);
MigrationResult step_12(Connection& conn);
MigrationResult step_13(Connection& conn);
MigrationResult step_14(Connection& conn);
MigrationResult step_15(Connection& conn);
MigrationResult step_16(Connection& conn);
MigrationResult step_17(Connection& conn);
MigrationResult step_18(Connection& conn);
MigrationResult step_19(Connection& conn);
MigrationResult step_20(Connection& conn);
MigrationResult step_21(Connection& conn);
MigrationResult step_22(Connection& conn);
MigrationResult step_23(Connection& conn);
MigrationResult step_24(Connection& conn);
MigrationResult step_25(Connection& conn);
MigrationResult step_26(Connection& conn);
MigrationResult step_27(Connection& conn);
MigrationResult step_28(Connection& conn);
MigrationResult step_29(Connection& conn);

// Step `version` (0 to 29), or a null pointer for any other number.
using StepFunction = MigrationResult (*)(Connection&);
StepFunction migration_step(std::uint32_t version) noexcept;

// Runs steps `from` .. `to - 1` in order on `conn`, in whatever transaction the caller holds (none
// is opened), and leaves "user_version" alone. Tests use it to build a database as it stood at
// an older version: run_migration_steps(conn, 0, 12) then set user_version 12.
// Requires from <= to <= 30.
MigrationResult run_migration_steps(Connection& conn, std::uint32_t from, std::uint32_t to);

// True when "PRAGMA table_info(<table>)" lists a column named exactly `column` (byte
// comparison). `table` must be a constant name of the schema: it is spliced into the pragma.
std::expected<bool, SqliteError> table_has_column(Connection& conn, std::string_view table,
                                                  std::string_view column);

// Runs `script` (one or more statements, no parameters) on `conn`.
MigrationResult run_script(Connection& conn, std::string_view script);

// Runs `alter_sql` (one "ALTER TABLE <table> ADD COLUMN ..." statement) unless `table` already
// has `column`.
MigrationResult add_column_if_absent(Connection& conn, std::string_view table, std::string_view column,
                                std::string_view alter_sql);

}  // namespace orbel::storage::migration_steps
