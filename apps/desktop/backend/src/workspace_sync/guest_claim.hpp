#pragma once
// The first sign-in of an account on this device: the guest workspace becomes the account's.
// The guest profile's directory, database and stored files become the account profile, the sync
// service is told that this account now owns the guest workspace, the profile state becomes an
// account binding, a fresh empty guest takes the old one's place, and the account profile
// becomes the active one.
//
// Crash-safe at every step: the claim is recorded in the guest database's claim journal before
// anything moves (the row travels with the database into the account profile), the directory
// moves are driven by the claim journal file, and what a crash cuts short is finished by the
// next start (the directories) and the next sign-in (the claim, see pending_claims.hpp).
//
// The guest's documents reach the account's other devices: the binding leaves them never
// synced, so the first sync cycle after the claim stages and pushes them.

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
// (`slot`, which holds the guest database), and has read `bundle` from it. On success the
// account profile is active. A failure before the directories moved leaves the old guest
// active; one after it the new guest, with the claimed data kept in the account profile for the
// next sign-in to finish. The bundle comes checked, so the digest does not check it again.
commands::Result<void> claim_guest_workspace(const SyncWorkspaceAccess& access,
                                             const SyncServiceConnection& connection,
                                             const std::string& account_user_id,
                                             const workspace_profiles::WorkspaceProfile& guest,
                                             const storage::CheckedWorkspaceSnapshotBundle& bundle,
                                             core::MutexGuard<storage::DocumentRepository>& slot);

// Makes sure the journal row of `claim_id` is claimed on the sync service; its remote workspace.
commands::Result<std::string> claim_journal_remotely(const SyncServiceConnection& connection,
                                                     storage::DocumentRepository& repository,
                                                     const std::string& claim_id,
                                                     const std::string& manifest_hash);

}  // namespace orbel::desktop::workspace_sync
