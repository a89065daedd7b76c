#pragma once
// The five codes with which a tool call is refused before it runs, in their fixed order. The
// model sees the code's name as the error of its call. They are the argument decoding's own
// (core wire): the tools answer the same codes.

#include "orbel/core/wire/tool_arguments.hpp"

namespace orbel::desktop::agent {

using core::DocumentAgentToolCallError;
using core::tool_call_error_code;

}  // namespace orbel::desktop::agent
