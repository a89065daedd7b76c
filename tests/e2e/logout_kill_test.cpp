// A sign-out killed with SIGKILL inside `logout_account`, on this platform, where credentials
// live in memory only: once while the account service holds the revocation, and at a sweep of
// moments after the call was sent, so that the kill falls before the intent, between the local
// steps and in the remote half. After the restart the pending clean-up (if any) completes,
// nothing of the old session is left (no intent, no recent account profile, the guest's
// workspace open), and a sign-in succeeds and brings the account's workspace back.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "account/config.hpp"
#include "account/fake_account_service.hpp"
#include "account_profile_fixture.hpp"
#include "account_program.hpp"
#include "e2e_process.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/testing/wait.hpp"

namespace orbel::e2e {
namespace {

constexpr const char* kRevoke = "POST /api/account/oauth/revoke";

std::string text_of(const core::JsonValue& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto* member = value.as_object().find(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

bool flag_of(const core::JsonValue& value, std::string_view key) {
  if (!value.is_object()) return false;
  const auto* member = value.as_object().find(key);
  return member != nullptr && member->is_bool() && member->as_bool();
}

class LogoutKillEndToEnd : public AccountProgramTest {
 protected:
  // Starts the program and waits until it answers (a killed predecessor leaves its socket
  // files behind).
  std::unique_ptr<Process> start_answering() {
    auto process = std::make_unique<Process>(std::vector<std::string>{KEZ_ORBEL_TEST_CA_EXECUTABLE},
                                             env_, scratch_.path());
    EXPECT_TRUE(eventually([&] {
      return !process->running() || ipc({"invoke", "bootstrap_workspace", "{}"}).code == 0;
    }));
    EXPECT_TRUE(process->running()) << process->stderr_text();
    return process;
  }

  std::set<std::string> titles() {
    std::set<std::string> out;
    const auto bootstrap = invoke_object("bootstrap_workspace", "{}");
    const auto* documents = bootstrap.find("documents");
    if (documents == nullptr || !documents->is_array()) return out;
    for (const auto& document : documents->as_array()) out.insert(text_of(document, "title"));
    return out;
  }
};

TEST_F(LogoutKillEndToEnd, ASignOutKilledAtAnyMomentNeverKeepsTheNextSignInOut) {
  // Milliseconds after the call was sent; -1: while the service holds the revocation.
  const int moments[] = {-1, 0, 15, 30, 45, 60, 80, 100, 150, 250, 400};
  int n = 0;
  for (const int moment : moments) {
    SCOPED_TRACE(moment < 0 ? std::string("at the revocation") : std::to_string(moment) + " ms");
    const std::string user = "logout_user_" + std::to_string(++n);
    use_new_device(user);
    const auto account = make_claimed_account_profile(data_, user, sync_.ensure_workspace(user));
    const std::string channel = desktop::account::account_channel_directory(
        data_ + "/com.kez.orbel", desktop::account::kAccountServiceName);

    auto app = start_answering();
    ASSERT_TRUE(app->running());
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_TRUE(titles().contains(account.document_title));

    if (moment < 0) {
      std::lock_guard lock(service_.state().mutex);
      service_.state().held.insert(kRevoke);
    }
    const int revokes = service_.hits(kRevoke);
    Process logout({ORBEL_IPC_EXECUTABLE, "invoke", "logout_account", "{}"}, env_, scratch_.path());
    if (moment < 0) {
      ASSERT_TRUE(orbel::testing::eventually([&] { return service_.hits(kRevoke) > revokes; },
                                             std::chrono::seconds(20)))
          << "the sign-out never reached the revocation";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(moment));
    }
    app->signal(SIGKILL);
    EXPECT_EQ(app->wait(), 128 + SIGKILL);
    logout.wait();
    if (moment < 0) {
      service_.server().release_held_replies();
      std::lock_guard lock(service_.state().mutex);
      service_.state().held.clear();
    }

    app = start_answering();
    ASSERT_TRUE(app->running());
    const auto view = invoke_json("get_account_session", "{}");
    if (flag_of(view, "logoutCleanupPending")) {
      const auto cleaned = invoke_json("retry_account_logout_cleanup", "{}");
      EXPECT_EQ(text_of(cleaned, "status"), "guest");
      EXPECT_FALSE(flag_of(cleaned, "logoutCleanupPending"));
      EXPECT_FALSE(std::filesystem::exists(channel + "/recent-account-profile.json"));
    } else if (text_of(view, "status") != "guest") {
      // Killed before its intent was durable: the sign-out never began, and goes again.
      EXPECT_EQ(text_of(invoke_json("logout_account", "{}"), "status"), "guest");
    }
    EXPECT_FALSE(std::filesystem::exists(channel + "/account-logout-intent.json"));
    const auto session = invoke_json("get_account_session", "{}");
    EXPECT_EQ(text_of(session, "status"), "guest");
    EXPECT_FALSE(flag_of(session, "logoutCleanupPending"));
    EXPECT_FALSE(titles().contains(account.document_title));

    ASSERT_NO_FATAL_FAILURE(sign_in());
    EXPECT_TRUE(titles().contains(account.document_title));

    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0) << app->stderr_text();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace orbel::e2e
