#include "orbel/storage/tasks/read_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/workspace_documents_fixture.hpp"

namespace orbel::storage {
namespace {

using Ids = std::vector<std::string>;

class ReadContextTest : public testing::WorkspaceDocumentsFixture {
 protected:
  ReadContextTest() {
    for (int i = 0; i < 17; ++i) store_blocks("s" + std::to_string(i), 1, "source");
    store_blocks("output", 1, "");
    store_blocks("two-blocks", 2, "");
    store_blocks("doc-512", 512, "x");
    store_blocks("doc-513", 513, "x");
  }

  std::string check(core::ScopeLevel level, Ids reads, std::optional<std::string> primary) {
    core::TaskScope scope;
    scope.level = level;
    scope.read_scope.note_ids = std::move(reads);
    auto result = check_task_read_context(conn(), TaskReadSubject{workspace_id(), primary, scope});
    return result ? std::string("ok") : testing::text_of(result.error());
  }

  static Ids sources(int count) {
    Ids ids;
    for (int i = 0; i < count; ++i) ids.push_back("s" + std::to_string(i));
    return ids;
  }
};

TEST_F(ReadContextTest, ChecksByLevel) {
  using L = core::ScopeLevel;
  auto with_output = [](Ids ids, std::size_t at) {
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(at), "output");
    return ids;
  };
  const std::string too_large_document =
      "document task context exceeds the bounded local execution limit";
  const std::string too_large_workspace =
      "workspace task context exceeds the bounded local execution limit";
  const struct {
    const char* name;
    L level;
    Ids reads;
    std::optional<std::string> primary;
    std::string expected;
  } cases[] = {
      {"document task of 512 blocks", L::Document, {"doc-512"}, "doc-512", "ok"},
      {"document task of 513 blocks", L::Document, {"doc-513"}, "doc-513", too_large_document},
      {"document task reading another document",
       L::Document,
       {"s1"},
       "doc-512",
       "document task must read exactly its primary document"},
      {"document task reading two documents",
       L::Document,
       {"doc-512", "s1"},
       "doc-512",
       "document task must read exactly its primary document"},
      {"document task without primary",
       L::Document,
       {"doc-512"},
       std::nullopt,
       "document task must read exactly its primary document"},
      {"workspace task", L::Workspace, with_output(sources(3), 1), "output", "ok"},
      {"workspace task with 16 sources", L::Workspace, with_output(sources(16), 16), "output",
       "ok"},
      {"workspace task with 17 sources", L::Workspace, with_output(sources(17), 0), "output",
       "workspace context must select 1 to 16 documents"},
      {"workspace task reading only its output",
       L::Workspace,
       {"output"},
       "output",
       "workspace context must select 1 to 16 documents"},
      {"workspace task without output", L::Workspace, sources(2), std::nullopt,
       "workspace task is missing its output document"},
      {"output not among the reads", L::Workspace, sources(2), "output",
       "workspace task must read its output document exactly once"},
      {"output read twice", L::Workspace, with_output(with_output(sources(2), 0), 2), "output",
       "workspace task must read its output document exactly once"},
      {"sources too large", L::Workspace, {"doc-513", "output"}, "output", too_large_workspace},
      {"output of two blocks",
       L::Workspace,
       {"s1", "two-blocks"},
       "two-blocks",
       too_large_workspace},
      {"a source that is missing",
       L::Workspace,
       {"nope", "output"},
       "output",
       "workspace context contains missing, inactive, foreign, empty, or malformed documents"},
      {"collection level is not measured", L::Collection, {"nope", "nope"}, std::nullopt, "ok"},
      {"blocks level is not measured", L::Blocks, {}, std::nullopt, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.level, c.reads, c.primary), c.expected) << c.name;
  }
}

TEST_F(ReadContextTest, LoadsTheReadsInTheirOrder) {
  core::TaskScope scope;
  scope.level = core::ScopeLevel::Workspace;
  scope.read_scope.note_ids = {"s2", "output", "s0"};
  const std::optional<std::string> output = "output";
  auto loaded =
      load_task_read_documents(repository_, TaskReadSubject{workspace_id(), output, scope});
  ASSERT_TRUE(loaded) << testing::text_of(loaded.error());
  Ids order;
  for (const core::Document& d : *loaded) order.push_back(d.id);
  EXPECT_EQ(order, scope.read_scope.note_ids);

  scope.read_scope.note_ids = {"s2", "s0"};
  auto refused =
      load_task_read_documents(repository_, TaskReadSubject{workspace_id(), output, scope});
  ASSERT_FALSE(refused);
  EXPECT_EQ(testing::text_of(refused.error()),
            "workspace task must read its output document exactly once");
  EXPECT_FALSE(conn().in_transaction());
}

}  // namespace
}  // namespace orbel::storage
