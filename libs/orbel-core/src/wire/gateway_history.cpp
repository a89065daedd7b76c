/*
 * Turns task messages into a JSON array of content and role objects, keeping their order and
 * dropping system and tool messages.
 */
#include "orbel/core/wire/gateway_history.hpp"

#include "orbel/core/agent/task_record.hpp"

namespace orbel::core {

std::optional<JsonValue> gateway_history_entry(const TaskMessage& message) {
  std::string_view role;
  switch (message.role) {
    case TaskMessageRole::User:
      role = "user";
      break;
    case TaskMessageRole::Assistant:
      role = "assistant";
      break;
    case TaskMessageRole::System:
    case TaskMessageRole::Tool:
      return std::nullopt;
  }
  return JsonValue(JsonObject{{"content", JsonValue(message.content)}, {"role", JsonValue(role)}});
}

JsonValue gateway_conversation_history(std::span<const TaskMessage> messages) {
  JsonArray entries;
  for (const TaskMessage& message : messages) {
    // A dropped message leaves no placeholder, so the array can be shorter than the input, and is
    // empty when no user or assistant message is present.
    if (auto entry = gateway_history_entry(message)) entries.push_back(std::move(*entry));
  }
  return JsonValue(std::move(entries));
}

}  // namespace orbel::core
