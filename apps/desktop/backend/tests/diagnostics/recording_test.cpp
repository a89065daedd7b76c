#include "diagnostics/recording.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/store.hpp"
#include "diagnostics_test_support.hpp"
#include "orbel/core/base/ids.hpp"

namespace orbel::desktop::diagnostics {
namespace {

using testing::DiagnosticsFixture;
using testing::read_lines;
using testing::read_text;
using testing::write_text;

class RecordingTest : public DiagnosticsFixture {};

TEST_F(RecordingTest, StoresTheEventInTheOutboxAndTheLineFileAndWakesTheUploader) {
  std::string id = record_diagnostic_in(*runtime_, "runtime", "state_lock_poisoned",
                                        DiagnosticSource::NativeCommand, DiagnosticSeverity::Error,
                                        {.user_facing_code = "LOCAL_STATE_UNAVAILABLE"});
  EXPECT_EQ(outbox_ids(), std::vector<std::string>{id});

  auto lines = read_lines(runtime_->line_file_path());
  ASSERT_EQ(lines.size(), 1u);
  auto event = read_diagnostic_event(lines[0]);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->diagnostic_id, id);
  EXPECT_EQ(event->user_facing_code, "LOCAL_STATE_UNAVAILABLE");

  // The stored payload is the same JSON form.
  auto conn = connect();
  auto payload = conn.query_one("SELECT payload FROM diagnostic_outbox", {},
                                [](const storage::Row& row) { return row.column_blob(0); });
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(std::string(payload->begin(), payload->end()), lines[0]);

  EXPECT_EQ(channel_.receiver.try_receive(), WakeWait::Woken);
  EXPECT_EQ(channel_.receiver.try_receive(), WakeWait::TimedOut);
}

TEST_F(RecordingTest, StillAnswersAnIdWhenNothingCanBeStored) {
  std::filesystem::remove(runtime_->database_path());
  std::filesystem::create_directory(runtime_->database_path());  // no database can be opened
  std::filesystem::create_directory(runtime_->line_file_path());  // no line can be written
  std::string stored = record_diagnostic_in(*runtime_, "startup_storage", "sqlite_failure",
                                            DiagnosticSource::NativeBackground,
                                            DiagnosticSeverity::Error);
  EXPECT_TRUE(core::parse_uuid(stored).has_value());
}

// Inserts share one connection between events; a database file replaced or removed under it
// is opened anew, so no event goes to a file that is no longer there.
TEST_F(RecordingTest, EventsReachTheDatabaseFileThatIsThereNow) {
  const std::string first =
      record_diagnostic_in(*runtime_, "runtime", "first_event", DiagnosticSource::NativeBackground,
                           DiagnosticSeverity::Error);
  ASSERT_EQ(outbox_ids(), std::vector<std::string>{first});

  // A fresh store moved over the old file, as a restore of the directory would.
  const std::string replacement = runtime_->database_path() + ".new";
  {
    auto conn = open_diagnostics_connection(replacement);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(create_diagnostics_schema(*conn));
  }
  std::filesystem::rename(replacement, runtime_->database_path());
  std::filesystem::remove(runtime_->database_path() + "-wal");
  std::filesystem::remove(runtime_->database_path() + "-shm");
  const std::string second =
      record_diagnostic_in(*runtime_, "runtime", "second_event", DiagnosticSource::NativeBackground,
                           DiagnosticSeverity::Error);
  EXPECT_EQ(outbox_ids(), std::vector<std::string>{second});

  // Removed: the next insert opens (and so creates) the file again, which has no tables yet.
  std::filesystem::remove(runtime_->database_path());
  const std::string third =
      record_diagnostic_in(*runtime_, "runtime", "third_event", DiagnosticSource::NativeBackground,
                           DiagnosticSeverity::Error);
  EXPECT_TRUE(std::filesystem::exists(runtime_->database_path()));
  {
    auto conn = connect();
    ASSERT_TRUE(create_diagnostics_schema(conn));
  }
  const std::string fourth =
      record_diagnostic_in(*runtime_, "runtime", "fourth_event", DiagnosticSource::NativeBackground,
                           DiagnosticSeverity::Error);
  EXPECT_EQ(outbox_ids(), std::vector<std::string>{fourth});
}

// The line length of `event`, newline included.
std::size_t line_length(const DiagnosticEvent& event) {
  return serialize_diagnostic_event(event).size() + 1;
}

TEST_F(RecordingTest, RotatesOnlyWhenTheLineWouldPassTheByteLimit) {
  struct Case {
    const char* what;
    std::size_t over_by;  // how far the line would take the current file past the limit
    bool rotates;
  } cases[] = {
      {"reaches the limit exactly", 0, false},
      {"one byte past the limit", 1, true},
  };
  for (const Case& c : cases) {
    DiagnosticEvent event = this->event();
    const std::size_t prefill = kLineFileMaxBytes - line_length(event) + c.over_by;
    const std::string current(prefill - 1, 'x');
    write_text(runtime_->line_file_path(), current + "\n");
    write_text(runtime_->previous_line_file_path(), "older previous\n");

    ASSERT_TRUE(append_diagnostics_jsonl(*runtime_, event).has_value()) << c.what;

    const std::string line = serialize_diagnostic_event(event) + "\n";
    if (c.rotates) {
      EXPECT_EQ(read_text(runtime_->previous_line_file_path()), current + "\n") << c.what;
      EXPECT_EQ(read_text(runtime_->line_file_path()), line) << c.what;
    } else {
      EXPECT_EQ(std::filesystem::file_size(runtime_->line_file_path()), kLineFileMaxBytes);
      EXPECT_EQ(read_text(runtime_->line_file_path()), current + "\n" + line) << c.what;
      EXPECT_EQ(read_text(runtime_->previous_line_file_path()), "older previous\n") << c.what;
    }
  }
}

TEST_F(RecordingTest, CreatesAMissingLineFileAndRotatesWithoutAPreviousFile) {
  DiagnosticEvent first = event();
  ASSERT_TRUE(append_diagnostics_jsonl(*runtime_, first).has_value());
  EXPECT_EQ(read_text(runtime_->line_file_path()), serialize_diagnostic_event(first) + "\n");

  write_text(runtime_->line_file_path(), std::string(kLineFileMaxBytes, 'x'));
  ASSERT_TRUE(append_diagnostics_jsonl(*runtime_, first).has_value());
  EXPECT_EQ(std::filesystem::file_size(runtime_->previous_line_file_path()), kLineFileMaxBytes);
}

TEST_F(RecordingTest, LeavesTheCurrentFileAloneWhenThePreviousOneCannotBeDeleted) {
  const std::string current(kLineFileMaxBytes, 'x');
  write_text(runtime_->line_file_path(), current);
  std::filesystem::create_directories(runtime_->previous_line_file_path() + "/kept");

  auto appended = append_diagnostics_jsonl(*runtime_, event());
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(read_text(runtime_->line_file_path()), current);
}

TEST_F(RecordingTest, RefusesALineFileThatIsASymbolicLink) {
  const std::string target = dir_.file("elsewhere.txt");
  write_text(target, "");
  std::filesystem::create_symlink(target, runtime_->line_file_path());
  EXPECT_FALSE(append_diagnostics_jsonl(*runtime_, event()).has_value());
  EXPECT_EQ(read_text(target), "");
}

TEST_F(RecordingTest, ManyThreadsLeaveWholeLinesAndOneRowPerEvent) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 200;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &ids] {
      for (int i = 0; i < kPerThread; ++i) {
        ids[t].push_back(record_diagnostic_in(*runtime_, "worker_" + std::to_string(t),
                                              "event_" + std::to_string(i),
                                              DiagnosticSource::NativeBackground,
                                              DiagnosticSeverity::Error));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string> recorded;
  for (const auto& per_thread : ids) recorded.insert(per_thread.begin(), per_thread.end());
  ASSERT_EQ(recorded.size(), static_cast<std::size_t>(kThreads * kPerThread));

  // The lines span the rotated file and the current one; none may be torn or repeated.
  std::set<std::string> in_lines;
  std::size_t line_count = 0;
  for (const std::string& path : {runtime_->previous_line_file_path(), runtime_->line_file_path()}) {
    for (const std::string& line : read_lines(path)) {
      ++line_count;
      auto event = read_diagnostic_event(line);
      ASSERT_TRUE(event.has_value()) << line;
      in_lines.insert(event->diagnostic_id);
    }
  }
  EXPECT_EQ(line_count, recorded.size());
  EXPECT_EQ(in_lines, recorded);

  auto rows = outbox_ids();
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), recorded);
}

}  // namespace
}  // namespace orbel::desktop::diagnostics
