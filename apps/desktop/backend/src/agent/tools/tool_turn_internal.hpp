#pragma once
// The reply of one model call read as exactly one turn of tool calls: the gateway's request id
// and model, the checked calls in the model's order, each with the SHA-256 digest of its
// arguments written compactly, and the reported usage. The body must read whole as the
// model-turn reply record (orbel/core/wire/model_reply.hpp), its usage counts included. Any
// broken rule refuses the whole turn; nothing partial is returned. Pure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/json/json_value.hpp"
#include "orbel/core/wire/model_conversation.hpp"
#include "orbel/core/wire/model_reply.hpp"
#include "orbel/core/wire/tool_arguments.hpp"

namespace orbel::desktop::agent {

inline constexpr std::size_t kToolTurnBodyMaxBytes = 1'048'576;
inline constexpr std::size_t kToolArgumentsMaxBytes = 131'072;
inline constexpr std::size_t kToolIdentifierMaxBytes = 160;
inline constexpr std::uint64_t kMaxToolCallsPerTurn = 4;

// The kinds of refusal, in their fixed order.
enum class ToolTurnError : std::uint8_t {
  BodyTooLarge,
  MalformedTurn,
  UnexpectedContent,
  CallCountOutOfRange,
  ToolNotOffered,
  DuplicateCallId,
  InvalidArguments,
  TerminalCallNotAlone,
};

std::string_view tool_turn_error_name(ToolTurnError error);

// One decoded model tool call: its arguments an object, its hash over their compact form.
using core::DocumentAgentModelToolCall;

struct ModelToolTurn {
  std::string request_id;
  std::string model;
  std::vector<DocumentAgentModelToolCall> tool_calls;
  core::model_turn::GatewayUsage usage;  // the envelope's token counts
  friend bool operator==(const ModelToolTurn&, const ModelToolTurn&) = default;
};

// The identifier and NUL checks of the argument decoding (core wire).
using core::is_valid_tool_identifier;
using core::json_value_contains_nul;

// The 64-hex SHA-256 of the arguments written compactly (members in ascending key order).
using core::tool_call_argument_hash;

// Reads `body` (the gateway envelope's JSON text) as one turn of 1 to `limit` calls of the
// `offered` tools. `limit` outside 1..4 is CallCountOutOfRange before the body is read.
std::expected<ModelToolTurn, ToolTurnError> parse_gateway_tool_turn(
    std::string_view body, std::span<const std::string> offered, std::uint64_t limit);

}  // namespace orbel::desktop::agent
