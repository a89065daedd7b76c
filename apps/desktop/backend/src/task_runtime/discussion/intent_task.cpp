/*
 * Starts the model run of an intent task. One call prepares the attempt's client together with the
 * gateway overview, and both the intent flag and the request limits are then derived from that one
 * overview, so they describe the same route. A preparation error returns before the discussion is
 * entered.
 */
#include "task_runtime/discussion/intent_task_internal.hpp"

#include <algorithm>

namespace orbel::desktop::task_runtime {

bool document_intent_available(const std::optional<account::GatewayOverview>& overview) {
  // No overview or no capabilities gives false; the discussion still runs, only with the flag off.
  if (!overview || !overview->agent_capabilities) return false;
  const account::GatewayAgentCapabilities& caps = *overview->agent_capabilities;
  const auto& versions = caps.client_tool_loop_versions;
  // The bounds are inclusive: exactly 1,024 output tokens qualifies, 1,023 does not.
  return std::find(versions.begin(), versions.end(), kDocumentIntentProtocol) != versions.end() &&
         caps.max_tools >= 2 && caps.max_tool_calls_per_turn >= 1 &&
         caps.max_request_bytes >= 16'384 && caps.max_messages >= 2 &&
         caps.max_input_tokens >= 4'096 && caps.max_output_tokens >= 1'024 &&
         caps.input_token_estimation == kUtf8UpperBoundEstimation &&
         !caps.supports_tool_call_streaming;
}

commands::Result<storage::TaskDetail> run_intent_task(commands::AppState& state,
                                                      const DiscussionEnvironment& env,
                                                      const DiscussionClientBuilder& build_client,
                                                      std::string_view task_id,
                                                      const std::optional<std::string>& new_turn) {
  auto prepared = ORBEL_TRY(prepare_discussion_attempt(state, build_client, task_id));
  return run_read_only_discussion(state, *prepared.client, env, task_id, new_turn,
                                  document_intent_available(prepared.overview),
                                  derive_model_request_limits(prepared.overview));
}

}  // namespace orbel::desktop::task_runtime
