#pragma once
// The document loop's conversation with the model: messages, the tool call as it stands in an
// assistant message (arguments as JSON text) and the decoded tool call the runner executes
// (arguments as a JSON value, with the SHA-256 of their compact form).
//
// JSON forms (declaration order; inside a checkpoint payload the keys come out sorted):
//   DocumentAgentModelMessage {"role":"system"|"user"|"assistant"|"tool","content":..|null
//     [,"toolCalls":[..]][,"toolCallId":..]}  toolCalls left out while empty
//   DocumentAgentModelToolCallWire {"id":..,"name":..,"arguments":"<JSON text>"}
//   DocumentAgentModelToolCall {"id":..,"name":..,"arguments":<any JSON>,"argumentHash":..}
// Read strictly: unknown or repeated keys refused, "toolCalls" null refused, the role only as
// its exact string. The array form needs at least role and content for a message (2 to 4
// elements) and every element for the two call records.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::core {

enum class DocumentAgentModelRole : std::uint8_t { System, User, Assistant, Tool };
std::string_view model_role_name(DocumentAgentModelRole role);

struct DocumentAgentModelToolCallWire {
  std::string id;
  std::string name;
  std::string arguments;  // compact JSON text
  friend bool operator==(const DocumentAgentModelToolCallWire&,
                         const DocumentAgentModelToolCallWire&) = default;
};

struct DocumentAgentModelMessage {
  DocumentAgentModelRole role = DocumentAgentModelRole::User;
  std::optional<std::string> content;
  std::vector<DocumentAgentModelToolCallWire> tool_calls;
  std::optional<std::string> tool_call_id;
  friend bool operator==(const DocumentAgentModelMessage&,
                         const DocumentAgentModelMessage&) = default;
};

struct DocumentAgentModelToolCall {
  std::string id;
  std::string name;
  JsonValue arguments;  // an object when accepted from a model reply; null is a value here
  std::string argument_hash;
  friend bool operator==(const DocumentAgentModelToolCall&,
                         const DocumentAgentModelToolCall&) = default;
};

// The compact text of `arguments` with object keys in ascending byte order at every level;
// two texts that differ only in key order or blanks give the same text.
std::string compact_tool_arguments(const JsonValue& arguments);
// SHA-256 of `compact_tool_arguments`, 64 lowercase hexadecimal digits, no prefix.
std::string tool_call_argument_hash(const JsonValue& arguments);
// The call as an assistant message carries it: id and name copied, the normalised arguments.
DocumentAgentModelToolCallWire tool_call_wire_form(const DocumentAgentModelToolCall& call);

// Whether a call of the turn names "submit_answer", "submit_proposal" or
// "finish_without_changes" byte for byte.
bool has_terminal_tool_call(std::span<const DocumentAgentModelToolCall> calls);

// The stand-in result of a call not yet recorded when a running exchange is checked.
inline constexpr std::string_view kUnrecordedToolResult = R"({"ok":false})";

// Appends a finished tool turn: one assistant message with the calls in wire form, then one
// tool message per call with its recorded result. `results` has one slot per call. A missing
// result refuses the fold (false, nothing appended) unless `missing_as_failure`, which stands
// `kUnrecordedToolResult` in for it.
bool append_tool_exchange_messages(std::vector<DocumentAgentModelMessage>& messages,
                                   std::span<const DocumentAgentModelToolCall> calls,
                                   std::span<const std::optional<std::string>> results,
                                   bool missing_as_failure = false);

ORBEL_DECLARE_JSON_CODEC(DocumentAgentModelRole)
ORBEL_DECLARE_JSON_CODEC(DocumentAgentModelToolCallWire)
ORBEL_DECLARE_JSON_CODEC(DocumentAgentModelMessage)
ORBEL_DECLARE_JSON_CODEC(DocumentAgentModelToolCall)

}  // namespace orbel::core
