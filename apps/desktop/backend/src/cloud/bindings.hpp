#pragma once
// The bindings of the cloud library and mirror commands (main window only). Each takes AppState,
// the active profile state, the account runtime and the cloud client of AppState.
#include "command/command_call.hpp"

namespace orbel::desktop::cloud {

// Asynchronous; no arguments.
void bind_get_cloud_library_overview(commands::CommandCall& call);
void bind_provision_cloud_integration(commands::CommandCall& call);
void bind_process_cloud_mirror_outbox(commands::CommandCall& call);
// Asynchronous; "tenantId" (text).
void bind_list_cloud_documents(commands::CommandCall& call);
// Synchronous; "sourceFileId" (text), "tenantId" (text).
void bind_queue_cloud_mirror_upload(commands::CommandCall& call);

}  // namespace orbel::desktop::cloud
