/*
 * Settles where a task attempt's model calls go, sends them there, and moves the attempt from the
 * gateway to the user's provider when the personal quota runs out. The three public call methods
 * share one private path: settle the route, call the gateway or the provider, then decide whether
 * the answer allows a fallback. The provider route is cached after it is first built, and later
 * provider calls reuse it. The mark that a quota is used up lives outside the runtime, in the
 * `ByokRuntime` it borrows, and the overview read corrects that mark.
 */
#include "agent/model/model_runtime_internal.hpp"

#include <atomic>
#include <utility>

namespace orbel::desktop::agent {

namespace {

using K = AccountErrorKind;

ModelCallResult failed(AccountErrorKind kind) { return std::unexpected(ModelCallError{kind, {}}); }

// Provider errors carry no request id; the rejections the user can act on read as such.
ModelCallResult from_provider(ProviderCallResult result) {
  if (result) return std::move(*result);
  if (const auto* kind = std::get_if<AccountErrorKind>(&result.error())) return failed(*kind);
  // The variant has two alternatives and the first was ruled out above, so this `std::get` cannot
  // throw. UnexpectedStatus reads as an incompatible model, every other reason as a rejected
  // request.
  const auto rejection = std::get<ProviderRejectionReason>(result.error());
  return failed(rejection == ProviderRejectionReason::UnexpectedStatus ? K::ByokModelIncompatible
                                                                       : K::ByokRequestRejected);
}

// The gateway's reset time of a personal account's daily quota, when it lies after `now`.
std::optional<core::Timestamp> future_reset_time(const account::GatewayOverview& overview,
                                                 core::Timestamp now, bool require_used_up) {
  if (overview.mode != "personal" || !overview.personal) return std::nullopt;
  const auto& usage = overview.personal->usage;
  // With a limit of 20, a count of 19 gives no reset time here and a count of 20 goes on. Without
  // `require_used_up` the counters are ignored, for the caller that already holds the gateway's
  // refusal.
  if (require_used_up && usage.request_count < usage.daily_request_limit) return std::nullopt;
  auto reset = core::parse_rfc3339(usage.reset_at);
  // A reset time that cannot be parsed, or that equals `now`, counts as none, so an expired quota
  // day is never marked as used up.
  if (!reset || !(now < *reset)) return std::nullopt;
  return *reset;
}

}  // namespace

AgentModelRuntime::AgentModelRuntime(ByokRuntime& byok, GatewayModelCalls& gateway,
                                     ByokProvider& provider, AgentModelRuntimeOptions options)
    : byok_(byok),
      gateway_(gateway),
      provider_(provider),
      options_(std::move(options)),
      generation_(byok.current_generation()),
      route_("model client provider route"),
      state_("model client route state", ModelRouteState::Unresolved) {
  const auto& stored = options_.stored_route;
  // A route stored for another attempt is ignored: the state stays unresolved and this attempt
  // chooses its route afresh.
  if (stored && stored->attempt == options_.attempt) {
    if (stored->route == storage::ModelRoute::Byok) {
      // Absent fields become empty strings, so the pin exists even for an incomplete record and
      // the route is rechecked against it instead of being loaded freely.
      pinned_ = ByokRouteIdentity{stored->endpoint_host.value_or(""), stored->model.value_or(""),
                                  stored->configuration_fingerprint.value_or("")};
      *state_.lock_ignoring_poison() = ModelRouteState::Byok;
    } else {
      *state_.lock_ignoring_poison() = ModelRouteState::Platform;
    }
  }
}

core::Timestamp AgentModelRuntime::now() const {
  // Shared fallback for runtimes without a clock of their own. A clock given in the options is
  // only pointed to, so it must outlive the runtime.
  static const core::SystemClock system;
  return (options_.clock != nullptr ? *options_.clock : static_cast<const core::Clock&>(system))
      .now();
}

std::chrono::steady_clock::time_point AgentModelRuntime::steady_now() const {
  return options_.steady_now ? options_.steady_now() : std::chrono::steady_clock::now();
}

AccountResult<ModelRouteState> AgentModelRuntime::route_state() {
  auto state = state_.lock();
  if (!state) return std::unexpected(K::StateUnavailable);
  return **state;
}

AccountResult<void> AgentModelRuntime::set_state(ModelRouteState value) {
  auto state = state_.lock();
  if (!state) return std::unexpected(K::StateUnavailable);
  **state = value;
  return {};
}

AccountResult<ModelRouteState> AgentModelRuntime::resolve_initial_route() {
  auto state = ORBEL_TRY(route_state());
  // For an organization the quota cache is not even asked. The answer matters only while the state
  // is unresolved; a settled route ignores it.
  const bool candidate_byok = !options_.active_organization_id &&
                              byok_.personal_quota_exhausted_today(options_.quota_key, now());
  switch (state) {
    case ModelRouteState::Platform:
      return ModelRouteState::Platform;
    case ModelRouteState::Byok: {
      // An attempt restored as byok starts with an empty route cache, so the provider route is
      // built here. If that fails the call ends with the error and the gateway is not tried.
      ORBEL_TRY(load_byok_route());
      return ModelRouteState::Byok;
    }
    case ModelRouteState::Unresolved:
      break;
  }
  if (candidate_byok) {
    // The quota is already known to be used up, so the attempt starts at the provider without
    // first collecting a refusal from the gateway.
    ORBEL_TRY(prepare_byok_route());
    return ModelRouteState::Byok;
  }
  storage::TaskModelRoute platform;
  platform.attempt = options_.attempt;
  platform.route = storage::ModelRoute::Platform;
  platform.updated_at = now();
  // Calling an empty `std::function` would throw, and a route that cannot be recorded must not be
  // used, so a missing recorder is an error.
  if (!options_.recorder) return std::unexpected(K::StateUnavailable);
  if (auto kind = options_.recorder(platform)) return std::unexpected(*kind);
  ORBEL_TRY(set_state(ModelRouteState::Platform));
  return ModelRouteState::Platform;
}

AccountResult<void> AgentModelRuntime::prepare_byok_route() {
  if (options_.active_organization_id) return std::unexpected(K::AgentQuotaExceeded);
  auto route =
      ORBEL_TRY(provider_.load_route_from_settings(options_.settings_directory, generation_));
  // Taken before the handle is moved into the cache below; this identity is what the stored route
  // will pin for a later runtime of the same attempt.
  const ByokRouteIdentity identity = route->identity();
  storage::TaskModelRoute byok;
  byok.attempt = options_.attempt;
  byok.route = storage::ModelRoute::Byok;
  byok.fallback_reason = storage::ModelFallbackReason::PersonalDailyQuotaExhausted;
  byok.endpoint_host = identity.endpoint_host;
  byok.model = identity.model;
  byok.configuration_fingerprint = identity.route_digest;
  byok.updated_at = now();
  if (!options_.recorder) return std::unexpected(K::StateUnavailable);
  if (auto kind = options_.recorder(byok)) return std::unexpected(*kind);
  {
    // The block releases the route lock before `set_state` takes the state lock, so the two are
    // not nested here.
    auto cached = route_.lock();
    if (!cached) return std::unexpected(K::StateUnavailable);
    **cached = std::move(route);
  }
  return set_state(ModelRouteState::Byok);
}

AccountResult<void> AgentModelRuntime::load_byok_route() {
  // Held while the provider builds the route, so a second caller waits and then finds the cached
  // handle instead of building another.
  auto cached = route_.lock();
  if (!cached) return std::unexpected(K::StateUnavailable);
  if (**cached) return {};
  // With a pin, the settings must still match what the attempt recorded; without one, the current
  // settings decide. Both are tied to the generation read in the constructor.
  auto route =
      pinned_ ? provider_.recheck_pinned_route(options_.settings_directory, *pinned_, generation_)
              : provider_.load_route_from_settings(options_.settings_directory, generation_);
  if (!route) return std::unexpected(route.error());
  **cached = std::move(*route);
  return {};
}

ModelCallResult AgentModelRuntime::call_provider(Operation operation,
                                                 const core::JsonValue& request,
                                                 std::optional<std::chrono::nanoseconds> budget,
                                                 const ModelProgress& progress) {
  // This takes and releases the route lock by itself, so it has to run before the lock is taken
  // below.
  auto loaded = load_byok_route();
  if (!loaded) return failed(loaded.error());
  auto cached = route_.lock();
  if (!cached) return failed(K::StateUnavailable);
  if (!**cached) return failed(K::ByokCredentialUnavailable);
  // Held across the call: provider calls of one runtime run one at a time.
  ByokRouteHandle& route = ***cached;
  if (operation == Operation::Json) {
    return from_provider(
        provider_.call_json(route, request, budget.value_or(std::chrono::nanoseconds(0))));
  }
  return from_provider(provider_.call_stream(route, request, budget, progress));
}

void AgentModelRuntime::record_personal_quota_exhaustion() {
  auto overview = gateway_.overview();
  if (!overview) return;
  // The gateway has just refused for quota, so its counters are not consulted. A failed overview
  // or an unusable reset time leaves the cache alone and does not stop the fallback.
  if (auto reset = future_reset_time(*overview, now(), false)) {
    byok_.record_personal_quota_exhausted(options_.quota_key, *reset);
  }
}

ModelCallResult AgentModelRuntime::call(Operation operation, std::string_view idempotency_key,
                                        const core::JsonValue& request,
                                        std::optional<std::chrono::nanoseconds> budget,
                                        const ModelProgress& progress) {
  auto route = resolve_initial_route();
  if (!route) return failed(route.error());
  if (*route == ModelRouteState::Byok) return call_provider(operation, request, budget, progress);

  // The clock starts after the route is settled, so time spent on recording it is not charged to
  // the budget.
  const auto started = steady_now();
  // Set before a delta is forwarded: once the caller has seen any of the gateway's answer, the
  // call must not be answered again by the provider.
  std::atomic<bool> delivered = false;
  const ModelProgress forward = [&delivered, &progress] {
    delivered.store(true);
    if (progress) progress();
  };
  // The dereferences of `budget` rely on the public methods: StreamUntil and Json are always
  // started with one, and only Stream passes none.
  ModelCallResult result = [&] {
    switch (operation) {
      case Operation::Stream:
        return gateway_.stream_unbudgeted(idempotency_key, request, forward);
      case Operation::StreamUntil:
        return gateway_.stream_for_route(idempotency_key, request, *budget, forward);
      case Operation::Json:
        break;
    }
    return gateway_.call_json(idempotency_key, request, *budget);
  }();
  if (result) return result;
  const bool falls_back = !options_.active_organization_id &&
                          result.error().kind == K::PersonalQuotaExceeded &&
                          (operation == Operation::Json || !delivered.load());
  if (!falls_back) return result;

  // Marked before the provider route is prepared, so the knowledge of the used-up quota survives
  // even when the provider turns out to be unusable.
  record_personal_quota_exhaustion();
  auto prepared = prepare_byok_route();
  // The caller sees why the provider could not take over, in place of the gateway's quota error
  // and its request id.
  if (!prepared) return failed(prepared.error());
  std::optional<std::chrono::nanoseconds> remaining;
  if (operation != Operation::Stream) {
    // Covers the gateway attempt, the overview read and the route preparation. Of a 60 s budget
    // with 12 s spent, the provider gets 48 s; at exactly 60 s the call fails, so the remainder
    // passed on is always positive.
    const auto spent = steady_now() - started;
    if (spent >= *budget) return failed(K::AgentTimeLimitExceeded);
    remaining = *budget - std::chrono::duration_cast<std::chrono::nanoseconds>(spent);
  }
  return call_provider(operation, request, remaining, progress);
}

ModelCallResult AgentModelRuntime::stream_model_turn(std::string_view idempotency_key,
                                                     const core::JsonValue& request,
                                                     const ModelProgress& progress) {
  return call(Operation::Stream, idempotency_key, request, std::nullopt, progress);
}

ModelCallResult AgentModelRuntime::stream_model_turn_until(std::string_view idempotency_key,
                                                           const core::JsonValue& request,
                                                           std::chrono::nanoseconds budget,
                                                           const ModelProgress& progress) {
  return call(Operation::StreamUntil, idempotency_key, request, budget, progress);
}

ModelCallResult AgentModelRuntime::request_model_json(std::string_view idempotency_key,
                                                      const core::JsonValue& request,
                                                      std::chrono::nanoseconds budget) {
  return call(Operation::Json, idempotency_key, request, budget, {});
}

AccountResult<account::GatewayOverview> AgentModelRuntime::resolve_route_overview() {
  auto overview = gateway_.overview();
  if (!overview) return overview;
  const core::Timestamp at = now();
  if (!options_.active_organization_id &&
      byok_.personal_quota_exhausted_today(options_.quota_key, at)) {
    // The gateway's counters overrule the cached mark: still used up with a future reset renews
    // it, anything else clears it, and the next unresolved attempt may use the gateway again.
    if (auto reset = future_reset_time(*overview, at, true)) {
      byok_.record_personal_quota_exhausted(options_.quota_key, *reset);
    } else {
      byok_.clear_personal_quota_exhausted(options_.quota_key);
    }
  }
  return overview;
}

}  // namespace orbel::desktop::agent
