/*
 * Exercises the SQLite outbox that holds diagnostic events until they are uploaded, along with the
 * receipts that keep a handled event from being queued again. Most tests write rows directly with
 * chosen times, severities and sizes, run one retention pass and look at which ids are left.
 * Retention works by age, row count and total payload size, and where it has to choose it gives up
 * errors before fatal events and older rows before newer ones. A long randomised test holds the
 * runtime's kept connection to the results of the plain pass. The remaining tests cover which
 * events may be stored, start-up and the wake channel.
 */
#include "diagnostics/store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "diagnostics/recording.hpp"
#include "diagnostics_test_support.hpp"
#include "orbel/core/crypto/crypto.hpp"

namespace orbel::desktop::diagnostics {
namespace {

using testing::DiagnosticsFixture;
using testing::read_lines;

// Adds row-level helpers to the shared fixture, whose runtime_ and clock_ the tests use. Rows put
// in with put_row bypass the runtime, so no retention runs until a test calls retain or inserts
// through the runtime.
class StoreTest : public DiagnosticsFixture {
 protected:
  // Puts a row straight into the outbox, with a payload length of our choosing.
  static void put_row(storage::Connection& conn, const std::string& id,
                      const std::string& occurred_at, std::string_view severity,
                      std::int64_t payload_bytes = 1) {
    // The stored blob is this single byte whatever payload_bytes says. Retention adds up the
    // payload_bytes column, so a row can count as a megabyte without one being written.
    static const std::string payload = "x";
    auto done = conn.execute(
        "INSERT INTO diagnostic_outbox (diagnostic_id, occurred_at, severity, payload,"
        " payload_bytes) VALUES (?1, ?2, ?3, ?4, ?5)",
        {id, occurred_at, severity, storage::Blob{core::byte_span(payload)}, payload_bytes});
    // A failed ASSERT leaves only this helper; the calling test records the failure and carries
    // on.
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
  }

  void retain() {
    auto conn = connect();
    auto done = apply_diagnostic_retention(conn, clock_);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
  }

  // The result follows the order of the expected list, not that of the table, so tests can compare
  // it with a literal list.
  std::vector<std::string> missing_from(const std::vector<std::string>& expected) {
    std::vector<std::string> present = outbox_ids();
    std::vector<std::string> missing;
    for (const auto& id : expected) {
      if (std::find(present.begin(), present.end(), id) == present.end()) missing.push_back(id);
    }
    return missing;
  }
};

TEST_F(StoreTest, InsertingAnEventTwiceKeepsTheFirstRowAsItIs) {
  DiagnosticEvent e = event();
  ASSERT_TRUE(insert_diagnostic_outbox(*runtime_, e).has_value());
  {
    auto conn = connect();
    // Gives the row a retry state that a fresh insert would not have. If the second insert
    // replaced the row, both values would be lost.
    ASSERT_TRUE(conn.execute("UPDATE diagnostic_outbox SET attempt_count = 3, next_attempt_at = 99")
                    .has_value());
  }
  ASSERT_TRUE(insert_diagnostic_outbox(*runtime_, e).has_value());
  EXPECT_EQ(outbox_rows(), 1);
  // Packs both columns into one number: 3 * 1000 + 99 = 3099.
  EXPECT_EQ(count("SELECT attempt_count * 1000 + next_attempt_at FROM diagnostic_outbox"), 3099);
  // The size column holds the length of the serialized event, the figure the payload limit is
  // later measured with.
  EXPECT_EQ(count("SELECT payload_bytes FROM diagnostic_outbox"),
            static_cast<std::int64_t>(serialize_diagnostic_event(e).size()));
}

TEST_F(StoreTest, AnEventWithAReceiptIsNotQueuedAgain) {
  DiagnosticEvent e = event();
  {
    auto conn = connect();
    // A receipt alone, with no outbox row, stands for an event that has already been dealt with.
    ASSERT_TRUE(conn.execute("INSERT INTO diagnostic_receipts VALUES (?1, ?2)",
                             {e.diagnostic_id, diagnostics_unix_now(clock_)})
                    .has_value());
  }
  // Skipping the event counts as success, so a caller cannot tell from this result whether a row
  // was added; only the row count shows it.
  EXPECT_TRUE(insert_diagnostic_outbox(*runtime_, e).has_value());
  EXPECT_EQ(outbox_rows(), 0);
}

TEST_F(StoreTest, ReceiptsLive31DaysToTheSecond) {
  const std::int64_t now = diagnostics_unix_now(clock_);
  {
    auto conn = connect();
    // 31 days are 31 * 86,400 = 2,678,400 seconds. A receipt of exactly that age stays, and one a
    // second older goes.
    ASSERT_TRUE(conn.execute("INSERT INTO diagnostic_receipts VALUES ('kept', ?1), ('gone', ?2)",
                             {now - 2'678'400, now - 2'678'401})
                    .has_value());
  }
  retain();
  EXPECT_EQ(count("SELECT COUNT(*) FROM diagnostic_receipts WHERE diagnostic_id = 'kept'"), 1);
  // Together with the line above, a total of one shows that the other receipt was deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM diagnostic_receipts"), 1);
}

TEST_F(StoreTest, EventsOlderThan30DaysGoByTheTextOfTheirTime) {
  // Now is 2025-06-01T08:15:30.123Z, so the cutoff text is 2025-05-02T08:15:30.123Z.
  EXPECT_EQ(event_retention_cutoff(clock_), "2025-05-02T08:15:30.123Z");
  // The cutoff is compared as text, character by character. 09:00 at +08:00 on 2 May is 01:00 UTC,
  // more than seven hours before the cutoff, yet the row stays because "T09" sorts after "T08".
  struct Case {
    std::string occurred_at;
    bool kept;
  } cases[] = {
      {"2025-05-02T08:15:30.122Z", false},
      {"2025-05-02T08:15:30.123Z", true},
      {"2025-05-02T08:15:30.124Z", true},
      {"2025-05-01T23:00:00+08:00", false},       // sorts before the cutoff
      {"2025-05-02T09:00:00.000+08:00", true},    // sorts after it, though it is older
      {"2025-06-01T08:15:30.123Z", true},
  };
  std::vector<std::string> kept;
  {
    auto conn = connect();
    int n = 0;
    for (const Case& c : cases) {
      std::string id = "row-" + std::to_string(n++);
      // Fatal rows are used on purpose: severity protects a row from being chosen early under the
      // count and size limits, but not from the age limit.
      put_row(conn, id, c.occurred_at, "fatal");
      if (c.kept) kept.push_back(id);
    }
  }
  retain();
  // Rows 1, 2, 4 and 5 remain, and they come in the same order whether sorted by id or by time.
  EXPECT_EQ(outbox_ids(), kept);
}

TEST_F(StoreTest, AtOneRowOverTheCountLimitThePassEvictsTheOldestErrorFirst) {
  {
    auto conn = connect();
    // One transaction covers all the inserts, which spares a separate commit for each of about
    // five thousand rows.
    auto transaction = conn.transaction(storage::TransactionMode::Immediate);
    ASSERT_TRUE(transaction.has_value());
    // Two error rows share the oldest time; the smaller id goes. A fatal row is older still.
    put_row(conn, "b-oldest", "2025-05-20T00:00:00.000Z", "error");
    put_row(conn, "a-oldest", "2025-05-20T00:00:00.000Z", "error");
    put_row(conn, "fatal-older", "2025-05-10T00:00:00.000Z", "fatal");
    // 4,998 rows and the three above make 5,001, one more than the limit, so exactly one row has
    // to go.
    for (int i = 0; i < 4998; ++i) {
      put_row(conn, "row-" + std::to_string(i), "2025-05-30T00:00:00.000Z", "error");
    }
    ASSERT_TRUE(transaction->commit().has_value());
  }
  ASSERT_EQ(outbox_rows(), 5001);
  retain();
  EXPECT_EQ(outbox_rows(), 5000);
  // The choice runs by severity, then time, then id. fatal-older is ten days older than the two
  // candidates but is spared as fatal, and "a-oldest" sorts before "b-oldest".
  EXPECT_EQ(missing_from({"a-oldest", "b-oldest", "fatal-older"}),
            std::vector<std::string>{"a-oldest"});
}

TEST_F(StoreTest, WhenEveryRowIsFatalTheOldestFatalGoes) {
  {
    auto conn = connect();
    auto transaction = conn.transaction(storage::TransactionMode::Immediate);
    ASSERT_TRUE(transaction.has_value());
    // This id sorts after every "row-" id, so its removal shows that time is compared before the
    // id.
    put_row(conn, "z-oldest", "2025-05-10T00:00:00.000Z", "fatal");
    for (int i = 0; i < 5000; ++i) {
      put_row(conn, "row-" + std::to_string(i), "2025-05-30T00:00:00.000Z", "fatal");
    }
    ASSERT_TRUE(transaction->commit().has_value());
  }
  retain();
  EXPECT_EQ(outbox_rows(), 5000);
  // With no error row left to give up, fatal rows lose their protection: the count limit is kept
  // even at their cost.
  EXPECT_EQ(missing_from({"z-oldest", "row-0"}), std::vector<std::string>{"z-oldest"});
}

TEST_F(StoreTest, ThePayloadLimitIsInclusiveAndEvictionStopsOnceItHolds) {
  constexpr std::int64_t kMiB = 1'048'576;
  std::vector<std::string> ids;
  {
    auto conn = connect();
    // The dates run from 20 to 29 May, so row-0 is the oldest and the ids also give the order of
    // eviction.
    for (int i = 0; i < 10; ++i) {  // exactly 10,485,760 bytes
      ids.push_back("row-" + std::to_string(i));
      put_row(conn, ids.back(), "2025-05-2" + std::to_string(i) + "T00:00:00.000Z", "error", kMiB);
    }
  }
  retain();
  // A total equal to the limit is still allowed, so the first pass removes nothing.
  EXPECT_EQ(outbox_rows(), 10);

  {
    auto conn = connect();
    put_row(conn, "small-fatal", "2025-05-03T00:00:00.000Z", "fatal", 1);  // old, but fatal
    // The newest row is what breaks the limit, but the pass pays for it with the oldest error rows
    // rather than with the row that caused it.
    put_row(conn, "small-error", "2025-05-31T00:00:00.000Z", "error", kMiB + 1);
  }
  retain();
  // 11 MiB + 2 bytes: the two oldest error rows go (10 MiB + 2 bytes is still one too many).
  EXPECT_EQ(missing_from(ids), (std::vector<std::string>{"row-0", "row-1"}));
  // After row-0 and row-1 are gone, 9 * 1,048,576 + 2 = 9,437,186 bytes remain, and eviction stops
  // there instead of going further down.
  EXPECT_LE(count("SELECT SUM(payload_bytes) FROM diagnostic_outbox"), 10'485'760);
  EXPECT_EQ(count("SELECT COUNT(*) FROM diagnostic_outbox WHERE diagnostic_id = 'small-fatal'"),
            1);
}

// The kept connection's inserts against the plain form (a connection per insert, the whole
// retention pass in SQL) on two files given the same steps: events recorded around the 30-day
// cutoff and the count and payload limits, repeated ids, receipts, and writes of other
// connections between inserts (rows added, deleted, retried, the clock moved on). The outbox
// must hold the same rows after every step.
TEST_F(StoreTest, KeptInsertsRetainWhatThePlainPassRetains) {
  testing::TempDir plain_dir;
  // Only the path of this runtime's database is used below. Both runtimes share clock_, so a move
  // of the clock shifts the cutoff for both files alike.
  auto plain = std::make_shared<DiagnosticsRuntime>(plain_dir.path(), DiagnosticsWakeChannel::make().sender,
                                                    clock_);
  const std::string paths[] = {runtime_->database_path(), plain->database_path()};
  // Applies one write to each file in a transaction of its own. The callback runs twice, so
  // anything random must be drawn before the call; a draw inside it would give the two files
  // different rows.
  const auto on_both = [&](const std::function<void(storage::Connection&)>& write) {
    for (const std::string& path : paths) {
      auto conn = open_diagnostics_connection(path);
      ASSERT_TRUE(conn.has_value());
      if (path == plain->database_path()) {
        // Runs before each write to the plain file, so creating the schema must also succeed when
        // the tables are already there.
        ASSERT_TRUE(create_diagnostics_schema(*conn).has_value());
      }
      auto transaction = conn->transaction(storage::TransactionMode::Immediate);
      ASSERT_TRUE(transaction.has_value());
      write(*conn);
      ASSERT_TRUE(transaction->commit().has_value());
    }
  };
  // One line per row with its id and size, sorted, so two outboxes with the same rows give equal
  // text whatever the insertion order. Attempt counts are not part of it.
  const auto rows_of = [](const std::string& path) {
    auto conn = open_diagnostics_connection(path);
    if (!conn) return std::string("unopened");
    auto rows = conn->query_all(
        "SELECT diagnostic_id || ' ' || payload_bytes FROM diagnostic_outbox ORDER BY 1", {},
        [](const storage::Row& row) { return row.column_text(0); });
    std::string all;
    for (const std::string& row : rows.value_or(std::vector<std::string>{"unread"})) {
      all += row + "\n";
    }
    return all;
  };
  // Just under the count limit, rows 10 to 40 days old.
  on_both([&](storage::Connection& conn) {
    // Dates cycle through 1 to 22 May and every seventh row is fatal. Rows from 1 and 2 May, at
    // midnight, already lie before the cutoff of 08:15:30 on 2 May, so the first passes have rows
    // to age out.
    for (int i = 0; i < 4990; ++i) {
      put_row(conn, fmt::format("fill-{:04}", i),
              fmt::format("2025-05-{:02}T00:00:00.000Z", 1 + i % 22), i % 7 == 0 ? "fatal" : "error");
    }
    put_row(conn, "old-fill", "2025-04-20T00:00:00.000Z", "error");
  });

  // The fixed seed repeats the same steps on each run. The generator's output is set by the C++
  // standard, and taking a remainder avoids the library distributions, whose results differ
  // between implementations.
  std::mt19937 random(17);
  // Gives 0 to n - 1 and must not be called with 0, which is why the picks from recorded first
  // check that it is not empty.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::vector<std::string> recorded;
  for (int step = 0; step < 240; ++step) {
    SCOPED_TRACE(step);
    const int what = pick(10);
    // Half of the steps insert an event, a tenth each go to the three kinds of outside write, and
    // a fifth move the clock.
    if (what < 5) {
      DiagnosticEvent e = event("runtime", "state_lock_poisoned",
                                pick(4) == 0 ? DiagnosticSeverity::Fatal : DiagnosticSeverity::Error);
      // About one insert in six reuses an earlier id, which may still be queued, may have been
      // evicted or may have a receipt by now.
      if (!recorded.empty() && pick(6) == 0) e.diagnostic_id = recorded[static_cast<std::size_t>(pick(static_cast<int>(recorded.size())))];
      // Some events are stamped long ago, so that the pass ages them out at once or soon.
      if (pick(4) == 0) e.occurred_at = fmt::format("2025-05-{:02}T12:00:00.000Z", 1 + pick(28));
      recorded.push_back(e.diagnostic_id);
      ASSERT_TRUE(insert_diagnostic_outbox(*runtime_, e).has_value());
      // The plain form does the same work from scratch: a new connection, the row, then the full
      // retention pass, all committed together.
      auto conn = open_diagnostics_connection(plain->database_path());
      ASSERT_TRUE(conn.has_value());
      auto transaction = conn->transaction(storage::TransactionMode::Immediate);
      ASSERT_TRUE(transaction.has_value());
      ASSERT_TRUE(insert_diagnostic_outbox_row(*conn, e).has_value());
      ASSERT_TRUE(apply_diagnostic_retention(*conn, clock_).has_value());
      ASSERT_TRUE(transaction->commit().has_value());
    } else if (what == 5) {  // another writer adds a large row
      const std::string id = fmt::format("foreign-{}", step);
      const std::string at = fmt::format("2025-05-{:02}T06:00:00.000Z", 1 + pick(28));
      const bool fatal = pick(3) == 0;
      // Rows of up to 3,000,000 bytes reach the payload limit quickly: four of the largest come to
      // 12,000,000, above 10,485,760. No pass runs here, so any excess stays in both files until
      // the next insert.
      const std::int64_t bytes = 1 + pick(3'000'000);
      on_both([&](storage::Connection& conn) { put_row(conn, id, at, fatal ? "fatal" : "error", bytes); });
    } else if (what == 6) {  // the uploader sends one and drops it, with its receipt
      const std::string id = recorded.empty() ? "fill-0001" : recorded[static_cast<std::size_t>(pick(static_cast<int>(recorded.size())))];
      on_both([&](storage::Connection& conn) {
        ASSERT_TRUE(conn.execute("DELETE FROM diagnostic_outbox WHERE diagnostic_id = ?1", {id}));
        // The same id can be drawn more than once, so the receipt has to replace an existing one
        // instead of failing on the duplicate.
        ASSERT_TRUE(conn.execute("INSERT OR REPLACE INTO diagnostic_receipts VALUES (?1, ?2)",
                                 {id, diagnostics_unix_now(clock_)}));
      });
    } else if (what == 7) {  // a failed attempt: the row stays, the file changes
      on_both([&](storage::Connection& conn) {
        ASSERT_TRUE(conn.execute("UPDATE diagnostic_outbox SET attempt_count = attempt_count + 1"));
      });
    } else {  // time passes
      // The clock takes nanoseconds and 3,600,000,000,000 of them make an hour, so a step moves it
      // by 0 to 35 hours.
      clock_.advance(static_cast<std::int64_t>(pick(36)) * 3'600'000'000'000);
    }
    // Comparing after each step stops the test at the first difference, and the trace above names
    // the step.
    ASSERT_EQ(rows_of(paths[0]), rows_of(paths[1]));
  }
  EXPECT_LE(outbox_rows(), kMaxOutboxRows);
}

TEST(StorableEvent, ChecksIdTimeCodesAndFingerprintOnly) {
  DiagnosticEvent base;
  base.diagnostic_id = "0190a4c5-7d2e-7a00-8000-000000000001";
  base.occurred_at = "2025-06-01T08:15:30.123Z";
  base.category = "startup_storage";
  base.event_code = "sqlite_failure";
  base.remote_service = std::string(500, ' ');  // not checked

  struct Case {
    const char* what;
    void (*change)(DiagnosticEvent&);
    bool storable;
  } cases[] = {
      {"as built", [](DiagnosticEvent&) {}, true},
      {"uppercase UUID", [](DiagnosticEvent& e) { e.diagnostic_id = "0190A4C5-7D2E-7A00-8000-000000000001"; }, true},
      {"braced UUID", [](DiagnosticEvent& e) { e.diagnostic_id = "{0190a4c5-7d2e-7a00-8000-000000000001}"; }, true},
      {"URN UUID", [](DiagnosticEvent& e) { e.diagnostic_id = "urn:uuid:0190a4c5-7d2e-7a00-8000-000000000001"; }, true},
      {"32-digit UUID", [](DiagnosticEvent& e) { e.diagnostic_id = "0190a4c57d2e7a008000000000000001"; }, true},
      {"not a UUID", [](DiagnosticEvent& e) { e.diagnostic_id = "crash-1"; }, false},
      {"numeric offset", [](DiagnosticEvent& e) { e.occurred_at = "2025-06-01T16:15:30+08:00"; }, true},
      {"many fraction digits", [](DiagnosticEvent& e) { e.occurred_at = "2025-06-01T08:15:30.123456789Z"; }, true},
      {"no offset", [](DiagnosticEvent& e) { e.occurred_at = "2025-06-01T08:15:30"; }, false},
      {"impossible date", [](DiagnosticEvent& e) { e.occurred_at = "2025-02-30T08:15:30Z"; }, false},
      {"eventCode with a blank", [](DiagnosticEvent& e) { e.event_code = "sqlite failure"; }, false},
      {"eventCode of 121", [](DiagnosticEvent& e) { e.event_code = std::string(121, 'e'); }, false},
      {"category of 81", [](DiagnosticEvent& e) { e.category = std::string(81, 'c'); }, false},
      {"empty category", [](DiagnosticEvent& e) { e.category.clear(); }, false},
      {"uppercase fingerprint", [](DiagnosticEvent& e) { e.fault_fingerprint = "sha256:" + std::string(64, 'F'); }, false},
      {"lowercase fingerprint", [](DiagnosticEvent& e) { e.fault_fingerprint = "sha256:" + std::string(64, 'f'); }, true},
  };
  for (const Case& c : cases) {
    // Each case starts from a copy of the same storable event, so one changed field alone decides
    // the result.
    DiagnosticEvent e = base;
    c.change(e);
    EXPECT_EQ(is_storable_diagnostic_event(e), c.storable) << c.what;
  }
}

TEST(DiagnosticsStartUp, ADatabaseThatCannotBeOpenedStillYieldsARuntimeAndLineFiles) {
  testing::TempDir dir;
  // A directory under the database's name makes the open fail, since SQLite cannot open a
  // directory as a file.
  std::filesystem::create_directory(dir.file(kDiagnosticsDatabaseFileName));
  core::FakeClock clock(testing::test_now());
  PreparedDiagnosticsStore prepared = prepare_diagnostics_store(dir.path(), clock);
  ASSERT_NE(prepared.runtime, nullptr);
  EXPECT_EQ(prepared.pending_crash_id, std::nullopt);

  for (int i = 0; i < 3; ++i) {
    record_diagnostic_in(*prepared.runtime, "startup_storage", "sqlite_failure",
                         DiagnosticSource::NativeBackground, DiagnosticSeverity::Error);
  }
  // Each event is still written as a line, because the line file does not depend on the database.
  EXPECT_EQ(read_lines(prepared.runtime->line_file_path()).size(), 3u);
  // At least one wake-up is waiting in the channel even though no row could be stored.
  EXPECT_EQ(prepared.receiver.try_receive(), WakeWait::Woken);
}

TEST(DiagnosticsStartUp, CreatesTheSchemaInItsOrder) {
  testing::TempDir dir;
  core::FakeClock clock(testing::test_now());
  PreparedDiagnosticsStore prepared = prepare_diagnostics_store(dir.path(), clock);
  auto conn = open_diagnostics_connection(prepared.runtime->database_path());
  ASSERT_TRUE(conn.has_value());
  // The filter leaves out SQLite's own entries, such as automatic indexes. Sorting by rowid gives
  // the order in which the objects were created.
  auto names = conn->query_all("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"
                               " ORDER BY rowid",
                               {}, [](const storage::Row& row) { return row.column_text(0); });
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"diagnostic_outbox", "diagnostic_outbox_send_idx",
                                              "diagnostic_receipts",
                                              "diagnostic_crash_recoveries"}));
  auto mode = conn->journal_mode();
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, storage::JournalMode::Wal);
}

TEST(WakeChannel, EachMessageEndsOneWaitAndAClosedSenderIsReported) {
  auto channel = DiagnosticsWakeChannel::make();
  EXPECT_TRUE(channel.sender.send());
  EXPECT_TRUE(channel.sender.send());
  // Two sends satisfy two waits and the third times out: messages are queued one by one, not
  // merged into a single flag.
  EXPECT_EQ(channel.receiver.wait_for(std::chrono::milliseconds(0)), WakeWait::Woken);
  EXPECT_EQ(channel.receiver.wait_for(std::chrono::milliseconds(0)), WakeWait::Woken);
  EXPECT_EQ(channel.receiver.wait_for(std::chrono::milliseconds(1)), WakeWait::TimedOut);

  // The send may come before or after the wait begins. Either way the wait ends as woken, far
  // short of its five minutes, because a message sent early is queued.
  std::thread late([&] { (void)channel.sender.send(); });
  EXPECT_EQ(channel.receiver.wait_for(std::chrono::minutes(5)), WakeWait::Woken);
  late.join();

  // One message is left in the queue before the sender is destroyed at the end of the next block,
  // so that the order of the two results can be checked.
  channel.sender.send();
  { DiagnosticsWakeSender gone = std::move(channel.sender); }
  EXPECT_EQ(channel.receiver.try_receive(), WakeWait::Woken);  // queued before the close
  // A closed channel ends the wait at once instead of running out the timeout, so a waiting loop
  // can tell the end of its sender from a quiet period.
  EXPECT_EQ(channel.receiver.wait_for(std::chrono::minutes(5)), WakeWait::Closed);

  auto other = DiagnosticsWakeChannel::make();
  { DiagnosticsWakeReceiver gone = std::move(other.receiver); }
  // With the receiver gone, a send reports failure through its result and does not throw.
  EXPECT_FALSE(other.sender.send());
}

}  // namespace
}  // namespace orbel::desktop::diagnostics
