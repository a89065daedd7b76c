#pragma once
// bm25 ranks of chosen matches of a full-text query, without ranking the others.
//
// bm25() is evaluated row by row, so ranking the matches of a query means reading the size of
// every matching row. The workspace index gives every block row its document's title: a term
// common in titles matches a million block rows for the few thousand document rows a title
// search wants. `rank_listed_matches` ranks only the rows it is given, through the FTS5
// auxiliary function "workspace_listed_ranks" (search_ranks.cpp), with the same statistics of
// the whole table that bm25() uses, so each score is the one bm25() answers for that row.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "orbel/storage/sqlite/sqlite.hpp"

namespace orbel::storage {

struct ListedRank {
  std::int64_t rowid = 0;
  double score = 0;  // bm25() of the row with the statement's weights: lower is better
  friend bool operator==(const ListedRank&, const ListedRank&) = default;
};

// Runs `sql`, a statement of the form
//   SELECT workspace_listed_ranks(<table>, ?2, <weight of each column>...) FROM <table>
//   WHERE <table> MATCH ?1 LIMIT 1
// with `expression` as ?1 and `rowids` (ascending, distinct) as ?2. `expression` must be an AND
// of phrases (with a column filter or not): a row matches it when it holds every phrase. Answers
// the rows among `rowids` that match, in rowid order, each with the score bm25() with the same
// weights gives it in that query. The matches of each phrase are read once (as bm25() reads them
// for its statistics); only the listed rows among them are sized and scored.
std::expected<std::vector<ListedRank>, SqliteError> rank_listed_matches(
    Connection& conn, std::string_view sql, std::string_view expression,
    std::span<const std::int64_t> rowids);

// Rows a ranking statement meets among its matches, marked on the way: the FTS5 auxiliary
// function "workspace_mark_listed"(<table>, ?N), as a condition of a statement over
// <table> MATCH ... (a result column is not computed for every match when the statement keeps
// only its top N), marks each row of `rowids` (ascending, distinct) that the MATCH yields, and
// answers 1. The ranking reads every match anyway; the marks cost a comparison per match. A
// statement with ORDER BY has met all its matches at its first step.
// Bound to one statement at a time; it must outlive the statement's run.
struct ListedMarks {
  std::vector<std::int64_t> rowids;
  std::vector<std::int64_t> marked;  // in the order met
  std::size_t cursor = 0;            // where the last mark was looked up

  // Binds the marks to parameter `index` of `statement`.
  std::expected<void, SqliteError> bind(Statement& statement, int index);
};

}  // namespace orbel::storage
