#pragma once
// The account workspace gate: sync, the Murlo commands, the cloud library and public sharing run
// only against an account workspace, one whose stored profile state names the signed-in account
// user (and, for sync, a remote workspace). Nothing here writes the database.
//
// The snapshot of the active profile and the installing of a newly opened profile are the
// workspace profiles' own (`active_workspace_profile_snapshot`, `install_workspace_profile` of
// workspace_profiles/sign_in_switch.hpp); the checks below build on them.
//
// Locks are taken in the application's order ("workspace profile transition" for reading,
// "document repository", "active workspace profile") and a poisoned one answers its
// LOCAL_STATE_UNAVAILABLE error unchanged.

#include <string>

#include "command/command_error.hpp"
#include "workspace_profiles/profile_store.hpp"
#include "workspace_sync/sync_workspace.hpp"

namespace orbel::desktop::workspace_sync {

// An owned copy of `profile`, field by field.
workspace_profiles::WorkspaceProfile clone_workspace_profile(
    const workspace_profiles::WorkspaceProfile& profile);

// The entry check of every sync, Murlo and cloud command and of the sync round: the account
// user id of the active account workspace. A guest profile is ACCOUNT_LOGIN_REQUIRED
// "请先登录后再同步个人文稿。" (no diagnostic); a profile state without a user is
// WORKSPACE_PROFILE_ERROR "账号工作区身份信息缺失。" with a diagnostic. Never holds two locks at
// once, so the profile may change before the caller's next step; the identity check catches it.
commands::Result<std::string> require_account_workspace(const SyncWorkspaceAccess& access);

// The full identity check before a round pushes or pulls and before public shares change: the
// active profile must be an unlocked account profile of exactly `account_user_id`
// (ACCOUNT_SESSION_CHANGED "账号工作区已发生变化，请重试。", no diagnostic) bound to a remote
// workspace (WORKSPACE_PROFILE_ERROR "账号工作区缺少云端绑定。" with a diagnostic).
commands::Result<SyncIdentity> verify_account_workspace_identity(
    const SyncWorkspaceAccess& access, const std::string& account_user_id);

}  // namespace orbel::desktop::workspace_sync
