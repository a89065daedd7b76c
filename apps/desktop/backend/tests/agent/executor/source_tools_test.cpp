// The frozen source tools: search_sources and read_source_chunks with their citation candidates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor_test_support.hpp"

namespace orbel::desktop::agent::testing {
namespace {

class SourceToolsTest : public ExecutorFixture {
 protected:
  std::vector<std::string> chunk_ids_of(const core::JsonValue& list) const {
    std::vector<std::string> ids;
    for (const auto& item : list.as_array()) ids.push_back(member(item, "chunkId").as_string());
    return ids;
  }
};

TEST_F(SourceToolsTest, SearchSourcesReadsOnlyTheNamedFilesOfTheReadScope) {
  const ToolCallAnswer found =
      run("search_sources", R"({"query":"ALPHA","sourceFileIds":["s1"],"limit":2})");
  const core::JsonValue result = result_of(found.text);
  ASSERT_TRUE(result.is_object()) << found.text;
  EXPECT_EQ(member(result, "query"), core::JsonValue("ALPHA"));
  const auto& matches = member(result, "matches").as_array();
  ASSERT_EQ(matches.size(), 2u);
  // The 64 KiB chunks match at offset 0, ahead of the short ones.
  EXPECT_EQ(chunk_ids_of(member(result, "matches")), (std::vector<std::string>{"s1-c2", "s1-c3"}));
  EXPECT_EQ(matches[0].as_object().size(), 7u);
  EXPECT_TRUE(member(matches[0], "heading").is_null());
  EXPECT_TRUE(member(matches[0], "pageNumber").is_null());
  EXPECT_EQ(member(matches[0], "sourceFileId"), core::JsonValue("s1"));
  EXPECT_EQ(member(matches[0], "fileName"), core::JsonValue("s1.md"));

  // Foreign files are refused before anything is read, whatever else the call names.
  for (std::string_view ids : {R"(["s1","s2"])", R"(["s2"])", R"(["x-unknown"])"}) {
    EXPECT_EQ(outcome_of(run("search_sources",
                             R"({"query":"alpha","sourceFileIds":)" + std::string(ids) + "}")
                             .text),
              "OBJECT_NOT_IN_SCOPE")
        << ids;
  }
  EXPECT_TRUE(state_.citation_candidates.empty());
}

TEST_F(SourceToolsTest, ReadSourceChunksHandsOutOneStableCitationPerChunk) {
  const ToolCallAnswer read = run("read_source_chunks", R"({"chunkIds":["s1-c1","s1-c0"]})");
  const core::JsonValue read_result = result_of(read.text);
  const auto& chunks = member(read_result, "chunks").as_array();
  ASSERT_EQ(chunks.size(), 2u) << read.text;
  EXPECT_EQ(member(chunks[0], "chunkId"), core::JsonValue("s1-c1"));
  EXPECT_EQ(member(chunks[0], "heading"), core::JsonValue("Section"));
  EXPECT_EQ(member(chunks[0], "pageNumber"), core::JsonValue(2));
  EXPECT_EQ(member(chunks[0], "text"), core::JsonValue("  chunk 1 of s1 alpha  "));
  EXPECT_TRUE(member(chunks[1], "heading").is_null());
  EXPECT_TRUE(member(chunks[1], "pageNumber").is_null());
  EXPECT_EQ(chunks[1].as_object().size(), 8u);

  ASSERT_EQ(state_.citation_candidates.size(), 2u);
  const core::DocumentAgentCitationCandidate c1 = state_.citation_candidates[0];
  EXPECT_EQ(c1.chunk_id, "s1-c1");
  EXPECT_EQ(member(chunks[0], "citationId"), core::JsonValue(c1.citation_id));
  EXPECT_EQ(c1.excerpt, "chunk 1 of s1 alpha");
  EXPECT_EQ(c1.heading, "Section");
  EXPECT_EQ(c1.page_number, 2);
  EXPECT_EQ(c1.file_name, "s1.md");
  EXPECT_FALSE(state_.citation_candidates[1].heading);
  EXPECT_NE(state_.citation_candidates[1].citation_id, c1.citation_id);
  EXPECT_TRUE(core::validate_document_agent_tool_state(state_, kDraftLimit));

  // Reading a chunk again gives its earlier citation id and adds no candidate.
  const ToolCallAnswer again = run("read_source_chunks", R"({"chunkIds":["s1-c1"]})");
  EXPECT_EQ(member(member(result_of(again.text), "chunks").as_array()[0], "citationId"),
            core::JsonValue(c1.citation_id));
  EXPECT_EQ(state_.citation_candidates.size(), 2u);
}

TEST_F(SourceToolsTest, ReadSourceChunksRefusesForeignChunksAndTooMuchText) {
  struct Case {
    std::string chunk_ids;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {R"(["s1-c2","s1-c3"])", "ok"},  // 131,072 bytes exactly
      {R"(["s1-c2","s1-c4"])", "SOURCE_READ_UNAVAILABLE"},
      {R"(["s2-c0"])", "OBJECT_NOT_IN_SCOPE"},  // stored, but not a file of the read scope
      {R"(["s1-c0","s2-c0"])", "OBJECT_NOT_IN_SCOPE"},
      {R"(["s1-c9"])", "OBJECT_NOT_IN_SCOPE"},
  };
  for (const Case& c : cases) {
    const core::DocumentAgentToolState before = state_;
    const ToolCallAnswer answer = run("read_source_chunks", R"({"chunkIds":)" + c.chunk_ids + "}",
                                      "call-1", nullptr, 1'048'576);
    EXPECT_EQ(outcome_of(answer.text), c.outcome) << c.chunk_ids;
    if (c.outcome != "ok") {
      EXPECT_EQ(state_, before) << "a refused read adds no candidate";
    }
  }
}

}  // namespace
}  // namespace orbel::desktop::agent::testing
