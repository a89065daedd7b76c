#pragma once
// A failed model call of a task as the error the task stores and shows: a fixed code, the
// Chinese message and a diagnostic recorded under component "agent" with a reason that names
// the kind of failure, its id at the end of the message.
//
// The model failure is the gateway agents' error (agent/gateway_agents/agent_error_internal.hpp):
// - the call-failure kinds (LoginRequired to ContextTooLarge) and CapabilityUnavailable map to
//   one row each;
// - RewriteOutputTooLarge is the whole-document output estimate over the model's limit;
// - InvalidGeneration carries its reason (the detail) and the call's identity;
// - ModelCallFailed wraps a cause with the failed call's request ids;
// - EmptyInstruction, BlockConversionFailed and RequestInvalid carry no detail and answer the
//   plain invalid-generation row.
// The mapping never fails.

#include <optional>
#include <string>
#include <string_view>

#include "agent/gateway_agents/agent_error_internal.hpp"
#include "command/command_error.hpp"

namespace orbel::desktop::task_runtime {

// The request identifiers of a failed gateway call: the id this client sent and the log id the
// server returned, each when known.
struct GatewayRequestContext {
  std::optional<std::string> client_request_id;
  std::optional<std::string> remote_request_id;
  friend bool operator==(const GatewayRequestContext&, const GatewayRequestContext&) = default;
};

// {code, message + diagnostic suffix, id} with a diagnostic of component "agent" and `reason`;
// with a context the diagnostic also names the remote service "control-plane" and the ids it
// holds. `code` must live for the whole program (a literal).
commands::CommandError agent_error_with_diagnostic(
    std::string_view code, std::string_view message, std::string_view reason,
    const std::optional<GatewayRequestContext>& context = std::nullopt);

// The error of `failure`; `context` is the failed call's request identifiers when the caller has
// them (a wrapped failure uses its own instead). `client_debug` adds the debug detail and the
// request correlation to the message.
commands::CommandError agent_model_failure_error(
    const agent::GatewayAgentError& failure, const std::optional<GatewayRequestContext>& context,
    bool client_debug);

// The same with the process's client debug switch (off before it is read at start-up).
commands::CommandError agent_model_failure_error(
    const agent::GatewayAgentError& failure,
    const std::optional<GatewayRequestContext>& context = std::nullopt);

}  // namespace orbel::desktop::task_runtime
