#pragma once
// What the SQLite layer's sources share: the state behind a Connection (the handle and the
// statement cache) and the helpers that run SQL on a raw handle.

#include "orbel/storage/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orbel::storage::detail {

// Everything a Connection owns. It lives on the heap so that statements and guards may keep a
// pointer to it while the Connection object itself moves.
struct ConnectionState {
  struct IdleStatement {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    std::uint64_t last_used = 0;
  };

  explicit ConnectionState(sqlite3* handle);
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;
  // Finalizes the idle statements and closes the handle (sqlite3_close_v2).
  ~ConnectionState();

  // An idle cached statement for exactly `sql`, removed from the cache (its text moved into
  // `key`), or null when there is none.
  sqlite3_stmt* take(std::string_view sql, std::string& key) noexcept;
  // Puts a reset statement with cleared bindings back, or finalizes it when the cache already
  // holds one for `key` or is turned off.
  void give_back(std::string key, sqlite3_stmt* stmt) noexcept;
  // Finalizes idle statements, the ones used longest ago first, until at most `keep` remain.
  void trim(std::size_t keep) noexcept;
  void set_capacity(std::size_t capacity);

  sqlite3* db;
  std::size_t capacity = kDefaultStatementCacheCapacity;
  std::vector<IdleStatement> idle;
  std::uint64_t use_clock = 0;
  std::uint64_t next_savepoint = 1;
  // Statements made from this connection and not yet destroyed (cached ones in use included).
  std::size_t live_statements = 0;
  // See Connection::statements_run.
  std::uint64_t statements_run = 0;
  // While a RunTimeLimit is in force: the clocks it reads, the CPU time (of the thread running
  // the statements) after which no statement may run on, and the wall-clock time before which
  // that CPU time cannot have been reached, so that the CPU clock need not be read.
  bool limit_set = false;
  RunTimeClocks* clocks = nullptr;
  std::int64_t cpu_deadline = 0;
  std::int64_t next_cpu_look = 0;
  // Set by Connection::cancel (from any thread) until Connection::clear_cancel.
  std::atomic<bool> cancelled{false};
  // See Connection::observe_commits; empty when none is set.
  std::function<void(std::int64_t)> commit_observer;
  bool automatic_checkpoint = true;
};

// Whether statements must stop now: the connection was cancelled, or the deadline of a
// RunTimeLimit in force on `state` has passed.
bool past_deadline(ConnectionState& state) noexcept;

// The first non-blank line of `sql` (ending at a line break or NUL), trimmed, cut to at most 160
// bytes (at a character boundary, marked by "...").
std::string sql_first_line(std::string_view sql);

// A SqliteError of kind `kind` (not Sqlite) with `message` and `sql`'s first line.
SqliteError layer_error(SqliteErrorKind kind, std::string message, std::string_view sql = {});

// The Sqlite error that call result `rc` left on `db`: its extended code and message when the
// handle's error state belongs to `rc`, else `rc` with SQLite's generic text.
SqliteError error_from_db(sqlite3* db, int rc, std::string_view sql);
// `error_from_db` for a failed sqlite3_prepare_v2, with the offset of the fault when known.
SqliteError prepare_error_from_db(sqlite3* db, int rc, std::string_view sql);

// Prepares exactly one statement from `sql` (NulInText, MultipleStatements, SQLITE_MISUSE for
// no statement, or SQLite's refusal).
std::expected<sqlite3_stmt*, SqliteError> prepare_one(sqlite3* db, std::string_view sql);

// Runs a parameterless constant statement to its end, ignoring any rows: through the cache
// when `cached`, else prepared and finalized here.
std::expected<void, SqliteError> run_constant(ConnectionState& state, std::string_view sql,
                                              bool cached = true);

// The FTS5 interface of `db` in `*api`; answers SQLite's result code.
int find_fts5_api(sqlite3* db, fts5_api** api);

// Registers the FTS5 tokenizer "workspace_grams" (search_grams.cpp) on `db`: the workspace
// schema's index of short search terms uses it, so every connection that may write a workspace
// needs it. Answers SQLite's result code.
int register_search_grams_tokenizer(sqlite3* db);

// Registers the FTS5 auxiliary function "workspace_excerpt" (search_excerpt.cpp) on `db`: the
// excerpts of workspace search. Answers SQLite's result code.
int register_search_excerpt_function(sqlite3* db);

// Registers the FTS5 auxiliary function "workspace_listed_ranks" (search_ranks.cpp) on `db`: the
// ranks of workspace search's title matches. Answers SQLite's result code.
int register_search_ranks_function(sqlite3* db);

inline bool in_transaction(const ConnectionState& state) noexcept {
  return sqlite3_get_autocommit(state.db) == 0;
}

}  // namespace orbel::storage::detail
