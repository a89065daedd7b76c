// The local agent commands called through the shell and the command table, as the main window's
// page calls them: the argument kinds their bindings decode before any body runs.

#include "local_agents/bindings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "command/app_state.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "shared/commands_test_support.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::local_agents {
namespace {

using testing::kWait;

const core::SystemClock kClock{};

// Runs a test app holding the two managed states that the agent commands work on, the workspace
// and the active profile, both pointing at the same directory on disk. No test dialogs or platform
// hooks are set here, so the commands run with their real bindings.
class LocalAgentBindingsTest : public ::testing::Test {
 protected:
  LocalAgentBindingsTest() {
    const std::string profile = dir_.path() + "/profiles/guest";
    std::filesystem::create_directories(profile);
    auto repository =
        storage::open_workspace_database(profile + "/workspace.sqlite3", false, kClock);
    // Without a database no call could mean anything, and a constructor cannot use the fatal
    // assertions, so the process stops here.
    if (!repository) std::abort();
    shell::App& app = running_.app();
    app.manage<commands::AppState>(
        commands::AppStateParts{std::move(*repository), profile + "/sources"});
    app.manage<workspace_profiles::ActiveProfileState>(
        workspace_profiles::ProfileStore{},
        workspace_profiles::WorkspaceProfile{"guest-1", profile, profile + "/workspace.sqlite3",
                                             profile + "/sources", std::nullopt});
  }

  // Sends a request under the labels of the main window and waits for its answer, for at most
  // kWait. On a timeout it records a failure and returns an empty answer, so a command that never
  // replies cannot hang the test.
  shell::InvokeAnswer call(std::string key, std::string args) {
    shell::InvokeRequest request;
    request.key = std::move(key);
    request.window_label = "main";
    request.webview_label = "main";
    request.payload = shell::JsonArgs{std::move(args), {}};
    auto answer = running_.app().invoke(std::move(request));
    if (answer.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return answer.get();
  }

  // Declared before running_ so that it is destroyed after it: the app still has the database open
  // in this directory.
  testing::TempDir dir_;
  testing::RunningTestApp running_;
};

TEST_F(LocalAgentBindingsTest, ArgumentsAreDecodedByKindBeforeTheBodyRuns) {
  // One call and its outcome. For a call that decodes, answer holds either the exact JSON of a
  // success or the code inside the error object, and the loop below picks the comparison from what
  // came back.
  struct Case {
    const char* command;
    const char* args;
    bool invalid_argument;  // else the body's answer below
    const char* answer;
  };
  // A permission may be a plain name or an object with that name as its key and null as its value,
  // and its spelling is case-sensitive. An empty label still decodes. A documentId that is null
  // and one that is absent mean the same, while an integrationId of null is refused because that
  // argument is required.
  const Case cases[] = {
      {"create_local_agent_integration", R"({"label":"Codex","permission":"read_review_write"})",
       false, "LOCAL_AGENT_UNSUPPORTED"},
      {"create_local_agent_integration", R"({"label":"","permission":{"read_only":null}})", false,
       "LOCAL_AGENT_UNSUPPORTED"},
      {"create_local_agent_integration", R"({"label":"Codex","permission":"READ_ONLY"})", true, ""},
      {"create_local_agent_integration", R"({"label":"Codex","permission":"Read_only"})", true, ""},
      {"create_local_agent_integration", R"({"label":"Codex","permission":"admin"})", true, ""},
      {"create_local_agent_integration", R"({"permission":"read_only"})", true, ""},
      {"list_external_agent_tasks", R"({"documentId":null})", false, "[]"},
      {"list_external_agent_tasks", R"({})", false, "[]"},
      {"list_external_agent_tasks", R"({"documentId":7})", true, ""},
      {"list_local_agent_integrations", R"({})", false, "[]"},
      {"revoke_local_agent_integration", R"({"integrationId":"g-1"})", false, "NOT_FOUND"},
      {"revoke_local_agent_integration", R"({"integrationId":null})", true, ""},
      {"get_external_agent_task", R"({"taskId":"t-1"})", false, "NOT_FOUND"},
      {"accept_external_agent_proposal", R"({"taskId":"t-1"})", true, ""},
      {"reject_external_agent_proposal", R"({"taskId":"t-1","proposalId":"p"})", false,
       "NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const shell::InvokeAnswer answer = call(c.command, c.args);
    if (c.invalid_argument) {
      EXPECT_EQ(answer.shell_error, shell::ShellError::Kind::InvalidArgument) << answer.json;
      // The body never ran for this case, so there is no answer of its own to compare.
      continue;
    }
    if (answer.ok()) {
      EXPECT_EQ(answer.json, c.answer);
      continue;
    }
    auto error = core::parse_json(answer.json);
    ASSERT_TRUE(error && error->is_object()) << answer.json;
    const core::JsonValue* code = error->as_object().find("code");
    // Fatal, since the code is read through this pointer next.
    ASSERT_NE(code, nullptr) << answer.json;
    EXPECT_EQ(code->as_string(), c.answer);
  }
}

}  // namespace
}  // namespace orbel::desktop::local_agents
