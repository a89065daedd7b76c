// The document and notebook commands as the shell reaches them: argument decoding in order, the
// managed state, and the JSON answers.

#include "documents/bindings.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "app/run.hpp"
#include "command/app_state.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "shared/commands_test_support.hpp"

namespace orbel::desktop::commands {

// The clock the databases of these tests are opened with.
const core::SystemClock kTestClock{};

namespace {

// The application with a managed AppState on an in-memory workspace (or without one).
class RunningWorkspaceApp {
 public:
  // Assembles the application on the calling thread, runs it on another and returns once it
  // reports ready. If assembly fails, the failure is recorded and `app_` stays null, which the
  // destructor checks for.
  explicit RunningWorkspaceApp(bool with_state = true) {
    app::RunOptions options;
    options.generate_context = testing::test_context;
    options.args = std::vector<std::string>{"kez-orbel"};
    options.cwd = "/";
    // Lookups through this hook find nothing, so the variables of the machine running the tests do
    // not reach code that uses it.
    options.env = [](const char*) -> const char* { return nullptr; };
    // The fixture's own temporary directory keeps applications of different tests apart, and the
    // empty `exit_process` leaves the test process alive if it is called.
    options.single_instance.directory = dir_.path();
    options.single_instance.exit_process = [](int) {};
    options.hold_data_directory = false;
    options.ipc_socket.reset();
    options.setup = [this, with_state](shell::App& app) -> std::expected<void, app::StartupError> {
      if (!with_state) return {};
      auto repository = storage::open_memory_database(kTestClock);
      if (!repository) return std::unexpected(app::StartupError{"no database"});
      app.manage<AppState>(AppStateParts{std::move(*repository), dir_.path()});
      return {};
    };
    options.runtime.workers = 2;
    auto built = app::assemble_application(std::move(options));
    if (!built) {
      ADD_FAILURE() << built.error().text;
      return;
    }
    app_ = std::move(*built);
    // `app_` has to be set before this line because the new thread reads it. `std::launch::async`
    // matters: a deferred task would not start until its result was asked for, and the wait for
    // readiness below would come first.
    result_ = std::async(std::launch::async, [this] { return app_->run(); });
    EXPECT_TRUE(app_->wait_until_ready());
  }
  // The setup callback and the running thread capture `this`, so the object must stay at its
  // address. Deleting the copies also suppresses the implicit moves.
  RunningWorkspaceApp(const RunningWorkspaceApp&) = delete;
  RunningWorkspaceApp& operator=(const RunningWorkspaceApp&) = delete;
  // Asks the loop to end, then waits a bounded time. Aborting on a timeout is deliberate: the
  // destructor of a future from `std::async` blocks until its thread finishes, so returning here
  // would hang the test run.
  ~RunningWorkspaceApp() {
    if (!app_) return;
    app_->exit(0);
    if (result_.wait_for(testing::kWait) != std::future_status::ready) std::abort();
  }

  // Sends one command as the "main" window and returns the raw answer, success or refusal. `args`
  // is the JSON text of an object. A timeout records a failure and gives a default answer.
  shell::InvokeAnswer invoke(std::string key, std::string args = "{}") {
    shell::InvokeRequest r;
    r.key = std::move(key);
    r.window_label = "main";
    r.webview_label = "main";
    r.payload = shell::JsonArgs{std::move(args), {}};
    auto answer = app_->invoke(std::move(r));
    if (answer.wait_for(testing::kWait) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return answer.get();
  }

  // The answer parsed, for a call that must succeed.
  core::JsonValue ok(std::string key, std::string args = "{}") {
    auto answer = invoke(key, args);
    // gtest's ASSERT macros need a function returning void, so failures are recorded here and the
    // caller gets a default value if the answer does not parse.
    EXPECT_TRUE(answer.ok()) << key << " " << args << ": " << answer.json;
    auto value = core::parse_json(answer.json);
    EXPECT_TRUE(value.has_value()) << answer.json;
    return value ? *value : core::JsonValue();
  }

 private:
  // Members are destroyed in reverse order: the future first, then the application, and last the
  // directory they were using.
  testing::TempDir dir_;
  std::unique_ptr<shell::App> app_;
  std::future<std::expected<int, shell::ShellError>> result_;
};

// Gives an empty string for a value that is no object, for an absent member and for one that is
// not text, so a comparison with nonempty text fails without a crash.
std::string member_text(const core::JsonValue& value, std::string_view key) {
  const core::JsonValue* member = value.is_object() ? value.as_object().find(key) : nullptr;
  return member && member->is_string() ? member->as_string() : std::string();
}

// The steps depend on their order: the notebook's id goes into the document, the rename's change
// id into the undo, and the document must be deleted before it can be purged.
TEST(DocumentBindings, AJourneyThroughTheCommands) {
  RunningWorkspaceApp running;
  const core::JsonValue bootstrap = running.ok("bootstrap_workspace");
  ASSERT_TRUE(bootstrap.is_object());
  EXPECT_EQ(bootstrap.as_object().size(), 9u);

  const core::JsonValue notebook = running.ok("create_notebook", R"({"name":" Work "})");
  EXPECT_EQ(member_text(notebook, "name"), "Work");
  const std::string notebook_id = member_text(notebook, "id");

  const core::JsonValue document = running.ok(
      "create_document", R"({"title":"Plan","notebookId":")" + notebook_id + R"("})");
  const std::string id = member_text(document, "id");
  EXPECT_EQ(member_text(document, "notebookId"), notebook_id);
  // A null notebook is accepted as no notebook, and the answer then leaves the member out instead
  // of sending null.
  const core::JsonValue outside = running.ok("create_document", R"({"title":"Loose","notebookId":null})");
  EXPECT_FALSE(outside.as_object().contains("notebookId"));

  const core::JsonValue renamed =
      running.ok("rename_document", R"({"documentId":")" + id + R"(","title":"Plan B"})");
  ASSERT_TRUE(renamed.is_object());
  EXPECT_EQ(renamed.as_object().size(), 2u);  // document and changeId, no focusBlockId
  const std::string change_id = member_text(renamed, "changeId");

  auto hits = running.ok("search_workspace", R"({"query":"Plan","limit":5})");
  ASSERT_TRUE(hits.is_array());
  EXPECT_FALSE(hits.as_array().empty());

  const core::JsonValue undone = running.ok(
      "undo_change", R"({"documentId":")" + id + R"(","changeId":")" + change_id + R"("})");
  // `find` gives a pointer that may be null. The fallback value turns a missing document into a
  // failed title comparison instead of a null dereference.
  EXPECT_EQ(member_text(undone.as_object().find("document") ? *undone.as_object().find("document")
                                                            : core::JsonValue(),
                        "title"),
            "Plan");

  const core::JsonValue deleted =
      running.ok("delete_documents", R"({"documentIds":[")" + id + R"("]})");
  ASSERT_TRUE(deleted.is_object());
  const core::JsonValue purged =
      running.ok("purge_documents", R"({"documentIds":[")" + id + R"("]})");
  ASSERT_TRUE(purged.is_array());
  ASSERT_EQ(purged.as_array().size(), 1u);
  EXPECT_EQ(member_text(purged.as_array()[0], "documentId"), id);

  // Uses `invoke` because `ok` would record the expected refusal as a failure. The whole JSON text
  // is compared, so the order of its members counts too.
  const auto missing = running.invoke("get_document", R"({"documentId":")" + id + R"("})");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.json,
            R"({"code":"NOT_FOUND","message":"找不到目标文档或内容，请刷新后重试。"})");
}

TEST(DocumentBindings, ArgumentsAreDecodedStrictlyAndInOrder) {
  RunningWorkspaceApp running;
  struct Case {
    const char* command;
    const char* args;
    const char* key;  // the argument the shell's error names
  };
  // Some rows hold two faults to show which argument is decoded first: `{"title":5}` lacks
  // `documentId` and has a title of the wrong type, and the error must name `documentId`. The
  // number 3 as `notebookId` is refused although null is accepted.
  const Case cases[] = {
      {"search_workspace", R"({"query":"x","limit":1.5})", "limit"},
      {"search_workspace", R"({"query":"x","limit":-1})", "limit"},
      {"search_workspace", R"({"limit":1})", "query"},
      {"rename_document", R"({"title":5})", "documentId"},
      {"set_document_favorite", R"({"documentId":"d","favorite":"yes"})", "favorite"},
      {"archive_documents", R"({"documentIds":"d"})", "documentIds"},
      {"create_document", R"({"title":"t","notebookId":3})", "notebookId"},
      {"move_documents_to_notebook", R"({"documentIds":[1]})", "documentIds"},
  };
  for (const Case& c : cases) {
    const auto answer = running.invoke(c.command, c.args);
    EXPECT_FALSE(answer.ok()) << c.command << " " << c.args;
    EXPECT_NE(answer.json.find(c.key), std::string::npos) << c.command << ": " << answer.json;
    EXPECT_NE(answer.json.find(c.command), std::string::npos) << answer.json;
  }
}

TEST(DocumentBindings, WithoutTheStateTheShellNamesIt) {
  // Setup succeeds without managing an `AppState`, so the application starts normally and the
  // refusal comes when the command is invoked.
  RunningWorkspaceApp running(/*with_state=*/false);
  const auto answer = running.invoke("bootstrap_workspace");
  EXPECT_FALSE(answer.ok());
  EXPECT_NE(answer.json.find("state"), std::string::npos) << answer.json;
}

}  // namespace
}  // namespace orbel::desktop::commands
