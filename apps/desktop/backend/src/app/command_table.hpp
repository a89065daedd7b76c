#pragma once
// The application's command table: every one of its 134 commands, sorted by name (byte order),
// each once, with its kind and its binding (null while the command's body is not built). The one
// place that knows every module's bindings.

#include <span>

#include "command/dispatcher.hpp"

namespace orbel::desktop::app {

std::span<const commands::CommandEntry> command_table();

// The invoke handler given to the shell: `commands::dispatch_invoke_in` on `command_table()`.
bool dispatch_invoke(shell::Invocation& invocation);

}  // namespace orbel::desktop::app
