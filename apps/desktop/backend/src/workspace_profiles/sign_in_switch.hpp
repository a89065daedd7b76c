#pragma once
// The profile steps that a sign-in and every other profile change share (the sign-in switch
// itself, which needs the sync service, is workspace_sync/sign_in_switch.hpp): the account
// profile of a subject on this device, the snapshot of the active profile, opening a profile's
// database and installing a profile with its database.

#include <optional>
#include <string>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/storage/database/repository.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::workspace_profiles {

// The account profile of `subject_hash` on this device, if it has one, looked up under the store
// lock after finishing any interrupted transition. An entry that exists but cannot be looked at
// is Io, not a missing profile.
ProfileResult<std::optional<WorkspaceProfile>> find_account_profile(const ProfileStore& store,
                                                                    const std::string& subject_hash);

// A copy of the active profile ("active workspace profile" is taken and given back at once).
commands::Result<WorkspaceProfile> active_workspace_profile_snapshot(ActiveProfileState& profiles);

// Opens `profile`'s database with the restart recovery, recovers its stored source files, purges
// removed sources whose time came and clears unnamed files. Errors: the storage mapping,
// PROFILE_SOURCE_RECOVERY_FAILED, PROFILE_REMOVED_SOURCE_CLEANUP_FAILED (the database is closed).
// The automatic checkpoint is off on it only while `maintenance` runs to copy its log back.
commands::Result<storage::DocumentRepository> open_profile_repository(
    const WorkspaceProfile& profile, const core::Clock& clock,
    const storage::WorkspaceMaintenance& maintenance);

// Makes `profile` and `repository` the active ones. The caller holds "workspace profile
// transition" for writing and "document repository" (`slot`); this takes "source root", then
// "active workspace profile". On a poisoned lock nothing changes and the new database is closed.
commands::Result<void> install_workspace_profile(
    commands::AppState& state, ActiveProfileState& profiles,
    core::MutexGuard<storage::DocumentRepository>& slot, WorkspaceProfile profile,
    storage::DocumentRepository repository);

// Opens `profile`, makes sure its profile-state row exists and installs it (locks as above).
commands::Result<void> activate_profile(commands::AppState& state, ActiveProfileState& profiles,
                                        core::MutexGuard<storage::DocumentRepository>& slot,
                                        WorkspaceProfile profile);

// Resolves the guest profile anew (finishing interrupted transitions, creating it when missing)
// and activates it.
commands::Result<void> restore_active_profile(commands::AppState& state,
                                              ActiveProfileState& profiles,
                                              core::MutexGuard<storage::DocumentRepository>& slot);

}  // namespace orbel::desktop::workspace_profiles
