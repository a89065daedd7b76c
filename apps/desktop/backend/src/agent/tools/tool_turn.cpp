/*
 * Turns the JSON reply of the model gateway into one checked turn of tool calls. The checks run
 * from the outside in: body size and call limit, envelope, message, then each call in order, and
 * last the rule that spans all calls. The first broken rule decides the error, so moving a check
 * changes which error a reply with several faults gets. The turn is filled along the way but
 * returned only when everything has passed.
 */
#include "agent/tools/tool_turn_internal.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "agent/tools/tool_registry_internal.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/wire/model_reply.hpp"

namespace orbel::desktop::agent {

std::string_view tool_turn_error_name(ToolTurnError error) {
  static constexpr std::array<std::string_view, 8> kNames{
      "BodyTooLarge",   "MalformedTurn",   "UnexpectedContent", "CallCountOutOfRange",
      "ToolNotOffered", "DuplicateCallId", "InvalidArguments",  "TerminalCallNotAlone"};
  // The enum value is the index, so the names must stay in the order of ToolTurnError, and a new
  // value needs its name in the same place.
  return kNames[static_cast<std::size_t>(error)];
}

std::expected<ModelToolTurn, ToolTurnError> parse_gateway_tool_turn(
    std::string_view body, std::span<const std::string> offered, std::uint64_t limit) {
  if (body.size() > kToolTurnBodyMaxBytes) return std::unexpected(ToolTurnError::BodyTooLarge);
  if (limit < 1 || limit > kMaxToolCallsPerTurn) {
    return std::unexpected(ToolTurnError::CallCountOutOfRange);
  }
  // The whole reply record, usage included: a body the gateway's envelope does not describe
  // (no usage, or counts under other names) is no turn.
  auto envelope = core::decode_model_turn_reply(body);
  if (!envelope) return std::unexpected(ToolTurnError::MalformedTurn);
  if (!is_valid_tool_identifier(envelope->request_id) ||
      !is_valid_tool_identifier(envelope->model)) {
    return std::unexpected(ToolTurnError::MalformedTurn);
  }
  // This reference points into the envelope, which must therefore outlive the loop. Moving the
  // request id and the model out later leaves the message untouched.
  const core::model_turn::GatewayMessage& message = envelope->message;
  if (envelope->finish_reason != "tool_calls" || message.role != "assistant") {
    return std::unexpected(ToolTurnError::MalformedTurn);
  }
  // Content that is absent, empty or only white space is accepted; any other text beside the calls
  // refuses the turn.
  if (message.content && !core::trim_white_space(*message.content).empty()) {
    return std::unexpected(ToolTurnError::UnexpectedContent);
  }
  const std::size_t count = message.tool_calls.size();
  if (count < 1 || count > limit) return std::unexpected(ToolTurnError::CallCountOutOfRange);

  ModelToolTurn turn;
  turn.request_id = std::move(envelope->request_id);
  turn.model = std::move(envelope->model);
  bool terminal = false;
  for (const core::model_turn::GatewayToolCall& call : message.tool_calls) {
    if (call.type != "function" || !is_valid_tool_identifier(call.id)) {
      return std::unexpected(ToolTurnError::MalformedTurn);
    }
    // Each id is compared with the calls already accepted. With at most four calls a plain scan is
    // enough.
    const bool repeated = std::any_of(
        turn.tool_calls.begin(), turn.tool_calls.end(),
        [&](const DocumentAgentModelToolCall& earlier) { return earlier.id == call.id; });
    if (repeated) return std::unexpected(ToolTurnError::DuplicateCallId);
    if (std::find(offered.begin(), offered.end(), call.function.name) == offered.end()) {
      return std::unexpected(ToolTurnError::ToolNotOffered);
    }
    // Bounded before it is parsed, so no oversized text is read.
    if (call.function.arguments.size() > kToolArgumentsMaxBytes) {
      return std::unexpected(ToolTurnError::InvalidArguments);
    }
    auto arguments = core::parse_json(call.function.arguments);
    if (!arguments || !arguments->is_object() || json_value_contains_nul(*arguments)) {
      return std::unexpected(ToolTurnError::InvalidArguments);
    }
    // The digest is taken over this compact form and not over the received text, so spacing in the
    // model's JSON does not change it. The size limit is applied again because this is a different
    // text from the one measured above. It must be written before the arguments are moved into the
    // call.
    const std::string written = core::compact_tool_arguments(*arguments);
    if (written.size() > kToolArgumentsMaxBytes) {
      return std::unexpected(ToolTurnError::InvalidArguments);
    }
    terminal = terminal || is_terminal_tool(call.function.name);
    turn.tool_calls.push_back(DocumentAgentModelToolCall{
        call.id, call.function.name, std::move(*arguments), core::sha256_hex(written)});
  }
  // Tested only after the loop, because a terminal call may stand before or after the others: with
  // two calls, either order is refused.
  if (terminal && turn.tool_calls.size() > 1) {
    return std::unexpected(ToolTurnError::TerminalCallNotAlone);
  }
  turn.usage = envelope->usage;
  return turn;
}

}  // namespace orbel::desktop::agent
