#pragma once
// The earlier turns of a task's conversation as the intent router and the question-answering
// agent show them to the model: each user or assistant message becomes {"content","role"}
// (a value tree, so content comes first when written), system and tool messages are left out.
// The content is copied whole, byte for byte: the model must see exactly what was said.

#include <optional>
#include <span>

#include "orbel/core/json/json_value.hpp"

namespace orbel::core {

struct TaskMessage;

// The history entry of one message, or none for a system or tool message.
std::optional<JsonValue> gateway_history_entry(const TaskMessage& message);
// The entries of `messages` in order: the value of "conversationHistory" (possibly empty).
JsonValue gateway_conversation_history(std::span<const TaskMessage> messages);

}  // namespace orbel::core
