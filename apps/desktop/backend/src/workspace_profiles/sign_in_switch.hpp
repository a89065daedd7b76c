#pragma once
// The workspace side of a sign-in: once an account has signed in, its own workspace becomes the
// active one. Which way depends on what is active now:
//   - the account's own workspace: its identity is checked and it is unlocked;
//   - another account's workspace: that one is locked and the guest made active, then as below;
//   - the guest, and the account has a workspace on this device: an untouched guest (a fresh
//     install's blank inbox) is left as it is and the account workspace is unlocked and opened.
// Claiming the guest for an account that has no workspace here yet, merging a guest with content
// and completing an interrupted claim all need the sync service: the application's sign-in runs
// the full switch of workspace_sync/sign_in_switch.hpp, which does them. This profile-only form
// refuses them with WORKSPACE_PROFILE_ERROR "本地工作区切换未完成，请重试。" and a diagnostic,
// leaving the workspace as it is.
//
// Also the small steps every profile change shares: the snapshot of the active profile, opening
// a profile's database, and installing a profile with its database.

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
commands::Result<storage::DocumentRepository> open_profile_repository(
    const WorkspaceProfile& profile, const core::Clock& clock);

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

// Whether the workspace is the one a fresh guest starts with: no notebook, source or attachment,
// only the inbox document, at revision 0, outside any notebook and parent, holding one version-1
// paragraph that is blank, without properties or original Markdown.
storage::StorageResult<bool> is_pristine_guest_workspace(storage::DocumentRepository& repository);

// Brings the active workspace in line with `account_user_id`, who has just signed in;
// `context_user_id` is the user of the sync context the account runtime built for the sign-in
// (another user: ACCOUNT_SESSION_CHANGED "登录账号已发生变化，请重试。" and nothing touched).
// Holds "workspace profile transition" for writing throughout. An active or stored account
// workspace whose profile state names another user: WORKSPACE_PROFILE_ERROR
// "账号工作区身份校验失败，已停止读取。" with a diagnostic. What a step did before a later step
// failed stays done (a foreign workspace locked, the guest made active).
commands::Result<void> apply_account_session_to_workspace(commands::AppState& state,
                                                          ActiveProfileState& profiles,
                                                          const std::string& account_user_id,
                                                          const std::string& context_user_id);

}  // namespace orbel::desktop::workspace_profiles
