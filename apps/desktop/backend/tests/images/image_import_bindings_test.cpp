// The picture and Markdown import commands through the dispatcher: argument decoding, the
// managed states they need and the JSON of their answers.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>

#include "app/command_table.hpp"
#include "app/run.hpp"
#include "images/image_fixtures.hpp"
#include "markdown_import/pending_markdown.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "shared/commands_test_support.hpp"

namespace orbel::desktop {

// The clock the databases of these tests are opened with.
const core::SystemClock kTestClock{};

namespace {

// The application as start-up assembles it, with scripted dialogs and an AppState on a
// workspace in a temporary directory.
class BindingApp {
 public:
  // The order of the steps matters. The app is assembled first, then run on a thread of its own,
  // and AppState is handed over only once the app reports that it is ready. When the constructor
  // returns, a test can dispatch commands at once.
  BindingApp() : dialogs_(std::make_shared<shell::ScriptedDialogProvider>()) {
    app::RunOptions options;
    options.generate_context = testing::test_context;
    options.args = std::vector<std::string>{"kez-orbel"};
    options.cwd = "/";
    // Each lookup answers null, so no variable of the machine running the test reaches start-up
    // through this hook.
    options.env = [](const char*) -> const char* { return nullptr; };
    options.single_instance.directory = dir_.path();
    // A no-op in place of a real exit: ending the process here would take the whole test binary
    // with it.
    options.single_instance.exit_process = [](int) {};
    options.hold_data_directory = false;
    options.ipc_socket.reset();
    options.dialogs = dialogs_;
    // Start-up's own set-up step is left empty and succeeds. The state the commands need is
    // managed by hand below, on the temporary workspace.
    options.setup = [](shell::App&) -> std::expected<void, app::StartupError> { return {}; };
    options.runtime.workers = 2;
    auto built = app::assemble_application(std::move(options));
    if (!built) {
      ADD_FAILURE() << built.error().text;
      std::abort();
    }
    app_ = std::move(*built);
    // run() does not return until the app exits, so it gets its own thread. The future is kept for
    // the destructor, which waits on it.
    result_ = std::async(std::launch::async, [this] { return app_->run(); });
    EXPECT_TRUE(app_->wait_until_ready());

    auto repository =
        storage::open_workspace_database(dir_.path() + "/workspace.sqlite3", false, kTestClock);
    if (!repository) std::abort();
    workspace_id_ = repository->default_workspace_id();
    app_->manage<commands::AppState>(
        commands::AppStateParts{std::move(*repository), dir_.path() + "/sources"});
  }
  BindingApp(const BindingApp&) = delete;
  BindingApp& operator=(const BindingApp&) = delete;
  // Asks the running app to exit and waits for run() to return, for at most kWait. On a timeout
  // the process aborts, because a future from std::async blocks in its own destructor until its
  // task ends and would otherwise hang the test run without a word.
  ~BindingApp() {
    app_->exit(0);
    if (result_.wait_for(testing::kWait) != std::future_status::ready) std::abort();
  }

  // Calls `key` with the JSON object `args` from the main window and answers what it answered.
  shell::InvokeAnswer call(std::string key, std::string_view args) {
    // Shared between this function and the invocation, which fills in the value. The value is read
    // as soon as dispatch_invoke returns, with no waiting, so this helper suits commands that
    // answer before the dispatch is over.
    auto answer = std::make_shared<testing::Answer>();
    auto invocation = testing::make_invocation(std::move(key), args, answer,
                                               app_->get_window("main"), app_.get());
    EXPECT_TRUE(app::dispatch_invoke(invocation));
    EXPECT_TRUE(answer->value.has_value());
    // A missing answer has already been recorded as a failure. The empty one lets the calling test
    // go on instead of reading an unset optional.
    return answer->value.value_or(shell::InvokeAnswer{});
  }

  // Unpacks a successful answer whose JSON is an object. An error answer or other JSON records a
  // test failure along with the text received, and JSON that is not an object yields an empty
  // object.
  core::JsonObject object(const shell::InvokeAnswer& answer) {
    EXPECT_TRUE(answer.ok()) << answer.json;
    auto value = core::parse_json(answer.json);
    EXPECT_TRUE(value && value->is_object()) << answer.json;
    return value && value->is_object() ? value->as_object() : core::JsonObject();
  }

  shell::ScriptedDialogProvider& dialogs() { return *dialogs_; }
  const std::string& dir() const { return dir_.path(); }
  const std::string& workspace_id() const { return workspace_id_; }

 private:
  // Declared first and therefore destroyed last, so the directory with the database outlives the
  // app that works in it. For the same reason result_ comes after app_: the future of the running
  // thread goes before the app that thread uses.
  testing::TempDir dir_;
  std::shared_ptr<shell::ScriptedDialogProvider> dialogs_;
  std::unique_ptr<shell::App> app_;
  std::future<std::expected<int, shell::ShellError>> result_;
  std::string workspace_id_;
};

// Follows one picture through its commands: a document is imported, a first insertion is cancelled
// in the dialog, a second one succeeds, and the stored picture is read back by the attachment id
// found in the new block.
TEST(ImageBindings, InsertReadAndCancelThroughTheDispatcher) {
  BindingApp app;
  const auto document = app.object(app.call("import_markdown", R"({"title":"T","markdown":"a"})"));
  const std::string document_id = document.find("id")->as_string();
  const auto& anchor = document.find("blocks")->as_array().at(0).as_object();
  // The anchor's id and hash come from the import's answer, and a freshly imported document is at
  // revision 0. Both insertions below send these same arguments, so the second one also relies on
  // the cancelled one having left the document as it was.
  const std::string args = R"({"documentId":")" + document_id + R"(","afterBlockId":")" +
                           anchor.find("id")->as_string() + R"(","expectedAfterHash":")" +
                           anchor.find("contentHash")->as_string() +
                           R"(","expectedRevision":0})";

  // The dialog's answer has to be queued before the call, since the command takes it while it
  // runs.
  app.dialogs().push(shell::DialogAnswer::cancelled());
  const auto cancelled = app.call("insert_document_image", args);
  EXPECT_TRUE(cancelled.ok());
  // Cancelling is a success that answers JSON null, not an error.
  EXPECT_EQ(cancelled.json, "null");

  const std::string png = testing::make_png({.width = 2, .height = 2});
  const std::string path = app.dir() + "/p.png";
  std::ofstream(path, std::ios::binary) << png;
  app.dialogs().push(shell::DialogAnswer::path(path));
  const auto inserted = app.object(app.call("insert_document_image", args));
  // Well-formed arguments that name nothing stored: they pass the decoding, and the command body
  // answers with an error object carrying a code.
  const auto unknown = app.call("read_document_image", R"({"documentId":"x","attachmentId":"y"})");
  EXPECT_FALSE(unknown.ok());
  EXPECT_EQ(core::parse_json(unknown.json)->as_object().find("code")->as_string(), "NOT_FOUND");

  const std::string focus = inserted.find("focusBlockId")->as_string();
  const auto& blocks = inserted.find("document")->as_object().find("blocks")->as_array();
  // Fatal on purpose, because the next step reads the block at index 1.
  ASSERT_EQ(blocks.size(), 2u);
  const auto& image = blocks.at(1).as_object();
  // The picture lands right after its anchor, at index 1, and focusBlockId names that new block.
  EXPECT_EQ(image.find("id")->as_string(), focus);
  const std::string attachment_id =
      image.find("properties")->as_object().find("attachmentId")->as_string();

  const auto read = app.call("read_document_image", R"({"documentId":")" + document_id +
                                                        R"(","attachmentId":")" + attachment_id +
                                                        R"("})");
  ASSERT_TRUE(read.ok()) << read.json;
  // rfind with position 0 can match only at the start, so a result of 0 means that the answer
  // begins with this text. The order of the keys is thereby fixed too, while the encoded bytes
  // themselves are not compared.
  EXPECT_EQ(read.json.rfind(R"({"attachmentId":")" + attachment_id +
                                R"(","mediaType":"image/png","dataBase64":")",
                            0),
            0u)
      << read.json;
}

TEST(ImageBindings, ArgumentsAreDecodedBeforeAnythingRuns) {
  BindingApp app;
  // Each set has a single defect: expectedRevision left out, given as a string, given as a
  // fraction, and documentId given as a number.
  for (const char* args :
       {R"({"documentId":"d","afterBlockId":"b","expectedAfterHash":"h"})",
        R"({"documentId":"d","afterBlockId":"b","expectedAfterHash":"h","expectedRevision":"1"})",
        R"({"documentId":"d","afterBlockId":"b","expectedAfterHash":"h","expectedRevision":1.5})",
        R"({"documentId":1,"afterBlockId":"b","expectedAfterHash":"h","expectedRevision":1})"}) {
    const auto answer = app.call("insert_document_image", args);
    EXPECT_EQ(answer.shell_error, shell::ShellError::Kind::InvalidArgument) << args;
  }
  // No dialog answer was queued and none was asked for, which shows that the calls stopped before
  // the command could open its file picker.
  EXPECT_TRUE(app.dialogs().requests().empty());
}

// With no files waiting, the import answers null and an acknowledgement answers false, even for a
// batch and a workspace that do not exist here. Neither counts as an error.
TEST(ImportBindings, PendingFilesThroughTheDispatcher) {
  BindingApp app;
  const auto nothing = app.call("import_pending_markdown_files",
                                R"({"expectedWorkspaceId":")" + app.workspace_id() + R"("})");
  EXPECT_TRUE(nothing.ok());
  EXPECT_EQ(nothing.json, "null");
  const auto acknowledged = app.call("acknowledge_pending_markdown_files",
                                     R"({"batchId":"b","expectedWorkspaceId":"w"})");
  EXPECT_TRUE(acknowledged.ok());
  EXPECT_EQ(acknowledged.json, "false");

  // The two bad imports fail at different layers. A blank title is still a string, so it decodes
  // and the body refuses it with a code, while a missing markdown key never gets past the decoding
  // and shows up as shell_error.
  const auto blank = app.call("import_markdown", R"({"title":"  ","markdown":"x"})");
  EXPECT_FALSE(blank.ok());
  EXPECT_EQ(core::parse_json(blank.json)->as_object().find("code")->as_string(), "INVALID_CHANGE");
  const auto missing = app.call("import_markdown", R"({"title":"t"})");
  EXPECT_EQ(missing.shell_error, shell::ShellError::Kind::InvalidArgument);
}

}  // namespace
}  // namespace orbel::desktop
