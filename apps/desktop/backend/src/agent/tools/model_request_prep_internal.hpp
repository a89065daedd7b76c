#pragma once
// The request of one model call of a document agent run: the conversation so far, checked to be
// well formed and within the run's budget, with the definitions of the run's tools and the fixed
// call settings (tool choice "required", temperature 0, no streaming).
//
// A legal conversation: an optional system message first, then a user message, then any mix of
// user messages and assistant turns; each turn carries 1 to maxToolCallsPerModelTurn calls with
// fresh ids and is followed by exactly one tool message per call, in any order, before anything
// else. The measured bytes are the compact request (`serialize_document_agent_model_request`),
// the same bytes the prepared call's request hash is taken over.
//
// Pure: nothing is shortened or dropped to make a request fit; that is the runner's decision.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/wire/model_conversation.hpp"
#include "orbel/core/wire/model_request.hpp"

namespace orbel::desktop::agent {

// Why no request was made. OverBudget (the tool results of one exchange or of the whole
// conversation, or the request bytes, exceed the budget) ends a run context-exhausted; every
// other broken rule is InvalidConversation, a contract mismatch of the run.
enum class ModelRequestRejection : std::uint8_t { InvalidConversation, OverBudget };

// "InvalidConversation" or "OverBudget".
std::string_view model_request_rejection_name(ModelRequestRejection rejection);

// The request, or the first broken rule. The messages are taken over either way. A single tool
// result above maxToolResultBytes is InvalidConversation; only the running sums and the request
// length are OverBudget. The request length is also held to maxModelInputTokens, its byte count
// being an upper bound of its tokens.
std::expected<core::DocumentAgentModelRequest, ModelRequestRejection> prepare_model_request(
    std::vector<core::DocumentAgentModelMessage> messages, std::span<const std::string> tools,
    const core::DocumentAgentBudget& budget);

}  // namespace orbel::desktop::agent
