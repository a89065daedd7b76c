// The named readers of a run's normalized Coverage rows, on statements of the same column layout.

#include <gtest/gtest.h>

#include <string>

#include "../support/sqlite_test_util.hpp"
#include "orbel/storage/sqlite/columns.hpp"
#include "orbel/storage/tasks/run_resources.hpp"

namespace orbel::storage {
namespace {

using testing_support::open_or_die;

TEST(CoverageRowReaders, UnitRowsReadByPositionWithNullAsAbsent) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  auto statement = conn.prepare(
      "SELECT 'r:000', 'u:000:000', 0, '{\"kind\":\"syntheticEmpty\"}', 'sha256:a', 'covered', "
      "NULL, 'digest:1', 'sha256:b' "
      "UNION ALL SELECT 'r:000', 'u:000:001', 1, '{}', 'sha256:c', 'failed', 'model_failed', "
      "NULL, NULL");
  ASSERT_TRUE(statement);
  auto rows = collect_coverage_unit_rows(*statement);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (CoverageUnitRow{"r:000", "u:000:000", 0, R"({"kind":"syntheticEmpty"})",
                                         "sha256:a", "covered", std::nullopt, "digest:1",
                                         "sha256:b"}));
  EXPECT_EQ((*rows)[1].failure_code, "model_failed");
  EXPECT_EQ((*rows)[1].digest_id, std::nullopt);
  EXPECT_EQ((*rows)[1].digest_payload_hash, std::nullopt);
}

TEST(CoverageRowReaders, FragmentRowsReadEveryColumn) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  auto statement = conn.prepare(
      "SELECT 'r:000', 'u:000:000', 'f:000:000:000', 0, 0, 4096, 'sha256:f', 'pending', NULL, "
      "NULL, NULL");
  ASSERT_TRUE(statement);
  auto rows = collect_coverage_fragment_rows(*statement);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0],
            (CoverageFragmentRow{"r:000", "u:000:000", "f:000:000:000", 0, 0, 4096, "sha256:f",
                                 "pending", std::nullopt, std::nullopt, std::nullopt}));
}

// A column that cannot be read fails the whole read, whichever row holds it; no rows is an empty
// list, not a failure.
TEST(CoverageRowReaders, TheFirstUnreadableColumnFailsTheWholeRead) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  struct Case {
    const char* sql;
    const char* why;
  } cases[] = {
      {"SELECT 'r', 'u', 0, '{}', 'h', 'covered', NULL, NULL, NULL "
       "UNION ALL SELECT 'r', 'u2', NULL, '{}', 'h', 'covered', NULL, NULL, NULL",
       "NULL ordinal in the second row"},
      {"SELECT 'r', 'u', 'one', '{}', 'h', 'covered', NULL, NULL, NULL", "text ordinal"},
      {"SELECT 'r', NULL, 0, '{}', 'h', 'covered', NULL, NULL, NULL", "NULL unit id"},
      {"SELECT 'r', 'u', 0, '{}', 'h', 'covered', NULL, NULL, 7", "integer digest hash"},
      {"SELECT 'r', 'u', 0, '{}', 'h', 'covered', NULL, NULL", "a column short"},
  };
  for (const Case& c : cases) {
    auto statement = conn.prepare(c.sql);
    ASSERT_TRUE(statement) << c.why;
    EXPECT_FALSE(collect_coverage_unit_rows(*statement)) << c.why;
  }
  auto none = conn.prepare(
      "SELECT 'r', 'u', 0, '{}', 'h', 'covered', NULL, NULL, NULL WHERE 0");
  ASSERT_TRUE(none);
  auto rows = collect_coverage_unit_rows(*none);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// The column helper stops at the first failure and leaves the later fields alone.
TEST(ReadColumns, StopsAtTheFirstColumnThatCannotBeRead) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  auto statement = conn.prepare("SELECT 'a', NULL, NULL, 'b'");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->step());
  std::string first, last = "untouched";
  std::optional<std::string> second = "x";
  std::int64_t third = 9;
  auto read = read_columns(statement->row(), 0, first, second, third, last);
  EXPECT_FALSE(read);
  EXPECT_EQ(first, "a");
  EXPECT_EQ(second, std::nullopt);
  EXPECT_EQ(third, 9);
  EXPECT_EQ(last, "untouched");
  std::optional<std::int64_t> maybe = 1;
  EXPECT_TRUE(read_columns(statement->row(), 2, maybe, last));
  EXPECT_EQ(maybe, std::nullopt);
  EXPECT_EQ(last, "b");
}

}  // namespace
}  // namespace orbel::storage
