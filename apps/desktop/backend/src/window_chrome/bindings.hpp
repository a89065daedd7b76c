#pragma once
// The IPC bindings of the window-chrome commands: the appearance session (whose failures are
// bare JSON texts), the title bar and performance sampling.

#include "command/command_call.hpp"

namespace orbel::desktop::window_chrome {

void bind_initialize_appearance_session_snapshot(commands::CommandCall& call);
void bind_set_appearance_session_snapshot(commands::CommandCall& call);
void bind_sync_main_window_traffic_lights(commands::CommandCall& call);
void bind_performance_sampler_ready(commands::CommandCall& call);
void bind_performance_sampler_record(commands::CommandCall& call);
void bind_performance_sampler_status(commands::CommandCall& call);

}  // namespace orbel::desktop::window_chrome
