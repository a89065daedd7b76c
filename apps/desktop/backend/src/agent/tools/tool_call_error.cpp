/*
 * Turns a refusal code into its text name by indexing a table with the enum value, so both lists
 * must share one order.
 */
#include "agent/tools/tool_call_error.hpp"

#include <array>

namespace orbel::desktop::agent {

std::string_view tool_call_error_code(DocumentAgentToolCallError error) {
  static constexpr std::array<std::string_view, 5> kCodes{
      "TOOL_REGISTRY_INVALID", "UNKNOWN_TOOL", "TOOL_ARGUMENTS_INVALID",
      "TOOL_ARGUMENT_LIMIT_EXCEEDED", "TOOL_BLOCK_KIND_UNSUPPORTED"};
  return kCodes[static_cast<std::size_t>(error)];
}

}  // namespace orbel::desktop::agent
