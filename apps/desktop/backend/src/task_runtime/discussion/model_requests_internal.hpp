#pragma once
// The model phase of a read-only discussion: the limits of one model request (from the route's
// gateway overview), the local rule that spots a request to rewrite the whole document, the
// planning call that routes an intent task to an answer or to a write-scope request, and the
// answer call. Each request is cut down until it fits the limits; every call of an attempt must
// start within 600 seconds of the moment the attempt began generating.
//
// A request fits when its projected body (messages, response format, tools; one token per UTF-8
// byte at most under the gateway's estimation) is within `max_input_tokens` and the whole body
// within `max_request_bytes`. A request that cannot be made to fit, and a window that ran out,
// are the model error ContextTooLarge; the runner maps model errors to command errors.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/gateway.hpp"
#include "agent/gateway_agents/agent_error_internal.hpp"
#include "agent/gateway_agents/context_forms_internal.hpp"
#include "agent/gateway_agents/intent_router_internal.hpp"
#include "agent/model/model_client_internal.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/wire/model_outputs.hpp"

namespace orbel::desktop::task_runtime {

// The one estimation method under which the gateway's input limits are believed.
inline constexpr std::string_view kUtf8UpperBoundEstimation = "utf8-bytes-upper-bound-v1";

inline constexpr std::uint64_t kDefaultMaxInputTokens = 32'768;
inline constexpr std::uint64_t kDefaultMaxRequestBytes = 2'097'152;
inline constexpr std::uint64_t kDefaultEntitledMaxOutputTokens = 4'096;
inline constexpr std::uint64_t kDefaultGatewayMaxOutputTokens = 512;
// The first output limits of the answer and planning calls.
inline constexpr std::uint64_t kAnswerOutputTokens = 4'096;
inline constexpr std::uint64_t kPlanningOutputTokens = 512;
inline constexpr std::size_t kPlanningPreviewChars = 240;
inline constexpr std::chrono::seconds kDiscussionModelWindow{600};

struct ModelRequestLimits {
  std::uint64_t max_input_tokens = kDefaultMaxInputTokens;
  std::uint64_t max_request_bytes = kDefaultMaxRequestBytes;
  std::uint64_t entitled_max_output_tokens = kDefaultEntitledMaxOutputTokens;
  std::uint64_t gateway_max_output_tokens = kDefaultGatewayMaxOutputTokens;
  friend bool operator==(const ModelRequestLimits&, const ModelRequestLimits&) = default;
};

// The limits of a route with this overview (all defaults without one). Pure.
ModelRequestLimits derive_model_request_limits(
    const std::optional<account::GatewayOverview>& overview);

// min(entitled, 4096) and min(gateway cap, 512), each at least 1.
std::uint64_t answer_output_limit(const ModelRequestLimits& limits);
std::uint64_t planning_output_limit(const ModelRequestLimits& limits);

// Whether the request fits the two size limits.
bool request_fits(const agent::GatewayRequestSize& size, const ModelRequestLimits& limits);

// True when the instruction asks to rewrite the whole document: no "don't rewrite" phrase, not
// a how-question, and both a whole-document word and a rewrite verb (substrings of the
// lowercased text, so "expanded" counts as "expand").
bool classify_instruction_scope(std::string_view instruction);

// The planning call's material that fits: the history it keeps and the context view (the whole
// view, or the best-scoring block previews that fit, in document order).
struct DiscussionPlanningRequest {
  std::vector<core::TaskMessage> history;
  agent::AgentDocumentContext context;
  friend bool operator==(const DiscussionPlanningRequest&,
                         const DiscussionPlanningRequest&) = default;
};

// The history without its oldest messages up to, not including, the first user message after
// the first message; empty when there is none.
std::vector<core::TaskMessage> trim_discussion_history(std::vector<core::TaskMessage> history);

// Fits the planning request: first the whole view; else blocks ranked by how often the
// question's search terms occur in them, each tried in rank order and kept when the request
// still fits; else a shorter history, again. With an
// empty history and still no fit, ContextTooLarge. Build and measuring errors are returned.
agent::GatewayAgentResult<DiscussionPlanningRequest> fit_discussion_planning_request(
    std::string_view question, const std::vector<core::TaskMessage>& history,
    const agent::AgentDocumentContext& view, bool exact_selection,
    const ModelRequestLimits& limits);

// Time left of the attempt's window at the clock's now; ContextTooLarge when none is left. A
// clock that went back counts as no time elapsed.
agent::GatewayAgentResult<std::chrono::nanoseconds> remaining_discussion_time(
    core::Timestamp started, const core::Clock& clock);

// The planning call (one JSON exchange within the time left): answer, or request write scope.
agent::GatewayAgentResult<agent::DocumentIntentRoute> route_discussion_intent(
    agent::AgentModelClient& client, std::string_view question,
    const DiscussionPlanningRequest& planning, const agent::AgentDocumentContext& view,
    bool exact_selection, const ModelRequestLimits& limits, core::Timestamp started,
    const core::Clock& clock);

// The answer call: the history shortened until a request with no blocks and no sources fits,
// then the whole view with every excerpt (never cut: ContextTooLarge when that does not fit),
// one streamed call; a truncated answer is asked once more with the plan's larger allowance.
agent::GatewayAgentResult<core::ModelConversationAnswer> answer_discussion_question(
    agent::AgentModelClient& client, std::string_view question,
    const std::vector<core::TaskMessage>& history, const agent::AgentDocumentContext& view,
    const std::vector<agent::SourceContextChunk>& sources, const ModelRequestLimits& limits,
    core::Timestamp started, const core::Clock& clock, const agent::ModelProgress& progress);

}  // namespace orbel::desktop::task_runtime
