#include "diagnostics/recording.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/older_files_internal.hpp"
#include "diagnostics/store.hpp"
#include "diagnostics_test_support.hpp"
#include "orbel/core/base/ids.hpp"

namespace orbel::desktop::diagnostics {
namespace {

using testing::DiagnosticsFixture;
using testing::read_lines;
using testing::read_text;
using testing::write_text;

class RecordingTest : public DiagnosticsFixture {
 protected:
  std::vector<std::string> imported_ids();
};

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
    bool cut;             // the current file ends in a line without its "\n"
    std::size_t over_by;  // how far the line (and the "\n" ending a cut one) would go past
    bool rotates;
  } cases[] = {
      {"reaches the limit exactly", false, 0, false},
      {"one byte past the limit", false, 1, true},
      {"after a cut line, reaches the limit with the line feed that ends it", true, 0, false},
      {"after a cut line, one byte past the limit with that line feed", true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiagnosticEvent event = this->event();
    const std::size_t prefill = kLineFileMaxBytes - line_length(event) + c.over_by - c.cut;
    const std::string current =
        c.cut ? std::string(prefill, 'x') : std::string(prefill - 1, 'x') + "\n";
    write_text(runtime_->line_file_path(), current);
    write_text(runtime_->previous_line_file_path(), "older previous\n");

    ASSERT_TRUE(append_diagnostics_jsonl(*runtime_, event).has_value());

    const std::string line = serialize_diagnostic_event(event) + "\n";
    if (c.rotates) {
      // The cut line goes with the old file; the new one does not start with a stray "\n".
      EXPECT_EQ(read_text(runtime_->previous_line_file_path()), current);
      EXPECT_EQ(read_text(runtime_->line_file_path()), line);
    } else {
      EXPECT_EQ(std::filesystem::file_size(runtime_->line_file_path()), kLineFileMaxBytes);
      EXPECT_EQ(read_text(runtime_->line_file_path()), current + (c.cut ? "\n" : "") + line);
      EXPECT_EQ(read_text(runtime_->previous_line_file_path()), "older previous\n");
    }
  }
}

// What a start reads back from both line files: the ids the import queues in an empty outbox.
std::vector<std::string> RecordingTest::imported_ids() {
  (void)connect().execute("DELETE FROM diagnostic_outbox", {});
  const std::string paths[] = {runtime_->previous_line_file_path(), runtime_->line_file_path()};
  if (auto imported = import_legacy_diagnostics(*runtime_, paths); !imported) {
    ADD_FAILURE() << imported.error().to_string();
  }
  return outbox_ids();
}

std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A record cut short at the end of the file (a full disk, or the process ending during a write)
// is the only one lost: the next record is not glued to it, and both readers go past it.
TEST_F(RecordingTest, ALineLeftWithoutItsEndIsEndedBeforeTheNextRecord) {
  const DiagnosticEvent whole = event("runtime", "whole_event");
  const DiagnosticEvent cut = event("runtime", "cut_event");
  const std::string whole_line = serialize_diagnostic_event(whole) + "\n";
  const std::string cut_json = serialize_diagnostic_event(cut);
  // An older line with a text cut inside a character (here the first two bytes of U+542F).
  const std::string cut_in_utf8 = R"({"timestamp":"2025-06-01T08:00:00Z","detail":")" "\xE5\x90";
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> kept;  // ids still read back besides the new record's
    bool ended;                     // a "\n" has to end the last line first
  } cases[] = {
      {"an empty file", "", {}, false},
      {"whole lines", whole_line, {whole.diagnostic_id}, false},
      {"a record cut in the middle", whole_line + cut_json.substr(0, cut_json.size() / 2),
       {whole.diagnostic_id}, true},
      {"a record cut inside a UTF-8 sequence", whole_line + cut_in_utf8, {whole.diagnostic_id},
       true},
      {"only a cut record", cut_json.substr(0, 40), {}, true},
      {"only a cut UTF-8 sequence", "\xE5\x90", {}, true},
      {"a whole record that lacks only its line feed", whole_line + cut_json,
       {whole.diagnostic_id, cut.diagnostic_id}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(runtime_->line_file_path(), c.content);
    const DiagnosticEvent next = event("startup_storage", "next_start");
    ASSERT_TRUE(append_diagnostics_jsonl(*runtime_, next).has_value());

    EXPECT_EQ(read_text(runtime_->line_file_path()),
              c.content + (c.ended ? "\n" : "") + serialize_diagnostic_event(next) + "\n");
    std::vector<std::string> expected = c.kept;
    expected.push_back(next.diagnostic_id);
    EXPECT_EQ(imported_ids(), sorted(expected));
  }
}

// A write that stops half way leaves the start of its line behind; whatever the next appends
// meet, each record that reached the file whole is read back.
TEST_F(RecordingTest, AWriteThatStopsHalfWayCostsOnlyItsOwnRecord) {
  constexpr std::size_t kWhole = SIZE_MAX;
  constexpr std::size_t kAllButItsLineFeed = SIZE_MAX - 1;
  struct Case {
    const char* what;
    std::vector<std::size_t> kept;  // per append, the bytes that reach the file
    std::vector<int> read_back;     // the appends whose records are read back
  } cases[] = {
      {"stops in the middle of the record", {kWhole, 40, kWhole, kWhole}, {0, 2, 3}},
      {"writes nothing at all", {kWhole, 0, kWhole, kWhole}, {0, 2, 3}},
      {"misses only the line feed", {kWhole, kAllButItsLineFeed, kWhole, kWhole}, {0, 1, 2, 3}},
      {"the disk stays full: the next one writes only the line feed ending the cut line",
       {kWhole, 40, 1, kWhole}, {0, 3}},
      {"the next one stops half way too", {kWhole, 40, 60, kWhole}, {0, 3}},
      {"into a file that is only a cut line", {40, kWhole, kWhole}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(runtime_->line_file_path());
    testing::TearingFs fs;
    std::vector<std::string> ids;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      const DiagnosticEvent appended = event("runtime", "append_" + std::to_string(i));
      ids.push_back(appended.diagnostic_id);
      if (c.kept[i] != kWhole) {
        fs.tear_next_append(c.kept[i] == kAllButItsLineFeed ? line_length(appended) - 1
                                                            : c.kept[i]);
      }
      EXPECT_EQ(append_diagnostics_jsonl(*runtime_, appended, fs).has_value(),
                c.kept[i] == kWhole)
          << "append " << i;
    }
    for (int i : c.read_back) expected.push_back(ids[i]);
    EXPECT_EQ(imported_ids(), sorted(expected));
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
