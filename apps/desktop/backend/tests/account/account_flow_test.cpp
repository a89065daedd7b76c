/*
 * Drives account sign-in, token refresh, sign-out, the daily usage report and phone verification
 * directly against a runtime and a fake service, below the command table. Each test takes its
 * runtime, service, clock and report list from one AccountFixture and moves time by adding seconds
 * to the shared clock. Refusals are judged both by the error and by the number of requests the
 * service saw, so a check that should happen locally is shown to send nothing. Sign-out has two
 * halves, account_logout for the local one and finish_account_logout for the remote one; restarts
 * are played by building a second runtime on the same or a copied directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "account/account_files_internal.hpp"
#include "account/credential_store_internal.hpp"
#include "account/fake_account_service.hpp"
#include "account/phone_verification_internal.hpp"
#include "account/sign_in.hpp"
#include "account/sign_out_internal.hpp"
#include "account/usage_report.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/testing/files.hpp"

namespace orbel::desktop::account {
// gtest finds this by argument-dependent lookup, so it has to sit in the namespace of the enum and
// not in the anonymous one below. A failed comparison then prints the name of the kind.
void PrintTo(AccountErrorKind kind, std::ostream* os) { *os << account_error_kind_name(kind); }
}  // namespace orbel::desktop::account

namespace {

using namespace orbel::desktop::account;
using orbel::desktop::account::testing::AccountFixture;

// Uses EXPECT because ASSERT macros need a function that returns void. Text that is not a JSON
// object is recorded as a failure, with the text itself, and gives an empty object.
orbel::core::JsonObject view_of(const std::string& json) {
  auto parsed = orbel::core::parse_json(json);
  EXPECT_TRUE(parsed && parsed->is_object()) << json;
  return parsed && parsed->is_object() ? parsed->as_object() : orbel::core::JsonObject{};
}

// The counter goes up when the prepared workspace is installed, not when the switch is called, so
// it tells whether the sign-out reached that step. The pointer is kept by the callbacks, so the
// int must outlive them; null means that nobody counts.
WorkspaceSwitch stay_in_guest(int* installs = nullptr) {
  return [installs]() -> orbel::desktop::commands::Result<PreparedWorkspace> {
    return PreparedWorkspace{[installs] {
      if (installs != nullptr) ++*installs;
    }};
  };
}

// One whole sign-in, then what it left in each place: the view, the requests, the profile on disk,
// the reports and the credential members of the view.
TEST(AccountSignIn, SmsCodeSignsInOverTlsAndKeepsCredentialsInMemoryOnly) {
  AccountFixture f;
  ASSERT_TRUE(f.runtime->configured());
  const auto view = view_of(f.sign_in());
  ASSERT_EQ(view.find("status")->as_string(), "authenticated");
  EXPECT_EQ(view.find("user")->as_object().find("id")->as_string(), "user_1");
  EXPECT_EQ(view.find("activeOrganizationId")->as_string(), "org_1");
  EXPECT_EQ(view.find("credentialStatus")->as_string(), "active");
  EXPECT_EQ(view.find("credentialStorage")->as_object().find("mode")->as_string(), "memory");
  // The clock starts at 1'800'000'000 and the token lives 3600 s, so the expiry is 1'800'003'600.
  // The refresh test counts its remaining seconds from the same two numbers.
  EXPECT_EQ(view.find("accessExpiresAt")->as_number().as_u64(), 1'800'000'000u + 3600u);
  EXPECT_EQ(f.service.hits("POST /api/account/oauth/token"), 1);
  EXPECT_EQ(f.service.hits("POST /v1/devices"), 1);
  // The gateway knows one platform text for this application.
  EXPECT_NE(f.service.state().last_device_body.find("\"platform\":\"Windows\""),
            std::string::npos)
      << f.service.state().last_device_body;
  // The recent profile holds the account, never a token.
  const std::string profile = orbel::testing::read_file(f.channel + "/recent-account-profile.json");
  EXPECT_NE(profile.find("\"user_1\""), std::string::npos);
  EXPECT_EQ(profile.find("token"), std::string::npos);
  // The refused keychain was recorded once, by reason only.
  EXPECT_EQ(*f.reports, std::vector<std::string>{"account_credentials/keychain_unavailable"});

  // The credential members in their order; an issue that is not there is written as null.
  std::lock_guard lock(f.runtime->state_mutex);
  // The lock is held from here to the end of the test because the view is built from the live
  // state. The members are compared as one piece of text, since a parsed object would not show
  // their order.
  const std::string written = build_account_session_view(f.runtime->state, true);
  EXPECT_NE(written.find(R"("credentialStatus":"active","credentialIssue":null,)"
                         R"("credentialStorage":{"mode":"memory"},"accessExpiresAt":)"),
            std::string::npos)
      << written;
  // The flag is set by hand, so only the writing of the issue is tested here and not how it
  // arises.
  f.runtime->state.credential_issue = true;
  const std::string with_issue = build_account_session_view(f.runtime->state, true);
  EXPECT_NE(
      with_issue.find(R"("credentialIssue":"credentialStoreUnavailable","credentialStorage")"),
      std::string::npos)
      << with_issue;
}

// The clock, the pending flow and the request count carry through this test, so its steps depend
// on their order.
TEST(AccountSignIn, InputsAreCheckedBeforeAnythingIsSent) {
  AccountFixture f;
  auto flow = begin_loopback_login(*f.runtime, true);
  ASSERT_TRUE(flow);
  // In turn: a country prefix, a trailing space, ten digits instead of eleven, and a first digit
  // other than 1.
  for (const char* phone : {"+8613800000000", "13800000000 ", "1380000000", "23800000000"}) {
    EXPECT_EQ(request_sms_login_code(*f.runtime, flow->flow_id, phone).error(),
              AccountErrorKind::RequestRejected)
        << phone;
  }
  // Three digits are too few, nine too many, and a letter is refused at an otherwise good length.
  // The kind differs from that of a bad phone number, so a caller can tell which input to ask for
  // again.
  for (const char* code : {"123", "123456789", "12a4"}) {
    EXPECT_EQ(complete_sms_login(*f.runtime, flow->flow_id, "10000000000", code).error(),
              AccountErrorKind::CodeInvalid)
        << code;
  }
  // Starting the flow counts here too: neither the start nor any of the seven refused inputs
  // reached the service.
  EXPECT_EQ(f.service.server().request_count(), 0u);
  // A malformed flow id gets the same answer as a flow that has run out, not a kind of its own.
  EXPECT_EQ(request_sms_login_code(*f.runtime, "not-a-uuid", "10000000000").error(),
            AccountErrorKind::LoginFlowExpired);
  // A second start while the flow is pending, then one after it expired.
  EXPECT_EQ(begin_loopback_login(*f.runtime, true).error(), AccountErrorKind::SessionChanged);
  *f.now += 600;
  // The clock moved 600 s past the start of the flow, which is enough to end it. The same id that
  // was accepted as pending above is now refused.
  EXPECT_EQ(request_sms_login_code(*f.runtime, flow->flow_id, "10000000000").error(),
            AccountErrorKind::LoginFlowExpired);
  // An expired flow no longer blocks a new one, although the start just before the clock moved was
  // refused with SessionChanged.
  EXPECT_TRUE(begin_loopback_login(*f.runtime, true));
  EXPECT_EQ(f.service.server().request_count(), 0u);
}

// A mistyped code must not cost the user the flow: the same flow id is used for both attempts, and
// only the successful one ends it.
TEST(AccountSignIn, WrongSmsCodeLeavesTheFlowPending) {
  AccountFixture f;
  auto flow = begin_loopback_login(*f.runtime, true);
  ASSERT_TRUE(flow);
  // Six digits pass the local format check, unlike the codes of the test above, so this refusal is
  // about the value of the code.
  EXPECT_EQ(complete_sms_login(*f.runtime, flow->flow_id, "13800000000", "000000").error(),
            AccountErrorKind::CodeInvalid);
  EXPECT_TRUE(login_flow_is_pending(*f.runtime, flow->flow_id));
  EXPECT_TRUE(complete_sms_login(*f.runtime, flow->flow_id, "13800000000", "123456"));
  EXPECT_FALSE(login_flow_is_pending(*f.runtime, flow->flow_id));
}

// The flow is built by hand with just the two values a redirect is compared with, so no login has
// to be started.
TEST(AccountSignIn, RedirectUrlIsValidatedBeforeAnyExchange) {
  AccountFixture f;
  PendingLoginFlow flow;
  flow.redirect_uri = std::string(kLoginRedirectUri);
  flow.state = "state-value-0123456789";
  const std::string base = "http://127.0.0.1:49152/oauth2/callback";
  const std::string good_code = "code=abcdefghijklmnop";
  struct Case {
    std::string url;
    AccountErrorKind kind;
  };
  // Each URL differs from a good one in one respect, and the kinds also show the order of the
  // checks. The overlong URL has a wrong state as well but answers InvalidResponse, so the length
  // is checked before the state. The two near misses of the state are a changed last character and
  // one character too many. The code abcdefghijklmno has 15 characters, one fewer than the good
  // one, and is refused.
  const Case cases[] = {
      {base + "?" + good_code + "&state=x" + std::string(2049, 'a'), AccountErrorKind::InvalidResponse},
      {"http://localhost:49152/oauth2/callback?" + good_code + "&state=" + flow.state,
       AccountErrorKind::InvalidCallback},
      {"http://127.0.0.1:49153/oauth2/callback?" + good_code + "&state=" + flow.state,
       AccountErrorKind::InvalidCallback},
      {base + "/?" + good_code + "&state=" + flow.state, AccountErrorKind::InvalidCallback},
      {base + "?" + good_code + "&state=" + flow.state + "#f", AccountErrorKind::InvalidCallback},
      {base + "?" + good_code + "&state=" + flow.state + "&error=x",
       AccountErrorKind::InvalidCallback},
      {base + "?" + good_code + "&" + good_code + "&state=" + flow.state,
       AccountErrorKind::InvalidCallback},
      {base + "?state=" + flow.state, AccountErrorKind::LoginDenied},
      {base + "?" + good_code, AccountErrorKind::CallbackStateMismatch},
      {base + "?" + good_code + "&state=state-value-0123456788", AccountErrorKind::CallbackStateMismatch},
      {base + "?" + good_code + "&state=state-value-01234567890", AccountErrorKind::CallbackStateMismatch},
      {base + "?code=abcdefghijklmno&state=" + flow.state, AccountErrorKind::InvalidResponse},
      {base + "?code=abcdefgh+ijklmnop&state=" + flow.state, AccountErrorKind::InvalidResponse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(complete_login_from_redirect(*f.runtime, flow, c.url).error(), c.kind) << c.url;
  }
  // An authorization code from a refused redirect is never sent on for a token.
  EXPECT_EQ(f.service.server().request_count(), 0u);
}

TEST(AccountSignIn, AnotherAccountThanTheWorkspaceIsRefusedWithoutSwitch) {
  AccountFixture f;
  ASSERT_EQ(view_of(f.sign_in()).find("status")->as_string(), "authenticated");
  // From now on the service answers as a different account, while the data directory still belongs
  // to user_1.
  f.service.state().user_id = "user_2";
  // A fresh flow is only possible once the session is ended locally.
  auto flow = begin_loopback_login(*f.runtime, false);
  ASSERT_TRUE(flow);
  ASSERT_TRUE(request_sms_login_code(*f.runtime, flow->flow_id, "13800000000"));
  // The flow was started with false, so a different account may not take over. This shows only
  // once the service has said who signed in, which is why starting the flow and requesting the
  // code both succeed.
  EXPECT_EQ(complete_sms_login(*f.runtime, flow->flow_id, "13800000000", "123456").error(),
            AccountErrorKind::AccountMismatch);
  // The sign-in had got as far as the service, so the refused account's grant is revoked there and
  // not just dropped here.
  EXPECT_GE(f.service.hits("POST /api/account/oauth/revoke"), 1);
}

// The token moves through three stages by the clock alone: still good, due for refresh, and
// expired with the service refusing.
TEST(AccountTokens, RefreshIsSingleFlightAndKeepsItsAttemptIdUntilItSucceeds) {
  AccountFixture f;
  ASSERT_EQ(view_of(f.sign_in()).find("status")->as_string(), "authenticated");
  auto config = *f.runtime->client_config();
  // 61 s left: the stored token is handed out as it is.
  *f.now += 3600 - 61;
  auto fresh = refresh_access_token(config, std::nullopt);
  ASSERT_TRUE(fresh);
  // Still the one request made by the sign-in; 61 s is just outside the refresh margin.
  EXPECT_EQ(f.service.hits("POST /api/account/oauth/token"), 1);
  // 60 s left: ten threads at once cause one refresh and all get its token.
  *f.now += 1;
  // Sized before the threads start, so each one writes its own element and needs no lock. The
  // index is captured by value because the loop changes it while the threads run.
  std::vector<std::string> tokens(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      auto grant = refresh_access_token(config, std::nullopt);
      tokens[i] = grant ? grant->access_token : "failed";
    });
  }
  for (auto& t : threads) t.join();
  // One request from the sign-in and one from the refresh; ten separate refreshes would make it
  // 11.
  EXPECT_EQ(f.service.hits("POST /api/account/oauth/token"), 2);
  for (const auto& token : tokens) EXPECT_EQ(token, f.service.state().access_token);

  // A refused refresh keeps the attempt id; the retry sends the same one.
  *f.now += 3600;
  f.service.state().refresh_status = 503;
  EXPECT_EQ(refresh_access_token(config, std::nullopt).error(), AccountErrorKind::Unavailable);
  // Copied, because the service state is read again after the second attempt and compared with
  // this value.
  const std::string first_attempt = f.service.state().last_refresh_attempt_id;
  EXPECT_FALSE(first_attempt.empty());
  EXPECT_EQ(refresh_access_token(config, std::nullopt).error(), AccountErrorKind::Unavailable);
  EXPECT_EQ(f.service.state().last_refresh_attempt_id, first_attempt);
  // invalid_grant with status 400 ends the session.
  f.service.state().refresh_status = 400;
  // The second call shows that the session has really ended: it answers LoginRequired again, where
  // the 503 above left the refresh open to a retry.
  EXPECT_EQ(refresh_access_token(config, std::nullopt).error(), AccountErrorKind::LoginRequired);
  EXPECT_EQ(refresh_access_token(config, std::nullopt).error(), AccountErrorKind::LoginRequired);
}

// Follows one sign-out through both halves and checks after each what is on disk, in the view and
// at the service.
TEST(AccountSignOut, CurrentDeviceSignOutRevokesAndRemovesTheIntent) {
  AccountFixture f;
  ASSERT_EQ(view_of(f.sign_in()).find("status")->as_string(), "authenticated");
  int installs = 0;
  auto local = account_logout(*f.runtime, LogoutScope::CurrentDevice, stay_in_guest(&installs));
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(installs, 1);
  // Nothing has been revoked yet, so the status still reports work to do; the intent in the second
  // member is what the remote half needs to finish it.
  EXPECT_TRUE(local->first.logout_cleanup_pending);
  const std::string intent_file =
      orbel::testing::read_file(f.channel + "/account-logout-intent.json");
  EXPECT_NE(intent_file.find("\"scope\":\"current_device\""), std::string::npos);
  // The intent outlives the process on disk, so it may name the scope but must not carry a refresh
  // token.
  EXPECT_EQ(intent_file.find("refresh"), std::string::npos) << intent_file;
  // The profile goes in the local half, before the service is asked for anything, so a failing
  // service cannot keep the old account in it.
  EXPECT_EQ(orbel::testing::read_file(f.channel + "/recent-account-profile.json"), "");
  {
    // The block releases state_mutex before the next sign-out call works on the same runtime.
    std::lock_guard lock(f.runtime->state_mutex);
    EXPECT_EQ(view_of(build_account_session_view(f.runtime->state, true))
                  .find("logoutCleanupPending")
                  ->as_bool(),
              true);
  }
  // The local half is done: asking again answers at once with the same intent.
  auto again = account_logout(*f.runtime, LogoutScope::CurrentDevice, stay_in_guest(&installs));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, local->second);
  // The repeated call did not install the guest workspace a second time.
  EXPECT_EQ(installs, 1);

  auto finished = finish_account_logout(*f.runtime, local->second);
  ASSERT_TRUE(finished) << account_error_kind_name(finished.error());
  EXPECT_FALSE(finished->logout_cleanup_pending);
  EXPECT_EQ(f.service.hits("POST /api/account/oauth/revoke"), 1);
  // The intent file goes only now, after the revocation; until then it is what lets a restarted
  // process pick up the work.
  EXPECT_EQ(orbel::testing::read_file(f.channel + "/account-logout-intent.json"), "");
  auto config = *f.runtime->client_config();
  EXPECT_EQ(refresh_access_token(config, std::nullopt).error(), AccountErrorKind::LoginRequired);
  // Signed out with nothing pending: a further sign-out is LoginRequired and writes nothing.
  auto none = account_logout(*f.runtime, LogoutScope::AllDevices, stay_in_guest(&installs));
  // The local half fails with a command error that has a code and a message, while the remote half
  // fails with an AccountErrorKind.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "ACCOUNT_LOGIN_REQUIRED");
}

TEST(AccountSignOut, AllDevicesWithTheServiceDownStillDropsLocalCredentials) {
  AccountFixture f;
  ASSERT_EQ(view_of(f.sign_in()).find("status")->as_string(), "authenticated");
  auto local = account_logout(*f.runtime, LogoutScope::AllDevices, stay_in_guest());
  ASSERT_TRUE(local);
  // Replaced only after the local half, so that half ran as usual and every later request gets a
  // 500.
  f.service.server().set_handler([](const orbel::testing::RecordedRequest&) {
    orbel::testing::ScriptedReply reply;
    reply.status = 500;
    return reply;
  });
  auto finished = finish_account_logout(*f.runtime, local->second);
  ASSERT_FALSE(finished);
  // The caller learns that the devices were not signed out, yet the intent is dropped. Compare the
  // unreadable credential store further down, where the intent stays.
  EXPECT_EQ(finished.error(), AccountErrorKind::Unavailable);
  // The intent is gone and the view no longer shows a pending clean-up.
  EXPECT_EQ(orbel::testing::read_file(f.channel + "/account-logout-intent.json"), "");
  std::lock_guard lock(f.runtime->state_mutex);
  EXPECT_FALSE(view_of(build_account_session_view(f.runtime->state, true))
                   .find("logoutCleanupPending")
                   ->as_bool());
}

TEST(AccountRuntimeStart, AnIntentOnDiskKeepsTheSessionSignedOutUntilCleanedUp) {
  {
    AccountFixture f;
    ASSERT_EQ(view_of(f.sign_in()).find("status")->as_string(), "authenticated");
    ASSERT_TRUE(account_logout(*f.runtime, LogoutScope::CurrentDevice, stay_in_guest()));
    // The process ends before the remote half: the next start finds the intent.
    AccountRuntimeOptions options;
    options.ca_file = f.service.ca_file();
    // Built on the same directory but with nothing in memory, so all it knows of the sign-out
    // comes from the intent file.
    auto restarted = build_account_runtime("device-1", f.dir.path(), kAccountServiceName, options);
    std::lock_guard lock(restarted->state_mutex);
    EXPECT_TRUE(restarted->state.pending_logout_intent.has_value());
    EXPECT_TRUE(restarted->state.logout_intent_present);
    // The intent wins over anything that could restore the account: no session may appear while a
    // sign-out is unfinished.
    EXPECT_FALSE(restarted->state.session.has_value());
  }
}

// Where credentials live in memory only (this platform), a sign-out whose process ends at any of
// its steps is finished after the restart, leaves nothing of the old session, and a sign-in
// follows. The end of the process is a copy of the data directory taken at that moment; the
// restart is a runtime built on the copy, with nothing in memory.
TEST(AccountSignOut, ASignOutCutShortAtAnyStepIsFinishedAfterARestartAndASignInFollows) {
  // The moments in the order in which a sign-out passes them. With the two scopes this makes eight
  // runs, each with its own fixture and its own copy.
  enum class Cut { BeforeTheIntent, IntentDurable, LocalHalfDone, RevocationSent };
  const struct {
    Cut cut;
    const char* name;
  } cuts[] = {{Cut::BeforeTheIntent, "while the guest workspace is prepared"},
              {Cut::IntentDurable, "once the intent is durable"},
              {Cut::LocalHalfDone, "once the local half is done"},
              {Cut::RevocationSent, "while the service revokes"}};
  for (const LogoutScope scope : {LogoutScope::CurrentDevice, LogoutScope::AllDevices}) {
    for (const auto& [cut, name] : cuts) {
      SCOPED_TRACE(std::string(name) + (scope == LogoutScope::AllDevices ? ", all devices" : ""));
      AccountFixture f;
      ASSERT_EQ(view_of(f.sign_in()).find("status")->as_string(), "authenticated");
      orbel::testing::TempDir copy{"orbel-account-restart"};
      bool taken = false;
      // Hooks call this at every moment, and one moment can come up more than once. Only the first
      // match copies: a second copy would throw on the files already there, and would show a later
      // state.
      auto end_here = [&](Cut at) {
        if (at != cut || taken) return;
        taken = true;
        std::filesystem::copy(f.dir.path(), copy.path(), std::filesystem::copy_options::recursive);
      };
      const std::string intent_path = f.runtime->logout_intents->intent_path();
      const std::string lock_path = f.runtime->logout_intents->lock_path();
      // The store is replaced by one on the same paths whose directory sync does the real work
      // first and then takes the copy. The copy therefore holds an intent that has already reached
      // the disk.
      f.runtime->logout_intents = std::make_shared<LogoutIntentStore>(
          intent_path, lock_path, [&](const std::string& directory) {
            auto synced = sync_directory(directory);
            end_here(Cut::IntentDurable);
            return synced;
          });
      {
        std::lock_guard lock(f.service.state().mutex);
        // Set under the service's mutex because requests are answered on another thread. The two
        // keys are the revocation calls of the two scopes, one for this device and one for all.
        f.service.state().on_request = [&](const std::string& key) {
          if (key == "POST /api/account/oauth/revoke" ||
              key == "POST /api/account/sessions/revoke-all") {
            end_here(Cut::RevocationSent);
          }
        };
      }
      // The outer function runs while the guest workspace is being prepared, the inner one when it
      // is installed, which gives the first and the third moment.
      const WorkspaceSwitch to_guest =
          [&]() -> orbel::desktop::commands::Result<PreparedWorkspace> {
        end_here(Cut::BeforeTheIntent);
        return PreparedWorkspace{[&] { end_here(Cut::LocalHalfDone); }};
      };
      auto local = account_logout(*f.runtime, scope, to_guest);
      ASSERT_TRUE(local) << local.error().message;
      // The original sign-out runs through to its end undisturbed; only the copy looks cut short.
      ASSERT_TRUE(finish_account_logout(*f.runtime, local->second));
      {
        std::lock_guard lock(f.service.state().mutex);
        // The hook refers to locals of this loop body that are destroyed before the fixture, so it
        // is taken out before they go.
        f.service.state().on_request = nullptr;
      }
      // A moment that was never reached would leave an empty copy, and the rest would then test a
      // fresh directory.
      ASSERT_TRUE(taken);

      AccountRuntimeOptions options;
      options.ca_file = f.service.ca_file();
      // Shares the fixture's clock, so the restarted runtime and the service agree on the time.
      options.clock = [now = f.now]() -> std::optional<std::uint64_t> { return now->load(); };
      auto restarted = build_account_runtime("device-1", copy.path(), kAccountServiceName, options);
      // The clean-up as retry_account_logout_cleanup runs it; cut before its intent, the
      // sign-out never began and is simply made again.
      auto status = read_logout_status(*restarted);
      ASSERT_TRUE(status);
      // Only the earliest cut has no intent on disk. There the recent profile is still in the copy
      // and seeds a session, so the sign-out below has something to end.
      EXPECT_EQ(status->intent.has_value(), cut != Cut::BeforeTheIntent);
      // A stored intent decides the scope, so a sign-out of all devices is not narrowed on the
      // retry.
      auto again = account_logout(*restarted, status->intent ? status->intent->scope : scope,
                                  stay_in_guest());
      ASSERT_TRUE(again) << again.error().message;
      auto finished = finish_account_logout(*restarted, again->second);
      // This succeeds without any credentials in memory: with a store that can hold none, there is
      // nothing left to wait for.
      ASSERT_TRUE(finished) << account_error_kind_name(finished.error());
      EXPECT_FALSE(finished->logout_cleanup_pending);

      const std::string channel = account_channel_directory(copy.path(), kAccountServiceName);
      EXPECT_EQ(orbel::testing::read_file(channel + "/account-logout-intent.json"), "");
      EXPECT_EQ(orbel::testing::read_file(channel + "/recent-account-profile.json"), "");
      {
        // Nothing of the old session comes back at the next start either.
        auto third = build_account_runtime("device-1", copy.path(), kAccountServiceName, options);
        std::lock_guard lock(third->state_mutex);
        EXPECT_FALSE(third->state.session.has_value());
        EXPECT_FALSE(third->state.pending_logout_intent.has_value());
        EXPECT_FALSE(third->state.logout_cleanup_pending);
      }
      // Signs in with account switching off, so a leftover of the old session that blocks a new
      // flow would show here.
      auto flow = begin_loopback_login(*restarted, false);
      ASSERT_TRUE(flow) << account_error_kind_name(flow.error());
      ASSERT_TRUE(request_sms_login_code(*restarted, flow->flow_id, "13800000000"));
      auto view = complete_sms_login(*restarted, flow->flow_id, "13800000000", "123456");
      ASSERT_TRUE(view) << account_error_kind_name(view.error());
      EXPECT_EQ(view_of(*view).find("status")->as_string(), "authenticated");
    }
  }
}

// Conservative: a credential store that exists but cannot be read keeps the intent, so the
// clean-up can be retried once it answers.
TEST(AccountSignOut, AnUnavailableStoreThatCouldHoldCredentialsKeepsTheIntent) {
  // Plays a store that is there but does not answer. It may still hold a token, so its failure
  // must not count as having no credentials.
  struct Refusing final : KeychainBackend {
    std::expected<std::optional<StoredAccountCredentials>, KeychainError> load() override {
      return std::unexpected(KeychainError::Unavailable);
    }
    std::expected<void, KeychainError> store(const StoredAccountCredentials&) override {
      return std::unexpected(KeychainError::Unavailable);
    }
    std::expected<void, KeychainError> remove() override {
      return std::unexpected(KeychainError::Unavailable);
    }
  };
  AccountFixture f;
  ASSERT_EQ(view_of(f.sign_in()).find("status")->as_string(), "authenticated");
  auto local = account_logout(*f.runtime, LogoutScope::CurrentDevice, stay_in_guest());
  ASSERT_TRUE(local);
  AccountRuntimeOptions options;
  options.ca_file = f.service.ca_file();
  // Only the restarted runtime gets this store; the sign-in and the local half ran with the
  // fixture's own.
  options.keychain = std::make_shared<Refusing>();
  auto restarted = build_account_runtime("device-1", f.dir.path(), kAccountServiceName, options);
  auto finished = finish_account_logout(*restarted, local->second);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), AccountErrorKind::CredentialStoreUnavailable);
  EXPECT_NE(orbel::testing::read_file(f.channel + "/account-logout-intent.json"), "");
}

}  // namespace

namespace {

// Three sends of the same report: refused, accepted, then skipped. The failure must release the
// key, otherwise the second send would be skipped as well.
TEST(AccountUsageReport, SentOncePerKeyAndRetriedAfterAFailure) {
  AccountFixture f;
  ASSERT_EQ(view_of(f.sign_in()).find("status")->as_string(), "authenticated");
  DailyUsageReport report;
  report.user_id = "user_1";
  report.report_date = usage_report_date(*f.now);
  report.workspace_key = "sha256:" + orbel::core::sha256_hex("remote-1");
  // The counts are addressed by position. The body checks below tie index 0 to documentCount and
  // index 18 to the last member, so reordering the array or the names breaks them.
  report.counts[0] = 3;
  report.counts[18] = 7;
  f.service.state().usage_accepted = false;
  EXPECT_FALSE(send_daily_usage_report(*f.runtime, report));
  {
    std::lock_guard lock(*f.reports_mutex);
    // The report list is shared with the runtime, so it is read under its mutex. The failed send
    // is noted as deferred.
    EXPECT_EQ(f.reports->back(), "account_analytics/client_daily_metrics_deferred");
  }
  f.service.state().usage_accepted = true;
  EXPECT_TRUE(send_daily_usage_report(*f.runtime, report));
  EXPECT_FALSE(send_daily_usage_report(*f.runtime, report));  // already reported
  // The refused send and the accepted one; the third call never reached the service.
  EXPECT_EQ(f.service.hits("POST /v1/analytics/client-daily"), 2);
  EXPECT_EQ(f.service.state().last_usage_device, "device-1");
  const std::string& body = f.service.state().last_usage_body;
  EXPECT_TRUE(body.starts_with(R"({"reportDate":")" + report.report_date +
                               R"(","workspaceKey":"sha256:)"))
      << body;
  EXPECT_TRUE(body.ends_with(R"("localAgentInvocationCount":7})")) << body;
  EXPECT_NE(body.find(R"("documentCount":3,"activeDocumentCount":0)"), std::string::npos);
}

TEST(AccountUsageReport, ReportDateIsTheDayInUtcPlusEight) {
  // 2026-12-15 15:59:59 UTC and 16:00:00 UTC.
  EXPECT_EQ(usage_report_date(1'797'350'399), "2026-12-15");
  // Adding 28'800 s for eight hours gives 1'797'379'200, exactly 20'803 days of 86'400 s, so this
  // second is the first of the new day and the one before it is the last of the old.
  EXPECT_EQ(usage_report_date(1'797'350'400), "2026-12-16");
}

// A claim is refused both for a key already in the list and for a full list with nothing idle. An
// entry in progress is never evicted; finish only makes it idle, and it stays in the list until a
// new key needs the place.
TEST(AccountUsageReport, KeyListsHoldSixtyFourAndEvictTheOldestIdle) {
  UsageReportKeyList list;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(list.claim("k" + std::to_string(i)));
  EXPECT_FALSE(list.claim("k64"));  // all in progress
  list.finish("k5");
  EXPECT_TRUE(list.claim("k64"));  // k5 made room
  EXPECT_FALSE(list.claim("k63"));  // present
  list.finish("k6");
  EXPECT_TRUE(list.claim("k5"));  // k5 was forgotten, k6 makes room now
  // k5 took the place of k6, so all 64 entries are in progress again and nothing can make room.
  EXPECT_FALSE(list.claim("k65"));
}

}  // namespace

namespace {

orbel::testing::ScriptedReply json(int status, std::string body) {
  orbel::testing::ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// Replies are queued one by one in front of the calls they belong to, so the order of the enqueues
// and the calls must stay in step.
TEST(AccountPhoneVerification, NeedsTheBoundAccountAndChecksEveryReply) {
  AccountFixture f;
  ASSERT_EQ(view_of(f.sign_in()).find("status")->as_string(), "authenticated");
  EXPECT_EQ(request_murlo_phone_verification_body(*f.runtime, "user_1").error(),
            AccountErrorKind::LoginRequired);  // no workspace binding yet
  {
    // Signing in alone does not bind the workspace. The binding is first confirmed for the user
    // and becomes valid with commit; the block ends its lifetime before the calls that rely on it.
    auto binding = confirm_account_workspace_binding(*f.runtime, "user_1");
    ASSERT_TRUE(binding);
    ASSERT_TRUE(binding->commit());
  }
  // Taken after the sign-in and the binding, so the comparison below covers just the refused
  // calls.
  const auto before = f.service.server().request_count();
  EXPECT_EQ(request_murlo_phone_verification_body(*f.runtime, "user_2").error(),
            AccountErrorKind::SessionChanged);
  // Three characters are too few and thirteen too many; a space and full-width digits show that
  // only ASCII digits count. Codes of 4 and of 12 digits are accepted further down, which are the
  // two ends of the range.
  for (const char* code : {"123", "1234567890123", "12 4", "１２３４"}) {
    EXPECT_EQ(verify_murlo_phone_verification_body(*f.runtime, "user_1", code).error(),
              AccountErrorKind::RequestRejected)
        << code;
  }
  EXPECT_EQ(f.service.server().request_count(), before);

  f.service.server().enqueue(
      json(200, R"({"ok":true,"phone_masked":"138****0000","expires_at":"soon","code":"12345"})"));
  auto challenge = request_murlo_phone_verification_body(*f.runtime, "user_1");
  ASSERT_TRUE(challenge);
  // The reply also carried a code, which is checked but not passed on in the answer.
  EXPECT_EQ(phone_verification_challenge_json(*challenge),
            R"({"phoneMasked":"138****0000","expiresAt":"soon"})");
  EXPECT_EQ(f.service.server().requests().back().body, R"({"purpose":"murlo.link"})");
  // A reply with status 200 is still refused when ok is false, when the masked number is blank, or
  // when the optional code has a letter in it.
  for (const char* bad : {R"({"ok":false,"phone_masked":"x","expires_at":"e"})",
                          R"({"ok":true,"phone_masked":" ","expires_at":"e"})",
                          R"({"ok":true,"phone_masked":"x","expires_at":"e","code":"12a"})"}) {
    f.service.server().enqueue(json(200, bad));
    EXPECT_EQ(request_murlo_phone_verification_body(*f.runtime, "user_1").error(),
              AccountErrorKind::InvalidResponse)
        << bad;
  }
  // A refusal by status is kept apart from a malformed body: 422 means the request was turned
  // down, not that the reply was unreadable.
  f.service.server().enqueue(json(422, "{}"));
  EXPECT_EQ(request_murlo_phone_verification_body(*f.runtime, "user_1").error(),
            AccountErrorKind::RequestRejected);

  // Left open after expires_in, so each case below adds its own value and closing brace.
  const std::string grant = R"({"grant":"g-1","purpose":"murlo.link","audience":"murlo-cloud",)"
                            R"("expires_at":"t","expires_in":)";
  f.service.server().enqueue(json(200, grant + "300}"));
  auto granted = verify_murlo_phone_verification_body(*f.runtime, "user_1", "1234");
  ASSERT_TRUE(granted);
  EXPECT_EQ(phone_verification_grant_json(*granted),
            R"({"grant":"g-1","purpose":"murlo.link","audience":"murlo-cloud","expiresAt":"t","expiresIn":300})");
  EXPECT_EQ(f.service.server().requests().back().body, R"({"code":"1234","purpose":"murlo.link"})");
  // A lifetime of 300 passed above, so 301 is just over the limit and 0 just under the range. An
  // unknown extra member is refused too, and the audience is compared with its case.
  for (const std::string& bad :
       {grant + "301}", grant + "0}", grant + "10,\"x\":1}",
        std::string(R"({"grant":"g","purpose":"murlo.link","audience":"Murlo-cloud","expires_at":"t","expires_in":10})")}) {
    f.service.server().enqueue(json(200, bad));
    EXPECT_EQ(verify_murlo_phone_verification_body(*f.runtime, "user_1", "123456789012").error(),
              AccountErrorKind::InvalidResponse)
        << bad;
  }
  // A 401 ends the session.
  f.service.server().enqueue(json(401, "{}"));
  EXPECT_EQ(verify_murlo_phone_verification_body(*f.runtime, "user_1", "1234").error(),
            AccountErrorKind::LoginRequired);
  auto config = *f.runtime->client_config();
  // The 401 did more than fail one call: the stored credentials are gone, so a token refresh asks
  // for a new sign-in as well.
  EXPECT_EQ(refresh_access_token(config, std::nullopt).error(), AccountErrorKind::LoginRequired);
}

}  // namespace
