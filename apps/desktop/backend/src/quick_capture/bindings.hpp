/*
 * Declares one entry point per quick-capture command; each reads its inputs from the call and
 * gives the outcome back through that same call, which is why they all return void.
 */
#pragma once
// The IPC bindings of the quick-capture commands.

#include "command/command_call.hpp"

namespace orbel::desktop::quick_capture {

void bind_save_quick_capture(commands::CommandCall& call);
void bind_quick_capture_status(commands::CommandCall& call);
void bind_peek_quick_capture_update(commands::CommandCall& call);
void bind_ack_quick_capture_update(commands::CommandCall& call);
void bind_open_quick_capture(commands::CommandCall& call);
void bind_focus_quick_capture(commands::CommandCall& call);
void bind_preload_quick_capture(commands::CommandCall& call);
void bind_dismiss_quick_capture(commands::CommandCall& call);
void bind_quick_capture_renderer_ready(commands::CommandCall& call);

}  // namespace orbel::desktop::quick_capture
