// Chunk scoring and task context retrieval: the one-pass term counter against plain substring
// counting, the score's weights and caps, and retrieval over a stored task with frozen sources
// (top 8, the 24,000-character budget, the order, full coverage, the scope check).

#include "task_runtime/retrieval/task_context_internal.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agent/stored_workspace.hpp"
#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using agent::testing::must;

// Non-overlapping occurrences, scanning left to right.
std::uint32_t naive_count(std::string_view text, std::string_view term, std::uint32_t cap) {
  std::uint32_t n = 0;
  for (std::size_t at = text.find(term); at != std::string_view::npos && n < cap;
       at = text.find(term, at + term.size())) {
    ++n;
  }
  return n;
}

TEST(SearchTermCounterTest, MatchesPlainSubstringCounting) {
  // Terms that overlap each other and themselves, over a small alphabet, so that every kind of
  // overlap occurs many times.
  const std::vector<std::string> terms = {"1",  "aa", "aab", "ab", "aba",
                                          "b1", "ba", "bab", "阿", "爸"};
  SearchTermCounter counter(terms);
  std::mt19937 random(7);
  const std::vector<std::string> alphabet = {"a", "b", "1", " ", "阿", "爸", "é"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    for (const std::uint32_t cap : {1U, 3U, 8U}) {
      std::uint64_t expected = 0;
      for (const std::string& term : terms) expected += naive_count(text, term, cap);
      ASSERT_EQ(counter.weighted_count(text, cap, 1), expected) << text << " cap " << cap;
      ASSERT_EQ(counter.weighted_count(text, cap, 5), expected * 5) << text;
    }
  }
}

TEST(SearchTermCounterTest, CountsNothingWithoutTerms) {
  SearchTermCounter counter({});
  EXPECT_EQ(counter.weighted_count("anything at all", 8, 1), 0U);
}

core::SourceFile file_named(std::string name) {
  core::SourceFile file;
  file.id = "s1";
  file.file_name = std::move(name);
  return file;
}

core::SourceChunk chunk_of(std::string text, std::optional<std::string> heading = std::nullopt,
                           std::optional<std::int64_t> page = std::nullopt) {
  core::SourceChunk chunk;
  chunk.id = "c";
  chunk.text = std::move(text);
  chunk.heading = std::move(heading);
  chunk.page_number = page;
  return chunk;
}

TEST(ScoreSourceChunkTest, WeightsAndCaps) {
  const std::vector<std::string> terms = {"alpha", "模"};
  SearchTermCounter counter(terms);
  const PageSet pages = {4};
  const core::SourceFile file = file_named("Alpha alpha ALPHA.md");
  const ChunkScoringContext context{&counter, &pages, &file, 0, score_file_name(counter, file)};
  // The file name counts at most two occurrences, 32 each.
  EXPECT_EQ(context.file_name_score, 64U);

  struct Case {
    core::SourceChunk chunk;
    std::uint64_t score;
  };
  const std::vector<Case> cases = {
      {chunk_of("nothing here"), 64},
      // Text: one per occurrence, lower-cased first, at most eight per term.
      {chunk_of("ALPHA 模 alpha"), 64 + 3},
      {chunk_of(std::string(10, 'x') + " alphaalphaalphaalphaalphaalphaalphaalphaalphaalpha"),
       64 + 8},
      // Heading: three per occurrence, at most four.
      {chunk_of("x", "Alpha alpha alpha alpha alpha"), 64 + 12},
      // The page bonus, only for a page the instruction names.
      {chunk_of("x", std::nullopt, 4), 64 + 64},
      {chunk_of("x", std::nullopt, 5), 64},
  };
  for (const Case& c : cases) {
    const auto scored = score_source_chunk(context, c.chunk);
    ASSERT_TRUE(scored.has_value()) << c.chunk.text;
    EXPECT_EQ(scored->score, c.score) << c.chunk.text;
  }

  // Characters, not bytes, count towards the size limit.
  EXPECT_TRUE(score_source_chunk(context, chunk_of(std::string(24'000, 'x'))).has_value());
  EXPECT_FALSE(score_source_chunk(context, chunk_of(std::string(24'001, 'x'))).has_value());
  std::string han;
  for (int i = 0; i < 24'000; ++i) han += "模";
  EXPECT_TRUE(score_source_chunk(context, chunk_of(han)).has_value());
}

// A stored workspace: document d1 and task t1 editing it, which reads the source files given to
// `store_task`; further sources may exist without being attached.
class RetrievalTest : public ::testing::Test {
 protected:
  RetrievalTest()
      : clock_(*core::Timestamp::from_unix(1'700'000'000, 0)),
        state_(commands::AppStateParts{must(storage::open_memory_database(clock_)), "/sources"}) {
    auto repository = state_.document_repository.lock();
    document_ = agent::testing::store_paragraph_document(
        **repository, clock_, "d1", (*repository)->default_workspace_id(), {"alpha", "beta"});
  }

  core::SourceFile store_source(const std::string& id, int chunks,
                                const std::function<void(core::SourceChunk&)>& shape = {}) {
    auto repository = state_.document_repository.lock();
    return agent::testing::store_chunked_source(**repository, clock_, id, chunks, shape);
  }

  void store_task(const std::vector<core::SourceFile>& sources) {
    core::TaskRecord task;
    task.task_id = "t1";
    task.primary_document_id = "d1";
    core::TaskScope scope;
    scope.task_id = "t1";
    scope.instruction = "tidy the notes";
    scope.level = core::ScopeLevel::Blocks;
    scope.read_scope.note_ids = {"d1"};
    for (const core::Block& b : document_.blocks) {
      scope.read_scope.block_ids.push_back(b.id);
      scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    scope.read_scope.frozen_documents = {{"d1", document_.revision}};
    scope.write_scope.note_ids = {"d1"};
    scope.write_scope.block_ids = {document_.blocks[0].id};
    auto frozen = core::freeze_task_source_files(scope, sources, clock_);
    if (!frozen) throw std::runtime_error(frozen.error().debug_string());
    task.scope = std::move(*frozen);
    task.scope_hash = core::task_scope_hash(task.scope);
    task.created_at = task.updated_at = clock_.now();
    auto repository = state_.document_repository.lock();
    task.workspace_id = (*repository)->default_workspace_id();
    must(storage::create_task(**repository, task,
                              core::TaskMessage{"m1", "t1", 0, core::TaskMessageRole::User,
                                                task.scope.instruction, clock_.now()}));
  }

  commands::Result<std::vector<RetrievedSourceChunk>> retrieve(
      bool whole, std::string_view query, const std::vector<core::SourceFile>& files,
      const std::vector<core::Block>& blocks = {}) {
    return retrieve_task_context(state_, "t1", whole, query, blocks, files);
  }

  static std::vector<std::string> ids(const std::vector<RetrievedSourceChunk>& chunks) {
    std::vector<std::string> out;
    for (const RetrievedSourceChunk& c : chunks) out.push_back(c.chunk.id);
    return out;
  }

  core::FakeClock clock_;
  commands::AppState state_;
  core::Document document_;
};

TEST_F(RetrievalTest, WithoutTermsTakesTheFirstChunksInFileThenOrdinalOrder) {
  // More than one page of 32 chunks in the first file, so the cut after each page is exercised.
  const core::SourceFile s1 = store_source("s1", 40);
  const core::SourceFile s2 = store_source("s2", 3);
  store_task({s1, s2});
  auto got = retrieve(false, "", {s2, s1});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The caller's order decides between files.
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"s2-c0", "s2-c1", "s2-c2", "s1-c0", "s1-c1",
                                                 "s1-c2", "s1-c3", "s1-c4"}));
  EXPECT_EQ((*got)[0].source_file.id, "s2");
  EXPECT_EQ((*got)[0].chunk.text, "chunk 0 of s2 alpha");
}

TEST_F(RetrievalTest, RanksByScoreAcrossFilesAndPages) {
  // s1's best chunk is on its second page; s2's file name matches "budget".
  const core::SourceFile s1 = store_source("s1", 36, [](core::SourceChunk& c) {
    if (c.ordinal == 33) c.text = "quarterly budget budget";
    if (c.ordinal == 5) c.page_number = 7;
  });
  const core::SourceFile s2 = store_source("budget", 2);
  store_task({s1, s2});
  auto got = retrieve(false, "Budget on page 7", {s1, s2});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // Terms "7", "budget", "on", "page"; pages {7}. s1-c5: the page, 64. budget-c0/c1: 32 for the
  // file name and 1 in the text. s1-c33: 2. s1-c7, c17, c27: "7" once. Then score 0, by ordinal.
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"s1-c5", "budget-c0", "budget-c1", "s1-c33",
                                                 "s1-c7", "s1-c17", "s1-c27", "s1-c0"}));
}

TEST_F(RetrievalTest, SkipsCandidatesThatOverrunTheBudget) {
  const core::SourceFile s1 = store_source("s1", 3, [](core::SourceChunk& c) {
    static const std::size_t sizes[] = {20'000, 5'000, 3'000};
    c.text = "term " + std::string(sizes[c.ordinal] - 5, 'x');
  });
  store_task({s1});
  auto got = retrieve(false, "term", {s1});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // All three score alike, so they rank by ordinal: 20,000 fits, 5,000 would pass the budget and
  // is skipped, 3,000 still fits.
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"s1-c0", "s1-c2"}));
}

TEST_F(RetrievalTest, OversizedChunksOnlyInFullCoverage) {
  const core::SourceFile s1 = store_source("s1", 2, [](core::SourceChunk& c) {
    if (c.ordinal == 0) c.text = std::string(24'001, 'y');
  });
  store_task({s1});
  auto relevant = retrieve(false, "", {s1});
  ASSERT_TRUE(relevant.has_value());
  EXPECT_EQ(ids(*relevant), (std::vector<std::string>{"s1-c1"}));
  auto whole = retrieve(true, "", {s1});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(ids(*whole), (std::vector<std::string>{"s1-c0", "s1-c1"}));
}

TEST_F(RetrievalTest, FullCoverageReadsEveryChunkFileByFile) {
  const core::SourceFile s1 = store_source("s1", 33);
  const core::SourceFile s2 = store_source("s2", 2);
  store_task({s1, s2});
  auto whole = retrieve(true, "ignored", {s2, s1});
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->size(), 35U);
  EXPECT_EQ((*whole)[0].chunk.id, "s2-c0");
  EXPECT_EQ((*whole)[2].chunk.id, "s1-c0");
  EXPECT_EQ((*whole)[34].chunk.id, "s1-c32");
}

TEST_F(RetrievalTest, BlocksAddTerms) {
  const core::SourceFile s1 = store_source("s1", 10, [](core::SourceChunk& c) {
    if (c.ordinal == 6) c.text = "lighthouse keeper";
  });
  store_task({s1});
  core::Block block;
  block.content = "the Lighthouse";
  auto got = retrieve(false, "", {s1}, {block});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(ids(*got)[0], "s1-c6");
}

TEST_F(RetrievalTest, FailsForAFileOutsideTheTaskScope) {
  const core::SourceFile s1 = store_source("s1", 2);
  const core::SourceFile other = store_source("other", 2);
  store_task({s1});
  for (const bool whole : {false, true}) {
    auto got = retrieve(whole, "", {s1, other});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "INVALID_CHANGE") << got.error().message;
  }
  // The lock was given back on the failure path.
  EXPECT_TRUE(state_.document_repository.lock().has_value());
}

TEST_F(RetrievalTest, EmptyListOfSourcesGivesNothing) {
  store_task({});
  for (const bool whole : {false, true}) {
    auto got = retrieve(whole, "anything", {});
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
  }
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
