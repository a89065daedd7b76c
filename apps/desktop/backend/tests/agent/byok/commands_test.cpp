/*
 * Runs the settings commands against a real in-memory database and a TLS fake provider. Each
 * command goes through `with_account_workspace`, which checks the signed-in user against the
 * profile row before it hands the body a settings directory and quota key. The first test walks
 * through the refusals of that gate. The second saves settings, reads them back, makes a model
 * call with them, deletes them, and checks that the key, the settings and the old route are all
 * finished with.
 */
#include "agent/byok/commands.hpp"

#include <gtest/gtest.h>

#include "agent/byok/byok_test_support.hpp"
#include "agent/byok/validation_internal.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace orbel::desktop::agent {
namespace {

using orbel::testing::FakeHttpServer;

// The pieces `with_account_workspace` reads: an account runtime, the workspace database with its
// profile state, and the active profile.
struct Workspace {
  // Declared first because `account` is initialised from `dir.path()`, and members are built in
  // declaration order. It is also destroyed last, after everything that was given a path inside
  // it.
  orbel::testing::TempDir dir;
  core::SystemClock clock;
  std::shared_ptr<account::AccountRuntime> account =
      account::build_account_runtime("device-1", dir.path(), "com.kez.orbel.test");
  std::unique_ptr<commands::AppState> state;
  std::unique_ptr<workspace_profiles::ActiveProfileState> profiles;

  Workspace() {
    auto repository = storage::open_memory_database(clock);
    // A constructor cannot use the ASSERT macros, since they expand to a `return` with a value
    // expression, so these are EXPECT checks.
    EXPECT_TRUE(repository);
    EXPECT_TRUE(storage::ensure_profile_state(*repository));
    state = std::make_unique<commands::AppState>(
        commands::AppStateParts{std::move(*repository), dir / "sources"});
    workspace_profiles::WorkspaceProfile profile;
    profile.profile_id = "profile-1";
    // The account test reads this path back as `settings_dir`, so the settings file lands in the
    // temporary directory.
    profile.directory = dir.path();
    profiles = std::make_unique<workspace_profiles::ActiveProfileState>(
        workspace_profiles::ProfileStore{}, profile);
  }

  // Writes the signed-in state directly, with no login exchange. The binding takes the account's
  // current generation, so session and binding agree. The profile row is left alone: until
  // `bind_profile_to` names the same user, commands are still refused.
  void sign_in(const std::string& user) {
    std::lock_guard lock(account->state_mutex);
    account->client.emplace();
    account::AccountMe me;
    me.user.id = user;
    account->state.session = me;
    account->state.committed_binding = account::Binding{user, account->state.generation};
    account->state.credential_status = account::CredentialStatus::Active;
  }
  void bind_profile_to(const std::string& user) {
    // `repository` holds the lock until the function returns, so the update runs with exclusive
    // access. A failed ASSERT here leaves only this helper; the test goes on with the failure
    // recorded.
    auto repository = state->document_repository.lock();
    ASSERT_TRUE(repository);
    ASSERT_TRUE((*repository)
                    ->connection()
                    .exec("UPDATE profile_state SET profile_kind = 'account', account_user_id = '" +
                          user + "'"));
  }

  commands::Result<std::string> run(
      const std::function<commands::Result<std::string>(const ByokWorkspace&)>& body) {
    return with_account_workspace(*account, *state, *profiles, body);
  }
};

// Moves through the states in order: a client without a session, a session on a profile not yet
// bound to an account, a profile bound to another user, and last a match. Only the last runs the
// body. The order matters because each step builds on the state left by the one before.
TEST(ByokCommandsTest, RunOnlyForTheSignedInAccountsOwnProfile) {
  Workspace w;
  auto body = [](const ByokWorkspace& ws) -> commands::Result<std::string> {
    // Returns both values the gate passes in, so one comparison at the end checks the directory
    // and the quota key together.
    return ws.settings_dir + "|" + ws.quota_key;
  };
  w.account->client.emplace();
  EXPECT_EQ(w.run(body).error().code, "ACCOUNT_LOGIN_REQUIRED");
  w.sign_in("user-1");
  auto guest = w.run(body);
  EXPECT_EQ(guest.error().code, "ACCOUNT_SESSION_CHANGED");
  EXPECT_EQ(guest.error().message, "账号工作区已发生变化，请重试。");
  w.bind_profile_to("user-2");
  EXPECT_EQ(w.run(body).error().code, "ACCOUNT_SESSION_CHANGED");
  w.bind_profile_to("user-1");
  EXPECT_EQ(w.run(body).value_or(""), w.dir.path() + "|profile-1");
}

TEST(ByokCommandsTest, ValidateGetUseAndDeleteEndToEnd) {
  Workspace w;
  w.sign_in("user-1");
  w.bind_profile_to("user-1");
  FakeHttpServer provider{FakeHttpServer::Scheme::Https};
  // The answer depends on the request's own `stream` flag and not on arrival order, so one handler
  // serves both the tool probe and streaming requests, however many there are and in whatever
  // order.
  provider.set_handler([](const orbel::testing::RecordedRequest& request) {
    if (request.body.find(R"("stream":true)") != std::string::npos) {
      return testing::sse_reply(testing::sse_of({R"({"ok":true})"}));
    }
    return testing::json_reply(testing::tool_call_completion());
  });
  auto store = std::make_shared<testing::MemoryCredentialStore>();
  // The second member is left empty here and set two lines below to record the key of each deleted
  // workspace.
  ByokCommandState byok{testing::runtime_for(provider, store), {}};
  std::vector<std::string> cleared;
  byok.settings_deleted = [&](const std::string& key) { cleared.push_back(key); };

  auto get = [&] {
    return w.run(
        [&](const ByokWorkspace& ws) { return get_byok_settings_blocking(*byok.runtime, ws); });
  };
  EXPECT_EQ(get().value_or(""), R"({"status":"notConfigured"})");

  // The address is entered with the full `/v1/chat/completions` path, while the saved reply must
  // show `/v1/`. This checks that the endpoint suffix is cut off before saving.
  auto input = core::read_json<ByokSettingsInput>(
      R"({"baseUrl":")" + provider.url("/v1/chat/completions") +
      R"(","model":"m-1","apiKey":"sk-test-SECRET-4f1c9a","acknowledgeAutomaticFallback":true})");
  ASSERT_TRUE(input);
  auto saved = w.run([&](const ByokWorkspace& ws) {
    return validate_and_save_byok_settings_blocking(*byok.runtime, ws, std::move(*input));
  });
  ASSERT_TRUE(saved) << saved.error().code;
  // Only the start is compared, because the text goes on with a validation time that differs on
  // each run.
  EXPECT_TRUE(saved->starts_with(R"({"status":"ready","baseUrl":")" + provider.url("/v1/") +
                                 R"(","endpointHost":"127.0.0.1","model":"m-1","validatedAt":")"))
      << *saved;
  EXPECT_EQ(*get(), *saved);

  // The saved settings serve a model call as the model client makes it.
  auto settings = load_stored_byok_settings(core::default_fs(), w.dir.path());
  // Two checks in one: the load itself must succeed, and it must have found settings, since a
  // missing file is a separate, empty result.
  ASSERT_TRUE(settings && *settings);
  ByokRoute route;
  route.settings = **settings;
  route.api_key = *store->load((*settings)->credential_id);
  route.http = byok.runtime->http;
  route.generation = byok.runtime->generation;
  // Read after the save, so the first call below runs on a current route. The same route is used
  // again after the deletion, where this value must no longer match.
  route.expected_generation = byok.runtime->generation->current();
  auto reply = byok_call_json(route, byok_tool_probe_request(), std::chrono::seconds(30));
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("byok_compatibility_check"), std::string::npos);

  auto deleted =
      w.run([&](const ByokWorkspace& ws) { return delete_byok_settings_blocking(byok, ws); });
  EXPECT_EQ(deleted.value_or(""), "null");
  EXPECT_EQ(cleared, std::vector<std::string>{"profile-1"});
  EXPECT_EQ(get().value_or(""), R"({"status":"notConfigured"})");
  EXPECT_TRUE(store->keys().empty());
  // The route built before the deletion is refused without sending.
  const auto sent = provider.request_count();
  EXPECT_EQ(byok_call_json(route, byok_tool_probe_request(), std::chrono::seconds(30)).error().kind,
            account::AccountErrorKind::ByokRequestCancelled);
  EXPECT_EQ(provider.request_count(), sent);
}

}  // namespace
}  // namespace orbel::desktop::agent
