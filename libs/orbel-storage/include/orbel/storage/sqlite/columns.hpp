#pragma once
// Reading a row's columns straight into the fields of a record: one call per row reader instead
// of a check after every column.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "orbel/storage/sqlite/sqlite.hpp"

namespace orbel::storage {

// Column `column` of `row` into `out`, read by the field's type: text, text or NULL, a signed
// 64-bit integer, an integer or NULL. The column's error when it cannot be read; `out` is then
// left as it was.
std::expected<void, SqliteError> read_column(const Row& row, int column, std::string& out);
std::expected<void, SqliteError> read_column(const Row& row, int column,
                                             std::optional<std::string>& out);
std::expected<void, SqliteError> read_column(const Row& row, int column, std::int64_t& out);
std::expected<void, SqliteError> read_column(const Row& row, int column,
                                             std::optional<std::int64_t>& out);

// Columns `first`, `first` + 1, ... into `out...` in order. The first column that cannot be read
// ends the read with its error; the fields after it are left alone.
template <class... Fields>
std::expected<void, SqliteError> read_columns(const Row& row, int first, Fields&... out) {
  std::expected<void, SqliteError> status;
  int column = first;
  (void)((status = read_column(row, column++, out)) && ...);
  return status;
}

}  // namespace orbel::storage
