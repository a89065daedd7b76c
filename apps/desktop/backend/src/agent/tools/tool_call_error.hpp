#pragma once
// The five codes with which a tool call is refused before it runs, in their fixed order. The
// model sees the code's name as the error of its call.

#include <cstdint>
#include <string_view>

namespace orbel::desktop::agent {

enum class DocumentAgentToolCallError : std::uint8_t {
  ToolRegistryInvalid,        // "TOOL_REGISTRY_INVALID"
  UnknownTool,                // "UNKNOWN_TOOL"
  ToolArgumentsInvalid,       // "TOOL_ARGUMENTS_INVALID"
  ToolArgumentLimitExceeded,  // "TOOL_ARGUMENT_LIMIT_EXCEEDED"
  ToolBlockKindUnsupported,   // "TOOL_BLOCK_KIND_UNSUPPORTED"
};

std::string_view tool_call_error_code(DocumentAgentToolCallError error);

}  // namespace orbel::desktop::agent
