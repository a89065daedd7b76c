#include "orbel/storage/documents/search.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "../support/workspace_fixture.hpp"

namespace orbel::storage {
namespace {

using testing::at;
using testing::DocumentSpec;
using testing::must;
using Ids = std::vector<std::string>;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

class Search : public testing::WorkspaceFixture {
 protected:
  std::vector<WorkspaceSearchHit> search(std::string_view query,
                                         std::optional<std::uint64_t> limit = std::nullopt) {
    return must(search_workspace_entries(repo(), workspace(), query, limit), query);
  }

  // The document of each hit, in order.
  Ids documents(std::string_view query) {
    Ids ids;
    for (const WorkspaceSearchHit& hit : search(query))
      ids.push_back(hit.document_id.value_or("?"));
    return ids;
  }

  void index_row(std::string_view kind, std::string_view entity, std::string_view container,
                 std::string_view title, std::string_view body, std::string_view location,
                 std::string_view updated_at = "2025-03-01T00:00:00.000000000Z") {
    auto inserted = conn().execute(
        "INSERT INTO workspace_search (workspace_id, result_kind, entity_id, container_id, title, "
        "body, location, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {workspace(), kind, entity, container, title, body, location, updated_at});
    ASSERT_TRUE(inserted) << inserted.error().to_string();
    // Its grams, as the upgrade that adds the gram index gives the rows it finds.
    auto grams = conn().execute(
        "INSERT INTO workspace_search_grams (rowid, text) SELECT id, CASE WHEN c1 IN "
        "('document', 'source') THEN c4 ELSE c5 END FROM workspace_search_content "
        "WHERE c1 = ?1 AND c2 = ?2",
        {kind, entity});
    ASSERT_TRUE(grams) << grams.error().to_string();
  }

  // A hit as the comparisons with the one-statement reference see it: kind, document or file,
  // block or chunk, excerpt, updated_at.
  using Hit = std::tuple<std::string, std::string, std::string, std::string, std::string>;

  // The one-statement reference's answer for `terms`.
  std::vector<Hit> reference(const std::vector<std::string_view>& terms, std::int64_t limit,
                             bool documents_only) {
    std::string joined;
    for (auto term : terms)
      joined += (joined.empty() ? "\"" : " AND \"") + std::string(term) + "\"";
    auto rows = conn().query_all(
        full_text_search_statement(documents_only),
        {"title : (" + joined + ")", "body : (" + joined + ")", workspace(), limit},
        [](const Row& row) -> std::expected<Hit, SqliteError> {
          std::array<std::string, 7> c;
          for (int i = 0; i < 7; ++i) c[static_cast<std::size_t>(i)] = *row.column_text(i);
          const bool body = c[0] == "document_block" || c[0] == "source_chunk";
          return Hit{c[0], body ? c[2] : c[1], body ? c[1] : "", c[5], c[6]};
        });
    if (!rows) throw std::runtime_error(rows.error().to_string());
    return *rows;
  }

  // The search's answer for `query`.
  std::vector<Hit> full_text_hits(std::string_view query, std::int64_t limit, bool documents_only) {
    std::vector<Hit> out;
    for (const WorkspaceSearchHit& hit : must(search_workspace_index(
             repo(), workspace(), query, static_cast<std::uint64_t>(limit), documents_only))) {
      const bool document = hit.kind == WorkspaceSearchHitKind::Document;
      const auto& part = document ? hit.block_id : hit.source_chunk_id;
      const std::string kind =
          document ? (part ? "document_block" : "document") : (part ? "source_chunk" : "source");
      out.push_back(Hit{kind, *(document ? hit.document_id : hit.source_file_id), part.value_or(""),
                        hit.excerpt, hit.updated_at});
    }
    return out;
  }
};

TEST_F(Search, QueryBounds) {
  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> error;  // InvalidData message; none: accepted
  };
  Ids sixteen(16, "abc");
  std::string terms16;
  for (const auto& t : sixteen) terms16 += t + " ";
  const Case cases[] = {
      {"spaces only", " \t\u3000 ", std::nullopt},
      {"512 bytes", repeat("a", 512), std::nullopt},
      {"513 bytes", repeat("a", 513), "workspace search query is invalid or too long"},
      {"170 Chinese characters (510 bytes)", repeat("记", 170), std::nullopt},
      {"171 Chinese characters (513 bytes)", repeat("记", 171),
       "workspace search query is invalid or too long"},
      {"surrounding space does not count", "  " + repeat("a", 512) + "\n", std::nullopt},
      {"NUL", std::string("ab\0cd", 5), "workspace search query is invalid or too long"},
      {"16 terms", terms16, std::nullopt},
      {"17 terms", terms16 + "abc", "workspace search query has too many terms"},
      {"17 short terms", repeat("a ", 17), "workspace search query has too many terms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hits = search_workspace_entries(repo(), workspace(), c.query, std::nullopt);
    if (c.error) {
      ASSERT_FALSE(hits);
      EXPECT_EQ(hits.error(), StorageError::invalid_data(*c.error));
    } else {
      ASSERT_TRUE(hits) << hits.error().debug_string();
      EXPECT_TRUE(hits->empty());
    }
  }
  // The workspace is looked up before the query is looked at.
  auto unknown = search_workspace_entries(repo(), "nope", "   ", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), StorageError::not_found("workspace", "nope"));
}

TEST_F(Search, LimitIsClamped) {
  for (int i = 0; i < 120; ++i) {
    add_document({.id = "d" + std::to_string(1000 + i), .title = "common title"});
  }
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t hits;
  };
  for (const Case& c : {Case{std::nullopt, 30}, Case{0, 1}, Case{7, 7}, Case{1000, 100}}) {
    SCOPED_TRACE(c.limit.value_or(99999));
    EXPECT_EQ(search("common", c.limit).size(), c.hits);    // full-text path
    EXPECT_EQ(search("common t", c.limit).size(), c.hits);  // LIKE path
  }
}

TEST_F(Search, FullTextRanksByRelevanceAndLikeByRecency) {
  add_document({.id = "titled", .title = "项目计划", .updated_at = at(1)});
  add_document({.id = "bodied",
                .title = "周报",
                .paragraphs = {"本周的项目计划与进度"},
                .updated_at = at(2)});
  // Title matches weigh four times body matches.
  EXPECT_EQ(documents("项目计划"), (Ids{"titled", "bodied"}));
  // A two-character term sends the whole query through LIKE: newest first.
  EXPECT_EQ(documents("项目计划 项"), (Ids{"bodied", "titled"}));
  EXPECT_EQ(documents("计划"), (Ids{"bodied", "titled"}));
  // Two Chinese characters through LIKE still find the Inbox title.
  auto inbox = search("记录");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].document_id, repo().inbox_document_id());
  // A trigram query of two letters finds nothing, the LIKE path does (ASCII case folding).
  add_document({.id = "latin", .title = "Ok", .paragraphs = {"Xy and more"}, .updated_at = at(3)});
  EXPECT_EQ(documents("xY"), (Ids{"latin"}));
}

TEST_F(Search, HitFields) {
  const core::Document doc = add_document({.id = "doc",
                                           .title = "Quarterly review",
                                           .paragraphs = {"nothing here"},
                                           .updated_at = at(4, 5)});
  auto hits = search("quarterly");
  ASSERT_EQ(hits.size(), 1u);
  const WorkspaceSearchHit expected{WorkspaceSearchHitKind::Document,
                                    "doc",
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    "Quarterly review",
                                    "文档标题",
                                    "Quarterly review",
                                    "2025-03-01T00:00:04.000000005Z"};
  EXPECT_EQ(hits[0], expected);

  auto block = search("nothing");
  ASSERT_EQ(block.size(), 1u);
  EXPECT_EQ(block[0].block_id, doc.blocks[0].id);
  EXPECT_EQ(block[0].document_id, "doc");
  EXPECT_EQ(block[0].location, "文档正文");
  EXPECT_EQ(block[0].excerpt, "nothing here");
  EXPECT_EQ(block[0].title, "Quarterly review");
}

TEST_F(Search, Excerpts) {
  const std::string body = repeat("x", 100) + "Ab" + repeat("y", 200);
  add_document({.id = "long", .title = "t", .paragraphs = {body}});
  // LIKE: 180 characters from 50 before the first term (found case-insensitively).
  auto like = search("aB");
  ASSERT_EQ(like.size(), 1u);
  EXPECT_EQ(like[0].excerpt, repeat("x", 50) + "Ab" + repeat("y", 128));

  // Near the start the excerpt begins at the first character; counts are in characters.
  add_document({.id = "cjk", .title = "t", .paragraphs = {"中文" + repeat("字", 300)}});
  auto cjk = search("中文");
  ASSERT_EQ(cjk.size(), 1u);
  EXPECT_EQ(cjk[0].excerpt, "中文" + repeat("字", 178));

  // Full text: a snippet of the body, cut with " … ".
  std::string words;
  for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
  add_document({.id = "words", .title = "t", .paragraphs = {words + "needle " + words}});
  auto fts = search("needle");
  ASSERT_EQ(fts.size(), 1u);
  EXPECT_NE(fts[0].excerpt.find("needle"), std::string::npos) << fts[0].excerpt;
  EXPECT_NE(fts[0].excerpt.find(" \u2026 "), std::string::npos) << fts[0].excerpt;
  EXPECT_LT(fts[0].excerpt.size(), words.size());
}

TEST_F(Search, LikeTermsAreLiteral) {
  const std::pair<const char*, const char*> blocks[] = {
      {"pct", "rate 100% sure"}, {"zeros", "rate 1000 sure"}, {"under", "key a_b"},
      {"x", "key axb"},          {"slash", "path c\\d"},      {"plain", "path cd"},
  };
  for (auto [id, text] : blocks) add_document({.id = id, .title = "t", .paragraphs = {text}});
  struct Case {
    const char* query;
    Ids hits;
  };
  const Case cases[] = {
      {"0%", {"pct"}},      {"_b", {"under"}},
      {"a_b a", {"under"}},  // the 3-character term joins the LIKE path of the short one
      {"\\d", {"slash"}},   {"c\\", {"slash"}},
      {"%", {"pct"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(documents(c.query), c.hits);
  }
  EXPECT_EQ(escape_like_term("a\\%_b"), "a\\\\\\%\\_b");
}

TEST_F(Search, QuotationMarksStayInsideTheFullTextString) {
  add_document({.id = "quoted", .title = "t", .paragraphs = {"say ab\"cd now"}});
  add_document({.id = "plain", .title = "t", .paragraphs = {"say abcd now"}});
  EXPECT_EQ(documents("ab\"cd"), (Ids{"quoted"}));
  EXPECT_EQ(documents("\"\"\""), (Ids{}));
}

TEST_F(Search, OneHitPerDocument) {
  add_document({.id = "phone",
                .title = "苹果手机评测",
                .paragraphs = {"这是一段很长的文字，里面顺便提到了苹果手机，还有许多别的内容和话题",
                               "苹果手机"},
                .updated_at = at(1)});
  // The better-ranked block stands for the document, also against its title.
  auto hits = search("苹果手机");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].block_id, "phone-b1");
  EXPECT_EQ(hits[0].excerpt, "苹果手机");
  // The LIKE path also keeps a block over the title.
  auto like = search("苹果手机 评");
  ASSERT_EQ(like.size(), 1u);
  EXPECT_EQ(like[0].block_id, std::nullopt);  // only the title holds 评
  auto like_block = search("苹果手机 文");
  ASSERT_EQ(like_block.size(), 1u);
  EXPECT_EQ(like_block[0].block_id, "phone-b0");

  // A block stands for its document even when the title alone would rank higher, and the
  // document then ranks as that block.
  add_document({.id = "quantum",
                .title = "量子计算",
                .paragraphs = {"一段很长的介绍文字里只提到一次量子计算然后继续讲别的事情还有很多"},
                .updated_at = at(2)});
  add_document({.id = "quantum-title", .title = "量子计算", .updated_at = at(1)});
  auto quantum = search("量子计算");
  ASSERT_EQ(quantum.size(), 2u);
  EXPECT_EQ(quantum[0].document_id, "quantum-title");
  EXPECT_EQ(quantum[0].block_id, std::nullopt);
  EXPECT_EQ(quantum[1].block_id, "quantum-b0");
  EXPECT_NE(quantum[1].excerpt, "量子计算");
  auto quantum_like = search("量子计算 量");
  ASSERT_EQ(quantum_like.size(), 2u);
  EXPECT_EQ(quantum_like[0].block_id, "quantum-b0");

  // Many better-ranked blocks of one document do not hide the next document.
  DocumentSpec many{.id = "many", .title = "t", .updated_at = at(3)};
  for (int i = 0; i < 80; ++i) many.paragraphs.push_back("melon");
  add_document(many);
  add_document({.id = "next",
                .title = "t",
                .paragraphs = {"a melon among a great many other words of this block"}});
  auto melon = search("melon", 2);
  ASSERT_EQ(melon.size(), 2u);
  EXPECT_EQ(melon[0].document_id, "many");
  EXPECT_EQ(melon[1].document_id, "next");

  // Terms split between the title and a block match neither.
  add_document({.id = "split", .title = "alpha", .paragraphs = {"beta"}});
  EXPECT_TRUE(search("alpha beta").empty());
  EXPECT_TRUE(search("alp bet").empty());
}

TEST_F(Search, SourcesLegacyLabelsAndInactiveDocuments) {
  // A knowledge file through the table (its trigger indexes it); the other rows straight into
  // the index: a chunk, and rows written with the older location labels.
  exec(R"sql(
    INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format,
        byte_size, content_hash, modified_at, lifecycle, parse_status, local_path, created_at,
        updated_at)
      SELECT 'sf', id, 'budget plan.pdf', 'application/pdf', 'pdf', 1, printf('%.64d', 0),
             '2025-03-01T00:00:00Z', 'workspace_knowledge', 'pending', 'p',
             '2025-03-01T00:00:00Z', '2025-03-01T00:00:00Z'
      FROM workspaces WHERE is_default = 1
  )sql");
  index_row("source_chunk", "chunk", "sf2", "budget 2.pdf", "budget table", "第 3 页");
  index_row("document", "old-doc", "old-doc", "budget archive", "", "页面标题");
  index_row("document_block", "old-block", "old-doc2", "x", "budget note", "页面正文");
  add_document({.id = "gone", .title = "budget gone", .status = core::DocumentStatus::Archived});

  for (const char* query : {"budget", "budget b"}) {
    SCOPED_TRACE(query);
    auto hits = search(query);
    ASSERT_EQ(hits.size(), 4u);
    for (const auto& hit : hits) {
      EXPECT_NE(hit.document_id, "gone");
      if (hit.source_file_id == "sf") {
        EXPECT_EQ(hit.kind, WorkspaceSearchHitKind::Source);
        EXPECT_EQ(hit.source_chunk_id, std::nullopt);
        EXPECT_EQ(hit.document_id, std::nullopt);
        EXPECT_EQ(hit.location, "工作区资料");
      } else if (hit.source_file_id == "sf2") {
        EXPECT_EQ(hit.source_chunk_id, "chunk");
        EXPECT_EQ(hit.location, "第 3 页");
      } else if (hit.document_id == "old-doc") {
        EXPECT_EQ(hit.location, "文档标题");
      } else {
        EXPECT_EQ(hit.document_id, "old-doc2");
        EXPECT_EQ(hit.block_id, "old-block");
        EXPECT_EQ(hit.location, "文档正文");
      }
    }
    auto discovered = must(search_workspace_for_discovery(repo(), workspace(), query, 16));
    EXPECT_EQ(discovered.size(), 2u);
    for (const auto& hit : discovered) EXPECT_EQ(hit.kind, WorkspaceSearchHitKind::Document);
  }
}

// The full-text path merges ranked matches instead of running its one statement; both must
// answer the same hits in the same order. A small vocabulary makes titles and blocks share
// terms, a second workspace and source rows share the index, and limits cut through ties.
TEST_F(Search, FullTextPathAnswersWhatTheOneStatementAnswers) {
  const std::vector<std::string> words = {"苹果园", "香蕉林", "apple", "orange",
                                          "grape",  "数据表", "melon", "葡萄干"};
  std::mt19937 random(7);
  auto pick = [&](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      if (!text.empty()) text += ' ';
      text += words[random() % words.size()];
    }
    return text;
  };
  add_workspace("w2");
  int unique = 0;
  for (int d = 0; d < 60; ++d) {
    DocumentSpec spec{.id = "d" + std::to_string(d), .title = pick(1 + d % 3)};
    for (int b = 0; b < 1 + d % 5; ++b) {
      // A unique word per block keeps blocks of one document apart in rank.
      spec.paragraphs.push_back(pick(1 + (d + b) % 4) + " u" + std::to_string(unique++) + "x");
    }
    spec.updated_at = at(d % 7);  // equal times across documents
    if (d % 9 == 4) spec.status = core::DocumentStatus::Archived;
    if (d % 11 == 3) spec.workspace_id = "w2";
    add_document(spec);
  }
  for (int f = 0; f < 6; ++f) {
    const std::string id = "sf" + std::to_string(f);
    const std::string name = pick(2) + ".pdf";
    index_row("source", id, id, name, "", "工作区资料");
    for (int c = 0; c < 3; ++c) {
      index_row("source_chunk", id + "c" + std::to_string(c), id, name,
                pick(3) + " k" + std::to_string(unique++) + "x", "第 1 页");
    }
  }

  int compared = 0;
  for (int q = 0; q < 40; ++q) {
    const std::string query = pick(1 + q % 3);
    const auto terms = split_search_terms(query);
    for (std::int64_t limit : {1, 3, 10, 100}) {
      for (bool documents_only : {false, true}) {
        SCOPED_TRACE(query + " limit " + std::to_string(limit) +
                     (documents_only ? " documents only" : ""));
        const auto expected = reference(terms, limit, documents_only);
        EXPECT_EQ(full_text_hits(query, limit, documents_only), expected);
        compared += static_cast<int>(expected.size());
      }
    }
  }
  EXPECT_GT(compared, 1000);  // the corpus gives the queries something to find
}

// A term in more titles than the search probes lists the title rows of the index instead, in
// the order of their kinds and entities, which the ranking must have in rowid order. Entity ids
// here run in another order than the rows were written, and source files come between documents.
TEST_F(Search, TitleRowsListedPastTheProbeAnswerWhatTheOneStatementAnswers) {
  const std::int64_t titles = kMaxProbedTitleMatches + 300;
  exec("BEGIN IMMEDIATE");
  for (std::int64_t i = 0; i < titles; ++i) {
    std::string id = std::to_string((i * 7919) % titles);
    id = "t" + std::string(6 - id.size(), '0') + id;
    // Titles of a few dozen lengths, some with a second common word; the rows that tie in rank
    // are apart in time (rows equal in both are ordered apart from the reference).
    std::string title = "common " + std::string(static_cast<std::size_t>(1 + i % 37), 'z');
    if (i % 3 == 0) title += " shared";
    const std::string updated_at = stored_timestamp_text(testing::at(i));
    const bool document = i % 2 == 0;
    index_row(document ? "document" : "source", id, id, title, "",
              document ? "文档标题" : "工作区资料", updated_at);
    if (i % 10 < 2) {
      index_row(document ? "document_block" : "source_chunk", id + "p", id, title,
                "common words in a body " + std::string(static_cast<std::size_t>(1 + i % 23), 'y'),
                document ? "文档正文" : "第 1 页", updated_at);
    }
  }
  exec("COMMIT");
  ASSERT_GT(count("SELECT count(*) FROM workspace_search WHERE workspace_search MATCH "
                  "'title : \"common\"'"),
            kMaxProbedTitleMatches);

  int compared = 0;
  for (std::string_view query : {"common", "mmo zzz", "shared common"}) {
    const auto terms = split_search_terms(query);
    for (std::int64_t limit : {1, 30, 100}) {
      for (bool documents_only : {false, true}) {
        SCOPED_TRACE(std::string(query) + " limit " + std::to_string(limit) +
                     (documents_only ? " documents only" : ""));
        const auto expected = reference(terms, limit, documents_only);
        EXPECT_EQ(full_text_hits(query, limit, documents_only), expected);
        compared += static_cast<int>(expected.size());
      }
    }
  }
  EXPECT_GT(compared, 500);
}

// The LIKE path's plans against the scan of every row, over a corpus of the texts short terms
// are typed for: Chinese, Japanese, Korean, Latin in mixed case and mixed text, terms at the
// edges of titles and blocks, LIKE's special characters, text behind a NUL,
// archived and deleted documents, several workspaces, source files and their chunks, and
// documents and files that tie on updated_at.
class ShortTermSearch : public Search {
 protected:
  void SetUp() override {
    add_document({.id = "zh1",
                  .title = "量子力学笔记",
                  .paragraphs = {"量子纠缠是一种现象", "纠缠态与测量", "子"},
                  .updated_at = at(10)});
    add_document({.id = "zh2",
                  .title = "会议纪要",
                  .paragraphs = {"讨论量子计算的预算", "人员安排与分工"},
                  .updated_at = at(10)});  // ties with zh1
    add_document({.id = "zh3", .title = "量子", .paragraphs = {"标题即词"}, .updated_at = at(9)});
    add_document({.id = "ja",
                  .title = "日本語のメモ",
                  .paragraphs = {"東京で量子の話を聞いた", "ひらがなとカタカナ"},
                  .updated_at = at(8)});
    add_document({.id = "ko",
                  .title = "한국어 문서",
                  .paragraphs = {"양자 얽힘에 대한 설명", "회의록 한국"},
                  .updated_at = at(7)});
    add_document({.id = "latin",
                  .title = "Quantum Notes",
                  .paragraphs = {"AB testing and ab Tests", "Ünïcödé É é", "xy"},
                  .updated_at = at(6)});
    add_document({.id = "mixed",
                  .title = "AI与量子 mixed",
                  .paragraphs = {"GPU算力和AB测试", "100% 完成_率 c:\\路径", "说\"引号\"a\""},
                  .updated_at = at(5)});
    add_document({.id = "edges",
                  .title = "标题尾",
                  .paragraphs = {"正文头", "块尾", "头块", "ab"},
                  .updated_at = at(4)});
    add_document({.id = "archived",
                  .title = "量子归档",
                  .paragraphs = {"归档的量子"},
                  .status = core::DocumentStatus::Archived,
                  .updated_at = at(11)});
    add_document({.id = "deleted",
                  .title = "量子删除",
                  .paragraphs = {"删除的 ab"},
                  .status = core::DocumentStatus::Deleted,
                  .updated_at = at(12)});
    add_workspace("w-other");
    add_document({.id = "elsewhere",
                  .title = "量子 elsewhere",
                  .paragraphs = {"ab 量子"},
                  .updated_at = at(13),
                  .workspace_id = "w-other"});
    // Text behind a NUL, which LIKE does not see.
    exec(R"sql(
      INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json,
                          content_hash, version, created_at, updated_at)
      VALUES ('odd-2', 'latin', 10, '"paragraph"', 'before' || char(0) || '量子', '{}', 'h', 1,
              't', 't');
    )sql");
    const std::string stamp = stored_timestamp_text(at(10));
    auto files = conn().execute(R"sql(
      INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format,
                                byte_size, content_hash, modified_at, lifecycle, parse_status,
                                local_path, created_at, updated_at)
      VALUES ('s1', ?1, '量子报告.pdf', 'application/pdf', 'pdf', 10, printf('%.64c', 'a'), 't',
              'workspace_knowledge', 'pending', 's1.pdf', 't', ?2),
             ('s2', ?1, 'AB notes.md', 'text/markdown', 'markdown', 5, printf('%.64c', 'b'), 't',
              'workspace_knowledge', 'pending', 's2.md', 't', ?3),
             ('s3', ?1, '临时量子.md', 'text/markdown', 'markdown', 5, printf('%.64c', 'c'), 't',
              'temporary', 'pending', 's3.md', 't', ?2)
    )sql",
                                {workspace(), stamp, stored_timestamp_text(at(3))});
    ASSERT_TRUE(files) << files.error().to_string();
    exec(R"sql(
      INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, heading, page_number, text,
                                 content_hash)
      VALUES ('c1', 's1', 0, '摘要', 3, '量子纠缠的实验', printf('%.64c', 'a')),
             ('c2', 's1', 1, NULL, 4, '测量结果 ab', printf('%.64c', 'a')),
             ('c3', 's2', 0, 'Intro', NULL, 'AB and 量子', printf('%.64c', 'a')),
             ('c4', 's3', 0, NULL, NULL, '临时的量子 ab', printf('%.64c', 'a'));
    )sql");
  }

  std::vector<WorkspaceSearchHit> search_with(std::string_view query, std::uint64_t limit,
                                              bool documents_only, LikePlan plan) {
    return must(search_workspace_index(repo(), workspace(), query, limit, documents_only, plan),
                query);
  }
};

TEST_F(ShortTermSearch, EveryPlanAnswersWhatTheScanAnswers) {
  const char* const queries[] = {
      "量子",      "子",      "纠缠",      "量子 纠缠", "量子纠缠 子", "子纠",     "量",
      "の",        "量子の",  "カタ",      "양자",      "한국",        "얽",       "ab",
      "AB",        "Ab 测试", "a",         "X",         "É",           "é",        "ü",
      "尾正",      "题正",    "头块",      "块尾 头",   "%",           "0%",       "_",
      "_率",       "\\",      ":\\",       "c:\\路",    "AI与",        "I与",      "量子 ab",
      "归档",      "删除",    "elsewhere", "量子 el",   "摘要",        "摘要\n量", "报告",
      ".pdf",      "md",      "临时",      "测量",      "A子",         "before",   "e量",
      "文档 量子", "qu an",   "\"",        "a\" 子",    "引号",
  };
  int hits = 0;
  for (const char* query : queries) {
    for (std::uint64_t limit : {1, 2, 30}) {
      for (bool documents_only : {false, true}) {
        SCOPED_TRACE(std::string(query) + " limit " + std::to_string(limit) +
                     (documents_only ? " documents only" : ""));
        const auto expected = search_with(query, limit, documents_only, LikePlan::Scan);
        hits += static_cast<int>(expected.size());
        for (LikePlan plan : {LikePlan::Automatic, LikePlan::Grams, LikePlan::Recent}) {
          SCOPED_TRACE(static_cast<int>(plan));
          EXPECT_EQ(search_with(query, limit, documents_only, plan), expected);
        }
      }
    }
  }
  EXPECT_GT(hits, 200);
}

// The triggers give every index row its document's updated_at; rows stamped otherwise (here
// by hand) are ranked by their own stamp. The ranking of the candidates follows the scan there
// too. The walk, which takes a group's first matching row, hands over to that ranking when it
// meets such a row as a hit (with limit 30 it meets every group of this corpus); rows it never
// reads it cannot know of.
TEST_F(ShortTermSearch, PlansFollowTheScanOverRowsStampedApartFromTheirDocument) {
  auto restamp = [&](std::string_view block, int seconds) {
    auto done = conn().execute(
        "UPDATE workspace_search_content SET c7 = ?1 WHERE c1 = 'document_block' AND c2 = ?2",
        {stored_timestamp_text(at(seconds)), block});
    ASSERT_TRUE(done) << done.error().to_string();
  };
  auto expect_plan = [&](LikePlan plan, std::initializer_list<std::uint64_t> limits) {
    for (const char* query : {"子", "纠缠", "量子", "测量", "量子 纠缠", "の"}) {
      for (std::uint64_t limit : limits) {
        SCOPED_TRACE(std::string(query) + " limit " + std::to_string(limit) + " plan " +
                     std::to_string(static_cast<int>(plan)));
        EXPECT_EQ(search_with(query, limit, false, plan),
                  search_with(query, limit, false, LikePlan::Scan));
      }
    }
  };
  restamp("ja-b0", 20);  // an older document's first matching row, now the newest row
  expect_plan(LikePlan::Grams, {1, 2, 30});
  expect_plan(LikePlan::Automatic, {1, 2, 30});
  expect_plan(LikePlan::Recent, {30});
  EXPECT_EQ(search_with("量子", 30, false, LikePlan::Recent).front().block_id, "ja-b0");
  // A later matching row newer than the first one of its document.
  restamp("ja-b0", 8);
  restamp("zh1-b2", 30);
  expect_plan(LikePlan::Grams, {1, 2, 30});
  EXPECT_EQ(search_with("子", 30, false, LikePlan::Grams).front().block_id, "zh1-b2");
}

TEST_F(ShortTermSearch, ScanAnswersPinned) {
  // The reference itself: ties broken inside a document by the lowest rowid, between groups
  // documents before sources and then by id.
  auto ids = [&](std::string_view query) {
    Ids out;
    for (const WorkspaceSearchHit& hit : search_with(query, 30, false, LikePlan::Scan)) {
      out.push_back(hit.block_id          ? *hit.block_id
                    : hit.source_chunk_id ? *hit.source_chunk_id
                    : hit.document_id     ? *hit.document_id
                                          : *hit.source_file_id);
    }
    return out;
  };
  EXPECT_EQ(ids("量子"), (Ids{"zh1-b0", "zh2-b0", "c1", "zh3", "ja-b0", "mixed", "c3"}));
  EXPECT_EQ(ids("ab"), (Ids{"c2", "latin-b0", "mixed-b0", "edges-b3", "c3"}));
  EXPECT_EQ(ids("é"), (Ids{"latin-b1"}));  // only ASCII letters fold
  EXPECT_EQ(ids("题正"), Ids{});           // no match across title and body
  EXPECT_EQ(ids("_率"), (Ids{"mixed-b1"}));
  EXPECT_EQ(ids("before"), (Ids{"odd-2"}));
  EXPECT_EQ(ids("e量"), Ids{});  // LIKE stops at the NUL
}

TEST(SearchTerms, SplitAtRunsOfWhiteSpace) {
  using Views = std::vector<std::string_view>;
  EXPECT_EQ(split_search_terms("a  b\u3000c\u00a0\td"), (Views{"a", "b", "c", "d"}));
  EXPECT_EQ(split_search_terms("词\u2003语"), (Views{"词", "语"}));
  EXPECT_EQ(split_search_terms("\xff\xfe x"), (Views{"\xff\xfe", "x"}));
}

}  // namespace
}  // namespace orbel::storage
