#pragma once
// One tool call from the model's turn to the tool result text the model sees: the arguments
// decoded against the offered tool set, the executor run on a private copy of the run's tool
// state (a tool that only reads it, on the state itself), and the outcome wrapped in the fixed
// envelope
//   {"ok":true,"result":R}   or   {"error":{"code":C},"ok":false}
// written compact with every object's members in byte order, and never longer than the run's
// maxToolResultBytes. The copy replaces the run's state only when the call succeeded and its
// text fits, so a refused or oversized call leaves the draft, plan and citations untouched.
// No failure escapes: every one becomes a result text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/executor/tool_executor_internal.hpp"

namespace orbel::desktop::agent {

// The code of a success too long for the result budget.
inline constexpr std::string_view kToolResultTooLarge = "TOOL_RESULT_TOO_LARGE";

// The result text and, with a success of a terminal tool only, its terminal action.
struct ToolCallAnswer {
  std::string text;
  std::optional<core::DocumentAgentTerminalAction> terminal;
};

// Decodes `call` against `offered`, executes it on a copy of `state` and answers the result
// text; `state` is replaced by the copy only on a success that fits `max_tool_result_bytes`.
// A call whose arguments do not decode, or whose tool does not change the state
// (`tool_changes_state`), never writes to `state`.
ToolCallAnswer execute_tool_call(core::DocumentAgentToolState& state,
                                 std::span<const std::string> offered,
                                 const core::DocumentAgentModelToolCall& call,
                                 std::uint64_t max_tool_result_bytes,
                                 const ToolEnvironment& environment);

// The failure text of `code`; when even that is too long, the longest of {"ok":false}, {} and
// 0 the budget allows, and the empty text for a budget of 0.
std::string tool_error_result(std::string_view code, std::uint64_t max_tool_result_bytes);

// The compact text of `value` when the budget is not 0 and the text is at most the budget long.
std::optional<std::string> fit_tool_result(const core::JsonValue& value,
                                           std::uint64_t max_tool_result_bytes);

}  // namespace orbel::desktop::agent
