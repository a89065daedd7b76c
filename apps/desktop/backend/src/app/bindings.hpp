#pragma once
// The bindings of the application's own commands, for the command table.

#include "command/command_call.hpp"

namespace orbel::desktop::app {

// main_startup_shell_ready: the calling window; MainWindowStartupState. Answers null.
void bind_main_startup_shell_ready(commands::CommandCall& call);

}  // namespace orbel::desktop::app
