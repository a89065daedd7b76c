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
#include "account_program.hpp"
#include "e2e_process.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::e2e {
namespace {

class AccountEndToEnd : public AccountProgramTest {
 protected:
  core::JsonObject invoke(const std::string& command, const std::string& arguments) {
    return invoke_object(command, arguments);
  }

  static std::string text_of(const core::JsonObject& object, std::string_view key) {
    const auto* value = object.find(key);
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
  }
};

TEST_F(AccountEndToEnd, SignsInBySmsRefreshesAndSignsOutOverTls) {
  // The account has a workspace on this device already: a first claim of the guest needs the
  // sync service.
  make_claimed_account_profile(data_, "user_1", sync_.ensure_workspace("user_1"));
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
