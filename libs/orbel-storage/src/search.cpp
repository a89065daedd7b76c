// Workspace search over the trigram full-text index: the full-text path (bm25, snippet) and the
// LIKE path for queries with a term too short for trigrams.

#include "orbel/storage/search.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "orbel/core/text.hpp"
#include "orbel/storage/sqlite.hpp"
#include "orbel/storage/workspaces.hpp"

namespace orbel::storage {

namespace {

// Each search becomes one SQL statement over workspace_search that gathers matching rows, keeps
// one row per document or source file and cuts the result to a limit. search_workspace_index
// checks the input and splits it into terms, then hands over to the full-text path or, when a term
// is too short, to the LIKE path. Statement texts are built once and held in function-local
// statics, and both paths return the same seven columns, so one row mapper serves them. User text
// reaches SQLite only through bound parameters, quoted for MATCH or escaped for LIKE.
constexpr std::string_view kQueryInvalid = "workspace search query is invalid or too long";
constexpr std::string_view kTooManyTerms = "workspace search query has too many terms";

// One row of the index as the statements answer it, columns in this order.
constexpr std::string_view kHitColumns =
    "result_kind, entity_id, container_id, title, location, excerpt, updated_at";

// The groups of "one hit per document, one per source file", and the preference for a block or
// chunk row over the title row inside a group. Shared by both paths.
constexpr std::string_view kGroupSide =
    "CASE WHEN result_kind IN ('document', 'document_block') THEN 0 ELSE 1 END";
// A title row names its document or file in entity_id, while a block or chunk row names it in
// container_id. Taking the right column gives both the same key, so they fall into one group.
constexpr std::string_view kGroupEntity =
    "CASE WHEN result_kind IN ('document', 'source') THEN entity_id ELSE container_id END";
// Sorts before the score inside a group, so a matching block beats its document's title row even
// when the title scores better. The hit can then carry a block or chunk id and an excerpt from the
// body.
constexpr std::string_view kBodyRowsFirst =
    "CASE WHEN result_kind IN ('document_block', 'source_chunk') THEN 0 ELSE 1 END";

// Title weight 4, body weight 1, nothing for the unindexed columns (in the table's order:
// workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at).
constexpr std::string_view kBm25 =
    "bm25(workspace_search, 0.0, 0.0, 0.0, 0.0, 4.0, 1.0, 0.0, 0.0)";

// Builds the full-text statement: ?1 is the title expression, ?2 the body expression, ?3 the
// workspace and ?4 the limit. Titles and bodies are matched by separate SELECTs because each takes
// its excerpt differently; with `documents_only` the source kinds are left out of both.
std::string build_fts_statement(bool documents_only) {
  const std::string_view title_kinds = documents_only ? "'document'" : "'document', 'source'";
  const std::string_view body_kinds =
      documents_only ? "'document_block'" : "'document_block', 'source_chunk'";
  std::string sql;
  sql += "WITH matches AS (SELECT result_kind, entity_id, container_id, title, location, ";
  sql += "title AS excerpt, updated_at, ";
  sql += kBm25;
  sql += " AS score FROM workspace_search WHERE workspace_search MATCH ?1 ";
  sql += "AND workspace_id = ?3 AND result_kind IN (";
  sql += title_kinds;
  sql += ") UNION ALL SELECT result_kind, entity_id, container_id, title, location, ";
  // Column 5 is body, counting from 0 in the table's order, so a change to the column order has to
  // be carried over here and into the bm25 weights. The last argument caps the excerpt at 28
  // tokens.
  sql += "snippet(workspace_search, 5, '', '', ' \xE2\x80\xA6 ', 28) AS excerpt, updated_at, ";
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
  // bm25 gives better matches smaller values, so ascending order puts the best first; equal scores
  // go to the newer row. The score has to be computed in the matches step, since bm25 works only
  // in a query that uses MATCH on the table.
  sql += ", score, updated_at DESC) AS group_rank FROM matches) SELECT ";
  sql += kHitColumns;
  sql += " FROM ranked WHERE group_rank = 1 ORDER BY score, updated_at DESC LIMIT ?4";
  return sql;
}


// The LIKE statement for `term_count` terms: ?1 the workspace, ?2.. the patterns, then the first
// term as typed (for the excerpt) and the limit.
std::string build_like_statement(std::size_t term_count, bool documents_only) {
  // The numbers follow the patterns. With 2 terms the workspace is ?1, the patterns ?2 and ?3, the
  // first term ?4 and the limit ?5; search_workspace_like binds by the same arithmetic.
  const std::string first_term = "?" + std::to_string(term_count + 2);
  const std::string limit = "?" + std::to_string(term_count + 3);
  std::string sql;
  sql += "WITH matches AS (SELECT result_kind, entity_id, container_id, title, location, ";
  // The excerpt is up to 180 characters starting 50 before the first term: a match at 120 starts
  // it at 70, a match at 20 gives -30, which max raises to 1. A term that instr does not find
  // gives 0 and also starts at 1. Rows with an empty body show their title.
  sql += "CASE WHEN body = '' THEN title ELSE substr(body, max(instr(lower(body), lower(";
  sql += first_term;
  sql += ")) - 50, 1), 180) END AS excerpt, updated_at FROM workspace_search ";
  sql += "WHERE workspace_id = ?1";
  if (documents_only) sql += " AND result_kind IN ('document', 'document_block')";
  for (std::size_t i = 0; i < term_count; ++i) {
    const std::string pattern = "?" + std::to_string(i + 2);
    // One such condition is added per term and they are joined by AND, so a single row must
    // contain every term. Title rows are tested on title alone and body rows on body alone, as in
    // the full-text path.
    sql += " AND ((result_kind IN ('document', 'source') AND title LIKE ";
    sql += pattern;
    sql += " ESCAPE '\\') OR (result_kind IN ('document_block', 'source_chunk') AND body LIKE ";
    sql += pattern;
    sql += " ESCAPE '\\'))";
  }
  sql += "), ranked AS (SELECT ";
  sql += kHitColumns;
  sql += ", ROW_NUMBER() OVER (PARTITION BY ";
  sql += kGroupSide;
  sql += ", ";
  sql += kGroupEntity;
  sql += " ORDER BY ";
  sql += kBodyRowsFirst;
  // There is no score on this path, so recency decides both within a group and in the final order.
  sql += ", updated_at DESC) AS group_rank FROM matches) SELECT ";
  sql += kHitColumns;
  sql += " FROM ranked WHERE group_rank = 1 ORDER BY updated_at DESC LIMIT ";
  sql += limit;
  return sql;
}

// Returns a reference into a table filled on the first call, so it stays valid for the life of the
// program. `term_count` must be at least 1 and at most kMaxSearchTerms: it is used as an index
// without a check, and 0 would wrap around.
const std::string& like_statement(std::size_t term_count, bool documents_only) {
  // Index [documents_only][term_count - 1]; terms are 1..16.
  static const auto statements = [] {
    std::array<std::array<std::string, kMaxSearchTerms>, 2> all;
    for (int only = 0; only < 2; ++only) {
      for (std::size_t n = 1; n <= kMaxSearchTerms; ++n) {
        all[static_cast<std::size_t>(only)][n - 1] = build_like_statement(n, only == 1);
      }
    }
    return all;
  }();
  return statements[documents_only ? 1 : 0][term_count - 1];
}

// Makes a term an FTS5 string, so that words such as OR or characters such as * are searched for
// as text and not read as query syntax. A quote inside is doubled: a"b becomes "a""b".
std::string fts_string(std::string_view term) {
  std::string quoted = "\"";
  for (char c : term) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// Reads the seven columns in kHitColumns order and sorts the two ids into the hit's fields by
// kind. For a block or chunk row the container is the document or file and the entity is the part
// within it.
std::expected<WorkspaceSearchHit, SqliteError> map_workspace_search_hit(const Row& row) {
  std::array<std::string, 7> columns;
  for (int i = 0; i < 7; ++i) {
    auto text = row.column_text(i);
    if (!text) return std::unexpected(std::move(text).error());
    columns[static_cast<std::size_t>(i)] = std::move(*text);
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
    // A kind the mapper does not know fails the whole query instead of dropping the row.
    return std::unexpected(conversion_error(0, "unknown workspace search result kind " + kind));
  }
  // Labels written before the documents were called documents.
  if (location == "页面标题") {
    location = "文档标题";
  } else if (location == "页面正文") {
    location = "文档正文";
  }
  hit.title = std::move(title);
  hit.location = std::move(location);
  hit.excerpt = std::move(excerpt);
  hit.updated_at = std::move(updated_at);
  return hit;
}

StorageResult<std::vector<WorkspaceSearchHit>> collect_workspace_search_hits(
    Statement& statement) {
  auto hits = statement.query_all(map_workspace_search_hit);
  if (!hits) return std::unexpected(StorageError(std::move(hits).error()));
  return std::move(*hits);
}

// All terms must occur in the same title or the same body row; a document with one term in its
// title and another in a block is not found.
StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_fts(
    Connection& conn, std::string_view workspace_id, std::span<const std::string_view> terms,
    std::int64_t limit, bool documents_only) {
  std::string joined;
  for (std::string_view term : terms) {
    if (!joined.empty()) joined += " AND ";
    joined += fts_string(term);
  }
  // The parentheses make the column filter cover the whole AND expression. For the terms foo1 and
  // bar2 this gives title : ("foo1" AND "bar2").
  const std::string title_expression = "title : (" + joined + ")";
  const std::string body_expression = "body : (" + joined + ")";
  auto statement = conn.prepare_cached(full_text_search_statement(documents_only));
  if (!statement) return std::unexpected(StorageError(std::move(statement).error()));
  if (auto bound = statement->bind_all({title_expression, body_expression, workspace_id, limit});
      !bound) {
    return std::unexpected(StorageError(std::move(bound).error()));
  }
  return collect_workspace_search_hits(*statement);
}

// `terms` must not be empty, because the statement lookup subtracts 1 from its size and the
// excerpt uses its first element.
StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_like(
    Connection& conn, std::string_view workspace_id, std::span<const std::string_view> terms,
    std::int64_t limit, bool documents_only) {
  auto statement = conn.prepare_cached(like_statement(terms.size(), documents_only));
  if (!statement) return std::unexpected(StorageError(std::move(statement).error()));
  auto bind = [&](int index, const Param& value) -> StorageStatus {
    if (auto bound = statement->bind(index, value); !bound) {
      return std::unexpected(StorageError(std::move(bound).error()));
    }
    return {};
  };
  const int n = static_cast<int>(terms.size());
  if (auto bound = bind(1, workspace_id); !bound) return std::unexpected(bound.error());
  for (int i = 0; i < n; ++i) {
    // Only the added outer percent signs act as wildcards: the term 50% is bound as %50\%%.
    const std::string pattern = "%" + escape_like_term(terms[static_cast<std::size_t>(i)]) + "%";
    if (auto bound = bind(i + 2, pattern); !bound) return std::unexpected(bound.error());
  }
  // The first term is bound a second time without escaping, since instr compares plain text and
  // would look for the backslashes.
  if (auto bound = bind(n + 2, terms.front()); !bound) return std::unexpected(bound.error());
  if (auto bound = bind(n + 3, limit); !bound) return std::unexpected(bound.error());
  return collect_workspace_search_hits(*statement);
}

}  // namespace

const std::string& full_text_search_statement(bool documents_only) {
  static const std::array<std::string, 2> statements{build_fts_statement(false),
                                                     build_fts_statement(true)};
  return statements[documents_only ? 1 : 0];
}

// Puts a backslash before the two LIKE wildcards and before the backslash itself. It relies on the
// ESCAPE clause in the LIKE statement, as SQLite has no default escape character.
std::string escape_like_term(std::string_view term) {
  std::string escaped;
  escaped.reserve(term.size());
  for (char c : term) {
    if (c == '\\' || c == '%' || c == '_') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

// Splits at Unicode white space, and runs of it yield no empty terms. The views point into
// `query`, so its text must outlive the result.
std::vector<std::string_view> split_search_terms(std::string_view query) {
  std::vector<std::string_view> terms;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < query.size()) {
    const auto decoded = core::decode_utf8_at(query, i);
    // A byte that does not decode counts as one ordinary character, so the loop moves on and the
    // byte stays part of its term.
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

// Checks run in a fixed order: workspace, blank query, query size, number of terms. A blank query
// is an empty result, while one that is too long or has too many terms is an invalid-data error.
StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_index(
    DocumentRepository& repository, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit, bool documents_only) {
  // An unknown workspace fails even for an empty query.
  if (auto workspace = load_workspace(repository, workspace_id); !workspace) {
    return std::unexpected(std::move(workspace).error());
  }
  const std::string_view trimmed = core::trim_white_space(query);
  if (trimmed.empty()) return std::vector<WorkspaceSearchHit>{};
  if (trimmed.size() > kMaxSearchQueryBytes || trimmed.find('\0') != std::string_view::npos) {
    return std::unexpected(StorageError::invalid_data(std::string(kQueryInvalid)));
  }
  // A limit of 0 becomes 1 and one above the maximum is lowered to it, so no limit is refused. The
  // clamp also precedes the cast to a signed integer below.
  const std::uint64_t clamped =
      std::clamp<std::uint64_t>(limit.value_or(kDefaultSearchLimit), 1, kMaxSearchLimit);
  const std::vector<std::string_view> terms = split_search_terms(trimmed);
  if (terms.empty()) return std::vector<WorkspaceSearchHit>{};
  if (terms.size() > kMaxSearchTerms) {
    return std::unexpected(StorageError::invalid_data(std::string(kTooManyTerms)));
  }
  // One short term sends the whole query down the LIKE path, because a trigram index cannot match
  // fewer than three characters. Characters are counted, not bytes: two Chinese characters take
  // six bytes but are still too short.
  const bool short_term = std::any_of(terms.begin(), terms.end(), [](std::string_view term) {
    return core::utf8_scalar_count(term) < kMinFullTextTermChars;
  });
  Connection& conn = repository.connection();
  const auto bounded = static_cast<std::int64_t>(clamped);
  if (short_term) return search_workspace_like(conn, workspace_id, terms, bounded, documents_only);
  return search_workspace_fts(conn, workspace_id, terms, bounded, documents_only);
}

StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_entries(
    DocumentRepository& repository, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit) {
  return search_workspace_index(repository, workspace_id, query, limit, false);
}

// Same search restricted to documents and their blocks; source files and chunks are filtered out
// in the SQL, so they do not use up the limit.
StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_for_discovery(
    DocumentRepository& repository, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit) {
  return search_workspace_index(repository, workspace_id, query, limit, true);
}

}  // namespace orbel::storage
