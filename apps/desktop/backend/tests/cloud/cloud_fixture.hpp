#pragma once
// A signed-in account (its workspace binding confirmed) whose origin is the fake cloud
// integration service, reached over TLS with every certificate check on; the cloud client and
// the service share one clock that the test moves.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "account/fake_account_service.hpp"
#include "account/runtime.hpp"
#include "account/sign_in.hpp"
#include "cloud/cloud_client.hpp"
#include "orbel/net/url.hpp"
#include "orbel/testing/fake_cloud_service.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "orbel/testing/xdg_dirs.hpp"

namespace orbel::desktop::cloud::testing {

inline constexpr std::int64_t kSecond = 1'000'000'000;
inline constexpr std::int64_t kStartSeconds = 1'800'000'000;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct SignedInCloud {
  explicit SignedInCloud(std::chrono::milliseconds request_timeout = std::chrono::seconds(20)) {
    ca_bundle = dir.path() + "/trusted.pem";
    std::ofstream(ca_bundle, std::ios::binary)
        << read_file(account.ca_file()) << read_file(cloud.ca_file());
    env.set(std::string(account::kAccountOriginVariable), account.origin());
    env.set(std::string(account::kGatewayUrlVariable), account.origin());
    account::AccountRuntimeOptions options;
    options.ca_file = ca_bundle;
    options.clock = []() -> std::optional<std::uint64_t> { return kStartSeconds; };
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
    // The cloud integration service lives on the account origin: from here on the account's
    // requests go to the cloud fake (the access token is fresh, so no refresh is due).
    runtime->client->account_origin = *net::parse_url(cloud.origin());
    cloud.accept_account_token(access_token(), user_id());
    CloudClientOptions client_options;
    client_options.ca_file = cloud.ca_file();
    client_options.clock = &clock;
    client_options.request_timeout = request_timeout;
    client = cloud_integration_http_client(std::move(client_options));
  }

  std::string user_id() {
    std::lock_guard lock(account.state().mutex);
    return account.state().user_id;
  }
  std::string access_token() {
    std::lock_guard lock(account.state().mutex);
    return account.state().access_token;
  }
  AccountRequestContext context() {
    auto config = runtime->client_config();
    EXPECT_TRUE(config.has_value());
    return AccountRequestContext{*config, user_id()};
  }
  void advance(std::int64_t seconds) { clock.advance(seconds * kSecond); }

  orbel::testing::TempDir dir{"orbel-cloud"};
  core::FakeClock clock{*core::Timestamp::from_unix(kStartSeconds, 0)};
  account::testing::FakeAccountService account;
  orbel::testing::FakeCloudService cloud{orbel::testing::FakeCloudServiceOptions{&clock}};
  orbel::testing::ScopedEnv env;
  std::string ca_bundle;
  std::shared_ptr<account::AccountRuntime> runtime;
  std::shared_ptr<CloudIntegrationClient> client;
};

}  // namespace orbel::desktop::cloud::testing
