/*
 * Follows a crash record from the panic to its acknowledgement. The event is built with a
 * fingerprint of its location and written through a pending file; the next start queues it in the
 * outbox, adds it to the line file and offers its id until the client acknowledges it. The crash
 * file stays until then, so repeated starts must find the earlier copies instead of adding more.
 * Most tests call these steps directly, with failing steps, odd files or a preset table. The last
 * ones run a separate program, since a panic ends the process and start-up is process-wide.
 */
#include "diagnostics/crash_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <source_location>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diagnostics/older_files_internal.hpp"
#include "diagnostics/recording.hpp"
#include "diagnostics_test_support.hpp"
#include "orbel/core/crypto/crypto.hpp"

namespace orbel::desktop::diagnostics {
namespace {

using testing::DiagnosticsFixture;
using testing::read_lines;
using testing::read_text;
using testing::write_text;

// Fixes the last field and defaults the message, so that tests vary only the location, the part
// the fingerprint is made from.
PanicInfo panic_at(std::string_view file, unsigned line, unsigned column,
                   std::string_view message = "boom") {
  return PanicInfo{message, file, line, column, "worker"};
}

// The fingerprint hashes "file:line:column", here "src/a.cpp:10:5", so repeats of one fault share
// it whatever their message. The diagnostic id is new for each event, even though the clock stands
// still.
TEST(CrashFingerprint, DependsOnTheLocationOnly) {
  core::FakeClock clock(testing::test_now());
  DiagnosticEvent first = build_crash_event(clock, panic_at("src/a.cpp", 10, 5, "first"));
  DiagnosticEvent again =
      build_crash_event(clock, PanicInfo{"other message", "src/a.cpp", 10, 5, ""});
  DiagnosticEvent lower = build_crash_event(clock, panic_at("src/a.cpp", 11, 5));
  EXPECT_EQ(first.fault_fingerprint, again.fault_fingerprint);
  EXPECT_NE(first.fault_fingerprint, lower.fault_fingerprint);
  EXPECT_EQ(first.fault_fingerprint, "sha256:" + core::sha256_hex("src/a.cpp:10:5"));
  EXPECT_NE(first.diagnostic_id, again.diagnostic_id);

  EXPECT_EQ(first.category, "native_panic");
  EXPECT_EQ(first.event_code, "process_panic");
  EXPECT_EQ(first.source, DiagnosticSource::NativePanic);
  EXPECT_EQ(first.severity, DiagnosticSeverity::Fatal);
  EXPECT_EQ(first.user_facing_code, std::nullopt);
  EXPECT_EQ(first.http_status, std::nullopt);
}

TEST(CrashFingerprint, DoesNotDependOnWhereTheSourceTreeLies) {
  // Captured once, so that the line and column in the expected text and those passed to the
  // functions are the same.
  const std::source_location here = std::source_location::current();
  constexpr std::string_view kRelative = "apps/desktop/backend/tests/diagnostics/crash_test.cpp";
  const std::string_view file = here.file_name();
  ASSERT_TRUE(file.ends_with(kRelative)) << file;
  const std::string expected = std::string(kRelative) + ":" + std::to_string(here.line()) + ":" +
                               std::to_string(here.column());
  EXPECT_EQ(crash_location_text(file, here.line(), here.column()), expected);
  EXPECT_EQ(crash_fingerprint(file, here.line(), here.column()),
            "sha256:" + core::sha256_hex(expected));

  // Paths outside the tree, including a sibling whose name merely starts like it, stay whole.
  const std::string_view root = file.substr(0, file.size() - kRelative.size());
  if (root.starts_with('/')) {
    // A root of "/w/tree/" gives "/w/tree-copy/x.cpp". Comparing without the separator would take
    // this for a file inside the tree and cut its path wrongly.
    std::string sibling(root);
    sibling.pop_back();  // drop the separator
    sibling += "-copy/x.cpp";
    EXPECT_EQ(crash_location_text(sibling, 1, 2), sibling + ":1:2");
    EXPECT_EQ(crash_location_text(std::string(root) + "libs/x.cpp", 1, 2), "libs/x.cpp:1:2");
  }
  EXPECT_EQ(crash_location_text("/usr/include/c++/12/bits/x.h", 3, 4),
            "/usr/include/c++/12/bits/x.h:3:4");
  // Relative paths, as a compiler given them from the build directory names them.
  EXPECT_EQ(crash_location_text("../../apps/desktop/x.cpp", 1, 2), "apps/desktop/x.cpp:1:2");
  // A leading "./" goes the way of "../", so one source line has one fingerprint from whichever
  // directory it was built.
  EXPECT_EQ(crash_location_text("./libs/y.cpp", 1, 2), "libs/y.cpp:1:2");
  EXPECT_EQ(crash_location_text("libs/z.cpp", 1, 2), "libs/z.cpp:1:2");
}

// Adds the two crash file paths to the shared fixture. Both names lie in the same directory, so
// the pending file can take the crash file's place by a rename.
class CrashFileTest : public DiagnosticsFixture {
 protected:
  std::string crash_path() const { return dir_.file(kCrashFileName); }
  std::string pending_path() const { return dir_.file(kPendingCrashFileName); }
};

TEST_F(CrashFileTest, WritesOneCompactRecordThroughThePendingFile) {
  EXPECT_EQ(pending_crash_path(crash_path()), pending_path());
  DiagnosticEvent crash = build_crash_event(clock_, panic_at("src/a.cpp", 1, 1));
  // Longer leftovers or an append would show in the comparison below: the pending file must start
  // empty each time.
  write_text(pending_path(), "left behind by an earlier write");
  ASSERT_TRUE(write_crash_record(core::default_fs(), crash_path(), crash).has_value());
  EXPECT_EQ(read_text(crash_path()), serialize_diagnostic_event(crash));
  EXPECT_FALSE(std::filesystem::exists(pending_path()));

  // There is one slot, not a queue: a later crash replaces the record before it.
  DiagnosticEvent later = build_crash_event(clock_, panic_at("src/b.cpp", 2, 2));
  ASSERT_TRUE(write_crash_record(core::default_fs(), crash_path(), later).has_value());
  EXPECT_EQ(read_text(crash_path()), serialize_diagnostic_event(later));
}

// Counts the operations of a successful write, then repeats the write once per step with that step
// failing. Whichever it is, the crash file must hold the older or the newer record in full.
TEST_F(CrashFileTest, AFailureAtAnyStepLeavesAWholeRecordInPlace) {
  const DiagnosticEvent older = build_crash_event(clock_, panic_at("src/a.cpp", 1, 1));
  const DiagnosticEvent newer = build_crash_event(clock_, panic_at("src/b.cpp", 2, 2));
  core::PosixFs posix;
  core::FaultInjectingFs fs(posix);

  write_text(crash_path(), serialize_diagnostic_event(older));
  fs.reset();
  ASSERT_TRUE(write_crash_record(fs, crash_path(), newer).has_value());
  const std::uint64_t steps = fs.steps();
  ASSERT_GE(steps, 5u);  // unlink, create, append, sync, close, rename

  for (std::uint64_t step = 1; step <= steps; ++step) {
    // Each round starts again from the older record and no pending file, because the round before
    // may have replaced one or left the other. Both are prepared outside the faulty file system
    // and cost no step.
    write_text(crash_path(), serialize_diagnostic_event(older));
    std::filesystem::remove(pending_path());
    fs.fail_at(step);
    auto written = write_crash_record(fs, crash_path(), newer);
    const std::string content = read_text(crash_path());
    EXPECT_TRUE(content == serialize_diagnostic_event(older) ||
                content == serialize_diagnostic_event(newer))
        << "step " << step << ": " << content;
    // The trace starts afresh with fail_at, so the entry at step - 1 is the operation that failed.
    const std::string operation = fs.trace().at(step - 1).operation;
    if (operation == "rename") {
      // The move failed, but an older record is in place: done, the pending file stays.
      EXPECT_TRUE(written.has_value()) << "step " << step;
      EXPECT_TRUE(std::filesystem::exists(pending_path()));
    } else if (operation != "close") {
      // A failed close is left out, so either answer passes for it; the check of the content above
      // still holds.
      EXPECT_FALSE(written.has_value()) << "step " << step << " " << operation;
    }
  }

  // Without an older record a failed move is the answer.
  std::filesystem::remove(crash_path());
  // The rename is the last step, as the trace confirms below. With no older record to fall back
  // on, the same failure now has to be reported.
  fs.fail_at(steps);
  ASSERT_EQ(fs.trace().size(), 0u);
  auto written = write_crash_record(fs, crash_path(), newer);
  EXPECT_EQ(fs.trace().back().operation, "rename");
  EXPECT_FALSE(written.has_value());
}

class CrashLoadTest : public CrashFileTest {
 protected:
  // Writes the file directly, not through the pending file, so a test can place a record at either
  // path. Different line numbers give different fingerprints.
  DiagnosticEvent write_crash(const std::string& path, unsigned line = 1) {
    DiagnosticEvent crash = build_crash_event(clock_, panic_at("src/a.cpp", line, 1));
    write_text(path, serialize_diagnostic_event(crash));
    return crash;
  }

  // Searches both generations of the line file, so a record counts even if a rotation has moved
  // it.
  std::size_t lines_naming(const std::string& id) {
    std::size_t n = 0;
    for (const std::string& path :
         {runtime_->previous_line_file_path(), runtime_->line_file_path()}) {
      for (const std::string& line : read_lines(path)) {
        if (line.find(id) != std::string::npos) ++n;
      }
    }
    return n;
  }
};

// Loading does three things: one outbox row, one line and the id to offer. The file stays, since
// only an acknowledgement makes it superfluous.
TEST_F(CrashLoadTest, QueuesAnUnacknowledgedCrashAndOffersItsId) {
  DiagnosticEvent crash = write_crash(crash_path());
  EXPECT_EQ(load_crash_records(*runtime_), crash.diagnostic_id);
  EXPECT_EQ(outbox_ids(), std::vector<std::string>{crash.diagnostic_id});
  EXPECT_EQ(lines_naming(crash.diagnostic_id), 1u);
  EXPECT_TRUE(std::filesystem::exists(crash_path()));
}

TEST_F(CrashLoadTest, DeletesCrashFilesItCannotUseOrThatWereAcknowledged) {
  DiagnosticEvent acknowledged = build_crash_event(clock_, panic_at("src/a.cpp", 3, 1));
  // The acknowledgement is stored before any file exists, which is how a start after it finds
  // things.
  ASSERT_TRUE(record_crash_recovery(runtime_->database_path(), acknowledged.diagnostic_id, clock_));
  // A copy that differs in the id alone, so the id must be the reason for the refusal.
  DiagnosticEvent not_uuid = acknowledged;
  not_uuid.diagnostic_id = "crash-1";
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"not JSON", "{\"diagnosticId\":"},
      {"an id that is not a UUID", serialize_diagnostic_event(not_uuid)},
      {"acknowledged before", serialize_diagnostic_event(acknowledged)},
  };
  for (const Case& c : cases) {
    write_text(crash_path(), c.content);
    EXPECT_EQ(load_crash_records(*runtime_), std::nullopt) << c.what;
    EXPECT_FALSE(std::filesystem::exists(crash_path())) << c.what;
  }
  // Checked once after the loop: a row queued by any of the cases would still be there.
  EXPECT_EQ(outbox_rows(), 0);
}

// Both files hold a crash of their own. Neither is lost, but only one id can be offered, and the
// pending file's wins.
TEST_F(CrashLoadTest, WithBothFilesBothAreQueuedAndThePendingFilesIdIsOffered) {
  DiagnosticEvent in_crash_file = write_crash(crash_path(), 1);
  DiagnosticEvent in_pending_file = write_crash(pending_path(), 2);
  EXPECT_EQ(load_crash_records(*runtime_), in_pending_file.diagnostic_id);
  EXPECT_EQ(outbox_rows(), 2);
  EXPECT_EQ(lines_naming(in_crash_file.diagnostic_id), 1u);
  EXPECT_EQ(lines_naming(in_pending_file.diagnostic_id), 1u);
}

TEST_F(CrashLoadTest, KeepsTheFileAndOffersNothingWhenAStepFails) {
  DiagnosticEvent crash = write_crash(crash_path());
  // A line file that cannot be opened: the search is abandoned.
  write_text(dir_.file("target"), "");
  // The line file is refused when it is a link. Without searching it, the start cannot tell
  // whether the crash was written before, so it leaves everything for a later start.
  std::filesystem::create_symlink(dir_.file("target"), runtime_->line_file_path());
  EXPECT_EQ(load_crash_records(*runtime_), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(crash_path()));

  // A database that cannot be opened.
  std::filesystem::remove(runtime_->line_file_path());
  std::filesystem::remove(runtime_->database_path());
  // A directory at the database path makes opening fail, now that the line file is no longer in
  // the way.
  std::filesystem::create_directory(runtime_->database_path());
  EXPECT_EQ(load_crash_records(*runtime_), std::nullopt);
  EXPECT_EQ(read_text(crash_path()), serialize_diagnostic_event(crash));
}

// Each start goes through the full preparation with the crash file still present. Without a look
// at what was stored before, three starts would leave three lines.
TEST(CrashRestarts, ThreeStartsWithoutAcknowledgementKeepOneRowAndOneLine) {
  testing::TempDir dir;
  core::FakeClock clock(testing::test_now());
  DiagnosticEvent crash = build_crash_event(clock, panic_at("src/a.cpp", 1, 1));
  write_text(dir.file(kCrashFileName), serialize_diagnostic_event(crash));

  for (int start = 0; start < 3; ++start) {
    PreparedDiagnosticsStore prepared = prepare_diagnostics_store(dir.path(), clock);
    EXPECT_EQ(prepared.pending_crash_id, crash.diagnostic_id) << "start " << start;
  }
  auto conn =
      open_diagnostics_connection(diagnostics_file_path(dir.path(), kDiagnosticsDatabaseFileName));
  ASSERT_TRUE(conn.has_value());
  auto rows = conn->query_one("SELECT COUNT(*) FROM diagnostic_outbox", {},
                              [](const storage::Row& row) { return row.column_i64(0); });
  // A failed query becomes -1 and cannot pass for a count.
  EXPECT_EQ(rows.value_or(-1), 1);
  EXPECT_EQ(read_lines(dir.file(kLineFileName)).size(), 1u);
}

// The issue of a full disk: the line file ends in a record cut inside a character, and the next
// start appends its own record (here the crash it takes over). That record starts on a line of
// its own, the next start's search finds it there instead of appending it again, and a start on
// a lost database reads back every record but the cut one.
TEST(CrashRestarts, TheRecordAStartAppendsAfterACutLineIsFoundByTheNextStarts) {
  testing::TempDir dir;
  core::FakeClock clock(testing::test_now());
  DiagnosticEvent earlier = build_diagnostic_event(clock, "runtime", "earlier_event",
                                                   DiagnosticSource::NativeBackground,
                                                   DiagnosticSeverity::Error, {});
  // Ends after two bytes of a three-byte character and without a line feed.
  const std::string cut = R"({"timestamp":"2025-06-01T08:00:00Z","detail":")" "\xE5\x90";
  write_text(dir.file(kLineFileName), serialize_diagnostic_event(earlier) + "\n" + cut);
  DiagnosticEvent crash = build_crash_event(clock, panic_at("src/a.cpp", 1, 1));
  write_text(dir.file(kCrashFileName), serialize_diagnostic_event(crash));

  EXPECT_EQ(prepare_diagnostics_store(dir.path(), clock).pending_crash_id, crash.diagnostic_id);
  const std::string after_first = read_text(dir.file(kLineFileName));
  // The cut text is kept byte for byte; the only addition before the crash record is the line feed
  // that ends the broken line.
  EXPECT_EQ(after_first, serialize_diagnostic_event(earlier) + "\n" + cut + "\n" +
                             serialize_diagnostic_event(crash) + "\n");

  EXPECT_EQ(prepare_diagnostics_store(dir.path(), clock).pending_crash_id, crash.diagnostic_id);
  EXPECT_EQ(read_text(dir.file(kLineFileName)), after_first);

  const std::string database = diagnostics_file_path(dir.path(), kDiagnosticsDatabaseFileName);
  // The write-ahead log and its index go with the database, since they belong to it and must not
  // meet the new one. Removing a name that does not exist is no error.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database + suffix);
  (void)prepare_diagnostics_store(dir.path(), clock);
  auto conn = open_diagnostics_connection(database);
  ASSERT_TRUE(conn.has_value());
  auto ids = conn->query_all("SELECT diagnostic_id FROM diagnostic_outbox ORDER BY diagnostic_id",
                             {}, [](const storage::Row& row) { return row.column_text(0); });
  ASSERT_TRUE(ids.has_value());
  std::vector<std::string> expected{earlier.diagnostic_id, crash.diagnostic_id};
  // The query orders by id, and two ids built under one fixed clock need not sort in the order
  // they were made.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*ids, expected);
  // Reading records back into the new database must not append them to the line file a second
  // time.
  EXPECT_EQ(read_text(dir.file(kLineFileName)), after_first);
}

// Taking the id does not use it up, so a client that restarts before acknowledging is offered it
// again.
TEST_F(CrashFileTest, TheSlotOffersItsIdUntilTheFirstCorrectAcknowledgement) {
  const std::string id = "0190a4c5-7d2e-7a00-8000-000000000001";
  PendingCrashSlot slot(id);
  EXPECT_EQ(slot.take(), id);
  EXPECT_EQ(slot.take(), id);
  // One character short, then one too many: a matching beginning is not enough, and neither
  // attempt stores anything.
  EXPECT_FALSE(slot.acknowledge(runtime_->database_path(), id.substr(0, 35), clock_));
  EXPECT_FALSE(slot.acknowledge(runtime_->database_path(), id + "0", clock_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM diagnostic_crash_recoveries"), 0);

  EXPECT_TRUE(slot.acknowledge(runtime_->database_path(), id, clock_));
  EXPECT_EQ(slot.take(), std::nullopt);
  // The first success empties the slot, so even the right id is refused afterwards.
  EXPECT_FALSE(slot.acknowledge(runtime_->database_path(), id, clock_));
  EXPECT_EQ(count("SELECT recovered_at FROM diagnostic_crash_recoveries"),
            diagnostics_unix_now(clock_));

  PendingCrashSlot empty(std::nullopt);
  EXPECT_EQ(empty.take(), std::nullopt);
  EXPECT_FALSE(empty.acknowledge(runtime_->database_path(), id, clock_));
}

TEST_F(CrashFileTest, AFailedStoreKeepsTheIdAndAPoisonedSlotStaysUnusable) {
  const std::string id = "0190a4c5-7d2e-7a00-8000-000000000001";
  PendingCrashSlot slot(id);
  // The parent directory does not exist, so the acknowledgement cannot be stored. The id must stay
  // on offer, or the crash would come back at the next start although the client was told
  // otherwise.
  EXPECT_FALSE(slot.acknowledge(dir_.file("missing/dir/db.sqlite3"), id, clock_));
  EXPECT_EQ(slot.take(), id);

  // The id was still on offer a moment ago, so the poisoning alone accounts for the refusals that
  // follow.
  slot.poison_for_testing();
  EXPECT_EQ(slot.take(), std::nullopt);
  EXPECT_FALSE(slot.acknowledge(runtime_->database_path(), id, clock_));
}

// Fills the table to exactly 5,000 rows: 4,998 at time 2000 and two at 1000. The next
// acknowledgement makes 5,001, so one has to go, and it must be "a", the smaller id of the oldest
// pair.
TEST_F(CrashFileTest, TheRecoveryTableKeepsTheLatest5000) {
  // A clock before 1970 stores 0.
  core::FakeClock before_1970(*core::Timestamp::from_unix(-86'400, 0));
  ASSERT_TRUE(record_crash_recovery(runtime_->database_path(), "ancient", before_1970));
  EXPECT_EQ(count("SELECT recovered_at FROM diagnostic_crash_recoveries"), 0);
  {
    auto conn = connect();
    // One transaction spares a commit for each of the thousands of rows; leaving the block closes
    // the connection before the code under test opens its own.
    auto transaction = conn.transaction(storage::TransactionMode::Immediate);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(conn.execute("DELETE FROM diagnostic_crash_recoveries").has_value());
    for (int n = 0; n < 4998; ++n) {
      ASSERT_TRUE(conn.execute("INSERT INTO diagnostic_crash_recoveries VALUES (?1, 2000)",
                               {"later-" + std::to_string(n)})
                      .has_value());
    }
    // Two share the oldest time; the smaller id goes first.
    ASSERT_TRUE(
        conn.execute("INSERT INTO diagnostic_crash_recoveries VALUES ('b', 1000), ('a', 1000)")
            .has_value());
    ASSERT_TRUE(transaction->commit().has_value());
  }
  ASSERT_TRUE(record_crash_recovery(runtime_->database_path(), "newest", clock_).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM diagnostic_crash_recoveries"), 5000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM diagnostic_crash_recoveries WHERE diagnostic_id = 'a'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM diagnostic_crash_recoveries WHERE diagnostic_id = 'b'"), 1);

  // An id already present keeps its time.
  ASSERT_TRUE(record_crash_recovery(runtime_->database_path(), "newest", before_1970));
  // Storing it again under the clock before 1970 would have changed the time to 0.
  EXPECT_EQ(count("SELECT recovered_at FROM diagnostic_crash_recoveries"
                  " WHERE diagnostic_id = 'newest'"),
            diagnostics_unix_now(clock_));
}

// ---------------------------------------------------------------------------------------------
// The process-wide path, through a program that runs the start-up and then panics or acts.

struct ProgramRun {
  // Stays -1 if the child could not be started or was ended by a signal, which no expected exit
  // code matches.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the program on the given directory and waits for it. Each call is a new process and so a
// new start on whatever files the last one left.
ProgramRun run_program(const testing::TempDir& dir, std::vector<std::string> args) {
  // The outputs go to a directory of their own, so they do not appear among the files under test.
  testing::TempDir outputs;
  const std::string out_path = outputs.file("stdout");
  const std::string err_path = outputs.file("stderr");
  pid_t child = ::fork();
  if (child == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // In the child _exit is used, not exit: the copied test process must not flush its buffers or
    // run its exit handlers a second time. 127 follows the shell's habit for a command that could
    // not be run.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    std::vector<char*> argv;
    // argv needs writable pointers, which data() of a non-const string gives; program, directory
    // and args all live until execv replaces the process.
    static std::string program = KEZ_ORBEL_PANICKING_PROGRAM;
    argv.push_back(program.data());
    std::string directory = dir.path();
    argv.push_back(directory.data());
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ProgramRun run;
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  run.out = read_text(out_path);
  run.err = read_text(err_path);
  // One line feed is dropped so that the output compares with a bare word or id. Standard error is
  // kept as printed.
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run;
}

// Answers -1 when the database cannot be opened or read, so a test that expects 0 rows does not
// pass by accident.
std::int64_t rows_with_id(const testing::TempDir& dir, const std::string& id) {
  auto conn =
      open_diagnostics_connection(diagnostics_file_path(dir.path(), kDiagnosticsDatabaseFileName));
  if (!conn) return -1;
  auto rows = conn->query_one("SELECT COUNT(*) FROM diagnostic_outbox WHERE diagnostic_id = ?1",
                              {id}, [](const storage::Row& row) { return row.column_i64(0); });
  return rows.value_or(-1);
}

// Works from the directory alone, since the runtime that knows these paths lived in the other
// process.
std::size_t lines_with_id(const testing::TempDir& dir, const std::string& id) {
  std::size_t n = 0;
  for (std::string_view name : {kPreviousLineFileName, kLineFileName}) {
    for (const std::string& line : read_lines(dir.file(name))) {
      if (line.find(id) != std::string::npos) ++n;
    }
  }
  return n;
}

TEST(CrashProgram, APanicLeavesTheCrashFileAndExits101) {
  testing::TempDir dir;
  ProgramRun crashed = run_program(dir, {"panic"});
  EXPECT_EQ(crashed.exit_code, 101) << crashed.err;

  auto crash = read_diagnostic_event(read_text(dir.file(kCrashFileName)));
  ASSERT_TRUE(crash.has_value()) << "no crash record";
  EXPECT_EQ(crash->source, DiagnosticSource::NativePanic);
  EXPECT_EQ(crash->severity, DiagnosticSeverity::Fatal);
  ASSERT_TRUE(crash->fault_fingerprint.has_value());
  EXPECT_TRUE(is_fault_fingerprint(*crash->fault_fingerprint));
  EXPECT_TRUE(is_storable_diagnostic_event(*crash));
  EXPECT_FALSE(std::filesystem::exists(dir.file(kPendingCrashFileName)));
  // The hook writes only the crash file; the next start queues it.
  EXPECT_EQ(rows_with_id(dir, crash->diagnostic_id), 0);
  EXPECT_EQ(lines_with_id(dir, crash->diagnostic_id), 0u);

  // Three separate processes, each offering the same id; the single row and line below show that
  // the later ones added nothing.
  for (int start = 0; start < 3; ++start) {
    ProgramRun taken = run_program(dir, {"take"});
    EXPECT_EQ(taken.exit_code, 0) << taken.err;
    EXPECT_EQ(taken.out, crash->diagnostic_id) << "start " << start;
  }
  EXPECT_EQ(rows_with_id(dir, crash->diagnostic_id), 1);
  EXPECT_EQ(lines_with_id(dir, crash->diagnostic_id), 1u);

  // A well-formed UUID that is not the one on offer, so it is refused for not matching. Each of
  // these runs first loads the crash again from its file.
  EXPECT_EQ(run_program(dir, {"ack", "0190a4c5-7d2e-7a00-8000-000000000001"}).out,
            "CLIENT_DIAGNOSTIC_ACK_FAILED");
  EXPECT_EQ(run_program(dir, {"ack", crash->diagnostic_id}).out, "ok");
  // The start after the acknowledgement deletes the file and offers nothing.
  EXPECT_EQ(run_program(dir, {"take"}).out, "null");
  EXPECT_FALSE(std::filesystem::exists(dir.file(kCrashFileName)));
}

TEST(CrashProgram, EventsRecordedBeforeTheStartUpGoToStandardErrorOnly) {
  testing::TempDir dir;
  ProgramRun run = run_program(dir, {"early-record"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string& id = run.out;
  // Without its final line feed, everything on standard error must parse as a single event; any
  // other output would break that.
  ASSERT_TRUE(run.err.ends_with("\n"));
  auto event = read_diagnostic_event(run.err.substr(0, run.err.size() - 1));
  ASSERT_TRUE(event.has_value()) << run.err;
  EXPECT_EQ(event->diagnostic_id, id);
  EXPECT_EQ(event->category, "startup_filesystem");
  EXPECT_EQ(rows_with_id(dir, id), 0);
  EXPECT_EQ(lines_with_id(dir, id), 0u);
}

TEST(StartUpProgram, StartsOneNamedUploaderOnThePublishedRuntime) {
  testing::TempDir dir;
  ProgramRun run = run_program(dir, {"uploader"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "client-diagnostics-uploader published woken spawns=1");
}

// The uploader is detached and reads statics (its JSON records among them) that exit destroys:
// a busy uploader left running past main ends the process in a use after free. Stopped as the
// application's end stops it, it is gone before exit begins.
TEST(StartUpProgram, ExitsCleanlyAfterStoppingABusyUploader) {
  // Repeated because whether the uploader is busy at the moment of exit is a matter of timing, and
  // a single run could miss the fault.
  for (int start = 0; start < 5; ++start) {
    testing::TempDir dir;
    ProgramRun run = run_program(dir, {"exit-uploading"});
    EXPECT_EQ(run.exit_code, 0) << "start " << start << ": " << run.err;
    EXPECT_EQ(run.out, "stopped") << "start " << start;
    // Any message on standard error counts as a failure, even when the exit code is 0.
    EXPECT_EQ(run.err, "") << "start " << start;
  }
}

}  // namespace
}  // namespace orbel::desktop::diagnostics
