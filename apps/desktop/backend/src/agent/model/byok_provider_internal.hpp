#pragma once
// `ByokProvider` over agent/byok's provider calls: routes built from a profile's stored settings
// (byok_runtime.hpp) and the JSON and streamed calls on them. The route handle keeps the route,
// API key included, to itself: callers see only its identity.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/model/byok_runtime_internal.hpp"
#include "agent/model/model_client_internal.hpp"

namespace orbel::desktop::agent {

class ByokProviderCalls final : public ByokProvider {
 public:
  // `runtime` must outlive this object and every route it hands out.
  explicit ByokProviderCalls(ByokRuntime& runtime);

  AccountResult<std::shared_ptr<ByokRouteHandle>> load_route_from_settings(
      const std::string& settings_directory, std::uint64_t expected_generation) override;
  AccountResult<std::shared_ptr<ByokRouteHandle>> recheck_pinned_route(
      const std::string& settings_directory, const ByokRouteIdentity& pinned,
      std::uint64_t expected_generation) override;
  // A handle that this object did not make is refused with BYOK_CREDENTIAL_UNAVAILABLE.
  ProviderCallResult call_json(ByokRouteHandle& route, const core::JsonValue& request,
                               std::chrono::nanoseconds budget) override;
  ProviderCallResult call_stream(ByokRouteHandle& route, const core::JsonValue& request,
                                 std::optional<std::chrono::nanoseconds> budget,
                                 const ModelProgress& progress) override;

 private:
  ByokRuntime& runtime_;
};

}  // namespace orbel::desktop::agent
