/*
 * Tests how model calls reach a provider that the user configured. ProviderFixture joins a
 * settings file, an in-memory key store, the runtime and one fake server that answers both as
 * gateway and as provider. The first tests build routes from stored settings and call the provider
 * through them, including refusal and cancellation once the runtime's generation has moved on.
 * EndToEnd adds the gateway and the model runtime, and follows a call from a spent personal quota
 * to the provider while recording the routes taken. The last test checks the event that announces
 * a route.
 */
#include "agent/model/byok_provider_internal.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/byok/byok_test_support.hpp"
#include "agent/model/gateway_fake.hpp"
#include "agent/model/model_runtime_internal.hpp"
#include "agent/model/route_recorder_internal.hpp"
#include "command/app_state.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/shell/events.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace orbel::desktop::account {
// Declared in the namespace of the error kind because GoogleTest finds PrintTo by
// argument-dependent lookup. Failed comparisons then print through this function and not as a bare
// value.
void PrintTo(AccountErrorKind kind, std::ostream* os);
}  // namespace orbel::desktop::account

namespace orbel::desktop::agent {
namespace {

using namespace std::chrono_literals;
using K = AccountErrorKind;
using orbel::testing::RecordedRequest;
using orbel::testing::ScriptedReply;

// The two ids differ in their last digit only. kRetired serves both as a retired key and as the
// new credential in the pinned-route case.
constexpr std::string_view kCredential = "01890a5d-ac96-774b-bcce-b302099a8057";
constexpr std::string_view kRetired = "01890a5d-ac96-774b-bcce-b302099a8058";
constexpr std::string_view kCompletion =
    R"({"choices":[{"message":{"content":"from provider","role":"assistant"},)"
    R"("finish_reason":"stop"}]})";

core::JsonValue simple_request() {
  return *core::parse_json(R"({"messages":[{"role":"user","content":"hi"}]})");
}

// Expects the message at the top level of the envelope, whereas kCompletion nests it in choices.
// Reading the content this way therefore also checks that the provider's answer was converted.
std::string content_of(const std::string& envelope) {
  auto parsed = core::parse_json(envelope);
  return parsed->as_object().find("message")->as_object().find("content")->as_string();
}

// One profile with the user's own provider: the settings file, the key store, the runtime and
// a fake that serves both the gateway and the provider ("/v1/chat/completions").
struct ProviderFixture {
  // Before the fake, so that the fake's server has stopped when the replies go.
  std::deque<ScriptedReply> provider_replies;
  testing::FakeGateway fake;
  orbel::testing::TempDir dir{"orbel-byok-route"};
  std::shared_ptr<testing::MemoryCredentialStore> store =
      std::make_shared<testing::MemoryCredentialStore>();
  // Members are initialised in the order they are declared, so the runtime has to follow the fake
  // and the store it is built from, and the provider has to follow the runtime.
  ByokRuntime byok{testing::runtime_for(fake.server, store)};
  ByokProviderCalls provider{byok};

  ProviderFixture() {
    // The hook hands out one queued reply for each provider request and declines other paths or an
    // empty queue. It captures this, so the fixture must stay where it was constructed.
    fake.other = [this](const RecordedRequest& request) -> std::optional<ScriptedReply> {
      if (request.path != "/v1/chat/completions" || provider_replies.empty()) return std::nullopt;
      auto reply = std::move(provider_replies.front());
      provider_replies.pop_front();
      return reply;
    };
  }

  StoredByokSettings settings(std::string model = "m-1") const {
    StoredByokSettings s;
    s.schema_version = 1;
    // The base address ends in a slash after v1; provider requests arrive at /v1/chat/completions.
    s.base_url = fake.server.url("/v1/");
    s.endpoint_host = "127.0.0.1";
    s.model = std::move(model);
    s.credential_id = std::string(kCredential);
    return s;
  }
  void save(const StoredByokSettings& s, bool with_key = true) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. With with_key false
    // the settings name a credential that the store does not hold.
    ASSERT_TRUE(write_stored_byok_settings(*byok.provider().fs, dir.path(), s));
    if (with_key) (void)store->store(s.credential_id, testing::kTestApiKey);
  }
  void provider_answers(ScriptedReply reply) {
    // The hook takes from this queue while requests are being served, so a reply is added under
    // the fake's mutex.
    std::lock_guard lock(fake.mutex);
    provider_replies.push_back(std::move(reply));
  }
  // Whether the key shows anywhere but in the Authorization header of a provider request.
  bool key_leaked() const {
    for (const auto& request : fake.server.requests()) {
      if (request.body.find(testing::kTestApiKey) != std::string::npos) return true;
      for (const auto& header : request.headers) {
        if (header.value.find(testing::kTestApiKey) == std::string::npos) continue;
        // The permitted header is recognised by the 13 characters of the name Authorization, so
        // its letter case does not matter. The key in a request body counts as a leak on every
        // path.
        if (request.path != "/v1/chat/completions" || header.name.size() != 13) return true;
      }
    }
    return false;
  }
};

TEST(ByokRoutes, BuiltFromTheStoredSettingsOnlyWhileTheyStillHold) {
  struct Case {
    const char* name;
    std::function<void(ProviderFixture&)> setup;
    bool pinned;  // recheck against the identity of the settings as first saved
    // The expected error; empty means that a route must come back.
    std::optional<K> kind;
  };
  const Case cases[] = {
      {"no settings file", [](ProviderFixture&) {}, false, K::ByokNotConfigured},
      {"settings and key", [](ProviderFixture& f) { f.save(f.settings()); }, false, std::nullopt},
      {"key missing from the store", [](ProviderFixture& f) { f.save(f.settings(), false); }, false,
       K::ByokCredentialUnavailable},
      {"generation moved on since the runtime was built",
       [](ProviderFixture& f) {
         // Settings and key are in place, so the moved generation alone causes the refusal: the
         // test asks for generation 0, which is no longer current.
         f.save(f.settings());
         f.byok.bump_generation();
       },
       false, K::ByokRequestCancelled},
      {"settings file is a link to valid settings",
       [](ProviderFixture& f) {
         orbel::testing::TempDir elsewhere{"orbel-byok-elsewhere"};
         ASSERT_TRUE(
             write_stored_byok_settings(*f.byok.provider().fs, elsewhere.path(), f.settings()));
         (void)f.store->store(std::string(kCredential), testing::kTestApiKey);
         // The link's target is a full copy of valid settings in the profile directory, and the
         // key is stored as well. What is left to refuse is the link itself.
         std::filesystem::copy_file(elsewhere / "byok-settings.json", f.dir / "target.json");
         std::filesystem::create_symlink(f.dir / "target.json", f.dir / "byok-settings.json");
       },
       false, K::StateUnavailable},
      {"pinned and unchanged", [](ProviderFixture& f) { f.save(f.settings()); }, true,
       std::nullopt},
      {"pinned, the model changed since", [](ProviderFixture& f) { f.save(f.settings("m-2")); },
       true, K::ByokCredentialUnavailable},
      {"pinned, same address and model under a new credential",
       [](ProviderFixture& f) {
         // Host and model stay equal, but the digest also covers the credential id, so the pinned
         // identity no longer matches.
         auto s = f.settings();
         s.credential_id = std::string(kRetired);
         f.save(s);
       },
       true, K::ByokCredentialUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderFixture f;
    // The pinned identity comes from the default settings, before setup can change them. A case
    // that saves m-2 or another credential is then compared with the earlier choice.
    const auto first = f.settings();
    const ByokRouteIdentity pinned{"127.0.0.1", "m-1",
                                   byok_route_digest(first.base_url, "m-1", kCredential)};
    c.setup(f);
    // Both ways take the generation the caller believes is current, here 0 for a new runtime.
    auto route = c.pinned ? f.provider.recheck_pinned_route(f.dir.path(), pinned, 0)
                          : f.provider.load_route_from_settings(f.dir.path(), 0);
    if (c.kind) {
      // ASSERT is needed here because reading the error of a successful result is not allowed.
      ASSERT_FALSE(route);
      EXPECT_EQ(route.error(), *c.kind);
    } else {
      ASSERT_TRUE(route) << account::account_error_kind_name(route.error());
      EXPECT_EQ((*route)->identity(), pinned);
    }
  }

  // This platform's credential store refuses, so a configured provider still has no route.
  ProviderFixture f;
  f.save(f.settings(), false);
  // This runtime is built without the in-memory store and so uses the platform's own.
  ByokRuntime platform(testing::runtime_for(f.fake.server));
  EXPECT_EQ(ByokProviderCalls(platform).load_route_from_settings(f.dir.path(), 0).error(),
            K::ByokCredentialUnavailable);
}

TEST(ByokRoutes, BuildingARouteDropsTheRetiredKeys) {
  ProviderFixture f;
  auto s = f.settings();
  // The settings list old credentials that still await removal. Loading a route deletes their keys
  // and writes the settings back with an empty list, so a later load has nothing left to delete.
  s.retired_credential_ids = {std::string(kRetired)};
  f.save(s);
  (void)f.store->store(std::string(kRetired), "sk-old");
  ASSERT_TRUE(f.provider.load_route_from_settings(f.dir.path(), 0));
  // Comparing the whole list also shows that the key in current use was not removed.
  EXPECT_EQ(f.store->removed, std::vector<std::string>{std::string(kRetired)});
  auto reread = load_stored_byok_settings(*f.byok.provider().fs, f.dir.path());
  // Two checks in one: the load succeeded, and it found a settings file.
  ASSERT_TRUE(reread && *reread);
  EXPECT_TRUE((*reread)->retired_credential_ids.empty());
}

TEST(ByokProviderCalls, CallsTheProviderAndKeepsItsReasons) {
  ProviderFixture f;
  f.save(f.settings());
  auto route = f.provider.load_route_from_settings(f.dir.path(), 0);
  ASSERT_TRUE(route);

  f.provider_answers(testing::json_reply(std::string(kCompletion)));
  auto json = f.provider.call_json(**route, simple_request(), 10s);
  ASSERT_TRUE(json);
  EXPECT_EQ(content_of(json->body), "from provider");
  // The request id carries the prefix byok-, which tells these calls apart from the gateway's.
  EXPECT_TRUE(json->request_id && json->request_id->starts_with("byok-"));

  f.provider_answers(testing::sse_reply(testing::sse_of({"a", "b"})));
  int deltas = 0;
  // The callback runs once for each piece of text, twice for "a" and "b", and the final body joins
  // them to "ab".
  auto stream = f.provider.call_stream(**route, simple_request(), std::nullopt, [&] { ++deltas; });
  ASSERT_TRUE(stream);
  EXPECT_EQ(content_of(stream->body), "ab");
  EXPECT_EQ(deltas, 2);

  f.provider_answers(testing::json_reply(R"({"error":{"message":"bad key"}})", 401));
  auto refused = f.provider.call_json(**route, simple_request(), 10s);
  ASSERT_FALSE(refused);
  // ProviderCallError holds either a reason from the provider or an account error kind. A 401
  // answer becomes the Auth reason, while the refusals further down carry account kinds.
  EXPECT_EQ(refused.error(), ProviderCallError(ProviderRejectionReason::Auth));
  EXPECT_FALSE(f.key_leaked());

  // A handle this provider did not make carries no key to call with.
  struct Foreign : ByokRouteHandle {
    ByokRouteIdentity identity() const override { return {}; }
  } foreign;
  EXPECT_EQ(f.provider.call_json(foreign, simple_request(), 10s).error(),
            ProviderCallError(K::ByokCredentialUnavailable));

  // Settings deleted or account changed: the route's calls are refused before they go out.
  const auto before = f.fake.server.request_count();
  // Clearing the cache also cancels routes handed out earlier, so the route loaded at the start
  // can no longer be used.
  f.byok.clear_quota_exhaustion_cache();
  EXPECT_EQ(f.provider.call_json(**route, simple_request(), 10s).error(),
            ProviderCallError(K::ByokRequestCancelled));
  EXPECT_EQ(f.fake.server.request_count(), before);

  // A session change while a call runs ends it at once.
  auto fresh = f.provider.load_route_from_settings(f.dir.path(), f.byok.current_generation());
  ASSERT_TRUE(fresh);
  ScriptedReply held = testing::sse_reply(testing::sse_of({"never"}));
  // A held reply keeps the call waiting, so the cancellation reaches it in the middle of its work.
  held.hold = true;
  f.provider_answers(held);
  std::optional<ProviderCallResult> running;
  std::thread caller(
      [&] { running = f.provider.call_stream(**fresh, simple_request(), std::nullopt, [] {}); });
  // Cancelling before the request has reached the server would test the refusal above again and
  // not the ending of a running call.
  ASSERT_TRUE(f.fake.server.wait_for_requests(before + 1, 30s));
  f.byok.clear_quota_exhaustion_cache();
  // The thread is joined before the held reply is released. That the join returns shows the call
  // ended without an answer, and it also makes the result safe to read from this thread.
  caller.join();
  f.fake.server.release_held_replies();
  ASSERT_TRUE(running && !*running);
  EXPECT_EQ(running->error(), ProviderCallError(K::ByokRequestCancelled));
}

// The gateway, the provider and the model client together, as a task step uses them.
struct EndToEnd : ProviderFixture {
  std::shared_ptr<testing::RecordingTransport> transport;
  GatewayAccountContext context;
  std::unique_ptr<AccountGatewayModelCalls> gateway;
  // A fixed time keeps the "exhausted today" check from depending on the day the test runs.
  core::FakeClock clock{*core::parse_rfc3339("2027-01-15T08:00:00Z")};
  std::vector<storage::TaskModelRoute> routes;

  // The context must exist before the gateway that is built from it. Settings and key are saved
  // here, so a test that wants no provider has to delete them.
  explicit EndToEnd(std::optional<std::string> organization = {}) {
    context = testing::signed_in_context(fake, transport, std::move(organization));
    gateway = std::make_unique<AccountGatewayModelCalls>(context);
    save(settings());
  }
  // The returned runtime works with this fixture's members, through the clock pointer and the
  // recorder's captured this among others, so it must not outlive the fixture.
  std::unique_ptr<AgentModelRuntime> runtime() {
    AgentModelRuntimeOptions options;
    options.active_organization_id = context.organization_id;
    options.quota_key = "profile-1";
    options.settings_directory = dir.path();
    options.attempt = 1;
    // Keeps every reported route for the test to inspect. An empty return means the route was
    // recorded; an error kind would mean it was not.
    options.recorder = [this](const storage::TaskModelRoute& route) -> std::optional<K> {
      routes.push_back(route);
      return std::nullopt;
    };
    options.clock = &clock;
    return std::make_unique<AgentModelRuntime>(byok, *gateway, provider, std::move(options));
  }
  int model_requests() const {
    int n = 0;
    // The comparison adds 1 for each gateway model request. Provider calls use another path and
    // are not counted.
    for (const auto& path : fake.paths()) n += path == "POST /v1/ai/responses";
    return n;
  }
};

const std::string kQuotaAnswer = R"({"error":{"code":"DAILY_QUOTA_EXHAUSTED","requestId":"r1"}})";

TEST(ModelAccessEndToEnd, PersonalQuotaFallsBackToTheUsersProvider) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "json");
    EndToEnd f;
    // The gateway has a single scripted answer, the refusal for the spent quota, while the
    // provider has two replies: one for the fallback and one for the call after it.
    f.fake.queue(testing::json_answer(402, kQuotaAnswer));
    for (int i = 0; i < 2; ++i) {
      f.provider_answers(stream ? testing::sse_reply(testing::sse_of({"from ", "provider"}))
                                : testing::json_reply(std::string(kCompletion)));
    }
    auto runtime = f.runtime();
    int deltas = 0;
    auto call = [&] {
      return stream ? runtime->stream_model_turn("key-1", simple_request(), [&] { ++deltas; })
                    : runtime->request_model_json("key-1", simple_request(), 120s);
    };
    auto reply = call();
    ASSERT_TRUE(reply) << account::account_error_kind_name(reply.error().kind);
    EXPECT_EQ(content_of(reply->body), "from provider");
    EXPECT_EQ(deltas, stream ? 2 : 0);

    // Both routes recorded, the provider's before it was called.
    ASSERT_EQ(f.routes.size(), 2u);
    EXPECT_EQ(f.routes[0].route, storage::ModelRoute::Platform);
    EXPECT_EQ(f.routes[1].route, storage::ModelRoute::Byok);
    // The reason for the fallback is kept with the provider's route, next to the host, the model
    // and the digest that identify the configuration used.
    EXPECT_EQ(f.routes[1].fallback_reason,
              storage::ModelFallbackReason::PersonalDailyQuotaExhausted);
    EXPECT_EQ(f.routes[1].endpoint_host, "127.0.0.1");
    EXPECT_EQ(f.routes[1].model, "m-1");
    EXPECT_EQ(f.routes[1].configuration_fingerprint,
              byok_route_digest(f.settings().base_url, "m-1", kCredential));
    // The exhaustion is remembered under the quota key and the day, which is what lets the next
    // call skip the gateway.
    EXPECT_TRUE(f.byok.personal_quota_exhausted_today("profile-1", f.clock.now()));

    // The next call goes to the provider alone.
    ASSERT_TRUE(call());
    // The gateway count stays at 1 and the route count at 2: the second call neither asks the
    // gateway again nor records the same route twice.
    EXPECT_EQ(f.model_requests(), 1);
    EXPECT_EQ(f.routes.size(), 2u);
    EXPECT_FALSE(f.key_leaked());
  }
}

TEST(ModelAccessEndToEnd, NoFallbackForOrganizationsOrAStreamAlreadySeen) {
  {
    // The organization case differs from the fallback test in its context alone: settings and key
    // are saved here too, yet the quota error comes back with its request id and only one route is
    // recorded.
    EndToEnd f("org_1");
    f.fake.set_overview(testing::bare_organization_overview_json());
    f.fake.queue(testing::json_answer(402, kQuotaAnswer));
    auto reply = f.runtime()->request_model_json("key-1", simple_request(), 120s);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), (ModelCallError{K::PersonalQuotaExceeded, "r1"}));
    EXPECT_EQ(f.routes.size(), 1u);
  }
  {
    // A quota error inside the stream is the organization kind, after a delta was shown.
    EndToEnd f;
    // The text before the error event matters: once a part of the answer was shown, another
    // model's answer could not continue it.
    f.fake.queue(testing::event_stream(
        testing::gateway_delta("partial") +
        testing::gateway_event("error", R"({"error":{"code":"DAILY_QUOTA_EXHAUSTED"}})")));
    auto reply = f.runtime()->stream_model_turn("key-1", simple_request(), [] {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, K::AgentQuotaExceeded);
    EXPECT_EQ(f.routes.size(), 1u);
  }
  {
    // No provider configured: the caller learns that, not the quota.
    EndToEnd f;
    // Removes what the constructor saved, so the fallback starts and finds no settings.
    ASSERT_TRUE(delete_byok_settings_and_credentials(f.byok.provider(), f.dir.path()));
    f.fake.queue(testing::json_answer(402, kQuotaAnswer));
    auto runtime = f.runtime();
    EXPECT_EQ(runtime->request_model_json("key-1", simple_request(), 120s).error().kind,
              K::ByokNotConfigured);
  }
}

TEST(RouteChangedEvent, CarriesTheRouteButNeverItsFingerprint) {
  storage::TaskModelRoute platform;
  platform.attempt = 2;
  platform.updated_at = *core::parse_rfc3339("2027-01-15T08:00:00Z");
  // Fields that the platform route does not have are left out of the JSON, not written as null.
  EXPECT_EQ(agent_model_route_changed_payload("task-1", platform),
            R"({"taskId":"task-1","modelRoute":{"attempt":2,"route":"platform",)"
            R"("updatedAt":"2027-01-15T08:00:00Z"}})");
  storage::TaskModelRoute byok = platform;
  byok.route = storage::ModelRoute::Byok;
  byok.fallback_reason = storage::ModelFallbackReason::PersonalDailyQuotaExhausted;
  byok.endpoint_host = "api.example.test";
  // The quotes in the model name check the escaping: they have to appear as \" in the payload.
  byok.model = "m \"1\"";
  // The fingerprint is set on purpose, so that the exact comparison below would fail if it reached
  // the payload.
  byok.configuration_fingerprint = std::string(64, 'f');
  // A fraction of a second is written with three digits, .250, while the whole second above has no
  // fraction.
  byok.updated_at = *core::parse_rfc3339("2027-01-15T08:00:00.250Z");
  EXPECT_EQ(agent_model_route_changed_payload("task-1", byok),
            R"({"taskId":"task-1","modelRoute":{"attempt":2,"route":"byok",)"
            R"("fallbackReason":"personalDailyQuotaExhausted","endpointHost":"api.example.test",)"
            R"("model":"m \"1\"","updatedAt":"2027-01-15T08:00:00.250Z"}})");

  // A route that cannot be kept is not announced.
  static const core::SystemClock system_clock;
  auto repository = storage::open_memory_database(system_clock);
  ASSERT_TRUE(repository);
  commands::AppState state(commands::AppStateParts{std::move(*repository), "/nonexistent"});
  shell::EventBus events;
  // Returns a recorder bound to one task id. That task does not exist in the new database, so the
  // route cannot be stored.
  auto record = emit_agent_model_route_changed(state, events, "no-such-task");
  EXPECT_EQ(record(platform), K::StateUnavailable);
  // The second attempt meets a repository that can no longer be used, and must fail with the same
  // error kind.
  state.document_repository.poison_for_testing();
  EXPECT_EQ(record(platform), K::StateUnavailable);
  // Checked after both failures, so that neither of them may have sent an event.
  EXPECT_TRUE(events.log().empty());
}

}  // namespace
}  // namespace orbel::desktop::agent
