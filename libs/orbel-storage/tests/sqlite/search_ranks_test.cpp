// The ranks of listed matches are bm25()'s own, to the last bit, whatever the expression's
// phrases, column filters and weights, and whichever rows are listed.

#include "orbel/storage/sqlite/search_ranks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../support/sqlite_test_util.hpp"

namespace orbel::storage {
namespace {

using testing_support::open_or_die;

// A table shaped as the workspace index (an unindexed column between two indexed ones, then
// another unindexed), with rows of a small vocabulary so that terms repeat within and across
// rows and columns; some rows have an empty column.
Connection table_of_rows(int rows) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  EXPECT_TRUE(
      conn.exec("CREATE VIRTUAL TABLE t USING fts5 (kind UNINDEXED, title, body, "
                "note UNINDEXED, tokenize = 'trigram')"));
  const std::vector<std::string> words = {"apple",    "maple", "applesauce", "数据表格",
                                          "表格数据", "grape", "grapefruit", "aaaa",
                                          "node",     "nodes"};
  std::mt19937 random(11);
  auto text = [&](int max_words) {
    std::string out;
    const int n = static_cast<int>(random() % static_cast<unsigned>(max_words + 1));
    for (int i = 0; i < n; ++i) {
      if (!out.empty()) out += ' ';
      out += words[random() % words.size()];
    }
    return out;
  };
  for (int i = 0; i < rows; ++i) {
    const std::string title = text(3);
    const std::string body = i % 4 == 0 ? std::string() : text(12);
    EXPECT_TRUE(conn.execute("INSERT INTO t (kind, title, body, note) VALUES ('k', ?1, ?2, 'n')",
                             {title, body}));
  }
  return conn;
}

TEST(ListedRanks, EqualBm25OfTheListedMatches) {
  Connection conn = table_of_rows(400);
  struct Case {
    std::string expression;
    std::string weights;  // the weight arguments, as both statements take them
  };
  const std::vector<Case> cases = {
      {"title : (\"apple\")", "0.0, 4.0, 1.0, 0.0"},
      {"body : (\"apple\")", "0.0, 4.0, 1.0, 0.0"},
      {"title : (\"apple\" AND \"sauce\")", "0.0, 4.0, 1.0, 0.0"},
      {"body : (\"数据\" AND \"表格\" AND \"nod\")", "0.0, 4.0, 1.0, 0.0"},
      // A repeated phrase counts twice, as in bm25().
      {"title : (\"grape\" AND \"grape\")", "0.0, 4.0, 1.0, 0.0"},
      // Overlapping trigram matches ("aaa" twice in "aaaa").
      {"body : (\"aaa\")", "0.0, 4.0, 1.0, 0.0"},
      // No column filter: instances in both columns, each with its own weight.
      {"\"node\" AND \"ple\"", "0.0, 2.5, 0.5, 0.0"},
      // Fewer weights than columns: the others weigh 1.0.
      {"\"apple\"", "0.0"},
      {"title : (\"zzz\")", "0.0, 4.0, 1.0, 0.0"},
  };
  std::mt19937 random(5);
  std::size_t compared = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    const std::string bm25 =
        "SELECT rowid, bm25(t, " + c.weights + ") FROM t WHERE t MATCH ?1 ORDER BY rowid";
    auto expected = conn.query_all(bm25, {c.expression}, [](const Row& row) {
      return std::expected<ListedRank, SqliteError>(
          ListedRank{*row.column_i64(0), *row.column_double(1)});
    });
    ASSERT_TRUE(expected) << expected.error().to_string();
    const std::string sql =
        "SELECT workspace_listed_ranks(t, ?2, " + c.weights + ") FROM t WHERE t MATCH ?1 LIMIT 1";
    // Every row, a random third of them, and rows that hold none of the matches.
    std::vector<std::int64_t> all;
    std::vector<std::int64_t> some;
    for (std::int64_t rowid = 1; rowid <= 400; ++rowid) {
      all.push_back(rowid);
      if (random() % 3 == 0) some.push_back(rowid);
    }
    std::vector<std::int64_t> absent = {0, 401, 402};
    for (const std::vector<std::int64_t>* listed : {&all, &some, &absent}) {
      auto ranks = rank_listed_matches(conn, sql, c.expression, *listed);
      ASSERT_TRUE(ranks) << ranks.error().to_string();
      std::vector<ListedRank> wanted;
      for (const ListedRank& rank : *expected) {
        if (std::binary_search(listed->begin(), listed->end(), rank.rowid)) {
          wanted.push_back(rank);
        }
      }
      // Exact equality of the doubles: the ranks must order ties as bm25() does.
      EXPECT_EQ(*ranks, wanted);
      compared += wanted.size();
    }
  }
  EXPECT_GT(compared, 1000u);  // the rows give the expressions something to rank
}

TEST(ListedRanks, RefusesAStatementWithoutItsListing) {
  Connection conn = table_of_rows(10);
  auto answer =
      conn.query_all("SELECT workspace_listed_ranks(t, 1) FROM t WHERE t MATCH 'apple' LIMIT 1", {},
                     [](const Row& row) { return row.column_text(0); });
  EXPECT_FALSE(answer);
}

}  // namespace
}  // namespace orbel::storage
