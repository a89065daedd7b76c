// The full-text indexes' segments: no write merges them, the idle steps do, a little at a time,
// and the searches answer the same whatever the segments.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../support/workspace_fixture.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/search.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace orbel::storage {
namespace {

using testing::DocumentSpec;
using testing::must;

constexpr std::array<std::string_view, 2> kTables = {"workspace_search", "workspace_search_grams"};

// An FTS5 index's structure record (row 10 of its _data table): a 4-byte cookie, then varints:
// levels, segments, the write counter, and per level the segments of a merge under way, the
// segments, and three numbers per segment.
struct Structure {
  std::int64_t segments = 0;
  std::vector<std::int64_t> per_level;
  bool merging = false;  // a level's merge is under way
};

std::uint64_t read_varint(std::string_view bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9 && at < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    if (i == 8) return (value << 8) | byte;
    value = (value << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

Structure structure_of(Connection& conn, std::string_view table) {
  const std::string sql = "SELECT block FROM " + std::string(table) + "_data WHERE id = 10";
  const auto block = must(StorageResult<std::vector<std::uint8_t>>(conn.query_one(
                              sql, {}, [](const Row& row) { return row.column_blob(0); })),
                          sql);
  const std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size());
  std::size_t at = 4;
  Structure s;
  const std::uint64_t levels = read_varint(bytes, at);
  s.segments = static_cast<std::int64_t>(read_varint(bytes, at));
  (void)read_varint(bytes, at);  // the write counter
  for (std::uint64_t level = 0; level < levels; ++level) {
    s.merging = s.merging || read_varint(bytes, at) != 0;
    const std::uint64_t segments = read_varint(bytes, at);
    s.per_level.push_back(static_cast<std::int64_t>(segments));
    for (std::uint64_t i = 0; i < 3 * segments; ++i) (void)read_varint(bytes, at);
  }
  return s;
}

std::int64_t automerge_of(Connection& conn, std::string_view table) {
  const std::string sql = "SELECT coalesce((SELECT v FROM " + std::string(table) +
                          "_config WHERE k = 'automerge'), -1)";
  return must(StorageResult<std::int64_t>(
                  conn.query_one(sql, {}, [](const Row& row) { return row.column_i64(0); })),
              sql);
}

class SearchMerge : public testing::WorkspaceFixture {
 protected:
  // A word of 4 to 8 random letters; the vocabulary is large enough that every note writes a few
  // dozen pages of trigram lists, so that FTS5's own merging would have merged within a dozen.
  std::string word() {
    std::string w;
    const std::size_t length = 4 + random_() % 5;
    for (std::size_t i = 0; i < length; ++i) w.push_back(static_cast<char>('a' + random_() % 26));
    return w;
  }

  // Note `n` in a write transaction of its own, as an import commits one: a title and two
  // paragraphs, the first of vocabulary words (so that searches find several notes), the second
  // of words of its own.
  void add_note(int n) {
    std::string common;
    for (int i = 0; i < 200; ++i) common += vocabulary_[random_() % vocabulary_.size()] + " ";
    std::string own;
    for (int i = 0; i < 300; ++i) own += word() + " ";
    exec("BEGIN IMMEDIATE");
    add_document({.id = "n" + std::to_string(n),
                  .title = vocabulary_[random_() % vocabulary_.size()] + " " + word(),
                  .paragraphs = {common, own},
                  .updated_at = testing::at(n)});
    exec("COMMIT");
  }

  // Merges until nothing is left; answers the steps taken.
  int merge_all(int page_budget) {
    int steps = 0;
    while (must(merge_search_index_step(conn(), page_budget), "merge step")) {
      if (++steps > 10'000) throw std::runtime_error("the merge steps do not end");
    }
    return steps;
  }

  std::vector<std::vector<WorkspaceSearchHit>> answers() {
    std::vector<std::vector<WorkspaceSearchHit>> all;
    for (const std::string& query : queries_) {
      all.push_back(must(search_workspace_entries(repo(), workspace(), query, 100), query));
    }
    return all;
  }

  void SetUp() override {
    for (int i = 0; i < 40; ++i) vocabulary_.push_back(word());
    // Full-text terms, two terms, a term of two letters and one of one (the gram index).
    queries_ = {vocabulary_[0], vocabulary_[1] + " " + vocabulary_[2], vocabulary_[3].substr(0, 2),
                vocabulary_[4].substr(0, 1) + " " + vocabulary_[5]};
  }

  std::mt19937 random_{74};
  std::vector<std::string> vocabulary_;
  std::vector<std::string> queries_;
};

TEST_F(SearchMerge, WritesAddSegmentsThatOnlyTheStepsMerge) {
  for (std::string_view table : kTables) EXPECT_EQ(automerge_of(conn(), table), 0) << table;
  for (int n = 0; n < 4; ++n) add_note(n);
  merge_all(64);

  // Imports, each its own transaction: every one adds segments to both indexes (FTS5 writes one
  // at each statement of a transaction), and none is merged. Four stay below the 16 segments on
  // one level that FTS5 merges at once even so.
  std::array<Structure, 2> before{structure_of(conn(), kTables[0]),
                                  structure_of(conn(), kTables[1])};
  for (int n = 4; n < 8; ++n) {
    std::array<Structure, 2> was{structure_of(conn(), kTables[0]),
                                 structure_of(conn(), kTables[1])};
    add_note(n);
    for (std::size_t t = 0; t < kTables.size(); ++t) {
      const Structure now = structure_of(conn(), kTables[t]);
      SCOPED_TRACE(std::string(kTables[t]) + " note " + std::to_string(n));
      EXPECT_GT(now.segments, was[t].segments);
      ASSERT_EQ(now.per_level.size(), was[t].per_level.size());
      for (std::size_t level = 1; level < now.per_level.size(); ++level) {
        EXPECT_EQ(now.per_level[level], was[t].per_level[level]);
      }
    }
  }
  const auto unmerged = answers();
  std::size_t found = 0;
  for (const auto& hits : unmerged) found += hits.size();
  EXPECT_GT(found, 8u);  // the queries find something to compare

  // Small steps, several of them, leave every level below the 4 segments a step merges, with no
  // merge under way, and the searches answer the same.
  EXPECT_GT(merge_all(2), 3);
  for (std::size_t t = 0; t < kTables.size(); ++t) {
    const Structure after = structure_of(conn(), kTables[t]);
    SCOPED_TRACE(kTables[t]);
    EXPECT_LE(after.segments, before[t].segments + 3);
    EXPECT_FALSE(after.merging);
    for (std::int64_t segments : after.per_level) EXPECT_LT(segments, 4);
  }
  EXPECT_EQ(answers(), unmerged);
  EXPECT_FALSE(must(merge_search_index_step(conn(), 8)));

  // The control: with FTS5's own merging back on, the same writes merge on the way, before any
  // level holds 16.
  for (std::string_view table : kTables) {
    exec("INSERT INTO " + std::string(table) + " (" + std::string(table) +
         ", rank) VALUES ('automerge', 4)");
  }
  bool merged_on_the_way = false;
  for (int n = 8; n < 30 && !merged_on_the_way; ++n) {
    const Structure was = structure_of(conn(), kTables[0]);
    add_note(n);
    const Structure now = structure_of(conn(), kTables[0]);
    merged_on_the_way = now.segments < was.segments && was.per_level.front() < 12;
  }
  EXPECT_TRUE(merged_on_the_way);
}

TEST_F(SearchMerge, StepInsideTheCallersTransactionIsUndoneWithIt) {
  for (int n = 0; n < 6; ++n) add_note(n);
  const std::int64_t segments = structure_of(conn(), kTables[0]).segments;
  exec("BEGIN IMMEDIATE");
  EXPECT_TRUE(must(merge_search_index_step(conn(), 1000)));
  exec("ROLLBACK");
  EXPECT_EQ(structure_of(conn(), kTables[0]).segments, segments);
}

// A file written before the setting (no 'automerge' entry, or FTS5's default put back) gets it
// when it is opened for writing, and is read as before.
TEST(SearchMergeSetting, AnExistingFileIsSetAtOpen) {
  orbel::testing::TempDir dir("orbel-search-merge");
  const std::string path = dir / "w.sqlite3";
  core::FakeClock clock(testing::at(0));
  {
    auto repo = must(open_database_file(path, clock));
    for (std::string_view table : kTables) EXPECT_EQ(automerge_of(repo.connection(), table), 0);
    must(StorageResult<std::int64_t>(
        repo.connection().execute("DELETE FROM workspace_search_config WHERE k = 'automerge'")));
    must(StorageResult<std::int64_t>(repo.connection().execute(
        "INSERT INTO workspace_search_grams (workspace_search_grams, rank) "
        "VALUES ('automerge', 4)")));
    EXPECT_EQ(automerge_of(repo.connection(), kTables[0]), -1);
  }
  auto repo = must(open_database_file(path, clock));
  for (std::string_view table : kTables) EXPECT_EQ(automerge_of(repo.connection(), table), 0);
  must(search_workspace_entries(repo, repo.default_workspace_id(), "anything", 10));
}

}  // namespace
}  // namespace orbel::storage
