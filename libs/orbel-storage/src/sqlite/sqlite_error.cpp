// SqliteError: names, the English rendering and the constructors the layer uses.

#include "sqlite/sqlite_internal.hpp"

#include "orbel/core/base/text.hpp"

#include <string>

namespace orbel::storage {
namespace {

// Builds the SqliteError values that the SQLite layer hands to its callers and turns them into
// readable text. Failures of SQLite itself go through sqlite_failure, often by way of
// error_from_db, which picks the most precise code and message the handle still holds; the layer's
// own refusals start in layer_error, which sets no result code. Both shorten the SQL to one
// bounded line, so the error owns its text and outlives the statement. The predicates and
// to_string work from the stored fields, without the database handle. An error must be built
// before the next call on the handle, which can replace the recorded state.
struct CodeName {
  int code;
  std::string_view name;
};

// The # operator takes the argument's spelling before macro expansion, while the bare use expands
// to the number: ORBEL_CODE(SQLITE_BUSY) gives {5, "SQLITE_BUSY"}.
#define ORBEL_CODE(name) \
  CodeName { name, #name }
// Primary and extended codes can share one table because an extended code carries its primary code
// in the low byte and a nonzero detail above it: SQLITE_CONSTRAINT is 19, SQLITE_CONSTRAINT_UNIQUE
// is 19 + 8 * 256 = 2067.
constexpr CodeName kCodeNames[] = {
    ORBEL_CODE(SQLITE_OK),
    ORBEL_CODE(SQLITE_ERROR),
    ORBEL_CODE(SQLITE_INTERNAL),
    ORBEL_CODE(SQLITE_PERM),
    ORBEL_CODE(SQLITE_ABORT),
    ORBEL_CODE(SQLITE_BUSY),
    ORBEL_CODE(SQLITE_LOCKED),
    ORBEL_CODE(SQLITE_NOMEM),
    ORBEL_CODE(SQLITE_READONLY),
    ORBEL_CODE(SQLITE_INTERRUPT),
    ORBEL_CODE(SQLITE_IOERR),
    ORBEL_CODE(SQLITE_CORRUPT),
    ORBEL_CODE(SQLITE_NOTFOUND),
    ORBEL_CODE(SQLITE_FULL),
    ORBEL_CODE(SQLITE_CANTOPEN),
    ORBEL_CODE(SQLITE_PROTOCOL),
    ORBEL_CODE(SQLITE_EMPTY),
    ORBEL_CODE(SQLITE_SCHEMA),
    ORBEL_CODE(SQLITE_TOOBIG),
    ORBEL_CODE(SQLITE_CONSTRAINT),
    ORBEL_CODE(SQLITE_MISMATCH),
    ORBEL_CODE(SQLITE_MISUSE),
    ORBEL_CODE(SQLITE_NOLFS),
    ORBEL_CODE(SQLITE_AUTH),
    ORBEL_CODE(SQLITE_FORMAT),
    ORBEL_CODE(SQLITE_RANGE),
    ORBEL_CODE(SQLITE_NOTADB),
    ORBEL_CODE(SQLITE_NOTICE),
    ORBEL_CODE(SQLITE_WARNING),
    ORBEL_CODE(SQLITE_ROW),
    ORBEL_CODE(SQLITE_DONE),
    ORBEL_CODE(SQLITE_ERROR_MISSING_COLLSEQ),
    ORBEL_CODE(SQLITE_ERROR_RETRY),
    ORBEL_CODE(SQLITE_ERROR_SNAPSHOT),
    ORBEL_CODE(SQLITE_IOERR_READ),
    ORBEL_CODE(SQLITE_IOERR_SHORT_READ),
    ORBEL_CODE(SQLITE_IOERR_WRITE),
    ORBEL_CODE(SQLITE_IOERR_FSYNC),
    ORBEL_CODE(SQLITE_IOERR_DIR_FSYNC),
    ORBEL_CODE(SQLITE_IOERR_TRUNCATE),
    ORBEL_CODE(SQLITE_IOERR_FSTAT),
    ORBEL_CODE(SQLITE_IOERR_UNLOCK),
    ORBEL_CODE(SQLITE_IOERR_RDLOCK),
    ORBEL_CODE(SQLITE_IOERR_DELETE),
    ORBEL_CODE(SQLITE_IOERR_BLOCKED),
    ORBEL_CODE(SQLITE_IOERR_NOMEM),
    ORBEL_CODE(SQLITE_IOERR_ACCESS),
    ORBEL_CODE(SQLITE_IOERR_CHECKRESERVEDLOCK),
    ORBEL_CODE(SQLITE_IOERR_LOCK),
    ORBEL_CODE(SQLITE_IOERR_CLOSE),
    ORBEL_CODE(SQLITE_IOERR_DIR_CLOSE),
    ORBEL_CODE(SQLITE_IOERR_SHMOPEN),
    ORBEL_CODE(SQLITE_IOERR_SHMSIZE),
    ORBEL_CODE(SQLITE_IOERR_SHMLOCK),
    ORBEL_CODE(SQLITE_IOERR_SHMMAP),
    ORBEL_CODE(SQLITE_IOERR_SEEK),
    ORBEL_CODE(SQLITE_IOERR_DELETE_NOENT),
    ORBEL_CODE(SQLITE_IOERR_MMAP),
    ORBEL_CODE(SQLITE_IOERR_GETTEMPPATH),
    ORBEL_CODE(SQLITE_IOERR_CONVPATH),
    ORBEL_CODE(SQLITE_IOERR_VNODE),
    ORBEL_CODE(SQLITE_IOERR_AUTH),
    ORBEL_CODE(SQLITE_IOERR_BEGIN_ATOMIC),
    ORBEL_CODE(SQLITE_IOERR_COMMIT_ATOMIC),
    ORBEL_CODE(SQLITE_IOERR_ROLLBACK_ATOMIC),
    ORBEL_CODE(SQLITE_IOERR_DATA),
    ORBEL_CODE(SQLITE_IOERR_CORRUPTFS),
    ORBEL_CODE(SQLITE_LOCKED_SHAREDCACHE),
    ORBEL_CODE(SQLITE_LOCKED_VTAB),
    ORBEL_CODE(SQLITE_BUSY_RECOVERY),
    ORBEL_CODE(SQLITE_BUSY_SNAPSHOT),
    ORBEL_CODE(SQLITE_BUSY_TIMEOUT),
    ORBEL_CODE(SQLITE_CANTOPEN_NOTEMPDIR),
    ORBEL_CODE(SQLITE_CANTOPEN_ISDIR),
    ORBEL_CODE(SQLITE_CANTOPEN_FULLPATH),
    ORBEL_CODE(SQLITE_CANTOPEN_CONVPATH),
    ORBEL_CODE(SQLITE_CANTOPEN_DIRTYWAL),
    ORBEL_CODE(SQLITE_CANTOPEN_SYMLINK),
    ORBEL_CODE(SQLITE_CORRUPT_VTAB),
    ORBEL_CODE(SQLITE_CORRUPT_SEQUENCE),
    ORBEL_CODE(SQLITE_CORRUPT_INDEX),
    ORBEL_CODE(SQLITE_READONLY_RECOVERY),
    ORBEL_CODE(SQLITE_READONLY_CANTLOCK),
    ORBEL_CODE(SQLITE_READONLY_ROLLBACK),
    ORBEL_CODE(SQLITE_READONLY_DBMOVED),
    ORBEL_CODE(SQLITE_READONLY_CANTINIT),
    ORBEL_CODE(SQLITE_READONLY_DIRECTORY),
    ORBEL_CODE(SQLITE_ABORT_ROLLBACK),
    ORBEL_CODE(SQLITE_CONSTRAINT_CHECK),
    ORBEL_CODE(SQLITE_CONSTRAINT_COMMITHOOK),
    ORBEL_CODE(SQLITE_CONSTRAINT_FOREIGNKEY),
    ORBEL_CODE(SQLITE_CONSTRAINT_FUNCTION),
    ORBEL_CODE(SQLITE_CONSTRAINT_NOTNULL),
    ORBEL_CODE(SQLITE_CONSTRAINT_PRIMARYKEY),
    ORBEL_CODE(SQLITE_CONSTRAINT_TRIGGER),
    ORBEL_CODE(SQLITE_CONSTRAINT_UNIQUE),
    ORBEL_CODE(SQLITE_CONSTRAINT_VTAB),
    ORBEL_CODE(SQLITE_CONSTRAINT_ROWID),
    ORBEL_CODE(SQLITE_CONSTRAINT_PINNED),
    ORBEL_CODE(SQLITE_CONSTRAINT_DATATYPE),
    ORBEL_CODE(SQLITE_NOTICE_RECOVER_WAL),
    ORBEL_CODE(SQLITE_NOTICE_RECOVER_ROLLBACK),
    ORBEL_CODE(SQLITE_WARNING_AUTOINDEX),
    ORBEL_CODE(SQLITE_AUTH_USER),
    ORBEL_CODE(SQLITE_OK_LOAD_PERMANENTLY),
    ORBEL_CODE(SQLITE_OK_SYMLINK),
};
#undef ORBEL_CODE

// The limit includes the three dots that mark a cut.
constexpr std::size_t kMaxContextBytes = 160;

// Line breaks count as blank here so that sql_first_line can skip leading empty lines as well as
// indentation.
bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string_view sqlite_error_kind_name(SqliteErrorKind kind) {
  // Without a default label the compiler can warn when a new kind has no case; a value outside the
  // enumeration falls through to "Unknown".
  switch (kind) {
    case SqliteErrorKind::Sqlite: return "Sqlite";
    case SqliteErrorKind::NoRows: return "NoRows";
    case SqliteErrorKind::UnexpectedRow: return "UnexpectedRow";
    case SqliteErrorKind::MultipleStatements: return "MultipleStatements";
    case SqliteErrorKind::WrongParameterCount: return "WrongParameterCount";
    case SqliteErrorKind::IntegerOutOfRange: return "IntegerOutOfRange";
    case SqliteErrorKind::InvalidPath: return "InvalidPath";
    case SqliteErrorKind::NulInText: return "NulInText";
    case SqliteErrorKind::Conversion: return "Conversion";
  }
  return "Unknown";
}

// Looks for the exact number and does not fall back to the primary code, so an extended code
// missing from the table shows as a number: 9999 gives "SQLITE_UNKNOWN(9999)".
std::string sqlite_result_code_name(int code) {
  for (const CodeName& entry : kCodeNames) {
    if (entry.code == code) return std::string(entry.name);
  }
  return "SQLITE_UNKNOWN(" + std::to_string(code) + ")";
}

// Renders the message for the kind, then the SQL context if there is one. A busy error from BEGIN
// with SQLite's generic text reads: database is locked (SQLITE_BUSY) in "BEGIN".
std::string SqliteError::to_string() const {
  std::string text;
  switch (kind) {
    case SqliteErrorKind::Sqlite:
      text = message.empty() ? std::string(sqlite3_errstr(extended_code)) : message;
      // The extended code says more than the primary one, so it is preferred; 0 means that none
      // was recorded.
      text += " (" + sqlite_result_code_name(extended_code != 0 ? extended_code : code) + ")";
      break;
    case SqliteErrorKind::NoRows: text = "query answered no rows"; break;
    case SqliteErrorKind::UnexpectedRow: text = message; break;
    case SqliteErrorKind::MultipleStatements:
      text = "SQL text holds more than one statement";
      break;
    case SqliteErrorKind::WrongParameterCount:
      text = "wrong number of parameters: " + message;
      break;
    case SqliteErrorKind::IntegerOutOfRange: text = "integer out of range: " + message; break;
    case SqliteErrorKind::InvalidPath: text = "invalid database path: " + message; break;
    case SqliteErrorKind::NulInText: text = "NUL character in text: " + message; break;
    case SqliteErrorKind::Conversion:
      // A negative column means that the value did not come from a result column, as when
      // Statement::bind refuses a parameter; the message must then name the value by itself.
      text = column >= 0 ? "cannot convert column " + std::to_string(column) + ": " + message
                         : "conversion failed: " + message;
      break;
  }
  if (!sql.empty()) text += " in \"" + sql + "\"";
  return text;
}

// Compares the primary code, so the extended variants count too: SQLITE_BUSY_SNAPSHOT is 517, and
// 517 & 0xff is 5, SQLITE_BUSY.
bool SqliteError::is_busy() const noexcept {
  return kind == SqliteErrorKind::Sqlite && code == SQLITE_BUSY;
}

// Covers every kind of constraint, since 2067 (unique) and its siblings all reduce to 19; look at
// extended_code to tell them apart.
bool SqliteError::is_constraint() const noexcept {
  return kind == SqliteErrorKind::Sqlite && code == SQLITE_CONSTRAINT;
}

// Tests the extended code for the shared-cache case because the primary code SQLITE_LOCKED also
// covers conflicts within the same connection, which waiting would not resolve.
bool SqliteError::is_transient_lock() const noexcept {
  return is_busy() ||
         (kind == SqliteErrorKind::Sqlite && extended_code == SQLITE_LOCKED_SHAREDCACHE);
}

SqliteError sqlite_failure(int extended_code, std::string message, std::string_view sql) {
  SqliteError error;
  error.kind = SqliteErrorKind::Sqlite;
  // SQLite keeps the primary code in the low eight bits; the predicates depend on this split.
  error.code = extended_code & 0xff;
  error.extended_code = extended_code;
  // An empty message is replaced by SQLite's generic text for the code, so callers may pass {}
  // when they know nothing more specific.
  error.message = message.empty() ? std::string(sqlite3_errstr(extended_code)) : std::move(message);
  error.sql = detail::sql_first_line(sql);
  return error;
}

SqliteError conversion_error(int column, std::string message, std::string_view sql) {
  SqliteError error = detail::layer_error(SqliteErrorKind::Conversion, std::move(message), sql);
  // Every negative column is stored as -1, the one value for "no column".
  error.column = column < 0 ? -1 : column;
  return error;
}

namespace detail {

// For "\n  SELECT 1 \nFROM t" begin stops at the S, end at the second line break and then moves
// back over the blank, giving "SELECT 1". Text that is all blank gives an empty string, and
// to_string then leaves the context out.
std::string sql_first_line(std::string_view sql) {
  std::size_t begin = 0;
  while (begin < sql.size() && is_blank_byte(sql[begin])) ++begin;
  std::size_t end = begin;
  // A NUL ends the context too: it must never reach a log line.
  while (end < sql.size() && sql[end] != '\n' && sql[end] != '\r' && sql[end] != '\0') ++end;
  while (end > begin && (sql[end - 1] == ' ' || sql[end - 1] == '\t')) --end;
  std::string_view line = sql.substr(begin, end - begin);
  if (line.size() <= kMaxContextBytes) return std::string(line);
  // Leaves room for the dots: at most 157 bytes of text plus 3 make 160. The cut moves back rather
  // than splitting a multi-byte character, so the result may be shorter.
  const std::size_t cut = core::floor_char_boundary(line, kMaxContextBytes - 3);
  return std::string(line.substr(0, cut)) + "...";
}

// The codes keep their defaults, and the predicates above answer false for these errors because
// they check the kind first.
SqliteError layer_error(SqliteErrorKind kind, std::string message, std::string_view sql) {
  SqliteError error;
  error.kind = kind;
  error.message = std::move(message);
  error.sql = sql_first_line(sql);
  return error;
}

SqliteError error_from_db(sqlite3* db, int rc, std::string_view sql) {
  if (db != nullptr) {
    const int recorded = sqlite3_extended_errcode(db);
    // The handle remembers its latest failure, which may not be the one in rc. Only if the primary
    // codes agree is the record trusted: rc 5 with 517 recorded reports 517 and its message, while
    // rc 21 with 5 recorded reports plain 21.
    if ((recorded & 0xff) == (rc & 0xff)) {
      return sqlite_failure(recorded, sqlite3_errmsg(db), sql);
    }
  }
  return sqlite_failure(rc, {}, sql);
}

SqliteError prepare_error_from_db(sqlite3* db, int rc, std::string_view sql) {
  SqliteError error = error_from_db(db, rc, sql);
  // The offset counts bytes in the whole SQL text passed to prepare, not in error.sql, which has
  // lost leading blanks and later lines. SQLite answers -1 when the fault belongs to no particular
  // token.
  if (db != nullptr) error.offset = sqlite3_error_offset(db);
  return error;
}

}  // namespace detail
}  // namespace orbel::storage
