#pragma once
// The seven Murlo import commands of the main window: the phone verification that yields a
// link grant, then link, sync, status, the import preference and revoke. Each checks the account
// workspace, then makes exactly one service call on the blocking pool while the account runtime's
// transition lock is held for writing, so two of them never have a request in flight at once and
// no sign-in or sign-out lands in the middle of one. `sync_murlo_import` then runs one workspace
// sync round, which brings the imported documents in, and tells the windows.

#include "command/command_call.hpp"

namespace orbel::desktop::murlo {

void bind_request_murlo_phone_verification(commands::CommandCall& call);
void bind_verify_murlo_phone_verification(commands::CommandCall& call);
void bind_link_murlo_import(commands::CommandCall& call);
void bind_sync_murlo_import(commands::CommandCall& call);
void bind_get_murlo_import_status(commands::CommandCall& call);
void bind_set_murlo_import_enabled(commands::CommandCall& call);
void bind_revoke_murlo_import(commands::CommandCall& call);

}  // namespace orbel::desktop::murlo
