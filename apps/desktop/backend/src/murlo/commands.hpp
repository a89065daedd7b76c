#pragma once
// The bodies of the seven Murlo import commands, apart from the IPC layer. Each checks that the
// active workspace is an account workspace (nothing is sent otherwise), then runs one job on the
// blocking pool: under the account runtime's transition lock, held for writing from its checks
// until the call has returned, it confirms that the signed-in session still belongs to that
// workspace's user and makes exactly one call to the account service or the sync service. A
// job that does not complete answers the command's own code and message. The answers are the
// records' JSON forms for the front end.

#include <functional>
#include <memory>
#include <string>

#include "command/command_error.hpp"
#include "workspace_sync/sync_workspace.hpp"

namespace orbel::shell {
class AsyncRuntime;
}
namespace orbel::desktop::account {
class AccountRuntime;
}

namespace orbel::desktop::murlo {

struct MurloCommandContext {
  workspace_sync::SyncWorkspaceAccess access;
  std::shared_ptr<account::AccountRuntime> account;
  shell::AsyncRuntime& runtime;  // its blocking pool runs the jobs
};

commands::Result<std::string> request_murlo_phone_verification(const MurloCommandContext& c);
commands::Result<std::string> verify_murlo_phone_verification(const MurloCommandContext& c,
                                                              std::string code);
// The grant is wiped once the call is over.
commands::Result<std::string> link_murlo_import(const MurloCommandContext& c, std::string grant);
// After the one Murlo sync request, one workspace sync round on the calling thread brings the
// imported documents in; `emit_updated` runs when it succeeded, whether or not it changed
// anything. A failed round is the answer and the sync result is dropped.
commands::Result<std::string> sync_murlo_import(const MurloCommandContext& c,
                                                const std::function<void()>& emit_updated);
commands::Result<std::string> get_murlo_import_status(const MurloCommandContext& c);
commands::Result<std::string> set_murlo_import_enabled(const MurloCommandContext& c, bool enabled);
commands::Result<std::string> revoke_murlo_import(const MurloCommandContext& c);

}  // namespace orbel::desktop::murlo
