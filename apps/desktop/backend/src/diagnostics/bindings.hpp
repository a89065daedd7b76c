#pragma once
// The bindings of the diagnostics commands, for the command table. Each decodes its parameters
// in the command's order, runs the body and answers.

#include "command/command_call.hpp"

namespace orbel::desktop::diagnostics {

// get_client_debug_settings: the calling window. Answers {enabled, logPath}.
void bind_get_client_debug_settings(commands::CommandCall& call);
// set_client_debug_enabled: the calling window; "enabled" (boolean). Answers {enabled, logPath}.
void bind_set_client_debug_enabled(commands::CommandCall& call);
// notify_diagnostics_network_available: nothing. Wakes the diagnostics uploader; answers null.
void bind_notify_diagnostics_network_available(commands::CommandCall& call);

// record_renderer_diagnostic: "eventCode" (text); "faultFingerprint" (text). Answers the id.
void bind_record_renderer_diagnostic(commands::CommandCall& call);
// take_last_crash_diagnostic: nothing. Answers the pending crash id or null; never fails.
void bind_take_last_crash_diagnostic(commands::CommandCall& call);
// acknowledge_last_crash_diagnostic: "diagnosticId" (text). Answers null.
void bind_acknowledge_last_crash_diagnostic(commands::CommandCall& call);

}  // namespace orbel::desktop::diagnostics
