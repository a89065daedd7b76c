/*
 * Covers two ways of producing source citations. The reply path takes chunk ids named in an
 * answer, looks them up among the chunks provided to the task and needs no database. The candidate
 * path starts from a complete citation record and compares it with the stored chunk, so it runs on
 * the source fixture. Both refuse instead of repairing, but their excerpts differ: the reply path
 * keeps leading blanks, the candidate path expects trimmed text.
 */
#include "agent/rules/task_citations_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/rules/source_fixture.hpp"
#include "agent/rules/text_match_internal.hpp"

namespace orbel::desktop::agent {
namespace {

core::FakeClock fixed_clock() {
  return core::FakeClock(*core::Timestamp::from_unix(1'700'000'000, 0));
}

// The order differs from the cited order used below, and "a" and "c" share a file, so numbering by
// position in this list or by file would be noticed. The long text is 500 characters of three
// bytes each.
std::vector<ProvidedChunk> provided_chunks() {
  std::string long_text;
  for (int i = 0; i < 500; ++i) long_text += "\u5B57";
  return {
      {"a", "s1", "one.md", "Intro", 3, "  ten chars"},
      {"b", "s2", "two.pdf", std::nullopt, std::nullopt, long_text},
      {"c", "s1", "one.md", std::nullopt, 7, "third"},
  };
}

TEST(ReplyCitations, NumberAcceptedCitationsInReplyOrder) {
  const core::FakeClock clock = fixed_clock();
  const auto provided = provided_chunks();
  const std::vector<std::string> cited = {"c", "a", "b"};
  auto citations = build_task_citations("t1", "p1", "blk", provided, cited, clock);
  ASSERT_TRUE(citations) << citations.error().message;
  ASSERT_EQ(citations->size(), 3u);
  // Sequence numbers start at 0 and follow `cited`, so "c" gets 0 although it is provided last.
  for (std::size_t i = 0; i < 3; ++i) {
    const core::TaskCitation& c = (*citations)[i];
    EXPECT_EQ(c.sequence, static_cast<std::int64_t>(i));
    EXPECT_EQ(c.chunk_id, cited[i]);
    EXPECT_EQ(c.task_id, "t1");
    EXPECT_EQ(c.proposal_id, "p1");
    EXPECT_EQ(c.target_block_id, "blk");
    // A proposal citation points to a proposal and a block; the message id stays empty.
    EXPECT_FALSE(c.message_id);
    EXPECT_EQ(c.created_at, clock.now());
    EXPECT_EQ(c.citation_id.size(), 36u);
  }
  // The excerpt is the first 320 characters as they are: no trimming, no ellipsis.
  EXPECT_EQ((*citations)[1].excerpt, "  ten chars");
  EXPECT_EQ((*citations)[1].heading, "Intro");
  EXPECT_EQ((*citations)[1].page_number, 3);
  EXPECT_EQ((*citations)[1].file_name, "one.md");
  // Citation 2 is chunk "b", which is provided[1]. 320 characters of three bytes make 960 bytes,
  // so a limit counted in bytes would give a much shorter excerpt.
  EXPECT_EQ((*citations)[2].excerpt, provided[1].text.substr(0, 320 * 3));
  EXPECT_NE((*citations)[0].citation_id, (*citations)[1].citation_id);

  // Same chunks and ids, but a discussion has no proposal or target block to point to, so both
  // stay empty.
  auto discussion = build_discussion_citations("t1", provided, cited, clock);
  ASSERT_TRUE(discussion);
  EXPECT_FALSE((*discussion)[0].proposal_id);
  EXPECT_FALSE((*discussion)[0].target_block_id);

  // An answer that cites nothing is valid and yields an empty list.
  auto empty = build_task_citations("t1", "p1", "blk", provided, {}, clock);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ReplyCitations, RefuseDuplicatesUnknownChunksAndInvalidRecords) {
  const core::FakeClock clock = fixed_clock();
  auto provided = provided_chunks();
  // This chunk is provided and cited once, so it passes the repeat and membership tests and fails
  // at the later check of the finished record.
  provided.push_back({"blank", "s1", "one.md", std::nullopt, std::nullopt, "   "});
  struct Case {
    const char* name;
    std::vector<std::string> cited;
    std::string task_message;
    std::string discussion_message;
  };
  // Only the message for an id that was not provided differs between task and discussion. In {"a",
  // "b", "a"} the first two ids are acceptable, yet the third makes the whole call fail.
  const Case cases[] = {
      {"a repeated id", {"a", "b", "a"}, "Agent 返回了重复资料引用", "Agent 返回了重复资料引用"},
      // Each id is tested for a repeat, then for membership, and the first failure ends the
      // walk: a repeated id that was never provided fails at its first occurrence.
      {"a repeated unknown id",
       {"x", "x"},
       "Agent 引用了未提供给本次任务的资料片段",
       "Agent 引用了未提供给本次讨论的资料片段"},
      {"an id not provided",
       {"a", "x"},
       "Agent 引用了未提供给本次任务的资料片段",
       "Agent 引用了未提供给本次讨论的资料片段"},
      {"a blank excerpt",
       {"blank"},
       "Agent 返回的资料引用无效，请重新生成",
       "Agent 返回的资料引用无效，请重新生成"},
  };
  for (const Case& c : cases) {
    auto task = build_task_citations("t1", "p1", "blk", provided, c.cited, clock);
    ASSERT_FALSE(task) << c.name;
    EXPECT_EQ(task.error(), commands::command_error("INVALID_AGENT_CITATION", c.task_message))
        << c.name;
    auto discussion = build_discussion_citations("t1", provided, c.cited, clock);
    ASSERT_FALSE(discussion) << c.name;
    EXPECT_EQ(discussion.error().message, c.discussion_message) << c.name;
  }
}

class CitationCandidateTest : public testing_support::SourceTaskFixture {
 protected:
  CitationCandidateTest() {
    // Chunk 0 is padded with blanks and has no locator; chunk 1 has a heading and a page. Between
    // them they allow a locator to be wrongly added, wrongly dropped or altered.
    store_source("s1", {{"  plain chunk text  "}, {"with locator", "Heading", 2}});
    store_source("s2", {{"other file"}});
    create_task({"s1", "s2"});
  }

  // The candidate read_source_chunks would have made of chunk `ordinal` of s1.
  core::DocumentAgentCitationCandidate candidate(int ordinal) {
    // The storage call yields a value that is dereferenced below without a check, so `ordinal` has
    // to be 0 or 1, the chunks s1 has.
    auto chunk = testing_support::must(
        storage::get_source_chunk(repository_, "s1", "s1-c" + std::to_string(ordinal)));
    core::DocumentAgentCitationCandidate c;
    c.citation_id = "cand-" + std::to_string(ordinal);
    c.source_file_id = "s1";
    c.chunk_id = chunk->id;
    c.file_name = "s1.md";
    c.heading = chunk->heading;
    c.page_number = chunk->page_number;
    // For chunk 0 this gives "plain chunk text" without the blanks around it, the form the
    // verification compares against.
    c.excerpt = citation_excerpt(chunk->text);
    c.chunk_hash = chunk->content_hash;
    return c;
  }

  std::string outcome(const core::DocumentAgentCitationCandidate& c, std::uint64_t sequence = 0) {
    auto verified =
        verify_citation_candidate(repository_, "t1", "p1", "d1-b0", c, sequence, clock_);
    if (verified) return "ok";
    switch (verified.error().kind) {
      case CitationCandidateError::Kind::Storage:
        return "Storage";
      case CitationCandidateError::Kind::InvalidToolCall:
        return "InvalidToolCall";
      case CitationCandidateError::Kind::RuntimeInvariant:
        return "RuntimeInvariant";
    }
    // Reached only by an error kind outside the three above; a new kind would then show up as "?"
    // in a failed comparison.
    return "?";
  }
};

TEST_F(CitationCandidateTest, AnExactCandidateBecomesATaskCitation) {
  auto verified =
      verify_citation_candidate(repository_, "t1", "p1", "d1-b0", candidate(1), 4, clock_);
  ASSERT_TRUE(verified) << verified.error().detail;
  EXPECT_EQ(verified->task_id, "t1");
  EXPECT_EQ(verified->proposal_id, "p1");
  EXPECT_EQ(verified->target_block_id, "d1-b0");
  EXPECT_EQ(verified->sequence, 4);
  EXPECT_EQ(verified->chunk_id, "s1-c1");
  EXPECT_EQ(verified->heading, "Heading");
  EXPECT_EQ(verified->page_number, 2);
  EXPECT_EQ(verified->excerpt, "with locator");
  EXPECT_EQ(outcome(candidate(0)), "ok");  // the excerpt of a padded chunk is trimmed
}

TEST_F(CitationCandidateTest, ACandidateThatNoLongerDescribesItsChunkIsRefused) {
  struct Case {
    const char* name;
    int ordinal;
    // A plain function pointer suffices because the lambdas capture nothing. Each one changes a
    // single field of a candidate that would otherwise pass, so a refusal can be traced to that
    // field.
    void (*change)(core::DocumentAgentCitationCandidate&);
    std::string expected;
  };
  // A missing chunk, or one belonging to s2, counts as a bad tool call, whereas a missing source
  // file is a storage error. The untrimmed excerpt does occur in the stored chunk text, so
  // containment is not enough for acceptance.
  const Case cases[] = {
      {"another chunk hash", 0, [](auto& c) { c.chunk_hash = std::string(64, 'f'); },
       "InvalidToolCall"},
      {"a heading the chunk lacks", 0, [](auto& c) { c.heading = "Invented"; }, "InvalidToolCall"},
      {"no heading where the chunk has one", 1, [](auto& c) { c.heading.reset(); },
       "InvalidToolCall"},
      {"another page", 1, [](auto& c) { c.page_number = 3; }, "InvalidToolCall"},
      {"a page the chunk lacks", 0, [](auto& c) { c.page_number = 1; }, "InvalidToolCall"},
      {"another file name", 0, [](auto& c) { c.file_name = "renamed.md"; }, "InvalidToolCall"},
      {"an untrimmed excerpt", 0, [](auto& c) { c.excerpt = "  plain chunk text"; },
       "InvalidToolCall"},
      {"a chunk that no longer exists", 0, [](auto& c) { c.chunk_id = "s1-c9"; },
       "InvalidToolCall"},
      {"a chunk of another file", 0, [](auto& c) { c.chunk_id = "s2-c0"; }, "InvalidToolCall"},
      {"a file that is not stored", 0, [](auto& c) { c.source_file_id = "gone"; }, "Storage"},
  };
  for (const Case& c : cases) {
    auto changed = candidate(c.ordinal);
    c.change(changed);
    EXPECT_EQ(outcome(changed), c.expected) << c.name;
  }
  // 2^63 is one more than the largest signed 64-bit value. The same candidate passes with sequence
  // 0, so the number alone causes this refusal, and it is reported as an internal fault, not as a
  // bad tool call.
  EXPECT_EQ(outcome(candidate(0), std::uint64_t{1} << 63), "RuntimeInvariant");
}

}  // namespace
}  // namespace orbel::desktop::agent
