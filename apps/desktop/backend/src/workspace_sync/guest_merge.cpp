/*
 * Merges guest content into an existing account database, in three stretches told apart by what
 * `slot` holds. It holds the guest database while the content and the claim are written to the
 * account repository, an in-memory database while the directories rotate, and the account database
 * from the install on. Errors in the first stretch return directly, those in the second put a
 * profile back into the slot first, and those after the install leave the account profile active.
 */
#include "workspace_sync/guest_merge.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "command/app_state.hpp"
#include "diagnostics/diagnosed_error.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/sync/claim_journal.hpp"
#include "orbel/storage/workspace/guest_claim.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "workspace_profiles/active_profile.hpp"
#include "workspace_profiles/guest_transitions.hpp"
#include "workspace_profiles/profile_switch.hpp"
#include "workspace_profiles/sign_in_switch.hpp"
#include "workspace_sync/claim_digest.hpp"
#include "workspace_sync/pending_claims.hpp"
#include "workspace_sync/sync_steps.hpp"

namespace orbel::desktop::workspace_sync {

namespace {

namespace wp = workspace_profiles;

// Compares text only, without touching the disk: "/a/b/../c" equals "/a/c", but symbolic links are
// not resolved and "/a/c/" differs from "/a/c".
bool same_directory(const std::string& a, const std::string& b) {
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

}  // namespace

commands::Result<void> merge_guest_into_account_workspace(
    const SyncWorkspaceAccess& access, const SyncServiceConnection& connection,
    const std::string& account_user_id, const wp::WorkspaceProfile& guest,
    const storage::CheckedWorkspaceSnapshotBundle& bundle,
    const wp::WorkspaceProfile& account_profile,
    storage::DocumentRepository account_repository,
    core::MutexGuard<storage::DocumentRepository>& slot) {
  const wp::ProfileStore& store = access.profiles.store();
  if (!guest.is_guest()) {
    return std::unexpected(
        commands::command_error("WORKSPACE_PROFILE_ERROR", "只有匿名工作区可以执行确权。"));
  }
  const GuestClaimDigest digest = guest_claim_digest(account_user_id, bundle);
  const auto state = ORBEL_TRY_AS(storage::ensure_profile_state(account_repository),
                                  commands::map_storage_error);
  // Stops before any import when the database is bound to another account. A state of any other
  // kind passes.
  if (state.profile_kind == storage::StoredProfileKind::Account &&
      state.account_user_id != account_user_id) {
    return std::unexpected(commands::command_error_with_diagnostic_text(
        "WORKSPACE_PROFILE_ERROR", "账号工作区与匿名确权账号不一致。", "workspace_profile",
        "account_claim_subject_mismatch"));
  }
  ORBEL_TRY(wp::merge_guest_content(store, account_user_id, guest, bundle, account_repository));
  // Recorded after the import, so a claim row implies that the content is already in this
  // database. The guest's workspace id is passed in because this is not the guest's own database.
  ORBEL_TRY_AS(storage::begin_merged_guest_claim(account_repository, digest.claim_id,
                                                 bundle->snapshot.source_workspace_id,
                                                 account_user_id, digest.manifest_hash),
               commands::map_storage_error);
  // The rotation moves both profiles' files: neither database may stay open.
  { storage::DocumentRepository closing = std::move(account_repository); }
  // Opened before the slot is overwritten: if it fails, the guest database is still there and
  // nothing needs restoring.
  auto stand_in =
      ORBEL_TRY_AS(storage::open_memory_database(*store.clock), commands::map_storage_error);
  *slot = std::move(stand_in);

  auto rotated =
      wp::rotate_merged_guest(store, account_user_id, digest.claim_id, guest.profile_id);
  if (!rotated) {
    ORBEL_TRY(wp::restore_active_profile(access.state, access.profiles, slot));
    return std::unexpected(wp::workspace_profile_command_error(rotated.error()));
  }
  // The content went into the directory the caller opened; if the rotation reports another one,
  // installing it would activate a workspace without that content.
  if (!same_directory(rotated->account_profile.directory, account_profile.directory)) {
    ORBEL_TRY(wp::activate_profile(access.state, access.profiles, slot, rotated->guest_profile));
    return std::unexpected(commands::command_error_with_diagnostic_text(
        "WORKSPACE_PROFILE_ERROR", "账号工作区在确权期间发生变化。", "workspace_profile",
        "account_profile_changed_during_claim"));
  }
  auto opened =
      wp::open_profile_repository(rotated->account_profile, *store.clock, access.state.maintenance);
  if (!opened) {
    ORBEL_TRY(wp::activate_profile(access.state, access.profiles, slot, rotated->guest_profile));
    return std::unexpected(std::move(opened.error()));
  }
  ORBEL_TRY(wp::install_workspace_profile(access.state, access.profiles, slot,
                                          std::move(rotated->account_profile),
                                          std::move(*opened)));

  // Works on `*slot` because `*opened` was moved into the install. An error here is returned with
  // the account profile active and the merged content kept.
  ORBEL_TRY(claim_pending_guest_workspace(connection, account_user_id, *slot));
  // Read again because `state` dates from before the claim. Without a remote workspace the sync
  // steps are skipped and the merge still succeeds.
  const auto bound =
      ORBEL_TRY_AS(storage::get_profile_state(*slot), commands::map_storage_error);
  if (bound.remote_workspace_id) {
    // These record their own failures and never fail the merge.
    if (refresh_workspace_key_version(connection, *slot, account_user_id,
                                      *bound.remote_workspace_id) &&
        register_device_and_push(connection, *slot, *bound.remote_workspace_id)) {
      reconcile_claim_journal(*slot);
    }
  }
  return {};
}

}  // namespace orbel::desktop::workspace_sync
