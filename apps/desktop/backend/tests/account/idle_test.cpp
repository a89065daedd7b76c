// An install left alone: the diagnostics uploader runs its real loop against the account's
// upload target, on fake clocks that move only while the loop waits, so ten minutes of idling
// take no real time and every round the loop makes is counted.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "account/fake_account_service.hpp"
#include "account/sign_out_internal.hpp"
#include "account/usage_report.hpp"
#include "diagnostics/recording.hpp"
#include "diagnostics/runtime.hpp"
#include "diagnostics/store.hpp"
#include "diagnostics/upload.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace {

using namespace orbel::desktop;
using account::testing::AccountFixture;
using diagnostics::WakeWait;

constexpr std::int64_t kSecond = 1'000'000'000;

// Accepts every event of an upload, or fails every request without an answer.
class ServiceTransport final : public orbel::net::HttpTransport {
 public:
  bool reachable = true;
  std::stop_source* runaway_stop = nullptr;
  int sent = 0;
  std::vector<std::string> codes;  // the event codes uploaded, in order

  std::expected<orbel::net::HttpResponse, orbel::net::HttpError> send(
      const orbel::net::HttpRequest& request, std::stop_token) override {
    // A loop that never rests would run for ever on a clock that does not move: end it here,
    // so that the test fails on its counts instead of hanging.
    if (++sent >= 50 && runaway_stop != nullptr) runaway_stop->request_stop();
    if (!reachable) return std::unexpected(orbel::net::HttpError{});
    std::string body = R"({"acceptedDiagnosticIds":[)";
    auto parsed = orbel::core::parse_json(request.body);
    bool first = true;
    for (const auto& event : parsed->as_object().find("events")->as_array()) {
      codes.push_back(event.as_object().find("eventCode")->as_string());
      if (!first) body += ",";
      first = false;
      body += "\"" + event.as_object().find("diagnosticId")->as_string() + "\"";
    }
    return orbel::net::HttpResponse{202, {}, body + "]}"};
  }
};

struct IdleInstall {
  IdleInstall() {
    auto conn = diagnostics::open_diagnostics_connection(diagnostics.database_path());
    if (!conn || !diagnostics::create_diagnostics_schema(*conn)) std::abort();
    // What the application's default reporter does, into this test's store.
    *account.keychain_forward = [this](std::string_view reason) {
      (void)diagnostics::record_diagnostic_in(diagnostics, "account_credentials", reason,
                                              diagnostics::DiagnosticSource::NativeBackground,
                                              diagnostics::DiagnosticSeverity::Error);
    };
    diagnostics::diagnostics_installation_key_in(diagnostics, "device-1",
                                                 account::diagnostics_account(account.runtime));
  }

  // Runs the uploader loop for `span` of simulated time. A wait first takes a queued wake-up,
  // as the real one does; only a wait with none queued lets time pass.
  void idle(std::chrono::seconds span) {
    const std::int64_t end = clock.now().unix_seconds() + span.count();
    std::stop_source stop;
    transport.runaway_stop = &stop;
    const diagnostics::UploaderWait wait = [&](std::chrono::seconds timeout) {
      ++waits;
      if (channel.receiver.try_receive() == WakeWait::Woken) return WakeWait::Woken;
      if (clock.now().unix_seconds() + timeout.count() > end) return WakeWait::Closed;
      clock.advance(timeout.count() * kSecond);
      *account.now += static_cast<std::uint64_t>(timeout.count());
      return WakeWait::TimedOut;
    };
    diagnostics::run_diagnostics_uploader(wait, diagnostics, transport, stop.get_token());
    transport.runaway_stop = nullptr;
  }

  // The credential refusals recorded so far (each one is a line of the line file).
  int refusals() const {
    std::ifstream in(diagnostics.line_file_path());
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(R"("eventCode":"keychain_unavailable")") != std::string::npos) ++count;
    }
    return count;
  }

  AccountFixture account;
  orbel::testing::TempDir dir{"kez-idle"};
  orbel::core::FakeClock clock{*orbel::core::Timestamp::from_unix(1'800'000'000, 0)};
  diagnostics::DiagnosticsWakeChannel channel = diagnostics::DiagnosticsWakeChannel::make();
  diagnostics::DiagnosticsRuntime diagnostics{dir.path(), std::move(channel.sender), clock};
  ServiceTransport transport;
  int waits = 0;
};

TEST(AnIdleInstall, RecordsTheRefusingCredentialStoreOnceAndThenRests) {
  IdleInstall install;
  install.idle(std::chrono::minutes(10));
  EXPECT_EQ(install.refusals(), 1);
  // The refusal goes out once; the round after it has nothing new and sends nothing.
  EXPECT_EQ(install.transport.sent, 1);
  EXPECT_EQ(install.transport.codes, std::vector<std::string>{"keychain_unavailable"});
  // One wait for the hand-over's wake-up, then the long idle wait that passes the end.
  EXPECT_LE(install.waits, 2);
}

TEST(AnIdleInstall, ASessionBegunAndEndedIsRecordedAgainOnce) {
  IdleInstall install;
  install.idle(std::chrono::minutes(1));
  ASSERT_EQ(install.refusals(), 1);
  // Signing in stores the credentials (refused: kept in memory) and signing out deletes them
  // (refused again): two new outcomes, each recorded once. Signed out, the account waits for a
  // new sign-in and the idle rounds ask the store for nothing.
  const auto sign_out = [&] {
    auto local = account::account_logout(
        *install.account.runtime, account::LogoutScope::CurrentDevice, [] {
          return orbel::desktop::commands::Result<account::PreparedWorkspace>(
              account::PreparedWorkspace{[] {}});
        });
    ASSERT_TRUE(local);
    ASSERT_TRUE(account::finish_account_logout(*install.account.runtime, local->second));
  };
  ASSERT_NE(install.account.sign_in().find("authenticated"), std::string::npos);
  sign_out();
  install.idle(std::chrono::minutes(10));
  EXPECT_EQ(install.refusals(), 3);
  // The next sign-in is news again.
  ASSERT_NE(install.account.sign_in().find("authenticated"), std::string::npos);
  install.idle(std::chrono::minutes(10));
  EXPECT_EQ(install.refusals(), 4);
  EXPECT_EQ(install.transport.codes, std::vector<std::string>(4, "keychain_unavailable"));
  EXPECT_LE(install.transport.sent, 4);
}

TEST(AnIdleInstall, AnUnreachableServiceIsRetriedOnlyAsTheBackoffSays) {
  IdleInstall install;
  install.transport.reachable = false;
  install.idle(std::chrono::minutes(10));
  EXPECT_EQ(install.refusals(), 1);
  // 10, 20, 40, ... seconds (plus at most a quarter) between attempts: at most seven in ten
  // minutes, and never one per round.
  EXPECT_GE(install.transport.sent, 4);
  EXPECT_LE(install.transport.sent, 7);
}

// Background work of the uploader's own thread that records a new event on every round (a
// failure met while it asks for its target): with the service unreachable, what it records does
// not wake the loop, so the backoff still paces it.
class RecordingAccount final : public diagnostics::DiagnosticsAccount {
 public:
  explicit RecordingAccount(const diagnostics::DiagnosticsRuntime& runtime) : runtime_(runtime) {}
  std::optional<diagnostics::ClientDiagnosticsTarget> post_client_diagnostics() const override {
    (void)diagnostics::record_diagnostic_in(runtime_, "account_gateway", "target_lookup_failed",
                                            diagnostics::DiagnosticSource::NativeBackground,
                                            diagnostics::DiagnosticSeverity::Error);
    return diagnostics::ClientDiagnosticsTarget{"https://127.0.0.1:9/v1/client-diagnostics",
                                                std::nullopt};
  }

 private:
  const diagnostics::DiagnosticsRuntime& runtime_;
};

TEST(AnIdleInstall, WhatTheUploaderRecordsDoesNotWakeIt) {
  IdleInstall install;
  install.diagnostics.set_account(std::make_shared<RecordingAccount>(install.diagnostics));
  // Without the hand-over's wake-up: its extra round at the first second would start a second
  // backoff chain beside the first and blur the count.
  ASSERT_EQ(install.channel.receiver.try_receive(), WakeWait::Woken);
  install.transport.reachable = false;
  install.idle(std::chrono::minutes(10));
  // Each round's new event joins the batch of those waiting, so one chain: 10, 20, 40, ...
  EXPECT_LE(install.transport.sent, 8);
  // Still recorded in full: a wake-up is what it no longer sends.
  EXPECT_EQ(install.transport.sent, [&] {
    std::ifstream in(install.diagnostics.line_file_path());
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      count += line.find("target_lookup_failed") != std::string::npos ? 1 : 0;
    }
    return count;
  }());
}

}  // namespace
