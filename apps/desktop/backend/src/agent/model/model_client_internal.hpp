#pragma once
// The one interface through which the document loop and the gateway agents call a language
// model, and the seams behind it: the model gateway calls and the user's own provider. The
// route decision (gateway, or the provider after a personal account used up its free daily
// calls) is `AgentModelRuntime`'s (model_runtime.hpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account/errors.hpp"
#include "account/gateway.hpp"
#include "agent/byok/provider_call_internal.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::desktop::agent {

using account::AccountErrorKind;
using account::AccountResult;

// One reply: the body (a JSON object's bytes) and the request id the gateway or provider gave.
struct ModelReply {
  std::string body;
  std::optional<std::string> request_id;
};

struct ModelCallError {
  AccountErrorKind kind = AccountErrorKind::GatewayUnavailable;
  std::optional<std::string> request_id;  // from the gateway's error answer only
  friend bool operator==(const ModelCallError&, const ModelCallError&) = default;
};

using ModelCallResult = std::expected<ModelReply, ModelCallError>;
// Invoked once per streamed text delta that reaches the caller.
using ModelProgress = std::function<void()>;

class AgentModelClient {
 public:
  virtual ~AgentModelClient() = default;
  // A streamed call without a time budget.
  virtual ModelCallResult stream_model_turn(std::string_view idempotency_key,
                                            const core::JsonValue& request,
                                            const ModelProgress& progress) = 0;
  // A streamed call that must end within `budget`, counted once the route is resolved.
  virtual ModelCallResult stream_model_turn_until(std::string_view idempotency_key,
                                                  const core::JsonValue& request,
                                                  std::chrono::nanoseconds budget,
                                                  const ModelProgress& progress) = 0;
  // A JSON exchange within `budget`.
  virtual ModelCallResult request_model_json(std::string_view idempotency_key,
                                             const core::JsonValue& request,
                                             std::chrono::nanoseconds budget) = 0;
  virtual AccountResult<account::GatewayOverview> resolve_route_overview() = 0;
};

// The maker's model gateway as the model client uses it ("/v1/ai/responses" and the overview
// read before it). Each call registers the device where the gateway calls say so.
class GatewayModelCalls {
 public:
  virtual ~GatewayModelCalls() = default;
  // Registers the device without a deadline, then streams without a budget.
  virtual ModelCallResult stream_unbudgeted(std::string_view idempotency_key,
                                            const core::JsonValue& request,
                                            const ModelProgress& progress) = 0;
  virtual ModelCallResult stream_for_route(std::string_view idempotency_key,
                                           const core::JsonValue& request,
                                           std::chrono::nanoseconds budget,
                                           const ModelProgress& progress) = 0;
  virtual ModelCallResult call_json(std::string_view idempotency_key,
                                    const core::JsonValue& request,
                                    std::chrono::nanoseconds budget) = 0;
  // The overview for the account's user and active organization, without a budget.
  virtual AccountResult<account::GatewayOverview> overview() = 0;
};

// What pins a task attempt to one provider configuration: the `endpoint_host`, `model` and
// `configuration_fingerprint` of its stored route.
struct ByokRouteIdentity {
  std::string endpoint_host;
  std::string model;
  std::string route_digest;  // byok_route_digest of the settings
  friend bool operator==(const ByokRouteIdentity&, const ByokRouteIdentity&) = default;
};

// A provider route built from the stored settings: what a provider call needs (the settings,
// the API key, the settings generation it was built for). Opaque here: the provider side wraps
// its own `ByokRoute` (agent/byok) in it and never lets the key out.
class ByokRouteHandle {
 public:
  virtual ~ByokRouteHandle() = default;
  virtual ByokRouteIdentity identity() const = 0;
};

// How the provider refused a call (the provider calls' own reasons), beside the kinds it
// reports directly.
using ProviderCallError = std::variant<AccountErrorKind, ProviderRejectionReason>;
using ProviderCallResult = std::expected<ModelReply, ProviderCallError>;

// The user's own provider: routes from the settings in a profile directory and the calls on
// them. Routes are built for an expected settings generation and refused when it moved on.
class ByokProvider {
 public:
  virtual ~ByokProvider() = default;
  virtual AccountResult<std::shared_ptr<ByokRouteHandle>> load_route_from_settings(
      const std::string& settings_directory, std::uint64_t expected_generation) = 0;
  virtual AccountResult<std::shared_ptr<ByokRouteHandle>> recheck_pinned_route(
      const std::string& settings_directory, const ByokRouteIdentity& pinned,
      std::uint64_t expected_generation) = 0;
  virtual ProviderCallResult call_json(ByokRouteHandle& route, const core::JsonValue& request,
                                       std::chrono::nanoseconds budget) = 0;
  virtual ProviderCallResult call_stream(ByokRouteHandle& route, const core::JsonValue& request,
                                         std::optional<std::chrono::nanoseconds> budget,
                                         const ModelProgress& progress) = 0;
};

}  // namespace orbel::desktop::agent
