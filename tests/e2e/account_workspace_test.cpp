// A device that signed in before: signing in again by SMS code opens the account's own
// workspace (its documents are listed, account-checked commands run), and signing out returns
// to the guest workspace.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "account/fake_account_service.hpp"
#include "account_profile_fixture.hpp"
#include "e2e_process.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::e2e {
namespace {

using orbel::desktop::account::testing::FakeAccountService;

class AccountWorkspaceEndToEnd : public ::testing::Test {
 protected:
  AccountWorkspaceEndToEnd()
      : data_(scratch_.path() + "/data"),
        runtime_(scratch_.path() + "/runtime"),
        env_{{"XDG_DATA_HOME", data_},
             {"XDG_RUNTIME_DIR", runtime_},
             {"KEZ_ORBEL_ACCOUNT_ORIGIN", service_.origin()},
             {"KEZ_ORBEL_GATEWAY_URL", service_.origin()},
             {"KEZ_ORBEL_E2E_ACCOUNT_CA_FILE", service_.ca_file()},
             {"KEZ_ORBEL_PERFORMANCE_SESSION", std::nullopt},
             {"KEZ_ORBEL_PERFORMANCE_MODE", std::nullopt},
             {"KEZ_ORBEL_PERFORMANCE_OUTPUT", std::nullopt},
             {"KEZ_ORBEL_PERFORMANCE_APP_DATA", std::nullopt}} {
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(runtime_);
  }

  std::unique_ptr<Process> start() {
    auto process = std::make_unique<Process>(std::vector<std::string>{KEZ_ORBEL_TEST_CA_EXECUTABLE},
                                             env_, scratch_.path());
    const std::string dir = runtime_ + "/com.kez.orbel";
    const bool up = eventually([&] {
      return !process->running() ||
             (file_exists(dir + "/ipc.sock") && file_exists(dir + "/main.token"));
    });
    EXPECT_TRUE(up && process->running()) << process->stderr_text();
    return process;
  }

  Output call(const std::string& command, const std::string& arguments) {
    return run_to_end({ORBEL_IPC_EXECUTABLE, "invoke", command, arguments}, env_, scratch_.path());
  }

  // The command's JSON answer; fails the test when the command fails.
  core::JsonObject invoke(const std::string& command, const std::string& arguments) {
    const Output out = call(command, arguments);
    EXPECT_EQ(out.code, 0) << command << ": " << out.out << out.err;
    auto parsed = core::parse_json(out.out);
    if (!parsed || !parsed->is_object()) {
      ADD_FAILURE() << command << " answered " << out.out;
      return {};
    }
    return parsed->as_object();
  }

  // The whole answer of a command expected to fail, for its error code.
  std::string refusal(const std::string& command, const std::string& arguments) {
    const Output out = call(command, arguments);
    EXPECT_NE(out.code, 0) << command << " answered " << out.out;
    return out.out + out.err;
  }

  static std::string text_of(const core::JsonObject& object, std::string_view key) {
    const auto* value = object.find(key);
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
  }

  void sign_in() {
    const auto flow = invoke("start_account_login", R"({"allowAccountSwitch":false})");
    std::string args = R"({"flowId":)";
    core::write_json_string(args, text_of(flow, "flowId"));
    args += R"(,"phone":"13800000000")";
    invoke("request_account_login_code", args + "}");
    const auto view = invoke("verify_account_login_code", args + R"(,"code":"123456"})");
    EXPECT_EQ(text_of(view, "status"), "authenticated");
  }

  TempDir scratch_;
  FakeAccountService service_;
  std::string data_;
  std::string runtime_;
  Environment env_;
};

TEST_F(AccountWorkspaceEndToEnd, SigningInOpensTheAccountsWorkspaceAndSigningOutLeavesIt) {
  std::string user_id;
  {
    std::lock_guard lock(service_.state().mutex);
    user_id = service_.state().user_id;
  }
  const ClaimedAccountProfile account = make_claimed_account_profile(data_, user_id);
  const std::string get_document = R"({"documentId":")" + account.document_id + R"("})";
  auto app = start();
  ASSERT_TRUE(app->running());

  // Signed out on the guest: the account's document is not there, account work is refused.
  EXPECT_EQ(text_of(invoke("get_account_session", "{}"), "status"), "guest");
  EXPECT_NE(refusal("get_document", get_document).find("NOT_FOUND"), std::string::npos);
  EXPECT_NE(refusal("get_byok_settings", "{}").find("ACCOUNT_LOGIN_REQUIRED"), std::string::npos);

  sign_in();
  EXPECT_EQ(text_of(invoke("get_document", get_document), "title"), account.document_title);
  const Output byok = call("get_byok_settings", "{}");
  EXPECT_EQ(byok.code, 0) << byok.out << byok.err;
  EXPECT_EQ(byok.out.find("ACCOUNT_SESSION_CHANGED"), std::string::npos) << byok.out;
  // A session view of the reconciled session changes nothing.
  EXPECT_EQ(text_of(invoke("get_account_session", "{}"), "status"), "authenticated");
  EXPECT_EQ(text_of(invoke("get_document", get_document), "title"), account.document_title);

  EXPECT_EQ(text_of(invoke("logout_account", "{}"), "status"), "guest");
  EXPECT_NE(refusal("get_document", get_document).find("NOT_FOUND"), std::string::npos);
  EXPECT_NE(refusal("get_byok_settings", "{}").find("ACCOUNT_LOGIN_REQUIRED"), std::string::npos);
  // The guest workspace is usable again.
  EXPECT_FALSE(text_of(invoke("create_document", R"({"title":"Back as guest"})"), "id").empty());

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

}  // namespace
}  // namespace orbel::e2e
