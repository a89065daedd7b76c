// Workspace search over the trigram full-text index: the full-text path (bm25, excerpts cut
// around the matches) and the LIKE path for queries with a term too short for trigrams.

#include "orbel/storage/documents/search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "orbel/core/base/text.hpp"
#include "orbel/storage/database/workspace_records.hpp"
#include "orbel/storage/sqlite/search_ranks.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"

namespace orbel::storage {

namespace {

constexpr std::string_view kQueryInvalid = "workspace search query is invalid or too long";
constexpr std::string_view kTooManyTerms = "workspace search query has too many terms";

// One row of the index as the statements answer it, columns in this order.
constexpr std::string_view kHitColumns =
    "result_kind, entity_id, container_id, title, location, excerpt, updated_at";

// The groups of "one hit per document, one per source file", and the preference for a block or
// chunk row over the title row inside a group. Shared by both paths.
constexpr std::string_view kGroupSide =
    "CASE WHEN result_kind IN ('document', 'document_block') THEN 0 ELSE 1 END";
constexpr std::string_view kGroupEntity =
    "CASE WHEN result_kind IN ('document', 'source') THEN entity_id ELSE container_id END";
constexpr std::string_view kBodyRowsFirst =
    "CASE WHEN result_kind IN ('document_block', 'source_chunk') THEN 0 ELSE 1 END";

// Title weight 4, body weight 1, nothing for the unindexed columns (in the table's order:
// workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at). Every
// ranking of the search takes them from here: the title side's ranks must equal bm25()'s.
#define ORBEL_SEARCH_WEIGHTS "0.0, 0.0, 0.0, 0.0, 4.0, 1.0, 0.0, 0.0"
constexpr std::string_view kBm25 = "bm25(workspace_search, " ORBEL_SEARCH_WEIGHTS ")";

// A full-text excerpt of the body (column 5) or the title (column 4): at most 28 tokens around
// the best-scored matches, " … " where the text was cut. snippet() would choose the same, but
// costs the square of the matches and over overlapping ones copies the whole text again and
// again (sqlite/search_excerpt.cpp).
constexpr std::string_view kBodyExcerpt =
    "workspace_excerpt(workspace_search, 5, ' \xE2\x80\xA6 ', 28)";
constexpr std::string_view kTitleExcerpt =
    "workspace_excerpt(workspace_search, 4, ' \xE2\x80\xA6 ', 28)";

// The title of a title row is its excerpt while it has at most this many characters (as
// SQLite's length() counts them); a longer one is cut as the path cuts bodies, so that the
// excerpt does not grow with the title.
constexpr std::int64_t kWholeTitleChars = 180;

// The full-text path as one statement (see `full_text_search_statement`).
std::string build_fts_statement(bool documents_only) {
  const std::string_view title_kinds = documents_only ? "'document'" : "'document', 'source'";
  const std::string_view body_kinds =
      documents_only ? "'document_block'" : "'document_block', 'source_chunk'";
  std::string sql;
  sql += "WITH matches AS (SELECT result_kind, entity_id, container_id, title, location, ";
  sql += "CASE WHEN length(title) <= ";
  sql += std::to_string(kWholeTitleChars);
  sql += " THEN title ELSE ";
  sql += kTitleExcerpt;
  sql += " END AS excerpt, updated_at, ";
  sql += kBm25;
  sql += " AS score FROM workspace_search WHERE workspace_search MATCH ?1 ";
  sql += "AND workspace_id = ?3 AND result_kind IN (";
  sql += title_kinds;
  sql += ") UNION ALL SELECT result_kind, entity_id, container_id, title, location, ";
  sql += kBodyExcerpt;
  sql += " AS excerpt, updated_at, ";
  sql += kBm25;
  sql += " AS score FROM workspace_search WHERE workspace_search MATCH ?2 ";
  sql += "AND workspace_id = ?3 AND result_kind IN (";
  sql += body_kinds;
  sql += ")), ranked AS (SELECT ";
  sql += kHitColumns;
  sql += ", score, ROW_NUMBER() OVER (PARTITION BY ";
  sql += kGroupSide;
  sql += ", ";
  sql += kGroupEntity;
  sql += " ORDER BY ";
  sql += kBodyRowsFirst;
  sql += ", score, updated_at DESC) AS group_rank FROM matches) SELECT ";
  sql += kHitColumns;
  sql += " FROM ranked WHERE group_rank = 1 ORDER BY score, updated_at DESC LIMIT ?4";
  return sql;
}

// The pattern of term `i` (from 0) as LIKE's right operand. Not the bare parameter: SQLite
// marks a statement whose LIKE pattern is one to be prepared again at every new binding (for a
// prefix optimisation that needs an index on the column), which costs more than running a
// small statement. The cast of a text to text changes nothing.
std::string like_pattern(std::size_t i) { return "CAST(?" + std::to_string(i + 2) + " AS TEXT)"; }

// The conditions of `term_count` terms over a row with the index's column names, ?2.. the
// patterns: every term in the title of a title row or in the body of a body row.
std::string like_conditions(std::size_t term_count, bool documents_only) {
  std::string sql;
  if (documents_only) sql += " AND result_kind IN ('document', 'document_block')";
  for (std::size_t i = 0; i < term_count; ++i) {
    const std::string pattern = like_pattern(i);
    sql += " AND ((result_kind IN ('document', 'source') AND title LIKE ";
    sql += pattern;
    sql += " ESCAPE '\\') OR (result_kind IN ('document_block', 'source_chunk') AND body LIKE ";
    sql += pattern;
    sql += " ESCAPE '\\'))";
  }
  return sql;
}

// 180 characters of `text` from 50 before the first occurrence of the first term (compared in
// lower case), never before the first character.
std::string like_window(std::string_view text, const std::string& first_term) {
  std::string sql = "substr(";
  sql += text;
  sql += ", max(instr(lower(";
  sql += text;
  sql += "), lower(";
  sql += first_term;
  sql += ")) - 50, 1), 180)";
  return sql;
}

// The excerpt of a row, from its title and body columns and the first term's parameter: the
// title of a title row (cut as a body is when it is long), the window of a body.
std::string like_excerpt(std::string_view title, std::string_view body,
                         const std::string& first_term) {
  std::string sql = "CASE WHEN ";
  sql += body;
  sql += " = '' THEN CASE WHEN length(";
  sql += title;
  sql += ") <= ";
  sql += std::to_string(kWholeTitleChars);
  sql += " THEN ";
  sql += title;
  sql += " ELSE ";
  sql += like_window(title, first_term);
  sql += " END ELSE ";
  sql += like_window(body, first_term);
  sql += " END";
  return sql;
}

// The LIKE path as one statement over every row of the workspace: ?1 the workspace, ?2.. the
// patterns, then the first term as typed (for the excerpt) and the limit.
//
// Ties the ranking leaves open are broken so that every plan answers the same list: inside a
// group the lowest rowid, between groups documents before sources, then by id.
std::string build_like_statement(std::size_t term_count, bool documents_only) {
  const std::string first_term = "?" + std::to_string(term_count + 2);
  const std::string limit = "?" + std::to_string(term_count + 3);
  std::string sql;
  sql += "WITH matches AS (SELECT rowid AS row_id, result_kind, entity_id, container_id, title, ";
  sql += "location, ";
  sql += like_excerpt("title", "body", first_term);
  sql += " AS excerpt, updated_at FROM workspace_search WHERE workspace_id = ?1";
  sql += like_conditions(term_count, documents_only);
  sql += "), ranked AS (SELECT ";
  sql += kHitColumns;
  sql += ", ";
  sql += kGroupSide;
  sql += " AS side, ";
  sql += kGroupEntity;
  sql += " AS entity, ROW_NUMBER() OVER (PARTITION BY ";
  sql += kGroupSide;
  sql += ", ";
  sql += kGroupEntity;
  sql += " ORDER BY ";
  sql += kBodyRowsFirst;
  sql += ", updated_at DESC, row_id) AS group_rank FROM matches) SELECT ";
  sql += kHitColumns;
  sql += " FROM ranked WHERE group_rank = 1 ORDER BY updated_at DESC, side, entity LIMIT ";
  sql += limit;
  return sql;
}

// The rows among the gram index's candidates that match, with what the ranking needs of them:
// ?1 the workspace, ?2.. the patterns, then the gram expression. The ranking itself is left to
// `rank_candidates`: SQLite's window functions cost more per group than reading the rows.
// CROSS JOIN keeps the candidates the outer loop: as "id IN (...)" the planner may scan the
// content table and probe the candidates for every row.
std::string build_candidates_statement(std::size_t term_count, bool documents_only) {
  std::string sql =
      "SELECT row_id, result_kind, entity_id, container_id, updated_at FROM (SELECT id AS row_id, "
      "c0 AS workspace_id, c1 AS result_kind, c2 AS entity_id, c3 AS container_id, c4 AS title, "
      "c5 AS body, c7 AS updated_at FROM (SELECT rowid AS candidate FROM workspace_search_grams "
      "WHERE workspace_search_grams MATCH ?";
  sql += std::to_string(term_count + 2);
  sql += ") CROSS JOIN workspace_search_content WHERE id = candidate) WHERE workspace_id = ?1";
  sql += like_conditions(term_count, documents_only);
  return sql;
}

// One hit's columns by its index rowid: ?1 the first term as typed, ?2 the rowid.
const std::string& hit_by_rowid_statement() {
  static const std::string sql = "SELECT c1, c2, c3, c4, c6, " + like_excerpt("c4", "c5", "?1") +
                                 ", c7 FROM workspace_search_content WHERE id = ?2";
  return sql;
}

// The walk's statement for one group (`documents`: a document, else a source file) and
// `term_count` terms: ?1 the workspace, ?2.. the patterns, the first term, ?G the group's id.
// Its hit: the group's first matching block or chunk row by rowid, else its first matching
// title row. That is the scan's choice when every row of the group carries the group's
// updated_at, which the walk checks on the row it takes. The content table's indexes on
// (kind, entity) and (kind, container) hand out a group's rows in rowid order, so the first
// match ends the reading.
std::string build_group_statement(std::size_t term_count, bool documents) {
  const std::string first_term = "?" + std::to_string(term_count + 2);
  const std::string group = "?" + std::to_string(term_count + 3);
  auto first_row = [&](std::string_view kind, std::string_view id_column,
                       std::string_view text_column) {
    std::string sql = "(SELECT id FROM workspace_search_content WHERE c1 = '";
    sql += kind;
    sql += "' AND ";
    sql += id_column;
    sql += " = ";
    sql += group;
    sql += " AND c0 = ?1";
    for (std::size_t i = 0; i < term_count; ++i) {
      sql += " AND ";
      sql += text_column;
      sql += " LIKE ";
      sql += like_pattern(i);
      sql += " ESCAPE '\\'";
    }
    sql += " ORDER BY id LIMIT 1)";
    return sql;
  };
  std::string sql = "SELECT c1, c2, c3, c4, c6, ";
  sql += like_excerpt("c4", "c5", first_term);
  sql += ", c7 FROM workspace_search_content WHERE id = coalesce(";
  sql += first_row(documents ? "document_block" : "source_chunk", "c3", "c5");
  sql += ", ";
  sql += first_row(documents ? "document" : "source", "c2", "c4");
  sql += ")";
  return sql;
}

// The statements of one kind for 1..16 terms, with and without `documents_only`, made once.
using StatementTable = std::array<std::array<std::string, kMaxSearchTerms>, 2>;

template <class Build>
StatementTable statement_table(Build build) {
  StatementTable all;
  for (int flag = 0; flag < 2; ++flag) {
    for (std::size_t n = 1; n <= kMaxSearchTerms; ++n) {
      all[static_cast<std::size_t>(flag)][n - 1] = build(n, flag == 1);
    }
  }
  return all;
}

const std::string& like_statement(std::size_t term_count, bool documents_only) {
  static const StatementTable all = statement_table(build_like_statement);
  return all[documents_only ? 1 : 0][term_count - 1];
}

const std::string& candidates_statement(std::size_t term_count, bool documents_only) {
  static const StatementTable all = statement_table(build_candidates_statement);
  return all[documents_only ? 1 : 0][term_count - 1];
}

const std::string& group_statement(std::size_t term_count, bool documents) {
  static const StatementTable all = statement_table(build_group_statement);
  return all[documents ? 1 : 0][term_count - 1];
}

std::string fts_string(std::string_view term) {
  std::string quoted = "\"";
  for (char c : term) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// Labels written before the documents were called documents come back in today's words.
std::string current_location_label(std::string location) {
  if (location == "页面标题") return "文档标题";
  if (location == "页面正文") return "文档正文";
  return location;
}

std::expected<WorkspaceSearchHit, SqliteError> map_workspace_search_hit(const Row& row) {
  std::array<std::string, 7> columns;
  for (int i = 0; i < 7; ++i) {
    auto text = ORBEL_TRY(row.column_text(i));
    columns[static_cast<std::size_t>(i)] = std::move(text);
  }
  auto& [kind, entity_id, container_id, title, location, excerpt, updated_at] = columns;
  WorkspaceSearchHit hit;
  if (kind == "document") {
    hit.kind = WorkspaceSearchHitKind::Document;
    hit.document_id = std::move(entity_id);
  } else if (kind == "document_block") {
    hit.kind = WorkspaceSearchHitKind::Document;
    hit.document_id = std::move(container_id);
    hit.block_id = std::move(entity_id);
  } else if (kind == "source") {
    hit.kind = WorkspaceSearchHitKind::Source;
    hit.source_file_id = std::move(entity_id);
  } else if (kind == "source_chunk") {
    hit.kind = WorkspaceSearchHitKind::Source;
    hit.source_file_id = std::move(container_id);
    hit.source_chunk_id = std::move(entity_id);
  } else {
    return std::unexpected(conversion_error(0, "unknown workspace search result kind " + kind));
  }
  hit.title = std::move(title);
  hit.location = current_location_label(std::move(location));
  hit.excerpt = std::move(excerpt);
  hit.updated_at = std::move(updated_at);
  return hit;
}

StorageResult<std::vector<WorkspaceSearchHit>> collect_workspace_search_hits(Statement& statement) {
  auto hits = ORBEL_TRY_AS(statement.query_all(map_workspace_search_hit), StorageError);
  return hits;
}

// The full-text path answers what `full_text_search_statement` answers, without making SQLite
// read the stored columns (and compute excerpts) of every matching row: for a common term that
// costs several times the ranking itself. Instead the title and the body matches are ranked
// apart (rowid and bm25 only), merged in rank order, and the stored columns are read row by row
// only as far as the hits need; excerpts are made for the hits alone.
//
// The body side is the index's own ranking of the body expression: every row it matches is a
// block or chunk row. The title side is not: the index gives block and chunk rows the title of
// their document or file, so the title expression matches every block of a document whose title
// holds the terms, and ranking those only to drop them costs more than the whole body side for
// a term common in titles. The title rows (documents and source files) are few and known by
// their kind alone (an index of the content table), so only they are ranked, with the
// statistics of the whole index that bm25() would use (sqlite/search_ranks.hpp).
//
// What the one statement does by grouping, this does while merging: a group's hit is its first
// body row in rank order, or, when the group has no body match at all, its first title row.
// Whether a title row's group has a body match is learnt while the body side is ranked: the
// ranking reads every body match anyway, and marks those that are rows of the title matches'
// groups (gathered beforehand from the content table's index on the container).

// The body side's ranking: ?1 the body expression, ?2 bounds the rows (a top-N sort is cheaper
// than sorting every match; -1 takes all), ?3 the rows of the title matches' groups to mark
// when met (whether a group has a body match costs nothing more to learn on the way). The mark
// is a condition, always true: a result column would be computed only for the rows that enter
// the top N.
constexpr std::string_view kRankedBodyMatches =
    "SELECT rowid, bm25(workspace_search, " ORBEL_SEARCH_WEIGHTS
    ") AS score "
    "FROM workspace_search WHERE workspace_search MATCH ?1 "
    "AND workspace_mark_listed(workspace_search, ?3) ORDER BY score LIMIT ?2";
// The title rows of every workspace, from the content table's index on the kind (in the order
// of their entities).
constexpr std::string_view kTitleRows =
    "SELECT id FROM workspace_search_content WHERE c1 IN ('document', 'source')";
constexpr std::string_view kDocumentTitleRows =
    "SELECT id FROM workspace_search_content WHERE c1 = 'document'";
// kMaxProbedTitleMatches: up to it, the kinds of the title expression's matches are read to find
// the title rows among them; beyond, the title rows of the index are listed instead (reading one
// row's kind costs about what listing a few dozen title rows does).
constexpr std::string_view kTitleMatchProbe =
    "SELECT rowid FROM workspace_search WHERE workspace_search MATCH ?1 LIMIT ?2";
// The title rows among ?1 (a JSON array of rowids), ascending. The rows are looked up by rowid;
// the planner would rather walk the index of every row of the kind.
constexpr std::string_view kTitleRowsAmong =
    "SELECT row.id FROM json_each(?1) AS listed CROSS JOIN workspace_search_content AS row "
    "ON row.id = listed.value WHERE row.c1 IN ('document', 'source') ORDER BY row.id";
constexpr std::string_view kDocumentTitleRowsAmong =
    "SELECT row.id FROM json_each(?1) AS listed CROSS JOIN workspace_search_content AS row "
    "ON row.id = listed.value WHERE row.c1 = 'document' ORDER BY row.id";
// bm25() of the listed rows among the title matches, with kBm25's weights.
constexpr std::string_view kListedTitleRanks =
    "SELECT workspace_listed_ranks(workspace_search, ?2, " ORBEL_SEARCH_WEIGHTS
    ") "
    "FROM workspace_search WHERE workspace_search MATCH ?1 LIMIT 1";
// The rows of the blocks or chunks of the groups of the title rows ?1 (a JSON array of rowids),
// each with its title row, found through the content table's index on kind and container.
constexpr std::string_view kGroupParts =
    "SELECT part.id, title.id FROM json_each(?1) AS listed "
    "CROSS JOIN workspace_search_content AS title ON title.id = listed.value "
    "CROSS JOIN workspace_search_content AS part ON part.c1 = CASE title.c1 "
    "WHEN 'document' THEN 'document_block' WHEN 'source' THEN 'source_chunk' END "
    "AND part.c3 = title.c2";

// The ranked rows first taken from the body side, as a multiple of the hits wanted. Most
// searches find their groups among them; the others run again over every match.
constexpr std::int64_t kRankedWindowPerHit = 16;
constexpr std::string_view kStoredRow =
    "SELECT workspace_id, result_kind, entity_id, container_id, title, location, updated_at "
    "FROM workspace_search WHERE rowid = ?1";
// Excerpts of the hits, in one pass over the matches between the first and the last hit's
// rowid: a query per rowid would seek every term's doclists anew for each hit. The unary plus
// keeps the list from being handed to the index as rowid lookups. ?1 the body expression and
// the body rows, or the title expression and the rows of long titles.
std::string excerpts_statement(std::string_view excerpt) {
  std::string sql = "SELECT rowid, ";
  sql += excerpt;
  sql +=
      " FROM workspace_search WHERE workspace_search MATCH ?1 AND rowid BETWEEN ?2 AND ?3 "
      "AND +rowid IN (SELECT value FROM json_each(?4))";
  return sql;
}

// The characters of `text` as SQLite's length() counts them: up to a NUL, each byte that does
// not continue a UTF-8 sequence.
std::int64_t sqlite_text_length(std::string_view text) {
  std::int64_t length = 0;
  for (char c : text) {
    if (c == '\0') break;
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++length;
  }
  return length;
}

enum class Side : char { Document = 'd', Source = 's' };

// The stored columns of one index row.
struct StoredRow {
  std::string workspace_id;
  std::string result_kind;
  std::string entity_id;
  std::string container_id;
  std::string title;
  std::string location;
  std::string updated_at;
};

struct KindInfo {
  bool known = false;
  bool body = false;  // a block or chunk row
  Side side = Side::Document;
};

KindInfo kind_info(std::string_view kind) {
  if (kind == "document") return {true, false, Side::Document};
  if (kind == "document_block") return {true, true, Side::Document};
  if (kind == "source") return {true, false, Side::Source};
  if (kind == "source_chunk") return {true, true, Side::Source};
  return {};
}

// Whether rows of `kind` take part in the search (`documents_only`: documents and blocks).
bool searched_kind(const KindInfo& kind, bool documents_only) {
  return kind.known && (!documents_only || kind.side == Side::Document);
}

// A group: one side and one entity, as a map key.
std::string group_key(const KindInfo& kind, const StoredRow& row) {
  std::string key(1, static_cast<char>(kind.side));
  key += kind.body ? row.container_id : row.entity_id;
  return key;
}

// One side's matches (title or body) in rank order, one row at a time: the body side stepped
// from the index's ranking, the best `window` rows of it or all when `window` is -1, marking
// the rows of `marks` it meets; the title side from its rows ranked beforehand, always all.
class RankedMatches {
 public:
  static StorageResult<RankedMatches> open(Connection& conn, const std::string& expression,
                                           std::int64_t window, ListedMarks& marks) {
    auto statement = ORBEL_TRY_AS(conn.prepare_cached(kRankedBodyMatches), StorageError);
    ORBEL_TRY_AS(statement.bind(1, expression), StorageError);
    ORBEL_TRY_AS(statement.bind(2, window), StorageError);
    ORBEL_TRY_AS(marks.bind(statement, 3), StorageError);
    RankedMatches matches(std::move(statement), true, window);
    ORBEL_TRY(matches.advance());
    return matches;
  }

  // `ranks` in rank order.
  static RankedMatches listed(std::vector<ListedRank> ranks) {
    RankedMatches matches(std::nullopt, false, -1);
    matches.listed_ = std::move(ranks);
    (void)matches.advance();
    return matches;
  }

  bool body() const { return body_; }
  bool done() const { return !has_next_; }
  // Done because the window ended: further matches may exist.
  bool truncated() const { return !has_next_ && delivered_ == window_; }
  double score() const { return score_; }
  std::int64_t rowid() const { return rowid_; }

  StorageStatus advance() {
    if (!statement_) {
      has_next_ = next_listed_ < listed_.size();
      if (has_next_) {
        rowid_ = listed_[next_listed_].rowid;
        score_ = listed_[next_listed_].score;
        ++next_listed_;
      }
      return {};
    }
    auto step = ORBEL_TRY_AS(statement_->step(), StorageError);
    has_next_ = step == StepResult::Row;
    if (!has_next_) return {};
    const Row row = statement_->row();
    auto rowid = ORBEL_TRY_AS(row.column_i64(0), StorageError);
    auto score = ORBEL_TRY_AS(row.column_double(1), StorageError);
    rowid_ = rowid;
    score_ = score;
    ++delivered_;
    return {};
  }

 private:
  RankedMatches(std::optional<Statement> statement, bool body, std::int64_t window)
      : statement_(std::move(statement)), body_(body), window_(window) {}

  std::optional<Statement> statement_;
  std::vector<ListedRank> listed_;
  std::size_t next_listed_ = 0;
  bool body_;
  std::int64_t window_;
  std::int64_t delivered_ = 0;
  bool has_next_ = false;
  std::int64_t rowid_ = 0;
  double score_ = 0;
};

// `rowids` as a JSON array, for json_each().
std::string json_rowids(std::span<const std::int64_t> rowids) {
  std::string list = "[";
  for (std::int64_t rowid : rowids) {
    if (list.size() > 1) list += ',';
    list += std::to_string(rowid);
  }
  list += ']';
  return list;
}

// The title side: the title rows (documents and source files, or documents alone) that match
// `expression`, ranked, and the rows of their blocks or chunks, ascending, each with the title
// row of its group.
struct TitleMatches {
  std::vector<ListedRank> ranked;
  std::vector<std::pair<std::int64_t, std::int64_t>> parts;  // part rowid, title rowid
};

StorageResult<TitleMatches> find_title_matches(Connection& conn, const std::string& expression,
                                               bool documents_only) {
  auto rowid_of = [](const Row& row) { return row.column_i64(0); };
  // A term rare in titles has few matches: the title rows are found among them. A common one is
  // ranked over the title rows of the index, and only the matching ones are read.
  auto probed = ORBEL_TRY_AS(
      conn.query_all(kTitleMatchProbe, {expression, kMaxProbedTitleMatches + 1}, rowid_of),
      StorageError);
  std::vector<std::int64_t> rowids;
  if (static_cast<std::int64_t>(probed.size()) <= kMaxProbedTitleMatches) {
    auto among =
        ORBEL_TRY_AS(conn.query_all(documents_only ? kDocumentTitleRowsAmong : kTitleRowsAmong,
                                    {json_rowids(probed)}, rowid_of),
                     StorageError);
    rowids = std::move(among);
  } else {
    auto listed =
        ORBEL_TRY_AS(conn.query_all(documents_only ? kDocumentTitleRows : kTitleRows, {}, rowid_of),
                     StorageError);
    rowids = std::move(listed);
    std::sort(rowids.begin(), rowids.end());
  }
  TitleMatches matches;
  auto ranked =
      ORBEL_TRY_AS(rank_listed_matches(conn, kListedTitleRanks, expression, rowids), StorageError);
  std::vector<std::int64_t> ranked_rowids;
  ranked_rowids.reserve(ranked.size());
  for (const ListedRank& rank : ranked) ranked_rowids.push_back(rank.rowid);
  // A title row gone since it was ranked (another connection committed) has no parts.
  auto parts = ORBEL_TRY_AS(
      conn.query_all(
          kGroupParts, {json_rowids(ranked_rowids)},
          [](const Row& row) -> std::expected<std::pair<std::int64_t, std::int64_t>, SqliteError> {
            auto part = ORBEL_TRY(row.column_i64(0));
            auto title = ORBEL_TRY(row.column_i64(1));
            return std::pair{part, title};
          }),
      StorageError);
  matches.parts = std::move(parts);
  std::sort(matches.parts.begin(), matches.parts.end());
  std::sort(ranked.begin(), ranked.end(), [](const ListedRank& a, const ListedRank& b) {
    return a.score != b.score ? a.score < b.score : a.rowid < b.rowid;
  });
  matches.ranked = std::move(ranked);
  return matches;
}

// The stored columns of index row `rowid`; none when the row is gone (another connection may
// commit between two of the search's statements).
StorageResult<std::optional<StoredRow>> read_stored_row(Connection& conn, std::int64_t rowid) {
  auto row = ORBEL_TRY_AS(
      conn.query_optional(kStoredRow, {rowid},
                          [](const Row& r) -> std::expected<StoredRow, SqliteError> {
                            std::array<std::string, 7> texts;
                            for (int i = 0; i < 7; ++i) {
                              auto text = ORBEL_TRY(r.column_text(i));
                              texts[static_cast<std::size_t>(i)] = std::move(text);
                            }
                            auto& [w, k, e, c, t, l, u] = texts;
                            return StoredRow{std::move(w), std::move(k), std::move(e), std::move(c),
                                             std::move(t), std::move(l), std::move(u)};
                          }),
      StorageError);
  return row;
}

WorkspaceSearchHit hit_of(const KindInfo& kind, StoredRow row) {
  WorkspaceSearchHit hit;
  hit.kind = kind.side == Side::Document ? WorkspaceSearchHitKind::Document
                                         : WorkspaceSearchHitKind::Source;
  std::optional<std::string>& whole =
      kind.side == Side::Document ? hit.document_id : hit.source_file_id;
  std::optional<std::string>& part =
      kind.side == Side::Document ? hit.block_id : hit.source_chunk_id;
  if (kind.body) {
    whole = std::move(row.container_id);
    part = std::move(row.entity_id);
  } else {
    whole = std::move(row.entity_id);
  }
  hit.excerpt = row.title;  // a title row's excerpt, unless long; body rows get theirs later
  hit.title = std::move(row.title);
  hit.location = current_location_label(std::move(row.location));
  hit.updated_at = std::move(row.updated_at);
  return hit;
}

// Sets the excerpt of every hit that has a `rowids` entry to that row's excerpt of the column
// `excerpt` names, its matches those of `expression`.
StorageStatus add_excerpts(Connection& conn, std::string_view excerpt,
                           const std::string& expression,
                           std::span<const std::optional<std::int64_t>> rowids,
                           std::span<WorkspaceSearchHit> hits) {
  std::optional<std::int64_t> low;
  std::optional<std::int64_t> high;
  std::string list = "[";
  for (const std::optional<std::int64_t>& rowid : rowids) {
    if (!rowid) continue;
    if (low) list += ',';
    list += std::to_string(*rowid);
    low = std::min(low.value_or(*rowid), *rowid);
    high = std::max(high.value_or(*rowid), *rowid);
  }
  if (!low) return {};
  list += ']';
  auto excerpts = ORBEL_TRY_AS(
      conn.query_all(
          excerpts_statement(excerpt), {expression, *low, *high, list},
          [](const Row& row) -> std::expected<std::pair<std::int64_t, std::string>, SqliteError> {
            auto rowid = ORBEL_TRY(row.column_i64(0));
            auto text = ORBEL_TRY(row.column_text(1));
            return std::pair{rowid, std::move(text)};
          }),
      StorageError);
  for (auto& [rowid, text] : excerpts) {
    for (std::size_t i = 0; i < hits.size(); ++i) {
      if (rowids[i] == rowid) hits[i].excerpt = text;
    }
  }
  return {};
}

struct FullTextQuery {
  std::string title_expression;
  std::string body_expression;
  std::string_view workspace_id;
  std::size_t wanted = 0;
  bool documents_only = false;
};

struct MergedHits {
  std::vector<WorkspaceSearchHit> hits;
  std::vector<std::optional<std::int64_t>> body_rowids;  // per hit; none for title rows
  // Per hit: the title rows whose title is too long to be the excerpt whole.
  std::vector<std::optional<std::int64_t>> long_title_rowids;
  bool complete = true;  // false: the body window ended before the hits were found
};

// Merges the two sides' ranked matches into hits, taking the best `window` rows of the body side
// (-1: all). `with_body`: the title rows whose groups have a body match, learnt by the first call
// while the body side is ranked.
StorageResult<MergedHits> merge_ranked_matches(
    Connection& conn, const FullTextQuery& query, const TitleMatches& title_matches,
    std::int64_t window, std::optional<std::unordered_set<std::int64_t>>& with_body) {
  ListedMarks marks;
  if (!with_body) {
    marks.rowids.reserve(title_matches.parts.size());
    for (const auto& part : title_matches.parts) marks.rowids.push_back(part.first);
  }
  RankedMatches titles = RankedMatches::listed(title_matches.ranked);
  auto bodies = ORBEL_TRY(RankedMatches::open(conn, query.body_expression, window, marks));
  if (!with_body) {
    // The ranking has read every body match before its first row.
    const auto& parts = title_matches.parts;
    with_body.emplace();
    for (std::int64_t part : marks.marked) {
      const auto at = std::lower_bound(parts.begin(), parts.end(), std::pair{part, INT64_MIN});
      if (at != parts.end() && at->first == part) with_body->insert(at->second);
    }
  }
  RankedMatches* streams[] = {&titles, &bodies};

  MergedHits merged;
  std::unordered_set<std::string> taken;
  struct Candidate {
    StoredRow row;
    KindInfo kind;
    std::int64_t rowid;
  };
  std::vector<Candidate> run;
  while (merged.hits.size() < query.wanted && (!titles.done() || !bodies.done())) {
    // The next run of rows that tie on rank, from both sides; ties go newest first.
    double score = 0;
    bool first = true;
    for (RankedMatches* stream : streams) {
      if (!stream->done() && (first || stream->score() < score)) {
        score = stream->score();
        first = false;
      }
    }
    run.clear();
    for (RankedMatches* stream : streams) {
      while (!stream->done() && stream->score() == score) {
        auto row = ORBEL_TRY(read_stored_row(conn, stream->rowid()));
        if (row) {
          const KindInfo kind = kind_info(row->result_kind);
          if (kind.body == stream->body() && searched_kind(kind, query.documents_only) &&
              row->workspace_id == query.workspace_id) {
            run.push_back({std::move(*row), kind, stream->rowid()});
          }
        }
        ORBEL_TRY(stream->advance());
      }
    }
    // A window that ended inside the run may have cut a tie short.
    if (bodies.truncated()) {
      merged.complete = false;
      return merged;
    }
    std::stable_sort(run.begin(), run.end(), [](const Candidate& a, const Candidate& b) {
      return a.row.updated_at > b.row.updated_at;
    });
    for (Candidate& candidate : run) {
      if (merged.hits.size() == query.wanted) break;
      std::string key = group_key(candidate.kind, candidate.row);
      if (taken.contains(key)) continue;
      // A group with a body match is that body row's, further down in rank order.
      if (!candidate.kind.body && with_body->contains(candidate.rowid)) continue;
      taken.insert(std::move(key));
      const bool body = candidate.kind.body;
      const bool long_title = !body && sqlite_text_length(candidate.row.title) > kWholeTitleChars;
      merged.body_rowids.push_back(body ? std::optional(candidate.rowid) : std::nullopt);
      merged.long_title_rowids.push_back(long_title ? std::optional(candidate.rowid)
                                                    : std::nullopt);
      merged.hits.push_back(hit_of(candidate.kind, std::move(candidate.row)));
    }
  }
  return merged;
}

// Its statements (the title rows listed, both rankings, the rows read) see one state of the
// database: `search_workspace_index` runs them in one read transaction.
StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_fts(
    Connection& conn, std::string_view workspace_id, std::span<const std::string_view> terms,
    std::int64_t limit, bool documents_only) {
  std::string joined;
  for (std::string_view term : terms) {
    if (!joined.empty()) joined += " AND ";
    joined += fts_string(term);
  }
  const FullTextQuery query{"title : (" + joined + ")", "body : (" + joined + ")", workspace_id,
                            static_cast<std::size_t>(limit), documents_only};
  auto title_matches =
      ORBEL_TRY(find_title_matches(conn, query.title_expression, query.documents_only));
  std::optional<std::unordered_set<std::int64_t>> with_body;
  auto merged =
      merge_ranked_matches(conn, query, title_matches, limit * kRankedWindowPerHit, with_body);
  if (merged && !merged->complete) {
    merged = merge_ranked_matches(conn, query, title_matches, -1, with_body);
  }
  if (!merged) return std::unexpected(std::move(merged).error());
  ORBEL_TRY(
      add_excerpts(conn, kBodyExcerpt, query.body_expression, merged->body_rowids, merged->hits));
  ORBEL_TRY(add_excerpts(conn, kTitleExcerpt, query.title_expression, merged->long_title_rowids,
                         merged->hits));
  return std::move(merged->hits);
}

// A LIKE statement's parameters: the workspace, the patterns, then `more` from parameter
// n + 2 on.
StorageStatus bind_like(Statement& statement, std::string_view workspace_id,
                        std::span<const std::string_view> terms,
                        std::initializer_list<Param> more) {
  auto bind = [&](int index, const Param& value) -> StorageStatus {
    ORBEL_TRY_AS(statement.bind(index, value), StorageError);
    return {};
  };
  const int n = static_cast<int>(terms.size());
  ORBEL_TRY(bind(1, workspace_id));
  for (int i = 0; i < n; ++i) {
    const std::string pattern = "%" + escape_like_term(terms[static_cast<std::size_t>(i)]) + "%";
    ORBEL_TRY(bind(i + 2, pattern));
  }
  int index = n + 2;
  for (const Param& value : more) {
    ORBEL_TRY(bind(index++, value));
  }
  return {};
}

StorageResult<std::vector<WorkspaceSearchHit>> scan_like(Connection& conn,
                                                         std::string_view workspace_id,
                                                         std::span<const std::string_view> terms,
                                                         std::int64_t limit, bool documents_only) {
  auto statement =
      ORBEL_TRY_AS(conn.prepare_cached(like_statement(terms.size(), documents_only)), StorageError);
  ORBEL_TRY(bind_like(statement, workspace_id, terms, {terms.front(), limit}));
  return collect_workspace_search_hits(statement);
}

// A matching candidate, with what the ranking orders by.
struct RankedRow {
  std::int64_t rowid = 0;
  bool body = false;
  char side = 0;  // 0 documents, 1 sources, as the ranking orders them
  std::string entity;
  std::string updated_at;
};

// The scan's ranking over the matching candidates: a group's hit is its first row by body rows
// first, updated_at descending, rowid; the hits go by updated_at descending, side, entity.
// Texts compare as SQLite's BINARY collation does (bytes, unsigned).
StorageResult<std::vector<WorkspaceSearchHit>> rank_candidates(
    Connection& conn, std::string_view workspace_id, std::span<const std::string_view> terms,
    std::int64_t limit, bool documents_only, const std::string& grams) {
  auto statement = ORBEL_TRY_AS(
      conn.prepare_cached(candidates_statement(terms.size(), documents_only)), StorageError);
  ORBEL_TRY(bind_like(statement, workspace_id, terms, {grams}));
  auto rows =
      ORBEL_TRY_AS(statement.query_all([](const Row& row) -> std::expected<RankedRow, SqliteError> {
        RankedRow ranked;
        auto rowid = ORBEL_TRY(row.column_i64(0));
        ranked.rowid = rowid;
        auto kind = ORBEL_TRY(row.column_text(1));
        const KindInfo info = kind_info(kind);
        ranked.body = info.body;
        ranked.side = info.side == Side::Document ? 0 : 1;
        auto entity = ORBEL_TRY(row.column_text(info.body ? 3 : 2));
        ranked.entity = std::move(entity);
        auto updated_at = ORBEL_TRY(row.column_text(4));
        ranked.updated_at = std::move(updated_at);
        return ranked;
      }),
                   StorageError);
  // The matches hold only the four kinds: the conditions name them.
  auto better_in_group = [](const RankedRow& a, const RankedRow& b) {
    if (a.body != b.body) return a.body;
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.rowid < b.rowid;
  };
  std::unordered_map<std::string_view, std::size_t> best_of[2];
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RankedRow& row = (rows)[i];
    auto [at, inserted] = best_of[static_cast<std::size_t>(row.side)].try_emplace(row.entity, i);
    if (!inserted && better_in_group(row, (rows)[at->second])) at->second = i;
  }
  std::vector<const RankedRow*> winners;
  for (const auto& groups : best_of) {
    for (const auto& [entity, index] : groups) winners.push_back(&(rows)[index]);
  }
  auto before = [](const RankedRow* a, const RankedRow* b) {
    if (a->updated_at != b->updated_at) return a->updated_at > b->updated_at;
    if (a->side != b->side) return a->side < b->side;
    return a->entity < b->entity;
  };
  const std::size_t wanted = std::min(winners.size(), static_cast<std::size_t>(limit));
  std::partial_sort(winners.begin(), winners.begin() + static_cast<std::ptrdiff_t>(wanted),
                    winners.end(), before);
  winners.resize(wanted);

  auto hit_row = ORBEL_TRY_AS(conn.prepare_cached(hit_by_rowid_statement()), StorageError);
  ORBEL_TRY_AS(hit_row.bind(1, terms.front()), StorageError);
  std::vector<WorkspaceSearchHit> hits;
  hits.reserve(winners.size());
  for (const RankedRow* winner : winners) {
    ORBEL_TRY_AS(hit_row.bind(2, winner->rowid), StorageError);
    auto hit = ORBEL_TRY_AS(hit_row.query_optional(map_workspace_search_hit), StorageError);
    // None when another connection removed the row after the candidates were read.
    if (hit) hits.push_back(std::move(*hit));
  }
  return hits;
}

// The gram index's candidates beyond which the search walks the groups newest first instead
// of ranking every candidate: reading a candidate's row costs about what reading one row of a
// group does, and a term this common is found in the newest groups within a few dozen.
constexpr std::int64_t kMaxCandidates = 4000;
// The groups a walk reads before it gives up on finding its hits among the newest (a term
// common in a few large documents only) and ranks every candidate instead.
constexpr std::int64_t kMaxWalkedGroups = 400;

constexpr std::string_view kCountCandidates =
    "SELECT count(*) FROM (SELECT 1 FROM workspace_search_grams "
    "WHERE workspace_search_grams MATCH ?1 LIMIT ?2)";
constexpr std::string_view kRecentDocuments =
    "SELECT id, updated_at FROM documents WHERE workspace_id = ?1 AND status_json = '\"active\"' "
    "ORDER BY updated_at DESC, id";
constexpr std::string_view kRecentSources =
    "SELECT source_file_id, updated_at FROM source_files "
    "WHERE workspace_id = ?1 AND lifecycle = 'workspace_knowledge' "
    "ORDER BY updated_at DESC, source_file_id";

// Documents or source files of the workspace, newest first, one at a time.
class RecentGroups {
 public:
  static StorageResult<RecentGroups> open(Connection& conn, std::string_view sql,
                                          std::string_view workspace_id) {
    auto statement = ORBEL_TRY_AS(conn.prepare_cached(sql), StorageError);
    ORBEL_TRY_AS(statement.bind_all({workspace_id}), StorageError);
    RecentGroups groups(std::move(statement));
    ORBEL_TRY(groups.advance());
    return groups;
  }

  bool done() const { return done_; }
  const std::string& id() const { return id_; }
  const std::string& updated_at() const { return updated_at_; }

  StorageStatus advance() {
    auto step = ORBEL_TRY_AS(statement_.step(), StorageError);
    done_ = step == StepResult::Done;
    if (done_) return {};
    const Row row = statement_.row();
    auto id = ORBEL_TRY_AS(row.column_text(0), StorageError);
    auto updated_at = ORBEL_TRY_AS(row.column_text(1), StorageError);
    id_ = std::move(id);
    updated_at_ = std::move(updated_at);
    return {};
  }

 private:
  explicit RecentGroups(Statement statement) : statement_(std::move(statement)) {}

  Statement statement_;
  bool done_ = false;
  std::string id_;
  std::string updated_at_;
};

// One side's groups as the walk matches them: its statement, prepared and bound once for the
// search, and its groups newest first.
struct WalkedSide {
  Statement statement;
  RecentGroups groups;
};

StorageResult<WalkedSide> open_walked_side(Connection& conn, bool documents,
                                           std::string_view workspace_id,
                                           std::span<const std::string_view> terms) {
  auto groups = ORBEL_TRY(
      RecentGroups::open(conn, documents ? kRecentDocuments : kRecentSources, workspace_id));
  auto statement =
      ORBEL_TRY_AS(conn.prepare_cached(group_statement(terms.size(), documents)), StorageError);
  // The group's id, bound again for every group, starts as none.
  ORBEL_TRY(bind_like(statement, workspace_id, terms, {terms.front(), nullptr}));
  return WalkedSide{std::move(statement), std::move(groups)};
}

// The LIKE path by walking the groups newest first, in the order the ranking gives them
// (updated_at descending, documents before sources, then by id: an index row carries its
// document's or file's updated_at, and the rows of a group exist exactly while it is active or
// held as workspace knowledge), matching each group's own rows and stopping at the limit. No
// answer (nullopt) once `max_groups` groups were read without reaching it, or when a hit's row
// does not carry its group's updated_at (the ranking of every candidate answers then).
StorageResult<std::optional<std::vector<WorkspaceSearchHit>>> walk_recent_groups(
    Connection& conn, std::string_view workspace_id, std::span<const std::string_view> terms,
    std::int64_t limit, bool documents_only, std::int64_t max_groups) {
  auto documents = ORBEL_TRY(open_walked_side(conn, true, workspace_id, terms));
  std::optional<WalkedSide> sources;
  if (!documents_only) {
    auto opened = ORBEL_TRY(open_walked_side(conn, false, workspace_id, terms));
    sources.emplace(std::move(opened));
  }
  const int group_parameter = static_cast<int>(terms.size()) + 3;
  std::vector<WorkspaceSearchHit> hits;
  std::int64_t walked = 0;
  while (static_cast<std::int64_t>(hits.size()) < limit) {
    const bool have_document = !documents.groups.done();
    const bool have_source = sources && !sources->groups.done();
    if (!have_document && !have_source) break;
    if (max_groups >= 0 && walked == max_groups) return std::nullopt;
    ++walked;
    const bool document = have_document && (!have_source || documents.groups.updated_at() >=
                                                                sources->groups.updated_at());
    WalkedSide& next = document ? documents : *sources;
    ORBEL_TRY_AS(next.statement.bind(group_parameter, next.groups.id()), StorageError);
    auto found =
        ORBEL_TRY_AS(next.statement.query_optional(map_workspace_search_hit), StorageError);
    if (found) {
      if (found->updated_at != next.groups.updated_at()) return std::nullopt;
      hits.push_back(std::move(*found));
    }
    ORBEL_TRY(next.groups.advance());
  }
  return hits;
}

StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_like(
    Connection& conn, std::string_view workspace_id, std::span<const std::string_view> terms,
    std::int64_t limit, bool documents_only, LikePlan plan) {
  const std::optional<std::string> grams =
      plan == LikePlan::Scan ? std::nullopt : search_gram_expression(terms);
  if (!grams) return scan_like(conn, workspace_id, terms, limit, documents_only);
  // Forced, the walk reads every group it must; chosen, it gives up after kMaxWalkedGroups.
  std::int64_t max_groups = -1;
  if (plan == LikePlan::Automatic) {
    auto count = ORBEL_TRY_AS(conn.query_one(kCountCandidates, {*grams, kMaxCandidates + 1},
                                             [](const Row& row) { return row.column_i64(0); }),
                              StorageError);
    plan = count > kMaxCandidates ? LikePlan::Recent : LikePlan::Grams;
    max_groups = kMaxWalkedGroups;
  }
  if (plan == LikePlan::Recent) {
    auto walked =
        ORBEL_TRY(walk_recent_groups(conn, workspace_id, terms, limit, documents_only, max_groups));
    if (walked) return std::move(*walked);
  }
  return rank_candidates(conn, workspace_id, terms, limit, documents_only, *grams);
}

}  // namespace

const std::string& like_search_statement(std::size_t term_count, bool documents_only) {
  return like_statement(term_count, documents_only);
}

const std::string& full_text_search_statement(bool documents_only) {
  static const std::array<std::string, 2> statements{build_fts_statement(false),
                                                     build_fts_statement(true)};
  return statements[documents_only ? 1 : 0];
}

std::optional<std::string> search_gram_expression(std::span<const std::string_view> terms) {
  std::string expression;
  std::unordered_set<std::string_view> seen;
  for (std::string_view term : terms) {
    if (!core::is_valid_utf8(term)) return std::nullopt;
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < term.size();) {
      starts.push_back(i);
      i += core::decode_utf8_at(term, i)->length;
    }
    starts.push_back(term.size());
    const std::size_t chars = starts.size() - 1;
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
      if (chars > 1 && i + 2 >= starts.size()) break;
      const std::size_t stop = chars == 1 ? starts[1] : starts[i + 2];
      const std::string_view gram = term.substr(starts[i], stop - starts[i]);
      if (!seen.insert(gram).second) continue;
      if (!expression.empty()) expression += " AND ";
      expression += fts_string(gram);
    }
  }
  return expression;
}

std::string escape_like_term(std::string_view term) {
  std::string escaped;
  escaped.reserve(term.size());
  for (char c : term) {
    if (c == '\\' || c == '%' || c == '_') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

std::vector<std::string_view> split_search_terms(std::string_view query) {
  std::vector<std::string_view> terms;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < query.size()) {
    const auto decoded = core::decode_utf8_at(query, i);
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && core::is_white_space(decoded->scalar)) {
      if (i > start) terms.push_back(query.substr(start, i - start));
      start = i + length;
    }
    i += length;
  }
  if (query.size() > start) terms.push_back(query.substr(start));
  return terms;
}

StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_index(
    Connection& conn, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit, bool documents_only, const SearchOptions& options) {
  // One state of the database for all the statements while other connections commit. Begun
  // before the bound, so that it ends after it: a rollback under the bound could be stopped too.
  std::optional<Transaction> read;
  if (!conn.in_transaction()) {
    read.emplace(ORBEL_TRY_AS(conn.transaction(TransactionMode::Deferred), StorageError));
  }
  const RunTimeLimit bound =
      conn.limit_run_time(options.cpu_limit_milliseconds,
                          options.clocks != nullptr ? *options.clocks : system_run_time_clocks());
  // An unknown workspace fails even for an empty query.
  ORBEL_TRY(load_workspace(conn, workspace_id));
  const std::string_view trimmed = core::trim_white_space(query);
  if (trimmed.empty()) return std::vector<WorkspaceSearchHit>{};
  if (trimmed.size() > kMaxSearchQueryBytes || trimmed.find('\0') != std::string_view::npos) {
    return std::unexpected(StorageError::invalid_data(std::string(kQueryInvalid)));
  }
  const std::uint64_t clamped =
      std::clamp<std::uint64_t>(limit.value_or(kDefaultSearchLimit), 1, kMaxSearchLimit);
  const std::vector<std::string_view> terms = split_search_terms(trimmed);
  if (terms.empty()) return std::vector<WorkspaceSearchHit>{};
  if (terms.size() > kMaxSearchTerms) {
    return std::unexpected(StorageError::invalid_data(std::string(kTooManyTerms)));
  }
  const bool short_term = std::any_of(terms.begin(), terms.end(), [](std::string_view term) {
    return core::utf8_scalar_count(term) < kMinFullTextTermChars;
  });
  const auto bounded = static_cast<std::int64_t>(clamped);
  if (short_term) {
    return search_workspace_like(conn, workspace_id, terms, bounded, documents_only, options.plan);
  }
  return search_workspace_fts(conn, workspace_id, terms, bounded, documents_only);
}

bool is_search_time_limit(const StorageError& error) noexcept {
  return error.kind == StorageError::Kind::Sqlite && error.sqlite.kind == SqliteErrorKind::Sqlite &&
         error.sqlite.code == SQLITE_INTERRUPT;
}

StorageResult<Connection> open_search_connection(std::string_view database_path) {
  auto conn = ORBEL_TRY_AS(Connection::open(database_path, OpenMode::ReadOnly), StorageError);
  conn.set_busy_timeout(kBusyTimeoutMilliseconds);
  // As the repository's connection has them (database/repository.cpp): the sorts of a search
  // stay in memory, and the index pages of the last searches in the cache.
  ORBEL_TRY_AS(conn.exec("PRAGMA temp_store = MEMORY; PRAGMA cache_size = -65536"), StorageError);
  return conn;
}

StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_index(
    DocumentRepository& repository, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit, bool documents_only) {
  return search_workspace_index(repository.connection(), workspace_id, query, limit,
                                documents_only);
}

StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_index(
    DocumentRepository& repository, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit, bool documents_only, LikePlan plan) {
  return search_workspace_index(repository.connection(), workspace_id, query, limit, documents_only,
                                SearchOptions{.plan = plan});
}

StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_index(
    DocumentRepository& repository, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit, bool documents_only, LikePlan plan,
    std::int64_t cpu_limit_milliseconds) {
  return search_workspace_index(
      repository.connection(), workspace_id, query, limit, documents_only,
      SearchOptions{.plan = plan, .cpu_limit_milliseconds = cpu_limit_milliseconds});
}

StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_entries(
    DocumentRepository& repository, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit) {
  return search_workspace_index(repository.connection(), workspace_id, query, limit, false);
}

StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_entries(
    Connection& conn, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit, const SearchOptions& options) {
  return search_workspace_index(conn, workspace_id, query, limit, false, options);
}

StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_for_discovery(
    DocumentRepository& repository, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit) {
  return search_workspace_index(repository.connection(), workspace_id, query, limit, true);
}

StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_for_discovery(
    Connection& conn, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit, const SearchOptions& options) {
  return search_workspace_index(conn, workspace_id, query, limit, true, options);
}

}  // namespace orbel::storage
