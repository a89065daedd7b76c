#pragma once
// A signed-in account whose authorized transport reaches the fake sync service (and a capturing
// https server) over TLS, as the application reaches the real ones: one trust file holding the
// test authorities of the three fakes, every certificate check on.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "account/fake_account_service.hpp"
#include "account/runtime.hpp"
#include "account/sign_in.hpp"
#include "orbel/testing/fake_http_server.hpp"
#include "orbel/testing/fake_sync_service.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "orbel/testing/xdg_dirs.hpp"
#include "workspace_sync/sync_client.hpp"

namespace orbel::desktop::workspace_sync::testing {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One request as the account transport was handed it: the order of its headers is the one the
// client sends (a server's record of them is sorted).
struct SentRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  friend bool operator==(const SentRequest&, const SentRequest&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const SentRequest& sent) {
  out << sent.method << ' ' << sent.url << '\n';
  for (const auto& [name, value] : sent.headers) out << name << ": " << value << '\n';
  return out << sent.body;
}

// Records each request (copied before the transport wipes it) and hands it on.
class RecordingTransport final : public account::AccountHttpTransport {
 public:
  explicit RecordingTransport(std::shared_ptr<account::AccountHttpTransport> inner)
      : inner_(std::move(inner)) {}
  account::TransportResult send(account::AccountHttpRequest request) override {
    static constexpr const char* kMethods[] = {"GET", "POST", "PATCH", "PUT", "DELETE"};
    SentRequest sent{kMethods[static_cast<int>(request.method)], request.url, {}, request.body};
    for (const auto& header : request.headers) sent.headers.emplace_back(header.name, header.value);
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(std::move(sent));
    }
    return inner_->send(std::move(request));
  }
  std::vector<SentRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::shared_ptr<account::AccountHttpTransport> inner_;
  mutable std::mutex mutex_;
  std::vector<SentRequest> sent_;
};

struct SignedInSync {
  SignedInSync() {
    ca_bundle = dir.path() + "/trusted.pem";
    std::ofstream(ca_bundle, std::ios::binary)
        << read_file(account.ca_file()) << read_file(sync.ca_file())
        << read_file(capture.ca_file());
    env.set(std::string(account::kAccountOriginVariable), account.origin());
    env.set(std::string(account::kGatewayUrlVariable), account.origin());
    env.set(std::string(kSyncUrlVariable), sync.origin());
    account::AccountRuntimeOptions options;
    options.ca_file = ca_bundle;
    options.clock = [now = now]() -> std::optional<std::uint64_t> { return now->load(); };
    options.report = [](std::string_view, std::string_view) {};
    options.keychain_report = [](std::string_view) {};
    runtime = account::build_account_runtime("device-1", dir.path(), account::kAccountServiceName,
                                             options);
    auto flow = account::begin_loopback_login(*runtime, true);
    EXPECT_TRUE(flow.has_value());
    EXPECT_TRUE(account::request_sms_login_code(*runtime, flow->flow_id, "13800000000"));
    EXPECT_TRUE(account::complete_sms_login(*runtime, flow->flow_id, "13800000000", "123456"));
    auto binding = account::confirm_account_workspace_binding(*runtime, user_id());
    EXPECT_TRUE(binding.has_value());
    EXPECT_TRUE(binding->commit());
    sync.accept_token(token(), user_id());
  }

  std::string user_id() {
    std::lock_guard lock(account.state().mutex);
    return account.state().user_id;
  }
  std::string token() {
    std::lock_guard lock(account.state().mutex);
    return account.state().access_token;
  }

  account::AccountSyncContext context() {
    auto built = account::account_sync_context(*runtime, user_id());
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }

  // A connection to the fake sync service (or to `origin` when given).
  SyncServiceConnection connect(const std::string& origin = {}) {
    if (!origin.empty()) env.set(std::string(kSyncUrlVariable), origin);
    auto ctx = context();
    recorder = std::make_shared<RecordingTransport>(ctx.config.transport);
    ctx.config.transport = recorder;
    auto built =
        new_sync_service_client(std::move(ctx.config), ctx.account_user_id, ctx.sync_device_id);
    EXPECT_TRUE(built.has_value() && built->has_value());
    return std::move(**built);
  }
  // A connection to the capturing server.
  SyncServiceConnection connect_capture() { return connect(capture.base_url() + "/"); }

  orbel::testing::TempDir dir{"orbel-sync-client"};
  account::testing::FakeAccountService account;
  orbel::testing::FakeSyncService sync;
  orbel::testing::FakeHttpServer capture{orbel::testing::FakeHttpServer::Scheme::Https};
  orbel::testing::ScopedEnv env;
  std::string ca_bundle;
  std::shared_ptr<std::atomic<std::uint64_t>> now =
      std::make_shared<std::atomic<std::uint64_t>>(1'800'000'000);
  std::shared_ptr<account::AccountRuntime> runtime;
  // The transport of the last connection made.
  std::shared_ptr<RecordingTransport> recorder;
};

}  // namespace orbel::desktop::workspace_sync::testing
