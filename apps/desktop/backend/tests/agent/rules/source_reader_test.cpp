/*
 * Exercises StoredSourceReader's search and chunk reads against a real in-memory database, plus
 * the JSON form of a search hit. The fixture stores five files and freezes four of them into task
 * t1, and its two helpers issue each request for that task. Some tests then alter rows with raw
 * SQL to reach states the normal calls do not give. Two kinds of refusal are kept apart: a file
 * the task cannot use makes the operation unavailable, while a bad chunk list or a repeated file
 * is reported as not in scope.
 */
#include "agent/rules/source_reader_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/rules/source_fixture.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {
namespace {

using testing_support::ChunkSpec;
using testing_support::exec;
using Kind = SourceReadError::Kind;

// Reduces a result to "ok" or the tool state code of its error, so success and failure can be
// compared as plain strings.
template <class T>
std::string outcome(const std::expected<T, SourceReadError>& result) {
  return result ? "ok" : std::string(source_read_tool_state_code(result.error().kind));
}

std::vector<std::string> chunk_ids_of(const std::vector<SourceChunkSearchHit>& hits) {
  std::vector<std::string> ids;
  for (const SourceChunkSearchHit& hit : hits) ids.push_back(hit.chunk_id);
  return ids;
}

class SourceReaderTest : public testing_support::SourceTaskFixture {
 protected:
  SourceReaderTest() {
    store_source("s1", {{"Alpha first"},
                        {"intro alpha and again alpha"},
                        {"no match here"},
                        {"alphabet soup", "Kitchen", 4}});
    // s2 repeats the query word in another letter case and at another offset, which gives the
    // ranking test ties both within and across files.
    store_source("s2", {{"ALPHA loud"}, {"quiet words alpha"}});
    store_source("s3", {{"alpha outside the scope"}});
    std::vector<ChunkSpec> many;
    for (int i = 0; i < 32; ++i) {
      // Chunks 0 to 15 fill the first page and 16 to 31 the second, so the needle in chunk 29 is
      // found only if the walk goes past page one.
      many.push_back({"page text " + std::to_string(i) + (i == 29 ? " needle" : "")});
    }
    store_source("s4", many);  // two full pages, then an empty one
    store_source("s5", {{"\u0397 \u039F\u0394\u039F\u03A3 long"}});
    // s3 is stored but left out, which makes it the file that exists and is still outside the
    // scope.
    create_task({"s1", "s2", "s4", "s5"});
  }

  std::expected<std::vector<SourceChunkSearchHit>, SourceReadError> search(
      std::vector<std::string> files, std::string query, std::uint64_t limit = 20) {
    return reader_.search_source_chunks("t1", files, query, limit);
  }
  std::expected<std::vector<FrozenSourceChunk>, SourceReadError> read(
      std::vector<std::string> files, std::vector<std::string> chunks) {
    return reader_.read_frozen_chunks("t1", files, chunks);
  }

  // Built before the constructor body stores anything, so what it returns has to come from the
  // database at call time.
  StoredSourceReader reader_{repository_};
};

TEST_F(SourceReaderTest, SearchRanksByFirstOffsetThenOrdinalThenFileOrder) {
  auto hits = search({"s1", "s2"}, "ALPHA");
  ASSERT_TRUE(hits) << hits.error().detail;
  // Offset 0: s1-c0 and s2-c0 share ordinal 0 (request order decides), then s1-c3 (ordinal 3);
  // offset 6 ("intro " is six bytes): s1-c1, once although it holds the query twice; offset 12:
  // s2-c1.
  EXPECT_EQ(chunk_ids_of(*hits),
            (std::vector<std::string>{"s1-c0", "s2-c0", "s1-c3", "s1-c1", "s2-c1"}));
  // The hits carry the file's name and the chunk's stored locator, hash and excerpt.
  const SourceChunkSearchHit& soup = (*hits)[2];
  // Index 2 is s1-c3: "alphabet" counts as a match for "alpha", because the search looks for
  // substrings, not whole words.
  EXPECT_EQ(soup.file_name, "s1.md");
  EXPECT_EQ(soup.source_file_id, "s1");
  EXPECT_EQ(soup.heading, "Kitchen");
  EXPECT_EQ(soup.page_number, 4);
  EXPECT_EQ(soup.excerpt, "alphabet soup");
  EXPECT_EQ(soup.chunk_hash,
            core::source_chunk_content_hash(3, std::string("Kitchen"), 4, "alphabet soup"));
  // Files named the other way round swap the equal keys only.
  auto swapped = search({"s2", "s1"}, "alpha");
  ASSERT_TRUE(swapped);
  EXPECT_EQ(chunk_ids_of(*swapped),
            (std::vector<std::string>{"s2-c0", "s1-c0", "s1-c3", "s1-c1", "s2-c1"}));
}

TEST_F(SourceReaderTest, SearchLowersQueryAndTextWithTheFullMapping) {
  // Both sides lower with the final-sigma rule: the upper-case word matches its lower-case
  // form, and not a form with a non-final sigma at its end.
  for (const std::string query : {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"}) {
    auto hits = search({"s1", "s5"}, query);
    ASSERT_TRUE(hits);
    EXPECT_EQ(chunk_ids_of(*hits), (std::vector<std::string>{"s5-c0"})) << query;
  }
  // This query is already lower case, so lowering leaves its U+03C3 alone, while the stored word
  // lowers to one ending in U+03C2; the two differ in that last letter.
  auto non_final = search({"s5"}, "\u03BF\u03B4\u03BF\u03C3 ");
  ASSERT_TRUE(non_final);
  EXPECT_TRUE(non_final->empty());
}

TEST_F(SourceReaderTest, SearchKeepsTheBestLimitHits) {
  // The limit applies to the ranking over all files, not to the order of discovery. s1 alone has
  // three matches (c0, c1, c3), yet s1-c1 at offset 6 gives way to s2-c0 at offset 0.
  auto three = search({"s1", "s2"}, "alpha", 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(chunk_ids_of(*three), (std::vector<std::string>{"s1-c0", "s2-c0", "s1-c3"}));
  // No match is a successful, empty answer, not an error.
  auto none = search({"s1"}, "absent");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SourceReaderTest, SearchWalksEveryPageOfALongFile) {
  auto hits = search({"s4"}, "needle");
  ASSERT_TRUE(hits);
  EXPECT_EQ(chunk_ids_of(*hits), (std::vector<std::string>{"s4-c29"}));
  // The ids span both pages in descending order: the answer has to be rearranged to the request,
  // since the walk meets c0 first and c31 last.
  auto read_back = read({"s4"}, {"s4-c31", "s4-c16", "s4-c0"});
  ASSERT_TRUE(read_back);
  ASSERT_EQ(read_back->size(), 3u);
  EXPECT_EQ((*read_back)[0].chunk.text, "page text 31");
  EXPECT_EQ((*read_back)[1].chunk.ordinal, 16);
}

TEST_F(SourceReaderTest, AnOversizedRowOnALaterPageFailsTheWholeOperation) {
  // Only a row written past the schema's guard on frozen chunks gets here; the walk checks the
  // file's bounds once, before its first page.
  exec(repository_.connection(), "DROP TRIGGER source_chunks_bound_update_is_forbidden");
  // In SQLite the precision of %c repeats the character, so this id becomes 129 times "x". Chunk
  // 30 lies on the second page.
  exec(repository_.connection(),
       "UPDATE source_chunks SET chunk_id = printf('%.129c', 'x') WHERE chunk_id = 's4-c30'");
  EXPECT_EQ(outcome(search({"s4"}, "needle")), "SOURCE_READ_UNAVAILABLE");
  // s4-c0 is on the intact first page and the read still fails, so finding the requested chunk
  // early does not end the walk. The search of s1 below shows that other files stay readable.
  EXPECT_EQ(outcome(read({"s4"}, {"s4-c0"})), "SOURCE_READ_UNAVAILABLE");
  EXPECT_EQ(outcome(search({"s1"}, "alpha")), "ok");
}

TEST_F(SourceReaderTest, AFileOutsideTheFrozenScopeFailsTheWholeOperation) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"stored but not attached", {"s1", "s3"}},
      {"not stored at all", {"s1", "nope"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(search(c.files, "alpha")), "SOURCE_READ_UNAVAILABLE") << c.name;
    // The chunk asked for belongs to s1, which is in scope; naming one unusable file beside it is
    // enough to refuse the read.
    EXPECT_EQ(outcome(read(c.files, {"s1-c0"})), "SOURCE_READ_UNAVAILABLE") << c.name;
  }
}

TEST_F(SourceReaderTest, AFileNoLongerUsableByTheTaskIsUnavailable) {
  // The schema keeps a task-bound file's identity and chunks unchanged; what can still change
  // is the task's use of it.
  exec(repository_.connection(),
       "UPDATE task_source_files SET usage_status = 'stale' WHERE source_file_id = 's2'");
  // Only s2 is stale, yet there are no partial hits from s1. Asking for s1 alone succeeds again.
  EXPECT_EQ(outcome(search({"s1", "s2"}, "alpha")), "SOURCE_READ_UNAVAILABLE");
  EXPECT_EQ(outcome(read({"s1", "s2"}, {"s1-c0"})), "SOURCE_READ_UNAVAILABLE");
  EXPECT_EQ(outcome(search({"s1"}, "alpha")), "ok");
}

TEST_F(SourceReaderTest, ReadAnswersInRequestOrderOrNotInScope) {
  auto chunks = read({"s1", "s2"}, {"s2-c1", "s1-c3", "s1-c0"});
  ASSERT_TRUE(chunks) << chunks.error().detail;
  ASSERT_EQ(chunks->size(), 3u);
  EXPECT_EQ((*chunks)[0].chunk.id, "s2-c1");
  EXPECT_EQ((*chunks)[0].file_name, "s2.md");
  EXPECT_EQ((*chunks)[1].chunk.heading, "Kitchen");
  EXPECT_EQ((*chunks)[1].file_name, "s1.md");
  EXPECT_EQ((*chunks)[2].chunk.text, "Alpha first");

  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> chunks;
  };
  // All files named here are usable, so the fault lies in the request itself. s1 has chunks c0 to
  // c3, which makes s1-c9 unknown, and repeats are refused instead of being merged.
  const Case cases[] = {
      {"chunk of a file not named", {"s1"}, {"s1-c0", "s2-c0"}},
      {"chunk of a file outside the scope", {"s1"}, {"s3-c0"}},
      {"unknown chunk", {"s1"}, {"s1-c9"}},
      {"the same chunk twice", {"s1"}, {"s1-c0", "s1-c0"}},
      {"a file named twice", {"s1", "s1"}, {"s1-c0"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read(c.files, c.chunks)), "OBJECT_NOT_IN_SCOPE") << c.name;
  }
}

// Byte order puts chunkHash before chunkId, as "H" sorts before "I". An empty heading or page is
// written as null, so the members stay the same for each hit.
TEST(SourceSearchHitValue, WritesTheSevenMembersInByteOrder) {
  struct Case {
    SourceChunkSearchHit hit;
    std::string json;
  };
  const Case cases[] = {
      {{std::nullopt, "s1", "c1", "a.md", "text", "h1", std::nullopt},
       R"({"chunkHash":"h1","chunkId":"c1","excerpt":"text","fileName":"a.md","heading":null,)"
       R"("pageNumber":null,"sourceFileId":"s1"})"},
      {{12, "s1", "c2", "b.pdf", "more", "h2", "Intro"},
       R"({"chunkHash":"h2","chunkId":"c2","excerpt":"more","fileName":"b.pdf",)"
       R"("heading":"Intro","pageNumber":12,"sourceFileId":"s1"})"},
  };
  for (const Case& c : cases) {
    std::string out;
    core::write_json_value(out, source_search_hit_value(c.hit));
    EXPECT_EQ(out, c.json);
  }
}

}  // namespace
}  // namespace orbel::desktop::agent
