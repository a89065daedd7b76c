#pragma once
// Small helpers shared by the SQLite layer's tests.

#include "orbel/storage/sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include "orbel/testing/temp_dir.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

namespace orbel::storage {
inline void PrintTo(SqliteErrorKind kind, std::ostream* os) { *os << sqlite_error_kind_name(kind); }
inline void PrintTo(const SqliteError& error, std::ostream* os) { *os << error.to_string(); }
}  // namespace orbel::storage

namespace orbel::storage::testing_support {

// Success, or a failure that shows the error's text.
template <class T, class E>
::testing::AssertionResult ok(const std::expected<T, E>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error().to_string();
}

// The error of a result that must have failed (a default error, and a test failure, if not).
template <class T>
SqliteError error_of(const std::expected<T, SqliteError>& result) {
  EXPECT_FALSE(result.has_value()) << "the operation succeeded";
  return result ? SqliteError{} : result.error();
}

// A fresh directory per test, removed with everything in it.
using TempDir = orbel::testing::TempDir;

// A one-shot event another thread waits for, with a bound so that a broken test fails instead
// of hanging.
class Signal {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  [[nodiscard]] bool wait(std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

inline Connection open_or_die(std::string_view path) {
  auto conn = Connection::open(path);
  if (!conn) {
    ADD_FAILURE() << conn.error().to_string();
    std::abort();
  }
  return std::move(*conn);
}

inline std::int64_t count_rows(Connection& conn, std::string_view table_sql) {
  auto n = conn.query_one(table_sql, {}, [](const Row& row) { return row.column_i64(0); });
  EXPECT_TRUE(ok(n));
  return n ? *n : -1;
}

// Every row of `sql`, each as its columns joined by "|" (NULL written as "NULL"); a failed query
// fails the test and gives no rows.
inline std::vector<std::string> rows(Connection& conn, std::string_view sql) {
  using Line = std::expected<std::string, SqliteError>;
  auto all = conn.query_all(sql, {}, [](const Row& row) -> Line {
    std::string line;
    for (int i = 0; i < row.column_count(); ++i) {
      if (i > 0) line.push_back('|');
      switch (row.column_type(i)) {
        case ColumnType::Null:
          line += "NULL";
          break;
        case ColumnType::Integer: {
          auto value = ORBEL_TRY(row.column_i64(i));
          line += std::to_string(value);
          break;
        }
        default: {
          auto value = ORBEL_TRY(row.column_text(i));
          line += value;
          break;
        }
      }
    }
    return line;
  });
  EXPECT_TRUE(ok(all)) << sql;
  return all ? *all : std::vector<std::string>{};
}

// The one row of `sql`, as rows() writes it; another number of rows fails the test.
inline std::string one(Connection& conn, std::string_view sql) {
  auto all = rows(conn, sql);
  EXPECT_EQ(all.size(), 1u) << sql;
  return all.empty() ? std::string() : all.front();
}

}  // namespace orbel::storage::testing_support
