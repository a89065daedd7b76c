// The real kez-orbel, started headless with temporary XDG directories and driven through its IPC
// socket with orbel-ipc.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "e2e_process.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/database/migrations.hpp"
#include "sources/source_fixtures.hpp"

namespace orbel::e2e {
namespace {

// Runs the built program in a private scratch directory and talks to it as a user's client would.
// Tests follow one of two paths: start() brings the program up, ipc() sends it commands, and a
// signal followed by wait() checks a clean end with code 0; or run_to_end() runs a start that is
// expected to end by itself. Program and client share env_, which is how the client finds this
// instance's socket and no other. Files under app_data() and runtime_ are read directly to check
// what a command or a start left on disk.
class Application : public ::testing::Test {
 protected:
  // The initialisers build on one another: data_ and runtime_ need the path of scratch_, and env_
  // needs both. The performance variables are entered with no value, and a test that wants one
  // assigns it in env_ before starting the program.
  Application()
      : data_(scratch_.path() + "/data"),
        runtime_(scratch_.path() + "/runtime"),
        env_{{"XDG_DATA_HOME", data_},
             {"XDG_RUNTIME_DIR", runtime_},
             {"KEZ_ORBEL_PERFORMANCE_SESSION", std::nullopt},
             {"KEZ_ORBEL_PERFORMANCE_MODE", std::nullopt},
             {"KEZ_ORBEL_PERFORMANCE_OUTPUT", std::nullopt},
             {"KEZ_ORBEL_PERFORMANCE_APP_DATA", std::nullopt}} {
    // The two XDG roots are made here, but not the com.kez.orbel directories inside them. Tests
    // depend on that: one puts a plain file where the data directory belongs, and another checks
    // that a refused start did not create it.
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(runtime_);
  }

  std::string app_data() const { return data_ + "/com.kez.orbel"; }
  std::string socket() const { return runtime_ + "/com.kez.orbel/ipc.sock"; }

  // Starts the application and waits until its IPC socket and main-window token are there.
  std::unique_ptr<Process> start() {
    auto process =
        std::make_unique<Process>(std::vector<std::string>{KEZ_ORBEL_EXECUTABLE}, env_,
                                  scratch_.path());
    // Both files are awaited because a client needs the socket to connect to and the token to name
    // its window. The predicate also ends when the process has died, so a failed start is reported
    // at once with its standard error.
    const bool up = eventually([&] {
      return !process->running() ||
             (file_exists(socket()) && file_exists(runtime_ + "/com.kez.orbel/main.token"));
    });
    // The wait can also end because the process died, so running() is asked again. This check is
    // not fatal, as a function that returns a value cannot use ASSERT; callers that must stop here
    // assert running() themselves.
    EXPECT_TRUE(up && process->running()) << process->stderr_text();
    return process;
  }

  // Blocks until the client has ended. A command that stays pending, such as an export waiting for
  // its dialog, therefore has to be sent from a second thread while the test goes on.
  Output ipc(const std::vector<std::string>& args) {
    std::vector<std::string> command;
    command.reserve(args.size() + 1);
    command.emplace_back(ORBEL_IPC_EXECUTABLE);
    for (const auto& arg : args) command.push_back(arg);
    return run_to_end(std::move(command), env_, scratch_.path());
  }

  // Declared first because the paths below are built from it, and so destroyed last of the four.
  TempDir scratch_;
  std::string data_;
  std::string runtime_;
  Environment env_;
};

TEST_F(Application, StartsHeadlessAnswersOverItsSocketAndEndsOnSigterm) {
  auto app = start();
  ASSERT_TRUE(app->running());
  EXPECT_TRUE(file_exists(app_data()));
  EXPECT_TRUE(file_exists(app_data() + "/client-diagnostics.sqlite3"));

  const Output settings = ipc({"invoke", "get_client_debug_settings", "{}"});
  EXPECT_EQ(settings.code, 0) << settings.out << settings.err;
  // Trailing newlines are cut before an exact comparison: for "null\n" the last other character is
  // at index 3, so four characters are kept. With empty output npos + 1 wraps to 0 and the result
  // is empty. Comparing the whole text also fixes the order of the members.
  EXPECT_EQ(settings.out.substr(0, settings.out.find_last_not_of('\n') + 1),
            R"({"enabled":false,"logPath":")" + app_data() + R"(/model-debug.jsonl"})");

  // A name no window's command list holds is refused before the command table is asked.
  const Output unknown = ipc({"invoke", "no_such_command", "{}"});
  // The client reports a refused command with exit code 1 and puts the error on standard output,
  // which is why the text is looked for in out and not in err.
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.out.find("Command no_such_command not allowed by ACL"), std::string::npos)
      << unknown.out;

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

// Covers the cloud commands without an account: the reading ones answer with a signed_out state,
// the one that would process the outbox fails.
TEST_F(Application, TheCloudLibraryOfAGuestStaysLocal) {
  auto app = start();
  ASSERT_TRUE(app->running());
  auto trimmed = [](const Output& out) {
    return out.out.substr(0, out.out.find_last_not_of('\n') + 1);
  };
  const Output overview = ipc({"invoke", "get_cloud_library_overview", "{}"});
  EXPECT_EQ(overview.code, 0) << overview.out << overview.err;
  EXPECT_EQ(trimmed(overview), R"({"availability":"signed_out","organizations":[],"mirrors":[],)"
                               R"("message":"未登录 Cloud；资料库仍可仅保留在本机"})");
  const Output provision = ipc({"invoke", "provision_cloud_integration", "{}"});
  // Provisioning while signed out is an ordinary answer with created false, not an error.
  EXPECT_EQ(trimmed(provision),
            R"({"availability":"signed_out","created":false,"organizations":[],"message":null})");
  const Output run = ipc({"invoke", "process_cloud_mirror_outbox", "{}"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.out.find("CLOUD_ACCOUNT_UNAVAILABLE"), std::string::npos) << run.out;
  // The tenant id ".." is refused as an invalid request although nobody is signed in, so the form
  // of the id is judged ahead of the missing account.
  const Output listed = ipc({"invoke", "list_cloud_documents", R"({"tenantId":".."})"});
  EXPECT_NE(listed.out.find("CLOUD_REQUEST_INVALID"), std::string::npos) << listed.out;
  const Output queued = ipc(
      {"invoke", "queue_cloud_mirror_upload", R"({"sourceFileId":"missing","tenantId":"org-a"})"});
  // An unknown source file is reported as NOT_FOUND even while signed out, so here too the missing
  // account is not what decides the answer.
  EXPECT_NE(queued.out.find("NOT_FOUND"), std::string::npos) << queued.out;

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

// The inner block ends the first process before the second starts, so the value read at the end
// can only have come from disk. The first run is stopped with SIGINT and the second with SIGTERM,
// and both have to end with code 0.
TEST_F(Application, TheClientDebugSwitchIsWrittenAndReadAtTheNextStart) {
  {
    auto app = start();
    const Output set = ipc({"invoke", "set_client_debug_enabled", R"({"enabled":true})"});
    EXPECT_EQ(set.code, 0) << set.out << set.err;
    EXPECT_NE(set.out.find(R"("enabled":true)"), std::string::npos) << set.out;
    app->signal(SIGINT);
    EXPECT_EQ(app->wait(), 0) << app->stderr_text();
  }
  auto app = start();
  const Output settings = ipc({"invoke", "get_client_debug_settings", "{}"});
  EXPECT_NE(settings.out.find(R"("enabled":true)"), std::string::npos) << settings.out;
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
}

TEST_F(Application, ASecondStartHandsOverAndEnds) {
  auto first = start();
  ASSERT_TRUE(first->running());
  // The second process gets the same env_, hence the same runtime directory as the first, and that
  // is what makes it a second start of one instance. run_to_end() returns because this process
  // hands over and exits instead of serving.
  const Output second = run_to_end({KEZ_ORBEL_EXECUTABLE, "notes.md"}, env_, scratch_.path());
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(first->running());
  // The first instance still serves its window.
  const Output settings = ipc({"invoke", "get_client_debug_settings", "{}"});
  EXPECT_EQ(settings.code, 0) << settings.out << settings.err;
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(Application, APerformanceSamplingVariableStopsStartUp) {
  // One of the four performance variables is set and the other three stay without a value, which
  // is the incomplete combination the message complains about.
  env_["KEZ_ORBEL_PERFORMANCE_MODE"] = "interactive";
  const Output run = run_to_end({KEZ_ORBEL_EXECUTABLE}, env_, scratch_.path());
  EXPECT_EQ(run.code, 101);
  EXPECT_NE(run.err.find("invalid Kez Orbel performance sampling session: performance sampler "
                         "environment is incomplete"),
            std::string::npos)
      << run.err;
  // The missing directory shows that the variables are checked before anything is written to the
  // user's data.
  EXPECT_FALSE(file_exists(app_data()));
}

TEST_F(Application, AnAppDataDirectoryThatCannotBeCreatedStopsStartUp) {
  // A file stands where the directory should be.
  { std::ofstream(app_data()) << "x"; }
  // run_to_end() fits here and start() does not: no socket will appear, and the exit code and
  // standard error of the finished process are what is tested.
  const Output run = run_to_end({KEZ_ORBEL_EXECUTABLE}, env_, scratch_.path());
  EXPECT_EQ(run.code, 101);
  // The start-up diagnostic goes to standard error (no store yet), and the stop carries its id.
  EXPECT_NE(run.err.find(R"("category":"startup_filesystem")"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(R"("eventCode":"app_data_directory_create_failed")"), std::string::npos);
  // The match stops at the colon because the diagnostic id after it differs from run to run.
  EXPECT_NE(run.err.find("Kez Orbel 启动失败（诊断编号："), std::string::npos) << run.err;
}

// The user_version field of an SQLite database file: four big-endian bytes at offset 60 of its
// header.
std::uint32_t sqlite_user_version(const std::string& path) {
  // Returns 0 for a file that is missing or shorter than 64 bytes, since the read then leaves the
  // stream in a failed state.
  std::ifstream in(path, std::ios::binary);
  char header[64] = {};
  in.read(header, sizeof header);
  if (!in) return 0;
  std::uint32_t version = 0;
  // Each round shifts the bytes read so far up by eight bits, so 00 00 01 02 gives 1 * 256 + 2 =
  // 258. The cast matters where char is signed: a byte of 0x80 or more would otherwise be
  // sign-extended and set the upper bits.
  for (int i = 60; i < 64; ++i) version = version << 8 | static_cast<unsigned char>(header[i]);
  return version;
}

// A missing file reads as an empty string, so a caller sees it as a failed comparison and not as
// an exception.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Application, AFirstStartCreatesTheIdentityAndTheGuestProfile) {
  std::string identity;
  std::string manifest;
  {
    auto app = start();
    ASSERT_TRUE(app->running());
    identity = read_text(app_data() + "/installation.json");
    manifest = read_text(app_data() + "/profiles/guest/profile.json");
    // The ids are generated, so the first run checks just the fixed text around them. The exact
    // contents are kept in identity and manifest, declared outside the block, to be compared after
    // the restart.
    EXPECT_TRUE(identity.starts_with(R"({"schema_version":1,"device_id":")")) << identity;
    EXPECT_TRUE(manifest.starts_with(R"({"schema_version":1,"profile_id":")")) << manifest;
    EXPECT_TRUE(manifest.ends_with(R"(","kind":"guest"})")) << manifest;
    EXPECT_EQ(sqlite_user_version(app_data() + "/profiles/guest/workspace.sqlite3"),
              storage::kWorkspaceSchemaVersion);
    EXPECT_TRUE(std::filesystem::is_directory(app_data() + "/profiles/guest/sources"));
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0) << app->stderr_text();
  }
  // The next start keeps both.
  auto app = start();
  // Byte equality with the first run shows that a later start reads these files and does not issue
  // new ids.
  EXPECT_EQ(read_text(app_data() + "/installation.json"), identity);
  EXPECT_EQ(read_text(app_data() + "/profiles/guest/profile.json"), manifest);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
}

TEST_F(Application, ADamagedInstallationIdentityStopsStartUp) {
  // The directory is made by hand and holds nothing but an identity with another schema version
  // and no device id, so this file is the reason the start fails.
  std::filesystem::create_directories(app_data());
  { std::ofstream(app_data() + "/installation.json") << R"({"schema_version":2})"; }
  const Output run = run_to_end({KEZ_ORBEL_EXECUTABLE}, env_, scratch_.path());
  EXPECT_EQ(run.code, 101);
  EXPECT_NE(run.err.find("Kez Orbel 启动失败（诊断编号："), std::string::npos) << run.err;
  // The damaged file has to stay as it was, because replacing it would give the installation a new
  // identity. The guest profile must not have been created either.
  EXPECT_EQ(read_text(app_data() + "/installation.json"), R"({"schema_version":2})");
  EXPECT_FALSE(file_exists(app_data() + "/profiles/guest"));
}

// The answer of a command that must succeed, parsed.
core::JsonValue answer_of(const Output& output) {
  // A failed exit code is recorded but parsing goes on, so one run shows both problems. If the
  // text is not JSON the caller gets a null value. The result is returned by value; a caller that
  // keeps references into it, as with blocks or restored below, must first store it in a named
  // variable.
  EXPECT_EQ(output.code, 0) << output.out << output.err;
  auto value = core::parse_json(output.out);
  if (!value) {
    ADD_FAILURE() << "not JSON: " << output.out;
    return core::JsonValue();
  }
  return std::move(*value);
}

// The member `key` of an object, or null.
const core::JsonValue* member(const core::JsonValue& value, std::string_view key) {
  // The pointer refers into `value` and is valid as long as that value lives unchanged.
  return value.is_object() ? value.as_object().find(key) : nullptr;
}

// Records a failure for a missing member and then returns a shared null value, which is static
// because the returned reference has to outlive the call.
const core::JsonValue& at(const core::JsonValue& value, std::string_view key) {
  static const core::JsonValue none;
  const core::JsonValue* field = member(value, key);
  if (field == nullptr) ADD_FAILURE() << "no member " << key;
  return field != nullptr ? *field : none;
}

// Works like at() for text: a member that is missing or not a string fails the test and yields a
// static empty string. The reference otherwise points into `value`.
const std::string& text_at(const core::JsonValue& value, std::string_view key) {
  const core::JsonValue* field = member(value, key);
  if (field == nullptr || !field->is_string()) {
    ADD_FAILURE() << "no text under " << key;
    static const std::string none;
    return none;
  }
  return field->as_string();
}

// The result includes the surrounding quotes, so callers insert it straight after a colon without
// adding their own. Escaping is left to the writer, which keeps ids, hashes and content valid
// inside the JSON.
std::string json_text(std::string_view text) {
  std::string out;
  core::write_json_string(out, text);
  return out;
}

// Knowledge sources through the running program: a PDF (text through the worker process), a
// DOCX, a PPTX, a Markdown and a text file are uploaded, parsed into chunks, put into the
// library and found by the workspace search.
TEST_F(Application, SourceFilesOfEveryFormatBecomeSearchableChunks) {
  auto app = start();
  ASSERT_TRUE(app->running());
  // One scratch path serves both archives. The braced list below is evaluated from left to right,
  // so the DOCX bytes have been returned before the PPTX is built.
  const std::string zip_scratch = scratch_.path() + "/scratch.zip";
  struct Upload {
    std::string name;
    std::string bytes;
    std::string word;
  };
  // Each search word occurs in one of the five files alone, so a hit carrying that file's id shows
  // that its own text was indexed.
  const std::vector<Upload> uploads = {
      {"report.pdf", desktop::testing::make_pdf({{"alpha quarterly figures"}}), "alpha"},
      {"memo.docx",
       desktop::testing::make_zip(
           {{"word/document.xml",
             desktop::testing::docx_document(desktop::testing::docx_paragraph("Memo", "Heading1") +
                                             desktop::testing::docx_paragraph("bravo memo body"))}},
           zip_scratch),
       "bravo"},
      {"deck.pptx",
       desktop::testing::make_zip(
           {{"ppt/slides/slide1.xml", desktop::testing::pptx_slide({"Deck", "charlie slide"})}},
           zip_scratch),
       "charlie"},
      {"notes.md", "# Notes\n\ndelta markdown\n", "delta"},
      {"plain.txt", "echo plain text\n", "echo"},
  };
  for (const Upload& upload : uploads) {
    const std::string body = scratch_.path() + "/" + upload.name + ".bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the client reads it. The media type is sent empty, so the file name and the
    // bytes are what is left to tell the format.
    std::ofstream(body, std::ios::binary) << desktop::testing::envelope(
        R"({"fileName":")" + upload.name + R"(","mediaType":""})", upload.bytes);
    const core::JsonValue created = answer_of(ipc({"invoke-raw", "create_source_file", body}));
    const std::string id = text_at(created, "id");
    const std::string args = R"({"sourceFileId":)" + json_text(id) + "}";
    const core::JsonValue parsed = answer_of(ipc({"invoke", "parse_source_file", args}));
    ASSERT_EQ(text_at(parsed, "parseStatus"), "ready")
        << upload.name << ": " << core::json_value_to_string(parsed);
    // The answer is not needed, but answer_of() still fails the test if the command did.
    answer_of(ipc({"invoke", "promote_source_file", args}));
    const std::string hits = core::json_value_to_string(
        answer_of(ipc({"invoke", "search_workspace", R"({"query":")" + upload.word + "\"}"})));
    EXPECT_NE(hits.find(id), std::string::npos) << upload.name << ": " << hits;
  }
  // A JSON body is refused before anything is stored, and the program stays up.
  const Output refused = ipc({"invoke", "create_source_file", "{}"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.out.find("INVALID_SOURCE_ENVELOPE"), std::string::npos) << refused.out;
  const core::JsonValue listed = answer_of(ipc({"invoke", "list_workspace_knowledge_sources", "{}"}));
  // The count equals the five uploads, so the refused request above left no sixth source behind.
  EXPECT_EQ(listed.as_array().size(), uploads.size());
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
}

// The children of `parent` now running, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries whose names are not purely digits, such as "self" or "meminfo", are not processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: comm may hold spaces, so read after its last ')'.
    const auto close = line.rfind(')');
    // A process can vanish between the listing and the read; its line is then empty and the entry
    // is skipped.
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    // For "4242 (pdf worker) S 4100 ..." the scan starts after the bracket and reads state S and
    // parent 4100. Zombies are left out because a dead child that has not been reaped is still
    // listed, and a signal to it would count as a successful kill.
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent &&
        state != 'Z') {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// A PDF worker that dies mid-file fails that source alone, with its message; the program goes on.
TEST_F(Application, APdfWorkerKilledMidFileFailsItsSourceAndTheProgramStaysUp) {
  auto app = start();
  ASSERT_TRUE(app->running());
  // 1500 pages of 40 lines make 60,000 lines of text, enough to keep the worker busy while the
  // test looks for it.
  std::vector<std::vector<std::string>> pages(1500);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    for (int line = 0; line < 40; ++line) {
      pages[i].push_back("page " + std::to_string(i) + " line " + std::to_string(line) +
                         " of a long report with many words on every line");
    }
  }
  const std::string body = scratch_.path() + "/long.pdf.bin";
  std::ofstream(body, std::ios::binary) << desktop::testing::envelope(
      R"({"fileName":"long.pdf","mediaType":"application/pdf"})", desktop::testing::make_pdf(pages));
  const std::string id = text_at(answer_of(ipc({"invoke-raw", "create_source_file", body})), "id");
  const std::string args = R"({"sourceFileId":)" + json_text(id) + "}";

  Output parsed;
  // The parse command blocks until the source is done, so it runs beside the test. The thread
  // writes `parsed`, which must not be read before join().
  std::thread parser([&] { parsed = ipc({"invoke", "parse_source_file", args}); });
  bool killed = false;
  // The worker exists only while the file is parsed, hence the polling. SIGKILL cannot be caught,
  // so the worker gets no chance to report an error of its own.
  eventually([&] {
    for (const pid_t child : children_of(app->pid())) killed = ::kill(child, SIGKILL) == 0;
    return killed;
  });
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the whole test program.
  parser.join();
  ASSERT_TRUE(killed) << "no worker was seen: " << parsed.out;
  // answer_of() expects exit code 0 here: the parse command itself succeeds, and the worker's
  // death appears as the status and message of the source.
  const core::JsonValue view = answer_of(parsed);
  EXPECT_EQ(text_at(view, "parseStatus"), "failed") << parsed.out;
  // Killed while it still read the file, or after: the broken pipe or the abnormal exit.
  const std::string& message = text_at(view, "parseError");
  EXPECT_TRUE(message.find("无法向 PDF 解析进程发送文件：") != std::string::npos ||
              message.find("PDF 解析进程超出资源限制或异常退出") != std::string::npos)
      << message;
  ASSERT_TRUE(app->running());
  // A running process alone would not show that it still serves, so one more command has to be
  // answered.
  answer_of(ipc({"invoke", "bootstrap_workspace", "{}"}));
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

// The first user journey: a notebook, a document, an imported Markdown file, block edits guarded
// by content hashes, undo, search, and a restart that keeps all of it.
TEST_F(Application, DocumentsEditedUndoneSearchedAndKeptAcrossARestart) {
  auto app = start();
  ASSERT_TRUE(app->running());

  const core::JsonValue bootstrap = answer_of(ipc({"invoke", "bootstrap_workspace", "{}"}));
  const std::string workspace_id = text_at(at(bootstrap, "workspace"), "id");
  ASSERT_FALSE(workspace_id.empty());

  const core::JsonValue notebook =
      answer_of(ipc({"invoke", "create_notebook", R"({"name":"项目"})"}));
  const std::string notebook_id = text_at(notebook, "id");
  const core::JsonValue plan = answer_of(ipc(
      {"invoke", "create_document", R"({"title":"计划","notebookId":)" + json_text(notebook_id) + "}"}));
  EXPECT_EQ(text_at(plan, "title"), "计划");

  const core::JsonValue imported = answer_of(ipc(
      {"invoke", "import_markdown", R"({"title":"导入","markdown":"# 标题\n\nfirst paragraph\n\nsecond\n"})"}));
  const std::string document_id = text_at(imported, "id");
  // A reference into `imported`, which keeps the state before the edits. The three blocks are the
  // heading, "first paragraph" and "second"; the test edits index 1 and later reuses the original
  // id and hash of index 2.
  const core::JsonArray& blocks = at(imported, "blocks").as_array();
  ASSERT_EQ(blocks.size(), 3u);
  const std::string block_id = text_at(blocks[1], "id");
  const std::string first_hash = text_at(blocks[1], "contentHash");
  EXPECT_EQ(text_at(blocks[1], "content"), "first paragraph");

  // The caller passes the hash it believes the block has. An edit is accepted against the current
  // content, so each call needs the hash from the latest answer.
  auto update = [&](std::string_view content, std::string_view hash) {
    return ipc({"invoke", "update_block",
                R"({"documentId":)" + json_text(document_id) + R"(,"blockId":)" +
                    json_text(block_id) + R"(,"content":)" + json_text(content) +
                    R"(,"expectedHash":)" + json_text(hash) + "}"});
  };
  const core::JsonValue edited = answer_of(update("zebra crossing", first_hash));
  const std::string change_id = text_at(edited, "changeId");
  const core::JsonValue& edited_block = at(at(edited, "document"), "blocks").as_array()[1];
  EXPECT_EQ(text_at(edited_block, "content"), "zebra crossing");

  // Merging the next paragraph onto the edited one with the hash it had before is refused.
  const core::JsonValue& after_edit = at(edited, "document");
  // The second block's own hash and the revision are current, so previousExpectedHash is the one
  // outdated value and must be what causes the refusal. The revision is inserted as a serialised
  // number, without quotes.
  const Output stale = ipc(
      {"invoke", "merge_block_backward",
       R"({"documentId":)" + json_text(document_id) + R"(,"blockId":)" +
           json_text(text_at(blocks[2], "id")) + R"(,"previousBlockId":)" + json_text(block_id) +
           R"(,"currentContent":"second","expectedHash":)" +
           json_text(text_at(blocks[2], "contentHash")) + R"(,"previousExpectedHash":)" +
           json_text(first_hash) + R"(,"expectedRevision":)" +
           core::json_value_to_string(at(after_edit, "revision")) + "}"});
  EXPECT_NE(stale.code, 0);
  EXPECT_NE(stale.out.find("STALE_BLOCK_HASH"), std::string::npos) << stale.out;

  const core::JsonValue hits =
      answer_of(ipc({"invoke", "search_workspace", R"({"query":"zebra"})"}));
  ASSERT_TRUE(hits.is_array());
  bool found = false;
  for (const core::JsonValue& hit : hits.as_array()) {
    found = found || core::json_value_to_string(hit).find(document_id) != std::string::npos;
  }
  EXPECT_TRUE(found) << core::json_value_to_string(hits);

  const core::JsonValue undone = answer_of(
      ipc({"invoke", "undo_change", R"({"documentId":)" + json_text(document_id) +
                                        R"(,"changeId":)" + json_text(change_id) + "}"}));
  // Undo brings back the old content, and the next update takes its hash from this restored block
  // and not from the edit that was undone.
  const core::JsonValue& restored = at(at(undone, "document"), "blocks").as_array()[1];
  EXPECT_EQ(text_at(restored, "content"), "first paragraph");
  answer_of(update("kept after restart", text_at(restored, "contentHash")));

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);

  // The first process must have ended by now. Otherwise this start would hand over to it and exit,
  // as ASecondStartHandsOverAndEnds shows, and nothing would be reloaded from disk.
  auto again = start();
  ASSERT_TRUE(again->running());
  const core::JsonValue reloaded = answer_of(
      ipc({"invoke", "get_document", R"({"documentId":)" + json_text(document_id) + "}"}));
  EXPECT_EQ(text_at(at(reloaded, "blocks").as_array()[1], "content"), "kept after restart");
  const std::string listing = core::json_value_to_string(answer_of(ipc({"invoke", "bootstrap_workspace", "{}"})));
  EXPECT_NE(listing.find(notebook_id), std::string::npos);
  EXPECT_NE(listing.find(text_at(plan, "id")), std::string::npos);
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(), 0);
}

TEST_F(Application, ExportsADocumentAndCapturesANoteThroughTheSocket) {
  auto process = start();
  ASSERT_TRUE(process->running());
  const core::JsonValue imported = answer_of(ipc(
      {"invoke", "import_markdown", R"({"title":"Export me","markdown":"# Plan\n\nfirst draft\n"})"}));
  const std::string document_id = imported.as_object().find("id")->as_string();
  // Turned into text because it is spliced into the export request as a bare JSON number.
  const std::string revision =
      std::to_string(imported.as_object().find("revision")->as_number().as_i64().value());

  // The export waits in its save dialog until the client answers it.
  Output exported;
  std::thread exporter([&] {
    exported = ipc({"invoke", "export_document",
                    R"({"documentId":")" + document_id + R"(","expectedRevision":)" + revision +
                        R"(,"format":"docx"})"});
  });
  // The export runs on another thread, so its dialog appears at some later moment. Matching the
  // proposed file name makes sure that it is this export's dialog before it is answered.
  const bool asked = eventually([&] {
    const Output dialog = ipc({"dialog"});
    return dialog.code == 0 && dialog.out.find("Export me.docx") != std::string::npos;
  });
  const std::string target = scratch_.path() + "/Export me.docx";
  if (asked) ipc({"shell", "dialog-answer", R"({"path":")" + target + R"("})"});
  // As the thread writes `exported` and must not be left joinable, the join comes before the
  // assertions that could leave the test.
  exporter.join();
  ASSERT_TRUE(asked);
  ASSERT_EQ(exported.code, 0) << exported.out << exported.err;
  EXPECT_EQ(exported.out.substr(0, exported.out.find_last_not_of('\n') + 1),
            R"({"status":"saved","fileName":"Export me.docx"})");
  std::ifstream docx(target, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(docx), std::istreambuf_iterator<char>()};
  // A DOCX file is a ZIP archive, and those begin with the letters PK.
  EXPECT_TRUE(bytes.starts_with("PK"));

  // Quick capture: the main window opens it, the page reports ready, the note is saved into the
  // Inbox, a retry is answered from the log, and the main window picks the update up.
  ASSERT_EQ(ipc({"invoke", "open_quick_capture"}).code, 0);
  ASSERT_EQ(ipc({"--window", "quick-capture", "invoke", "quick_capture_renderer_ready"}).code, 0);
  // The same request, with the same captureId, is sent twice: the first is answered "applied", the
  // second "replayed", so a client may repeat a save without adding a second note.
  const std::string capture =
      R"({"captureId":"e2e-1","kind":"todo","content":"call back","capturedAt":"2026-12-16T08:00:00Z"})";
  const core::JsonValue saved =
      answer_of(ipc({"--window", "quick-capture", "invoke", "save_quick_capture", capture}));
  EXPECT_EQ(saved.as_object().find("status")->as_string(), "applied");
  const auto& inbox = saved.as_object().find("document")->as_object();
  EXPECT_EQ(inbox.find("title")->as_string(), "快速记录");
  EXPECT_EQ(inbox.find("blocks")->as_array().back().as_object().find("kind")->as_string(), "todo");
  const core::JsonValue replayed =
      answer_of(ipc({"--window", "quick-capture", "invoke", "save_quick_capture", capture}));
  EXPECT_EQ(replayed.as_object().find("status")->as_string(), "replayed");
  const core::JsonValue update = answer_of(ipc({"invoke", "peek_quick_capture_update"}));
  EXPECT_EQ(update.as_object().find("documentId")->as_string(), inbox.find("id")->as_string());

  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(), 0);
}

// A window's event stream read raw, so that a test knows when it is connected.
class EventStream {
 public:
  // Sends the request by hand and starts the reader last, once the descriptor is ready for it. If
  // the connection fails there is no thread and text_ stays empty, so connected() reports false;
  // the destructor still closes the descriptor.
  EventStream(const std::string& socket, const std::string& token) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most one byte less than the field is copied, so the last byte of the zeroed address
    // remains as terminator.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
    // The token in X-Orbel-Window decides whose events the stream carries. The reply is not
    // parsed: text_ collects the response headers and the events as they arrive.
    const std::string request =
        "GET /events HTTP/1.1\r\nHost: x\r\nX-Orbel-Window: " + token + "\r\n\r\n";
    (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    reader_ = std::thread([this] {
      char buffer[4096];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 100 ms limit lets the loop look at stop_ again on a quiet stream, where a plain
        // recv() would block and the destructor would wait for it.
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        // The lock is taken after recv(), so text() has to wait for an append but not for the
        // network.
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~EventStream() {
    // The order matters: the flag ends the loop, join() waits for it, and only then is the
    // descriptor closed, so the reader cannot poll a number that has been closed or reused.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() {
    // A line that starts with a colon is a comment in an event stream. Its arrival shows that the
    // server is serving this stream, so a test waits for it before causing the event it wants to
    // observe.
    return eventually([&] { return text().find(": connected") != std::string::npos; });
  }
  std::string text() {
    // Returns a copy made under the lock, since the reader may be appending at the same time.
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string text_;
  std::thread reader_;
};

TEST_F(Application, AnotherWindowNeitherSeesNorAnswersMainsDialogNorHearsOfIt) {
  auto process = start();
  ASSERT_TRUE(process->running());
  ASSERT_EQ(ipc({"invoke", "open_quick_capture"}).code, 0);
  // The window's token is read from this file below, so the test waits until it exists.
  ASSERT_TRUE(eventually(
      [&] { return file_exists(runtime_ + "/com.kez.orbel/quick-capture.token"); }));
  const core::JsonValue imported = answer_of(ipc(
      {"invoke", "import_markdown", R"({"title":"Private plan","markdown":"secret\n"})"}));
  const std::string document_id = imported.as_object().find("id")->as_string();
  const std::string revision =
      std::to_string(imported.as_object().find("revision")->as_number().as_i64().value());
  EventStream main_events(socket(), read_text(runtime_ + "/com.kez.orbel/main.token"));
  EventStream quick_events(socket(),
                           read_text(runtime_ + "/com.kez.orbel/quick-capture.token"));
  // Both streams are connected before the export begins. Otherwise the absence of the event on the
  // quick-capture stream could simply mean that it joined too late.
  ASSERT_TRUE(main_events.connected() && quick_events.connected());

  Output exported;
  std::thread exporter([&] {
    exported = ipc({"invoke", "export_document",
                    R"({"documentId":")" + document_id + R"(","expectedRevision":)" + revision +
                        R"(,"format":"docx"})"});
  });
  const bool asked = eventually([&] {
    return ipc({"dialog"}).out.find("Private plan.docx") != std::string::npos;
  });
  // The quick-capture window's token: no dialog to see, none to answer.
  const Output seen = ipc({"--window", "quick-capture", "dialog"});
  // Tried while main's dialog is still open, so the conflict comes from the window that asks and
  // not from a dialog that has already gone.
  const Output answered = ipc({"--window", "quick-capture", "shell", "dialog-answer",
                               R"({"path":")" + scratch_.path() + R"(/stolen.docx"})"});
  // Main then cancels its own dialog, which lets the export return and the thread be joined. Had
  // the other window's answer been accepted, the export would not report "cancelled" below.
  ipc({"shell", "dialog-answer", R"({"cancel":true})"});
  exporter.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(seen.out.substr(0, seen.out.find_last_not_of('\n') + 1), "null") << seen.out;
  EXPECT_EQ(answered.code, 1);
  EXPECT_NE(answered.out.find("IPC_CONFLICT"), std::string::npos) << answered.out;
  EXPECT_EQ(exported.code, 0) << exported.out;
  EXPECT_EQ(exported.out.substr(0, exported.out.find_last_not_of('\n') + 1),
            R"({"status":"cancelled"})");
  EXPECT_FALSE(file_exists(scratch_.path() + "/stolen.docx"));
  // Main's copy of the event is awaited first. Once it has arrived, the checks that the other
  // stream has neither the event nor the document title mean something.
  EXPECT_TRUE(eventually(
      [&] { return main_events.text().find("shell-dialog-opened") != std::string::npos; }));
  EXPECT_EQ(quick_events.text().find("shell-dialog-opened"), std::string::npos)
      << quick_events.text();
  EXPECT_EQ(quick_events.text().find("Private plan"), std::string::npos);
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(), 0);
}

// Modes under `root` that give anyone but the owner a right; empty when there are none.
std::vector<std::string> open_entries(const std::string& root) {
  std::vector<std::string> open;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // status() follows a link and would report the mode of its target, so links are left out.
    if (entry.is_symlink()) continue;
    const auto perms = entry.status().permissions();
    using std::filesystem::perms;
    // The two masks together are octal 077: mode 0600 leaves nothing and passes, while 0604 leaves
    // 04 and is listed.
    if ((perms & (perms::group_all | perms::others_all)) != perms::none) {
      open.push_back(entry.path().string());
    }
  }
  return open;
}

TEST_F(Application, AnOpenDataDirectoryAndEverythingInItBecomeTheUsersAlone) {
  // These directories exist with mode 0777 before the first start, so the program has to tighten
  // what it finds and not just create its own entries privately.
  std::filesystem::create_directories(app_data() + "/profiles");
  std::filesystem::permissions(app_data(), std::filesystem::perms::all);
  std::filesystem::permissions(app_data() + "/profiles", std::filesystem::perms::all);
  {
    auto process = start();
    ASSERT_TRUE(process->running());
    // Files made while it runs: the workspace and diagnostics databases with their journals,
    // the diagnostics log.
    ASSERT_EQ(ipc({"invoke", "import_markdown", R"({"title":"t","markdown":"x\n"})"}).code, 0);
    // SQLite normally removes the journal when the last connection closes, so it has to be looked
    // for while the program runs.
    EXPECT_TRUE(file_exists(app_data() + "/profiles/guest/workspace.sqlite3-wal"));
    // Comparing with an empty list, and not asking for a size, makes a failure print the offending
    // paths.
    EXPECT_EQ(open_entries(app_data()), std::vector<std::string>{});
    EXPECT_EQ(open_entries(runtime_ + "/com.kez.orbel"), std::vector<std::string>{});
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0);
  }
  // Left open by something else between two runs: tightened before the next one uses it.
  std::filesystem::permissions(app_data() + "/profiles/guest/workspace.sqlite3",
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::owner_write |
                                   std::filesystem::perms::others_read);
  auto process = start();
  ASSERT_TRUE(process->running());
  // The database was set to 0604 between the runs, so an empty list here shows that existing files
  // are corrected at start-up as well.
  EXPECT_EQ(open_entries(app_data()), std::vector<std::string>{});
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(), 0);
}

TEST_F(Application, AnotherUsersDatabaseInTheDataDirectoryStopsStartUpNamingIt) {
  // Changing a file's owner to another user needs privileges, so the test is skipped for an
  // ordinary user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  std::filesystem::create_directories(app_data());
  // The name is that of a database the program keeps in this directory itself, so a start would
  // come to use the file.
  const std::string planted = app_data() + "/client-diagnostics.sqlite3";
  { std::ofstream(planted) << ""; }
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  const Output run = run_to_end({KEZ_ORBEL_EXECUTABLE}, env_, scratch_.path());
  EXPECT_EQ(run.code, 101);
  EXPECT_NE(run.err.find(planted + " belongs to uid 65534"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(R"("eventCode":"app_data_directory_create_failed")"), std::string::npos);
  EXPECT_FALSE(file_exists(app_data() + "/profiles")) << "nothing in it was used";
}

TEST_F(Application, AStopWithNothingRunningIsPrompt) {
  auto process = start();
  ASSERT_TRUE(process->running());
  // A client that sent its headers and half a body: nothing runs that the stop must wait for.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket().c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Content-Length promises 100 bytes but the body holds the 9 of {"title": so the server is left
  // waiting for 91 more when the stop arrives.
  const std::string head =
      "POST /ipc/import_markdown HTTP/1.1\r\nHost: x\r\nX-Orbel-Window: " +
      read_text(runtime_ + "/com.kez.orbel/main.token") +
      "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"title\":";
  ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
  // Gives the server time to accept the connection and read the headers, so that the request is
  // really open when the signal comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Taken just before the signal, so that the measured time covers the whole stop; a steady clock
  // is not affected by changes of the system time.
  const auto start_of_stop = std::chrono::steady_clock::now();
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(), 0);
  // Wide, for a loaded machine: the exit grace is 5 s, an idle stop takes a fraction of one.
  EXPECT_LT(std::chrono::steady_clock::now() - start_of_stop, std::chrono::seconds(4));
  ::close(fd);
}

}  // namespace
}  // namespace orbel::e2e
