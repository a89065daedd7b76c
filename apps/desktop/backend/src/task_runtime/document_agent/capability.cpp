/*
 * Decides whether a gateway can run the document agent and with what budget. The checks on
 * protocol, estimation and tool count come first, and every refusal gives the same error. The
 * budget then takes the smaller of the gateway's limit and the hard limit where the gateway states
 * one, and is validated as a whole before it is returned.
 */
#include "task_runtime/document_agent/capability_internal.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "orbel/core/wire/capability_checks.hpp"

namespace orbel::desktop::task_runtime {

commands::CommandError capability_unavailable_error() {
  return commands::command_error("DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE",
                                 kCapabilityUnavailableMessage);
}

commands::Result<core::DocumentAgentBudget> check_document_agent_capability(
    const account::GatewayAgentCapabilities& capabilities, std::string_view protocol_version,
    std::size_t tool_count, bool coverage) {
  const auto refused = [] { return std::unexpected(capability_unavailable_error()); };
  if (!core::contains_string(capabilities.client_tool_loop_versions, protocol_version)) {
    return refused();
  }
  // These two versions also need a supported resource workspace mode, which plain V1 does not. Any
  // other version is refused even if the gateway lists it.
  if (protocol_version == core::kDocumentLoopV1_1 || protocol_version == core::kDocumentLoopV1_2) {
    if (!core::supports_resource_workspace_mode(capabilities.resource_workspace_versions)) {
      return refused();
    }
  } else if (protocol_version != core::kDocumentLoopV1) {
    return refused();
  }
  if (capabilities.input_token_estimation != kUtf8BytesUpperBoundV1) return refused();
  if (tool_count > capabilities.max_tools) return refused();

  const core::DocumentAgentBudget& hard = core::kDocumentAgentHardLimits;
  core::DocumentAgentBudget budget;
  budget.max_tool_result_bytes = hard.max_tool_result_bytes;
  budget.max_tool_exchange_bytes = hard.max_tool_exchange_bytes;
  budget.max_tool_content_bytes = hard.max_tool_content_bytes;
  budget.max_draft_bytes = hard.max_draft_bytes;
  budget.max_model_request_bytes =
      std::min(capabilities.max_request_bytes, hard.max_model_request_bytes);
  budget.max_model_messages = std::min(capabilities.max_messages, hard.max_model_messages);
  budget.max_model_input_tokens =
      std::min(capabilities.max_input_tokens, hard.max_model_input_tokens);
  budget.max_model_output_tokens =
      std::min(capabilities.max_output_tokens, hard.max_model_output_tokens);
  // The minimum is taken in 64 bits before narrowing, so a huge gateway value is cut to the hard
  // limit instead of wrapping.
  budget.max_tool_calls_per_model_turn = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      capabilities.max_tool_calls_per_turn, hard.max_tool_calls_per_model_turn));
  if (coverage) {
    // A coverage run has no fallback limits: without the gateway's own it is refused.
    if (!capabilities.coverage_limits) return refused();
    budget.max_model_turns = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        capabilities.coverage_limits->max_model_calls, hard.max_model_turns));
    budget.max_tool_calls = hard.max_tool_calls;
    budget.max_active_ms =
        std::min(capabilities.coverage_limits->max_active_ms, hard.max_active_ms);
  } else {
    budget.max_model_turns = 8;
    budget.max_tool_calls = 16;
    budget.max_active_ms = 300'000;
  }
  // A minimum can be as low as the gateway reports, even 0, so the finished budget is checked
  // here.
  if (!core::validate_run_budget(budget)) return refused();
  return budget;
}

core::DocumentAgentBudget default_coverage_budget() { return core::kDocumentAgentHardLimits; }

}  // namespace orbel::desktop::task_runtime
