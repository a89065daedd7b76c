// A search on a connection of its own: a read-only second connection on the workspace file answers
// what the repository's connection answers, reads one state of the database while the repository
// commits beside it, and cannot write.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../support/workspace_fixture.hpp"
#include "orbel/storage/documents/search.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace orbel::storage {
namespace {

using testing::must;

// The workspace fixture on a file, with a search connection beside the repository.
class SearchConnection : public testing::WorkspaceFixture {
 protected:
  SearchConnection() {
    repository_.emplace(must(open_workspace_database(dir_ / "workspace.sqlite3", false, clock_)));
  }

  Connection open_reader() { return must(open_search_connection(conn().database_path())); }

  orbel::testing::TempDir dir_;
};

TEST_F(SearchConnection, AnswersWhatTheRepositoryAnswersAndCannotWrite) {
  for (int d = 0; d < 40; ++d) {
    add_document({.id = "d" + std::to_string(d),
                  .title = d % 2 == 0 ? "季度报告 " + std::to_string(d) : "notes",
                  .paragraphs = {"quarterly figures for the plan", "增长的数字"},
                  .updated_at = testing::at(d)});
  }
  Connection reader = open_reader();
  for (const char* query : {"figures", "季度报告", "plan fi", "数字", "nothing like it"}) {
    SCOPED_TRACE(query);
    for (const bool documents_only : {false, true}) {
      EXPECT_EQ(must(search_workspace_index(reader, workspace(), query, 12, documents_only)),
                must(search_workspace_index(repo(), workspace(), query, 12, documents_only)));
    }
  }
  auto unknown = search_workspace_entries(reader, "nope", "figures", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, StorageError::Kind::NotFound);

  auto refused = reader.execute("DELETE FROM documents");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, SQLITE_READONLY);
  EXPECT_EQ(open_search_connection(dir_ / "missing.sqlite3").error().sqlite.code,
            SQLITE_CANTOPEN);
}

// The repository commits a document from inside the search's running statement (the same thread,
// the other connection): the commit does not wait for the search, the search answers the state it
// began with, and the next search sees the new document.
TEST_F(SearchConnection, ReadsOneStateWhileTheRepositoryCommits) {
  for (int d = 0; d < 5; ++d) {
    add_document({.id = "d" + std::to_string(d), .title = "t", .paragraphs = {"apricot jam"}});
  }
  class CommitInside : public RunTimeClocks {
   public:
    explicit CommitInside(std::function<void()> commit) : commit_(std::move(commit)) {}
    void inside_statement() noexcept override {
      if (committed) return;
      committed = true;
      try {
        commit_();
      } catch (const std::exception& error) {
        failure = error.what();
      }
    }
    int instructions_per_look() const noexcept override { return 10; }
    bool committed = false;
    std::string failure;

   private:
    std::function<void()> commit_;
  } commit_inside([&] { add_document({.id = "late", .title = "t", .paragraphs = {"apricot tart"}}); });

  Connection reader = open_reader();
  const auto during =
      must(search_workspace_entries(reader, workspace(), "apricot", std::nullopt,
                                    {.clocks = &commit_inside}));
  ASSERT_TRUE(commit_inside.committed);
  EXPECT_EQ(commit_inside.failure, "");
  EXPECT_EQ(during.size(), 5u);
  EXPECT_EQ(must(search_workspace_entries(reader, workspace(), "apricot", std::nullopt)).size(),
            6u);
}

}  // namespace
}  // namespace orbel::storage
