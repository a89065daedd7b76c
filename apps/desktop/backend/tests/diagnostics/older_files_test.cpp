/*
 * Checks how older diagnostic line files get into the outbox. The cases start with a single line
 * of JSON turned into an event, go on to the reader that cuts a file into lines, and end with the
 * import that joins the two and inserts the storable events. Import results are read back from a
 * real database, so parsing, filtering and retention are tested together. The last fixture runs
 * the same lines through the batched import and through single inserts, and requires equal tables.
 */
#include "diagnostics/older_files_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics/recording.hpp"
#include "diagnostics_test_support.hpp"
#include "orbel/core/crypto/crypto.hpp"

namespace orbel::desktop::diagnostics {
namespace {

using testing::DiagnosticsFixture;
using testing::read_text;
using testing::write_text;

constexpr std::string_view kId = "0190a4c5-7d2e-7a00-8000-000000000001";
constexpr std::string_view kTime = "2025-06-01T08:00:00.000Z";

// Supplies the four required fields under their current keys, so a case is rejected for its extra
// members alone. `members` goes in right before the closing brace and therefore has to start with
// a comma, or be empty.
std::string line_with(std::string_view members) {
  return "{\"diagnosticId\":\"" + std::string(kId) + "\",\"occurredAt\":\"" + std::string(kTime) +
         "\",\"category\":\"startup_storage\",\"eventCode\":\"sqlite_failure\"" +
         std::string(members) + "}";
}

// `timestamp` and `detail` stand in for `occurredAt` and `eventCode`. The time is kept as written,
// without milliseconds being added, and a missing source or severity becomes LegacyImport or
// Error.
TEST(LegacyRecord, ReadsOlderKeysAndFillsMissingSourceAndSeverity) {
  auto event = read_legacy_diagnostic_record(
      R"({"timestamp":"2025-06-01T08:00:00Z","diagnosticId":"0190a4c5-7d2e-7a00-8000-000000000001",)"
      R"("category":"startup_storage","detail":"sqlite_failure"})");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->occurred_at, "2025-06-01T08:00:00Z");
  EXPECT_EQ(event->event_code, "sqlite_failure");
  EXPECT_EQ(event->source, DiagnosticSource::LegacyImport);
  EXPECT_EQ(event->severity, DiagnosticSeverity::Error);
  // Only source and severity get a default; a missing optional field stays empty.
  EXPECT_EQ(event->app_version, std::nullopt);
}

// Reading does not judge values: a status of 700 and a service name with blanks pass through as
// they are. Unknown keys are skipped even when they hold nested values.
TEST(LegacyRecord, CarriesEveryValueOverUnchanged) {
  auto event = read_legacy_diagnostic_record(line_with(
      R"(,"source":"native_panic","severity":"fatal","httpStatus":700,"osVersion":"10.0",)"
      R"("remoteService":"a service name with blanks that no builder would keep","unknown":[1,{}])"));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->source, DiagnosticSource::NativePanic);
  EXPECT_EQ(event->severity, DiagnosticSeverity::Fatal);
  EXPECT_EQ(event->http_status, 700);
  EXPECT_EQ(event->os_version, "10.0");
  EXPECT_EQ(event->remote_service, "a service name with blanks that no builder would keep");
}

TEST(LegacyRecord, PassesOverUnusableLines) {
  // An older key next to its current twin is refused even when it is null, so the reader never has
  // to choose between two values. 65536 is one more than an unsigned 16-bit number holds, and
  // 500.0 is refused for its form although its value is whole.
  struct Case {
    const char* what;
    std::string line;
  } cases[] = {
      {"timestamp beside occurredAt", line_with(R"(,"timestamp":"2025-06-01T08:00:00Z")")},
      {"detail beside eventCode", line_with(R"(,"detail":"x")")},
      {"a key twice", line_with(R"(,"platform":"a","platform":"b")")},
      {"older key given as null beside the current one", line_with(R"(,"timestamp":null)")},
      {"required field null",
       R"({"diagnosticId":null,"occurredAt":"t","category":"c","eventCode":"e"})"},
      {"required field missing", R"({"diagnosticId":"i","occurredAt":"t","category":"c"})"},
      {"wrong type", line_with(R"(,"appVersion":1)")},
      {"unknown source", line_with(R"(,"source":"elsewhere")")},
      {"unknown severity", line_with(R"(,"severity":"warning")")},
      {"httpStatus out of range", line_with(R"(,"httpStatus":65536)")},
      {"httpStatus as float", line_with(R"(,"httpStatus":500.0)")},
      {"text after the object", line_with("") + " x"},
      {"an array", R"(["i","t","c","e"])"},
      {"plain text", "startup failed"},
      {"empty line", ""},
  };
  // The message carries both the description and the line, since the failing assertion is the same
  // source line for each case.
  for (const Case& c : cases) {
    EXPECT_FALSE(read_legacy_diagnostic_record(c.line).has_value()) << c.what << ": " << c.line;
  }
  // The counterpart to the cases above: the bare line is valid and trailing whitespace is allowed.
  // So " x" is refused for the x and not for the blank before it.
  EXPECT_TRUE(read_legacy_diagnostic_record(line_with("") + " \t\r\n").has_value());
}

class LineReaderTest : public ::testing::Test {
 protected:
  // Writes `content` to a file and reads it back through the reader until it answers no more
  // lines. Calls within one test reuse the same path, so each starts by replacing the content.
  std::vector<std::string> lines_of(std::string_view content) {
    const std::string path = dir_.file("lines.jsonl");
    write_text(path, content);
    // The result has two layers: the outer one tells whether opening failed, the inner one whether
    // there was a file to read.
    auto reader = DiagnosticsLineReader::open(path);
    EXPECT_TRUE(reader.has_value() && reader->has_value());
    std::vector<std::string> lines;
    // EXPECT_TRUE records a failure but goes on, so this return keeps the loop from dereferencing
    // a reader that is not there.
    if (!reader || !*reader) return lines;
    while (auto line = (*reader)->next_line()) lines.emplace_back(*line);
    return lines;
  }

  // Declared per fixture object, and gtest builds a new one for each test, so files do not carry
  // over between tests.
  testing::TempDir dir_;
};

TEST_F(LineReaderTest, SplitsOnLineFeedsAndDropsTheirCarriageReturns) {
  const std::string long_line(20'000, 'x');  // spans several buffer fills
  // An empty line in the middle is still a line, and the last one counts without a line feed.
  EXPECT_EQ(lines_of("a\r\nb\n\nlast"), (std::vector<std::string>{"a", "b", "", "last"}));
  // A line feed ends a line and does not begin another: no empty line follows "a".
  EXPECT_EQ(lines_of("a\n"), (std::vector<std::string>{"a"}));
  // A carriage return is dropped only as part of "\r\n"; with no line feed after it, it belongs to
  // the text.
  EXPECT_EQ(lines_of("cr only\r"), (std::vector<std::string>{"cr only\r"}));
  EXPECT_EQ(lines_of(long_line + "\n" + long_line), (std::vector<std::string>{long_line, long_line}));
  EXPECT_EQ(lines_of(""), std::vector<std::string>{});
}

TEST_F(LineReaderTest, PassesOverLinesThatAreNotUtf8AndGoesOn) {
  using Lines = std::vector<std::string>;
  // \xC3 opens a two-byte sequence and "o" cannot continue it, so the whole line is dropped, not
  // just the bad byte.
  EXPECT_EQ(lines_of("one\ntw\xC3o\nthree\n"), (Lines{"one", "three"}));
  EXPECT_EQ(lines_of("\xFF\n\xED\xA0\x80\ntwo"), Lines{"two"});  // a stray byte, a surrogate
  // A record cut inside a character, first ended by the next append, then as the file's end.
  EXPECT_EQ(lines_of("one\n{\"detail\":\"\xE5\x90\n{}\n"), (Lines{"one", "{}"}));
  EXPECT_EQ(lines_of("one\n{\"detail\":\"\xE5\x90"), Lines{"one"});
  // A file whose one line is unusable ends like an empty file, with no line and no error.
  EXPECT_EQ(lines_of("\xE5\x90"), Lines{});
}

// A missing file is a normal answer, a value holding no reader. A symbolic link is an error even
// though its target exists and can be read.
TEST_F(LineReaderTest, AnswersNoReaderForAMissingFileAndAnErrorForALink) {
  auto missing = DiagnosticsLineReader::open(dir_.file("missing.jsonl"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  write_text(dir_.file("target"), "x\n");
  std::filesystem::create_symlink(dir_.file("target"), dir_.file("link.jsonl"));
  EXPECT_FALSE(DiagnosticsLineReader::open(dir_.file("link.jsonl")).has_value());
}

class ImportTest : public DiagnosticsFixture {
 protected:
  // A storable line with id `n`, at `time`, with extra members.
  static std::string line(int n, std::string_view time = kTime, std::string_view members = "") {
    // The fixed part has 24 characters and the padded number 12, which makes 36 plus the
    // terminating null.
    char id[37];
    std::snprintf(id, sizeof id, "0190a4c5-7d2e-7a00-8000-%012d", n);
    return "{\"occurredAt\":\"" + std::string(time) + "\",\"diagnosticId\":\"" + id +
           "\",\"category\":\"c\",\"eventCode\":\"e\"" + std::string(members) + "}\n";
  }
  // Must use the same format as `line`, because expected ids are compared with those read from the
  // outbox.
  static std::string id(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "0190a4c5-7d2e-7a00-8000-%012d", n);
    return text;
  }

  std::expected<void, DiagnosticsImportError> import_both() {
    // The previous file comes first, as its lines are older than those of the current one. Arrival
    // order matters to retention.
    const std::string paths[] = {runtime_->previous_line_file_path(), runtime_->line_file_path()};
    return import_legacy_diagnostics(*runtime_, paths);
  }
};

TEST_F(ImportTest, QueuesStorableLinesOfBothFilesAndPassesOverTheRest) {
  write_text(runtime_->previous_line_file_path(),
             line(1) + "not json\n" + line(2, kTime, R"(,"category":"twice")") +
                 line(3, kTime, R"(,"faultFingerprint":"sha256:)" + std::string(64, 'A') + "\"") +
                 line(4, "yesterday") + "\r\n");
  write_text(runtime_->line_file_path(),
             line(5) + "{\"occurredAt\":\"" + std::string(kTime) + "\",\"diagnosticId\":\"" +
                 id(6) + "\",\"category\":\"a b\",\"eventCode\":\"e\"}\n" +
                 "{\"occurredAt\":\"" + std::string(kTime) + "\",\"diagnosticId\":\"" + id(7) +
                 "\",\"category\":\"c\",\"eventCode\":\"" + std::string(121, 'e') + "\"}\n" +
                 line(8, "2025-06-01T16:00:00+08:00"));
  // Kept to show that the import only reads the files and neither rewrites nor removes them.
  const std::string previous_before = read_text(runtime_->previous_line_file_path());
  const std::string current_before = read_text(runtime_->line_file_path());

  ASSERT_TRUE(import_both().has_value());
  EXPECT_EQ(outbox_ids(), (std::vector<std::string>{id(1), id(5), id(8)}));
  EXPECT_EQ(read_text(runtime_->previous_line_file_path()), previous_before);
  EXPECT_EQ(read_text(runtime_->line_file_path()), current_before);

  // The stored payload is the converted event in the current form.
  auto conn = connect();
  auto payload = conn.query_one("SELECT payload FROM diagnostic_outbox WHERE diagnostic_id = ?1",
                                {id(1)}, [](const storage::Row& row) { return row.column_blob(0); });
  ASSERT_TRUE(payload.has_value());
  auto stored = read_diagnostic_event(std::string(payload->begin(), payload->end()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->source, DiagnosticSource::LegacyImport);

  // A second import adds nothing.
  ASSERT_TRUE(import_both().has_value());
  // The lines are still in the files, so a repeated import meets the same ids again and must
  // ignore those already queued.
  EXPECT_EQ(outbox_rows(), 3);
}

TEST_F(ImportTest, ALineThatIsNotUtf8CostsOnlyItselfAndAMissingPreviousFileNothing) {
  write_text(runtime_->previous_line_file_path(), line(1) + "tw\xC3o\n" + line(2));
  write_text(runtime_->line_file_path(),
             line(3) + "{\"occurredAt\":\"" + std::string(kTime) + "\",\"detail\":\"\xE5\x90\n" +
                 line(4));
  ASSERT_TRUE(import_both().has_value());
  EXPECT_EQ(outbox_ids(), (std::vector<std::string>{id(1), id(2), id(3), id(4)}));

  std::filesystem::remove(runtime_->previous_line_file_path());
  write_text(runtime_->line_file_path(), line(5));
  ASSERT_TRUE(import_both().has_value());
  EXPECT_EQ(outbox_rows(), 5);
}

TEST_F(ImportTest, AFailedInsertStopsTheImportAndKeepsTheCurrentFileOut) {
  write_text(runtime_->previous_line_file_path(), line(1));
  write_text(runtime_->line_file_path(), line(2));
  std::filesystem::remove(runtime_->database_path());
  // A directory in place of the database file makes opening it fail, whatever rights the test runs
  // with.
  std::filesystem::create_directory(runtime_->database_path());
  auto result = import_both();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, DiagnosticsImportError::Kind::Database);

  // Without a usable line the database is never needed.
  write_text(runtime_->previous_line_file_path(), "nothing usable\n");
  // The database path is still a directory here, so success means the import did not touch it.
  write_text(runtime_->line_file_path(), "");
  EXPECT_TRUE(import_both().has_value());
}

TEST_F(ImportTest, AnUnopenableFileStopsTheImport) {
  write_text(dir_.file("target"), line(1));
  // The link points to a storable line, so it is the link itself that is refused.
  std::filesystem::create_symlink(dir_.file("target"), runtime_->previous_line_file_path());
  write_text(runtime_->line_file_path(), line(2));
  auto result = import_both();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, DiagnosticsImportError::Kind::Io);
  EXPECT_EQ(outbox_rows(), 0);
}

// The batched import must leave the outbox exactly as one `insert_diagnostic_outbox` per line
// would, retention included: under the byte limit, which rows survive depends on the order in
// which they arrived, so one retention pass at the end would not do.
class ImportEquivalence : public ::testing::Test {
 protected:
  static std::string id(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "0190a4c5-7d2e-7a00-9000-%012d", n);
    return text;
  }

  // Calls append to `lines_`, so their order is the order of arrival. `padding` fills `osVersion`
  // and so sets the payload size that counts toward the byte limit.
  void add(int n, std::string_view time, std::string_view severity, std::size_t padding) {
    lines_ += "{\"occurredAt\":\"" + std::string(time) + "\",\"diagnosticId\":\"" + id(n) +
              "\",\"category\":\"c\",\"eventCode\":\"e\",\"severity\":\"" +
              std::string(severity) + "\",\"osVersion\":\"" + std::string(padding, 'p') + "\"}\n";
  }

  // The outbox rows, every column, after importing the lines into a store that already holds
  // `queued` small events (newer than every line, so that only the lines compete under the
  // byte limit): batched, or one insert per line.
  std::vector<std::string> outbox_after(bool batched, int queued) const {
    // Each run gets its own directory and a clock set to the same time, so the two results can
    // differ only by the way of importing.
    testing::TempDir dir;
    core::FakeClock clock(testing::test_now());
    auto channel = DiagnosticsWakeChannel::make();
    DiagnosticsRuntime runtime(dir.path(), std::move(channel.sender), clock);
    {
      // The block closes this connection before the import opens the database. One transaction
      // covers the rows, which spares thousands of separate commits.
      auto conn = open_diagnostics_connection(runtime.database_path());
      EXPECT_TRUE(conn.has_value() && create_diagnostics_schema(*conn).has_value());
      auto transaction = conn->transaction(storage::TransactionMode::Immediate);
      EXPECT_TRUE(transaction.has_value());
      static const std::string payload = "x";
      // Every fifth row is fatal, starting with row 0. Their ids begin with "queued-", so they
      // cannot be mistaken for ids of the lines.
      for (int n = 0; n < queued; ++n) {
        EXPECT_TRUE(conn->execute("INSERT INTO diagnostic_outbox (diagnostic_id, occurred_at,"
                                  " severity, payload, payload_bytes) VALUES (?1, ?2, ?3, ?4, 10)",
                                  {"queued-" + std::to_string(n), "2025-05-31T12:00:00.000Z",
                                   n % 5 ? "error" : "fatal",
                                   storage::Blob{core::byte_span(payload)}})
                        .has_value());
      }
      EXPECT_TRUE(transaction->commit().has_value());
    }
    write_text(runtime.line_file_path(), lines_);
    if (batched) {
      const std::string paths[] = {runtime.line_file_path()};
      EXPECT_TRUE(import_legacy_diagnostics(runtime, paths).has_value());
    } else {
      // The reference run: the same reading and the same storable check, but a separate insert,
      // with its own retention, for each event.
      auto reader = DiagnosticsLineReader::open(runtime.line_file_path());
      EXPECT_TRUE(reader.has_value() && reader->has_value());
      while (auto line = (*reader)->next_line()) {
        auto event = read_legacy_diagnostic_record(*line);
        if (event && is_storable_diagnostic_event(*event)) {
          EXPECT_TRUE(insert_diagnostic_outbox(runtime, *event).has_value());
        }
      }
    }
    auto conn = open_diagnostics_connection(runtime.database_path());
    EXPECT_TRUE(conn.has_value());
    // Joins the columns of a row into one text, so comparing two lists of strings compares whole
    // tables. Sorting by id keeps the order of storage out of it.
    auto rows = conn->query_all(
        "SELECT diagnostic_id || ' ' || occurred_at || ' ' || severity || ' ' || payload_bytes"
        " || ' ' || attempt_count || ' ' || next_attempt_at || ' ' || hex(payload)"
        " FROM diagnostic_outbox ORDER BY diagnostic_id",
        {}, [](const storage::Row& row) { return row.column_text(0); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<std::string>{});
  }

  // Imports both ways, checks they agree and answers the ids of `lines` that were kept.
  std::vector<int> kept_after_import(int queued, std::initializer_list<int> line_ids) const {
    const std::vector<std::string> batched = outbox_after(true, queued);
    const std::vector<std::string> one_by_one = outbox_after(false, queued);
    // Compares with EXPECT_TRUE and prints row counts, because EXPECT_EQ would print rows whose
    // hex payloads run to millions of characters.
    EXPECT_TRUE(batched == one_by_one) << batched.size() << " rows against " << one_by_one.size();
    rows_ = batched.size();
    std::vector<int> kept;
    for (int n : line_ids) {
      if (std::any_of(batched.begin(), batched.end(),
                      [&](const std::string& row) { return row.starts_with(id(n)); })) {
        kept.push_back(n);
      }
    }
    return kept;
  }

  std::string lines_;
  mutable std::size_t rows_ = 0;  // rows in the outbox after the last import
};

TEST_F(ImportEquivalence, ArrivalOrderDecidesUnderTheByteLimit) {
  // The limit is 10,485,760 bytes. Events 1 and 2 need 10,600,000, so the older one, 2, goes, and
  // that leaves room for 3. A single pass at the end would instead remove 3 before 2, as 3 is
  // older.
  add(1, "2025-05-31T00:00:00.000Z", "error", 5'000'000);
  add(2, "2025-05-30T00:00:00.000Z", "error", 5'600'000);  // over 10 MiB: evicted on arrival
  add(2, "2025-05-30T00:00:00.000Z", "error", 5'600'000);  // queued and evicted once more
  add(1, "2025-05-31T00:00:00.000Z", "error", 5'000'000);  // already queued: ignored
  add(3, "2025-05-29T00:00:00.000Z", "error", 100);        // older than 2, yet it stays
  add(4, "2025-04-01T00:00:00.000Z", "error", 10);         // past the 30-day cutoff
  add(4, "2025-04-01T00:00:00.000Z", "error", 10);
  // Event 5 is older than 6 but fatal, and errors are evicted first. When 6 brings the total past
  // 11,000,000 bytes, 6 is the one to go.
  add(5, "2025-05-20T00:00:00.000Z", "fatal", 3'000'000);
  add(6, "2025-05-21T00:00:00.000Z", "error", 3'000'000);  // the oldest error when it arrives
  // With 4,990 queued rows and events 1, 3 and 5, these 50 make 5,043, which is 43 too many. Seven
  // of them are fatal (105, 112 and so on to 147), and the other 43 are the oldest errors, so
  // exactly those are evicted.
  for (int n = 100; n < 150; ++n) {  // over 5000 rows with the rows already queued
    add(n, n % 3 == 0 ? "2025-05-24T00:00:00.000Z" : "2025-05-26T00:00:00.000Z",
        n % 7 == 0 ? "fatal" : "error", 10);
  }
  EXPECT_EQ(kept_after_import(4990, {1, 2, 3, 4, 5, 6}), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(rows_, 5000u);
}

// An evicted id must not be remembered as already handled. Event 3 first brings the total to
// 11,000,000 bytes and is evicted. Event 4 then makes 10,600,000 and pushes out 2, leaving
// 6,600,000, so 3 fits when it is offered again.
TEST_F(ImportEquivalence, AnEvictedEventOfferedAgainMayStay) {
  add(1, "2025-05-31T00:00:00.000Z", "error", 6'000'000);
  add(2, "2025-05-15T00:00:00.000Z", "error", 4'000'000);
  add(3, "2025-05-10T00:00:00.000Z", "error", 1'000'000);  // the oldest: evicted on arrival
  add(4, "2025-05-20T00:00:00.000Z", "error", 600'000);    // evicts 2, which frees room
  add(3, "2025-05-10T00:00:00.000Z", "error", 1'000'000);  // now it fits
  EXPECT_EQ(kept_after_import(0, {1, 2, 3, 4}), (std::vector<int>{1, 3, 4}));
}

}  // namespace
}  // namespace orbel::desktop::diagnostics
