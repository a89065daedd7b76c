// The account commands through the command table: a sign-in runs the workspace reconciliation
// and answers its failure, a session view retries it, every session change is announced, and
// the quota exhaustion cache is forgotten before each code check and each sign-out.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "account/bindings.hpp"
#include "account/fake_account_service.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "quick_capture/capture_app.hpp"

namespace orbel::desktop::account {
namespace {

class AccountBindingsTest : public ::testing::Test {
 protected:
  AccountBindingsTest() {
    AccountRuntimeState state{
        fixture_.runtime,
        [] { return commands::Result<PreparedWorkspace>(PreparedWorkspace{[] {}}); }};
    state.apply_session_to_workspace = [this](const std::string& user_id,
                                              const AccountSyncContext& context) {
      steps_.push_back(user_id + "|" + context.account_user_id);
      return step_outcome_;
    };
    state.session_changed = [this] { ++session_changes_; };
    // What the account looked like when the cache was cleared.
    state.clear_quota_exhaustion_cache = [this] {
      quota_clears_.push_back(
          "codes checked " +
          std::to_string(fixture_.service.hits("POST /api/account/oauth/native/sms/verify")) +
          (this->state().session ? ", signed in" : ", signed out"));
    };
    app_.app().manage<AccountRuntimeState>(std::move(state));
  }

  shell::InvokeAnswer verify() {
    auto flow = app_.call("start_account_login", R"({"allowAccountSwitch":false})");
    EXPECT_TRUE(flow.ok()) << flow.json;
    const auto parsed = core::parse_json(flow.json);
    std::string args = R"({"flowId":)";
    core::write_json_string(args, parsed->as_object().find("flowId")->as_string());
    args += R"(,"phone":"13800000000")";
    EXPECT_TRUE(app_.call("request_account_login_code", args + "}").ok());
    return app_.call("verify_account_login_code", args + R"(,"code":"123456"})");
  }

  AccountState state() {
    std::lock_guard lock(fixture_.runtime->state_mutex);
    return fixture_.runtime->state;
  }

  testing::AccountFixture fixture_;
  desktop::testing::CaptureApp app_;
  std::vector<std::string> steps_;
  commands::Result<void> step_outcome_;
  std::atomic<int> session_changes_{0};
  std::vector<std::string> quota_clears_;
};

TEST_F(AccountBindingsTest, ASignInThatCannotOpenTheWorkspaceStaysSignedInAndIsRetriedByAView) {
  step_outcome_ =
      std::unexpected(commands::command_error("WORKSPACE_PROFILE_ERROR", "本地工作区切换未完成"));
  const auto refused = verify();
  EXPECT_EQ(app_.code_of(refused), "WORKSPACE_PROFILE_ERROR") << refused.json;
  EXPECT_EQ(steps_, std::vector<std::string>{"user_1|user_1"});
  EXPECT_EQ(session_changes_, 1);
  // Signed in, but nothing account-bound may run: no binding, pending or confirmed.
  EXPECT_TRUE(state().session.has_value());
  EXPECT_FALSE(state().pending_binding.has_value());
  EXPECT_FALSE(state().committed_binding.has_value());

  // The view of the signed-in session tries again, and this time the workspace opens.
  step_outcome_ = {};
  const auto view = app_.call("get_account_session");
  ASSERT_TRUE(view.ok()) << view.json;
  EXPECT_NE(view.json.find(R"("status":"authenticated")"), std::string::npos);
  EXPECT_EQ(steps_.size(), 2u);
  EXPECT_TRUE(state().binding_valid());
  // Reconciled once per session: a further view runs no workspace step.
  ASSERT_TRUE(app_.call("refresh_account_session").ok());
  EXPECT_EQ(steps_.size(), 2u);
}

// After a restart the session is seeded from the recent profile with no credentials; the view at
// start binds the workspace though its switch could not sync. The sign-in that brings credentials
// must run the switch again, and so does every later sign-in (on the account's own workspace it
// starts sync at once); the views in between do not.
TEST_F(AccountBindingsTest, ASignInAfterAViewWithoutCredentialsRunsTheWorkspaceStepAgain) {
  {
    std::lock_guard lock(fixture_.runtime->state_mutex);
    AccountMe seeded;
    seeded.user.id = "user_1";
    fixture_.runtime->state.session = seeded;
  }
  const auto view = app_.call("get_account_session");
  ASSERT_TRUE(view.ok()) << view.json;
  EXPECT_NE(view.json.find(R"("credentialStatus":"reauthenticationRequired")"), std::string::npos)
      << view.json;
  EXPECT_EQ(steps_.size(), 1u);
  ASSERT_TRUE(state().binding_valid());

  const auto signed_in = verify();
  ASSERT_TRUE(signed_in.ok()) << signed_in.json;
  EXPECT_EQ(steps_.size(), 2u);
  EXPECT_TRUE(state().binding_valid());

  ASSERT_TRUE(app_.call("refresh_account_session").ok());
  EXPECT_EQ(steps_.size(), 2u);

  ASSERT_TRUE(verify().ok());
  EXPECT_EQ(steps_.size(), 3u);
  ASSERT_TRUE(app_.call("refresh_account_session").ok());
  EXPECT_EQ(steps_.size(), 3u);
  EXPECT_TRUE(state().binding_valid());
}

TEST_F(AccountBindingsTest, SignInOrganizationSwitchAndSignOutEachAnnounceTheSessionChange) {
  ASSERT_TRUE(verify().ok());
  EXPECT_TRUE(state().binding_valid());
  EXPECT_EQ(session_changes_, 1);
  ASSERT_TRUE(app_.call("select_account_organization", R"({"organizationId":"org_1"})").ok());
  EXPECT_EQ(session_changes_, 2);
  const auto signed_out = app_.call("logout_account");
  ASSERT_TRUE(signed_out.ok()) << signed_out.json;
  EXPECT_EQ(session_changes_, 3);
  EXPECT_FALSE(state().committed_binding.has_value());
}

// Cleared before the code is checked, also for a wrong code, and before a sign-out while the
// session is still there, also for a sign-out that then fails; the retried clean-up of a
// sign-out whose local half is done leaves the cache alone.
TEST_F(AccountBindingsTest, QuotaExhaustionIsForgottenBeforeEachCodeCheckAndEachSignOut) {
  const auto flow = app_.call("start_account_login", R"({"allowAccountSwitch":false})");
  ASSERT_TRUE(flow.ok()) << flow.json;
  std::string args = R"({"flowId":)";
  core::write_json_string(args,
                          core::parse_json(flow.json)->as_object().find("flowId")->as_string());
  args += R"(,"phone":"13800000000")";
  ASSERT_TRUE(app_.call("request_account_login_code", args + "}").ok());
  const auto wrong = app_.call("verify_account_login_code", args + R"(,"code":"654321"})");
  EXPECT_EQ(app_.code_of(wrong), "ACCOUNT_CODE_INVALID") << wrong.json;
  EXPECT_EQ(quota_clears_, std::vector<std::string>{"codes checked 0, signed out"});
  EXPECT_EQ(session_changes_, 0);

  const auto right = app_.call("verify_account_login_code", args + R"(,"code":"123456"})");
  ASSERT_TRUE(right.ok()) << right.json;
  ASSERT_TRUE(app_.call("logout_account").ok());
  const auto nobody = app_.call("logout_account");
  EXPECT_EQ(app_.code_of(nobody), "ACCOUNT_LOGIN_REQUIRED") << nobody.json;
  EXPECT_EQ(quota_clears_, (std::vector<std::string>{
                               "codes checked 0, signed out", "codes checked 1, signed out",
                               "codes checked 2, signed in", "codes checked 2, signed out"}));

  ASSERT_TRUE(verify().ok());
  auto local = account_logout(*fixture_.runtime, LogoutScope::CurrentDevice, [] {
    return commands::Result<PreparedWorkspace>(PreparedWorkspace{[] {}});
  });
  ASSERT_TRUE(local);
  const auto retried = app_.call("retry_account_logout_cleanup");
  ASSERT_TRUE(retried.ok()) << retried.json;
  EXPECT_NE(retried.json.find(R"("logoutCleanupPending":false)"), std::string::npos)
      << retried.json;
  EXPECT_EQ(quota_clears_.size(), 5u);
}

}  // namespace
}  // namespace orbel::desktop::account
