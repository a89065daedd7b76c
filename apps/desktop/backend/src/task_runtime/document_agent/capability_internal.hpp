#pragma once
// What the agent service lets a document agent run do: its advertised capabilities turned into
// the twelve limits of a run (the budget every run contract carries), and the one message every
// refusal of them answers.

#include <cstddef>
#include <string_view>

#include "account/gateway.hpp"
#include "command/command_error.hpp"
#include "orbel/core/agent/agent_run.hpp"

namespace orbel::desktop::task_runtime {

inline constexpr std::string_view kUtf8BytesUpperBoundV1 = "utf8-bytes-upper-bound-v1";
inline constexpr std::string_view kCapabilityUnavailableMessage =
    "当前 Agent 服务尚未开放此文档工作区协议，请继续使用快速编辑。";

// DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE with the service-capability message.
commands::CommandError capability_unavailable_error();

// The budget of a run of `protocol_version` offering `tool_count` tools, coverage-first or not,
// under the service's capabilities. Refused (capability_unavailable_error): a protocol the
// service does not list, one this client does not speak, a v1.1/v1.2 run without the resource
// workspace, another token estimation, more tools than the service takes, coverage without
// coverage limits, and a budget outside the local hard limits (a service limit of 0, say).
commands::Result<core::DocumentAgentBudget> check_document_agent_capability(
    const account::GatewayAgentCapabilities& capabilities, std::string_view protocol_version,
    std::size_t tool_count, bool coverage);

// The budget of a coverage planning that has no service budget to go by: the hard limits.
core::DocumentAgentBudget default_coverage_budget();

}  // namespace orbel::desktop::task_runtime
