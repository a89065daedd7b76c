#pragma once
// `AgentModelRuntime`: the model client of one step of one task attempt. It sends each call to
// the maker's gateway (route platform) or to the user's own provider (route byok), falls back
// from the gateway to the provider once when a personal account has used up its free daily
// calls, and records the route of the attempt before any call goes out on it, so the stored
// route and the front end always know where the attempt's calls went.
//
// Route state: unresolved -> platform (first call, platform recorded) or byok (first call while
// the quota cache says exhausted, provider route prepared and recorded); platform -> byok on
// the gateway's personal-quota answer (no organization; for streams, no delta delivered yet);
// byok stays byok. A failed recording or preparation leaves the state as it was. Organizations
// never fall back, and a call never goes from the provider back to the gateway.
//
// Locks: the state lock is never held across a call; the route lock is held for the whole of
// a provider call, so provider calls of one runtime never overlap. Either lock poisoned gives
// StateUnavailable.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/model/byok_runtime_internal.hpp"
#include "agent/model/model_client_internal.hpp"
#include "orbel/core/base/locks.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/tasks/task_model_routes.hpp"

namespace orbel::desktop::agent {

// Stores the attempt's route and tells the front end; answers the kind of a failure.
using ModelRouteRecorder =
    std::function<std::optional<AccountErrorKind>(const storage::TaskModelRoute& route)>;

enum class ModelRouteState : std::uint8_t { Unresolved, Platform, Byok };

struct AgentModelRuntimeOptions {
  std::optional<std::string> active_organization_id;  // none for a personal account
  std::string quota_key;                              // the active workspace profile's id
  std::string settings_directory;                     // where the provider settings file lies
  std::int64_t attempt = 0;                           // the task attempt served
  // The task's latest stored route; it decides the starting state when it is this attempt's.
  std::optional<storage::TaskModelRoute> stored_route;
  ModelRouteRecorder recorder;
  const core::Clock* clock = nullptr;  // UTC time for routes and quota; the system clock if null
  // Budgets are measured on this clock; steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
};

class AgentModelRuntime final : public AgentModelClient {
 public:
  // `byok`, `gateway` and `provider` must outlive the runtime. The settings generation is taken
  // now: a change after this point cancels this runtime's provider work.
  AgentModelRuntime(ByokRuntime& byok, GatewayModelCalls& gateway, ByokProvider& provider,
                    AgentModelRuntimeOptions options);

  ModelCallResult stream_model_turn(std::string_view idempotency_key,
                                    const core::JsonValue& request,
                                    const ModelProgress& progress) override;
  ModelCallResult stream_model_turn_until(std::string_view idempotency_key,
                                          const core::JsonValue& request,
                                          std::chrono::nanoseconds budget,
                                          const ModelProgress& progress) override;
  ModelCallResult request_model_json(std::string_view idempotency_key,
                                     const core::JsonValue& request,
                                     std::chrono::nanoseconds budget) override;
  AccountResult<account::GatewayOverview> resolve_route_overview() override;

  // For tests and diagnostics.
  AccountResult<ModelRouteState> route_state();

 private:
  enum class Operation : std::uint8_t { Stream, StreamUntil, Json };

  ModelCallResult call(Operation operation, std::string_view idempotency_key,
                       const core::JsonValue& request,
                       std::optional<std::chrono::nanoseconds> budget,
                       const ModelProgress& progress);
  ModelCallResult call_provider(Operation operation, const core::JsonValue& request,
                                std::optional<std::chrono::nanoseconds> budget,
                                const ModelProgress& progress);
  AccountResult<ModelRouteState> resolve_initial_route();
  AccountResult<void> prepare_byok_route();
  AccountResult<void> load_byok_route();
  void record_personal_quota_exhaustion();
  AccountResult<void> set_state(ModelRouteState state);
  core::Timestamp now() const;
  std::chrono::steady_clock::time_point steady_now() const;

  ByokRuntime& byok_;
  GatewayModelCalls& gateway_;
  ByokProvider& provider_;
  AgentModelRuntimeOptions options_;
  std::uint64_t generation_;
  std::optional<ByokRouteIdentity> pinned_;
  core::NamedMutex<std::shared_ptr<ByokRouteHandle>> route_;
  core::NamedMutex<ModelRouteState> state_;
};

}  // namespace orbel::desktop::agent
