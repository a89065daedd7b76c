/*
 * Construction does the whole sign-in: it joins both fakes' certificates in one bundle, points the
 * environment at their origins, builds the runtime, then logs in and commits the workspace
 * binding. Only then does the sync fake learn the token, since the login has to come first. A
 * failed login or binding prints a line and aborts, so no caller has to test for it.
 */
#pragma once
// An account signed in through the fake account service, whose authorized transport reaches the
// fake sync service over TLS, every certificate check on: what the sync benchmarks run against.
// Header-only; a benchmark that includes it compiles tests/account/fake_account_service.cpp.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "account/fake_account_service.hpp"
#include "account/runtime.hpp"
#include "account/sign_in.hpp"
#include "orbel/testing/fake_sync_service.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "orbel/testing/xdg_dirs.hpp"
#include "workspace_sync/sync_client.hpp"

namespace orbel::bench {

// A file that cannot be opened reads as an empty string, with no error reported.
inline std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct SignedInSync {
  // `options` go to the fake sync service (a slow one, for instance).
  explicit SignedInSync(orbel::testing::FakeSyncServiceOptions options = {})
      : service(std::move(options)) {
    namespace account = orbel::desktop::account;
    ca_bundle = dir.path() + "/trusted.pem";
    // The unnamed stream closes at the end of this statement, so the bundle is complete on disk
    // before the runtime gets its path.
    std::ofstream(ca_bundle, std::ios::binary)
        << read_whole_file(accounts.ca_file()) << read_whole_file(service.ca_file());
    env.set(std::string(account::kAccountOriginVariable), accounts.origin());
    env.set(std::string(account::kGatewayUrlVariable), accounts.origin());
    env.set(std::string(orbel::desktop::workspace_sync::kSyncUrlVariable), service.origin());
    account::AccountRuntimeOptions runtime_options;
    runtime_options.ca_file = ca_bundle;
    // The lambda holds its own share of the counter, so it stays valid wherever the options are
    // copied, and a later store to `now` changes the time it answers.
    runtime_options.clock = [now = now]() -> std::optional<std::uint64_t> { return now->load(); };
    runtime_options.report = [](std::string_view, std::string_view) {};
    runtime_options.keychain_report = [](std::string_view) {};
    runtime = account::build_account_runtime("device-1", dir.path(), account::kAccountServiceName,
                                             runtime_options);
    auto flow = account::begin_loopback_login(*runtime, true);
    // Evaluation stops at the first failure, so `flow` is dereferenced only when it holds a value.
    if (!flow || !account::request_sms_login_code(*runtime, flow->flow_id, "13800000000") ||
        !account::complete_sms_login(*runtime, flow->flow_id, "13800000000", "123456")) {
      std::fprintf(stderr, "signed_in_sync: the sign-in at the fake account service failed\n");
      std::abort();
    }
    auto binding = account::confirm_account_workspace_binding(*runtime, user_id());
    if (!binding || !binding->commit()) {
      std::fprintf(stderr, "signed_in_sync: the account binding failed\n");
      std::abort();
    }
    service.accept_token(token(), user_id());
  }

  // The string is copied out before the lock is released, so callers hold no reference into the
  // shared state.
  std::string user_id() {
    std::lock_guard lock(accounts.state().mutex);
    return accounts.state().user_id;
  }
  std::string token() {
    std::lock_guard lock(accounts.state().mutex);
    return accounts.state().access_token;
  }

  // Members are destroyed in reverse order: this object's share of the runtime goes first and the
  // directory last.
  orbel::testing::TempDir dir{"orbel-sync-bench-account"};
  orbel::desktop::account::testing::FakeAccountService accounts;
  orbel::testing::FakeSyncService service;
  orbel::testing::ScopedEnv env;
  std::string ca_bundle;
  std::shared_ptr<std::atomic<std::uint64_t>> now =
      std::make_shared<std::atomic<std::uint64_t>>(1'800'000'000);
  std::shared_ptr<orbel::desktop::account::AccountRuntime> runtime;
};

}  // namespace orbel::bench
