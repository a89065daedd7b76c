#pragma once
// A sign-in on a device where the guest workspace holds content and the account already has a
// workspace of its own here: the guest's content is merged into the account workspace (files
// copied with rollback, content imported, the claim recorded as a merged guest claim), the guest
// is rotated out for a fresh one, the account profile becomes active, and the claim is completed
// with the sync service. The same guest content merged into the same account again gives the
// same claim id, so a merge cut short is finished, not repeated.

#include <string>

#include "command/command_error.hpp"
#include "orbel/core/base/locks.hpp"
#include "orbel/storage/database/repository.hpp"
#include "workspace_profiles/profile_store.hpp"
#include "workspace_sync/sync_client.hpp"
#include "workspace_sync/sync_workspace.hpp"

namespace orbel::storage {
class CheckedWorkspaceSnapshotBundle;
}

namespace orbel::desktop::workspace_sync {

// The caller holds "workspace profile transition" for writing and "document repository"
// (`slot`, holding the guest database), has read `bundle` from it and opened the account profile
// and its database (`account_repository`, owned by this call and closed before the rotation).
// The bundle comes checked: neither its digest nor its import checks it again.
commands::Result<void> merge_guest_into_account_workspace(
    const SyncWorkspaceAccess& access, const SyncServiceConnection& connection,
    const std::string& account_user_id, const workspace_profiles::WorkspaceProfile& guest,
    const storage::CheckedWorkspaceSnapshotBundle& bundle,
    const workspace_profiles::WorkspaceProfile& account_profile,
    storage::DocumentRepository account_repository,
    core::MutexGuard<storage::DocumentRepository>& slot);

}  // namespace orbel::desktop::workspace_sync
