#pragma once
// Workspace search: a short free-text query answered from the workspace's trigram full-text
// index (workspace_search), at most one hit per document and one per source file.
//
// A query is trimmed (Unicode White_Space) and cut at runs of White_Space into terms; every
// term must occur in the same title (of a document or source file) or in the same body (of a
// block or chunk). When every term has at least 3 characters (scalar values) the full-text path
// answers: the terms as quoted FTS5 strings joined by AND, ranked by bm25 with title weighted 4
// and body 1 (lower is better), body excerpts of at most 28 tokens around the best-scored
// matches (the window FTS5's snippet() chooses) with " … " where the text was cut. As soon as
// one term is shorter, the LIKE path answers instead: substring matching (ASCII case folding
// only, every term escaped so that '%', '_' and '\' match only themselves), ranked newest
// first, body excerpts of 180 characters starting 50 before the first term. A title row's
// excerpt is its title while that has at most 180 characters; a longer title is cut as the
// path cuts bodies. Every excerpt costs time linear in its text, however often it repeats.
//
// Of the rows of one document (or source file), its best block (or chunk) stands for it when
// one matched, else its title row: so a document matched by title and by blocks is returned
// once, as the best block. Hits tie-broken by updated_at, newest first. The LIKE path breaks the
// ties it leaves (all rows of a document share its updated_at) by the index rowid inside a
// document or file, and between them documents first, then by id.
//
// The user's text never becomes SQL: terms travel as bound parameters. A search only reads; it
// runs on any connection of the database, the application's being a read-only one of its own
// (`open_search_connection`), so that a long search keeps no edit waiting.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

inline constexpr std::size_t kMaxSearchQueryBytes = 512;
inline constexpr std::size_t kMaxSearchTerms = 16;
inline constexpr std::uint64_t kDefaultSearchLimit = 30;
inline constexpr std::uint64_t kMaxSearchLimit = 100;
inline constexpr std::size_t kMinFullTextTermChars = 3;

enum class WorkspaceSearchHitKind : std::uint8_t {
  Document,  // a document or one of its blocks
  Source,    // a source file or one of its chunks
};

struct WorkspaceSearchHit {
  WorkspaceSearchHitKind kind = WorkspaceSearchHitKind::Document;
  std::optional<std::string> document_id;      // set for Document
  std::optional<std::string> block_id;         // set when the hit is a block
  std::optional<std::string> source_file_id;   // set for Source
  std::optional<std::string> source_chunk_id;  // set when the hit is a chunk
  std::string title;                           // document title or file name, as indexed
  // The index row's location label; the older labels "页面标题" and "页面正文" come back as
  // "文档标题" and "文档正文".
  std::string location;
  std::string excerpt;     // title rows: the title; body rows: a fragment of the body
  std::string updated_at;  // the index row's updated_at text, unchanged
  friend bool operator==(const WorkspaceSearchHit&, const WorkspaceSearchHit&) = default;
};

// How the LIKE path finds its rows; every plan answers the same hits. Automatic, what the
// search uses, asks the index of one- and two-character grams for the rows that may match and
// ranks them when they are few; when there are many it reads the groups newest first and stops
// at the limit (a term that common is in most of them), ranking the candidates after all when
// the newest few hundred groups do not hold enough. The forced plans are for tests and the
// benchmark: Scan matches every row of the workspace (no gram index needed), Grams ranks every
// candidate, Recent walks the groups to the end if need be.
enum class LikePlan : std::uint8_t { Automatic, Scan, Grams, Recent };

// The CPU time one search may use on its thread (`Connection::limit_run_time`): a backstop
// against a pathological query, not a bound on ordinary work. It counts only the search's own
// work, never the time its thread waits for the disk, a lock or a core. The rule for its value:
// at least five times the CPU time of the slowest ordinary query measured on a workspace of
// 50,000 notes (bench/search_corpus_bench.cpp: "tion", 2.0 s warm and 4.4 s with a cold page
// cache, whose reads count as the thread's time). A search past it fails with Sqlite
// (SQLITE_INTERRUPT, `is_search_time_limit`) and changes nothing.
inline constexpr std::int64_t kSearchCpuLimitMilliseconds = 30'000;

struct SearchOptions {
  LikePlan plan = LikePlan::Automatic;  // the full-text path ignores it
  std::int64_t cpu_limit_milliseconds = kSearchCpuLimitMilliseconds;  // negative: none
  // The clocks the bound reads, null for the thread's own CPU clock. Tests pass theirs to stand
  // for a thread that is blocked or busy, or to act (wait on a latch, say) from inside the
  // search's running statements, as often as their `instructions_per_look` says: a small one
  // reaches the statements of a tiny database too. Ignored without a bound. Must outlive the
  // search.
  RunTimeClocks* clocks = nullptr;
};

// Searches `workspace_id` for `query` on `conn`, any connection of the workspace database: the
// repository's own, or one of `open_search_connection`. With `documents_only`, documents and
// blocks alone. `limit`: absent is 30, 0 counts as 1, above 100 as 100. Answers the hits in rank
// order, possibly none. In this order:
// - NotFound ("workspace") for an unknown workspace, whatever the query;
// - an empty trimmed query answers no hits without running a search statement;
// - InvalidData "workspace search query is invalid or too long" for a trimmed query above 512
//   bytes or holding NUL; "workspace search query has too many terms" above 16 terms;
// - Sqlite for a failed statement or an index row of unknown result kind (a conversion error of
//   column 0, "unknown workspace search result kind {kind}"), and SQLITE_INTERRUPT for a search
//   stopped at `options.cpu_limit_milliseconds`.
// Outside a transaction the search reads in one read transaction of its own, so that all its
// statements see one state of the database while other connections commit; inside the
// caller's, it reads the caller's state (several searches can so share one). It opens no write
// transaction. The connection serves on after any failure.
// REQUIRES: `conn` is used by this thread alone until the search returns.
StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_index(
    Connection& conn, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit, bool documents_only, const SearchOptions& options = {});

// Whether `error` is the failure of a search stopped at its CPU bound, or by a cancel of its
// connection (`Connection::cancel`), which only its caller can tell apart.
bool is_search_time_limit(const StorageError& error) noexcept;

// A read-only connection (OpenMode::ReadOnly) on the workspace database at `database_path`
// (absolute; `Connection::database_path` of the repository's) for searches beside the
// repository's connection: WAL lets it read one committed state while the repository writes.
// It has the repository's busy timeout, keeps temporary tables in memory and has a page cache
// as large as the repository's. Sqlite when the file cannot be opened.
StorageResult<Connection> open_search_connection(std::string_view database_path);

// `search_workspace_index` on the repository's connection, with the default options.
StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_index(
    DocumentRepository& repository, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit, bool documents_only);

// `search_workspace_index` with the LIKE path's plan chosen.
StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_index(
    DocumentRepository& repository, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit, bool documents_only, LikePlan plan);

// `search_workspace_index` with the plan and the CPU bound chosen (negative: none).
StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_index(
    DocumentRepository& repository, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit, bool documents_only, LikePlan plan,
    std::int64_t cpu_limit_milliseconds);

// The search command's search: documents, blocks, source files and chunks.
StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_entries(
    DocumentRepository& repository, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit);
StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_entries(
    Connection& conn, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit, const SearchOptions& options = {});

// Workspace discovery's search: documents and blocks only (its caller passes the limit 16).
StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_for_discovery(
    DocumentRepository& repository, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit);
StorageResult<std::vector<WorkspaceSearchHit>> search_workspace_for_discovery(
    Connection& conn, std::string_view workspace_id, std::string_view query,
    std::optional<std::uint64_t> limit, const SearchOptions& options = {});

// Up to this many matches of the title expression, the full-text path finds the title rows
// among them; beyond, it lists the title rows of the index and ranks those.
inline constexpr std::int64_t kMaxProbedTitleMatches = 2000;

// One step of merging the segments of both full-text indexes (workspace_search and
// workspace_search_grams): on each, FTS5's 'merge' with `page_budget` (at least 1), which writes
// about that many pages of merged segments and merges only a level that holds 4 or more of them
// or whose merge is under way, so that the index stays in segments of growing sizes as FTS5's
// own merging would keep it. Each write adds segments to each index (FTS5 writes one at every
// statement of a transaction that changed it) and nothing on the write path merges them below 16
// on one level (the repository's connection turns FTS5's merging off), so the program runs this
// at idle moments. Answers true when it merged something (call again: work
// may remain), false when nothing was left to merge. Outside a transaction it writes in one of
// its own; inside the caller's, in that. Searches answer the same before and after.
// A step may write past the budget by the rest of one term's list: merges go term by term. At
// 50,000 notes a step of 16 pages took at most 6 ms, one of 64 at most 11 ms, the log's
// checkpoints aside (bench/search_corpus_bench.cpp).
StorageResult<bool> merge_search_index_step(Connection& connection, int page_budget);

// `term` made literal for LIKE ... ESCAPE '\': each '\' doubled, then '%' and '_' preceded by
// '\' (the backslashes added for them are not doubled again).
std::string escape_like_term(std::string_view term);

// The full-text path as one statement: its rows, mapped to hits, are exactly what
// `search_workspace_index` answers for the same terms (ties aside), but it reads the stored
// columns and makes an excerpt for every matching row, so the search itself runs the ranking
// apart from those reads. Kept as the reference for tests and the benchmark. Parameters: ?1 the
// title expression `title : ("a" AND "b")`, ?2 the body expression `body : (...)`, ?3 the
// workspace id, ?4 the limit; columns result_kind, entity_id, container_id, title, location,
// excerpt, updated_at.
const std::string& full_text_search_statement(bool documents_only);

// The LIKE path as one statement over every row of the workspace (LikePlan::Scan), for
// `term_count` (1 to 16) terms: ?1 the workspace id, ?2 .. ?(n+1) the patterns "%" +
// escape_like_term(term) + "%", ?(n+2) the first term as typed, ?(n+3) the limit; the same seven
// columns as `full_text_search_statement`.
const std::string& like_search_statement(std::size_t term_count, bool documents_only);

// The gram index's expression for `terms`: every gram of every term (the term itself when it
// has one character, else each pair of neighbouring characters) as a quoted string, joined by
// AND. The rows it matches hold every term of one or two characters exactly (the tokenizer
// folds as LIKE does) and every pair of the longer ones. None when a term is not valid UTF-8:
// the tokenizer reads invalid bytes as LIKE does, but the terms are cut differently.
std::optional<std::string> search_gram_expression(std::span<const std::string_view> terms);

// The terms of a trimmed query: maximal runs of characters that are not White_Space. Bytes that
// are not valid UTF-8 count as part of a term.
std::vector<std::string_view> split_search_terms(std::string_view query);

}  // namespace orbel::storage
