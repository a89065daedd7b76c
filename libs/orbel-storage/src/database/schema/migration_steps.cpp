// The step table, the runner over it and the helpers the steps share.

#include <array>
#include <string>
#include <utility>

#include "database/schema/migration_steps_internal.hpp"
#include "orbel/core/base/panic.hpp"

namespace orbel::storage::migration_steps {

// Looks a step up by its version number and runs a range of steps in ascending order, each taking
// the schema one version further. Steps hand their SQL to run_script, or use the column helpers
// when a change must tolerate a column that is already there. No state is kept between calls:
// progress lives in the database, and recording the new version is left to the caller.
StepFunction migration_step(std::uint32_t version) noexcept {
  // The position in this table is the version a step starts from, so the order is part of the
  // schema's history: append new steps and never reorder. The array length is
  // kCurrentSchemaVersion, so the constant and the list must grow together; with too few entries
  // the tail would be filled with null pointers, which run_migration_steps would call.
  static constexpr std::array<StepFunction, kCurrentSchemaVersion> kSteps = {
      step_00, step_01, step_02, step_03, step_04, step_05, step_06, step_07, step_08,
      step_09, step_10, step_11, step_12, step_13, step_14, step_15, step_16, step_17,
      step_18, step_19, step_20, step_21, step_22, step_23, step_24, step_25, step_26,
      step_27, step_28, step_29,
  };
  return version < kSteps.size() ? kSteps[version] : nullptr;
}

MigrationResult run_migration_steps(Connection& conn, std::uint32_t from, std::uint32_t to) {
  // The upper bound keeps every version in the loop inside the table, so the looked-up pointer
  // needs no null check. Equal bounds pass and run nothing: from 30 to 30 is a database that is
  // already current.
  if (from > to || to > kCurrentSchemaVersion) {
    orbel::panic("run_migration_steps: invalid step range");
  }
  // The upper bound is exclusive because step N ends at version N+1: from 2 to 4 runs step_02 and
  // step_03 and leaves a version 4 schema.
  for (std::uint32_t version = from; version < to; ++version) {
    ORBEL_TRY(migration_step(version)(conn));
  }
  return {};
}

MigrationResult run_script(Connection& conn, std::string_view script) {
  ORBEL_TRY(conn.exec(script));
  return {};
}

std::expected<bool, SqliteError> table_has_column(Connection& conn, std::string_view table,
                                                  std::string_view column) {
  std::string sql = "PRAGMA table_info(";
  sql.append(table);
  sql.push_back(')');
  auto statement = ORBEL_TRY(conn.prepare(sql));
  while (true) {
    auto step = ORBEL_TRY(statement.step());
    // SQLite returns no rows for a table that does not exist, so a missing table also ends here as
    // false rather than as an error.
    if (step == StepResult::Done) return false;
    // Column 0 of a table_info row is the column's ordinal; its name is column 1.
    auto name = ORBEL_TRY(statement.row().column_text(1));
    if (name == column) return true;
  }
}

// SQLite's ADD COLUMN has no "if not exists" form, so the check is made first. Only the name is
// compared: an existing column with another type or default counts as present and is left as it
// is.
MigrationResult add_column_if_absent(Connection& conn, std::string_view table, std::string_view column,
                                std::string_view alter_sql) {
  auto present = ORBEL_TRY(table_has_column(conn, table, column));
  if (present) return {};
  ORBEL_TRY(conn.execute(alter_sql));
  return {};
}

}  // namespace orbel::storage::migration_steps
