/*
 * Decides whether the active workspace may be used for account work, and for which user.
 * require_account_workspace is the cheap entry check that yields the user id;
 * verify_account_workspace_identity takes that id later and compares it with the in-memory profile
 * and the stored profile state while holding the locks for both. The id carried from the first
 * call to the second is what reveals a profile switch in between.
 */
#include "workspace_sync/account_gate.hpp"

#include <utility>

#include "command/app_state.hpp"
#include "diagnostics/diagnosed_error.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "workspace_profiles/active_profile.hpp"
#include "workspace_profiles/sign_in_switch.hpp"

namespace orbel::desktop::workspace_sync {

workspace_profiles::WorkspaceProfile clone_workspace_profile(
    const workspace_profiles::WorkspaceProfile& profile) {
  // Starts from a default object, so a field added to WorkspaceProfile stays at its default in the
  // copy until it is added here as well.
  workspace_profiles::WorkspaceProfile copy;
  copy.profile_id = profile.profile_id;
  copy.directory = profile.directory;
  copy.database_path = profile.database_path;
  copy.sources_directory = profile.sources_directory;
  copy.account_subject_hash = profile.account_subject_hash;
  return copy;
}

commands::Result<std::string> require_account_workspace(const SyncWorkspaceAccess& access) {
  {
    // The snapshot has already released its lock when it returns, so the repository lock below is
    // taken with no other held.
    auto active =
        ORBEL_TRY(workspace_profiles::active_workspace_profile_snapshot(access.profiles));
    if (active.is_guest()) {
      return std::unexpected(
          commands::command_error("ACCOUNT_LOGIN_REQUIRED", "请先登录后再同步个人文稿。"));
    }
  }
  auto repository = ORBEL_TRY(commands::lock_state_mutex(access.state.document_repository));
  auto state =
      ORBEL_TRY_AS(storage::get_profile_state(*repository), commands::map_storage_error);
  if (!state.account_user_id) {
    return std::unexpected(commands::command_error_with_diagnostic_text(
        "WORKSPACE_PROFILE_ERROR", "账号工作区身份信息缺失。", "workspace_profile",
        "active_account_user_missing"));
  }
  return std::move(*state.account_user_id);
}

commands::Result<SyncIdentity> verify_account_workspace_identity(
    const SyncWorkspaceAccess& access, const std::string& account_user_id) {
  // The three guards live until return, so the profile, its state row and the returned identity
  // belong to one moment. Taking them in another order than the rest of the application could
  // deadlock.
  auto transition = ORBEL_TRY(commands::read_state_rwlock(access.state.profile_transition));
  auto repository = ORBEL_TRY(commands::lock_state_mutex(access.state.document_repository));
  auto active = ORBEL_TRY(commands::lock_state_mutex(access.profiles.active_profile));
  auto state =
      ORBEL_TRY_AS(storage::get_profile_state(*repository), commands::map_storage_error);
  // `account_user_id` in the state is optional; an absent one compares unequal to any string, so a
  // state without a user fails here as a changed session.
  const bool holds = active->account_subject_hash.has_value() &&
                     state.profile_kind == storage::StoredProfileKind::Account &&
                     state.lock_status == storage::ProfileLockStatus::Unlocked &&
                     state.account_user_id == account_user_id;
  if (!holds) {
    return std::unexpected(
        commands::command_error("ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。"));
  }
  // Checked after `holds`, so a missing binding is reported just for the right, unlocked account.
  if (!state.remote_workspace_id) {
    return std::unexpected(commands::command_error_with_diagnostic_text(
        "WORKSPACE_PROFILE_ERROR", "账号工作区缺少云端绑定。", "workspace_profile",
        "active_account_workspace_missing"));
  }
  return SyncIdentity{active->profile_id, account_user_id, std::move(*state.remote_workspace_id),
                      state.generation};
}

}  // namespace orbel::desktop::workspace_sync
