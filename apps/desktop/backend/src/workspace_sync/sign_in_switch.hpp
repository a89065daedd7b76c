#pragma once
// What becomes of the local workspace once an account has signed in:
//   - the account's own workspace is active: its identity is checked, it is unlocked, its
//     unsynced claims are finished and its sync started;
//   - another account's workspace is active: that one is locked and the guest made active, then
//     as below;
//   - the guest is active and the account has no workspace here: the guest is claimed;
//   - the guest is active and the account has a workspace here: an untouched guest (a fresh
//     install's blank inbox) is left as it is and the account workspace opened, a guest with
//     content is merged into it; an account workspace whose database still says guest holds an
//     interrupted claim, which is completed first.
//
// The whole switch holds "workspace profile transition" for writing and "document repository",
// network calls included (the remote claim, the key fetch, the device registration and one
// direct sync cycle), so no workspace command and no sync round sees a workspace half switched.

#include <string>

#include "command/command_error.hpp"
#include "workspace_sync/sync_workspace.hpp"

namespace orbel::storage {
struct WorkspaceSnapshotBundle;
}
namespace orbel::desktop::account {
struct AccountSyncContext;
}

namespace orbel::desktop::workspace_sync {

// `context` is the sync context the account runtime built for the sign-in of
// `account_user_id`; another user in it is ACCOUNT_SESSION_CHANGED "登录账号已发生变化，请重试。"
// and nothing is touched. Must be called with neither the transition lock nor "document
// repository" held (nor the account runtime's lock, which the requests take).
commands::Result<void> apply_account_session_to_workspace(
    const SyncWorkspaceAccess& access, const std::string& account_user_id,
    const account::AccountSyncContext& context);

// Whether `bundle` is what a fresh guest starts with: no notebook, source or attachment, only
// the inbox document, at revision 0, outside any notebook and parent, holding one version-1
// paragraph that is blank, without properties or original Markdown.
bool is_pristine_guest_bundle(const storage::WorkspaceSnapshotBundle& bundle);

}  // namespace orbel::desktop::workspace_sync
