/*
 * Exercises the client debug switch and the model debug records it controls, against real files in
 * temporary directories. The switch is a small JSON file, read strictly and replaced through a
 * temporary; ClientDebugState keeps its value in memory and, while it is on, appends one JSON line
 * per reply. The two commands sit on top and turn a wrong window, an absent state or a failed save
 * into coded errors. File systems that fail a chosen step show what a failure leaves behind, and
 * sizes around the rotation limit are computed from a measured record.
 */
#include "diagnostics/client_debug.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/base/ids.hpp"
#include "diagnostics_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using orbel::desktop::diagnostics::testing::TempDir;
using orbel::desktop::diagnostics::testing::read_text;
using orbel::desktop::diagnostics::testing::write_text;
using orbel::core::FakeClock;
using orbel::core::FaultInjectingFs;
using orbel::core::FaultMode;
using orbel::core::PosixFs;
using orbel::core::Timestamp;
using orbel::desktop::diagnostics::ClientDebugSettings;
using orbel::desktop::diagnostics::ClientDebugState;
using orbel::desktop::diagnostics::get_client_debug_settings;
using orbel::desktop::diagnostics::kMaxModelDebugFileBytes;
using orbel::desktop::diagnostics::read_client_debug_switch;
using orbel::desktop::diagnostics::read_model_debug_record;
using orbel::desktop::diagnostics::serialize_client_debug_settings;
using orbel::desktop::diagnostics::set_client_debug_enabled;
using orbel::desktop::diagnostics::utf8_lossy;




// Sorted because directory iteration has no fixed order. Comparing the whole list is what exposes
// a temporary file left behind.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

const Timestamp kNow = *Timestamp::from_unix(1'738'311'330, 123'000'000);  // 2025-01-31T08:15:30.123Z

// Tests declare the fixture before the state built from it, so the state is destroyed first, while
// the directory, file system and clock it was given still exist.
struct Fixture {
  TempDir dir;
  PosixFs posix;
  FakeClock clock{kNow};

  // The switch is passed in directly and no settings file is written, so a test can start switched
  // on in an empty directory.
  std::unique_ptr<ClientDebugState> state(bool enabled = true) {
    return std::make_unique<ClientDebugState>(dir / "client-debug-settings.json",
                                              dir / "model-debug.jsonl", enabled, posix, clock);
  }
};

TEST(ClientDebugSettingsFile, OnlyAnExactSmallRegularFileSwitchesOn) {
  const std::string on = R"({"schemaVersion":1,"enabled":true})";
  // The size must be at least the text's length, or the unsigned subtraction wraps. Trailing
  // spaces are legal JSON, so the 1,024 and 1,025 byte cases differ in size alone.
  auto padded = [](std::string text, std::size_t size) {
    text.append(size - text.size(), ' ');
    return text;
  };
  struct Case {
    const char* what;
    std::string content;
    bool enabled;
  };
  const Case cases[] = {
      {"as written", on, true},
      {"members in the other order", R"({"enabled":true,"schemaVersion":1})", true},
      {"switched off", R"({"schemaVersion":1,"enabled":false})", false},
      {"1,024 bytes", padded(on, 1024), true},
      {"1,025 bytes", padded(on, 1025), false},
      {"an extra member", R"({"schemaVersion":1,"enabled":true,"verbose":true})", false},
      {"no schemaVersion", R"({"enabled":true})", false},
      {"no enabled", R"({"schemaVersion":1})", false},
      {"schema version 2", R"({"schemaVersion":2,"enabled":true})", false},
      {"schema version 0", R"({"schemaVersion":0,"enabled":true})", false},
      {"schema version 256", R"({"schemaVersion":256,"enabled":true})", false},
      {"a schema version as text", R"({"schemaVersion":"1","enabled":true})", false},
      {"enabled as text", R"({"schemaVersion":1,"enabled":"true"})", false},
      {"enabled given twice", R"({"schemaVersion":1,"enabled":false,"enabled":true})", false},
      {"not JSON", "enabled", false},
      {"empty", "", false},
      {"the positional form", "[1,true]", true},
      {"the positional form, spaced", " [ 1 , true ] ", true},
      {"the positional form switched off", "[1,false]", false},
      {"the positional form of schema version 2", "[2,true]", false},
      {"the positional form without enabled", "[1]", false},
      {"the positional form with an extra element", "[1,true,true]", false},
      {"the positional form in the other order", "[true,1]", false},
      {"an empty array", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case keeps one case's file from answering for the next.
    TempDir dir;
    write_text(dir / "client-debug-settings.json", c.content);
    EXPECT_EQ(read_client_debug_switch(dir / "client-debug-settings.json"), c.enabled);
  }
}

// The odd entries take turns at one path, so each is removed before the next is made; otherwise
// the following mkdir, symlink or mkfifo would fail because the name exists.
TEST(ClientDebugSettingsFile, MissingDirectoriesLinksAndPipesAreOff) {
  TempDir dir;
  const std::string path = dir / "client-debug-settings.json";
  EXPECT_FALSE(read_client_debug_switch(path));

  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(read_client_debug_switch(path));
  ASSERT_EQ(::rmdir(path.c_str()), 0);

  // The link points to a valid file that says enabled, so the answer false can come only from
  // refusing the link itself.
  write_text(dir / "real.json", R"({"schemaVersion":1,"enabled":true})");
  ASSERT_EQ(::symlink((dir / "real.json").c_str(), path.c_str()), 0);
  EXPECT_FALSE(read_client_debug_switch(path));
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // Nothing opens the writing end, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(read_client_debug_switch(path));  // and does not block on the pipe
}

TEST(ClientDebugState, LoadReadsTheSwitchAndNamesTheFiles) {
  TempDir dir;
  PosixFs posix;
  FakeClock clock;
  // With no settings file yet, load answers a usable state that is switched off, and derives the
  // three paths from the directory alone.
  auto off = ClientDebugState::load(dir.path(), posix, clock);
  EXPECT_FALSE(off->enabled());
  EXPECT_EQ(off->settings_path(), dir / "client-debug-settings.json");
  EXPECT_EQ(off->record_path(), dir / "model-debug.jsonl");
  EXPECT_EQ(off->previous_record_path(), dir / "model-debug.previous.jsonl");

  write_text(dir / "client-debug-settings.json", R"({"schemaVersion":1,"enabled":true})");
  EXPECT_TRUE(ClientDebugState::load(dir.path(), posix, clock)->enabled());
}

TEST(ClientDebugState, SwitchingWritesTheExactFileAndLeavesNoTemporary) {
  Fixture f;
  auto state = f.state(false);
  ASSERT_TRUE(state->set_enabled(true).has_value());
  EXPECT_TRUE(state->enabled());
  EXPECT_EQ(read_text(f.dir / "client-debug-settings.json"), R"({"schemaVersion":1,"enabled":true})");
  // The settings file is the sole entry: the temporary has been renamed away, and switching on
  // does not create a record file by itself.
  EXPECT_EQ(entries(f.dir.path()), std::vector<std::string>{"client-debug-settings.json"});
  EXPECT_TRUE(read_client_debug_switch(state->settings_path()));

  ASSERT_TRUE(state->set_enabled(false).has_value());
  EXPECT_FALSE(state->enabled());
  EXPECT_EQ(read_text(f.dir / "client-debug-settings.json"),
            R"({"schemaVersion":1,"enabled":false})");
  EXPECT_EQ(entries(f.dir.path()), std::vector<std::string>{"client-debug-settings.json"});
}

TEST(ClientDebugState, AFailedWriteKeepsTheSwitchAndRemovesTheTemporary) {
  // Learn the steps of one change, then fail each in turn.
  std::uint64_t steps = 0;
  std::vector<std::string> names;
  {
    TempDir dir;
    PosixFs posix;
    FaultInjectingFs faulty(posix);
    FakeClock clock;
    ClientDebugState state(dir / "client-debug-settings.json", dir / "model-debug.jsonl", false,
                           faulty, clock);
    // Resetting after the state is built makes step 1 the first operation of set_enabled, whatever
    // the constructor did.
    faulty.reset();
    ASSERT_TRUE(state.set_enabled(true).has_value());
    steps = faulty.steps();
    for (const auto& step : faulty.trace()) names.push_back(step.operation);
  }
  // The order carries the guarantee: the bytes are synced before the rename puts them under the
  // real name, and the directory is flushed last so that the rename itself survives a crash.
  EXPECT_EQ(names, (std::vector<std::string>{"create", "append", "sync", "close", "rename",
                                             "sync_dir"}));
  // Steps count from 1 and the names from 0, hence step - 1: step 1 fails "create", step 5
  // "rename" and step 6 "sync_dir".
  for (std::uint64_t step = 1; step <= steps; ++step) {
    SCOPED_TRACE(names[step - 1]);
    TempDir dir;
    PosixFs posix;
    FaultInjectingFs faulty(posix);
    FakeClock clock;
    // Written past the faulty file system, so preparing the old value uses up no step.
    write_text(dir / "client-debug-settings.json", R"({"schemaVersion":1,"enabled":false})");
    ClientDebugState state(dir / "client-debug-settings.json", dir / "model-debug.jsonl", false,
                           faulty, clock);
    faulty.fail_at(step);
    EXPECT_FALSE(state.set_enabled(true).has_value());
    // Memory changes only after the whole write succeeds. After a failed "sync_dir" the two
    // therefore disagree: this stays false while the file already reads true.
    EXPECT_FALSE(state.enabled());
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"client-debug-settings.json"});
    // Only when the directory flush alone failed does the file already hold the new value.
    const bool renamed = names[step - 1] == "sync_dir";
    EXPECT_EQ(read_client_debug_switch(dir / "client-debug-settings.json"), renamed);
  }
}

// Two gates are checked apart: a window label other than exactly "main" is forbidden even with a
// working state, and the right label with no state is answered as unavailable. "Main" shows that
// the comparison is case-sensitive.
TEST(ClientDebugCommands, OnlyTheMainWindowAndOnlyOnceReady) {
  Fixture f;
  auto state = f.state(false);
  for (const char* label : {"quick-capture", "document-export-1", "Main", ""}) {
    SCOPED_TRACE(label);
    // Both calls run while the list is built, before the loop body, so the attempt to switch on
    // has been made by the time the state is checked below.
    for (auto answer : {get_client_debug_settings(state.get(), label),
                        set_client_debug_enabled(state.get(), label, true)}) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().code, "CLIENT_DEBUG_FORBIDDEN");
      EXPECT_EQ(answer.error().message, "当前窗口不能修改调试设置");
      EXPECT_EQ(answer.error().diagnostic_id, std::nullopt);
    }
  }
  EXPECT_FALSE(state->enabled());
  EXPECT_FALSE(fs::exists(state->settings_path()));

  for (auto answer : {get_client_debug_settings(nullptr, "main"),
                      set_client_debug_enabled(nullptr, "main", true)}) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, "CLIENT_DEBUG_UNAVAILABLE");
    ASSERT_TRUE(answer.error().diagnostic_id.has_value());
    // The id differs from call to call, so the message is compared with the id of the same answer,
    // which proves that the two fields agree.
    EXPECT_TRUE(orbel::core::parse_uuid(*answer.error().diagnostic_id).has_value());
    EXPECT_EQ(answer.error().message,
              "客户端调试设置尚未就绪（诊断编号：" + *answer.error().diagnostic_id + "）");
  }

  auto changed = set_client_debug_enabled(state.get(), "main", true);
  ASSERT_TRUE(changed.has_value());
  // The path handed to the client is that of the records, not that of the settings file.
  EXPECT_EQ(*changed, (ClientDebugSettings{true, f.dir / "model-debug.jsonl"}));
  auto read = get_client_debug_settings(state.get(), "main");
  ASSERT_TRUE(read.has_value());
  // In the expected text the slash binds tighter than the plus, so the path is joined first and
  // then placed between the two literals.
  EXPECT_EQ(serialize_client_debug_settings(*read),
            R"({"enabled":true,"logPath":")" + f.dir / "model-debug.jsonl" + R"("})");
}

TEST(ClientDebugCommands, AFailedSaveAnswersTheSettingsErrorWithADiagnostic) {
  TempDir dir;
  PosixFs posix;
  FaultInjectingFs faulty(posix);
  FakeClock clock;
  ClientDebugState state(dir / "client-debug-settings.json", dir / "model-debug.jsonl", false,
                         faulty, clock);
  // Counted as in the trace above: create 1, append 2, sync 3, close 4, rename 5.
  faulty.fail_at(5);  // the rename
  auto answer = set_client_debug_enabled(&state, "main", true);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, "CLIENT_DEBUG_SETTINGS_ERROR");
  ASSERT_TRUE(answer.error().diagnostic_id.has_value());
  EXPECT_EQ(answer.error().message,
            "无法保存客户端调试设置（诊断编号：" + *answer.error().diagnostic_id + "）");
  // A failed save leaves the switch as it was, so the error and a later read of the settings tell
  // the same story.
  EXPECT_FALSE(state.enabled());
}

// An unfinished sequence becomes one replacement as long as its bytes could begin a valid
// character. E5 BC could, so it gives one; after E0 the byte 80 is not allowed, so E0 and 80 give
// one each.
TEST(ClientDebugSettingsAnswer, PathBytesThatAreNotUtf8BecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The three UTF-8 bytes of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"/home/ana/model-debug.jsonl", "/home/ana/model-debug.jsonl"},
      {"/home/\xE5\xBC\xA0/x", "/home/\xE5\xBC\xA0/x"},
      {"/a\xFF/x", "/a" + r + "/x"},
      {"/a\xC3", "/a" + r},                     // cut short by the end
      {"/a\xE5\xBC/x", "/a" + r + "/x"},         // a maximal start is one replacement
      {"/a\xE0\x80/x", "/a" + r + r + "/x"},     // overlong start: each byte replaced
      {"/a\xED\xA0\x80/x", "/a" + r + r + r + "/x"},  // a surrogate
      {"/a\xF4\x90\x80\x80", "/a" + r + r + r + r},   // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

// ---- Model debug records ----

TEST(ModelDebugRecords, NothingIsWrittenWhileTheSwitchIsOff) {
  Fixture f;
  auto state = f.state(false);
  // No id means that nothing was recorded; the file is not even created.
  EXPECT_EQ(state->record_model_debug_response("answerInContext", "c-1", "s-1", "{}"),
            std::nullopt);
  EXPECT_FALSE(fs::exists(state->record_path()));
}

// Writes all replies first and reads the file back afterwards, so line i must belong to call i. A
// valid UTF-8 body is stored as it is, an empty one included; anything else is stored as base64.
TEST(ModelDebugRecords, OneLinePerReplyWithItsEncoding) {
  Fixture f;
  auto state = f.state(true);
  struct Case {
    std::string body;
    std::optional<std::string> server_id;
    std::string encoding;
    std::string stored;
  };
  // The length is given because the text contains a zero byte: without it the string would end
  // after FF and lose the last two bytes. FF is what makes it invalid UTF-8.
  const std::string invalid = std::string("ok\xFF\x00z", 5);
  const Case cases[] = {
      {R"({"answer":"你好"})", "srv-9", "utf8", R"({"answer":"你好"})"},
      {"", std::nullopt, "utf8", ""},
      {invalid, std::nullopt, "base64",
       orbel::core::base64_encode(orbel::core::byte_span(invalid))},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    // The optional string is turned into an optional view by hand; the view points into cases,
    // which outlives the call.
    auto id = state->record_model_debug_response(
        "routeDocumentIntent", "client-1",
        c.server_id ? std::optional<std::string_view>(*c.server_id) : std::nullopt, c.body);
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
  }
  std::istringstream lines(read_text(state->record_path()));
  std::string line;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(std::getline(lines, line));
    auto record = read_model_debug_record(line);
    ASSERT_TRUE(record.has_value()) << record.error().to_string();
    EXPECT_EQ(record->timestamp, "2025-01-31T08:15:30.123Z");
    EXPECT_EQ(record->record_id, ids[i]);
    EXPECT_EQ(orbel::core::parse_uuid(ids[i])->version(), 7u);
    EXPECT_EQ(record->operation, "routeDocumentIntent");
    EXPECT_EQ(record->client_request_id, "client-1");
    EXPECT_EQ(record->server_request_id, cases[i].server_id);
    EXPECT_EQ(record->response_encoding, cases[i].encoding);
    EXPECT_EQ(record->response_body, cases[i].stored);
    // Without a server id the member is left out of the line altogether, not written as null.
    EXPECT_EQ(line.find("serverRequestId") != std::string::npos, cases[i].server_id.has_value());
  }
  // No fourth line: a reply adds exactly one, and the line feed ending the last record opens no
  // empty record.
  EXPECT_FALSE(std::getline(lines, line));
  // Thirteen characters cover the brace, the quoted name and the colon, which pins timestamp as
  // the first member.
  EXPECT_EQ(read_text(state->record_path()).substr(0, 13), R"({"timestamp":)");
}

// The line length of a record of operation "op" and client id "c" with an all-'a' body of
// `body_size` bytes: a fixed part plus the body, since ids and times have fixed lengths.
std::size_t line_size_for(std::size_t body_size) {
  // Measures a real record with an empty body, line feed included. Adding the body size is right
  // only for bytes stored unescaped, such as the letter a or the braces of "{}".
  TempDir dir;
  PosixFs posix;
  FakeClock clock(kNow);
  ClientDebugState scratch(dir / "s.json", dir / "m.jsonl", true, posix, clock);
  (void)scratch.record_model_debug_response("op", "c", std::nullopt, "");
  return fs::file_size(dir / "m.jsonl") + body_size;
}

// Rotation is due when existing bytes, the line feed that ends a cut line, and the new line
// together exceed the limit. With a cut line, max - 501 + 1 + 500 is exactly max and stays; max -
// 500 + 1 + 500 is max + 1 and rotates.
TEST(ModelDebugRecords, RotationHappensAtTheExactLimit) {
  struct Case {
    const char* what;
    std::uint64_t existing;  // bytes already in model-debug.jsonl
    bool cut;                // its last line lacks its line feed
    std::uint64_t line;      // the new line, its line feed included
    bool rotates;
  };
  const std::uint64_t max = kMaxModelDebugFileBytes;
  const Case cases[] = {
      {"a full-size line into an empty file", 0, false, max, false},
      {"a full-size line after one byte", 1, false, max, true},
      {"filling the file exactly", max - 500, false, 500, false},
      {"one byte past the limit", max - 500, false, 501, true},
      {"after a cut line, filling the file exactly with the line feed ending it", max - 501, true,
       500, false},
      {"after a cut line, one byte past the limit with that line feed", max - 500, true, 500,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto state = f.state(true);
    // The body is whatever remains after the fixed part. The line sizes in the table must not be
    // smaller than that part, or this unsigned subtraction wraps.
    const std::size_t body = c.line - line_size_for(0);
    // A marker in the previous generation: it survives if nothing rotates and is replaced if
    // something does.
    write_text(state->previous_record_path(), "older generation");
    if (c.existing > 0) {
      // Both forms hold exactly c.existing bytes; the uncut one gives up one x for its line feed,
      // so for 1 it is just a line feed.
      write_text(state->record_path(),
                 c.cut ? std::string(c.existing, 'x') : std::string(c.existing - 1, 'x') + "\n");
    }

    auto id = state->record_model_debug_response("op", "c", std::nullopt, std::string(body, 'a'));
    ASSERT_TRUE(id.has_value());
    if (c.rotates) {
      // The old file moves over unchanged, even with a cut last line: the line feed that would
      // have ended it is not added when rotating.
      EXPECT_EQ(fs::file_size(state->previous_record_path()), c.existing);
      EXPECT_EQ(fs::file_size(state->record_path()), c.line);
      EXPECT_EQ(read_text(state->record_path()).front(), '{');
    } else {
      EXPECT_EQ(read_text(state->previous_record_path()), "older generation");
      // The bool counts as 0 or 1, so the one extra line feed after a cut line is part of the sum.
      EXPECT_EQ(fs::file_size(state->record_path()), c.existing + c.cut + c.line);
      // Reads one byte, or two after a cut line, from where the old content ended: the new record
      // must begin there, behind the added line feed if one was needed.
      EXPECT_EQ(read_text(state->record_path()).substr(c.existing, c.cut + 1), c.cut ? "\n{" : "{");
    }
  }
}

// A record cut short by a full disk, or left so by a crash, costs only itself.
TEST(ModelDebugRecords, ARecordNeverContinuesALineCutShort) {
  Fixture f;
  orbel::desktop::diagnostics::testing::TearingFs tearing;
  ClientDebugState state(f.dir / "client-debug-settings.json", f.dir / "model-debug.jsonl", true,
                         tearing, f.clock);
  // The leftover has no line feed and stops after two bytes of a three-byte character, as a crash
  // in mid-write could leave it.
  write_text(state.record_path(), R"({"timestamp":"2025-01-31T08:15:30.123Z","body":")" "\xE5\x90");
  std::vector<std::optional<std::string>> ids;
  ids.push_back(state.record_model_debug_response("op", "after-crash", std::nullopt, "one"));
  // Armed for the next append alone: the second record returns no id, while the third is written
  // normally again.
  tearing.tear_next_append(30);
  ids.push_back(state.record_model_debug_response("op", "cut", std::nullopt, "two"));
  ids.push_back(state.record_model_debug_response("op", "after-cut", std::nullopt, "three"));
  EXPECT_TRUE(ids[0].has_value());
  EXPECT_EQ(ids[1], std::nullopt);
  EXPECT_TRUE(ids[2].has_value());

  std::istringstream lines(read_text(state.record_path()));
  std::string line;
  std::vector<std::string> read_back;
  while (std::getline(lines, line)) {
    // Fragments do not parse and are skipped. A record glued to one would be skipped with it, so
    // finding both ids shows that each whole record began on its own line.
    if (auto record = read_model_debug_record(line)) read_back.push_back(record->record_id);
  }
  EXPECT_EQ(read_back, (std::vector<std::string>{*ids[0], *ids[2]}));
}

TEST(ModelDebugRecords, TooLargeRecordsAndForeignFilesAreRefusedOrDropped) {
  {
    SCOPED_TRACE("a line one byte over the limit is not written");
    Fixture f;
    auto state = f.state(true);
    // Added to the fixed part this gives a line of exactly max + 1 bytes, which could not fit even
    // into an empty file.
    const std::size_t body = kMaxModelDebugFileBytes + 1 - line_size_for(0);
    write_text(state->record_path(), "keep");
    EXPECT_EQ(state->record_model_debug_response("op", "c", std::nullopt, std::string(body, 'a')),
              std::nullopt);
    // The refusal comes before any change: "keep" has no line feed, yet not even that is added,
    // and nothing rotates.
    EXPECT_EQ(read_text(state->record_path()), "keep");
    EXPECT_FALSE(fs::exists(state->previous_record_path()));
  }
  {
    SCOPED_TRACE("a current file already over the limit is deleted, not kept");
    Fixture f;
    auto state = f.state(true);
    write_text(state->previous_record_path(), "older generation");
    // Moving this file would leave a previous generation above the limit, so it is dropped. The
    // older generation goes as well, and the new record starts a fresh file.
    write_text(state->record_path(), std::string(kMaxModelDebugFileBytes + 10, 'x'));
    ASSERT_TRUE(state->record_model_debug_response("op", "c", std::nullopt, "{}").has_value());
    EXPECT_FALSE(fs::exists(state->previous_record_path()));
    EXPECT_EQ(fs::file_size(state->record_path()), line_size_for(2));
  }
}

TEST(ModelDebugRecords, PathsThatAreNotRegularFilesRecordNothing) {
  struct Case {
    const char* what;
    bool previous;  // the odd entry is at the previous generation's path (and rotation is due)
    bool link;      // a symbolic link; else a directory
  };
  const Case cases[] = {
      {"current is a directory", false, false},
      {"current is a link", false, true},
      {"previous is a directory", true, false},
      {"previous is a link", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto state = f.state(true);
    const std::string odd = c.previous ? state->previous_record_path() : state->record_path();
    if (c.link) {
      write_text(f.dir / "target", "target");
      ASSERT_EQ(::symlink((f.dir / "target").c_str(), odd.c_str()), 0);
    } else {
      ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
    }
    // A current file of exactly the limit makes rotation due for whatever record comes next, so
    // the odd entry at the previous path is really reached.
    if (c.previous) write_text(state->record_path(), std::string(kMaxModelDebugFileBytes, 'x'));
    EXPECT_EQ(state->record_model_debug_response("op", "c", std::nullopt, "{}"), std::nullopt);
    if (c.previous) {
      // When the old file cannot be moved aside it stays whole; losing the new record is preferred
      // to losing those already there.
      EXPECT_EQ(fs::file_size(state->record_path()), kMaxModelDebugFileBytes);
    }
    if (c.link) {
      // An unchanged target shows that neither writing nor rotating went through the link.
      EXPECT_EQ(read_text(f.dir / "target"), "target");
    }
  }
}

TEST(ModelDebugRecords, TurningTheSwitchOffKeepsTheFilesAndStopsRecording) {
  Fixture f;
  auto state = f.state(true);
  ASSERT_TRUE(state->record_model_debug_response("op", "c", std::nullopt, "one").has_value());
  const std::string before = read_text(state->record_path());
  ASSERT_TRUE(state->set_enabled(false).has_value());
  // The same state object is used throughout, so the change takes effect at once, without loading
  // the settings again.
  EXPECT_EQ(state->record_model_debug_response("op", "c", std::nullopt, "two"), std::nullopt);
  EXPECT_EQ(read_text(state->record_path()), before);
}

// Eight threads add 50 records each through one shared state. Only the current file is read back,
// so all 400 lines have to fit in it without a rotation.
TEST(ModelDebugRecords, ConcurrentRecordsStayWholeLines) {
  Fixture f;
  auto state = f.state(true);
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the state can
    // be shared by reference since the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        (void)state->record_model_debug_response("documentAgentLoop", std::to_string(t),
                                                 std::nullopt, std::string(1000, 'a' + t));
      }
    });
  }
  // Joining before reading ensures that every append has finished; destroying a thread that is
  // still joinable would end the process.
  for (auto& thread : threads) thread.join();
  std::istringstream lines(read_text(state->record_path()));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    auto record = read_model_debug_record(line);
    ASSERT_TRUE(record.has_value()) << record.error().to_string();
    // Client id and letter come from the same number: thread 3 writes a thousand d's, so a body
    // mixed from two threads cannot match.
    EXPECT_EQ(record->response_body,
              std::string(1000, static_cast<char>('a' + std::stoi(record->client_request_id))));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
