/*
 * Builds the model client of one task attempt. The inputs become runtime options, the route
 * recorder depends on whether the task has an id, and the result is a wrapper that owns both the
 * runtime and the call objects the runtime borrows. Its methods forward to that runtime unchanged,
 * so route decisions belong there. The provider runtime, application state and event bus are
 * passed by reference and stay the caller's.
 */
#include "task_runtime/model/attempt_model_internal.hpp"

#include <utility>

#include "agent/model/byok_provider_internal.hpp"
#include "agent/model/gateway_calls_internal.hpp"
#include "agent/model/model_runtime_internal.hpp"
#include "agent/model/route_recorder_internal.hpp"

namespace orbel::desktop::task_runtime {

namespace {

using account::AccountErrorKind;

agent::GatewayAccountContext gateway_context(const AgentAccountContext& account) {
  return agent::GatewayAccountContext{account.client, account.account_user_id, account.device_id,
                                      account.active_organization_id};
}

// The runtime with the two call seams it borrows: members are built in order, so the calls exist
// before the runtime that refers to them and go after it.
class AttemptModelRuntime final : public agent::AgentModelClient {
 public:
  // The call objects and the runtime receive the same provider runtime, which the wrapper does not
  // own and which has to outlive it.
  AttemptModelRuntime(const AgentAccountContext& account, agent::ByokRuntime& byok,
                      agent::AgentModelRuntimeOptions options)
      : gateway_(gateway_context(account)),
        provider_(byok),
        runtime_(byok, gateway_, provider_, std::move(options)) {}

  agent::ModelCallResult stream_model_turn(std::string_view idempotency_key,
                                           const core::JsonValue& request,
                                           const agent::ModelProgress& progress) override {
    return runtime_.stream_model_turn(idempotency_key, request, progress);
  }
  agent::ModelCallResult stream_model_turn_until(std::string_view idempotency_key,
                                                 const core::JsonValue& request,
                                                 std::chrono::nanoseconds budget,
                                                 const agent::ModelProgress& progress) override {
    return runtime_.stream_model_turn_until(idempotency_key, request, budget, progress);
  }
  agent::ModelCallResult request_model_json(std::string_view idempotency_key,
                                            const core::JsonValue& request,
                                            std::chrono::nanoseconds budget) override {
    return runtime_.request_model_json(idempotency_key, request, budget);
  }
  account::AccountResult<account::GatewayOverview> resolve_route_overview() override {
    return runtime_.resolve_route_overview();
  }

 private:
  agent::AccountGatewayModelCalls gateway_;
  agent::ByokProviderCalls provider_;
  agent::AgentModelRuntime runtime_;
};

}  // namespace

std::unique_ptr<agent::AgentModelClient> build_document_runtime_context(AttemptModelInputs inputs) {
  agent::AgentModelRuntimeOptions options;
  // Copied, not moved: the account is a const reference, and the gateway context reads the same
  // field again when the wrapper is built below.
  options.active_organization_id = inputs.account.active_organization_id;
  options.quota_key = std::move(inputs.profile_id);
  options.settings_directory = std::move(inputs.profile_directory);
  options.attempt = inputs.attempt;
  // The runtime pins the stored route only when it is this attempt's.
  options.stored_route = std::move(inputs.stored_route);
  if (inputs.observer.task_id.empty()) {
    // A caller that cannot name the task: the route is used but not recorded.
    options.recorder = [](const storage::TaskModelRoute&) -> std::optional<AccountErrorKind> {
      // An empty optional carries no error kind, so skipping the record does not count as a
      // failure.
      return std::nullopt;
    };
  } else {
    // The id is moved out only here, after the emptiness test above has read it.
    options.recorder = agent::emit_agent_model_route_changed(
        inputs.observer.state, inputs.observer.events, std::move(inputs.observer.task_id));
  }
  options.clock = inputs.clock;
  // Constructed in place on the heap, so the references the runtime holds to its sibling members
  // stay valid however often the returned pointer is moved.
  return std::make_unique<AttemptModelRuntime>(inputs.account, inputs.byok, std::move(options));
}

}  // namespace orbel::desktop::task_runtime
