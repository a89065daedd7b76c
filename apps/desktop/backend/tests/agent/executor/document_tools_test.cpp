// The frozen target document's tools: inspect_document, read_blocks, search_document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor_test_support.hpp"

namespace orbel::desktop::agent::testing {
namespace {

class DocumentToolsTest : public ExecutorFixture {
 protected:
  std::vector<std::string> ids_of(const core::JsonValue& list) const {
    std::vector<std::string> ids;
    for (const auto& item : list.as_array()) ids.push_back(member(item, "blockId").as_string());
    return ids;
  }
};

TEST_F(DocumentToolsTest, InspectDocumentPagesTheReadableBlocks) {
  struct Case {
    std::string arguments;
    std::size_t count;
    std::uint64_t first_index;
    core::JsonValue next;
  };
  const std::vector<Case> cases = {
      {"{}", 16, 0, core::JsonValue(16)},
      {R"({"cursor":16,"limit":16})", 4, 16, core::JsonValue()},
      {R"({"cursor":4,"limit":16})", 16, 4, core::JsonValue()},  // ends on the last block
      {R"({"cursor":3,"limit":2})", 2, 3, core::JsonValue(5)},
      {R"({"cursor":20})", 0, 0, core::JsonValue()},
  };
  for (const Case& c : cases) {
    const core::JsonValue page = result_of(run("inspect_document", c.arguments).text);
    ASSERT_TRUE(page.is_object()) << c.arguments;
    EXPECT_EQ(member(page, "authorizedBlockCount"), core::JsonValue(20)) << c.arguments;
    EXPECT_EQ(member(page, "documentId"), core::JsonValue("d1"));
    EXPECT_EQ(member(page, "baseRevision"), core::JsonValue(d1_.revision));
    EXPECT_EQ(member(page, "nextCursor"), c.next) << c.arguments;
    ASSERT_TRUE(page.as_object().contains("nextCursor"));
    const auto& blocks = member(page, "blocks").as_array();
    ASSERT_EQ(blocks.size(), c.count) << c.arguments;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(member(blocks[i], "relativeIndex"), core::JsonValue(c.first_index + i));
      EXPECT_EQ(member(blocks[i], "blockId"),
                core::JsonValue("d1-b" + std::to_string(c.first_index + i)));
    }
  }
  EXPECT_EQ(outcome_of(run("inspect_document", R"({"cursor":21})").text), "OBJECT_NOT_IN_SCOPE");

  // Summaries come from the content, collapsed and cut to 160 characters.
  state_.base_blocks[0].content = "  " + std::string(200, 'x') + "\n\n y";
  state_.base_blocks[0].markdown_source = "**not this**";
  const core::JsonValue page = result_of(run("inspect_document", R"({"limit":1})").text);
  const std::string summary = member(member(page, "blocks").as_array()[0], "summary").as_string();
  EXPECT_EQ(summary, std::string(159, 'x') + "\u2026");
}

TEST_F(DocumentToolsTest, ReadBlocksInRequestOrderAndOnlyReadableOnes) {
  state_.base_blocks[3].markdown_source = "**paragraph** 3";
  const core::JsonValue read =
      result_of(run("read_blocks", R"({"blockIds":["d1-b3","d1-b0"]})").text);
  const auto& blocks = member(read, "blocks").as_array();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], core::JsonValue(core::JsonObject{
                           {"blockId", core::JsonValue("d1-b3")},
                           {"contentHash", core::JsonValue(d1_.blocks[3].content_hash)},
                           {"kind", core::JsonValue("paragraph")},
                           {"markdown", core::JsonValue("**paragraph** 3")},
                           {"version", core::JsonValue(1)},
                       }));
  EXPECT_EQ(member(blocks[1], "markdown"), core::JsonValue("Alpha one"));

  // Stored ids the run may not read: outside the read scope, another document, another workspace.
  for (std::string_view id : {"d1-b20", "x1-b0", "d1"}) {
    EXPECT_EQ(
        outcome_of(
            run("read_blocks", R"({"blockIds":["d1-b0",")" + std::string(id) + R"("]})").text),
        "OBJECT_NOT_IN_SCOPE")
        << id;
  }
}

TEST_F(DocumentToolsTest, SearchDocumentRanksByFirstOccurrenceInLowerCase) {
  struct Case {
    std::string query;
    std::uint64_t limit;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      // "Alpha one" matches at 0, "an alpha later" at 3; the unreadable block never shows.
      {"ALPHA", 8, {"d1-b0", "d1-b2"}},
      {"alpha", 1, {"d1-b0"}},
      // Final sigma: the query and the block both lower-case to "σοφος".
      {"ΣΟΦΟΣ", 8, {"d1-b1"}},
      {"σοφος", 8, {"d1-b1"}},
      {"omega", 8, {}},
      // Equal offsets keep document order.
      {"paragraph 1", 3, {"d1-b10", "d1-b11", "d1-b12"}},
  };
  for (const Case& c : cases) {
    const core::JsonValue found =
        result_of(run("search_document",
                      R"({"query":")" + c.query + R"(","limit":)" + std::to_string(c.limit) + "}")
                      .text);
    ASSERT_TRUE(found.is_object()) << c.query;
    EXPECT_EQ(member(found, "query"), core::JsonValue(c.query));
    EXPECT_EQ(ids_of(member(found, "matches")), c.ids) << c.query;
  }
  // A block that matches later in its text ranks after every earlier offset, wherever it stands.
  state_.base_blocks[19].content = "alpha first";
  const core::JsonValue found = result_of(run("search_document", R"({"query":"Alpha"})").text);
  EXPECT_EQ(ids_of(member(found, "matches")),
            (std::vector<std::string>{"d1-b0", "d1-b19", "d1-b2"}));
  const auto& match = member(found, "matches").as_array()[0];
  EXPECT_EQ(match, core::JsonValue(core::JsonObject{
                       {"blockId", core::JsonValue("d1-b0")},
                       {"contentHash", core::JsonValue(d1_.blocks[0].content_hash)},
                       {"excerpt", core::JsonValue("Alpha one")},
                       {"kind", core::JsonValue("paragraph")},
                   }));
}

}  // namespace
}  // namespace orbel::desktop::agent::testing
