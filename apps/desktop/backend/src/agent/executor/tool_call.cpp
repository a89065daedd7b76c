/*
 * Takes one tool call through decoding, execution and wrapping, in that order. A step that fails
 * ends the call in tool_error_result, and success and failure texts are both measured by
 * fit_tool_result, so one byte limit holds for either.
 */
#include "agent/executor/tool_call_internal.hpp"

#include <optional>
#include <utility>

#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {

std::optional<std::string> fit_tool_result(const core::JsonValue& value,
                                           std::uint64_t max_tool_result_bytes) {
  if (max_tool_result_bytes == 0) return std::nullopt;
  std::string text = core::json_value_to_string(value);
  // The limit is in bytes, and a longer text is refused whole, since cut JSON would not parse.
  if (text.size() > max_tool_result_bytes) return std::nullopt;
  return text;
}

std::string tool_error_result(std::string_view code, std::uint64_t max_tool_result_bytes) {
  core::JsonValue failure(core::JsonObject{
      {"error", core::JsonValue(core::JsonObject{{"code", core::JsonValue(code)}})},
      {"ok", core::JsonValue(false)},
  });
  if (auto text = fit_tool_result(failure, max_tool_result_bytes)) return std::move(*text);
  // {"ok":false} is 12 bytes long. The failure for TOOL_RESULT_TOO_LARGE takes 53, so a budget of
  // 52 falls through to this shorter text.
  if (max_tool_result_bytes >= 12) return R"({"ok":false})";
  if (max_tool_result_bytes >= 2) return "{}";
  if (max_tool_result_bytes == 1) return "0";
  return {};
}

ToolCallAnswer execute_tool_call(core::DocumentAgentToolState& state,
                                 std::span<const std::string> offered,
                                 const core::DocumentAgentModelToolCall& call,
                                 std::uint64_t max_tool_result_bytes,
                                 const ToolEnvironment& environment) {
  auto arguments = core::parse_tool_call_arguments(offered, call.name, call.arguments);
  if (!arguments) {
    return {tool_error_result(core::tool_call_error_code(arguments.error()), max_tool_result_bytes),
            std::nullopt};
  }
  // A tool that cannot change the state runs on it; the others on a copy kept on success only.
  const bool changes = tool_changes_state(*arguments);
  std::optional<core::DocumentAgentToolState> working;
  // The copy is made only for a changing tool, so reading calls do not pay for copying the whole
  // state.
  if (changes) working = state;
  auto output = changes ? execute_tool(*working, call, *arguments, environment)
                        : execute_reading_tool(state, call, *arguments, environment);
  if (!output) {
    return {tool_error_result(tool_state_error_code(output.error()), max_tool_result_bytes),
            std::nullopt};
  }
  core::JsonValue envelope(core::JsonObject{
      {"ok", core::JsonValue(true)},
      {"result", std::move(output->result)},
  });
  auto text = fit_tool_result(envelope, max_tool_result_bytes);
  if (!text) return {tool_error_result(kToolResultTooLarge, max_tool_result_bytes), std::nullopt};
  // Comes after the size check on purpose: otherwise the model would be told of a failure while
  // the change had been kept.
  if (working) state = std::move(*working);
  return {std::move(*text), std::move(output->terminal)};
}

}  // namespace orbel::desktop::agent
