/*
 * Converts typed messages, tool state, tool calls and terminal actions to and from the raw JSON
 * values a checkpoint holds, and decides whether a pending tool exchange agrees with the limits
 * and counters of its context. The read functions return a JsonResult that can carry a decode
 * error, while the set functions replace what was stored before. The consistency check uses the
 * same readers, so an exchange whose calls or terminal cannot be decoded counts as inconsistent.
 */
#include "orbel/core/wire/checkpoint_wire.hpp"

#include <algorithm>

#include "orbel/core/base/text.hpp"

namespace orbel::core {

namespace {

// All or nothing: the first value that fails to decode ends the read through ORBEL_TRY, and the
// items read so far are dropped.
template <class T>
JsonResult<std::vector<T>> read_all(const std::vector<JsonValue>& values) {
  std::vector<T> out;
  out.reserve(values.size());
  for (const auto& value : values) {
    auto item = ORBEL_TRY(read_json_value<T>(value));
    out.push_back(std::move(item));
  }
  return out;
}

template <class T>
std::vector<JsonValue> values_of(const std::vector<T>& items) {
  std::vector<JsonValue> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(to_json_value(item));
  return out;
}

// Uppercase hex digits are refused, as is any length other than 64.
bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

JsonResult<std::vector<DocumentAgentModelMessage>> read_checkpoint_messages(
    const DocumentAgentRuntimeCheckpoint& runtime) {
  return read_all<DocumentAgentModelMessage>(runtime.messages);
}

JsonResult<DocumentAgentToolState> read_checkpoint_tool_state(
    const DocumentAgentRuntimeCheckpoint& runtime) {
  return read_json_value<DocumentAgentToolState>(runtime.tool_state);
}

void set_checkpoint_messages(DocumentAgentRuntimeCheckpoint& runtime,
                             const std::vector<DocumentAgentModelMessage>& messages) {
  runtime.messages = values_of(messages);
}

void set_checkpoint_tool_state(DocumentAgentRuntimeCheckpoint& runtime,
                               const DocumentAgentToolState& state) {
  runtime.tool_state = JsonValue::shared(to_json_value(state));
}

JsonResult<std::vector<DocumentAgentModelToolCall>> read_pending_calls(
    const PendingToolExchange& exchange) {
  return read_all<DocumentAgentModelToolCall>(exchange.calls);
}

JsonResult<std::optional<DocumentAgentTerminalAction>> read_pending_terminal(
    const PendingToolExchange& exchange) {
  // An absent terminal and an explicit JSON null both read as success with an empty optional, so
  // callers must tell that case apart from a failed read.
  if (!exchange.terminal || exchange.terminal->is_null()) {
    return std::optional<DocumentAgentTerminalAction>();
  }
  auto action = ORBEL_TRY(read_json_value<DocumentAgentTerminalAction>(*exchange.terminal));
  return std::optional<DocumentAgentTerminalAction>(std::move(action));
}

void set_pending_calls(PendingToolExchange& exchange,
                       const std::vector<DocumentAgentModelToolCall>& calls) {
  exchange.calls = values_of(calls);
}

void set_pending_terminal(PendingToolExchange& exchange,
                          const std::optional<DocumentAgentTerminalAction>& terminal) {
  if (terminal) {
    exchange.terminal = to_json_value(*terminal);
  } else {
    exchange.terminal.reset();
  }
}

bool pending_exchange_consistent(const PendingToolExchange& exchange,
                                 const PendingExchangeContext& context) {
  if (exchange.model_call_sequence <= 0 ||
      exchange.model_call_sequence != context.model_call_sequence) {
    return false;
  }
  if (is_blank(exchange.model_call_id) || is_blank(exchange.gateway_request_id) ||
      is_blank(exchange.model)) {
    return false;
  }
  if (!is_lower_hex64(exchange.request_hash)) return false;
  auto calls = read_pending_calls(exchange);
  // There is one result slot per call, filled or not, so the sizes must agree even before any call
  // has run.
  if (!calls || calls->empty() || calls->size() > context.max_tool_calls_per_model_turn ||
      exchange.results.size() != calls->size()) {
    return false;
  }
  for (const auto& call : *calls) {
    bool offered = std::find(context.tool_set.begin(), context.tool_set.end(), call.name) !=
                   context.tool_set.end();
    // The hash is recomputed from the arguments, so a call whose arguments and stored hash have
    // drifted apart is refused.
    if (!offered || tool_call_argument_hash(call.arguments) != call.argument_hash) return false;
  }
  std::size_t recorded = 0;
  std::size_t total_bytes = 0;
  bool gap = false;
  // With three slots, filled, filled, empty gives recorded = 2, while filled, empty, filled fails
  // at the third slot because gap is already set.
  for (const auto& result : exchange.results) {
    if (!result) {
      gap = true;
      continue;
    }
    // Results are recorded one at a time in call order, so they form a prefix.
    if (gap || is_blank(*result) || result->find('\0') != std::string::npos ||
        result->size() > context.max_tool_result_bytes) {
      return false;
    }
    total_bytes += result->size();
    ++recorded;
  }
  if (total_bytes > context.max_tool_exchange_bytes) return false;
  // While tools execute, the next index must equal the number of recorded results, so two results
  // need index 2. Otherwise no result may be present at all.
  if (context.tool_executing) {
    if (!context.next_tool_call_index || *context.next_tool_call_index != recorded) return false;
  } else if (recorded != 0) {
    return false;
  }
  auto terminal = read_pending_terminal(exchange);
  if (!terminal) return false;
  if (*terminal) {
    // The size test comes first: results has as many slots as calls, so front() is reached with
    // exactly one slot.
    if (calls->size() != 1 || !exchange.results.front() || !has_terminal_tool_call(*calls)) {
      return false;
    }
  }
  return true;
}

}  // namespace orbel::core
