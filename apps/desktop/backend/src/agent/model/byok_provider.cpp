/*
 * Adapts the free provider-call functions to the interface that the model client uses. Loading or
 * rechecking a route wraps it in an opaque handle; a later call unwraps the handle, runs on the
 * route inside and converts the outcome to the client's reply type. Errors pass through without
 * being retried or reworded.
 */
#include "agent/model/byok_provider_internal.hpp"

#include <utility>

namespace orbel::desktop::agent {

namespace {

using K = AccountErrorKind;

// Owns the route together with its key. The key is reachable through `route()`, which the base
// interface does not offer, so code holding a `ByokRouteHandle` gets the identity alone.
class HeldByokRoute final : public ByokRouteHandle {
 public:
  explicit HeldByokRoute(ByokRoute route)
      : route_(std::move(route)), identity_(byok_route_identity(route_)) {}
  ByokRouteIdentity identity() const override { return identity_; }
  const ByokRoute& route() const { return route_; }

 private:
  // Must stay declared before `identity_`: members are initialised in declaration order, and the
  // identity is computed from the route already stored here.
  ByokRoute route_;
  ByokRouteIdentity identity_;
};

AccountResult<std::shared_ptr<ByokRouteHandle>> held(AccountResult<ByokRoute> route) {
  if (!route) return std::unexpected(route.error());
  return std::make_shared<HeldByokRoute>(std::move(*route));
}

// The rejection reasons stay reasons: the model client decides how each reads.
ProviderCallResult from_call(ByokCallResult result) {
  if (!result) {
    // A rejection carries more detail than the general kind, so it wins when both are present.
    if (result.error().rejection) return std::unexpected(*result.error().rejection);
    return std::unexpected(result.error().kind);
  }
  ModelReply reply;
  reply.body = std::move(result->body);
  reply.request_id = std::move(result->request_id);
  return reply;
}

}  // namespace

ByokProviderCalls::ByokProviderCalls(ByokRuntime& runtime) : runtime_(runtime) {}

AccountResult<std::shared_ptr<ByokRouteHandle>> ByokProviderCalls::load_route_from_settings(
    const std::string& settings_directory, std::uint64_t expected_generation) {
  return held(
      load_byok_route_from_settings(runtime_.provider(), settings_directory, expected_generation));
}

AccountResult<std::shared_ptr<ByokRouteHandle>> ByokProviderCalls::recheck_pinned_route(
    const std::string& settings_directory, const ByokRouteIdentity& pinned,
    std::uint64_t expected_generation) {
  return held(recheck_pinned_byok_route(runtime_.provider(), settings_directory, pinned,
                                        expected_generation));
}

ProviderCallResult ByokProviderCalls::call_json(ByokRouteHandle& route,
                                                const core::JsonValue& request,
                                                std::chrono::nanoseconds budget) {
  // The cast is how a call gets back to the route and its key. A handle of another type gives
  // null, and the call ends before any provider is contacted.
  auto* own = dynamic_cast<HeldByokRoute*>(&route);
  if (own == nullptr) return std::unexpected(K::ByokCredentialUnavailable);
  return from_call(byok_call_json(own->route(), request, budget));
}

// Unlike the JSON call, the budget may be absent; it is passed on as it is.
ProviderCallResult ByokProviderCalls::call_stream(ByokRouteHandle& route,
                                                  const core::JsonValue& request,
                                                  std::optional<std::chrono::nanoseconds> budget,
                                                  const ModelProgress& progress) {
  auto* own = dynamic_cast<HeldByokRoute*>(&route);
  if (own == nullptr) return std::unexpected(K::ByokCredentialUnavailable);
  return from_call(byok_call_stream(own->route(), request, budget, progress));
}

}  // namespace orbel::desktop::agent
