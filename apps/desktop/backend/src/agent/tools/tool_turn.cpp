#include "agent/tools/tool_turn_internal.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "agent/tools/tool_registry_internal.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {
namespace {

using core::JsonObject;
using core::JsonValue;

// A member that must be a string when present; null and absence both read as none. A value of
// another kind makes the envelope unreadable.
bool optional_string(const JsonObject& object, std::string_view key,
                     std::optional<std::string_view>& out) {
  out.reset();
  const JsonValue* value = object.find(key);
  if (value == nullptr || value->is_null()) return true;
  const std::string* text = value->if_string();
  if (text == nullptr) return false;
  out = *text;
  return true;
}

const std::string* required_string(const JsonObject& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  return value == nullptr ? nullptr : value->if_string();
}

// One call as the envelope holds it.
struct GatewayToolCall {
  const std::string* id;
  const std::string* type;
  const std::string* name;
  const std::string* arguments;
};

struct GatewayEnvelope {
  const std::string* request_id = nullptr;
  const std::string* model = nullptr;
  std::optional<std::string_view> finish_reason;
  const std::string* role = nullptr;
  std::optional<std::string_view> content;
  std::vector<GatewayToolCall> tool_calls;
  const JsonValue* usage = nullptr;
};

// The envelope's shape; pointers point into `root`.
std::optional<GatewayEnvelope> read_envelope(const JsonValue& root) {
  const JsonObject* object = root.if_object();
  if (object == nullptr) return std::nullopt;
  GatewayEnvelope envelope;
  envelope.request_id = required_string(*object, "requestId");
  envelope.model = required_string(*object, "model");
  if (envelope.request_id == nullptr || envelope.model == nullptr) return std::nullopt;
  if (!optional_string(*object, "finishReason", envelope.finish_reason)) return std::nullopt;
  const JsonValue* message_value = object->find("message");
  const JsonObject* message = message_value ? message_value->if_object() : nullptr;
  if (message == nullptr) return std::nullopt;
  envelope.role = required_string(*message, "role");
  if (envelope.role == nullptr) return std::nullopt;
  if (!optional_string(*message, "content", envelope.content)) return std::nullopt;
  if (const JsonValue* calls = message->find("tool_calls")) {
    const core::JsonArray* list = calls->if_array();
    if (list == nullptr) return std::nullopt;
    for (const JsonValue& call_value : *list) {
      const JsonObject* call = call_value.if_object();
      if (call == nullptr) return std::nullopt;
      const JsonValue* function_value = call->find("function");
      const JsonObject* function = function_value ? function_value->if_object() : nullptr;
      if (function == nullptr) return std::nullopt;
      GatewayToolCall read{required_string(*call, "id"), required_string(*call, "type"),
                           required_string(*function, "name"),
                           required_string(*function, "arguments")};
      if (!read.id || !read.type || !read.name || !read.arguments) return std::nullopt;
      envelope.tool_calls.push_back(read);
    }
  }
  envelope.usage = object->find("usage");
  return envelope;
}

}  // namespace

std::string_view tool_turn_error_name(ToolTurnError error) {
  static constexpr std::array<std::string_view, 8> kNames{
      "BodyTooLarge",   "MalformedTurn",   "UnexpectedContent", "CallCountOutOfRange",
      "ToolNotOffered", "DuplicateCallId", "InvalidArguments",  "TerminalCallNotAlone"};
  return kNames[static_cast<std::size_t>(error)];
}

std::expected<ModelToolTurn, ToolTurnError> parse_gateway_tool_turn(
    std::string_view body, std::span<const std::string> offered, std::uint64_t limit) {
  if (body.size() > kToolTurnBodyMaxBytes) return std::unexpected(ToolTurnError::BodyTooLarge);
  if (limit < 1 || limit > kMaxToolCallsPerTurn) {
    return std::unexpected(ToolTurnError::CallCountOutOfRange);
  }
  auto root = core::parse_json(body);
  if (!root) return std::unexpected(ToolTurnError::MalformedTurn);
  auto envelope = read_envelope(*root);
  if (!envelope) return std::unexpected(ToolTurnError::MalformedTurn);
  if (!is_valid_tool_identifier(*envelope->request_id) ||
      !is_valid_tool_identifier(*envelope->model)) {
    return std::unexpected(ToolTurnError::MalformedTurn);
  }
  if (envelope->finish_reason != "tool_calls" || *envelope->role != "assistant") {
    return std::unexpected(ToolTurnError::MalformedTurn);
  }
  if (envelope->content && !core::trim_white_space(*envelope->content).empty()) {
    return std::unexpected(ToolTurnError::UnexpectedContent);
  }
  const std::size_t count = envelope->tool_calls.size();
  if (count < 1 || count > limit) return std::unexpected(ToolTurnError::CallCountOutOfRange);

  ModelToolTurn turn;
  turn.request_id = *envelope->request_id;
  turn.model = *envelope->model;
  bool terminal = false;
  for (const GatewayToolCall& call : envelope->tool_calls) {
    if (*call.type != "function" || !is_valid_tool_identifier(*call.id)) {
      return std::unexpected(ToolTurnError::MalformedTurn);
    }
    const bool repeated = std::any_of(
        turn.tool_calls.begin(), turn.tool_calls.end(),
        [&](const DocumentAgentModelToolCall& earlier) { return earlier.id == *call.id; });
    if (repeated) return std::unexpected(ToolTurnError::DuplicateCallId);
    if (std::find(offered.begin(), offered.end(), *call.name) == offered.end()) {
      return std::unexpected(ToolTurnError::ToolNotOffered);
    }
    // Bounded before it is parsed, so no oversized text is read.
    if (call.arguments->size() > kToolArgumentsMaxBytes) {
      return std::unexpected(ToolTurnError::InvalidArguments);
    }
    auto arguments = core::parse_json(*call.arguments);
    if (!arguments || !arguments->is_object() || json_value_contains_nul(*arguments)) {
      return std::unexpected(ToolTurnError::InvalidArguments);
    }
    const std::string written = core::compact_tool_arguments(*arguments);
    if (written.size() > kToolArgumentsMaxBytes) {
      return std::unexpected(ToolTurnError::InvalidArguments);
    }
    terminal = terminal || is_terminal_tool(*call.name);
    turn.tool_calls.push_back(DocumentAgentModelToolCall{
        *call.id, *call.name, std::move(*arguments), core::sha256_hex(written)});
  }
  if (terminal && turn.tool_calls.size() > 1) {
    return std::unexpected(ToolTurnError::TerminalCallNotAlone);
  }
  if (envelope->usage != nullptr) turn.usage = *envelope->usage;
  return turn;
}

}  // namespace orbel::desktop::agent
