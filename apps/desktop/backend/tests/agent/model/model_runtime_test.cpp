/*
 * Tests how a model call picks between the platform gateway and the user's own provider, and how
 * an exhausted personal quota is remembered. The ModelRuntime tests prepare gateway answers and
 * provider settings in a Fixture, build a runtime from it, and check the recorded routes, the call
 * logs and the budgets passed on. Runtimes built from one Fixture share its ByokRuntime, so an
 * exhaustion found by one is seen by the next. Wall time decides when a quota resets, while steady
 * time, which moves only inside gateway model calls, decides how much budget is left.
 */
#include "agent/model/model_runtime_internal.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "orbel/core/crypto/crypto.hpp"

namespace orbel::desktop::agent {
namespace {

using namespace std::chrono_literals;
using K = AccountErrorKind;
using storage::ModelRoute;
using storage::TaskModelRoute;

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time, offset
// included.
core::Timestamp at(std::string_view text) { return *core::parse_rfc3339(text); }

// With the default of 100 used, the count equals the daily limit of 100 and the quota is
// exhausted; 99 leaves one request, and the quota is not exhausted.
account::GatewayOverview personal_overview(std::string reset_at, std::uint64_t used = 100) {
  account::GatewayOverview overview;
  overview.mode = "personal";
  overview.user_id = "user_1";
  overview.personal.emplace();
  overview.personal->usage.usage_date = "2027-01-15";
  overview.personal->usage.request_count = used;
  overview.personal->usage.daily_request_limit = 100;
  overview.personal->usage.reset_at = std::move(reset_at);
  return overview;
}

// The gateway as scripted by each test: the answers of the model calls in order, the overview,
// and how much steady time each call takes.
struct ScriptedGateway : GatewayModelCalls {
  std::deque<ModelCallResult> answers;
  AccountResult<account::GatewayOverview> overview_answer =
      personal_overview("2027-01-16T00:00:00+08:00");
  // Points at the Fixture's steady time; while null, calls take no time.
  std::chrono::steady_clock::time_point* steady = nullptr;
  std::chrono::nanoseconds call_takes{0};
  // How often progress is reported before the answer. Above 0, a stream delivers output first and
  // may still end in an error.
  int deltas_before_answer = 0;
  std::vector<std::string> calls;

  // The three model calls end here and share one queue, so a test must queue an answer for each
  // gateway model call it expects. Progress is reported first, then time advances, then the answer
  // is taken, so the runtime sees the full duration as spent when it gets the result.
  ModelCallResult next(std::string name, const ModelProgress& progress) {
    calls.push_back(std::move(name));
    for (int i = 0; i < deltas_before_answer; ++i) progress();
    if (steady) *steady += call_takes;
    // EXPECT rather than ASSERT, because ASSERT returns void and does not compile in a function
    // that returns a value.
    EXPECT_FALSE(answers.empty());
    auto answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }
  ModelCallResult stream_unbudgeted(std::string_view, const core::JsonValue&,
                                    const ModelProgress& progress) override {
    return next("stream", progress);
  }
  ModelCallResult stream_for_route(std::string_view, const core::JsonValue&,
                                   std::chrono::nanoseconds budget,
                                   const ModelProgress& progress) override {
    // The budget becomes part of the logged name in nanoseconds, so 60s is logged as "stream_until
    // 60000000000".
    return next("stream_until " + std::to_string(budget.count()), progress);
  }
  ModelCallResult call_json(std::string_view, const core::JsonValue&,
                            std::chrono::nanoseconds budget) override {
    // A JSON call has no progress callback, so deltas_before_answer has no visible effect here.
    return next("json " + std::to_string(budget.count()), [] {});
  }
  // Logged like a model call, but it takes no steady time and uses up no queued answer. The budget
  // tests rely on this: the time spent is exactly call_takes.
  AccountResult<account::GatewayOverview> overview() override {
    calls.push_back("overview");
    return overview_answer;
  }
};

struct FakeRoute : ByokRouteHandle {
  ByokRouteIdentity id;
  explicit FakeRoute(ByokRouteIdentity identity) : id(std::move(identity)) {}
  ByokRouteIdentity identity() const override { return id; }
};

struct ScriptedProvider : ByokProvider {
  // The settings in the profile directory, or the kind their loading fails with.
  AccountResult<ByokRouteIdentity> settings = std::unexpected(K::ByokNotConfigured);
  // Returned by JSON and stream calls alike; the request id byok-1 tells it from the gateway's r1,
  // r2 and r3.
  ProviderCallResult answer = ModelReply{R"({"message":{}})", "byok-1"};
  std::vector<std::string>* log = nullptr;
  // One entry per provider call. An empty list shows that the provider was not called, and a
  // nullopt entry shows a stream without a budget.
  std::vector<std::optional<std::chrono::nanoseconds>> budgets;

  AccountResult<std::shared_ptr<ByokRouteHandle>> load_route_from_settings(const std::string&,
                                                                           std::uint64_t) override {
    if (!settings) return std::unexpected(settings.error());
    return std::make_shared<FakeRoute>(*settings);
  }
  // Compares the current settings with the pinned identity, so changed settings give
  // ByokCredentialUnavailable rather than a route the attempt did not start with. A loading
  // failure is checked first and keeps its own kind.
  AccountResult<std::shared_ptr<ByokRouteHandle>> recheck_pinned_route(
      const std::string&, const ByokRouteIdentity& pinned, std::uint64_t) override {
    if (!settings) return std::unexpected(settings.error());
    if (!(*settings == pinned)) return std::unexpected(K::ByokCredentialUnavailable);
    return std::make_shared<FakeRoute>(*settings);
  }
  ProviderCallResult call_json(ByokRouteHandle&, const core::JsonValue&,
                               std::chrono::nanoseconds budget) override {
    if (log) log->push_back("provider json");
    budgets.push_back(budget);
    return answer;
  }
  ProviderCallResult call_stream(ByokRouteHandle&, const core::JsonValue&,
                                 std::optional<std::chrono::nanoseconds> budget,
                                 const ModelProgress&) override {
    if (log) log->push_back("provider stream");
    budgets.push_back(budget);
    return answer;
  }
};

// The last field is 64 characters long, like a SHA-256 in hex. The tests compare it with the
// recorded fingerprint but do not derive it from host and model.
const ByokRouteIdentity kProvider{"api.example.test", "model-a", std::string(64, 'a')};

// One profile's model access: the shared runtime, the scripted gateway and provider, and the
// routes recorded, in one log with the calls so the order shows.
struct Fixture {
  // Shared by the runtimes this Fixture builds; it carries the remembered quota exhaustion from
  // one to the next.
  ByokRuntime byok;
  ScriptedGateway gateway;
  ScriptedProvider provider;
  // The default overview resets at 2027-01-16T00:00:00+08:00, which is 16:00Z on this same day,
  // eight hours after this start.
  core::FakeClock clock{at("2027-01-15T08:00:00Z")};
  std::chrono::steady_clock::time_point steady{};
  std::vector<std::string> log;
  std::vector<TaskModelRoute> recorded;
  std::optional<K> recorder_fails;

  // The gateway and the provider hold pointers into this object, and the runtime's callbacks
  // capture it, so a Fixture must stay at its address and outlive its runtimes.
  Fixture() {
    gateway.steady = &steady;
    provider.log = &log;
  }

  // Builds a new runtime over the same shared state, as a later attempt of the profile would,
  // though the attempt number stays 1. The fixed quota_key is how it finds an exhaustion noted by
  // an earlier runtime. Without an organization the call counts as personal use.
  std::unique_ptr<AgentModelRuntime> runtime(std::optional<std::string> organization = {},
                                             std::optional<TaskModelRoute> stored = {}) {
    AgentModelRuntimeOptions options;
    options.active_organization_id = std::move(organization);
    options.quota_key = "profile-1";
    options.settings_directory = "/profiles/profile-1";
    options.attempt = 1;
    options.stored_route = std::move(stored);
    options.clock = &clock;
    options.steady_now = [this] { return steady; };
    options.recorder = [this](const TaskModelRoute& route) -> std::optional<K> {
      // Returns before anything is stored, so a failed recording leaves log and recorded
      // unchanged. An empty optional means success.
      if (recorder_fails) return recorder_fails;
      log.push_back(route.route == ModelRoute::Byok ? "record byok" : "record platform");
      recorded.push_back(route);
      return std::nullopt;
    };
    return std::make_unique<AgentModelRuntime>(byok, gateway, provider, std::move(options));
  }
};

// The request id r1 separates a gateway error passed on unchanged from an error that arises on the
// provider side, which carries no id.
ModelCallResult quota() { return std::unexpected(ModelCallError{K::PersonalQuotaExceeded, "r1"}); }
ModelCallResult ok() { return ModelReply{R"({"message":{"content":"x"}})", "r2"}; }
const core::JsonValue kRequest = core::JsonObject{};

TEST(ModelRuntime, PersonalQuotaFallsBackToTheProviderAfterRecordingTheRoute) {
  Fixture f;
  f.provider.settings = kProvider;
  f.gateway.answers.push_back(quota());
  auto runtime = f.runtime();
  // The new runtime records platform, asks the gateway, gets the quota answer, fetches the
  // overview, records byok and then calls the provider. The expectations below follow this chain.
  auto reply = runtime->request_model_json("key-1", kRequest, 120s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->request_id, "byok-1");
  // The byok route is recorded before the provider is called.
  ASSERT_EQ(f.recorded.size(), 2u);
  EXPECT_EQ(f.recorded[0].route, ModelRoute::Platform);
  EXPECT_EQ(f.recorded[0].endpoint_host, std::nullopt);
  EXPECT_EQ(f.recorded[1].route, ModelRoute::Byok);
  EXPECT_EQ(f.recorded[1].fallback_reason,
            storage::ModelFallbackReason::PersonalDailyQuotaExhausted);
  EXPECT_EQ(f.recorded[1].endpoint_host, "api.example.test");
  EXPECT_EQ(f.recorded[1].configuration_fingerprint, std::string(64, 'a'));
  EXPECT_EQ(f.recorded[1].attempt, 1);
  EXPECT_EQ(f.log, (std::vector<std::string>{"record platform", "record byok", "provider json"}));
  // 120s is 120000000000ns, so the gateway gets the whole budget. The overview comes second
  // because the quota error itself carries no reset time.
  EXPECT_EQ(f.gateway.calls, (std::vector<std::string>{"json 120000000000", "overview"}));
  EXPECT_EQ(runtime->route_state(), ModelRouteState::Byok);

  // The same runtime now goes straight to the provider.
  ASSERT_TRUE(runtime->stream_model_turn("key-2", kRequest, [] {}));
  EXPECT_EQ(f.gateway.calls.size(), 2u);

  // The next attempt of the same profile, before the reset, records byok at once.
  auto next = f.runtime();
  ASSERT_TRUE(next->request_model_json("key-3", kRequest, 120s));
  EXPECT_EQ(f.gateway.calls.size(), 2u);
  ASSERT_EQ(f.recorded.size(), 3u);
  EXPECT_EQ(f.recorded[2].route, ModelRoute::Byok);

  // After the gateway's reset time the gateway is asked again.
  f.clock.set(at("2027-01-16T00:00:00+08:00"));
  f.gateway.answers.push_back(ok());
  ASSERT_TRUE(f.runtime()->request_model_json("key-4", kRequest, 120s));
  EXPECT_EQ(f.recorded.back().route, ModelRoute::Platform);
}

TEST(ModelRuntime, WhenThereIsNoFallback) {
  {  // An organization's quota answer is returned unchanged, with its request id.
    // The provider is configured, so the organization alone is what rules out the fallback.
    Fixture f;
    f.provider.settings = kProvider;
    f.gateway.answers.push_back(quota());
    auto reply = f.runtime("org_1")->request_model_json("k", kRequest, 120s);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), (ModelCallError{K::PersonalQuotaExceeded, "r1"}));
    EXPECT_EQ(f.recorded.size(), 1u);
    EXPECT_TRUE(f.provider.budgets.empty());
  }
  {  // A stream that already delivered a delta keeps the gateway's answer.
    Fixture f;
    f.provider.settings = kProvider;
    f.gateway.answers.push_back(quota());
    f.gateway.deltas_before_answer = 1;
    int seen = 0;
    // Switching after a delta would join the output of two models in one turn, so the quota error
    // is returned although the provider is ready.
    auto reply = f.runtime()->stream_model_turn("k", kRequest, [&] { ++seen; });
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, K::PersonalQuotaExceeded);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(f.recorded.size(), 1u);
  }
  {  // Another failure is returned as it came.
    Fixture f;
    // AgentQuotaExceeded is a different limit from PersonalQuotaExceeded and starts no fallback.
    // No provider is configured here, so a wrongly started fallback would show up as
    // ByokNotConfigured.
    f.gateway.answers.push_back(std::unexpected(ModelCallError{K::AgentQuotaExceeded, "r3"}));
    auto reply = f.runtime()->stream_model_turn_until("k", kRequest, 60s, [] {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), (ModelCallError{K::AgentQuotaExceeded, "r3"}));
  }
  {  // No provider configured: the caller sees that, the route stays platform, and the cached
     // exhaustion sends the next attempt straight to the provider preparation.
    Fixture f;
    f.gateway.answers.push_back(quota());
    auto runtime = f.runtime();
    auto reply = runtime->request_model_json("k", kRequest, 120s);
    ASSERT_FALSE(reply);
    // The provider's loading error replaces the quota answer, and the gateway's request id r1 goes
    // with it.
    EXPECT_EQ(reply.error(), (ModelCallError{K::ByokNotConfigured, std::nullopt}));
    EXPECT_EQ(runtime->route_state(), ModelRouteState::Platform);
    // The answer queue is empty by now, so the new runtime has to leave the gateway alone and fail
    // on the provider settings.
    EXPECT_EQ(f.runtime()->request_model_json("k", kRequest, 120s).error().kind,
              K::ByokNotConfigured);
    EXPECT_EQ(f.gateway.calls.size(), 2u);  // the first call and its overview only
  }
}

TEST(ModelRuntime, FallbackKeepsWithinTheBudget) {
  {
    Fixture f;
    f.provider.settings = kProvider;
    f.gateway.answers.push_back(quota());
    // The gateway uses 119.9s of the 120s, so the provider gets the remaining 100ms and not a
    // fresh 120s.
    f.gateway.call_takes = 119'900ms;
    ASSERT_TRUE(f.runtime()->stream_model_turn_until("k", kRequest, 120s, [] {}));
    ASSERT_EQ(f.provider.budgets.size(), 1u);
    EXPECT_EQ(f.provider.budgets[0], std::chrono::nanoseconds(100ms));
  }
  {
    Fixture f;
    f.provider.settings = kProvider;
    f.gateway.answers.push_back(quota());
    // Nothing is left of the budget: 120s - 120s = 0. The time limit error takes the place of the
    // quota answer, and the provider is not called with a zero budget.
    f.gateway.call_takes = 120s;
    auto reply = f.runtime()->request_model_json("k", kRequest, 120s);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, K::AgentTimeLimitExceeded);
    EXPECT_TRUE(f.provider.budgets.empty());
  }
  {  // An unbudgeted stream hands the provider no budget of its own.
    Fixture f;
    f.provider.settings = kProvider;
    f.gateway.answers.push_back(quota());
    ASSERT_TRUE(f.runtime()->stream_model_turn("k", kRequest, [] {}));
    EXPECT_EQ(f.provider.budgets,
              (std::vector<std::optional<std::chrono::nanoseconds>>{std::nullopt}));
  }
}

TEST(ModelRuntime, StoredRoutesAndProviderErrors) {
  TaskModelRoute stored;
  // Equals the attempt set in Fixture::runtime, which is what makes the stored route binding.
  stored.attempt = 1;
  stored.route = ModelRoute::Byok;
  stored.fallback_reason = storage::ModelFallbackReason::PersonalDailyQuotaExhausted;
  stored.endpoint_host = kProvider.endpoint_host;
  stored.model = kProvider.model;
  stored.configuration_fingerprint = kProvider.route_digest;
  {  // Pinned to settings the user has since changed.
    Fixture f;
    // The host is the same but model and digest differ, so the recheck finds another identity.
    f.provider.settings = ByokRouteIdentity{"api.example.test", "model-b", std::string(64, 'b')};
    auto reply = f.runtime({}, stored)->request_model_json("k", kRequest, 120s);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, K::ByokCredentialUnavailable);
    EXPECT_TRUE(f.recorded.empty());
  }
  {  // Pinned and unchanged: straight to the provider, nothing recorded again.
    Fixture f;
    f.provider.settings = kProvider;
    ASSERT_TRUE(f.runtime({}, stored)->request_model_json("k", kRequest, 120s));
    EXPECT_TRUE(f.recorded.empty());
    EXPECT_TRUE(f.gateway.calls.empty());
  }
  {  // A stored route of an earlier attempt does not bind this one.
    Fixture f;
    TaskModelRoute earlier = stored;
    // 0 is not the runtime's attempt 1, so the route is resolved afresh: one route is recorded and
    // the gateway answers, without any provider settings.
    earlier.attempt = 0;
    f.gateway.answers.push_back(ok());
    ASSERT_TRUE(f.runtime({}, earlier)->request_model_json("k", kRequest, 120s));
    EXPECT_EQ(f.recorded.size(), 1u);
  }
  struct Case {
    ProviderCallError error;
    K kind;
  };
  // An unexpected status means the model is incompatible, the four other rejection reasons become
  // ByokRequestRejected, and an error that is already an account kind passes through. In each case
  // the runtime reports no request id.
  const Case cases[] = {{ProviderRejectionReason::UnexpectedStatus, K::ByokModelIncompatible},
                        {ProviderRejectionReason::Auth, K::ByokRequestRejected},
                        {ProviderRejectionReason::Billing, K::ByokRequestRejected},
                        {ProviderRejectionReason::NotFound, K::ByokRequestRejected},
                        {ProviderRejectionReason::BadRequest, K::ByokRequestRejected},
                        {K::ByokRateLimited, K::ByokRateLimited}};
  for (const Case& c : cases) {
    Fixture f;
    f.provider.settings = kProvider;
    f.provider.answer = std::unexpected(c.error);
    auto reply = f.runtime({}, stored)->request_model_json("k", kRequest, 120s);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), (ModelCallError{c.kind, std::nullopt}));
  }
  {  // A recorder that fails leaves the route unresolved; the next call tries again.
    Fixture f;
    // Recording comes before the call, so its failure stops the request with the gateway
    // untouched. Calling first could use a route that is not on record.
    f.recorder_fails = K::StateUnavailable;
    auto runtime = f.runtime();
    EXPECT_EQ(runtime->request_model_json("k", kRequest, 120s).error().kind, K::StateUnavailable);
    EXPECT_EQ(runtime->route_state(), ModelRouteState::Unresolved);
    EXPECT_TRUE(f.gateway.calls.empty());
  }
}

TEST(ModelRuntime, RouteOverviewRechecksTheRememberedExhaustion) {
  Fixture f;
  // The reset lies 16 hours after the Fixture's clock, so the clearing below comes from the
  // overview and not from expiry.
  const auto reset = at("2027-01-16T00:00:00Z");
  f.byok.record_personal_quota_exhausted("profile-1", reset);
  f.gateway.overview_answer = personal_overview("2027-01-16T00:00:00Z", 100);
  ASSERT_TRUE(f.runtime()->resolve_route_overview());
  EXPECT_TRUE(f.byok.personal_quota_exhausted_today("profile-1", f.clock.now()));

  // 99 of 100 leaves one request, so the overview overrules the remembered exhaustion.
  f.gateway.overview_answer = personal_overview("2027-01-16T00:00:00Z", 99);
  ASSERT_TRUE(f.runtime()->resolve_route_overview());
  EXPECT_FALSE(f.byok.personal_quota_exhausted_today("profile-1", f.clock.now()));

  // Noted again because the step before cleared it; otherwise the last check would pass without
  // testing anything. The overview now shows a full count, but its reset at 07:00Z is before the
  // clock's 08:00Z, so the count belongs to a period that is over.
  f.byok.record_personal_quota_exhausted("profile-1", reset);
  f.gateway.overview_answer = personal_overview("2027-01-15T07:00:00Z", 100);  // in the past
  ASSERT_TRUE(f.runtime()->resolve_route_overview());
  EXPECT_FALSE(f.byok.personal_quota_exhausted_today("profile-1", f.clock.now()));

  f.gateway.overview_answer = std::unexpected(K::GatewayUnavailable);
  EXPECT_EQ(f.runtime()->resolve_route_overview().error(), K::GatewayUnavailable);
}

TEST(ByokRuntime, QuotaCacheGenerationAndDigest) {
  ByokRuntime byok;
  const auto reset = at("2027-01-16T00:00:00Z");
  byok.record_personal_quota_exhausted("p", reset);
  EXPECT_TRUE(byok.personal_quota_exhausted_today("p", *reset.add_nanos(-1)));
  // The reset instant is already outside the range: exhausted at reset - 1ns, free at reset. This
  // lookup also drops the entry, so the next one, though it asks about the earlier time again,
  // finds nothing.
  EXPECT_FALSE(byok.personal_quota_exhausted_today("p", reset));
  EXPECT_FALSE(byok.personal_quota_exhausted_today("p", *reset.add_nanos(-1)));

  byok.record_personal_quota_exhausted("p", reset);
  byok.record_personal_quota_exhausted("q", reset);
  // Two keys are noted so that clearing p can be seen to leave q alone.
  byok.clear_personal_quota_exhausted("p");
  EXPECT_FALSE(byok.personal_quota_exhausted_today("p", at("2027-01-15T00:00:00Z")));
  EXPECT_TRUE(byok.personal_quota_exhausted_today("q", at("2027-01-15T00:00:00Z")));
  // Noting and clearing single keys leave the generation at 0; clearing the whole cache raises it
  // to 1.
  EXPECT_EQ(byok.current_generation(), 0u);
  byok.clear_quota_exhaustion_cache();
  EXPECT_EQ(byok.current_generation(), 1u);
  EXPECT_FALSE(byok.personal_quota_exhausted_today("q", at("2027-01-15T00:00:00Z")));

  byok.record_personal_quota_exhausted("q", reset);
  // The entry for q is fresh and its reset is still ahead, yet the lookup on a poisoned cache must
  // report no exhaustion.
  byok.poison_quota_cache_for_testing();
  EXPECT_FALSE(byok.personal_quota_exhausted_today("q", at("2027-01-15T00:00:00Z")));

  // The 29 bytes of tag, NUL, "a", NUL, "b", NUL, "c".
  const std::string bytes("kez-orbel-byok-route-v1\0a\0b\0c", 29);
  EXPECT_EQ(byok_route_digest("a", "b", "c"), core::sha256_hex(std::string_view(bytes)));
  // The fixed hex value catches what the comparison above cannot: a change inside sha256_hex,
  // which would alter both of its sides alike.
  EXPECT_EQ(byok_route_digest("a", "b", "c"),
            "b7867cc6503e042307fa4e8d7b48b20cca4cdca0783c4950533b5235aa0a39f9");
  EXPECT_NE(byok_route_digest("a", "b2", "c"), byok_route_digest("a", "b", "c"));
}

}  // namespace
}  // namespace orbel::desktop::agent
