// Connections: opening, the statement cache, scripts, pragmas, limits and the online backup.

#include "sqlite/sqlite_internal.hpp"

#include "orbel/core/base/commit_gate.hpp"
#include "orbel/core/base/text.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>

namespace orbel::storage {
namespace detail {

// The new object owns the handle, and its destructor closes it. The reservation lets give_back(),
// which is noexcept, append without allocating; an allocation that failed there would end the
// process.
ConnectionState::ConnectionState(sqlite3* handle) : db(handle) { idle.reserve(capacity + 1); }

namespace {

// SQLite's commit hook: a non-zero answer turns the commit into a rollback.
int ask_commit_gate(void* gate) noexcept {
  return static_cast<core::CommitGate*>(gate)->pass() ? 0 : 1;
}

// SQLite calls this from inside a running statement every so many virtual machine instructions,
// and a non-zero answer makes that statement fail as interrupted. `opaque` is the ConnectionState
// that limit_run_time() registered, so the state has to stay at its address while the handler is
// installed.
int stop_past_deadline(void* opaque) noexcept {
  auto& state = *static_cast<ConnectionState*>(opaque);
  state.clocks->inside_statement();
  return past_deadline(state) ? 1 : 0;
}

}  // namespace

// The cancel mark is tested first, so it counts even with no limit set. With a limit, the wall
// clock decides when the CPU clock is worth reading again: with 30 ms of CPU time left, the next
// look comes 30 ms of wall time later. If the thread got only 10 ms of CPU in that span, 20 ms
// remain and the look moves on by 20 ms.
bool past_deadline(ConnectionState& state) noexcept {
  if (state.cancelled.load(std::memory_order_relaxed)) return true;
  if (!state.limit_set) return false;
  const std::int64_t wall = state.clocks->wall_nanos();
  if (wall < state.next_cpu_look) return false;
  const std::int64_t cpu = state.clocks->cpu_nanos();
  if (cpu >= state.cpu_deadline) return true;
  // The CPU time can grow at most as fast as the wall clock.
  state.next_cpu_look = wall + (state.cpu_deadline - cpu);
  return false;
}

// Idle statements are finalized before the handle closes. sqlite3_close_v2 puts off the real close
// while statements are still outstanding, and it accepts the null that a successful
// Connection::close() leaves here.
ConnectionState::~ConnectionState() {
  trim(0);
  sqlite3_close_v2(db);
}

// A hit leaves the cache altogether, so one compiled statement never serves two users at once: a
// second request for the same SQL meanwhile finds nothing and compiles its own. Texts must match
// byte for byte. The stored string moves into `key` before the entry is erased, ready for
// give_back() without a new copy; on a miss `key` is untouched.
sqlite3_stmt* ConnectionState::take(std::string_view sql, std::string& key) noexcept {
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    if (it->sql != sql) continue;
    sqlite3_stmt* stmt = it->stmt;
    key = std::move(it->sql);
    idle.erase(it);
    return stmt;
  }
  return nullptr;
}

// Takes over `stmt` whatever happens: it is either stored or finalized. When two statements with
// the same SQL were in use together, the first one returned is kept and the second is finalized,
// so each text appears at most once in `idle`.
void ConnectionState::give_back(std::string key, sqlite3_stmt* stmt) noexcept {
  const bool duplicate = std::any_of(idle.begin(), idle.end(),
                                     [&](const IdleStatement& entry) { return entry.sql == key; });
  if (capacity == 0 || duplicate) {
    sqlite3_finalize(stmt);
    return;
  }
  // Makes room for the newcomer: with a capacity of 3 and 3 idle entries, this trims to 2 and the
  // append brings it back to 3. A capacity of 0 has already returned above, so the subtraction
  // cannot wrap.
  if (idle.size() >= capacity) trim(capacity - 1);
  // `idle` has room for capacity + 1 entries, so this never reallocates.
  idle.push_back(IdleStatement{std::move(key), stmt, ++use_clock});
}

// Drops the entries with the lowest `last_used` until `keep` remain. The stamp is set in
// give_back(), so the one returned longest ago goes first; keep = 0 empties the cache.
void ConnectionState::trim(std::size_t keep) noexcept {
  while (idle.size() > keep) {
    auto oldest = std::min_element(
        idle.begin(), idle.end(),
        [](const IdleStatement& a, const IdleStatement& b) { return a.last_used < b.last_used; });
    sqlite3_finalize(oldest->stmt);
    idle.erase(oldest);
  }
}

// Shrinking finalizes the surplus at once instead of waiting for the next return. The reservation
// is renewed because give_back() counts on capacity + 1 places.
void ConnectionState::set_capacity(std::size_t new_capacity) {
  trim(new_capacity);
  capacity = new_capacity;
  idle.reserve(capacity + 1);
}

}  // namespace detail

namespace {

// Checks a path before SQLite sees it: see Connection::open.
std::expected<void, SqliteError> check_path(std::string_view path) {
  // The path goes to SQLite as a C string, which would end at the NUL and name a different file.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(
        detail::layer_error(SqliteErrorKind::NulInText, "the database path holds a NUL character"));
  }
  if (!core::is_valid_utf8(path)) {
    return std::unexpected(
        detail::layer_error(SqliteErrorKind::InvalidPath, "the path is not valid UTF-8"));
  }
  // Besides ruling out names that depend on the working directory, the leading slash keeps out
  // "file:" names, which SQLITE_OPEN_URI would otherwise have SQLite parse as URIs with options of
  // their own.
  if (path != Connection::kMemoryPath && !path.starts_with('/')) {
    return std::unexpected(detail::layer_error(
        SqliteErrorKind::InvalidPath, "\"" + std::string(path) + "\" is not an absolute path"));
  }
  return {};
}

// SQLite would create a new database file with the umask's mode (0644 as a rule) and its -wal
// and -shm files with the database file's mode: an empty file made here first, 0600, keeps all
// three to their owner. An empty file is a valid empty database; one that exists is left as it is.
void create_owner_only(const std::string& path) {
  // O_EXCL makes the call fail on a name that exists, a symbolic link included, so only a file
  // made by this very call is opened and closed. That matters because closing any descriptor of a
  // database file drops the POSIX locks the process holds on it. A failure is not reported here;
  // the caller goes on to sqlite3_open_v2, which answers for the path itself.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

int open_flags(OpenMode mode) {
  // NOMUTEX leaves out SQLite's per-connection lock, so two threads must not use one connection at
  // the same time. EXRESCODE makes calls answer with extended codes, which is why run_backup()
  // masks a code before comparing it with a primary one.
  const int common = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  switch (mode) {
    case OpenMode::ReadWriteCreate: return common | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    case OpenMode::ReadOnly: return common | SQLITE_OPEN_READONLY;
  }
  // Reached only by a value outside the enumeration, which gets the mode that can write nothing.
  return common | SQLITE_OPEN_READONLY;
}

int limit_id(Limit limit) {
  switch (limit) {
    case Limit::Length: return SQLITE_LIMIT_LENGTH;
    case Limit::SqlLength: return SQLITE_LIMIT_SQL_LENGTH;
    case Limit::Column: return SQLITE_LIMIT_COLUMN;
    case Limit::ExprDepth: return SQLITE_LIMIT_EXPR_DEPTH;
    case Limit::CompoundSelect: return SQLITE_LIMIT_COMPOUND_SELECT;
    case Limit::VdbeOp: return SQLITE_LIMIT_VDBE_OP;
    case Limit::FunctionArg: return SQLITE_LIMIT_FUNCTION_ARG;
    case Limit::Attached: return SQLITE_LIMIT_ATTACHED;
    case Limit::LikePatternLength: return SQLITE_LIMIT_LIKE_PATTERN_LENGTH;
    case Limit::VariableNumber: return SQLITE_LIMIT_VARIABLE_NUMBER;
    case Limit::TriggerDepth: return SQLITE_LIMIT_TRIGGER_DEPTH;
    case Limit::WorkerThreads: return SQLITE_LIMIT_WORKER_THREADS;
  }
  return SQLITE_LIMIT_LENGTH;
}

// The journal modes with the name SQLite reports and the constant statement that sets each.
struct JournalModeEntry {
  JournalMode mode;
  // Must be lower case, since read_journal_mode() lowers SQLite's answer before comparing.
  std::string_view name;
  std::string_view set_sql;
};
constexpr JournalModeEntry kJournalModes[] = {
    {JournalMode::Delete, "delete", "PRAGMA journal_mode = DELETE"},
    {JournalMode::Truncate, "truncate", "PRAGMA journal_mode = TRUNCATE"},
    {JournalMode::Persist, "persist", "PRAGMA journal_mode = PERSIST"},
    {JournalMode::Memory, "memory", "PRAGMA journal_mode = MEMORY"},
    {JournalMode::Wal, "wal", "PRAGMA journal_mode = WAL"},
    {JournalMode::Off, "off", "PRAGMA journal_mode = OFF"},
};

// Reads the answer both of asking for the mode and of setting it. Letters are lowered by ASCII
// arithmetic ('W' is 87, plus 32 gives 119, 'w'), so the process locale has no say. A name outside
// the table is an error, not a default.
std::expected<JournalMode, SqliteError> read_journal_mode(const Row& row) {
  auto name = ORBEL_TRY(row.column_text(0));
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  for (const JournalModeEntry& entry : kJournalModes) {
    if (entry.name == lower) return entry.mode;
  }
  return std::unexpected(conversion_error(0, "unknown journal mode \"" + name + "\""));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening and closing

std::expected<Connection, SqliteError> Connection::open(std::string_view path, OpenMode mode) {
  ORBEL_TRY(check_path(path));
  const std::string name(path);
  // Has to come before sqlite3_open_v2, which would otherwise create the file with its own mode.
  if (mode == OpenMode::ReadWriteCreate && path != kMemoryPath) create_owner_only(name);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, open_flags(mode), nullptr);
  if (rc != SQLITE_OK) {
    // The error is read from the handle before the close destroys it. A failed open usually still
    // yields a handle that must be closed; if it is null, the close does nothing.
    SqliteError error = detail::error_from_db(db, rc, {});
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  // Tokenizers and SQL functions belong to a single connection, so each one opened registers them
  // anew. rank_listed_matches() and ListedMarks depend on the last of the three. If one fails, the
  // whole open fails and the handle is closed.
  for (int (*registration)(sqlite3*) :
       {detail::register_search_grams_tokenizer, detail::register_search_excerpt_function,
        detail::register_search_ranks_function}) {
    if (const int registered = registration(db); registered != SQLITE_OK) {
      SqliteError error = detail::error_from_db(db, registered, {});
      sqlite3_close_v2(db);
      return std::unexpected(std::move(error));
    }
  }
  // Connections to a database file start out on the gate shared by the process; an in-memory
  // database has none until set_commit_gate() gives it one.
  if (path != kMemoryPath) {
    sqlite3_commit_hook(db, detail::ask_commit_gate, &core::CommitGate::process());
  }
  return Connection(std::make_unique<detail::ConnectionState>(db));
}

// A connection has one commit hook, so this replaces the gate that open() installed, and null
// leaves commits ungated. The gate is kept as a bare pointer and must outlive its use here.
void Connection::set_commit_gate(core::CommitGate* gate) noexcept {
  if (gate == nullptr) {
    sqlite3_commit_hook(state_->db, nullptr, nullptr);
  } else {
    sqlite3_commit_hook(state_->db, detail::ask_commit_gate, gate);
  }
}

Connection::Connection(std::unique_ptr<detail::ConnectionState> state) noexcept
    : state_(std::move(state)) {}

// A move hands over the pointer and leaves the ConnectionState where it is, so the raw pointers
// held by statements, run-time limits and SQLite's hooks stay valid. The moved-from connection has
// no state left, and methods that use it must not be called.
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

// With statements still in use this fails and the connection stays usable. Past that check the
// state is moved out, so the connection is spent whether or not the close succeeds.
std::expected<void, SqliteError> Connection::close() {
  if (state_->live_statements > 0) {
    return std::unexpected(
        sqlite_failure(SQLITE_BUSY, "unable to close: " + std::to_string(state_->live_statements) +
                                        " statements are still in use"));
  }
  std::unique_ptr<detail::ConnectionState> state = std::move(state_);
  // Idle cached statements would make sqlite3_close answer SQLITE_BUSY, so they go first.
  state->trim(0);
  const int rc = sqlite3_close(state->db);
  if (rc == SQLITE_OK) {
    state->db = nullptr;  // sqlite3_close_v2(nullptr) in the destructor is a no-op
    return {};
  }
  // Still open (statements outstanding): the destructor hands it to sqlite3_close_v2.
  return std::unexpected(detail::error_from_db(state->db, rc, {}));
}

sqlite3* Connection::raw() const noexcept { return state_->db; }

void Connection::interrupt() const noexcept { sqlite3_interrupt(state_->db); }

// interrupt() reaches only what is running at that moment; this mark stays until clear_cancel(),
// so later work on the connection can see it too.
void Connection::cancel() const noexcept {
  // The mark first: a statement that begins after it sees it, one already running gets the
  // interrupt.
  state_->cancelled.store(true, std::memory_order_relaxed);
  sqlite3_interrupt(state_->db);
}

bool Connection::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_relaxed);
}

void Connection::clear_cancel() noexcept {
  state_->cancelled.store(false, std::memory_order_relaxed);
}

// A missing name comes back as an empty string, not as an error.
std::string Connection::database_path() const {
  const char* name = sqlite3_db_filename(state_->db, "main");
  return name == nullptr ? std::string() : std::string(name);
}

// One instance serves the whole process. limit_run_time() compares clocks by address, so nested
// limits that use this one count as sharing their clocks.
RunTimeClocks& system_run_time_clocks() noexcept {
  static RunTimeClocks clocks;
  return clocks;
}

std::int64_t RunTimeClocks::wall_nanos() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts the calling thread's CPU time only. A limit therefore has to be set on the thread that
// runs the statements, or its deadline would be compared with another thread's clock.
std::int64_t RunTimeClocks::cpu_nanos() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int RunTimeClocks::instructions_per_look() const noexcept { return 1000; }

// Sets a CPU deadline and returns a guard that puts the former one back. A nested limit can
// tighten but not extend: with the outer deadline at 100 ms and the clock at 40, a limit of 30
// gives 70, while one of 200 stays at 100. Zero is due at the first look, and a negative value
// changes nothing.
RunTimeLimit Connection::limit_run_time(std::int64_t milliseconds,
                                        RunTimeClocks& clocks) noexcept {
  detail::ConnectionState& state = *state_;
  // Copied before anything changes, since the guard restores from these values alone.
  const RunTimeLimit::Saved saved{state.limit_set, state.clocks, state.cpu_deadline,
                                  state.next_cpu_look};
  if (milliseconds >= 0) {
    // Far enough in the future for any limit that matters, and no overflow.
    const std::int64_t span = std::min<std::int64_t>(milliseconds, INT64_MAX / 4'000'000) *
                              1'000'000;
    const std::int64_t wall = clocks.wall_nanos();
    const std::int64_t cpu = clocks.cpu_nanos();
    const std::int64_t deadline = saved.set ? std::min(saved.cpu_deadline, cpu + span) : cpu + span;
    // The interval between calls comes from the clocks, so the handler is installed again only
    // when they differ; otherwise the one in place reads the new deadline from the state. The
    // floor of 1 is needed because SQLite takes a smaller interval as switching the handler off.
    if (!saved.set || saved.clocks != &clocks) {
      sqlite3_progress_handler(state.db, std::max(clocks.instructions_per_look(), 1),
                               detail::stop_past_deadline, &state);
    }
    state.limit_set = true;
    state.clocks = &clocks;
    state.cpu_deadline = deadline;
    state.next_cpu_look = wall + (deadline - cpu);
  }
  return RunTimeLimit(&state, saved);
}

// Each guard restores what it found, so nested guards must end in reverse order of their creation,
// and before the connection's state goes away. The outermost one removes the progress handler; an
// inner one installs it again only if the clocks, and with them the interval, had changed.
RunTimeLimit::~RunTimeLimit() {
  const bool clocks_change = state_->clocks != saved_.clocks;
  state_->limit_set = saved_.set;
  state_->clocks = saved_.clocks;
  state_->cpu_deadline = saved_.cpu_deadline;
  state_->next_cpu_look = saved_.next_cpu_look;
  if (!saved_.set) {
    sqlite3_progress_handler(state_->db, 0, nullptr, nullptr);
  } else if (clocks_change) {
    sqlite3_progress_handler(state_->db, std::max(saved_.clocks->instructions_per_look(), 1),
                             detail::stop_past_deadline, state_);
  }
}

void Connection::release_cache_memory() noexcept { (void)sqlite3_db_release_memory(state_->db); }

// ---------------------------------------------------------------------------------------------
// Statements

std::expected<void, SqliteError> Connection::exec(std::string_view script) {
  if (script.find('\0') != std::string_view::npos) {
    return std::unexpected(
        detail::layer_error(SqliteErrorKind::NulInText, "the SQL script holds a NUL character"));
  }
  // sqlite3_prepare_v2 takes the length as an int, so a longer script would be cut or turn
  // negative in the cast below.
  if (script.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(sqlite_failure(SQLITE_TOOBIG, {}));
  }
  sqlite3* db = state_->db;
  std::string_view rest = script;
  while (!rest.empty()) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
      SqliteError error = detail::prepare_error_from_db(db, rc, rest);
      sqlite3_finalize(stmt);
      return std::unexpected(std::move(error));
    }
    // `tail` points just past the statement compiled. For "BEGIN; COMMIT" the first pass uses 6
    // bytes and leaves " COMMIT" for the next.
    const auto used = tail == nullptr ? rest.size() : static_cast<std::size_t>(tail - rest.data());
    const std::string_view text = rest.substr(0, used);
    rest.remove_prefix(std::min(used, rest.size()));
    // SQLite yields no statement for an empty one, such as a stray semicolon. If it consumed
    // something the loop goes on; if not, stopping is what prevents an endless loop.
    if (stmt == nullptr) {
      if (used == 0) break;  // nothing but white space or comments left
      continue;
    }
    // A script has no way to supply values, and SQLite would silently run unbound parameters as
    // NULL.
    if (sqlite3_bind_parameter_count(stmt) > 0) {
      sqlite3_finalize(stmt);
      return std::unexpected(detail::layer_error(SqliteErrorKind::WrongParameterCount,
                                                 "a statement of a script takes parameters", text));
    }
    // Counted before the first step, so a statement that then fails is counted too.
    ++state_->statements_run;
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      SqliteError error = detail::error_from_db(db, rc, text);
      sqlite3_finalize(stmt);
      return std::unexpected(std::move(error));
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

std::expected<Statement, SqliteError> Connection::prepare(std::string_view sql) {
  auto stmt = ORBEL_TRY(detail::prepare_one(state_->db, sql));
  return Statement(state_.get(), stmt, std::string(), false);
}

// An idle statement with exactly this text is reused, and a miss compiles a new one. Either way
// the Statement carries the text as its key, and nothing enters the cache until it is handed back.
std::expected<Statement, SqliteError> Connection::prepare_cached(std::string_view sql) {
  std::string key;
  if (sqlite3_stmt* stmt = state_->take(sql, key); stmt != nullptr) {
    return Statement(state_.get(), stmt, std::move(key), true);
  }
  auto stmt = ORBEL_TRY(detail::prepare_one(state_->db, sql));
  return Statement(state_.get(), stmt, std::string(sql), true);
}

void Connection::set_statement_cache_capacity(std::size_t capacity) {
  state_->set_capacity(capacity);
}

std::size_t Connection::statement_cache_capacity() const noexcept { return state_->capacity; }

// Counts idle entries only; statements lent out are not in the cache.
std::size_t Connection::cached_statement_count() const noexcept { return state_->idle.size(); }

void Connection::clear_statement_cache() noexcept { state_->trim(0); }

std::uint64_t Connection::statements_run() const noexcept { return state_->statements_run; }

// Values belong in `params`: a text with values written into it would match no cached entry and
// would push reusable ones out.
std::expected<std::int64_t, SqliteError> Connection::execute(std::string_view sql,
                                                             std::initializer_list<Param> params) {
  auto statement = ORBEL_TRY(prepare_cached(sql));
  ORBEL_TRY(statement.bind_all(params));
  return statement.execute();
}

// ---------------------------------------------------------------------------------------------
// Transactions

std::expected<Transaction, SqliteError> Connection::transaction(TransactionMode mode) {
  // IMMEDIATE takes the write lock now, so a competing writer shows up as a failure here; DEFERRED
  // waits for the first read or write, where the failure can come in the middle of the work.
  const std::string_view begin =
      mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  ORBEL_TRY(detail::run_constant(*state_, begin));
  return Transaction(state_.get());
}

std::expected<Savepoint, SqliteError> Connection::savepoint() {
  // The name comes from our own counter, never from input.
  std::string name = "orbel_savepoint_" + std::to_string(state_->next_savepoint++);
  // Asked before the SAVEPOINT runs, because outside a transaction that statement starts one and
  // the answer would then be true in both cases.
  const bool begins_transaction = !detail::in_transaction(*state_);
  ORBEL_TRY(detail::run_constant(*state_, "SAVEPOINT " + name, false));
  return Savepoint(state_.get(), std::move(name), begins_transaction);
}

bool Connection::in_transaction() const noexcept { return detail::in_transaction(*state_); }

// ---------------------------------------------------------------------------------------------
// Settings

void Connection::set_busy_timeout(int milliseconds) noexcept {
  sqlite3_busy_timeout(state_->db, milliseconds);
}

std::expected<int, SqliteError> Connection::busy_timeout() {
  auto value = ORBEL_TRY(
      query_one("PRAGMA busy_timeout", {}, [](const Row& row) { return row.column_i64(0); }));
  return static_cast<int>(value);
}

std::expected<std::uint32_t, SqliteError> Connection::user_version() {
  return query_one("PRAGMA user_version", {}, [](const Row& row) { return row.column_u32(0); });
}

std::expected<void, SqliteError> Connection::set_user_version(std::uint32_t version) {
  // SQLite keeps this number as a signed 32-bit integer: 2147483647 still fits, and 2147483648 is
  // refused here.
  if (version > static_cast<std::uint32_t>(INT32_MAX)) {
    return std::unexpected(detail::layer_error(
        SqliteErrorKind::IntegerOutOfRange,
        "user_version " + std::to_string(version) + " is above the signed 32-bit maximum"));
  }
  // A pragma takes no parameters; the text holds only the decimal digits of `version`.
  return detail::run_constant(*state_, "PRAGMA user_version = " + std::to_string(version), false);
}

std::expected<JournalMode, SqliteError> Connection::journal_mode() {
  return query_one("PRAGMA journal_mode", {}, read_journal_mode);
}

// Returns the mode in force afterwards, which need not be the one asked for: an in-memory database
// asked for WAL answers "memory" without an error. Callers that depend on the mode must compare.
std::expected<JournalMode, SqliteError> Connection::set_journal_mode(JournalMode mode) {
  for (const JournalModeEntry& entry : kJournalModes) {
    if (entry.mode == mode) return query_one(entry.set_sql, {}, read_journal_mode);
  }
  return std::unexpected(conversion_error(-1, "unknown journal mode"));
}

std::expected<bool, SqliteError> Connection::foreign_keys() {
  return query_one("PRAGMA foreign_keys", {}, [](const Row& row) { return row.column_bool(0); });
}

std::expected<void, SqliteError> Connection::set_foreign_keys(bool enabled) {
  return detail::run_constant(*state_,
                              enabled ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
}

std::expected<Synchronous, SqliteError> Connection::synchronous() {
  auto value = ORBEL_TRY(
      query_one("PRAGMA synchronous", {}, [](const Row& row) { return row.column_i64(0); }));
  switch (value) {
    case 0: return Synchronous::Off;
    case 1: return Synchronous::Normal;
    case 2: return Synchronous::Full;
    case 3: return Synchronous::Extra;
    default:
      return std::unexpected(
          conversion_error(0, "unknown synchronous setting " + std::to_string(value)));
  }
}

std::expected<void, SqliteError> Connection::set_synchronous(Synchronous mode) {
  // The starting value stands only for a mode outside the enumeration.
  std::string_view sql = "PRAGMA synchronous = FULL";
  switch (mode) {
    case Synchronous::Off: sql = "PRAGMA synchronous = OFF"; break;
    case Synchronous::Normal: sql = "PRAGMA synchronous = NORMAL"; break;
    case Synchronous::Full: sql = "PRAGMA synchronous = FULL"; break;
    case Synchronous::Extra: sql = "PRAGMA synchronous = EXTRA"; break;
  }
  return detail::run_constant(*state_, sql);
}

std::expected<std::int64_t, SqliteError> Connection::journal_size_limit() {
  return query_one("PRAGMA journal_size_limit", {},
                   [](const Row& row) { return row.column_i64(0); });
}

std::expected<void, SqliteError> Connection::set_journal_size_limit(std::int64_t bytes) {
  // A pragma takes no parameters; the text holds only the decimal digits of the number.
  const std::int64_t value = std::max<std::int64_t>(bytes, -1);
  auto answered = ORBEL_TRY(query_one("PRAGMA journal_size_limit = " + std::to_string(value), {},
                                      [](const Row& row) { return row.column_i64(0); }));
  (void)answered;
  return {};
}

// Being blocked by another connection is an ordinary outcome, returned with the last field true;
// only other failures become errors. The two counts start at -1 and keep that value if SQLite
// reports none.
std::expected<WalCheckpoint, SqliteError> Connection::checkpoint(CheckpointMode mode) {
  int sqlite_mode = SQLITE_CHECKPOINT_PASSIVE;
  switch (mode) {
    case CheckpointMode::Passive: sqlite_mode = SQLITE_CHECKPOINT_PASSIVE; break;
    case CheckpointMode::Truncate: sqlite_mode = SQLITE_CHECKPOINT_TRUNCATE; break;
  }
  // No waiting for a reader or a writer: the busy handler is off for the call and comes back
  // as it was.
  const int timeout = static_cast<int>(ORBEL_TRY(query_one(
      "PRAGMA busy_timeout", {}, [](const Row& row) { return row.column_i64(0); })));
  // The old timeout was read beforehand, and nothing between here and its restoration returns
  // early, so the connection cannot be left without its wait.
  sqlite3_busy_timeout(state_->db, 0);
  int log = -1;
  int done = -1;
  const int rc = sqlite3_wal_checkpoint_v2(state_->db, nullptr, sqlite_mode, &log, &done);
  sqlite3_busy_timeout(state_->db, timeout);
  if (rc == SQLITE_BUSY) return WalCheckpoint{log, done, true};
  if (rc != SQLITE_OK) return std::unexpected(detail::error_from_db(state_->db, rc, {}));
  return WalCheckpoint{log, done, false};
}

namespace {

// Runs after a commit in WAL mode, when the write lock is already released, which is what makes a
// checkpoint possible here. The observer gets the frame count from before that checkpoint. It must
// not throw, because this function is noexcept.
int observe_commit(void* opaque, sqlite3* db, const char* name, int frames) noexcept {
  auto& state = *static_cast<detail::ConnectionState*>(opaque);
  // What SQLite's own automatic checkpoint does, which this hook takes the place of.
  if (state.automatic_checkpoint && frames >= kAutoCheckpointFrames) {
    (void)sqlite3_wal_checkpoint(db, name);
  }
  if (state.commit_observer) state.commit_observer(frames);
  // The commit has already happened. Another code would make the committing statement report a
  // failure, so a failed checkpoint is ignored as well.
  return SQLITE_OK;
}

}  // namespace

// SQLite has a single WAL hook per connection and its automatic checkpoint uses the same one, so
// either the observer's hook or SQLite's own is installed. An empty observer restores the
// automatic checkpoint even if `automatic_checkpoint` is false.
void Connection::observe_commits(std::function<void(std::int64_t log_frames)> observer,
                                 bool automatic_checkpoint) {
  detail::ConnectionState& state = *state_;
  state.commit_observer = std::move(observer);
  state.automatic_checkpoint = automatic_checkpoint || !state.commit_observer;
  if (state.commit_observer) {
    sqlite3_wal_hook(state.db, observe_commit, &state);
  } else {
    sqlite3_wal_autocheckpoint(state.db, kAutoCheckpointFrames);
  }
}

void Connection::set_automatic_checkpoint(bool on) {
  detail::ConnectionState& state = *state_;
  // Read by observe_commit() at the next commit when there is an observer; a later
  // observe_commits() sets it anew.
  state.automatic_checkpoint = on;
  // With an observer its hook copies back as the flag says; sqlite3_wal_autocheckpoint would
  // replace that hook.
  if (!state.commit_observer) sqlite3_wal_autocheckpoint(state.db, on ? kAutoCheckpointFrames : 0);
}

std::int64_t Connection::changes() const noexcept {
  return static_cast<std::int64_t>(sqlite3_changes64(state_->db));
}

std::int64_t Connection::last_insert_rowid() const noexcept {
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(state_->db));
}

int Connection::limit(Limit limit) const noexcept {
  // A negative value asks SQLite for the current limit without changing it.
  return sqlite3_limit(state_->db, limit_id(limit), -1);
}

// Returns the limit that held before. SQLite lowers a value above its compiled-in maximum to that
// maximum without an error, so read it back with limit() if the exact figure matters.
int Connection::set_limit(Limit limit, int value) noexcept {
  return sqlite3_limit(state_->db, limit_id(limit), value);
}

// ---------------------------------------------------------------------------------------------
// Backup

namespace {

// Runs an online backup of `source` into `target` until done.
std::expected<void, SqliteError> run_backup(sqlite3* source, sqlite3* target, int pages_per_step) {
  sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
  if (backup == nullptr) {
    // SQLite records a failed start in the target connection, not in the source.
    return std::unexpected(detail::error_from_db(target, sqlite3_errcode(target), {}));
  }
  // A value below 1 becomes -1, which copies all remaining pages in a single step.
  const int pages = pages_per_step < 1 ? -1 : pages_per_step;
  std::expected<void, SqliteError> result;
  for (;;) {
    // SQLITE_OK means that pages are left to copy, SQLITE_DONE that none are.
    const int rc = sqlite3_backup_step(backup, pages);
    if (rc == SQLITE_OK) continue;
    if (rc == SQLITE_DONE) break;
    // The low byte of an extended code is its primary code: 517 & 0xff is 5, SQLITE_BUSY. A busy
    // or locked database ends the backup at once; trying again is up to the caller.
    const int primary = rc & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
      result = std::unexpected(sqlite_failure(primary, {}));
    } else {
      result = std::unexpected(detail::error_from_db(target, rc, {}));
    }
    break;
  }
  // Needed after every outcome, as it frees the backup and ends its hold on both databases. Its
  // own error counts only if the copying went well, so the first failure is the one reported.
  const int finished = sqlite3_backup_finish(backup);
  if (result && finished != SQLITE_OK) {
    result = std::unexpected(detail::error_from_db(target, finished, {}));
  }
  return result;
}

}  // namespace

// The target goes through open(), with its path rules and owner-only creation, and an existing
// database there is overwritten. It is closed explicitly because a destructor could not report a
// failed close; an earlier backup error takes precedence.
std::expected<void, SqliteError> Connection::backup_to(std::string_view path, int pages_per_step) {
  auto destination = ORBEL_TRY(Connection::open(path, OpenMode::ReadWriteCreate));
  auto result = run_backup(state_->db, destination.raw(), pages_per_step);
  if (auto closed = destination.close(); result && !closed) {
    result = std::unexpected(std::move(closed).error());
  }
  return result;
}

// Copies everything in one step, replacing what `destination` held. That connection stays open and
// remains the caller's.
std::expected<void, SqliteError> Connection::copy_into(Connection& destination) {
  return run_backup(state_->db, destination.raw(), -1);
}

}  // namespace orbel::storage
