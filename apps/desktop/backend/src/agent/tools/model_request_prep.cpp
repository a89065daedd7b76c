/*
 * Turns a conversation and a tool list into one model request, or refuses both with a single
 * reason. Tool names are checked before their definitions are fetched, and the definitions before
 * the messages are walked. The walk goes once through the messages in order, with shared state for
 * what a single message cannot show: which calls still wait for an answer, which ids are used up
 * and how many result bytes have added up. Only a conversation that passes is moved into the
 * request, which is then serialized to measure its size.
 */
#include "agent/tools/model_request_prep_internal.hpp"

#include <unordered_set>
#include <utility>

#include "agent/tools/tool_registry_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "agent/tools/tool_turn_internal.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/wire/tool_arguments.hpp"

namespace orbel::desktop::agent {

namespace {

using core::DocumentAgentModelMessage;
using core::DocumentAgentModelRole;
using Rejection = ModelRequestRejection;

// The search goes by the view's length, so it also finds a NUL in the middle of the text.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Present, not blank once trimmed and without NUL.
bool is_filled_text(const std::optional<std::string>& text) {
  return text && !core::is_blank(*text) && !has_nul(*text);
}

// The running state of the walk over the messages.
struct Walk {
  // Stays false after a system message, so an assistant turn directly behind one is refused.
  bool seen_user = false;
  std::unordered_set<std::string> pending;  // call ids not answered yet
  // Answered ids stay here although they leave `pending`, which keeps a later turn from using one
  // again.
  std::unordered_set<std::string> all_ids;  // every call id seen
  std::uint64_t exchange_bytes = 0;         // tool results since the last assistant turn
  std::uint64_t content_bytes = 0;          // all tool results
};

bool arguments_acceptable(std::string_view text) {
  // Size is tested before parsing, so an oversized text costs no parse.
  if (text.size() > kToolArgumentsMaxBytes) return false;
  auto value = core::parse_json(text);
  return value && value->is_object() && !core::json_value_contains_nul(*value);
}

// Expects `pending` to be empty, which the loop over the messages ensures before calling it.
std::expected<void, Rejection> check_assistant(const DocumentAgentModelMessage& message,
                                               std::span<const std::string> tools,
                                               const core::DocumentAgentBudget& budget,
                                               Walk& walk) {
  constexpr auto invalid = Rejection::InvalidConversation;
  if (!walk.seen_user || message.tool_call_id) return std::unexpected(invalid);
  // Text beside the calls is refused; absent or blank content passes.
  if (message.content && !core::is_blank(*message.content)) return std::unexpected(invalid);
  if (message.tool_calls.empty() ||
      message.tool_calls.size() > budget.max_tool_calls_per_model_turn) {
    return std::unexpected(invalid);
  }
  for (const core::DocumentAgentModelToolCallWire& call : message.tool_calls) {
    // The insert both tests and records the id, so a repeat within this turn fails like one from
    // an earlier turn. Parsing the arguments comes last, after the cheaper tests.
    if (!core::is_valid_tool_identifier(call.id) || !tool_set_contains(tools, call.name) ||
        call.arguments.size() > kToolArgumentsMaxBytes || !walk.all_ids.insert(call.id).second ||
        !arguments_acceptable(call.arguments)) {
      return std::unexpected(invalid);
    }
    walk.pending.insert(call.id);
  }
  // A new turn starts a new exchange, while `content_bytes` runs on. Results of 300 bytes in one
  // turn and 200 in the next leave 200 here and 500 there.
  walk.exchange_bytes = 0;
  return {};
}

std::expected<void, Rejection> check_tool(const DocumentAgentModelMessage& message,
                                          const core::DocumentAgentBudget& budget, Walk& walk) {
  constexpr auto invalid = Rejection::InvalidConversation;
  if (!message.tool_call_id || !message.tool_calls.empty() || !is_filled_text(message.content)) {
    return std::unexpected(invalid);
  }
  const std::uint64_t length = message.content->size();
  if (length > budget.max_tool_result_bytes) return std::unexpected(invalid);
  // Erasing nothing means the id was never called or already has its answer, so a second result
  // for one call is refused.
  if (walk.pending.erase(*message.tool_call_id) == 0) return std::unexpected(invalid);
  // Sums of sizes held in memory cannot overflow 64 bits, but the budget's limits decide.
  walk.exchange_bytes += length;
  walk.content_bytes += length;
  // Reaching a limit exactly still passes; one byte more is over budget.
  if (walk.exchange_bytes > budget.max_tool_exchange_bytes ||
      walk.content_bytes > budget.max_tool_content_bytes) {
    return std::unexpected(Rejection::OverBudget);
  }
  return {};
}

}  // namespace

std::string_view model_request_rejection_name(ModelRequestRejection rejection) {
  return rejection == Rejection::OverBudget ? "OverBudget" : "InvalidConversation";
}

std::expected<core::DocumentAgentModelRequest, ModelRequestRejection> prepare_model_request(
    std::vector<DocumentAgentModelMessage> messages, std::span<const std::string> tools,
    const core::DocumentAgentBudget& budget) {
  constexpr auto invalid = Rejection::InvalidConversation;
  // The registry knows only its seventeen tools; another name is a broken tool set, refused
  // here rather than left to the registry's panic.
  for (const std::string& name : tools) {
    if (!is_document_agent_tool(name)) return std::unexpected(invalid);
  }
  core::DocumentAgentModelRequest request;
  request.max_output_tokens = budget.max_model_output_tokens;
  // Needs the names checked above. The definitions are compared with `tools` below before the
  // request is used.
  request.tools = document_agent_tool_definitions(tools);

  // The equal sizes are what make indexing `request.tools` by a position in `tools` valid in the
  // loop that follows.
  if (budget.max_model_output_tokens == 0 || messages.empty() ||
      messages.size() > budget.max_model_messages || request.tools.size() != tools.size()) {
    return std::unexpected(invalid);
  }
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const core::DocumentAgentToolDefinition& definition = request.tools[i];
    // Definitions must come in the order of `tools`, since each is compared with the name at its
    // own position.
    if (definition.name != tools[i] || !definition.input_schema.is_object() ||
        definition.description.size() > kToolDescriptionMaxBytes ||
        has_nul(definition.description)) {
      return std::unexpected(invalid);
    }
  }

  Walk walk;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const DocumentAgentModelMessage& message = messages[i];
    // While calls wait for answers, only tool messages may follow; a user message between two
    // results ends the walk.
    if (!walk.pending.empty() && message.role != DocumentAgentModelRole::Tool) {
      return std::unexpected(invalid);
    }
    switch (message.role) {
      case DocumentAgentModelRole::System:
      case DocumentAgentModelRole::User:
        if (!is_filled_text(message.content) || !message.tool_calls.empty() ||
            message.tool_call_id) {
          return std::unexpected(invalid);
        }
        // Both roles share the text rules above, but a system message is legal only at the first
        // position.
        if (message.role == DocumentAgentModelRole::System && i != 0) {
          return std::unexpected(invalid);
        }
        if (message.role == DocumentAgentModelRole::User) walk.seen_user = true;
        break;
      case DocumentAgentModelRole::Assistant:
        ORBEL_TRY(check_assistant(message, tools, budget, walk));
        break;
      case DocumentAgentModelRole::Tool:
        ORBEL_TRY(check_tool(message, budget, walk));
        break;
    }
  }
  // The loop notices open calls only when another message follows, so calls left unanswered at the
  // end are caught here, as is a conversation holding only a system message.
  if (!walk.seen_user || !walk.pending.empty()) return std::unexpected(invalid);

  // Moved only now because the walk reads the messages in place, and before serializing because
  // the measured bytes must include them.
  request.messages = std::move(messages);
  auto bytes = core::serialize_document_agent_model_request(request);
  if (!bytes) return std::unexpected(invalid);
  // One byte count is held to both limits, so the smaller decides: with 1000 bytes and 800 tokens
  // allowed, a request of 900 bytes is over budget.
  if (bytes->size() > budget.max_model_request_bytes ||
      bytes->size() > budget.max_model_input_tokens) {
    return std::unexpected(Rejection::OverBudget);
  }
  return request;
}

}  // namespace orbel::desktop::agent
