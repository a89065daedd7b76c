// The commit gate as the SQLite layer obeys it: every way of committing to a database file asks
// it, a refusal leaves nothing stored and no transaction open, and the databases that ask none.

#include "../support/sqlite_test_util.hpp"
#include "orbel/core/base/commit_gate.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using orbel::core::CallScope;
using orbel::core::CommitGate;
using orbel::core::GatedCall;
using orbel::storage::Connection;
using orbel::storage::JournalMode;
using orbel::storage::Row;
using orbel::storage::SqliteError;
using orbel::storage::TransactionMode;
using orbel::storage::testing_support::count_rows;
using orbel::storage::testing_support::error_of;
using orbel::storage::testing_support::ok;
using orbel::storage::testing_support::open_or_die;
using orbel::storage::testing_support::TempDir;

using Write = std::function<std::expected<void, SqliteError>(Connection&)>;

struct Way {
  const char* name;
  Write write;  // stores one row in t
};

// Each entry takes a different road to a commit but stores the same single row, so the tests can
// expect 1 row through an open gate and 0 through a closed one. A new entry has to keep to one row
// and return the error of the step that commits.
const Way kWays[] = {
    {"a transaction's commit",
     [](Connection& c) -> std::expected<void, SqliteError> {
       auto tx = ORBEL_TRY(c.transaction(TransactionMode::Immediate));
       ORBEL_TRY(c.execute("INSERT INTO t VALUES (1)"));
       return tx.commit();
     }},
    {"a statement outside a transaction",
     [](Connection& c) -> std::expected<void, SqliteError> {
       // With no transaction open, SQLite commits as part of the statement, so a refusal comes
       // back as the error of execute itself.
       ORBEL_TRY(c.execute("INSERT INTO t VALUES (1)"));
       return {};
     }},
    {"the release of an outermost savepoint",
     [](Connection& c) -> std::expected<void, SqliteError> {
       // A savepoint opened outside a transaction starts one, which makes its release the commit.
       auto sp = ORBEL_TRY(c.savepoint());
       ORBEL_TRY(c.execute("INSERT INTO t VALUES (1)"));
       return sp.release();
     }},
    {"a retried write transaction",
     [](Connection& c) {
       return orbel::storage::run_write_transaction(
           c, [](Connection& conn) -> std::expected<void, SqliteError> {
             ORBEL_TRY(conn.execute("INSERT INTO t VALUES (1)"));
             return {};
           });
     }},
    {"a script that commits itself",
     [](Connection& c) { return c.exec("BEGIN; INSERT INTO t VALUES (1); COMMIT;"); }},
    {"an insert that answers a row",
     [](Connection& c) -> std::expected<void, SqliteError> {
       // The row is handed out before the statement ends, and the commit comes only at its end.
       // query_one has to step on past the row for a refusal to reach the caller.
       ORBEL_TRY(c.query_one("INSERT INTO t VALUES (1) RETURNING x", {},
                             [](const Row& row) { return row.column_i64(0); }));
       return {};
     }},
};

class SqliteCommitGateTest : public ::testing::Test {
 protected:
  SqliteCommitGateTest() : path_(dir_ / "gate.sqlite3") {
    Connection setup = open_or_die(path_);
    // WAL mode is recorded in the file, so the connections opened on it later are in that mode
    // without asking.
    EXPECT_EQ(*setup.set_journal_mode(JournalMode::Wal), JournalMode::Wal);
    EXPECT_TRUE(ok(setup.exec("CREATE TABLE t (x INTEGER)")));
  }

  // A connection of the file that asks `gate_` (the process's gate must stay open for the rest
  // of the test binary).
  Connection gated() {
    Connection conn = open_or_die(path_);
    conn.set_busy_timeout(5000);
    // The connection holds a plain pointer, so gate_ must outlive it. Connections are locals of
    // the test bodies and end before the fixture's members do.
    conn.set_commit_gate(&gate_);
    return conn;
  }

  // Counts through a fresh connection, which sees what was committed to the file and not what a
  // writer still has pending.
  std::int64_t stored() {
    Connection reader = open_or_die(path_);
    return count_rows(reader, "SELECT count(*) FROM t");
  }

  TempDir dir_;
  std::string path_;
  CommitGate gate_;
};

TEST_F(SqliteCommitGateTest, EveryWayOfCommittingPassesAnOpenGateAndMarksItsCall) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    Connection conn = gated();
    // Emptied before the scope begins, so this commit is not taken for the call's own and the
    // count starts from 0 for each way.
    ASSERT_TRUE(ok(conn.exec("DELETE FROM t")));
    auto call = std::make_shared<GatedCall>("store");
    {
      CallScope scope(call);
      ASSERT_TRUE(ok(way.write(conn)));
    }
    EXPECT_TRUE(call->committed());
    EXPECT_EQ(stored(), 1);
  }
}

TEST_F(SqliteCommitGateTest, AClosedGateTurnsEveryWayOfCommittingIntoARollback) {
  gate_.close();
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    Connection conn = gated();
    auto call = std::make_shared<GatedCall>("store");
    CallScope scope(call);
    const SqliteError error = error_of(way.write(conn));
    // The code SQLite gives when a commit hook turns a COMMIT into a ROLLBACK.
    EXPECT_EQ(error.extended_code, SQLITE_CONSTRAINT_COMMITHOOK) << error.to_string();
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_FALSE(call->committed());
    EXPECT_EQ(stored(), 0);
    EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM t"), 0)
        << "the connection itself sees nothing either";
  }
}

TEST_F(SqliteCommitGateTest, ACallThatCommittedBeforeTheCloseFinishesItsWork) {
  Connection conn = gated();
  auto call = std::make_shared<GatedCall>("store");
  CallScope scope(call);
  // This commit marks the call, and the mark is what lets row 2 through after the close.
  ASSERT_TRUE(ok(conn.execute("INSERT INTO t VALUES (1)")));
  gate_.close();
  EXPECT_TRUE(ok(conn.execute("INSERT INTO t VALUES (2)"))) << "its second step lands too";
  gate_.answered(*call);
  EXPECT_EQ(error_of(conn.execute("INSERT INTO t VALUES (3)")).extended_code,
            SQLITE_CONSTRAINT_COMMITHOOK)
      << "once answered, what its threads still commit is no call's";
  EXPECT_EQ(stored(), 2);
}

TEST_F(SqliteCommitGateTest, AFileAsksTheProcessGateAndNeitherMemoryNorAnUngatedStoreAsks) {
  struct Counting final : CommitGate::Probe {
    int asked = 0;
    void asking(const GatedCall*) noexcept override { ++asked; }
  } probe;
  CommitGate::process().set_probe(&probe);
  Connection file = open_or_die(path_);
  EXPECT_TRUE(ok(file.execute("INSERT INTO t VALUES (1)")));
  EXPECT_EQ(probe.asked, 1);

  Connection memory = open_or_die(Connection::kMemoryPath);
  EXPECT_TRUE(ok(memory.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);")));
  file.set_commit_gate(nullptr);
  EXPECT_TRUE(ok(file.execute("INSERT INTO t VALUES (2)")));
  // Still 1: the memory script's commits and the file's second insert, made with no gate set,
  // added nothing.
  EXPECT_EQ(probe.asked, 1);
  // The process's gate outlives this test while the probe is a local, so it must be taken off
  // before the function returns.
  CommitGate::process().set_probe(nullptr);
  EXPECT_EQ(stored(), 2);
}

}  // namespace
