#pragma once
// Pieces of the app shared between its source files.

#include "orbel/shell/app.hpp"

namespace orbel::shell::detail {

// Answers a "plugin:{group}|{command}" call that the access list admitted.
void handle_shell_command(App& app, Invocation& call);

}  // namespace orbel::shell::detail
