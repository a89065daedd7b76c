/*
 * Resolves the call's "state" and, unless the call has failed, answers with the result of
 * main_startup_shell_ready.
 */
#include "app/bindings.hpp"

#include "app/main_window.hpp"

namespace orbel::desktop::app {

void bind_main_startup_shell_ready(commands::CommandCall& call) {
  auto* state = call.state<MainWindowStartupState>("state");
  if (call.failed()) return;
  call.answer(main_startup_shell_ready(call.window(), *state));
}

}  // namespace orbel::desktop::app
