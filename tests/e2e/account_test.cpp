// The real program signing in with an SMS code against a TLS fake of the account service and
// the model gateway, refreshing its session and signing out, with both origins taken from the
// environment. It is the test build that trusts the fake's authority (kez-orbel-test-ca).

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

class AccountEndToEnd : public ::testing::Test {
 protected:
  AccountEndToEnd()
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

  // The command's JSON answer; fails the test when the command fails.
  core::JsonObject invoke(const std::string& command, const std::string& arguments) {
    const Output out =
        run_to_end({ORBEL_IPC_EXECUTABLE, "invoke", command, arguments}, env_, scratch_.path());
    EXPECT_EQ(out.code, 0) << command << ": " << out.out << out.err;
    auto parsed = core::parse_json(out.out);
    if (!parsed || !parsed->is_object()) {
      ADD_FAILURE() << command << " answered " << out.out;
      return {};
    }
    return parsed->as_object();
  }

  static std::string text_of(const core::JsonObject& object, std::string_view key) {
    const auto* value = object.find(key);
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
  }

  TempDir scratch_;
  FakeAccountService service_;
  std::string data_;
  std::string runtime_;
  Environment env_;
};

TEST_F(AccountEndToEnd, SignsInBySmsRefreshesAndSignsOutOverTls) {
  // The account has a workspace on this device already: a first claim of the guest needs the
  // sync service.
  make_claimed_account_profile(data_, "user_1");
  auto app = start();
  ASSERT_TRUE(app->running());

  EXPECT_EQ(text_of(invoke("get_account_session", "{}"), "status"), "guest");
  // The shortest access token the client accepts (61 s): once a second has passed, it lapses
  // within the minute, and a session view refreshes it.
  {
    std::lock_guard lock(service_.state().mutex);
    service_.state().expires_in = 61;
  }
  const auto flow = invoke("start_account_login", R"({"allowAccountSwitch":false})");
  const std::string flow_id = text_of(flow, "flowId");
  ASSERT_FALSE(flow_id.empty());
  std::string args = R"({"flowId":)";
  core::write_json_string(args, flow_id);
  args += R"(,"phone":"13800000000")";
  EXPECT_FALSE(text_of(invoke("request_account_login_code", args + "}"), "expiresAt").empty());
  const auto view = invoke("verify_account_login_code", args + R"(,"code":"123456"})");
  EXPECT_EQ(text_of(view, "status"), "authenticated");
  // On a slow machine the sign-in itself can outlast the token's first second and refresh it.
  const int signed_in_exchanges = service_.hits("POST /api/account/oauth/token");
  EXPECT_GE(signed_in_exchanges, 1);
  EXPECT_EQ(service_.hits("POST /v1/devices"), 1);

  // The next token lives an hour, so the one refresh below is the last.
  {
    std::lock_guard lock(service_.state().mutex);
    service_.state().expires_in = 3600;
  }
  EXPECT_TRUE(eventually([&] {
    EXPECT_EQ(text_of(invoke("refresh_account_session", "{}"), "status"), "authenticated");
    return service_.hits("POST /api/account/oauth/token") > signed_in_exchanges;
  }));
  EXPECT_EQ(service_.hits("POST /api/account/oauth/token"), signed_in_exchanges + 1);
  EXPECT_GE(service_.hits("GET /api/account/me"), 2);

  const auto signed_out = invoke("logout_account", "{}");
  EXPECT_EQ(text_of(signed_out, "status"), "guest");
  EXPECT_EQ(service_.hits("POST /api/account/oauth/revoke"), 1);
  EXPECT_EQ(text_of(invoke("get_account_session", "{}"), "status"), "guest");
  // The workspace is usable after the switch back to the guest profile.
  const auto document = invoke("create_document", R"({"title":"After sign-out"})");
  EXPECT_FALSE(text_of(document, "id").empty());

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

}  // namespace
}  // namespace orbel::e2e
