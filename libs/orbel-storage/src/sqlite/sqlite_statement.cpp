// Statements: preparing, binding, stepping, and the typed reads of a row.

#include "sqlite/sqlite_internal.hpp"

#include "orbel/core/base/text.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orbel::storage {
namespace detail {
namespace {

// Turns SQL text into prepared statements, runs them and reads their rows with strict types,
// reporting each failure as a SqliteError. prepare_one yields a raw handle; a Statement holds it
// together with the ConnectionState it counts itself in, records which parameters are bound, and
// checks them when a run starts. Row reads the current row through the same kind of handle, so
// views it gives out do not survive the next step. Parameters are bound before the first step, and
// a stepped statement must be reset before it is bound again. When a Statement is released, a
// cached handle goes back to the connection clean and any other is finalized.
bool only_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// The length of the longest start of `text` made of ASCII bytes other than NUL. Long runs are
// stepped over 64 bytes at a time with SSE2 (a byte is NUL or above 0x7F exactly when it sets
// the high bit or equals zero); elsewhere 32 at a time: a byte is NUL or above 0x7F exactly when
// it sets the high bit of (b | (b - 1)), and the subtraction cannot borrow across bytes while
// none of them is either.
std::size_t plain_ascii_prefix(std::string_view text) {
  const char* data = text.data();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // Stops before the block that holds a NUL or non-ASCII byte, or when fewer than 64 bytes are
  // left; the byte loop at the end finds the exact place.
  for (; i + 64 <= text.size(); i += 64) {
    const auto* at = reinterpret_cast<const __m128i*>(data + i);
    // Unaligned loads, because a view may start at any address.
    const __m128i a = _mm_loadu_si128(at);
    const __m128i b = _mm_loadu_si128(at + 1);
    const __m128i c = _mm_loadu_si128(at + 2);
    const __m128i d = _mm_loadu_si128(at + 3);
    // A high bit in any of the four parts survives the OR, but a zero byte would not (0x00 | 0x41
    // is 0x41), so the parts are compared with zero one by one before their results are joined.
    const __m128i highs = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    const __m128i nuls =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)),
                     _mm_or_si128(_mm_cmpeq_epi8(c, zero), _mm_cmpeq_epi8(d, zero)));
    if (_mm_movemask_epi8(_mm_or_si128(highs, nuls)) != 0) break;
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  for (; i + 32 <= text.size(); i += 32) {
    std::uint64_t w[4];
    // Copying avoids reading through a pointer of another type or a misaligned address.
    std::memcpy(w, data + i, sizeof w);
    // Per byte: 0x00 - 1 wraps to 0xFF and sets the high bit, 0xC3 has it set already, and 0x41 |
    // 0x40 leaves it clear.
    const std::uint64_t marks = (w[0] | (w[0] - kOnes)) | (w[1] | (w[1] - kOnes)) |
                                (w[2] | (w[2] - kOnes)) | (w[3] | (w[3] - kOnes));
    if ((marks & kHighs) != 0) break;
  }
#endif
  while (i < text.size() && data[i] != '\0' && static_cast<unsigned char>(data[i]) < 0x80) ++i;
  return i;
}

// Nul is reported only when the caller refuses NUL; otherwise a NUL counts as an ordinary
// character.
enum class TextFault { None, Nul, NotUtf8 };

// What the text checks find in `text`: with `nul_refused`, a NUL anywhere first (as a scan for
// NUL before the UTF-8 check would), then whether it is well-formed UTF-8 (core::is_valid_utf8).
// Runs of plain ASCII, most of a long text, are stepped over a block at a time.
TextFault text_fault(std::string_view text, bool nul_refused) {
  std::size_t i = 0;
  for (;;) {
    // The prefix ends at the end of the text, at a NUL or at a byte above 0x7F; the next lines
    // treat these three cases in turn.
    i += plain_ascii_prefix(text.substr(i));
    if (i == text.size()) return TextFault::None;
    if (text[i] == '\0') {
      if (nul_refused) return TextFault::Nul;
      ++i;
      continue;
    }
    const auto decoded = core::decode_utf8_at(text, i);
    if (!decoded) {
      // Keeps NUL ahead of bad UTF-8 even when it comes later: with nul_refused, the bytes FF 61
      // 00 give Nul, not NotUtf8. Searching from i is enough, since an earlier NUL would have
      // returned already.
      const bool nul = nul_refused && text.find('\0', i) != std::string_view::npos;
      return nul ? TextFault::Nul : TextFault::NotUtf8;
    }
    i += decoded->length;
  }
}

// The part of sql that SQLite has not consumed; tail must point into sql or just past its end. For
// "SELECT 1; SELECT 2" the tail lies 9 bytes in, which leaves " SELECT 2".
std::string_view rest_after(std::string_view sql, const char* tail) {
  if (tail == nullptr) return {};
  const auto used = static_cast<std::size_t>(tail - sql.data());
  return used >= sql.size() ? std::string_view() : sql.substr(used);
}

}  // namespace

// The caller owns the returned handle and must finalize it or hand it to the cache. On each error
// path nothing is left for the caller to free.
std::expected<sqlite3_stmt*, SqliteError> prepare_one(sqlite3* db, std::string_view sql) {
  // SQLite stops reading at a NUL, so anything after it would be dropped without an error.
  if (sql.find('\0') != std::string_view::npos) {
    return std::unexpected(
        layer_error(SqliteErrorKind::NulInText, "the SQL text holds a NUL character", sql));
  }
  // sqlite3_prepare_v2 takes the length as an int. This check also covers the casts in the loop
  // below, whose text is only ever shorter.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(sqlite_failure(SQLITE_TOOBIG, {}, sql));
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    // Built before any other call on the handle, which could replace the recorded code, message
    // and offset.
    SqliteError error = prepare_error_from_db(db, rc, sql);
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(error));
  }
  // SQLite answers SQLITE_OK with a null handle for text that is empty or holds only comments.
  if (stmt == nullptr) {
    return std::unexpected(sqlite_failure(SQLITE_MISUSE, "the SQL text holds no statement", sql));
  }
  // Whatever follows must be white space, comments or empty statements (";").
  std::string_view rest = rest_after(sql, tail);
  // A blank remainder ends the check without another prepare. For "SELECT 1; -- x" the remainder "
  // -- x" is not blank, so it is prepared; that yields no statement and consumes the rest, and the
  // loop ends.
  while (!rest.empty() && !only_blank(rest)) {
    sqlite3_stmt* extra = nullptr;
    const char* next = nullptr;
    rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &extra, &next);
    // A remainder that fails to compile also counts as a second statement. The test on next stops
    // the loop when SQLite consumed nothing, which would otherwise repeat forever.
    const bool more = rc != SQLITE_OK || extra != nullptr || next == rest.data();
    sqlite3_finalize(extra);
    if (more) {
      sqlite3_finalize(stmt);
      return std::unexpected(layer_error(SqliteErrorKind::MultipleStatements,
                                         "SQL text holds more than one statement", sql));
    }
    rest = rest_after(rest, next);
  }
  return stmt;
}

std::expected<void, SqliteError> run_constant(ConnectionState& state, std::string_view sql,
                                              bool cached) {
  std::string key;
  // On a hit, take has already moved the SQL text into key; only a freshly prepared statement
  // needs the copy made below.
  sqlite3_stmt* stmt = cached ? state.take(sql, key) : nullptr;
  if (stmt == nullptr) {
    // An error returns from here, before there is a handle to give back or finalize.
    auto prepared = ORBEL_TRY(prepare_one(state.db, sql));
    stmt = prepared;
    if (cached) key = std::string(sql);
  }
  // Counted once per run, as in Statement::step, however many rows are stepped over.
  ++state.statements_run;
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  std::expected<void, SqliteError> result;
  // The error is read before the reset and the return to the cache, both of which may touch the
  // handle's error state.
  if (rc != SQLITE_DONE) result = std::unexpected(error_from_db(state.db, rc, sql));
  // Ends the run, so that the statement holds no lock and meets give_back's demand for a reset
  // one. There are no bindings to clear, as the SQL takes no parameters.
  sqlite3_reset(stmt);
  if (cached) {
    state.give_back(std::move(key), stmt);
  } else {
    sqlite3_finalize(stmt);
  }
  return result;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Row

namespace {

// Worded with articles to fit the sentence in Row::wrong_type: "holds a real where an integer is
// required".
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

// "column 2 (\"title\")", as errors name a column.
std::string describe_column(sqlite3_stmt* stmt, int column) {
  std::string text = "column " + std::to_string(column);
  // SQLite can answer null here when memory runs out, and the number alone then has to do.
  const char* name = sqlite3_column_name(stmt, column);
  if (name != nullptr) text += " (\"" + std::string(name) + "\")";
  return text;
}

// "\"title\"": how a Conversion error, whose display names the column number already, names
// the value.
std::string quoted_column_name(sqlite3_stmt* stmt, int column) {
  const char* name = sqlite3_column_name(stmt, column);
  return name == nullptr ? std::string("the value") : "\"" + std::string(name) + "\"";
}

// The view points into text owned by the statement and ends with it; errors copy the line they
// need.
std::string_view statement_sql(sqlite3_stmt* stmt) {
  const char* sql = sqlite3_sql(stmt);
  return sql == nullptr ? std::string_view() : std::string_view(sql);
}

}  // namespace

int Row::column_count() const noexcept { return sqlite3_column_count(stmt_); }

// The view belongs to the statement, so copy it if it must outlive it. An empty answer can also
// mean that there is no such column.
std::string_view Row::column_name(int column) const noexcept {
  if (column < 0 || column >= column_count()) return {};
  const char* name = sqlite3_column_name(stmt_, column);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

// Answers Null for a column that does not exist, so callers that must tell the two apart check the
// range themselves. The typed reads ask for the type first, because SQLite's type answer is no
// longer defined once a value has been converted.
ColumnType Row::column_type(int column) const noexcept {
  if (column < 0 || column >= column_count()) return ColumnType::Null;
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

bool Row::is_null(int column) const noexcept { return column_type(column) == ColumnType::Null; }

// 0 does not prove an empty value: numbers, NULL and columns that do not exist give it too.
std::size_t Row::column_bytes(int column) const noexcept {
  // Only a TEXT or BLOB is asked for its size: asking a number converts it in place.
  const ColumnType type = column_type(column);
  if (type != ColumnType::Text && type != ColumnType::Blob) return 0;
  return static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
}

SqliteError Row::wrong_type(int column, std::string_view wanted) const {
  // Checked first, because column_type reports a missing column as Null and the message would
  // otherwise claim that it holds NULL.
  if (column < 0 || column >= column_count()) {
    return conversion_error(column,
                            "no such column (the row has " + std::to_string(column_count()) + ")",
                            statement_sql(stmt_));
  }
  return conversion_error(column,
                          quoted_column_name(stmt_, column) + " holds " +
                              std::string(type_name(sqlite3_column_type(stmt_, column))) +
                              " where " + std::string(wanted) + " is required",
                          statement_sql(stmt_));
}

// SQLite would convert on request, turning the text "abc" into 0; here only a stored integer
// passes, so a real 3.0 or the text "3" is an error.
std::expected<std::int64_t, SqliteError> Row::column_i64(int column) const {
  if (column_type(column) != ColumnType::Integer) {
    return std::unexpected(wrong_type(column, "an integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

std::expected<std::uint32_t, SqliteError> Row::column_u32(int column) const {
  auto value = ORBEL_TRY(column_i64(column));
  // 4294967295 still passes and 4294967296 does not; a plain cast would turn the latter into 0.
  if (value < 0 || value > static_cast<std::int64_t>(UINT32_MAX)) {
    SqliteError error =
        detail::layer_error(SqliteErrorKind::IntegerOutOfRange,
                            describe_column(stmt_, column) + " holds " + std::to_string(value) +
                                ", outside the unsigned 32-bit range",
                            statement_sql(stmt_));
    // layer_error does not set the column. The message spells out the number as well, because
    // to_string prints the column field only for Conversion errors.
    error.column = column;
    return std::unexpected(std::move(error));
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<std::uint64_t, SqliteError> Row::column_u64(int column) const {
  auto value = ORBEL_TRY(column_i64(column));
  // SQLite integers are signed 64-bit, so only the lower bound needs a check; the largest value
  // that can come back is 9223372036854775807.
  if (value < 0) {
    SqliteError error =
        detail::layer_error(SqliteErrorKind::IntegerOutOfRange,
                            describe_column(stmt_, column) + " holds " + std::to_string(value) +
                                ", outside the unsigned 64-bit range",
                            statement_sql(stmt_));
    error.column = column;
    return std::unexpected(std::move(error));
  }
  return static_cast<std::uint64_t>(value);
}

std::expected<bool, SqliteError> Row::column_bool(int column) const {
  auto value = ORBEL_TRY(column_i64(column));
  // Any other integer, such as 2 or -1, is refused rather than read as true.
  if (value != 0 && value != 1) {
    return std::unexpected(conversion_error(column,
                                            quoted_column_name(stmt_, column) + " holds " +
                                                std::to_string(value) +
                                                " where a flag (0 or 1) is required",
                                            statement_sql(stmt_)));
  }
  return value == 1;
}

std::expected<double, SqliteError> Row::column_double(int column) const {
  const ColumnType type = column_type(column);
  // Integers are accepted because SQLite may store a whole number as one. Above 2^53 the result
  // can be rounded: 9007199254740993 becomes 9007199254740992.
  if (type != ColumnType::Real && type != ColumnType::Integer) {
    return std::unexpected(wrong_type(column, "a number"));
  }
  return sqlite3_column_double(stmt_, column);
}

// The view points into SQLite's memory and ends at the next step, reset or finalize of the
// statement. Use column_text or column_text_into to keep the value.
std::expected<std::string_view, SqliteError> Row::column_text_view(int column) const {
  if (column_type(column) != ColumnType::Text) {
    return std::unexpected(wrong_type(column, "text"));
  }
  // The text is fetched before its size, so that the size is that of the UTF-8 form just returned.
  const unsigned char* data = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr && size > 0) {
    return std::unexpected(sqlite_failure(SQLITE_NOMEM, {}, statement_sql(stmt_)));
  }
  const std::string_view text =
      data == nullptr
          ? std::string_view()
          : std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  // A NUL is allowed on reading, although Statement::bind refuses it: the view carries its length,
  // so text written by other means comes back whole.
  if (detail::text_fault(text, false) != detail::TextFault::None) {
    return std::unexpected(conversion_error(
        column, quoted_column_name(stmt_, column) + " holds text that is not valid UTF-8",
        statement_sql(stmt_)));
  }
  return text;
}

std::expected<std::string, SqliteError> Row::column_text(int column) const {
  auto text = ORBEL_TRY(column_text_view(column));
  return std::string(text);
}

std::expected<void, SqliteError> Row::column_text_into(int column, std::string& out) const {
  auto text = ORBEL_TRY(column_text_view(column));
  // Reuses the capacity of out, which saves allocations when reading many rows. On an error out
  // keeps its old content, since the read above returns first.
  out.assign(text);
  return {};
}

std::expected<std::vector<std::uint8_t>, SqliteError> Row::column_blob(int column) const {
  if (column_type(column) != ColumnType::Blob) {
    return std::unexpected(wrong_type(column, "a blob"));
  }
  const void* data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  // A zero-length blob also gives a null pointer, so only null with a size above 0 is a failure;
  // the empty blob becomes an empty vector below.
  if (data == nullptr && size > 0) {
    return std::unexpected(sqlite_failure(SQLITE_NOMEM, {}, statement_sql(stmt_)));
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return bytes == nullptr ? std::vector<std::uint8_t>()
                          : std::vector<std::uint8_t>(bytes, bytes + size);
}

namespace {

// An optional read: none for NULL, else what the plain read makes of the value.
template <class T>
std::expected<std::optional<T>, SqliteError> optional_of(
    const Row& row, int column, std::expected<T, SqliteError> (Row::*read)(int) const) {
  // The range is checked here because is_null is also true for a column that does not exist.
  // Reading column 9 of a three-column row thus reaches the plain read and its "no such column"
  // error instead of answering none.
  if (column >= 0 && column < row.column_count() && row.is_null(column)) {
    return std::optional<T>();
  }
  auto value = ORBEL_TRY((row.*read)(column));
  return std::optional<T>(std::move(value));
}

}  // namespace

// The member pointer decides T, and the strict checks of the plain read still apply: NULL gives
// none, but a text in this column stays an error.
std::expected<std::optional<std::int64_t>, SqliteError> Row::column_optional_i64(int column) const {
  return optional_of(*this, column, &Row::column_i64);
}

std::expected<std::optional<bool>, SqliteError> Row::column_optional_bool(int column) const {
  return optional_of(*this, column, &Row::column_bool);
}

std::expected<std::optional<double>, SqliteError> Row::column_optional_double(int column) const {
  return optional_of(*this, column, &Row::column_double);
}

// Reads through column_text, not the view, so the result is a copy that outlives the row.
std::expected<std::optional<std::string>, SqliteError> Row::column_optional_text(int column) const {
  return optional_of(*this, column, &Row::column_text);
}

std::expected<std::optional<std::vector<std::uint8_t>>, SqliteError> Row::column_optional_blob(
    int column) const {
  return optional_of(*this, column, &Row::column_blob);
}

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(detail::ConnectionState* owner, sqlite3_stmt* stmt, std::string cache_key,
                     bool cached) noexcept
    : owner_(owner), stmt_(stmt), cache_key_(std::move(cache_key)), cached_(cached) {
  // Assumes a handle with no bindings, which release ensures for the cached ones it returns.
  unbound_ = sqlite3_bind_parameter_count(stmt_);
  ++owner_->live_statements;
}

// The live count stays the same, because one statement merely changes place. The source's null
// handle makes its later release do nothing.
Statement::Statement(Statement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_key_(std::move(other.cache_key_)),
      cached_(other.cached_),
      started_(other.started_),
      unbound_(other.unbound_),
      bound_bits_(other.bound_bits_),
      more_bound_(std::move(other.more_bound_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The handle held so far must go back first, or it would be lost and stay counted as live. The
    // self-assignment check keeps this from releasing the very statement being assigned.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_key_ = std::move(other.cache_key_);
    cached_ = other.cached_;
    started_ = other.started_;
    unbound_ = other.unbound_;
    bound_bits_ = other.bound_bits_;
    more_bound_ = std::move(other.more_bound_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  // Cleared before anything else, so a second release returns at once. The owner must still exist
  // here, since its count and cache are used.
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  --owner_->live_statements;
  if (cached_) {
    // Without the reset the idle statement could keep a read transaction open; without the
    // clearing its next user would inherit old values and the memory they hold.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    owner_->give_back(std::move(cache_key_), stmt);
  } else {
    sqlite3_finalize(stmt);
  }
}

// SQLite answers the highest parameter number, not how many appear: SQL with only ?5 gives 5, and
// all five must then be bound.
int Statement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_); }

std::string_view Statement::sql() const noexcept { return statement_sql(stmt_); }

// Needs an index that bind has range-checked. The first 64 parameters use the bits of one word,
// the others a vector: index 64 is bit 63, index 65 is more_bound_[0]. Binding a parameter again
// does not lower unbound_ twice.
void Statement::mark_bound(int index) noexcept {
  const auto bit = static_cast<std::size_t>(index - 1);
  if (bit < 64) {
    const std::uint64_t mask = std::uint64_t{1} << bit;
    if ((bound_bits_ & mask) == 0) {
      bound_bits_ |= mask;
      --unbound_;
    }
    return;
  }
  if (more_bound_.empty()) {
    // Made only when a parameter past the 64th is first bound; a statement with 70 parameters gets
    // 6 flags.
    more_bound_.assign(static_cast<std::size_t>(parameter_count()) - 64, false);
  }
  if (!more_bound_[bit - 64]) {
    more_bound_[bit - 64] = true;
    --unbound_;
  }
}

std::expected<void, SqliteError> Statement::check_all_bound() const {
  // The usual case costs one comparison; the loop runs only to name the first parameter that lacks
  // a value. SQLite itself would run the statement and treat that parameter as NULL.
  if (unbound_ == 0) return {};
  const int count = parameter_count();
  for (int index = 1; index <= count; ++index) {
    const auto bit = static_cast<std::size_t>(index - 1);
    // An empty vector means that no parameter past the 64th has been bound yet.
    const bool bound =
        bit < 64 ? (bound_bits_ >> bit & 1) != 0 : !more_bound_.empty() && more_bound_[bit - 64];
    if (bound) continue;
    const char* name = sqlite3_bind_parameter_name(stmt_, index);
    std::string label = "parameter " + std::to_string(index);
    if (name != nullptr) label += " (" + std::string(name) + ")";
    return std::unexpected(
        detail::layer_error(SqliteErrorKind::WrongParameterCount,
                            label + " of " + std::to_string(count) + " is not bound", sql()));
  }
  return {};
}

std::expected<void, SqliteError> Statement::bind(int index, const Param& value) {
  const int count = parameter_count();
  // Parameters count from 1, unlike columns, which count from 0.
  if (index < 1 || index > count) {
    return std::unexpected(detail::layer_error(SqliteErrorKind::WrongParameterCount,
                                               "parameter " + std::to_string(index) +
                                                   " given, but the statement takes " +
                                                   std::to_string(count),
                                               sql()));
  }
  const std::string label = "parameter " + std::to_string(index);
  int rc = SQLITE_OK;
  switch (value.kind_) {
    case Param::Kind::Null: rc = sqlite3_bind_null(stmt_, index); break;
    case Param::Kind::Integer:
      rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value.integer_));
      break;
    // SQLite has no unsigned 64-bit integer; 9223372036854775808 and above would turn negative if
    // cast, so they are refused and nothing is bound.
    case Param::Kind::UnsignedTooLarge:
      return std::unexpected(detail::layer_error(
          SqliteErrorKind::IntegerOutOfRange,
          label + " is " + std::to_string(value.too_large_) + ", above the signed 64-bit maximum",
          sql()));
    case Param::Kind::Real: rc = sqlite3_bind_double(stmt_, index, value.real_); break;
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, here and for blobs, so the
    // memory behind the Param need not outlive bind.
    case Param::Kind::Text: {
      const std::string_view text(static_cast<const char*>(value.data_), value.size_);
      const detail::TextFault fault = detail::text_fault(text, true);
      if (fault == detail::TextFault::Nul) {
        return std::unexpected(detail::layer_error(SqliteErrorKind::NulInText,
                                                   label + " holds a NUL character", sql()));
      }
      if (fault == detail::TextFault::NotUtf8) {
        // The column is -1 because this is a parameter, not a result column; the label carries its
        // number.
        return std::unexpected(conversion_error(-1, label + " is not valid UTF-8 text", sql()));
      }
      // A null pointer would bind NULL, so an empty text points at "".
      rc = sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case Param::Kind::Blob:
      // sqlite3_bind_blob with no bytes would bind NULL; a zero-length blob stays a blob.
      rc = value.size_ == 0
               ? sqlite3_bind_zeroblob(stmt_, index, 0)
               : sqlite3_bind_blob64(stmt_, index, value.data_, value.size_, SQLITE_TRANSIENT);
      break;
  }
  // One cause is binding after a step without a reset in between, which SQLite answers with
  // SQLITE_MISUSE.
  if (rc != SQLITE_OK) {
    return std::unexpected(detail::error_from_db(sqlite3_db_handle(stmt_), rc, sql()));
  }
  // Marked only after success, so a refused value never makes an unbound parameter look bound.
  mark_bound(index);
  return {};
}

std::expected<void, SqliteError> Statement::bind_all(std::span<const Param> values) {
  const int count = parameter_count();
  // Checked before the first bind, so a wrong count leaves the existing bindings alone. A failure
  // later, in the loop, leaves the values before it bound.
  if (values.size() != static_cast<std::size_t>(count)) {
    return std::unexpected(detail::layer_error(SqliteErrorKind::WrongParameterCount,
                                               "the statement takes " + std::to_string(count) +
                                                   " but " + std::to_string(values.size()) +
                                                   " were given",
                                               sql()));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    ORBEL_TRY(bind(static_cast<int>(i) + 1, values[i]));
  }
  return {};
}

std::expected<void, SqliteError> Statement::bind_all(std::initializer_list<Param> values) {
  // The span refers to the list's own array, which lives until the call has finished.
  return bind_all(std::span<const Param>(values.begin(), values.size()));
}

// The handle and the bookkeeping must change together, or check_all_bound would let cleared
// parameters pass. This does not reset a run in progress.
void Statement::clear_bindings() noexcept {
  sqlite3_clear_bindings(stmt_);
  bound_bits_ = 0;
  more_bound_.clear();
  unbound_ = parameter_count();
}

std::expected<StepResult, SqliteError> Statement::step() {
  // Checked at each step, so a cancelled or overdue query also stops between two rows.
  if (detail::past_deadline(*owner_)) {
    // As SQLite's own check inside the step would answer, without starting it.
    sqlite3_reset(stmt_);
    started_ = false;
    return std::unexpected(sqlite_failure(SQLITE_INTERRUPT, {}, sql()));
  }
  // Runs once at the start of each run: a query with three rows takes four steps but raises
  // statements_run by 1. When a parameter is missing, started_ stays false and the next call
  // checks again.
  if (!started_) {
    ORBEL_TRY(check_all_bound());
    started_ = true;
    ++owner_->statements_run;
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return StepResult::Row;
  // After Done or an error the run is over, so the next step starts a new one, with the checks
  // above.
  started_ = false;
  if (rc == SQLITE_DONE) return StepResult::Done;
  // Taken before the reset, while the handle's record still belongs to this step.
  SqliteError error = detail::error_from_db(sqlite3_db_handle(stmt_), rc, sql());
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

// Keeps the bindings, so the statement can run again with the same values; clear_bindings drops
// them.
void Statement::reset() noexcept {
  sqlite3_reset(stmt_);
  started_ = false;
}

std::expected<std::int64_t, SqliteError> Statement::execute() {
  // Declared before the step so that its scope covers every return below, including the early one
  // in ORBEL_TRY.
  ResetOnExit reset_on_exit(*this);
  auto stepped = ORBEL_TRY(step());
  if (stepped == StepResult::Row) {
    return std::unexpected(
        unexpected_row_error("statement answered a row where none was expected"));
  }
  // SQLite keeps this count from the latest INSERT, UPDATE or DELETE on the connection, so after
  // another kind of statement, such as CREATE TABLE, it is still the earlier number.
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

SqliteError Statement::no_rows_error() const {
  return detail::layer_error(SqliteErrorKind::NoRows, "query answered no rows", sql());
}

// Unlike the NoRows text, which to_string replaces with a fixed phrase, this message is what the
// user sees, so it should be a full description.
SqliteError Statement::unexpected_row_error(std::string_view what) const {
  return detail::layer_error(SqliteErrorKind::UnexpectedRow, std::string(what), sql());
}

}  // namespace orbel::storage
