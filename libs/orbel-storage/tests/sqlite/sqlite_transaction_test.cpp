/*
 * Exercises the transaction, savepoint and write-retry functions of the storage layer against real
 * SQLite databases. Single-connection tests use a fresh in-memory database, while lock tests open
 * two connections on one WAL file in a temporary directory. The tests write distinct integers and
 * then read the table back, so the surviving numbers show which parts were committed. Where two
 * threads take part, signals or an immediate join fix the order of reads, writes and commits, and
 * results set by the second thread are read only after it is joined.
 */
#include "orbel/core/base/panic.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "../support/sqlite_test_util.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <thread>
#include <vector>

namespace orbel::storage::testing_support {

// An error type of a layer above, wrapping the SQLite failure as a storage error would, or
// carrying a failure of its own.
struct WrappedError {
  // Being implicit is what lets a std::unexpected holding a SqliteError convert in a return
  // statement of a function whose error type is WrappedError.
  WrappedError(SqliteError error) : sqlite(std::move(error)) {}  // implicit, as StorageError
  explicit WrappedError(std::string text) : own(std::move(text)) {}
  std::optional<SqliteError> sqlite;
  std::string own;
  std::string to_string() const { return sqlite ? sqlite->to_string() : own; }
};

// Found by argument-dependent lookup from run_write_transaction.
const SqliteError* sqlite_error_in(const WrappedError& error) noexcept {
  // The pointer refers into the argument, so it is valid only as long as that error lives. Null
  // means there is no SQLite cause, and then the transaction is not retried.
  return error.sqlite ? &*error.sqlite : nullptr;
}

}  // namespace orbel::storage::testing_support

namespace {

using orbel::storage::Connection;
using orbel::storage::JournalMode;
using orbel::storage::Row;
using orbel::storage::run_write_transaction;
using orbel::storage::SqliteError;
using orbel::storage::SqliteErrorKind;
using orbel::storage::TransactionMode;
using orbel::storage::testing_support::count_rows;
using orbel::storage::testing_support::error_of;
using orbel::storage::testing_support::ok;
using orbel::storage::testing_support::open_or_die;
using orbel::storage::testing_support::Signal;
using orbel::storage::testing_support::TempDir;
using orbel::storage::testing_support::WrappedError;

constexpr std::string_view kCount = "SELECT count(*) FROM t";

Connection memory_with_table() {
  Connection conn = open_or_die(Connection::kMemoryPath);
  EXPECT_TRUE(ok(conn.exec("CREATE TABLE t (x INTEGER)")));
  return conn;
}

// A file database in WAL mode with the 5000 ms busy timeout, as the workspace opens it.
Connection open_wal(const std::string& path) {
  Connection conn = open_or_die(path);
  conn.set_busy_timeout(5000);
  // The call returns the mode now in force, which is compared because SQLite can keep the old
  // journal mode without raising an error.
  EXPECT_EQ(*conn.set_journal_mode(JournalMode::Wal), JournalMode::Wal);
  return conn;
}

// Sorting by x makes the result independent of insertion order. A failed query records a test
// failure and yields an empty vector, so a caller that expects an empty table still fails.
std::vector<std::int64_t> values(Connection& conn) {
  auto all = conn.query_all("SELECT x FROM t ORDER BY x", {},
                            [](const Row& row) { return row.column_i64(0); });
  EXPECT_TRUE(ok(all));
  return all ? *all : std::vector<std::int64_t>{};
}

// ---------------------------------------------------------------------------------------------
// Transaction

TEST(SqliteTransactionTest, CommitKeepsAndEveryOtherEndRollsBack) {
  // Four transactions insert 1, 2, 3 and 5 and end by commit, explicit rollback, scope exit and
  // panic. Only 1 may be left.
  Connection conn = memory_with_table();
  {
    auto tx = conn.transaction(TransactionMode::Immediate);
    ASSERT_TRUE(ok(tx));
    ASSERT_TRUE(ok(conn.execute("INSERT INTO t VALUES (1)")));
    EXPECT_TRUE(conn.in_transaction());
    ASSERT_TRUE(ok(tx->commit()));
    EXPECT_FALSE(tx->is_open());
  }
  {
    auto tx = conn.transaction(TransactionMode::Deferred);
    ASSERT_TRUE(ok(conn.execute("INSERT INTO t VALUES (2)")));
    ASSERT_TRUE(ok(tx->rollback()));
  }
  {
    // A failing statement, then the guard leaves: rolled back.
    auto tx = conn.transaction(TransactionMode::Immediate);
    ASSERT_TRUE(ok(conn.execute("INSERT INTO t VALUES (3)")));
    // The statement fails because the table does not exist, but the transaction stays open with
    // row 3 pending. It is the guard's destructor that discards the row.
    EXPECT_FALSE(ok(conn.execute("INSERT INTO missing VALUES (4)")));
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(values(conn), std::vector<std::int64_t>{1});

  // A panic unwinding through the guard rolls back too.
  try {
    auto tx = conn.transaction(TransactionMode::Immediate);
    ASSERT_TRUE(ok(conn.execute("INSERT INTO t VALUES (5)")));
    orbel::panic("boom");
  } catch (const orbel::Panic& panic) {
    EXPECT_EQ(panic.message(), "boom");
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(values(conn), std::vector<std::int64_t>{1});
}

TEST(SqliteTransactionTest, FailedCommitRollsBackAndReturnsTheCommitError) {
  Connection conn = open_or_die(Connection::kMemoryPath);
  // SQLite ignores a change of foreign key enforcement inside an open transaction, so this has to
  // come before the transaction begins.
  ASSERT_TRUE(ok(conn.set_foreign_keys(true)));
  ASSERT_TRUE(ok(conn.exec(R"sql(
    CREATE TABLE parent (id INTEGER PRIMARY KEY);
    CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);
  )sql")));
  auto tx = conn.transaction(TransactionMode::Immediate);
  ASSERT_TRUE(ok(tx));
  ASSERT_TRUE(ok(conn.execute("INSERT INTO child VALUES (7)")));  // checked only at COMMIT
  // SQLite leaves the transaction open when a deferred constraint fails at COMMIT. The guard
  // therefore has to roll back itself, and still hand back the error of the COMMIT rather than the
  // outcome of that rollback.
  const SqliteError error = error_of(tx->commit());
  EXPECT_EQ(error.extended_code, SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_EQ(error.sql, "COMMIT");
  EXPECT_FALSE(conn.in_transaction()) << "ROLLBACK follows a failed COMMIT";
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM child"), 0);
}

TEST(SqliteTransactionTest, MisuseIsRefused) {
  Connection conn = memory_with_table();
  auto tx = conn.transaction(TransactionMode::Deferred);
  ASSERT_TRUE(ok(tx));
  // The refused second begin must leave the first transaction usable, which the successful commit
  // below confirms.
  const SqliteError nested = error_of(conn.transaction(TransactionMode::Immediate));
  EXPECT_EQ(nested.code, SQLITE_ERROR);
  EXPECT_EQ(nested.message, "cannot start a transaction within a transaction");
  ASSERT_TRUE(ok(tx->commit()));
  // Finishing a guard twice is a programming error, so it panics instead of returning an error
  // value.
  EXPECT_THROW((void)tx->commit(), orbel::Panic);
}

TEST(SqliteTransactionTest, ImmediateTakesTheWriteLockAtBeginDeferredDoesNot) {
  TempDir dir;
  const std::string path = dir / "w.sqlite3";
  Connection a = open_wal(path);
  Connection b = open_wal(path);
  ASSERT_TRUE(ok(a.exec("CREATE TABLE t (x INTEGER)")));
  // With no busy timeout a lock conflict is reported at once. With the 5000 ms from open_wal the
  // refused BEGIN below would first wait that long.
  b.set_busy_timeout(0);
  {
    auto deferred = a.transaction(TransactionMode::Deferred);
    ASSERT_TRUE(ok(deferred));
    // Both guards roll back at the end of this block, so the write lock is free again when the
    // next block takes it.
    auto other = b.transaction(TransactionMode::Immediate);
    EXPECT_TRUE(ok(other)) << "a deferred transaction holds no lock before its first statement";
  }
  {
    auto immediate = a.transaction(TransactionMode::Immediate);
    ASSERT_TRUE(ok(immediate));
    const SqliteError error = error_of(b.transaction(TransactionMode::Immediate));
    EXPECT_TRUE(error.is_busy());
    EXPECT_EQ(error.sql, "BEGIN IMMEDIATE");
  }
}

// ---------------------------------------------------------------------------------------------
// Savepoint

TEST(SqliteSavepointTest, SavepointsNestAndRollBackTheirOwnPart) {
  Connection conn = memory_with_table();
  auto tx = conn.transaction(TransactionMode::Immediate);
  ASSERT_TRUE(ok(tx));
  {
    auto outer = conn.savepoint();
    ASSERT_TRUE(ok(outer));
    ASSERT_TRUE(ok(conn.execute("INSERT INTO t VALUES (1)")));
    {
      auto inner = conn.savepoint();
      ASSERT_TRUE(ok(inner));
      // SQLite resolves a savepoint name to the most recent one that matches, so nested savepoints
      // need different names for each guard to act on its own.
      EXPECT_NE(inner->name(), outer->name());
      ASSERT_TRUE(ok(conn.execute("INSERT INTO t VALUES (2)")));
      // Undoes row 2 only; row 1 belongs to the outer savepoint and stays.
      ASSERT_TRUE(ok(inner->rollback()));
    }
    {
      auto inner = conn.savepoint();
      ASSERT_TRUE(ok(conn.execute("INSERT INTO t VALUES (3)")));
      // Release merges row 3 into the outer savepoint. It is not permanent yet: a rollback of the
      // outer savepoint or of the transaction would still remove it.
      ASSERT_TRUE(ok(inner->release()));
    }
    {
      auto dropped = conn.savepoint();
      ASSERT_TRUE(ok(conn.execute("INSERT INTO t VALUES (4)")));
    }  // destroyed while open: rolled back
    EXPECT_TRUE(conn.in_transaction()) << "a savepoint's rollback leaves the transaction open";
    ASSERT_TRUE(ok(outer->release()));
  }
  ASSERT_TRUE(ok(tx->commit()));
  // Of the four rows, 2 was rolled back and 4 was dropped with its guard, which leaves 1 and 3.
  EXPECT_EQ(values(conn), (std::vector<std::int64_t>{1, 3}));
}

TEST(SqliteSavepointTest, OutsideATransactionASavepointIsOne) {
  Connection conn = memory_with_table();
  {
    auto sp = conn.savepoint();
    ASSERT_TRUE(ok(sp));
    EXPECT_TRUE(conn.in_transaction());
    ASSERT_TRUE(ok(conn.execute("INSERT INTO t VALUES (1)")));
    ASSERT_TRUE(ok(sp->release()));
  }
  EXPECT_FALSE(conn.in_transaction()) << "releasing the outermost savepoint commits";
  {
    auto sp = conn.savepoint();
    ASSERT_TRUE(ok(conn.execute("INSERT INTO t VALUES (2)")));
    ASSERT_TRUE(ok(sp->rollback()));
  }
  // ROLLBACK TO alone undoes the changes but keeps the savepoint, and with it the transaction,
  // open. This check therefore requires that the guard's rollback also ends the savepoint.
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(values(conn), std::vector<std::int64_t>{1});
}

// ---------------------------------------------------------------------------------------------
// run_write_transaction

SqliteError failure(int extended) { return orbel::storage::sqlite_failure(extended, ""); }

TEST(SqliteWriteTransactionTest, RetriesTheWholeTransactionOnlyOnTransientLocks) {
  struct Case {
    std::string_view label;
    std::vector<std::optional<int>> outcomes;  // per attempt: none = success, else the failure
    // The limit counts total runs, not extra retries: with 3, a lock failure on each run ends
    // after the third. Zero still gives one run.
    int max_attempts;
    int expected_attempts;
    std::optional<int> expected_error;
  } cases[] = {
      {"first attempt succeeds", {std::nullopt}, 3, 1, std::nullopt},
      {"busy snapshot then success", {SQLITE_BUSY_SNAPSHOT, std::nullopt}, 3, 2, std::nullopt},
      {"busy twice then success", {SQLITE_BUSY, SQLITE_BUSY, std::nullopt}, 3, 3, std::nullopt},
      {"busy on every attempt", {SQLITE_BUSY, SQLITE_BUSY, SQLITE_BUSY}, 3, 3, SQLITE_BUSY},
      {"shared-cache lock is retried",
       {SQLITE_LOCKED_SHAREDCACHE, std::nullopt},
       3,
       2,
       std::nullopt},
      {"plain locked is not", {SQLITE_LOCKED}, 3, 1, SQLITE_LOCKED},
      {"constraint is not", {SQLITE_CONSTRAINT_TRIGGER}, 3, 1, SQLITE_CONSTRAINT_TRIGGER},
      {"zero attempts still runs once", {SQLITE_BUSY}, 0, 1, SQLITE_BUSY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new database for each case keeps rows of one case out of the checks of the next.
    Connection conn = memory_with_table();
    int attempts = 0;
    auto result = run_write_transaction(
        conn,
        [&](Connection& tx_conn) -> std::expected<int, SqliteError> {
          EXPECT_TRUE(tx_conn.in_transaction());
          // The index is the count before the increment, so the first run reads outcome 0 and then
          // inserts 1. A run beyond the listed outcomes makes at() throw instead of reading past
          // the end.
          const auto outcome = c.outcomes.at(static_cast<std::size_t>(attempts++));
          // Every attempt writes; only the successful one may stay.
          ORBEL_TRY(tx_conn.execute("INSERT INTO t VALUES (?1)", {attempts}));
          // The failure comes after the insert, so a failed run always has a row to undo.
          if (outcome) return std::unexpected(failure(*outcome));
          return attempts * 10;
        },
        c.max_attempts);
    EXPECT_EQ(attempts, c.expected_attempts);
    EXPECT_FALSE(conn.in_transaction());
    if (c.expected_error) {
      EXPECT_EQ(error_of(result).extended_code, *c.expected_error);
      EXPECT_TRUE(values(conn).empty());
    } else {
      ASSERT_TRUE(ok(result));
      EXPECT_EQ(*result, attempts * 10);
      // The row holds the number of the successful run. For busy twice then success, rows 1 and 2
      // are rolled back, row 3 stays and the result is 30.
      EXPECT_EQ(values(conn), std::vector<std::int64_t>{attempts});
    }
  }
}

TEST(SqliteWriteTransactionTest, WorksWithErrorTypesThatWrapSqliteErrors) {
  Connection conn = memory_with_table();
  int attempts = 0;
  auto retried =
      run_write_transaction(conn, [&](Connection& c) -> std::expected<void, WrappedError> {
        // The retry logic can see the busy code only through sqlite_error_in, as the callable's
        // error type is not SqliteError.
        if (++attempts == 1) return std::unexpected(WrappedError(failure(SQLITE_BUSY_SNAPSHOT)));
        ORBEL_TRY(c.execute("INSERT INTO t VALUES (1)"));
        return {};
      });
  EXPECT_TRUE(ok(retried));
  EXPECT_EQ(attempts, 2);

  // The counter is reset but the connection is reused, so row 1 from the first part is still in
  // the table.
  attempts = 0;
  auto own = run_write_transaction(conn, [&](Connection& c) -> std::expected<void, WrappedError> {
    ++attempts;
    (void)c.execute("INSERT INTO t VALUES (2)");
    return std::unexpected(WrappedError(std::string("revision conflict")));
  });
  EXPECT_EQ(attempts, 1) << "a failure without a SQLite cause is not retried";
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().own, "revision conflict");
  // Row 2 was written before the callable failed, so its absence shows that an error without a
  // SQLite cause still rolls back.
  EXPECT_EQ(values(conn), std::vector<std::int64_t>{1});
}

TEST(SqliteWriteTransactionTest, APanicRollsBackAndPropagates) {
  Connection conn = memory_with_table();
  // The row is inserted before the panic, so the empty table afterwards proves a rollback and not
  // merely that nothing was written.
  EXPECT_THROW((void)run_write_transaction(conn,
                                           [](Connection& c) -> std::expected<void, SqliteError> {
                                             (void)c.execute("INSERT INTO t VALUES (1)");
                                             orbel::panic("inside the transaction");
                                           }),
               orbel::Panic);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_TRUE(values(conn).empty());
}

TEST(SqliteWriteTransactionTest, GivesUpWhenAnotherConnectionKeepsTheWriteLock) {
  TempDir dir;
  const std::string path = dir / "w.sqlite3";
  Connection holder = open_wal(path);
  ASSERT_TRUE(ok(holder.exec("CREATE TABLE t (x INTEGER)")));
  Connection writer = open_wal(path);
  // Without this, each failed attempt could wait up to 5000 ms for the lock.
  writer.set_busy_timeout(0);

  auto held = holder.transaction(TransactionMode::Immediate);
  ASSERT_TRUE(ok(held));
  int calls = 0;
  auto result = run_write_transaction(
      writer,
      [&](Connection&) -> std::expected<void, SqliteError> {
        ++calls;
        // The callable itself would succeed, so a busy result can only come from the transaction
        // around it.
        return {};
      },
      3);
  EXPECT_TRUE(error_of(result).is_busy());
  EXPECT_EQ(calls, 0) << "BEGIN IMMEDIATE itself failed on every attempt";
  // The holder's transaction must survive the refused attempts and still commit.
  ASSERT_TRUE(ok(held->commit()));
}

// ---------------------------------------------------------------------------------------------
// Two connections on one file: why every transaction that may write begins IMMEDIATE.

TEST(SqliteTwoConnectionsTest, DeferredReadThenWriteFailsAtOnceWhenTheOtherCommitted) {
  TempDir dir;
  const std::string path = dir / "workspace.sqlite3";
  Connection a = open_wal(path);
  ASSERT_TRUE(ok(a.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);")));
  Connection b = open_wal(path);

  auto tx = a.transaction(TransactionMode::Deferred);
  ASSERT_TRUE(ok(tx));
  // The read has to come before the other connection's insert. If it came after, the snapshot
  // would already contain row 2 and the later write would not be refused.
  EXPECT_EQ(count_rows(a, kCount), 1);  // A's read snapshot starts here

  std::expected<std::int64_t, SqliteError> b_wrote = 0;
  // The insert runs outside an explicit transaction, so it commits by itself. Joining at once
  // guarantees that the commit is done before A tries to write.
  std::thread other([&] { b_wrote = b.execute("INSERT INTO t VALUES (2)"); });
  other.join();
  ASSERT_TRUE(ok(b_wrote)) << "a reader does not block a writer in WAL mode";

  // The busy timeout cannot help: A's snapshot is stale, so SQLite refuses the upgrade.
  const SqliteError error = error_of(a.execute("INSERT INTO t VALUES (3)"));
  EXPECT_EQ(error.code, SQLITE_BUSY);
  // The extended code refines the primary one, which is its low byte: 517 for the snapshot case,
  // and 517 & 0xff is 5, SQLITE_BUSY.
  EXPECT_EQ(error.extended_code, SQLITE_BUSY_SNAPSHOT);
  EXPECT_EQ(error.message, "database is locked");
  EXPECT_TRUE(error.is_transient_lock());
  // Waiting or repeating the statement would keep the same stale snapshot. Only ending the
  // transaction lets A read the current state, in which 2 is present and 3 was never written.
  ASSERT_TRUE(ok(tx->rollback()));
  EXPECT_EQ(values(a), (std::vector<std::int64_t>{1, 2}));
}

TEST(SqliteTwoConnectionsTest, ImmediateReadThenWriteSucceedsAndTheOtherWaits) {
  TempDir dir;
  const std::string path = dir / "workspace.sqlite3";
  Connection a = open_wal(path);
  ASSERT_TRUE(ok(a.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);")));
  Connection b = open_wal(path);

  Signal a_has_read;
  std::expected<std::int64_t, SqliteError> b_wrote = 0;
  std::thread other([&] {
    if (!a_has_read.wait()) {
      ADD_FAILURE() << "A never read";
      return;
    }
    // A holds the write lock until it commits; B's busy timeout waits for that.
    b_wrote = b.execute("INSERT INTO t VALUES (2)");
  });

  // A value no count can have, so a callable that never reached its read is not mistaken for an
  // empty table.
  std::int64_t seen = -1;
  auto result = run_write_transaction(a, [&](Connection& c) -> std::expected<void, SqliteError> {
    auto n = ORBEL_TRY(c.query_one(kCount, {}, [](const Row& row) { return row.column_i64(0); }));
    seen = n;
    // Waking B between the read and the write gives it the chance to commit exactly where a
    // deferred transaction would be broken.
    a_has_read.notify();
    ORBEL_TRY(c.execute("INSERT INTO t VALUES (3)"));
    return {};
  });
  // The join comes before the assertions because a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the program. It also makes b_wrote
  // readable here.
  other.join();

  ASSERT_TRUE(ok(result));
  EXPECT_EQ(seen, 1) << "B could not commit between A's read and A's write";
  ASSERT_TRUE(ok(b_wrote));
  EXPECT_EQ(values(a), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(SqliteTwoConnectionsTest, ImmediateBeginWaitsForTheOtherWriterToCommit) {
  TempDir dir;
  const std::string path = dir / "workspace.sqlite3";
  Connection a = open_wal(path);
  ASSERT_TRUE(ok(a.exec("CREATE TABLE t (x INTEGER)")));
  Connection b = open_wal(path);

  Signal b_holds_lock;
  Signal a_begins;
  // Starts out as success and doubles as a flag: the thread commits only if neither the begin nor
  // the insert has stored an error in it.
  std::expected<void, SqliteError> b_committed;
  std::thread other([&] {
    auto tx = b.transaction(TransactionMode::Immediate);
    if (!tx) {
      b_committed = std::unexpected(tx.error());
      // The main thread is waiting for this signal, so it is sent on the failure path too.
      b_holds_lock.notify();
      return;
    }
    if (auto written = b.execute("INSERT INTO t VALUES (2)"); !written) {
      b_committed = std::unexpected(written.error());
    }
    b_holds_lock.notify();
    if (!a_begins.wait()) ADD_FAILURE() << "A never began";
    if (b_committed) b_committed = tx->commit();
  });

  ASSERT_TRUE(b_holds_lock.wait());
  a_begins.notify();  // B commits now, while (or before) A waits in BEGIN IMMEDIATE
  std::int64_t seen = -1;
  // BEGIN IMMEDIATE waits under the busy timeout until B's commit frees the lock, and the read
  // follows it. A read made before that commit would have counted 0 rows.
  auto result = run_write_transaction(a, [&](Connection& c) -> std::expected<void, SqliteError> {
    auto n = ORBEL_TRY(c.query_one(kCount, {}, [](const Row& row) { return row.column_i64(0); }));
    seen = n;
    ORBEL_TRY(c.execute("INSERT INTO t VALUES (3)"));
    return {};
  });
  other.join();

  ASSERT_TRUE(ok(b_committed));
  ASSERT_TRUE(ok(result));
  EXPECT_EQ(seen, 1) << "A's transaction began after B's commit and sees its row";
  EXPECT_EQ(values(a), (std::vector<std::int64_t>{2, 3}));
}

}  // namespace
