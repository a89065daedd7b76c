// Search over text that repeats: runs of one character or of a pair, in blocks, titles and
// source chunks, where every trigram matches at every character. The excerpts stay bounded and
// are pieces of the text; on ordinary text they are what FTS5's snippet() gives.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "../support/workspace_fixture.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/documents/search.hpp"

namespace orbel::storage {
namespace {

using testing::must;

constexpr std::string_view kEllipsis = " \u2026 ";
// 28 trigram tokens span 30 characters; an ellipsis on each side.
constexpr std::size_t kFullTextExcerptChars = 30 + 2 * 3;
constexpr std::size_t kLikeExcerptChars = 180;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The first `chars` characters of `unit` repeated.
std::string run_of(std::string_view unit, std::size_t chars) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < unit.size();) {
    const std::size_t length = core::decode_utf8_at(unit, i)->length;
    pieces.push_back(unit.substr(i, length));
    i += length;
  }
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out += pieces[i % pieces.size()];
  return out;
}

std::size_t chars(std::string_view text) { return core::utf8_scalar_count(text); }

// `excerpt` without the ellipses at its ends, which must be a piece of `text`.
::testing::AssertionResult is_piece_of(std::string_view excerpt, std::string_view text) {
  std::string_view inner = excerpt;
  if (inner.starts_with(kEllipsis)) inner.remove_prefix(kEllipsis.size());
  if (inner.ends_with(kEllipsis)) inner.remove_suffix(kEllipsis.size());
  if (text.find(inner) != std::string_view::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "excerpt \"" << excerpt << "\" is not cut from the text";
}

class SearchRuns : public testing::WorkspaceFixture {
 protected:
  std::vector<WorkspaceSearchHit> search(std::string_view query) {
    return must(search_workspace_entries(repo(), workspace(), query, std::nullopt), query);
  }

  void add_source_chunk(std::string_view file_id, std::string_view text) {
    auto file = conn().execute(R"sql(
      INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format,
                                byte_size, content_hash, modified_at, lifecycle, parse_status,
                                local_path, created_at, updated_at)
      VALUES (?1, ?2, 'contents.pdf', 'application/pdf', 'pdf', 1, printf('%.64d', 0), 't',
              'workspace_knowledge', 'pending', ?1, 't', '2025-03-01T00:00:09Z')
    )sql",
                               {file_id, workspace()});
    ASSERT_TRUE(file) << file.error().to_string();
    auto chunk = conn().execute(R"sql(
      INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, heading, page_number, text,
                                 content_hash)
      VALUES (?1 || '-c0', ?1, 0, NULL, 2, ?2, printf('%.64d', 0))
    )sql",
                                {file_id, text});
    ASSERT_TRUE(chunk) << chunk.error().to_string();
  }
};

// Every shape of run, searched with its unit typed one to four characters long (the LIKE path
// for one and two, the full-text path for three and four): the run's document or file is found,
// its excerpt is within the path's bound and cut from the text, and so is every other excerpt.
// Before the excerpts were bounded, a run of this size took seconds for each full-text query and
// answered excerpts of hundreds of thousands of characters.
TEST_F(SearchRuns, EveryShapeIsFoundWithBoundedExcerpts) {
  constexpr std::size_t kRun = 20'000;
  enum class Place { Block, Title, Chunk };
  struct Shape {
    const char* name;
    std::string unit;
    Place place;
    std::string text;  // the block, title or chunk holding the run
  };
  // Holds none of the units below.
  const std::string kFiller = "some other text";
  const std::string ordinary_start = "Notes from the meeting. The plan for the next quarter: ";
  const std::string ordinary_end = " and then the rest of the notes, line after line.";
  const std::vector<Shape> shapes = {
      {"one Latin character", "z", Place::Block, run_of("z", kRun)},
      {"CJK laughter", "哈", Place::Block, run_of("哈", kRun)},
      {"dash rule", "-", Place::Block, run_of("-", kRun)},
      {"equals rule", "=", Place::Block, run_of("=", kRun)},
      {"two-character pair", "ab", Place::Block, run_of("ab", kRun)},
      {"run inside ordinary text", "k", Place::Block,
       ordinary_start + run_of("k", kRun) + ordinary_end},
      {"run in a title", "q", Place::Title, "Title " + run_of("q", kRun) + " end"},
      {"run in a source chunk", ".", Place::Chunk, run_of(".", kRun)},
  };
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const Shape& shape = shapes[i];
    const std::string id = "run" + std::to_string(i);
    switch (shape.place) {
      case Place::Block:
        add_document({.id = id, .title = "other", .paragraphs = {kFiller, shape.text}});
        break;
      case Place::Title:
        add_document({.id = id, .title = shape.text, .paragraphs = {kFiller}});
        break;
      case Place::Chunk:
        add_source_chunk(id, shape.text);
        break;
    }
  }

  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const Shape& shape = shapes[i];
    const std::string id = "run" + std::to_string(i);
    for (std::size_t length = 1; length <= 4; ++length) {
      const std::string query = run_of(shape.unit, length);
      SCOPED_TRACE(std::string(shape.name) + ", query \"" + query + "\"");
      const bool full_text = length >= kMinFullTextTermChars;
      const std::vector<WorkspaceSearchHit> hits = search(query);
      const WorkspaceSearchHit* found = nullptr;
      for (const WorkspaceSearchHit& hit : hits) {
        if (hit.document_id == id || hit.source_file_id == id) found = &hit;
        EXPECT_LE(chars(hit.excerpt), full_text ? kFullTextExcerptChars : kLikeExcerptChars)
            << hit.excerpt.substr(0, 100);
      }
      ASSERT_NE(found, nullptr);
      EXPECT_NE(found->excerpt.find(query), std::string::npos) << found->excerpt;
      EXPECT_TRUE(is_piece_of(found->excerpt, shape.text));
      switch (shape.place) {
        case Place::Block:
          EXPECT_EQ(found->block_id, id + "-b1");
          break;
        case Place::Title:
          EXPECT_EQ(found->block_id, std::nullopt);
          break;
        case Place::Chunk:
          EXPECT_EQ(found->source_chunk_id, id + "-c0");
          break;
      }
    }
  }
}

// Over ordinary text the excerpts are exactly what snippet() gives: the same window, chosen by
// the same scores (phrases, repeats, sentence starts after "." and ":"), centred the same way.
TEST_F(SearchRuns, ExcerptsOfOrdinaryTextAreSnippets) {
  const std::vector<std::string> words = {
      "apple",  "orange", "grape", "melon", "数据表", "苹果园", "香蕉林", "word.", "end:",
      "needle", "alpha",  "beta",  "gamma", "delta.", "Zeta:",  "x",      "\n\n",  "  ",
  };
  std::mt19937 random(11);
  for (int d = 0; d < 60; ++d) {
    std::vector<std::string> paragraphs;
    for (int b = 0; b < 4; ++b) {
      std::string text;
      const int n = 1 + static_cast<int>(random() % 90);
      for (int w = 0; w < n; ++w) {
        text += words[random() % words.size()];
        text += random() % 6 == 0 ? ". " : " ";
      }
      paragraphs.push_back(text);
    }
    std::string title = words[random() % words.size()] + " " + words[random() % words.size()];
    add_document({.id = "d" + std::to_string(d), .title = title, .paragraphs = paragraphs});
  }
  const char* const expressions[] = {
      R"(body : ("apple"))",      R"(body : ("needle" AND "melon"))",
      R"(body : ("数据表"))",     R"(body : ("grape" AND "apple" AND "orange"))",
      R"(body : ("ord. "))",      R"(body : ("end:"))",
      R"(body : ("alpha beta"))", R"(body : ("ple" AND "ang"))",
      R"(title : ("apple"))",     R"(title : ("eta"))",
  };
  int compared = 0;
  for (const char* expression : expressions) {
    SCOPED_TRACE(expression);
    const int column = expression[0] == 't' ? 4 : 5;
    const std::string sql =
        "SELECT snippet(workspace_search, " + std::to_string(column) +
        ", '', '', ' \u2026 ', 28), workspace_excerpt(workspace_search, " + std::to_string(column) +
        ", ' \u2026 ', 28) FROM workspace_search WHERE workspace_search MATCH ?1";
    auto rows = conn().query_all(
        sql, {expression},
        [](const Row& row) -> std::expected<std::pair<std::string, std::string>, SqliteError> {
          auto snippet = ORBEL_TRY(row.column_text(0));
          auto ours = ORBEL_TRY(row.column_text(1));
          return std::pair{std::move(snippet), std::move(ours)};
        });
    ASSERT_TRUE(rows) << rows.error().to_string();
    for (const auto& [snippet, ours] : *rows) {
      EXPECT_EQ(ours, snippet);
      ++compared;
    }
  }
  EXPECT_GT(compared, 300);
}

// Matches that overlap in characters but not in tokens ("aaa" twice in "aaaa", two terms
// sharing letters) made snippet() copy the rest of the text again for each of them; the
// excerpt is the window's text, once.
TEST_F(SearchRuns, OverlappingMatchesGiveTheWindowOnce) {
  struct Case {
    const char* name;
    std::string body;
    std::string query;
    std::string excerpt;
  };
  const std::string e(kEllipsis);
  const Case cases[] = {
      {"short text, whole", "say aaaa now", "aaa", "say aaaa now"},
      {"centred on the two matches", repeat("x", 100) + "aaaa" + repeat("y", 100), "aaa",
       e + repeat("x", 13) + "aaaa" + repeat("y", 13) + e},
      {"two terms sharing letters, from the sentence start",
       "one two three four five six seven eight nine ten. eleven twelve abcd thirteen fourteen "
       "fifteen sixteen",
       "abc bcd", e + "eleven twelve abcd thirteen fo" + e},
      {"laughter after a colon", "ha ha hahaha: " + repeat("ha", 20) + " the end", "hah",
       "ha ha hahaha: " + repeat("ha", 8) + e},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_document({.id = "doc", .title = "t", .paragraphs = {c.body}});
    const auto hits = search(c.query);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].excerpt, c.excerpt);
    exec("DELETE FROM blocks WHERE document_id = 'doc'; DELETE FROM documents WHERE id = 'doc';");
  }
}

// A title is its own excerpt up to 180 characters; a longer one is cut as the path cuts
// bodies: around the matches with ellipses (full text), or 180 characters from 50 before the
// first term (LIKE). The hit's title stays whole.
TEST_F(SearchRuns, LongTitlesAreCutInTheExcerptOnly) {
  const std::string at_limit = repeat("t", 171) + " needle12";  // 180 characters
  const std::string over = repeat("t", 172) + " needle12";      // 181
  const std::string long_title = repeat("t", 400) + " needle12 " + repeat("u", 400);
  const std::string e(kEllipsis);
  struct Case {
    const char* name;
    const std::string& title;
    std::string query;
    std::string excerpt;
  };
  const Case cases[] = {
      {"180 characters, full text", at_limit, "needle12", at_limit},
      {"180 characters, LIKE", at_limit, "needle12 n", at_limit},
      // The window reaches the end: no ellipsis there.
      {"181 characters, full text", over, "needle12", e + repeat("t", 21) + " needle12"},
      {"181 characters, LIKE", over, "needle12 n", repeat("t", 49) + " needle12"},
      {"long, full text", long_title, "needle12",
       e + repeat("t", 10) + " needle12 " + repeat("u", 10) + e},
      {"long, LIKE", long_title, "needle12 n", repeat("t", 49) + " needle12 " + repeat("u", 121)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_document({.id = "doc", .title = c.title});
    const auto hits = search(c.query);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].title, c.title);
    EXPECT_EQ(hits[0].excerpt, c.excerpt);
    exec("DELETE FROM documents WHERE id = 'doc';");
  }
}

// A search that runs past its CPU bound fails as a failed statement does and leaves the
// connection as it was: the next search, without the limit, answers.
TEST_F(SearchRuns, SearchPastItsTimeLimitFailsAndTheConnectionServesOn) {
  for (int d = 0; d < 50; ++d) {
    add_document({.id = "d" + std::to_string(d),
                  .title = "report " + std::to_string(d),
                  .paragraphs = {"quarterly figures", "more figures"}});
  }
  for (const auto& [query, plan] :
       {std::pair{"figures", LikePlan::Automatic}, std::pair{"fi", LikePlan::Scan},
        std::pair{"fi", LikePlan::Automatic}}) {
    SCOPED_TRACE(query);
    auto expired = search_workspace_index(repo(), workspace(), query, std::nullopt, false, plan, 0);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().kind, StorageError::Kind::Sqlite);
    EXPECT_EQ(expired.error().sqlite.code, SQLITE_INTERRUPT) << expired.error().debug_string();
    EXPECT_TRUE(is_search_time_limit(expired.error()));
    auto answered = search_workspace_index(repo(), workspace(), query, std::nullopt, false, plan);
    ASSERT_TRUE(answered) << answered.error().debug_string();
    EXPECT_EQ(answered->size(), 30u);
  }
  // The repository takes writes again.
  add_document({.id = "after", .title = "after", .paragraphs = {"figures"}});
  EXPECT_EQ(search("figures").size(), 30u);
}

// Whether a statement that MATCHes the full-text index (or its gram index) is running on `conn`.
bool index_statement_running(Connection& conn) {
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(conn.raw(), nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(conn.raw(), stmt)) {
    if (!sqlite3_stmt_busy(stmt)) continue;
    std::string sql = sqlite3_sql(stmt);
    std::transform(sql.begin(), sql.end(), sql.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (sql.find("workspace_search") != std::string::npos &&
        sql.find("match") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Clocks that stand still until a statement matching the index runs on `conn`; from then on an
// hour passes at every look, all of it on a core for a `busy` thread and none of it for one that
// is blocked or descheduled.
class IndexStatementClocks : public RunTimeClocks {
 public:
  IndexStatementClocks(Connection& conn, bool busy) : conn_(conn), busy_(busy) {}
  void inside_statement() noexcept override {
    inside = inside || index_statement_running(conn_);
    if (inside) now_ += 3'600'000'000'000;
  }
  std::int64_t wall_nanos() noexcept override { return now_; }
  std::int64_t cpu_nanos() noexcept override { return busy_ ? now_ : 0; }
  int instructions_per_look() const noexcept override { return 10; }

  bool inside = false;

 private:
  Connection& conn_;
  bool busy_;
  std::int64_t now_ = 0;
};

// The bound counts the search's CPU time from inside its running statements: a busy search is
// stopped there, one whose thread only waits answers, and either way the connection serves on.
TEST_F(SearchRuns, TheCpuBoundStopsABusySearchInsideItsStatementAndNeverAWaitingOne) {
  for (int d = 0; d < 50; ++d) {
    add_document({.id = "d" + std::to_string(d),
                  .title = "report " + std::to_string(d),
                  .paragraphs = {"quarterly figures", "more figures"}});
  }
  for (const char* query : {"figures", "fi"}) {
    for (const bool busy : {true, false}) {
      SCOPED_TRACE(std::string(query) + (busy ? ", busy" : ", waiting"));
      IndexStatementClocks clocks(conn(), busy);
      auto result = search_workspace_index(conn(), workspace(), query, std::nullopt, false,
                                           {.cpu_limit_milliseconds = 1000, .clocks = &clocks});
      EXPECT_TRUE(clocks.inside);
      if (busy) {
        ASSERT_FALSE(result);
        EXPECT_TRUE(is_search_time_limit(result.error())) << result.error().debug_string();
      } else {
        ASSERT_TRUE(result) << result.error().debug_string();
        EXPECT_EQ(result->size(), 30u);
      }
      EXPECT_FALSE(conn().in_transaction());
      EXPECT_EQ(must(search_workspace_entries(conn(), workspace(), query, std::nullopt)).size(),
                30u);
    }
  }
}

}  // namespace
}  // namespace orbel::storage
