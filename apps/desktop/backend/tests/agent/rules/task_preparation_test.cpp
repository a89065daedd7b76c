/*
 * Checks the helpers that prepare a task's input and rebuild its result: scoring and summarising
 * blocks, listing resources, translating block references, loading source chunks and making fresh
 * result blocks. Most cases work on values built in place; loading chunks is the part that uses
 * the source fixture's database. Common threads are that output keeps the order of the input, that
 * text limits count characters while the fragment total counts bytes, and that one bad element
 * refuses the whole list.
 */
#include "agent/rules/task_preparation_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/rules/result_document_internal.hpp"
#include "agent/rules/source_fixture.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {
namespace {

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DiscussionScores, CapEachTermAndCountNonOverlappingMatches) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> terms;
    std::uint64_t score;
  };
  // The cap holds for each term, not for the sum: 3 dogs plus 20 eels capped at 8 give 11. In
  // "aaa" the match "aa" uses up two letters and leaves a single "a", hence 1.
  const Case cases[] = {
      {"a term twelve times is capped at eight", repeat("cat ", 12), {"cat"}, 8},
      {"two terms 3 and 20 times", repeat("dog ", 3) + repeat("eel ", 20), {"dog", "eel"}, 11},
      {"overlapping occurrences count once", "aaa", {"aa"}, 1},
      {"upper-case text matches lower-case terms", "Cat CAT cat", {"cat"}, 3},
      {"full lower-casing of the text",
       "\u0394\u0395\u039B\u03A4\u0391",
       {"\u03B4\u03B5\u03BB"},
       1},
      {"no term", "whatever", {}, 0},
      {"an empty term counts nothing", "abc", {""}, 0},
  };
  for (const Case& c : cases) {
    // b0 contains none of the terms and still comes back with score 0, so the result lines up with
    // the candidates by index and is not filtered.
    const std::vector<CandidateBlock> candidates = {{"b0", "nothing here", core::BlockKind::Quote},
                                                    {"b1", c.text, core::BlockKind::Paragraph}};
    auto scores = score_discussion_blocks(candidates, c.terms);
    ASSERT_EQ(scores.size(), 2u) << c.name;
    EXPECT_EQ(scores[0].score, 0u) << c.name;
    EXPECT_EQ(scores[1].score, c.score) << c.name;
    EXPECT_EQ(scores[1].position, 1u) << c.name;
    EXPECT_EQ(scores[1].block_id, "b1");
    EXPECT_EQ(scores[0].kind, core::BlockKind::Quote);
  }
  // The excerpt keeps the text's letter case and its first 240 characters only.
  const std::string long_text = "ABC " + repeat("\u5B57", 300);
  const std::vector<CandidateBlock> one = {{"b", long_text, core::BlockKind::Paragraph}};
  const std::vector<std::string> terms = {"abc"};
  auto scored = score_discussion_blocks(one, terms);
  EXPECT_EQ(scored[0].score, 1u);
  // "ABC " takes 4 of the 240 characters, which leaves 236 for the rest; nothing is appended to
  // mark the cut.
  EXPECT_EQ(scored[0].excerpt, "ABC " + repeat("\u5B57", 236));
}

// Builds a block with a fresh id and a computed hash. The kind is not set, as a new BlockContent
// already stands for a paragraph.
core::Block paragraph(const std::string& text) {
  core::BlockContent content;
  content.content = text;
  auto block = core::new_block(content);
  EXPECT_TRUE(block);
  return *block;
}

TEST(PlanningSummaries, CollapseBoundAndNameEmptyParagraphs) {
  struct Case {
    std::string content;
    std::string summary;
  };
  // Each run of blanks, tabs and line breaks becomes one space and the ends are trimmed; if
  // nothing remains, a placeholder is used. Exactly 180 characters stay whole, while 181 are cut
  // to 180 plus an ellipsis, making a summary of 181.
  const Case cases[] = {
      {"  first\n\nsecond\t third ", "first second third"},
      {" \n \r\n\t", "（空段落）"},
      {"", "（空段落）"},
      {repeat("x", 180), repeat("x", 180)},
      {repeat("x", 181), repeat("x", 180) + "\u2026"},
      {repeat("\u5B57", 200), repeat("\u5B57", 180) + "\u2026"},
  };
  for (const Case& c : cases) {
    const std::vector<core::Block> blocks = {paragraph(c.content)};
    auto summaries = summarize_blocks_for_planning(blocks);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].summary, c.summary) << c.content.substr(0, 20);
    EXPECT_EQ(summaries[0].block_id, blocks[0].id);
    EXPECT_EQ(summaries[0].version, 1);
    EXPECT_EQ(summaries[0].content_hash, blocks[0].content_hash);
  }
}

TEST(PreflightRecords, EntriesAndFragmentTotals) {
  core::ResourceManifestItem first;
  first.resource_id = "r:000";
  first.role = core::ResourceRole::Target;
  first.requirement = core::ResourceRequirement::Optional;
  first.title = "Target";
  first.structure.unit_count = 3;
  first.structure.fragment_count = 7;
  core::ResourceManifestItem second;
  second.resource_id = "r:001";
  second.title = "Ref";
  second.media_type = core::ResourceMediaType::Pdf;
  const std::vector<core::ResourceManifestItem> items = {first, second};
  auto entries = preflight_resource_entries(items);
  ASSERT_EQ(entries.size(), 2u);
  // Media type and parse state were not set on `first`, so Document and Ready are the defaults of
  // a manifest item.
  EXPECT_EQ(entries[0], (PreflightResourceEntry{"r:000", core::ResourceRole::Target,
                                                core::ResourceRequirement::Optional,
                                                core::ResourceMediaType::Document, "Target",
                                                core::ResourceParseState::Ready, 3, 7}));
  EXPECT_EQ(entries[1].resource_id, "r:001");
  EXPECT_EQ(entries[1].media_type, core::ResourceMediaType::Pdf);

  core::ResourceWorkspace workspace;
  EXPECT_EQ(total_fragment_text_bytes(workspace), 0u);
  core::ResourceUnit unit;
  unit.fragments.push_back(core::ResourceFragment{"f0", "abc", "h", 0, 0, 3});
  unit.fragments.push_back(core::ResourceFragment{"f1", "\u5B57", "h", 1, 3, 6});
  workspace.contents.push_back(core::ResourceContent{"r:000", {unit, unit}, 0});
  workspace.contents.push_back(core::ResourceContent{"r:001", {}, 1});
  // "abc" and the one wide character are 3 bytes each, so a unit has 6 and the two copies make 12;
  // counting characters would give 8. The content without units adds nothing.
  EXPECT_EQ(total_fragment_text_bytes(workspace), 12u);
}

TEST(BlockReferences, ResolveInOrderOrRefuse) {
  // References count from 1 while positions count from 0, so "b3" stands for position 2 and "b0"
  // for nothing.
  EXPECT_EQ(block_reference_of(0), "b1");
  std::map<std::string, std::string, std::less<>> map;
  for (std::size_t i = 0; i < 4; ++i) map[block_reference_of(i)] = "block-" + std::to_string(i);
  // A repeated reference is resolved each time it occurs; duplicates are neither merged nor
  // refused.
  const std::vector<std::string> named = {"b3", "b1", "b3"};
  EXPECT_EQ(resolve_block_references(named, map),
            (std::vector<std::string>{"block-2", "block-0", "block-2"}));
  // The references run from b1 to b4. "b5" spoils the list although "b1" before it is valid, and
  // "B1" shows that letter case counts.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"b0"}, std::vector<std::string>{"b1", "b5"},
        std::vector<std::string>{"B1"}}) {
    EXPECT_FALSE(resolve_block_references(bad, map)) << bad.back();
  }
}

TEST(InsertionContext, ContentAndKindOfEachBlock) {
  core::Block heading = paragraph("Title");
  heading.kind = core::BlockKind::Heading1;
  // The Markdown source differs from the content so that the expected "Title" proves which of the
  // two is written.
  heading.markdown_source = "# Title";
  const std::vector<core::Block> blocks = {heading, paragraph("line \"two\"")};
  std::string out;
  core::write_json_value(out, insertion_context_blocks(blocks));
  EXPECT_EQ(
      out,
      R"([{"content":"Title","kind":"heading1"},{"content":"line \"two\"","kind":"paragraph"}])");
}

class TaskSourceChunksTest : public testing_support::SourceTaskFixture {};

TEST_F(TaskSourceChunksTest, LoadsEachFilesChunksInOrder) {
  store_source("s1", {{"one"}, {"two"}, {"three"}});
  store_source("s2", {{"only"}});
  std::vector<storage::TaskSourceFile> records(2);
  // The records name the files in the reverse of their storing order, so the result has to follow
  // the records. No task is created: the loader works from the records it is handed.
  records[0].source = files_[1];
  records[0].ordinal = 0;
  records[1].source = files_[0];
  records[1].ordinal = 1;
  auto loaded = load_task_source_chunks(records, repository_);
  ASSERT_TRUE(loaded) << loaded.error().debug_string();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].first, records[0]);
  ASSERT_EQ((*loaded)[0].second.size(), 1u);
  ASSERT_EQ((*loaded)[1].second.size(), 3u);
  EXPECT_EQ((*loaded)[1].second[2].text, "three");

  // Passing a vector's own element to push_back is well defined even if the vector has to grow.
  // The two valid records before the missing one yield no partial result.
  records.push_back(records[0]);
  records.back().source.id = "gone";
  auto missing = load_task_source_chunks(records, repository_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, storage::StorageError::Kind::NotFound);
  EXPECT_EQ(missing.error().entity, "source file");
}

TEST(ResultDocument, RebuildsFreshBlocksOrRefuses) {
  std::vector<core::Block> proposal;
  for (const char* text : {"one", "two", "three"}) {
    core::Block b = paragraph(text);
    b.version = 5;
    b.content_hash = std::string(64, '0');  // a stale hash is recomputed
    proposal.push_back(b);
  }
  auto rebuilt = rebuild_result_document_blocks(proposal);
  ASSERT_TRUE(rebuilt);
  ASSERT_EQ(rebuilt->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const core::Block& b = (*rebuilt)[i];
    EXPECT_NE(b.id, proposal[i].id);
    EXPECT_EQ(b.id.size(), 36u);
    EXPECT_EQ(b.version, 1);
    EXPECT_EQ(b.content, proposal[i].content);
    // Compared with a newly built paragraph of the same text but another id, so equality also
    // shows that the hash does not depend on the id.
    EXPECT_EQ(b.content_hash, paragraph(proposal[i].content).content_hash);
  }

  // Kind and indent are changed after the paragraph was built, so they are first judged by the
  // rebuild. The three valid blocks ahead of it do not save the call.
  core::Block bad = paragraph("item");
  bad.kind = core::BlockKind::UnorderedListItem;
  bad.properties.insert_or_assign("indent", core::JsonValue(9));
  proposal.push_back(bad);
  auto refused = rebuild_result_document_blocks(proposal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), commands::command_error("INVALID_TASK", "任务内容无效，请调整后重试"));
}

}  // namespace
}  // namespace orbel::desktop::agent
