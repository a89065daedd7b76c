#pragma once
// A thin RAII layer over the SQLite C API: connections, prepared statements with typed binding
// and typed column reads, transaction and savepoint guards, and a write transaction that retries
// when another connection holds the database.
//
// Every failure is a `SqliteError` value; nothing here throws except a panic on misuse that can
// only be a bug (such as committing a transaction twice). SQL texts are constants of the calling
// code and values always travel as bound parameters (`Param`), never spliced into the text;
// where an identifier must vary, the caller picks one of several constant statements.
//
// Threads: a connection is opened without SQLite's internal mutex, so one thread at a time may
// use it and everything made from it (statements, rows, guards); only `Connection::interrupt`
// may be called from another thread. Several connections, on any threads, may share one database
// file; they coordinate through SQLite's own locks (WAL mode and a busy timeout, which the caller
// sets).
//
// Lifetimes: statements, rows, transactions and savepoints refer to their connection and must
// be destroyed before it. Moving a `Connection` keeps them valid.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orbel/core/base/try.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orbel::core {
class CommitGate;
}  // namespace orbel::core

namespace orbel::storage {

// ---------------------------------------------------------------------------------------------
// Errors

enum class SqliteErrorKind {
  Sqlite,               // SQLite reported a failure: `code`, `extended_code` and `message` tell
  NoRows,               // a query that must answer a row answered none
  UnexpectedRow,        // a statement answered a row where none, or no further one, was expected
  MultipleStatements,   // a text given as one statement holds more than one
  WrongParameterCount,  // a parameter left unbound, a surplus value, or an index out of range
  IntegerOutOfRange,    // an integer does not fit the type it is bound from or read into
  InvalidPath,          // a database path that is not valid UTF-8 or not absolute
  NulInText,            // a text (SQL, path or parameter) holding a NUL character
  Conversion,           // a column value that cannot be read as the requested type
};

// The kind's name as written above ("Sqlite", "NoRows", ...).
std::string_view sqlite_error_kind_name(SqliteErrorKind kind);

// The symbolic name of a primary or extended result code ("SQLITE_BUSY_SNAPSHOT"), or
// "SQLITE_UNKNOWN(n)" for a code this build of the layer does not know.
std::string sqlite_result_code_name(int code);

// One failure of the SQLite layer.
struct SqliteError {
  SqliteErrorKind kind = SqliteErrorKind::Sqlite;
  // For Sqlite: the primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...) and the extended
  // one (SQLITE_BUSY_SNAPSHOT, SQLITE_CONSTRAINT_TRIGGER, ...). 0 for the other kinds.
  int code = 0;
  int extended_code = 0;
  // For Sqlite: SQLite's own message; a trigger's RAISE text arrives here unchanged. For the
  // other kinds: what was wrong, as a clause of English ("parameter 2 holds a NUL character").
  std::string message;
  // The first line of the statement concerned (trimmed, at most 160 bytes), "" when none.
  std::string sql;
  // The result column concerned (Conversion and IntegerOutOfRange of a read), else -1.
  int column = -1;
  // For a statement text SQLite refused while preparing it: the byte offset of the fault in that
  // text, as SQLite reports it; -1 for every other failure.
  int offset = -1;

  // One clear English sentence for logs and for the storage error's display, e.g.
  // `database is locked (SQLITE_BUSY_SNAPSHOT) in "INSERT INTO t(x) VALUES (?1)"`.
  std::string to_string() const;

  // Sqlite with primary code SQLITE_BUSY (any extended form, SQLITE_BUSY_SNAPSHOT included).
  bool is_busy() const noexcept;
  // Sqlite with primary code SQLITE_CONSTRAINT (CHECK, UNIQUE, FOREIGN KEY, a trigger's RAISE).
  bool is_constraint() const noexcept;
  // A failure that retrying the whole transaction can cure: any SQLITE_BUSY, and
  // SQLITE_LOCKED_SHAREDCACHE. A plain SQLITE_LOCKED is a conflict inside one connection and
  // would only repeat, so it is not transient.
  bool is_transient_lock() const noexcept;

  friend bool operator==(const SqliteError&, const SqliteError&) = default;
};

// A Sqlite error with `extended_code` (its primary code is the low byte) and `message`
// ("" stands for SQLite's generic text of the code). `sql` is cut to its first line.
SqliteError sqlite_failure(int extended_code, std::string message, std::string_view sql = {});

// A Conversion error of result column `column` (-1: no particular column) with `message`; for
// code that reads a column and finds a value it cannot accept (an unknown enumeration name).
SqliteError conversion_error(int column, std::string message, std::string_view sql = {});

// ---------------------------------------------------------------------------------------------
// Values

// Bytes to be bound as a BLOB (a plain string binds as TEXT).
struct Blob {
  std::span<const std::uint8_t> bytes;
};

// One value bound to a statement parameter, built implicitly from the C++ type it maps to:
// nullptr / std::nullopt -> NULL; bool -> 0 or 1; signed and unsigned integers -> INTEGER (an
// unsigned value above the signed 64-bit maximum is refused when bound, IntegerOutOfRange);
// double -> REAL; text -> TEXT (refused when bound if it holds a NUL, NulInText, or is not valid
// UTF-8, Conversion); Blob and std::vector<std::uint8_t> -> BLOB; std::optional<T> -> NULL or T.
//
// A Param refers to the caller's text and bytes without copying them: use it only as an argument
// of a bind call, never store it. The statement copies the value when it is bound.
class Param {
 public:
  Param(std::nullptr_t) noexcept {}
  Param(std::nullopt_t) noexcept {}
  Param(bool value) noexcept : kind_(Kind::Integer), integer_(value ? 1 : 0) {}
  Param(int value) noexcept : kind_(Kind::Integer), integer_(value) {}
  Param(long value) noexcept : kind_(Kind::Integer), integer_(value) {}
  Param(long long value) noexcept : kind_(Kind::Integer), integer_(value) {}
  Param(unsigned value) noexcept : kind_(Kind::Integer), integer_(value) {}
  Param(unsigned long value) noexcept { set_unsigned(value); }
  Param(unsigned long long value) noexcept { set_unsigned(value); }
  Param(double value) noexcept : kind_(Kind::Real), real_(value) {}
  // `text` must not be null.
  Param(const char* text) noexcept : Param(std::string_view(text)) {}
  Param(std::string_view text) noexcept
      : kind_(Kind::Text), data_(text.data()), size_(text.size()) {}
  Param(const std::string& text) noexcept : Param(std::string_view(text)) {}
  Param(Blob blob) noexcept
      : kind_(Kind::Blob), data_(blob.bytes.data()), size_(blob.bytes.size()) {}
  Param(const std::vector<std::uint8_t>& bytes) noexcept : Param(Blob{bytes}) {}
  template <class T>
  Param(const std::optional<T>& value) noexcept : Param(nullptr) {
    if (value.has_value()) *this = Param(*value);
  }

 private:
  friend class Statement;
  enum class Kind : unsigned char { Null, Integer, UnsignedTooLarge, Real, Text, Blob };

  void set_unsigned(unsigned long long value) noexcept {
    if (value > static_cast<unsigned long long>(INT64_MAX)) {
      kind_ = Kind::UnsignedTooLarge;
      too_large_ = value;
    } else {
      kind_ = Kind::Integer;
      integer_ = static_cast<std::int64_t>(value);
    }
  }

  Kind kind_ = Kind::Null;
  std::int64_t integer_ = 0;
  unsigned long long too_large_ = 0;
  double real_ = 0.0;
  const void* data_ = nullptr;
  std::size_t size_ = 0;
};

// The storage class of one column value of the current row.
enum class ColumnType { Integer, Real, Text, Blob, Null };

// The current row of a stepped statement. Valid until the statement is stepped again, reset or
// destroyed. Column indices count from 0; an index outside the row is a Conversion error.
//
// Reads are strict: an integer read accepts only INTEGER values, a text read only TEXT (which
// must be valid UTF-8), a blob read only BLOB; a double read accepts INTEGER and REAL. A NULL is
// a Conversion error unless the read is an optional one, which answers std::nullopt for it.
class Row {
 public:
  int column_count() const noexcept;
  // The column's name in the result ("" for an index outside the row).
  std::string_view column_name(int column) const noexcept;
  // The column value's storage class (Null for an index outside the row).
  ColumnType column_type(int column) const noexcept;
  bool is_null(int column) const noexcept;
  // The size in bytes of a TEXT or BLOB value, read without copying it out; 0 for any other
  // value or an index outside the row.
  std::size_t column_bytes(int column) const noexcept;

  std::expected<std::int64_t, SqliteError> column_i64(int column) const;
  // IntegerOutOfRange for a negative value or one above the unsigned 32-bit maximum.
  std::expected<std::uint32_t, SqliteError> column_u32(int column) const;
  // IntegerOutOfRange for a negative value.
  std::expected<std::uint64_t, SqliteError> column_u64(int column) const;
  // Accepts exactly 0 (false) and 1 (true): flags are stored that way.
  std::expected<bool, SqliteError> column_bool(int column) const;
  std::expected<double, SqliteError> column_double(int column) const;
  std::expected<std::string, SqliteError> column_text(int column) const;
  // As `column_text`, into `out`, whose storage is reused; `out` is left as it was on failure.
  // The text is checked where SQLite holds it, before it is copied.
  std::expected<void, SqliteError> column_text_into(int column, std::string& out) const;
  // As `column_text`, the text where SQLite holds it: valid until the statement steps or is
  // reset, and only while no other read of the same column converts it.
  std::expected<std::string_view, SqliteError> column_text_view(int column) const;
  std::expected<std::vector<std::uint8_t>, SqliteError> column_blob(int column) const;

  std::expected<std::optional<std::int64_t>, SqliteError> column_optional_i64(int column) const;
  std::expected<std::optional<bool>, SqliteError> column_optional_bool(int column) const;
  std::expected<std::optional<double>, SqliteError> column_optional_double(int column) const;
  std::expected<std::optional<std::string>, SqliteError> column_optional_text(int column) const;
  std::expected<std::optional<std::vector<std::uint8_t>>, SqliteError> column_optional_blob(
      int column) const;

 private:
  friend class Statement;
  explicit Row(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
  SqliteError wrong_type(int column, std::string_view wanted) const;

  sqlite3_stmt* stmt_;
};

enum class StepResult { Row, Done };

namespace detail {
struct ConnectionState;

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// What a row reader returns: std::expected<T, E>, where E can be built from a SqliteError.
template <class Read>
using ReadResult = std::remove_cvref_t<std::invoke_result_t<Read&, const Row&>>;
}  // namespace detail

// One prepared statement: made by `Connection::prepare` (owned alone) or
// `Connection::prepare_cached` (given back to the connection's cache when destroyed, reset and
// with its bindings cleared). Movable, not copyable; a moved-from statement may only be
// destroyed or assigned to.
//
// Every parameter from 1 to `parameter_count()` must be bound before the statement first runs
// (the first `step` after preparing or `reset`), else WrongParameterCount. Bindings stay across
// `reset` until `clear_bindings`.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // The statement's parameters (the largest index used, as "?NNN" counts).
  int parameter_count() const noexcept;

  // Binds `value` to parameter `index` (1-based). WrongParameterCount for an index outside
  // 1..parameter_count(); IntegerOutOfRange, NulInText or Conversion for a value the Param
  // rules refuse. On failure the parameter keeps its previous binding state.
  std::expected<void, SqliteError> bind(int index, const Param& value);

  // Binds `values` to parameters 1..n in order. WrongParameterCount unless n equals
  // parameter_count().
  std::expected<void, SqliteError> bind_all(std::span<const Param> values);
  std::expected<void, SqliteError> bind_all(std::initializer_list<Param> values);

  // Unbinds every parameter (they read as NULL to SQLite, and count as unbound here).
  void clear_bindings() noexcept;

  // Runs the statement to its next row (Row; read it with `row()`) or to its end (Done).
  // WrongParameterCount, before anything runs, when a parameter is unbound; a failure of
  // SQLite is returned as Sqlite and the statement reset.
  std::expected<StepResult, SqliteError> step();

  // The current row. Requires the last `step` to have answered Row.
  Row row() const noexcept { return Row(stmt_); }

  // Ends the current run, so that the next `step` starts again from the beginning (and checks
  // the bindings again). Releases any read snapshot the run held.
  void reset() noexcept;

  // Runs a statement that answers no rows (INSERT, UPDATE, DELETE, DDL) and returns the number
  // of rows it changed, as sqlite3_changes64 reports right after it. A statement that answers a
  // row is stopped there and UnexpectedRow returned; what it did before stays done. The
  // statement is reset afterwards in every case.
  std::expected<std::int64_t, SqliteError> execute();

  // Runs a query that must answer exactly one row and returns what `read(row)` makes of it.
  // `read` takes `const Row&` and returns std::expected<T, E> where E is SqliteError or an
  // error type constructible from one. NoRows when there is no row, UnexpectedRow when there is
  // a second; `read`'s own error is returned as it is. The statement is reset afterwards.
  template <class Read>
  auto query_one(Read&& read) -> detail::ReadResult<Read>;

  // As `query_one`, but no row answers std::nullopt. A second row is still UnexpectedRow.
  template <class Read>
  auto query_optional(Read&& read)
      -> std::expected<std::optional<typename detail::ReadResult<Read>::value_type>,
                       typename detail::ReadResult<Read>::error_type>;

  // Runs a query to its end and returns `read(row)` of every row in order; the first failure
  // (of SQLite or of `read`) ends it. The statement is reset afterwards.
  template <class Read>
  auto query_all(Read&& read)
      -> std::expected<std::vector<typename detail::ReadResult<Read>::value_type>,
                       typename detail::ReadResult<Read>::error_type>;

  // The SQL text the statement was prepared from.
  std::string_view sql() const noexcept;
  // The underlying handle, for SQLite calls this layer does not wrap. Owned by the statement.
  sqlite3_stmt* raw() const noexcept { return stmt_; }

 private:
  friend class Connection;
  Statement(detail::ConnectionState* owner, sqlite3_stmt* stmt, std::string cache_key,
            bool cached) noexcept;

  // Resets the statement when a query helper leaves, whichever way.
  class ResetOnExit {
   public:
    explicit ResetOnExit(Statement& statement) noexcept : statement_(statement) {}
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;
    ~ResetOnExit() { statement_.reset(); }

   private:
    Statement& statement_;
  };

  SqliteError no_rows_error() const;
  SqliteError unexpected_row_error(std::string_view what) const;
  std::expected<void, SqliteError> check_all_bound() const;
  void mark_bound(int index) noexcept;
  void release() noexcept;

  detail::ConnectionState* owner_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string cache_key_;
  bool cached_ = false;
  bool started_ = false;
  int unbound_ = 0;
  // Which parameters are bound: bits of the first 64 inline, the rest in `more_bound_`.
  std::uint64_t bound_bits_ = 0;
  std::vector<bool> more_bound_;
};

// ---------------------------------------------------------------------------------------------
// Connection

enum class OpenMode {
  ReadWriteCreate,  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | NOMUTEX
  ReadOnly,         // SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX
};

enum class TransactionMode {
  Deferred,   // "BEGIN DEFERRED": for transactions that only read
  Immediate,  // "BEGIN IMMEDIATE": takes the write lock at once; for every transaction that may
              // write (a deferred read-then-write fails at once, SQLITE_BUSY_SNAPSHOT, when
              // another connection committed in between)
};

enum class JournalMode { Delete, Truncate, Persist, Memory, Wal, Off };

// How `Connection::checkpoint` copies the write-ahead log into the database: Passive copies what
// no reader still needs; Truncate copies everything and, when no reader is in the log, restarts
// it and cuts the file to zero bytes.
enum class CheckpointMode { Passive, Truncate };

// What a checkpoint reports: the frames in the log and the frames copied back (both -1 when the
// database is not in WAL mode), and whether a reader or writer kept it from finishing (the frames
// it could copy are copied all the same; a Truncate that is busy leaves the log as long as it
// was).
struct WalCheckpoint {
  int log_frames = -1;
  int checkpointed_frames = -1;
  bool busy = false;
};

// The log length at which a commit copies the log back (SQLite's default automatic checkpoint).
inline constexpr int kAutoCheckpointFrames = 1000;
enum class Synchronous { Off, Normal, Full, Extra };

// The run-time limits of sqlite3_limit (SQLITE_LIMIT_LENGTH, ...).
enum class Limit {
  Length,
  SqlLength,
  Column,
  ExprDepth,
  CompoundSelect,
  VdbeOp,
  FunctionArg,
  Attached,
  LikePatternLength,
  VariableNumber,
  TriggerDepth,
  WorkerThreads,
};

class Transaction;
class Savepoint;
class RunTimeLimit;
class RunTimeClocks;
// The clocks run-time limits read in the product (see RunTimeClocks); one shared object.
RunTimeClocks& system_run_time_clocks() noexcept;

inline constexpr std::size_t kDefaultStatementCacheCapacity = 32;
inline constexpr int kDefaultBackupPagesPerStep = 100;

// One open SQLite connection. Movable, not copyable; closed when destroyed. A moved-from
// connection may only be destroyed or assigned to.
class Connection {
 public:
  // The name that opens a private in-memory database.
  static constexpr std::string_view kMemoryPath = ":memory:";

  // Opens (and with ReadWriteCreate creates) the database at `path`, which must be kMemoryPath
  // or an absolute path: the connection takes URI file names, and only a relative name could
  // start with "file:". Checks, before SQLite sees it: a NUL in `path` is NulInText; a path that
  // is not valid UTF-8 or not absolute is InvalidPath. A file SQLite cannot open is Sqlite
  // (SQLITE_CANTOPEN, ...). Extended result codes are on. Every commit to a database file asks
  // the process's commit gate (orbel/core/base/commit_gate.hpp) before it lands; an in-memory
  // database asks none. Nothing else is set: foreign keys, busy timeout, journal mode and
  // synchronous are the caller's to choose.
  static std::expected<Connection, SqliteError> open(std::string_view path,
                                                     OpenMode mode = OpenMode::ReadWriteCreate);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection (rolling back an open transaction). Requires every statement made
  // from it to be destroyed already.
  ~Connection();

  // Closes now and reports a failure to close. While a statement made from the connection is
  // still alive it refuses (SQLITE_BUSY) and the connection stays open and usable; otherwise
  // the connection is unusable afterwards, whatever the answer.
  std::expected<void, SqliteError> close();

  // Runs a constant script of any number of statements in order, stopping at the first failure
  // (whose error names that statement). Rows that a statement answers are ignored. The script
  // takes no parameters: a statement with one is WrongParameterCount; a NUL is NulInText.
  std::expected<void, SqliteError> exec(std::string_view script);

  // Prepares one statement. MultipleStatements when anything but white space and comments
  // follows it; NulInText for a NUL in `sql`; Sqlite for SQL that SQLite refuses, and
  // SQLITE_MISUSE for a text that holds no statement at all.
  std::expected<Statement, SqliteError> prepare(std::string_view sql);

  // As `prepare`, but takes the statement from the connection's cache, keyed by the exact SQL
  // text, when an idle one is there, and gives it back when the Statement is destroyed. While
  // a cached statement is in use, another `prepare_cached` of the same text prepares a second
  // one. The cache keeps at most `statement_cache_capacity()` idle statements, dropping the one
  // used longest ago.
  std::expected<Statement, SqliteError> prepare_cached(std::string_view sql);

  // Sets the cache's capacity (0 turns it off), finalizing idle statements beyond it.
  void set_statement_cache_capacity(std::size_t capacity);
  std::size_t statement_cache_capacity() const noexcept;
  // The number of idle statements in the cache now.
  std::size_t cached_statement_count() const noexcept;
  // Finalizes every idle cached statement.
  void clear_statement_cache() noexcept;

  // The statement runs this connection has begun since it was opened: each step that starts a
  // statement afresh (after preparing, `reset`, its end or a failure; a refusal of unbound
  // parameters runs nothing and is not counted), each constant statement of a transaction or
  // savepoint guard or a pragma setter, and each statement of an `exec` script. For tests and
  // benchmarks that measure how much an operation reads and writes; nothing in the product
  // decides by it. A plain count: the connection is used by one thread at a time.
  std::uint64_t statements_run() const noexcept;

  // One-statement helpers over `prepare_cached`, `Statement::bind_all` and the statement
  // helpers of the same names: `params` are bound to ?1..?n and must match the statement's
  // parameter count.
  std::expected<std::int64_t, SqliteError> execute(std::string_view sql,
                                                   std::initializer_list<Param> params = {});
  template <class Read>
  auto query_one(std::string_view sql, std::initializer_list<Param> params, Read&& read)
      -> detail::ReadResult<Read>;
  template <class Read>
  auto query_optional(std::string_view sql, std::initializer_list<Param> params, Read&& read)
      -> std::expected<std::optional<typename detail::ReadResult<Read>::value_type>,
                       typename detail::ReadResult<Read>::error_type>;
  template <class Read>
  auto query_all(std::string_view sql, std::initializer_list<Param> params, Read&& read)
      -> std::expected<std::vector<typename detail::ReadResult<Read>::value_type>,
                       typename detail::ReadResult<Read>::error_type>;

  // Begins a transaction ("BEGIN DEFERRED" or "BEGIN IMMEDIATE"). Sqlite when SQLite refuses,
  // e.g. SQLITE_BUSY once the busy timeout has passed, or SQLITE_ERROR inside a transaction.
  std::expected<Transaction, SqliteError> transaction(TransactionMode mode);

  // Opens a savepoint under a name unique on this connection. Outside a transaction it begins a
  // deferred one that its release commits.
  std::expected<Savepoint, SqliteError> savepoint();

  // True while a transaction is open (SQLite is not in autocommit mode).
  bool in_transaction() const noexcept;

  // How long a statement that finds the database locked keeps retrying before it fails with
  // SQLITE_BUSY (0: it fails at once). Never fails.
  void set_busy_timeout(int milliseconds) noexcept;
  std::expected<int, SqliteError> busy_timeout();

  // The "user_version" header field. Reading a negative stored value is IntegerOutOfRange;
  // setting a value above the signed 32-bit maximum (which SQLite cannot store) is too.
  std::expected<std::uint32_t, SqliteError> user_version();
  std::expected<void, SqliteError> set_user_version(std::uint32_t version);

  // "journal_mode": setting answers the mode SQLite reports back, which may differ from the one
  // asked for (an in-memory database stays Memory).
  std::expected<JournalMode, SqliteError> journal_mode();
  std::expected<JournalMode, SqliteError> set_journal_mode(JournalMode mode);

  std::expected<bool, SqliteError> foreign_keys();
  // Has no effect inside a transaction (SQLite's rule); set it before the first one.
  std::expected<void, SqliteError> set_foreign_keys(bool enabled);

  std::expected<Synchronous, SqliteError> synchronous();
  std::expected<void, SqliteError> set_synchronous(Synchronous mode);

  // "journal_size_limit": the size in bytes that the write-ahead log (or a rollback journal
  // that is kept) is cut back to when it restarts; -1 for none (SQLite's default). A setting of
  // the connection, not of the file: every connection that writes sets its own.
  std::expected<std::int64_t, SqliteError> journal_size_limit();
  std::expected<void, SqliteError> set_journal_size_limit(std::int64_t bytes);

  // Copies the write-ahead log back into the database (sqlite3_wal_checkpoint_v2 on "main")
  // without waiting for any lock: where a reader or writer is in the way it answers busy at
  // once. Sqlite for any other failure; on a database not in WAL mode it does nothing.
  // A busy answer with `log_frames` -1 is one that could not run at all (another connection's
  // checkpoint held SQLite's checkpoint lock): nothing was copied and nothing is known of the log.
  // Must not run inside a transaction of this connection.
  std::expected<WalCheckpoint, SqliteError> checkpoint(CheckpointMode mode);

  // Calls `observer` after every commit of this connection to a database in WAL mode, on the
  // committing thread, with the frames the log then holds; it must not use the connection.
  // SQLite's automatic checkpoint (kAutoCheckpointFrames) runs first on the committing thread
  // unless `automatic_checkpoint` is false, when the observer's owner copies the log back itself
  // (on a connection of its own, say, so that no commit waits for the copy). An empty observer
  // removes it and brings the automatic checkpoint back.
  void observe_commits(std::function<void(std::int64_t log_frames)> observer,
                       bool automatic_checkpoint = true);
  // Turns SQLite's automatic checkpoint on this connection off or back on, keeping the observer
  // of `observe_commits` if one is set. Off, no commit of this connection copies the log back:
  // for a connection whose log someone else is about to copy back before its first commit.
  void set_automatic_checkpoint(bool on);

  // The gate this connection's commits ask before they land (see `open`); null: none, for a
  // store whose writes no client waits to hear of (diagnostics). A commit the gate refuses is
  // rolled back and fails with SQLITE_CONSTRAINT_COMMITHOOK. `gate` must outlive the connection.
  void set_commit_gate(core::CommitGate* gate) noexcept;

  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const noexcept;
  // The rowid of the most recent successful INSERT on this connection (0 when none).
  std::int64_t last_insert_rowid() const noexcept;

  // sqlite3_limit: the current value of `limit`, and setting a new one (SQLite lowers a value
  // above its compile-time maximum to that maximum; a negative value changes nothing). Both
  // return the value before the call.
  int limit(Limit limit) const noexcept;
  int set_limit(Limit limit, int value) noexcept;

  // Copies the "main" database into a new database file at `path` with SQLite's online backup
  // interface, `pages_per_step` pages per step (a value below 1 copies everything in one step)
  // until done. `path` is checked as `open` checks it and opened with ReadWriteCreate; a database
  // already there is replaced. A step that answers busy fails as SQLITE_BUSY, one that answers
  // locked as SQLITE_LOCKED, any other failure as SQLite reports it; the backup handle and the
  // destination connection are closed in every case.
  std::expected<void, SqliteError> backup_to(std::string_view path,
                                             int pages_per_step = kDefaultBackupPagesPerStep);

  // Replaces the "main" database of the open connection `destination` with a copy of this
  // one's, in one backup step; failures as for `backup_to`. `destination` stays open.
  std::expected<void, SqliteError> copy_into(Connection& destination);

  // Makes the statement running on this connection fail with SQLITE_INTERRUPT as soon as it
  // can. An interrupt while no statement runs is lost. May be called from another thread, while
  // the connection is open.
  void interrupt() const noexcept;

  // `interrupt`, and every statement step begun afterwards fails with SQLITE_INTERRUPT too until
  // `clear_cancel`, so that a cancel between two statements of an operation is not lost. The
  // statements of transaction and savepoint guards (BEGIN, COMMIT, ROLLBACK, ...) still run, so
  // a cancelled operation ends its transaction as any failure does. May be called from another
  // thread, while the connection is open.
  void cancel() const noexcept;
  bool is_cancelled() const noexcept;
  // Lets statements run again. On the thread using the connection.
  void clear_cancel() noexcept;

  // Bounds the CPU time the statements of one operation may use on the calling thread: while
  // the guard lives, a statement step that begins once the thread has used `milliseconds` of CPU
  // time since this call, and one that is still running then, fails with SQLITE_INTERRUPT. Time
  // the thread spends waiting (for the disk, a lock, a core) does not count. SQLite lets the
  // limit look every `clocks.instructions_per_look()` virtual-machine instructions, so one
  // instruction that runs long (a function over a long text) ends before it is noticed. Within a
  // limit already in force, the earlier deadline holds. A negative `milliseconds` sets no limit.
  // REQUIRES: the statements run on the thread that made the limit, until the guard ends; a
  // limit made within another reads the same clocks.
  RunTimeLimit limit_run_time(std::int64_t milliseconds,
                              RunTimeClocks& clocks = system_run_time_clocks()) noexcept;

  // The file of the "main" database as SQLite names it (absolute), or "" for an in-memory or
  // temporary database: what a second connection on the same database opens.
  std::string database_path() const;

  // Frees every page of this connection's cache that no statement is using (a bulk write leaves
  // the cache full of pages later reads rarely need); they are read again when needed.
  void release_cache_memory() noexcept;

  // The underlying handle, for SQLite calls this layer does not wrap. Owned by the connection.
  sqlite3* raw() const noexcept;

 private:
  explicit Connection(std::unique_ptr<detail::ConnectionState> state) noexcept;

  std::unique_ptr<detail::ConnectionState> state_;
};

// ---------------------------------------------------------------------------------------------
// Run-time limits

// The clocks a run-time limit reads, in nanoseconds from any fixed start. The limit reads the
// wall clock at every look, which costs a few tens of nanoseconds, and the thread's CPU clock,
// a system call that costs about a microsecond, only once the wall clock shows that enough time
// has passed for the CPU time to have reached the bound: a thread cannot have used more CPU time
// than has passed. An ordinary search therefore reads the CPU clock once, when its limit begins.
//
// The product uses `system_run_time_clocks()`. Tests derive their own to stand for a thread
// that is blocked, descheduled or busy, and to act from inside a running statement.
class RunTimeClocks {
 public:
  RunTimeClocks() = default;
  RunTimeClocks(const RunTimeClocks&) = delete;
  RunTimeClocks& operator=(const RunTimeClocks&) = delete;
  virtual ~RunTimeClocks() = default;

  // The steady clock.
  virtual std::int64_t wall_nanos() noexcept;
  // The CPU time of the calling thread (CLOCK_THREAD_CPUTIME_ID).
  virtual std::int64_t cpu_nanos() noexcept;
  // Called at every look from inside a running statement (SQLite's progress handler), on the
  // thread running it, before the clocks are read. Does nothing here.
  virtual void inside_statement() noexcept {}
  // The virtual-machine instructions between two looks from inside a statement: 1000 here, a
  // few microseconds of work.
  virtual int instructions_per_look() const noexcept;
};

// The bound set by `Connection::limit_run_time`; the bound in force before comes back when
// it is destroyed. Must be destroyed before its connection, in the reverse order of making.
class [[nodiscard]] RunTimeLimit {
 public:
  RunTimeLimit(const RunTimeLimit&) = delete;
  RunTimeLimit& operator=(const RunTimeLimit&) = delete;
  ~RunTimeLimit();

 private:
  friend class Connection;
  struct Saved {
    bool set = false;
    RunTimeClocks* clocks = nullptr;
    std::int64_t cpu_deadline = 0;
    std::int64_t next_cpu_look = 0;
  };
  RunTimeLimit(detail::ConnectionState* state, Saved saved) noexcept
      : state_(state), saved_(saved) {}

  detail::ConnectionState* state_;
  Saved saved_;
};

// ---------------------------------------------------------------------------------------------
// Transaction guards

// An open transaction, begun by `Connection::transaction`. Ends with `commit` or `rollback`;
// destroyed while still open (an early return, a failure, a panic unwinding), it rolls back,
// ignoring a failure to do so. Movable, not copyable.
class [[nodiscard]] Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // "COMMIT". When it fails and the transaction is still open, "ROLLBACK" follows (its own
  // failure ignored) and the commit's error is returned. Either way the guard is finished.
  // Requires the guard to be open (panics otherwise).
  std::expected<void, SqliteError> commit();

  // "ROLLBACK", unless SQLite already rolled the transaction back itself (as it does after some
  // failures). The guard is finished either way. Requires the guard to be open.
  std::expected<void, SqliteError> rollback();

  // True until commit or rollback.
  bool is_open() const noexcept { return state_ != nullptr; }

 private:
  friend class Connection;
  explicit Transaction(detail::ConnectionState* state) noexcept : state_(state) {}

  detail::ConnectionState* state_;
};

// An open savepoint, made by `Connection::savepoint`. Ends with `release` (keeping its changes
// for the enclosing transaction) or `rollback` (undoing them); destroyed while open, it rolls
// back, ignoring a failure to do so. Savepoints nest: an inner one must end before an outer
// one. Movable, not copyable.
class [[nodiscard]] Savepoint {
 public:
  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  // "RELEASE name". Requires the guard to be open (panics otherwise); finished afterwards. The
  // release of a savepoint that began the transaction is its commit: when that fails and the
  // transaction is still open, "ROLLBACK" follows, as for `Transaction::commit`.
  std::expected<void, SqliteError> release();
  // "ROLLBACK TO name" then "RELEASE name": undoes what was done since the savepoint and ends
  // it. Nothing to do when SQLite already rolled the whole transaction back. Requires the guard
  // to be open; finished afterwards.
  std::expected<void, SqliteError> rollback();

  const std::string& name() const noexcept { return name_; }
  bool is_open() const noexcept { return state_ != nullptr; }

 private:
  friend class Connection;
  Savepoint(detail::ConnectionState* state, std::string name, bool begins_transaction) noexcept
      : state_(state), name_(std::move(name)), begins_transaction_(begins_transaction) {}

  detail::ConnectionState* state_;
  std::string name_;
  bool begins_transaction_;
};

// ---------------------------------------------------------------------------------------------
// Retrying write transactions

inline constexpr int kDefaultWriteAttempts = 3;

// Finds the SQLite failure inside an error value, or answers null when it holds none. Error
// types that wrap a SqliteError provide their own overload in their namespace (found by
// argument-dependent lookup) so that `run_write_transaction` can tell busy failures apart.
inline const SqliteError* sqlite_error_in(const SqliteError& error) noexcept { return &error; }

namespace detail {
// Sleeps briefly before attempt `attempt + 1` of a retried transaction (a few milliseconds,
// growing with `attempt`, at most 100 ms).
void pause_before_retry(int attempt);
}  // namespace detail

// Runs `fn(conn)` inside a "BEGIN IMMEDIATE" transaction and commits when it succeeds. `fn`
// returns std::expected<T, E> (E is SqliteError or constructible from one, with a
// `sqlite_error_in` overload). When the begin, `fn` or the commit fails with a transient lock
// (`SqliteError::is_transient_lock`), the transaction is rolled back and the whole of it run
// again after a short pause, up to `max_attempts` times in all (at least once); the last such
// failure is returned. Any other failure rolls back and is returned at once. A panic from `fn`
// rolls back and propagates.
//
// `fn` may run more than once, so it must do nothing outside the database that is unsafe to
// repeat. Requires `conn` to be outside any transaction.
template <class Fn>
auto run_write_transaction(Connection& conn, Fn&& fn, int max_attempts = kDefaultWriteAttempts)
    -> std::remove_cvref_t<std::invoke_result_t<Fn&, Connection&>>;

// ---------------------------------------------------------------------------------------------
// Template definitions

template <class Read>
auto Statement::query_one(Read&& read) -> detail::ReadResult<Read> {
  using Result = detail::ReadResult<Read>;
  static_assert(detail::IsExpected<Result>::value, "a row reader must return std::expected<T, E>");
  using Error = typename Result::error_type;
  ResetOnExit reset_on_exit(*this);
  auto first = ORBEL_TRY_AS(step(), Error);
  if (first == StepResult::Done) return std::unexpected(Error(no_rows_error()));
  Result value = read(row());
  if (!value) return value;
  auto second = ORBEL_TRY_AS(step(), Error);
  if (second == StepResult::Row) {
    return std::unexpected(Error(unexpected_row_error("query answered more than one row")));
  }
  return value;
}

template <class Read>
auto Statement::query_optional(Read&& read)
    -> std::expected<std::optional<typename detail::ReadResult<Read>::value_type>,
                     typename detail::ReadResult<Read>::error_type> {
  using Result = detail::ReadResult<Read>;
  static_assert(detail::IsExpected<Result>::value, "a row reader must return std::expected<T, E>");
  using Error = typename Result::error_type;
  using Value = typename Result::value_type;
  ResetOnExit reset_on_exit(*this);
  auto first = ORBEL_TRY_AS(step(), Error);
  if (first == StepResult::Done) return std::optional<Value>();
  Result value = read(row());
  if (!value) return std::unexpected(std::move(value).error());
  auto second = ORBEL_TRY_AS(step(), Error);
  if (second == StepResult::Row) {
    return std::unexpected(Error(unexpected_row_error("query answered more than one row")));
  }
  return std::optional<Value>(std::move(*value));
}

template <class Read>
auto Statement::query_all(Read&& read)
    -> std::expected<std::vector<typename detail::ReadResult<Read>::value_type>,
                     typename detail::ReadResult<Read>::error_type> {
  using Result = detail::ReadResult<Read>;
  static_assert(detail::IsExpected<Result>::value, "a row reader must return std::expected<T, E>");
  using Error = typename Result::error_type;
  using Value = typename Result::value_type;
  ResetOnExit reset_on_exit(*this);
  std::vector<Value> values;
  for (;;) {
    auto next = ORBEL_TRY_AS(step(), Error);
    if (next == StepResult::Done) return values;
    Result value = read(row());
    if (!value) return std::unexpected(std::move(value).error());
    values.push_back(std::move(*value));
  }
}

template <class Read>
auto Connection::query_one(std::string_view sql, std::initializer_list<Param> params, Read&& read)
    -> detail::ReadResult<Read> {
  using Error = typename detail::ReadResult<Read>::error_type;
  auto statement = ORBEL_TRY_AS(prepare_cached(sql), Error);
  ORBEL_TRY_AS(statement.bind_all(params), Error);
  return statement.query_one(std::forward<Read>(read));
}

template <class Read>
auto Connection::query_optional(std::string_view sql, std::initializer_list<Param> params,
                                Read&& read)
    -> std::expected<std::optional<typename detail::ReadResult<Read>::value_type>,
                     typename detail::ReadResult<Read>::error_type> {
  using Error = typename detail::ReadResult<Read>::error_type;
  auto statement = ORBEL_TRY_AS(prepare_cached(sql), Error);
  ORBEL_TRY_AS(statement.bind_all(params), Error);
  return statement.query_optional(std::forward<Read>(read));
}

template <class Read>
auto Connection::query_all(std::string_view sql, std::initializer_list<Param> params, Read&& read)
    -> std::expected<std::vector<typename detail::ReadResult<Read>::value_type>,
                     typename detail::ReadResult<Read>::error_type> {
  using Error = typename detail::ReadResult<Read>::error_type;
  auto statement = ORBEL_TRY_AS(prepare_cached(sql), Error);
  ORBEL_TRY_AS(statement.bind_all(params), Error);
  return statement.query_all(std::forward<Read>(read));
}

template <class Fn>
auto run_write_transaction(Connection& conn, Fn&& fn, int max_attempts)
    -> std::remove_cvref_t<std::invoke_result_t<Fn&, Connection&>> {
  using Result = std::remove_cvref_t<std::invoke_result_t<Fn&, Connection&>>;
  static_assert(detail::IsExpected<Result>::value,
                "the transaction body must return std::expected<T, E>");
  using Error = typename Result::error_type;
  for (int attempt = 1;; ++attempt) {
    const bool may_retry = attempt < max_attempts;
    auto transaction = conn.transaction(TransactionMode::Immediate);
    if (!transaction) {
      if (may_retry && transaction.error().is_transient_lock()) {
        detail::pause_before_retry(attempt);
        continue;
      }
      return std::unexpected(Error(std::move(transaction).error()));
    }
    Result result = fn(conn);
    if (!result) {
      const SqliteError* cause = sqlite_error_in(result.error());
      if (may_retry && cause != nullptr && cause->is_transient_lock()) {
        (void)transaction->rollback();
        detail::pause_before_retry(attempt);
        continue;
      }
      return result;  // the guard rolls back
    }
    if (auto committed = transaction->commit(); !committed) {
      if (may_retry && committed.error().is_transient_lock()) {
        detail::pause_before_retry(attempt);
        continue;
      }
      return std::unexpected(Error(std::move(committed).error()));
    }
    return result;
  }
}

}  // namespace orbel::storage
