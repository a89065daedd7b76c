/*
 * Overloads of one name let the type of the caller's variable choose how a row's column is read,
 * and failures come back as the `SqliteError` of the result.
 */
#include "orbel/storage/sqlite/columns.hpp"

#include <utility>

namespace orbel::storage {

namespace {

template <class T, class Read>
std::expected<void, SqliteError> assign(Read&& read, T& out) {
  // The value is held apart from `out` until the read has succeeded, so a failed read leaves the
  // caller's old value in place.
  auto value = ORBEL_TRY(std::forward<Read>(read)());
  out = std::move(value);
  return {};
}

}  // namespace

// Unlike the other overloads this one bypasses `assign`: the row writes straight into `out`, so
// what a failure leaves there is up to `column_text_into`.
std::expected<void, SqliteError> read_column(const Row& row, int column, std::string& out) {
  return row.column_text_into(column, out);
}

std::expected<void, SqliteError> read_column(const Row& row, int column,
                                             std::optional<std::string>& out) {
  return assign([&] { return row.column_optional_text(column); }, out);
}

std::expected<void, SqliteError> read_column(const Row& row, int column, std::int64_t& out) {
  return assign([&] { return row.column_i64(column); }, out);
}

std::expected<void, SqliteError> read_column(const Row& row, int column,
                                             std::optional<std::int64_t>& out) {
  return assign([&] { return row.column_optional_i64(column); }, out);
}

}  // namespace orbel::storage
