/*
 * Runs the SQLite wrapper against real databases, in memory or in a temporary directory, and
 * checks the values, error kinds, result codes and texts that come back. A test opens a
 * connection, runs SQL on it directly or through a prepared statement, and then dereferences the
 * result or takes the failure out with error_of. Statements follow a fixed order: bind every
 * parameter, step or query, then reset before binding again, and let go of them before closing the
 * connection. The later tests add a second thread, clocks that the test supplies, and several
 * connections on one file, whose write-ahead log is measured by frames and by file size.
 */
#include "orbel/storage/sqlite/sqlite.hpp"

#include "orbel/core/base/text.hpp"
#include "../support/sqlite_test_util.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using orbel::storage::Blob;
using orbel::storage::ColumnType;
using orbel::storage::Connection;
using orbel::storage::JournalMode;
using orbel::storage::Limit;
using orbel::storage::OpenMode;
using orbel::storage::Param;
using orbel::storage::Row;
using orbel::storage::SqliteError;
using orbel::storage::SqliteErrorKind;
using orbel::storage::StepResult;
using orbel::storage::Synchronous;
using orbel::storage::testing_support::count_rows;
using orbel::storage::testing_support::error_of;
using orbel::storage::testing_support::ok;
using orbel::storage::testing_support::open_or_die;
using orbel::storage::testing_support::TempDir;

// Gives a table with the rows 1 and 2 and a trigger that refuses any DELETE, so a constraint
// failure with a known text is at hand. A memory database belongs to its connection, so what one
// test case changes is not seen by the next.
Connection memory_with_table() {
  Connection conn = open_or_die(Connection::kMemoryPath);
  EXPECT_TRUE(ok(conn.exec(R"sql(
    CREATE TABLE t (x INTEGER);
    INSERT INTO t VALUES (1), (2);
    CREATE TRIGGER t_no_delete BEFORE DELETE ON t
    BEGIN SELECT RAISE(ABORT, 't is append-only'); END;
  )sql")));
  return conn;
}

// The reader handed to the query helpers. It returns the column's expected as it is, so a failed
// conversion becomes the error of the whole query.
auto read_i64 = [](const Row& row) { return row.column_i64(0); };

// ---------------------------------------------------------------------------------------------
// Errors: every kind is produced by a real operation, told apart, and rendered in English.

struct ErrorCase {
  std::string_view name;
  SqliteErrorKind kind;
  std::string_view text;  // the whole of to_string()
  // Gets a fresh connection from memory_with_table. The path cases ignore it and fail in an open
  // of their own.
  std::function<SqliteError(Connection&)> produce;
};

TEST(SqliteErrorTest, EachKindIsProducedAndToldApart) {
  const std::vector<ErrorCase> cases = {
      {"syntax error", SqliteErrorKind::Sqlite,
       "near \"SELEC\": syntax error (SQLITE_ERROR) in \"SELEC 1\"",
       [](Connection& c) { return error_of(c.prepare("SELEC 1")); }},
      {"trigger abort", SqliteErrorKind::Sqlite,
       "t is append-only (SQLITE_CONSTRAINT_TRIGGER) in \"DELETE FROM t\"",
       [](Connection& c) { return error_of(c.execute("DELETE FROM t")); }},
      {"no rows", SqliteErrorKind::NoRows,
       "query answered no rows in \"SELECT x FROM t WHERE x = ?1\"",
       [](Connection& c) {
         // The table holds only 1 and 2, so 9 matches nothing. query_one treats no row as an
         // error, where query_optional answers nullopt.
         return error_of(c.query_one("SELECT x FROM t WHERE x = ?1", {9}, read_i64));
       }},
      {"row from execute", SqliteErrorKind::UnexpectedRow,
       "statement answered a row where none was expected in \"SELECT x FROM t\"",
       [](Connection& c) { return error_of(c.execute("SELECT x FROM t")); }},
      {"second row", SqliteErrorKind::UnexpectedRow,
       "query answered more than one row in \"SELECT x FROM t\"",
       [](Connection& c) { return error_of(c.query_one("SELECT x FROM t", {}, read_i64)); }},
      {"two statements", SqliteErrorKind::MultipleStatements,
       "SQL text holds more than one statement in \"SELECT 1; SELECT 2\"",
       [](Connection& c) { return error_of(c.prepare("SELECT 1; SELECT 2")); }},
      {"too few values", SqliteErrorKind::WrongParameterCount,
       "wrong number of parameters: the statement takes 1 but 0 were given in "
       "\"INSERT INTO t VALUES (?1)\"",
       [](Connection& c) { return error_of(c.execute("INSERT INTO t VALUES (?1)")); }},
      {"unbound parameter", SqliteErrorKind::WrongParameterCount,
       "wrong number of parameters: parameter 2 (?2) of 2 is not bound in "
       "\"SELECT ?1, ?2\"",
       [](Connection& c) {
         // Binds one of two parameters by hand, so the gap shows only at the step, and the message
         // names the parameter that is missing. Giving execute too few values is reported as a
         // count instead.
         auto s = c.prepare("SELECT ?1, ?2");
         EXPECT_TRUE(ok(s->bind(1, 5)));
         return error_of(s->step());
       }},
      {"index beyond", SqliteErrorKind::WrongParameterCount,
       "wrong number of parameters: parameter 2 given, but the statement takes 1 in "
       "\"SELECT ?1\"",
       [](Connection& c) { return error_of(c.prepare("SELECT ?1")->bind(2, 5)); }},
      {"u64 above i64", SqliteErrorKind::IntegerOutOfRange,
       "integer out of range: parameter 1 is 18446744073709551615, above the signed 64-bit "
       "maximum in \"SELECT ?1\"",
       [](Connection& c) {
         // SQLite integers are signed 64-bit, so the largest unsigned value has no place there. It
         // is refused instead of being wrapped round to -1.
         return error_of(c.execute("SELECT ?1", {std::numeric_limits<std::uint64_t>::max()}));
       }},
      {"negative into u32", SqliteErrorKind::IntegerOutOfRange,
       "integer out of range: column 0 (\"v\") holds -1, outside the unsigned 32-bit range in "
       "\"SELECT -1 AS v\"",
       [](Connection& c) {
         return error_of(
             c.query_one("SELECT -1 AS v", {}, [](const Row& r) { return r.column_u32(0); }));
       }},
      {"path not UTF-8", SqliteErrorKind::InvalidPath,
       "invalid database path: the path is not valid UTF-8",
       [](Connection&) { return error_of(Connection::open("/tmp/\xff.sqlite3")); }},
      {"relative path", SqliteErrorKind::InvalidPath,
       "invalid database path: \"file:w.sqlite3?mode=memory\" is not an absolute path",
       [](Connection&) { return error_of(Connection::open("file:w.sqlite3?mode=memory")); }},
      {"NUL in parameter", SqliteErrorKind::NulInText,
       "NUL character in text: parameter 1 holds a NUL character in \"SELECT ?1\"",
       [](Connection& c) {
         // The explicit length of 3 carries the NUL and the b along. Built from the literal alone,
         // the view would end at the NUL and hold just "a".
         return error_of(c.execute("SELECT ?1", {std::string_view("a\0b", 3)}));
       }},
      {"NUL in path", SqliteErrorKind::NulInText,
       "NUL character in text: the database path holds a NUL character",
       [](Connection&) { return error_of(Connection::open(std::string_view("/tmp/a\0b", 8))); }},
      {"NUL in SQL", SqliteErrorKind::NulInText,
       "NUL character in text: the SQL text holds a NUL character in \"SELECT 1\"",
       [](Connection& c) {
         // The 23 bytes run on past the NUL. SQLite reads SQL text only as far as a NUL, so
         // without the refusal the rest would be dropped in silence. The error's context likewise
         // shows only "SELECT 1".
         return error_of(c.prepare(std::string_view("SELECT 1\0; DROP TABLE t", 23)));
       }},
      {"text as integer", SqliteErrorKind::Conversion,
       "cannot convert column 0: \"x\" holds text where an integer is required in "
       "\"SELECT '5' AS x\"",
       [](Connection& c) { return error_of(c.query_one("SELECT '5' AS x", {}, read_i64)); }},
      {"NULL as text", SqliteErrorKind::Conversion,
       "cannot convert column 0: \"x\" holds NULL where text is required in "
       "\"SELECT NULL AS x\"",
       [](Connection& c) {
         return error_of(
             c.query_one("SELECT NULL AS x", {}, [](const Row& r) { return r.column_text(0); }));
       }},
      {"no such column", SqliteErrorKind::Conversion,
       "cannot convert column 3: no such column (the row has 1) in \"SELECT 1\"",
       [](Connection& c) {
         // The wrapper checks the index against the row's column count itself, because SQLite
         // leaves the result of reading a column out of range undefined.
         return error_of(c.query_one("SELECT 1", {}, [](const Row& r) { return r.column_i64(3); }));
       }},
  };

  std::set<SqliteErrorKind> seen;
  for (const ErrorCase& test : cases) {
    SCOPED_TRACE(test.name);
    // A new database for each case, so the order of the cases does not matter.
    Connection conn = memory_with_table();
    const SqliteError error = test.produce(conn);
    EXPECT_EQ(error.kind, test.kind);
    EXPECT_EQ(error.to_string(), test.text);
    // The two codes belong to failures SQLite reported. Errors the wrapper finds by itself leave
    // both at 0, so callers must look at the kind before they read a code.
    if (error.kind != SqliteErrorKind::Sqlite) {
      EXPECT_EQ(error.code, 0);
      EXPECT_EQ(error.extended_code, 0);
    }
    seen.insert(error.kind);
  }
  // The set folds repeated kinds together: Sqlite, NoRows, UnexpectedRow, MultipleStatements,
  // WrongParameterCount, IntegerOutOfRange, InvalidPath, NulInText and Conversion make nine. A new
  // kind needs a case above and a higher number here.
  EXPECT_EQ(seen.size(), 9u) << "every kind must be produced by some case";
}

TEST(SqliteErrorTest, SqliteFailuresCarryPrimaryAndExtendedCodesAndTheRaiseText) {
  Connection conn = memory_with_table();
  // STRICT is what makes the last case fail: an ordinary table would store 'x' in the INTEGER
  // column as text.
  ASSERT_TRUE(ok(conn.exec("CREATE TABLE u (k TEXT PRIMARY KEY, n INTEGER NOT NULL) STRICT")));
  ASSERT_TRUE(ok(conn.execute("INSERT INTO u VALUES ('a', 1)")));

  struct Case {
    std::string_view sql;
    int extended;
    std::string_view message;
  } cases[] = {
      {"DELETE FROM t", SQLITE_CONSTRAINT_TRIGGER, "t is append-only"},
      {"INSERT INTO u VALUES ('a', 2)", SQLITE_CONSTRAINT_PRIMARYKEY,
       "UNIQUE constraint failed: u.k"},
      {"INSERT INTO u VALUES ('b', NULL)", SQLITE_CONSTRAINT_NOTNULL,
       "NOT NULL constraint failed: u.n"},
      {"INSERT INTO u VALUES ('c', 'x')", SQLITE_CONSTRAINT_DATATYPE,
       "cannot store TEXT value in INTEGER column u.n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const SqliteError error = error_of(conn.execute(c.sql));
    EXPECT_EQ(error.kind, SqliteErrorKind::Sqlite);
    // The extended code keeps the primary one in its low eight bits, so the four different
    // failures share SQLITE_CONSTRAINT and callers can test for the family with is_constraint.
    EXPECT_EQ(error.code, SQLITE_CONSTRAINT);
    EXPECT_EQ(error.extended_code, c.extended);
    // The message is SQLite's own text alone. The code's name and the SQL are added only by
    // to_string.
    EXPECT_EQ(error.message, c.message);
    EXPECT_TRUE(error.is_constraint());
    EXPECT_FALSE(error.is_busy());
  }
}

TEST(SqliteErrorTest, ContextIsTheFirstLineCutAtACharacterBoundary) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  // Blank lines and indentation before the text are skipped and the spaces after it trimmed, so
  // the context is "SELECT *" although the statement goes on to the next line.
  SqliteError error = error_of(conn.prepare("\n\n   SELECT *   \n FROM nowhere"));
  EXPECT_EQ(error.sql, "SELECT *");

  // The opening takes 8 bytes and each é two, so characters start at even offsets. With three
  // bytes for the dots, at most 157 of the 160 are left for text. A cut at 157 would split an é,
  // so it has to fall back to 156 or less.
  std::string long_sql = "SELECT '";
  for (int i = 0; i < 200; ++i) long_sql += "\xc3\xa9";  // é, two bytes each
  long_sql += "' FROM nowhere";
  error = error_of(conn.prepare(long_sql));
  // The table's name stands after the 400 bytes of é, so SQLite was given the whole text and only
  // the context in the error is cut.
  EXPECT_EQ(error.message, "no such table: nowhere");
  EXPECT_LE(error.sql.size(), 160u);
  EXPECT_TRUE(error.sql.ends_with("..."));
  EXPECT_TRUE(orbel::core::is_valid_utf8(error.sql));
}

TEST(SqliteErrorTest, ConversionErrorsMadeByCallers) {
  const SqliteError error = orbel::storage::conversion_error(
      0, "unknown workspace search result kind nope", "SELECT result_kind FROM x");
  EXPECT_EQ(error.kind, SqliteErrorKind::Conversion);
  EXPECT_EQ(error.column, 0);
  EXPECT_EQ(error.to_string(),
            "cannot convert column 0: unknown workspace search result kind nope in "
            "\"SELECT result_kind FROM x\"");
  // A column of -1 stands for no column and gives the shorter wording. With no SQL passed, the
  // part that quotes it is left out as well.
  EXPECT_EQ(orbel::storage::conversion_error(-1, "bad").to_string(), "conversion failed: bad");
}

TEST(SqliteErrorTest, ResultCodeNamesAndTransientLocks) {
  EXPECT_EQ(orbel::storage::sqlite_result_code_name(SQLITE_BUSY_SNAPSHOT), "SQLITE_BUSY_SNAPSHOT");
  EXPECT_EQ(orbel::storage::sqlite_result_code_name(SQLITE_CONSTRAINT), "SQLITE_CONSTRAINT");
  // A number without a known name still gives a text that holds it, so an unfamiliar code is not
  // lost from a message.
  EXPECT_EQ(orbel::storage::sqlite_result_code_name(99999), "SQLITE_UNKNOWN(99999)");

  // Says which failures are worth a retry. Another connection's lock goes away by itself, so the
  // busy codes and the shared-cache lock count. Plain SQLITE_LOCKED is a conflict within the
  // connection, which waiting does not clear.
  struct Case {
    int extended;
    bool transient;
  } cases[] = {
      {SQLITE_BUSY, true},         {SQLITE_BUSY_SNAPSHOT, true},
      {SQLITE_BUSY_TIMEOUT, true}, {SQLITE_LOCKED_SHAREDCACHE, true},
      {SQLITE_LOCKED, false},      {SQLITE_CONSTRAINT, false},
      {SQLITE_ERROR, false},
  };
  for (const Case& c : cases) {
    const SqliteError error = orbel::storage::sqlite_failure(c.extended, "");
    // The primary code is the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, which is
    // SQLITE_BUSY.
    EXPECT_EQ(error.code, c.extended & 0xff);
    EXPECT_EQ(error.is_transient_lock(), c.transient) << c.extended;
    EXPECT_FALSE(error.message.empty()) << "SQLite's generic text stands in for none";
  }
}

// ---------------------------------------------------------------------------------------------
// Binding and reading

TEST(SqliteBindTest, EveryParamTypeBindsAsItsSqlValue) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  const std::string owned = "owned";
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0xff};
  const std::optional<std::int64_t> no_number;
  const std::optional<std::int64_t> some_number = 7;
  const std::optional<std::string> some_text = "opt";

  struct Case {
    std::string_view label;
    Param value;
    std::string_view type;
    std::string_view quoted;
  } cases[] = {
      {"nullptr", nullptr, "null", "NULL"},
      {"nullopt", std::nullopt, "null", "NULL"},
      {"true", true, "integer", "1"},
      {"false", false, "integer", "0"},
      {"int", -5, "integer", "-5"},
      {"i64 min", std::numeric_limits<std::int64_t>::min(), "integer", "-9223372036854775808"},
      {"i64 max", std::numeric_limits<std::int64_t>::max(), "integer", "9223372036854775807"},
      {"u64 at i64 max", static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
       "integer", "9223372036854775807"},
      {"unsigned", 4000000000u, "integer", "4000000000"},
      {"double", 2.5, "real", "2.5"},
      {"literal", "héllo", "text", "'héllo'"},
      {"std::string", owned, "text", "'owned'"},
      {"empty text is not NULL", std::string_view(), "text", "''"},
      {"blob", bytes, "blob", "X'0001FF'"},
      {"empty blob is not NULL", Blob{}, "blob", "X''"},
      {"optional none", no_number, "null", "NULL"},
      {"optional value", some_number, "integer", "7"},
      {"optional text", some_text, "text", "'opt'"},
  };
  // One bind feeds both columns, since ?1 is used twice. SQLite itself then says which storage
  // class it was given and how the value reads as a literal: the bytes 00 01 ff come back as "blob
  // X'0001FF'".
  auto statement = conn.prepare("SELECT typeof(?1), quote(?1)");
  ASSERT_TRUE(ok(statement));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // SQLite refuses to bind on a statement that is in the middle of its rows. No reset is called
    // here, so query_one has to leave the statement ready for the next value.
    ASSERT_TRUE(ok(statement->bind(1, c.value)));
    // The reader can return an error of its own, so a failed read of either column ends the query
    // with that column's error.
    auto row = statement->query_one([](const Row& r) -> std::expected<std::string, SqliteError> {
      auto type = r.column_text(0);
      auto quoted = r.column_text(1);
      if (!type) return std::unexpected(type.error());
      if (!quoted) return std::unexpected(quoted.error());
      return *type + " " + *quoted;
    });
    ASSERT_TRUE(ok(row));
    EXPECT_EQ(*row, std::string(c.type) + " " + std::string(c.quoted));
  }
}

TEST(SqliteBindTest, RefusedValuesLeaveNothingBound) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  auto statement = conn.prepare("SELECT ?1");
  ASSERT_TRUE(ok(statement));
  struct Case {
    std::string_view label;
    Param value;
    SqliteErrorKind kind;
  } cases[] = {
      {"u64 max", std::numeric_limits<std::uint64_t>::max(), SqliteErrorKind::IntegerOutOfRange},
      {"i64 max + 1", static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1,
       SqliteErrorKind::IntegerOutOfRange},
      {"NUL", std::string_view("\0", 1), SqliteErrorKind::NulInText},
      {"invalid UTF-8", "\xc3(", SqliteErrorKind::Conversion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of(statement->bind(1, c.value)).kind, c.kind);
    // A refused bind must not leave NULL or an earlier value behind, so the step still finds
    // parameter 1 missing. That refusal comes before the statement runs, which is why the next
    // case can bind without a reset.
    EXPECT_EQ(error_of(statement->step()).kind, SqliteErrorKind::WrongParameterCount);
  }
}

// The binding and the read step over plain ASCII a block of bytes at a time, also after a
// character that is not: a NUL, a broken sequence or a valid one is found wherever it falls in
// or after such a block (the text read back is cast from a blob, so it reaches the reader
// unchecked). A NUL anywhere is refused as such, even after a broken sequence.
TEST(SqliteBindTest, TextIsCheckedAtEveryPositionOfALongPlainText) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  // Two statements because the two directions are checked apart: this one only takes binds and is
  // not stepped, the other carries raw bytes in as a blob and hands them back as text.
  auto bound = conn.prepare("SELECT ?1");
  auto read = conn.prepare("SELECT CAST(?1 AS TEXT)");
  ASSERT_TRUE(ok(bound));
  ASSERT_TRUE(ok(read));
  struct Case {
    std::string_view label;
    std::string_view bytes;
    std::optional<SqliteErrorKind> bind_kind;  // none: binds and reads back as it was
    // Whether the bytes pass as text when read. A NUL is valid UTF-8, so it reads back although
    // binding refuses it, and the two fields differ for that case.
    bool reads;
  } cases[] = {
      {"NUL", std::string_view("\0", 1), SqliteErrorKind::NulInText, true},
      {"lone continuation", "\x80", SqliteErrorKind::Conversion, false},
      {"cut sequence", "\xc3(", SqliteErrorKind::Conversion, false},
      {"three-byte lead with one continuation", "\xe2\x82", SqliteErrorKind::Conversion, false},
      {"never in UTF-8", "\xff", SqliteErrorKind::Conversion, false},
      {"two bytes", "\xc3\xa9", std::nullopt, true},
      {"four bytes", "\xf0\x9f\x98\x80", std::nullopt, true},
      {"DEL", "\x7f", std::nullopt, true},
      {"broken sequence, then NUL", std::string_view("\xc3(a\0", 4), SqliteErrorKind::NulInText,
       false},
  };
  const std::string plain(200, 'a');
  for (const Case& c : cases) {
    // Leads of 0, 2 and 4 bytes. They shift the plain run against the start of the text and make
    // the check pick up its fast path again after a character that is not ASCII.
    for (const std::string lead : {"", "\xc3\xa9", "\xe4\xb8\xad!"}) {
      // The places lie on and beside multiples of 8, 32 and 64, and at both ends. At 200 the bytes
      // come last, so a cut sequence meets the end of the text instead of another character.
      for (std::size_t at :
           {0, 1, 7, 8, 31, 32, 33, 63, 64, 65, 95, 96, 100, 127, 128, 129, 191, 200}) {
        SCOPED_TRACE(std::string(c.label) + " at " + std::to_string(at) + " after " +
                     std::to_string(lead.size()));
        // The plain run is split and not shortened, so the text has the same length at every
        // place: "two bytes" after a lead of 2 makes 2 + 200 + 2 = 204 bytes.
        const std::string text =
            lead + plain.substr(0, at) + std::string(c.bytes) + plain.substr(at);
        // Takes away the value of the round before, so that each bind starts from an unbound
        // parameter.
        bound->clear_bindings();
        auto done = bound->bind(1, Param(std::string_view(text)));
        if (c.bind_kind) {
          EXPECT_EQ(error_of(done).kind, *c.bind_kind);
        } else {
          EXPECT_TRUE(ok(done));
        }
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        ASSERT_TRUE(ok(read->bind(1, Blob{bytes})));
        auto step = read->step();
        ASSERT_TRUE(ok(step));
        auto back = read->row().column_text(0);
        // The read into a string reuses it, and leaves it as it was when the text is refused.
        std::string into = "kept";
        // Reads the same column of the same row a second time. The two ways of reading must agree
        // on what they accept, and this one must not touch its target before the whole text has
        // passed.
        auto put = read->row().column_text_into(0, into);
        if (c.reads) {
          ASSERT_TRUE(ok(back));
          EXPECT_EQ(*back, text);
          ASSERT_TRUE(ok(put));
          EXPECT_EQ(into, text);
        } else {
          EXPECT_EQ(error_of(back).kind, SqliteErrorKind::Conversion);
          EXPECT_EQ(error_of(put).kind, SqliteErrorKind::Conversion);
          EXPECT_EQ(into, "kept");
        }
        // The statement still stands on its row. Without the reset SQLite would refuse the next
        // round's bind.
        read->reset();
      }
    }
  }
}

TEST(SqliteBindTest, EveryParameterMustBeBoundBeforeTheFirstStep) {
  // Seventy parameters: more than the first 64 that are tracked inline.
  Connection conn = open_or_die(Connection::kMemoryPath);
  std::string sql = "SELECT ?1";
  // Adds every parameter into one sum, so the result is a single integer that read_i64 can take
  // once all seventy are bound.
  for (int i = 2; i <= 70; ++i) sql += " + ?" + std::to_string(i);
  auto statement = conn.prepare(sql);
  ASSERT_TRUE(ok(statement));
  ASSERT_EQ(statement->parameter_count(), 70);
  // The first parameter, the last one tracked inline, the first one beyond that, and the last of
  // all.
  for (int missing : {1, 64, 65, 70}) {
    SCOPED_TRACE(missing);
    statement->clear_bindings();
    for (int i = 1; i <= 70; ++i) {
      if (i != missing) {
        ASSERT_TRUE(ok(statement->bind(i, i)));
      }
    }
    // Binds again a parameter that already has a value: 2 when 1 is the missing one, otherwise 1.
    // That makes 70 binds for 69 parameters, so a check that merely counted binds would let the
    // step through.
    ASSERT_TRUE(ok(statement->bind(missing == 1 ? 2 : 1, 1)));  // binding twice counts once
    const SqliteError error = error_of(statement->step());
    EXPECT_EQ(error.kind, SqliteErrorKind::WrongParameterCount);
    EXPECT_TRUE(error.message.starts_with("parameter " + std::to_string(missing) + " "))
        << error.message;
    // The refused step did no harm to the other bindings: filling the one gap is enough for the
    // statement to run.
    ASSERT_TRUE(ok(statement->bind(missing, 0)));
    EXPECT_TRUE(ok(statement->query_one(read_i64)));
  }
}

TEST(SqliteReadTest, TypedReadsAcceptTheirTypeAndRefuseOthers) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  // The reads below go by position, so a new value belongs at the end. Columns 2 and 3 lie on
  // either side of the unsigned 32-bit limit, 4 is the largest signed 64-bit value, 10 and 13 are
  // empty but not NULL, 11 is NULL, and 12 is text holding a byte that is not UTF-8.
  auto statement = conn.prepare(
      "SELECT 42, -1, 4294967295, 4294967296, 9223372036854775807, 1, 2, 1.5, 'héllo', "
      "x'00ff', x'', NULL, CAST(x'ff' AS TEXT), '', 0");
  ASSERT_TRUE(ok(statement));
  ASSERT_EQ(*statement->step(), StepResult::Row);
  // The row is a view of the statement's current row, so the statement must not be stepped or
  // reset while the reads below go on.
  const Row row = statement->row();

  EXPECT_EQ(row.column_count(), 15);
  EXPECT_EQ(row.column_type(0), ColumnType::Integer);
  EXPECT_EQ(row.column_type(7), ColumnType::Real);
  EXPECT_EQ(row.column_type(8), ColumnType::Text);
  EXPECT_EQ(row.column_type(9), ColumnType::Blob);
  EXPECT_EQ(row.column_type(11), ColumnType::Null);

  EXPECT_EQ(*row.column_i64(0), 42);
  EXPECT_EQ(*row.column_i64(1), -1);
  EXPECT_EQ(*row.column_u32(2), 4294967295u);
  // 4294967296 is one more than 32 bits can hold and would become 0 if it were cut. Column 1 holds
  // -1, which would turn into the largest value instead.
  EXPECT_EQ(error_of(row.column_u32(3)).kind, SqliteErrorKind::IntegerOutOfRange);
  EXPECT_EQ(error_of(row.column_u32(1)).kind, SqliteErrorKind::IntegerOutOfRange);
  EXPECT_EQ(*row.column_u64(4), 9223372036854775807u);
  EXPECT_EQ(error_of(row.column_u64(1)).kind, SqliteErrorKind::IntegerOutOfRange);
  EXPECT_EQ(*row.column_bool(5), true);
  EXPECT_EQ(*row.column_bool(14), false);
  // Only 0 and 1 count as booleans. A 2 is reported as a conversion failure, not as an integer out
  // of range.
  EXPECT_EQ(error_of(row.column_bool(6)).kind, SqliteErrorKind::Conversion);
  EXPECT_EQ(*row.column_double(7), 1.5);
  EXPECT_EQ(*row.column_double(0), 42.0) << "an integer reads as a double";
  EXPECT_EQ(*row.column_text(8), "héllo");
  EXPECT_EQ(*row.column_text(13), "");
  EXPECT_EQ(*row.column_blob(9), (std::vector<std::uint8_t>{0x00, 0xff}));
  EXPECT_TRUE(row.column_blob(10)->empty()) << "an empty blob is a blob, not NULL";

  // Strictness: no silent conversions between storage classes, NULL only through optionals.
  EXPECT_EQ(error_of(row.column_i64(7)).kind, SqliteErrorKind::Conversion) << "real as integer";
  EXPECT_EQ(error_of(row.column_i64(8)).kind, SqliteErrorKind::Conversion) << "text as integer";
  EXPECT_EQ(error_of(row.column_i64(11)).kind, SqliteErrorKind::Conversion) << "NULL as integer";
  EXPECT_EQ(error_of(row.column_text(0)).kind, SqliteErrorKind::Conversion) << "integer as text";
  EXPECT_EQ(error_of(row.column_text(9)).kind, SqliteErrorKind::Conversion) << "blob as text";
  EXPECT_EQ(error_of(row.column_text(12)).kind, SqliteErrorKind::Conversion) << "invalid UTF-8";
  EXPECT_EQ(error_of(row.column_blob(8)).kind, SqliteErrorKind::Conversion) << "text as blob";
  EXPECT_EQ(error_of(row.column_double(8)).kind, SqliteErrorKind::Conversion) << "text as real";

  EXPECT_EQ(*row.column_optional_i64(11), std::nullopt);
  EXPECT_EQ(*row.column_optional_i64(0), 42);
  EXPECT_EQ(*row.column_optional_text(11), std::nullopt);
  EXPECT_EQ(*row.column_optional_text(8), "héllo");
  EXPECT_EQ(*row.column_optional_blob(11), std::nullopt);
  EXPECT_EQ(*row.column_optional_bool(11), std::nullopt);
  EXPECT_EQ(*row.column_optional_double(11), std::nullopt);
  EXPECT_EQ(error_of(row.column_optional_i64(8)).kind, SqliteErrorKind::Conversion)
      << "an optional read still checks the type of a value";
  EXPECT_EQ(error_of(row.column_optional_i64(20)).kind, SqliteErrorKind::Conversion)
      << "a column outside the row is not NULL";
}

TEST(SqliteReadTest, QueryHelpers) {
  Connection conn = memory_with_table();
  EXPECT_EQ(*conn.query_one("SELECT x FROM t WHERE x = ?1", {2}, read_i64), 2);
  EXPECT_EQ(*conn.query_optional("SELECT x FROM t WHERE x = ?1", {9}, read_i64), std::nullopt);
  EXPECT_EQ(*conn.query_optional("SELECT x FROM t WHERE x = ?1", {1}, read_i64), 1);
  // Optional means none or one. The table's two rows are an error here too, so a query that should
  // be unique cannot quietly answer its first row.
  EXPECT_EQ(error_of(conn.query_optional("SELECT x FROM t", {}, read_i64)).kind,
            SqliteErrorKind::UnexpectedRow);
  EXPECT_EQ(*conn.query_all("SELECT x FROM t ORDER BY x DESC", {}, read_i64),
            (std::vector<std::int64_t>{2, 1}));
  EXPECT_TRUE(conn.query_all("SELECT x FROM t WHERE x > ?1", {5}, read_i64)->empty());

  // A reader's own error comes back unchanged and stops the query.
  int calls = 0;
  // The reader refuses the first of two rows, so a count of 1 shows that the second was not read.
  auto failing =
      conn.query_all("SELECT x FROM t", {}, [&](const Row&) -> std::expected<int, SqliteError> {
        ++calls;
        return std::unexpected(orbel::storage::conversion_error(0, "refused"));
      });
  EXPECT_EQ(error_of(failing).message, "refused");
  EXPECT_EQ(calls, 1);

  // execute counts the changed rows; the connection remembers the last insert.
  EXPECT_EQ(*conn.execute("INSERT INTO t VALUES (?1), (?2)", {3, 4}), 2);
  EXPECT_EQ(conn.last_insert_rowid(), 4);
  // The table now holds 1, 2, 3 and 4, and all but the 1 are changed. The connection's own count
  // has to agree with what execute returned.
  EXPECT_EQ(*conn.execute("UPDATE t SET x = x + 10 WHERE x > ?1", {1}), 3);
  EXPECT_EQ(conn.changes(), 3);
}

TEST(SqliteReadTest, StatementsRunAgainAfterResetWithTheirBindings) {
  Connection conn = memory_with_table();
  auto statement = conn.prepare("SELECT x FROM t WHERE x >= ?1 ORDER BY x");
  ASSERT_TRUE(ok(statement));
  ASSERT_TRUE(ok(statement->bind(1, 1)));
  ASSERT_EQ(*statement->step(), StepResult::Row);
  EXPECT_EQ(*statement->row().column_i64(0), 1);
  statement->reset();
  EXPECT_EQ(*statement->query_all(read_i64), (std::vector<std::int64_t>{1, 2}))
      << "reset starts from the first row again and keeps the binding";
  // No reset stands between the two queries: query_all leaves the statement ready to start over,
  // with its binding in place.
  EXPECT_EQ(*statement->query_all(read_i64), (std::vector<std::int64_t>{1, 2}));
  // Dropping the bindings is a step apart from reset. After it the statement must be bound anew
  // before it can run.
  statement->clear_bindings();
  EXPECT_EQ(error_of(statement->step()).kind, SqliteErrorKind::WrongParameterCount);
}

// ---------------------------------------------------------------------------------------------
// Preparing, the cache and scripts

TEST(SqlitePrepareTest, OneStatementWithOptionalTrailingNoise) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  // Spaces, comments and bare semicolons after the statement are accepted, since they hold nothing
  // that would be left unrun.
  for (std::string_view sql : {"SELECT 1", "SELECT 1;", "SELECT 1;  \n", "SELECT 1; -- done",
                               "SELECT 1 /* c */ ;;", "  SELECT 1"}) {
    EXPECT_TRUE(ok(conn.prepare(sql))) << sql;
  }
  // Anything else after the first statement is refused, even text that is not SQL at all. SQLite
  // prepares only the first statement, so the rest would otherwise be ignored. The cached path has
  // to apply the same rule.
  for (std::string_view sql :
       {"SELECT 1; SELECT 2", "SELECT 1; nonsense", "SELECT 1;\nDROP TABLE x"}) {
    EXPECT_EQ(error_of(conn.prepare(sql)).kind, SqliteErrorKind::MultipleStatements) << sql;
    EXPECT_EQ(error_of(conn.prepare_cached(sql)).kind, SqliteErrorKind::MultipleStatements) << sql;
  }
  // SQLite reports success for such a text but gives no statement for it. The wrapper turns that
  // into an error, so a successful prepare does hold something to run.
  for (std::string_view sql : {"", "   ", "-- only a comment"}) {
    const SqliteError error = error_of(conn.prepare(sql));
    EXPECT_EQ(error.kind, SqliteErrorKind::Sqlite) << sql;
    EXPECT_EQ(error.code, SQLITE_MISUSE) << sql;
  }
}

TEST(SqliteCacheTest, ReusesIdleStatementsAndResetsThem) {
  Connection conn = memory_with_table();
  constexpr std::string_view kSql = "SELECT x FROM t WHERE x >= ?1 ORDER BY x";
  sqlite3_stmt* first = nullptr;
  {
    auto statement = conn.prepare_cached(kSql);
    ASSERT_TRUE(ok(statement));
    // Kept only to compare addresses, which tell whether the cache handed out the same statement
    // again.
    first = statement->raw();
    ASSERT_TRUE(ok(statement->bind(1, 1)));
    ASSERT_EQ(*statement->step(), StepResult::Row);  // left in the middle of its rows
    // A statement that is handed out does not count as cached. It goes back when its owner ends,
    // at the close of this block.
    EXPECT_EQ(conn.cached_statement_count(), 0u);
  }
  EXPECT_EQ(conn.cached_statement_count(), 1u);
  {
    auto again = conn.prepare_cached(kSql);
    ASSERT_TRUE(ok(again));
    EXPECT_EQ(again->raw(), first) << "the idle statement is reused";
    EXPECT_EQ(error_of(again->step()).kind, SqliteErrorKind::WrongParameterCount)
        << "bindings were cleared when it was given back";
    ASSERT_TRUE(ok(again->bind(1, 1)));
    EXPECT_EQ(*again->query_all(read_i64), (std::vector<std::int64_t>{1, 2}))
        << "it was reset, so it starts from the first row";

    // The one idle statement is out already, so the same text is prepared a second time instead of
    // being shared. Sharing would let one user's step or reset move the other's rows.
    auto concurrent = conn.prepare_cached(kSql);
    ASSERT_TRUE(ok(concurrent));
    EXPECT_NE(concurrent->raw(), first) << "a statement in use is not handed out twice";
  }
  EXPECT_EQ(conn.cached_statement_count(), 1u) << "one idle statement per text";

  // An uncached statement never enters the cache.
  { ASSERT_TRUE(ok(conn.prepare("SELECT 7"))); }
  EXPECT_EQ(conn.cached_statement_count(), 1u);
}

TEST(SqliteCacheTest, CapacityDropsTheStatementUsedLongestAgo) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  // With room for two, the cache goes from 1, 2 to 2, 1 when the first text runs again, and then
  // to 1, 3. Going by age alone, without counting reuse, would have dropped the first. WHERE 0
  // keeps the queries without rows, as execute demands.
  conn.set_statement_cache_capacity(2);
  ASSERT_TRUE(ok(conn.execute("SELECT 1 WHERE 0")));
  ASSERT_TRUE(ok(conn.execute("SELECT 2 WHERE 0")));
  ASSERT_TRUE(ok(conn.execute("SELECT 1 WHERE 0")));  // used again: now the newest
  ASSERT_TRUE(ok(conn.execute("SELECT 3 WHERE 0")));  // evicts "SELECT 2"
  EXPECT_EQ(conn.cached_statement_count(), 2u);
  {
    auto statement = conn.prepare_cached("SELECT 1 WHERE 0");
    auto other = conn.prepare_cached("SELECT 3 WHERE 0");
    // Taking out both leaves nothing only if both were there. Had one been dropped, it would have
    // been prepared anew and another statement would still be idle.
    EXPECT_EQ(conn.cached_statement_count(), 0u) << "both survivors were in the cache";
  }
  // Both statements went back at the end of the block. Lowering the capacity drops idle statements
  // at once and does not wait for the next use.
  conn.set_statement_cache_capacity(0);
  EXPECT_EQ(conn.cached_statement_count(), 0u);
  ASSERT_TRUE(ok(conn.execute("SELECT 1 WHERE 0")));
  EXPECT_EQ(conn.cached_statement_count(), 0u) << "capacity 0 caches nothing";
}

TEST(SqliteExecTest, ScriptsRunInOrderAndNameTheFailingStatement) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  ASSERT_TRUE(ok(conn.exec(R"sql(
    -- a migration step
    CREATE TABLE a (x INTEGER);
    INSERT INTO a VALUES (1);
    SELECT * FROM a;  -- rows are ignored
    /* trailing comment */
  )sql")));
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM a"), 1);

  // The script opens no transaction, so each statement commits by itself. The first insert stays
  // and brings the count to 2, the second fails, and the third is not reached.
  const SqliteError error = error_of(conn.exec(
      "INSERT INTO a VALUES (2);\n  INSERT INTO missing VALUES (3);\nINSERT INTO a VALUES (4);"));
  EXPECT_EQ(error.kind, SqliteErrorKind::Sqlite);
  EXPECT_EQ(error.message, "no such table: missing");
  // The context is the failing statement, not the start of the script, without the indentation
  // before it.
  EXPECT_EQ(error.sql, "INSERT INTO missing VALUES (3);");
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM a"), 2)
      << "statements before the failure stay done; those after it do not run";

  // A script has no way to pass values, so a parameter in it is refused and not run as NULL.
  EXPECT_EQ(error_of(conn.exec("INSERT INTO a VALUES (?1)")).kind,
            SqliteErrorKind::WrongParameterCount);
  EXPECT_EQ(error_of(conn.exec(std::string_view("SELECT 1;\0DROP TABLE a", 21))).kind,
            SqliteErrorKind::NulInText);
  EXPECT_TRUE(ok(conn.exec(""))) << "an empty script does nothing";
}

// ---------------------------------------------------------------------------------------------
// The count of statement runs, which tests use to see how much an operation reads and writes.

TEST(SqliteRunCountTest, EachRunIsCountedOnceAndRefusalsBeforeARunAreNot) {
  struct Case {
    std::string_view name;
    // How far statements_run moves while act runs. Transaction control counts too, not only the
    // caller's own SQL.
    std::uint64_t runs;
    std::function<void(Connection&)> act;
  };
  const Case cases[] = {
      {"a query of many rows", 1,
       [](Connection& c) { (void)c.query_all("SELECT x FROM t", {}, read_i64); }},
      {"a query answering no row", 1,
       [](Connection& c) {
         (void)c.query_optional("SELECT x FROM t WHERE x = ?1", {9}, read_i64);
       }},
      {"a failing statement", 1, [](Connection& c) { (void)c.execute("DELETE FROM t"); }},
      {"an unbound parameter", 0, [](Connection& c) { (void)c.prepare("SELECT ?1")->step(); }},
      {"a statement left mid-run, reset and run again", 2,
       [](Connection& c) {
         // Both steps answer a row, so the first run is still unfinished at the reset. It counts
         // as one run whatever the number of steps, and query_all begins the second.
         auto statement = c.prepare("SELECT x FROM t");
         (void)statement->step();
         (void)statement->step();
         statement->reset();
         (void)statement->query_all(read_i64);
       }},
      {"a statement stepped past its end starts again", 2,
       [](Connection& c) {
         auto statement = c.prepare("SELECT 1");
         // The loop takes the row and then the end of the rows, which closes the first run. The
         // step after it begins the statement afresh.
         while (*statement->step() == StepResult::Row) {
         }
         (void)statement->step();
       }},
      {"a transaction with one write", 3,
       [](Connection& c) {
         // The begin, the insert and the commit make three. The guard ends inside the function,
         // before the count is read, so after a commit it must have nothing more to run.
         auto transaction = c.transaction(orbel::storage::TransactionMode::Immediate);
         (void)c.execute("INSERT INTO t VALUES (3)");
         (void)transaction->commit();
       }},
      {"a savepoint rolled back", 3,
       [](Connection& c) {
         // Rolling back to a savepoint leaves it open in SQLite, so taking it away needs another
         // statement: three with the one that opened it.
         auto savepoint = c.savepoint();
         (void)savepoint->rollback();
       }},
      {"a script of three statements", 3,
       [](Connection& c) { (void)c.exec("SELECT 1; SELECT 2; -- note\nSELECT 3;"); }},
      {"a preparation SQLite refuses", 0, [](Connection& c) { (void)c.prepare("SELEC 1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn = memory_with_table();
    // Taken after the set-up script, whose own statements must not count.
    const std::uint64_t before = conn.statements_run();
    c.act(conn);
    EXPECT_EQ(conn.statements_run() - before, c.runs);
  }
}

// ---------------------------------------------------------------------------------------------
// Opening, pragmas and limits

TEST(SqliteConnectionTest, OpensFilesAndMemoryAndRefusesReadOnlyWrites) {
  // Declared before the connections, so they are closed before the directory goes away.
  TempDir dir;
  const std::string path = dir / "workspace.sqlite3";
  {
    Connection conn = open_or_die(path);
    ASSERT_TRUE(ok(conn.exec("CREATE TABLE a (x); INSERT INTO a VALUES (1);")));
  }
  auto reader = Connection::open(path, OpenMode::ReadOnly);
  ASSERT_TRUE(ok(reader));
  EXPECT_EQ(count_rows(*reader, "SELECT count(*) FROM a"), 1);
  EXPECT_EQ(reader->database_path(), path) << "what a second connection opens";
  const SqliteError refused = error_of(reader->execute("INSERT INTO a VALUES (2)"));
  EXPECT_EQ(refused.code, SQLITE_READONLY);

  // A read-only open does not create the file, so a missing one is an error.
  EXPECT_EQ(error_of(Connection::open(dir / "missing.sqlite3", OpenMode::ReadOnly)).code,
            SQLITE_CANTOPEN);
  // The default mode creates a missing file but not the directory above it.
  EXPECT_EQ(error_of(Connection::open(dir / "no-dir/w.sqlite3")).code, SQLITE_CANTOPEN);

  // Two in-memory connections are two databases.
  Connection one = open_or_die(Connection::kMemoryPath);
  Connection two = open_or_die(Connection::kMemoryPath);
  EXPECT_EQ(one.database_path(), "");
  ASSERT_TRUE(ok(one.exec("CREATE TABLE only_here (x)")));
  EXPECT_EQ(error_of(two.prepare("SELECT * FROM only_here")).code, SQLITE_ERROR);

  // A moved connection keeps working, and so do statements made before the move. Closing
  // waits for the statements to go.
  auto statement = one.prepare_cached("SELECT count(*) FROM only_here");
  // The statement came from `one` and must follow the connection to its new place, so it cannot
  // depend on the address of the object it was made from.
  Connection moved = std::move(one);
  EXPECT_EQ(*statement->query_one(read_i64), 0);
  // SQLite refuses to close while a statement is in use. The refusal has to leave everything as it
  // was, or the statement's next run would work on a closed database.
  EXPECT_EQ(error_of(moved.close()).code, SQLITE_BUSY);
  EXPECT_EQ(*statement->query_one(read_i64), 0) << "a refused close leaves the connection open";
  // Overwriting the result with an error destroys the statement it held. The statement then lies
  // idle in the cache, which does not stop the close.
  statement = std::unexpected(SqliteError{});
  EXPECT_TRUE(ok(moved.close()));
}

TEST(SqliteConnectionTest, Pragmas) {
  TempDir dir;
  Connection conn = open_or_die(dir / "w.sqlite3");

  ASSERT_TRUE(ok(conn.set_foreign_keys(true)));
  EXPECT_EQ(*conn.foreign_keys(), true);
  ASSERT_TRUE(ok(conn.set_foreign_keys(false)));
  EXPECT_EQ(*conn.foreign_keys(), false);

  conn.set_busy_timeout(5000);
  EXPECT_EQ(*conn.busy_timeout(), 5000);

  EXPECT_EQ(*conn.set_journal_mode(JournalMode::Wal), JournalMode::Wal);
  EXPECT_EQ(*conn.journal_mode(), JournalMode::Wal);
  Connection memory = open_or_die(Connection::kMemoryPath);
  EXPECT_EQ(*memory.set_journal_mode(JournalMode::Wal), JournalMode::Memory)
      << "the mode SQLite reports back, not the one asked for";

  for (Synchronous mode :
       {Synchronous::Off, Synchronous::Normal, Synchronous::Full, Synchronous::Extra}) {
    // Each mode is read back from SQLite, which checks the mapping of the enum's values in both
    // directions.
    ASSERT_TRUE(ok(conn.set_synchronous(mode)));
    EXPECT_EQ(*conn.synchronous(), mode);
  }

  EXPECT_EQ(*conn.user_version(), 0u);
  ASSERT_TRUE(ok(conn.set_user_version(26)));
  EXPECT_EQ(*conn.user_version(), 26u);
  // SQLite keeps the version as a signed 32-bit number, so 2147483647 is the highest that fits.
  // One more is refused by the setter, as it would be stored as a negative number.
  ASSERT_TRUE(ok(conn.set_user_version(2147483647u)));
  EXPECT_EQ(*conn.user_version(), 2147483647u);
  EXPECT_EQ(error_of(conn.set_user_version(2147483648u)).kind, SqliteErrorKind::IntegerOutOfRange);
  // Goes round the setter, which takes only unsigned values, to get a negative version into the
  // file.
  ASSERT_TRUE(ok(conn.exec("PRAGMA user_version = -1")));
  EXPECT_EQ(error_of(conn.user_version()).kind, SqliteErrorKind::IntegerOutOfRange)
      << "a negative stored version does not fit an unsigned 32-bit number";
}

TEST(SqliteConnectionTest, LimitsCanBeLowered) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  const int before = conn.limit(Limit::VariableNumber);
  EXPECT_GE(before, 32766);
  // Setting a limit answers the one that held before, so a caller can put it back later.
  EXPECT_EQ(conn.set_limit(Limit::VariableNumber, 3), before);
  EXPECT_EQ(conn.limit(Limit::VariableNumber), 3);
  EXPECT_TRUE(ok(conn.prepare("SELECT ?1, ?2, ?3")));
  // The limit is on the highest parameter number, so ?3 is still accepted and ?4 fails while
  // preparing, before anything is bound.
  const SqliteError error = error_of(conn.prepare("SELECT ?1, ?2, ?3, ?4"));
  EXPECT_EQ(error.code, SQLITE_ERROR);
  EXPECT_EQ(error.message, "variable number must be between ?1 and ?3");
}

// ---------------------------------------------------------------------------------------------
// Backup

TEST(SqliteBackupTest, CopyIsReadableWithTheSameUserVersion) {
  TempDir dir;
  Connection conn = open_or_die(dir / "workspace.sqlite3");
  // In WAL mode committed pages may still be in the log and not in the main file, so a copy of
  // that file alone could lack them. The backup has to take in both.
  ASSERT_EQ(*conn.set_journal_mode(JournalMode::Wal), JournalMode::Wal);
  // The recursive query writes 500 rows with a body of 200 digits each, some 100,000 bytes, so the
  // database covers many pages and a step of one page is repeated often.
  ASSERT_TRUE(ok(conn.exec(R"sql(
    CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL) STRICT;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
    INSERT INTO notes(body) SELECT printf('%0200d', i) FROM n;
  )sql")));
  ASSERT_TRUE(ok(conn.set_user_version(12)));

  // One page per step exercises the stepping loop over many pages.
  for (int pages : {1, 100, 0}) {
    SCOPED_TRACE(pages);
    const std::string copy = dir / ("copy-" + std::to_string(pages) + ".bak");
    ASSERT_TRUE(ok(conn.backup_to(copy, pages)));
    Connection restored = open_or_die(copy);
    EXPECT_EQ(*restored.user_version(), 12u);
    EXPECT_EQ(count_rows(restored, "SELECT count(*) FROM notes"), 500);
    auto check = restored.query_one("PRAGMA integrity_check", {},
                                    [](const Row& r) { return r.column_text(0); });
    EXPECT_EQ(*check, "ok");
  }

  // An in-memory database backs up to a file too.
  Connection memory = open_or_die(Connection::kMemoryPath);
  ASSERT_TRUE(
      ok(memory.exec("CREATE TABLE m (x); INSERT INTO m VALUES (1); PRAGMA user_version = 3;")));
  ASSERT_TRUE(ok(memory.backup_to(dir / "memory.bak")));
  Connection restored = open_or_die(dir / "memory.bak");
  EXPECT_EQ(*restored.user_version(), 3u);
  EXPECT_EQ(count_rows(restored, "SELECT count(*) FROM m"), 1);
}

TEST(SqliteBackupTest, FailuresAreReported) {
  TempDir dir;
  Connection conn = open_or_die(Connection::kMemoryPath);
  // A destination follows the same rule as a path to open: it has to be absolute.
  EXPECT_EQ(error_of(conn.backup_to("relative.bak")).kind, SqliteErrorKind::InvalidPath);
  EXPECT_EQ(error_of(conn.backup_to(dir / "no-such-dir/x.bak")).code, SQLITE_CANTOPEN);

  // A destination that is not a database.
  const std::string junk = dir / "junk.bak";
  {
    std::FILE* f = std::fopen(junk.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not an SQLite database file, just some text long enough", f);
    // Closed before the backup begins, so that the text has left the buffer and is in the file
    // when SQLite reads it.
    std::fclose(f);
  }
  EXPECT_EQ(error_of(conn.backup_to(junk)).code, SQLITE_NOTADB);
}

// ---------------------------------------------------------------------------------------------
// Interrupt

TEST(SqliteInterruptTest, StopsARunningStatementFromAnotherThread) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  // Written by the runner after `result`, and polled by this thread. `result` itself is a plain
  // variable and is read only after the join.
  std::atomic<bool> finished = false;
  std::expected<std::int64_t, SqliteError> result = 0;
  std::thread runner([&] {
    // The recursion has no bound, so this query cannot answer a value. It can end only with an
    // error.
    result = conn.query_one(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n",
        {}, read_i64);
    finished = true;
  });
  // An interrupt before the statement starts is a no-op, so keep asking until it stops.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!finished && std::chrono::steady_clock::now() < give_up) {
    // Calling this from another thread while a statement runs is what SQLite allows for an
    // interrupt, unlike sharing a statement between threads without care.
    conn.interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  runner.join();
  EXPECT_EQ(error_of(result).code, SQLITE_INTERRUPT);
  EXPECT_EQ(*conn.query_one("SELECT 5", {}, read_i64), 5) << "the connection stays usable";
}

TEST(SqliteInterruptTest, RunTimeLimitStopsStatementsWhileInForce) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  constexpr std::string_view kEndless =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";
  {
    // Inside one step: the statement would never end.
    const auto limit = conn.limit_run_time(20);
    // The limit lives as long as its guard, so the guard has to be a named local. A discarded
    // temporary would lift the limit before the query began.
    EXPECT_EQ(error_of(conn.query_one(kEndless, {}, read_i64)).code, SQLITE_INTERRUPT);
    // A statement begun past the deadline does not start.
    EXPECT_EQ(error_of(conn.query_one("SELECT 5", {}, read_i64)).code, SQLITE_INTERRUPT);
  }
  EXPECT_EQ(*conn.query_one("SELECT 5", {}, read_i64), 5) << "the limit ends with its guard";
  {
    const auto outer = conn.limit_run_time(60'000);
    {
      // A limit of 0 is used up when it begins, so even a trivial query is refused.
      const auto inner = conn.limit_run_time(0);
      EXPECT_EQ(error_of(conn.query_one("SELECT 6", {}, read_i64)).code, SQLITE_INTERRUPT);
      // Within a limit in force the earlier deadline holds.
      const auto later = conn.limit_run_time(60'000);
      // The guard asked for a minute, yet the spent limit around it still decides: a nested limit
      // can shorten the time but not lengthen it.
      EXPECT_EQ(error_of(conn.query_one("SELECT 6", {}, read_i64)).code, SQLITE_INTERRUPT);
    }
    EXPECT_EQ(*conn.query_one("SELECT 7", {}, read_i64), 7) << "the outer limit is back";
    // A negative number sets no limit of its own, so the query runs as it did before.
    const auto none = conn.limit_run_time(-1);
    EXPECT_EQ(*conn.query_one("SELECT 8", {}, read_i64), 8);
  }
  // Long enough for many looks from inside the statement, and with the guards gone none of them
  // may stop it.
  EXPECT_EQ(*conn.query_one("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < 100000) SELECT count(*) FROM n",
                            {}, read_i64),
            100000);
}

// Clocks that the test moves: every read of the wall clock moves it on by `step` nanoseconds, and
// the thread is busy for `busy_percent` of that time. Counts the reads of the CPU clock and the
// looks from inside a statement; looks every ten instructions.
class SteppedClocks : public orbel::storage::RunTimeClocks {
 public:
  SteppedClocks(std::int64_t step, std::int64_t busy_percent)
      : step_(step), busy_percent_(busy_percent) {}
  // Moves on before it answers, so time passes only when it is asked for. A limit that stopped
  // looking at the clock would see no time go by.
  std::int64_t wall_nanos() noexcept override { return now_ += step_; }
  std::int64_t cpu_nanos() noexcept override {
    ++cpu_reads;
    // Divides before it multiplies, which keeps the numbers small. The steps used here are whole
    // hundreds of nanoseconds, so nothing is lost: 1000 / 100 * 100 is 1000 again.
    return now_ / 100 * busy_percent_;
  }
  void inside_statement() noexcept override { ++looks_inside; }
  int instructions_per_look() const noexcept override { return 10; }

  int cpu_reads = 0;
  int looks_inside = 0;

 private:
  std::int64_t step_;
  std::int64_t busy_percent_;
  std::int64_t now_ = 0;
};

// The limit counts the CPU time of the thread, whatever the wall clock does, and reads the CPU
// clock only when the wall clock says the bound may have been reached.
TEST(SqliteInterruptTest, RunTimeLimitCountsTheThreadsCpuTime) {
  // Nanoseconds in a millisecond: the clocks count in nanoseconds, while limit_run_time takes
  // milliseconds.
  constexpr std::int64_t kMs = 1'000'000;
  constexpr std::string_view kCount =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "SELECT count(*) FROM n";
  struct Case {
    const char* name;
    // How far each read of the wall clock moves it, in nanoseconds.
    std::int64_t step;
    std::int64_t busy_percent;
    bool stopped;
    int max_cpu_reads;  // 0: not counted
  };
  const Case cases[] = {
      // Blocked or descheduled: a second passes between two looks, none of it on a core.
      {"waiting thread", 1000 * kMs, 0, false, 0},
      {"busy thread", kMs, 100, true, 0},
      // Far less wall-clock time passes than the bound: the CPU clock is read once, when the
      // limit begins.
      {"short statement", 1000, 100, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn = open_or_die(Connection::kMemoryPath);
    // The limit uses these clocks by reference for as long as it lasts, so they are declared
    // outside its block and outlive it.
    SteppedClocks clocks(c.step, c.busy_percent);
    {
      // The bound is 100 ms. The busy thread gains 1 ms of CPU time per read and gets there after
      // about a hundred. The waiting one is 1000 ms on at the first read, but with no CPU time.
      // The short one moves 1000 ns at a time and would need 100,000 reads.
      const auto limit = conn.limit_run_time(100, clocks);
      auto counted = conn.query_one(kCount, {}, read_i64);
      if (c.stopped) {
        EXPECT_EQ(error_of(counted).code, SQLITE_INTERRUPT);
      } else {
        ASSERT_TRUE(ok(counted)) << counted.error().to_string();
        EXPECT_EQ(*counted, 5000);
      }
      // Without looks from inside the statement, the cases that are not stopped would pass even if
      // the limit did nothing.
      EXPECT_GT(clocks.looks_inside, 1) << "the limit looks from inside the running statement";
      if (c.max_cpu_reads > 0) {
        EXPECT_LE(clocks.cpu_reads, c.max_cpu_reads);
      }
    }
    EXPECT_EQ(*conn.query_one(kCount, {}, read_i64), 5000) << "the connection serves on";
  }

  // The real clocks: a thread that sleeps inside its statement well past the bound has used
  // hardly any CPU time, so the statement answers.
  class SleepingClocks : public orbel::storage::RunTimeClocks {
   public:
    void inside_statement() noexcept override {
      // Five naps of 20 ms make 100 ms asleep against a bound of 25 ms, so a limit on wall-clock
      // time would stop the statement. The cap keeps the later looks, one every ten instructions,
      // from adding more.
      if (naps_ < 5) {
        ++naps_;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    int instructions_per_look() const noexcept override { return 10; }
    int naps_ = 0;
  } sleeping;
  Connection conn = open_or_die(Connection::kMemoryPath);
  const auto limit = conn.limit_run_time(25, sleeping);
  EXPECT_EQ(*conn.query_one(kCount, {}, read_i64), 5000);
  // Shows that the naps were really taken inside the statement. Otherwise the answer would prove
  // nothing about time spent asleep.
  EXPECT_EQ(sleeping.naps_, 5);
}

// A cancel is not lost between two statements of an operation: every statement step begun after
// it fails, inside a transaction too, whose guard still rolls back; a running statement stops at
// its next look. Cleared, the connection serves on.
TEST(SqliteInterruptTest, CancelStopsEveryStatementUntilCleared) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  ASSERT_TRUE(ok(conn.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)")));
  {
    auto transaction = conn.transaction(orbel::storage::TransactionMode::Deferred);
    ASSERT_TRUE(ok(transaction));
    // A deferred transaction takes its first lock only when a statement needs one, so the read
    // makes sure that there is something to roll back.
    ASSERT_TRUE(ok(conn.query_one("SELECT x FROM t", {}, read_i64)));
    // Nothing is running at this moment. A plain interrupt would be lost here, whereas the cancel
    // stays set until it is cleared.
    conn.cancel();
    EXPECT_TRUE(conn.is_cancelled());
    EXPECT_EQ(error_of(conn.query_one("SELECT x FROM t", {}, read_i64)).code, SQLITE_INTERRUPT);
    EXPECT_EQ(error_of(conn.execute("INSERT INTO t VALUES (2)")).code, SQLITE_INTERRUPT);
  }
  // The cancel is still in force at this point, so the rollback has to get through where other
  // statements are refused.
  EXPECT_FALSE(conn.in_transaction()) << "the guard rolled back";
  conn.clear_cancel();
  EXPECT_EQ(*conn.query_one("SELECT count(*) FROM t", {}, read_i64), 1);

  // From another thread, while the statement runs (its limit's looks see the cancel).
  class Looking : public orbel::storage::RunTimeClocks {
   public:
    void inside_statement() noexcept override {
      // The exchange lets only the first look wake the waiting thread. The later ones find the
      // flag already set.
      if (!inside.exchange(true)) inside.notify_all();
    }
    int instructions_per_look() const noexcept override { return 100; }
    std::atomic<bool> inside = false;
  } looking;
  std::expected<std::int64_t, SqliteError> result = 0;
  std::thread runner([&] {
    // Ten minutes is far beyond what the test needs. The limit is there for its looks, through
    // which the running statement notices the cancel, and not to run out.
    const auto limit = conn.limit_run_time(600'000, looking);
    result = conn.query_one(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n",
        {}, read_i64);
  });
  // Blocks until the first look has been made from inside the statement. Cancelling earlier could
  // refuse the query at its start and leave the running case untested.
  looking.inside.wait(false);
  conn.cancel();
  runner.join();
  EXPECT_EQ(error_of(result).code, SQLITE_INTERRUPT);
  conn.clear_cancel();
  EXPECT_EQ(*conn.query_one("SELECT 5", {}, read_i64), 5);
}

// A truncating checkpoint restarts the log and cuts its file to nothing, unless a reader is in
// the log: then it answers busy at once, leaving the log as it was. Commits are observed with
// the log's length, and the automatic checkpoint still runs.
TEST(SqliteCheckpointTest, TruncateRestartsTheLogOnlyWithoutReaders) {
  TempDir dir;
  const std::string path = dir / "log.sqlite3";
  Connection writer = open_or_die(path);
  ASSERT_EQ(*writer.set_journal_mode(orbel::storage::JournalMode::Wal),
            orbel::storage::JournalMode::Wal);
  ASSERT_TRUE(ok(writer.set_journal_size_limit(1 << 20)));
  ASSERT_TRUE(ok(writer.set_synchronous(Synchronous::Off)));
  EXPECT_EQ(*writer.journal_size_limit(), 1 << 20);
  std::vector<std::int64_t> observed;
  // The observer is given the length of the log in frames after each commit, so the list shows
  // where the log grew and where it began again.
  writer.observe_commits([&](std::int64_t frames) { observed.push_back(frames); });
  ASSERT_TRUE(ok(writer.exec("CREATE TABLE t (x BLOB)")));
  ASSERT_EQ(observed.size(), 1u);

  auto opened = Connection::open(path, OpenMode::ReadOnly);
  ASSERT_TRUE(ok(opened));
  Connection& reader = *opened;
  ASSERT_TRUE(ok(reader.exec("BEGIN")));
  // BEGIN alone does not fix a snapshot. The first read does, and from then on the reader holds
  // its place in the log.
  ASSERT_TRUE(ok(reader.query_one("SELECT count(*) FROM t", {}, read_i64)));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(ok(writer.execute("INSERT INTO t VALUES (randomblob(8000))")));
  }
  EXPECT_GT(observed.back(), observed.front()) << "the log grows while the reader holds it";
  const std::int64_t grown = std::filesystem::file_size(path + "-wal");
  auto busy = writer.checkpoint(orbel::storage::CheckpointMode::Truncate);
  // A checkpoint that cannot finish because of a reader is still a success. Callers have to look
  // at the busy flag and not only at the error.
  ASSERT_TRUE(ok(busy));
  EXPECT_TRUE(busy->busy);
  EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(path + "-wal")), grown);

  // Ends the reader's snapshot, the one thing that kept the log from being restarted.
  ASSERT_TRUE(ok(reader.exec("COMMIT")));
  auto done = writer.checkpoint(orbel::storage::CheckpointMode::Truncate);
  ASSERT_TRUE(ok(done));
  EXPECT_FALSE(done->busy);
  EXPECT_EQ(done->log_frames, 0);
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
  EXPECT_EQ(*writer.query_one("SELECT count(*) FROM t", {}, read_i64), 50);

  // Without readers the automatic checkpoint keeps restarting the log.
  for (int i = 0; i < 2500; ++i) {
    ASSERT_TRUE(ok(writer.execute("INSERT INTO t VALUES (randomblob(100))")));
  }
  // The largest length over the whole test, the reader's phase included, has to stay under twice
  // the threshold. Each of the 2500 commits adds at least one frame, so a log that did not restart
  // would only go on growing.
  EXPECT_LT(*std::max_element(observed.begin(), observed.end()),
            2 * orbel::storage::kAutoCheckpointFrames);
}

// What the workspace maintenance relies on, as SQLite does it: with the automatic checkpoint off,
// a passive copy on a second connection copies back only what no reader still needs; once it has
// copied everything, the next commit restarts the log unless a reader's snapshot is in it, and
// the writer's journal_size_limit then cuts the file. A Truncate checkpoint on the second
// connection answers busy at once while the writer holds a write transaction.
TEST(SqliteCheckpointTest, ACopyOnAnotherConnectionLetsTheNextCommitRestartTheLog) {
  TempDir dir;
  const std::string path = dir / "log.sqlite3";
  const std::string wal = path + "-wal";
  // 65536 bytes, the size that the log file should be cut to when the log restarts.
  constexpr std::int64_t kLimit = 64 << 10;
  Connection writer = open_or_die(path);
  ASSERT_EQ(*writer.set_journal_mode(JournalMode::Wal), JournalMode::Wal);
  ASSERT_TRUE(ok(writer.set_journal_size_limit(kLimit)));
  ASSERT_TRUE(ok(writer.set_synchronous(Synchronous::Off)));
  // Holds the log's length after the writer's latest commit. It grows while commits are appended
  // and falls back when the log starts over.
  std::int64_t frames = 0;
  writer.observe_commits([&](std::int64_t log_frames) { frames = log_frames; },
                         /*automatic_checkpoint=*/false);
  ASSERT_TRUE(ok(writer.exec("CREATE TABLE t (x BLOB)")));
  Connection copier = open_or_die(path);
  // Until it has read the file, a new connection does not know the database is in WAL mode.
  ASSERT_EQ(*copier.journal_mode(), JournalMode::Wal);
  const auto insert = [&](int rows) {
    for (int i = 0; i < rows; ++i) {
      // An ASSERT in a lambda returns only from the lambda. The test itself goes on to its next
      // line.
      ASSERT_TRUE(ok(writer.execute("INSERT INTO t VALUES (randomblob(8000))")));
    }
  };
  const auto wal_size = [&] { return static_cast<std::int64_t>(std::filesystem::file_size(wal)); };

  insert(100);
  auto opened = Connection::open(path, OpenMode::ReadOnly);
  ASSERT_TRUE(ok(opened));
  Connection& reader = *opened;
  ASSERT_TRUE(ok(reader.exec("BEGIN")));
  ASSERT_EQ(*reader.query_one("SELECT count(*) FROM t", {}, read_i64), 100);
  // The log's length when the reader took its snapshot. The copy may go as far as this frame and
  // no further.
  const std::int64_t at_reader = frames;
  insert(100);

  // The reader's snapshot: the copy stops at it and the log goes on growing.
  auto partial = copier.checkpoint(orbel::storage::CheckpointMode::Passive);
  ASSERT_TRUE(ok(partial));
  // A passive copy that stops at a reader does not report busy. Only comparing the two frame
  // counts tells that something is left to copy.
  EXPECT_FALSE(partial->busy);
  EXPECT_EQ(partial->checkpointed_frames, at_reader);
  EXPECT_LT(partial->checkpointed_frames, partial->log_frames);
  const std::int64_t before = frames;
  insert(1);
  // The log was not copied back in full, so the commit had to append to it. Restarting would have
  // written over frames still needed.
  EXPECT_GT(frames, before);

  ASSERT_TRUE(ok(reader.exec("COMMIT")));
  auto whole = copier.checkpoint(orbel::storage::CheckpointMode::Passive);
  ASSERT_TRUE(ok(whole));
  EXPECT_EQ(whole->checkpointed_frames, whole->log_frames);
  const std::int64_t grown = wal_size();
  // The log must be well above the limit beforehand, or the cut checked below could not be told
  // from a file that was small all along.
  ASSERT_GT(grown, 2 * kLimit);
  // Everything copied back and no reader: the next commit writes the log from its start.
  insert(1);
  // Only the frames of the last commit are counted now, since it wrote the log from its beginning.
  EXPECT_LT(frames, 10);
  EXPECT_EQ(wal_size(), kLimit) << "cut to the journal size limit";
  // 100, 100, 1 and 1 rows. Read on the other connection, so the restart lost nothing for anyone
  // else.
  EXPECT_EQ(*copier.query_one("SELECT count(*) FROM t", {}, read_i64), 202);

  // A write transaction open: the Truncate gives up at once, the log as it was.
  ASSERT_TRUE(ok(writer.exec("BEGIN IMMEDIATE")));
  ASSERT_TRUE(ok(writer.execute("INSERT INTO t VALUES (1)")));
  auto busy = copier.checkpoint(orbel::storage::CheckpointMode::Truncate);
  ASSERT_TRUE(ok(busy));
  EXPECT_TRUE(busy->busy);
  EXPECT_EQ(wal_size(), kLimit);
  ASSERT_TRUE(ok(writer.exec("COMMIT")));
  auto done = copier.checkpoint(orbel::storage::CheckpointMode::Truncate);
  ASSERT_TRUE(ok(done));
  EXPECT_FALSE(done->busy);
  EXPECT_EQ(wal_size(), 0);
}

// The automatic checkpoint turned off before any observer: the commits copy nothing back and the
// log keeps its frames. Turned back on beside an observer, it runs again and the observer stays.
TEST(SqliteCheckpointTest, TheAutomaticCheckpointCanBeTurnedOffAndBackOn) {
  TempDir dir;
  const std::string path = dir / "log.sqlite3";
  Connection writer = open_or_die(path);
  ASSERT_EQ(*writer.set_journal_mode(JournalMode::Wal), JournalMode::Wal);
  ASSERT_TRUE(ok(writer.set_synchronous(Synchronous::Off)));
  writer.set_automatic_checkpoint(false);
  ASSERT_TRUE(ok(writer.exec("CREATE TABLE t (x BLOB)")));
  // Three pages a row or more.
  const auto insert = [&](int rows) {
    for (int i = 0; i < rows; ++i) {
      ASSERT_TRUE(ok(writer.execute("INSERT INTO t VALUES (randomblob(8000))")));
    }
  };
  insert(600);
  auto kept = writer.checkpoint(orbel::storage::CheckpointMode::Passive);
  ASSERT_TRUE(ok(kept));
  // 600 rows at three or more frames each give at least 1800. An automatic checkpoint would have
  // let the log restart well before that.
  EXPECT_GT(kept->log_frames, 3 * orbel::storage::kAutoCheckpointFrames / 2);
  // Empties the log, so that the second half measures only its own commits.
  ASSERT_TRUE(ok(writer.checkpoint(orbel::storage::CheckpointMode::Truncate)));

  std::vector<std::int64_t> observed;
  writer.observe_commits([&](std::int64_t frames) { observed.push_back(frames); },
                         /*automatic_checkpoint=*/false);
  // A SQLite connection has a single hook for WAL commits, and its built-in automatic checkpoint
  // takes that same hook. Turning the checkpoint on must therefore not push the observer out.
  writer.set_automatic_checkpoint(true);
  insert(800);
  // Each insert commits by itself, so one observation per row shows that the observer missed none.
  ASSERT_EQ(observed.size(), 800u);
  // The log may pass the threshold by the frames of the commit that crosses it, hence the margin
  // of 10. Without checkpoints the 800 rows would reach at least 2400 frames.
  EXPECT_LT(*std::max_element(observed.begin(), observed.end()),
            orbel::storage::kAutoCheckpointFrames + 10);
}

// ---------------------------------------------------------------------------------------------
// Features the schema relies on: a build without them must fail here, loudly.

TEST(SqliteFeaturesTest, Fts5TrigramJsonAndStrictTablesAreAvailable) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  ASSERT_TRUE(ok(conn.exec(R"sql(
    CREATE VIRTUAL TABLE search USING fts5(title, content, tokenize='trigram');
    CREATE TABLE strict_check (x INTEGER NOT NULL) STRICT;
  )sql")));
  ASSERT_TRUE(ok(conn.execute("INSERT INTO search(title, content) VALUES (?1, ?2)",
                              {"Quick capture", "今天的快速记录 and some Latin text"})));

  // The inner quotes make the term a phrase in the MATCH syntax. The stored text has "Latin" with
  // a capital, so a hit also shows that case is ignored.
  EXPECT_EQ(
      *conn.query_one("SELECT count(*) FROM search WHERE search MATCH ?1", {"\"latin\""}, read_i64),
      1)
      << "trigram MATCH, case-insensitive";
  // The trigram index works on runs of three characters, so a term of two cannot be found with
  // MATCH and is searched with LIKE.
  EXPECT_EQ(*conn.query_one("SELECT count(*) FROM search WHERE content LIKE ?1 ESCAPE '\\'",
                            {"%记录%"}, read_i64),
            1)
      << "a two-character CJK LIKE needs its ESCAPE clause on this SQLite";
  // The first text is valid and gives 1, the second is not and gives 0. A function that accepted
  // everything would make the sum 2.
  EXPECT_EQ(
      *conn.query_one("SELECT json_valid(?1) + json_valid(?2)", {"{\"a\":[1]}", "{bad"}, read_i64),
      1);
  EXPECT_EQ(*conn.query_one("SELECT json_extract(?1, '$.conversationSeed.taskId')",
                            {"{\"conversationSeed\":{\"taskId\":\"t1\"}}"},
                            [](const Row& r) { return r.column_text(0); }),
            "t1");
  // An ordinary table would keep the word in its INTEGER column, so this error shows that STRICT
  // is really in effect.
  EXPECT_EQ(error_of(conn.execute("INSERT INTO strict_check VALUES ('text')")).extended_code,
            SQLITE_CONSTRAINT_DATATYPE);
}

}  // namespace
