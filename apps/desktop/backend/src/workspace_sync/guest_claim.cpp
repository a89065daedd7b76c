/*
 * Moves a guest workspace into an account profile in two halves, divided by the directory moves.
 * The claim id and manifest hash computed from the bundle are journaled in the guest database,
 * which is then swapped out of `slot` so its directory can move and be opened again as the
 * account's repository. The remote claim, the binding and the install work on that reopened
 * repository, where the journal row written at the start is found again. A failure of the moves
 * restores a guest from the profile store, while one in the steps up to the binding activates the
 * new guest instead.
 */
#include "workspace_sync/guest_claim.hpp"

#include <utility>

#include "command/app_state.hpp"
#include "diagnostics/diagnosed_error.hpp"
#include "diagnostics/recording.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/storage/local_agents/local_agent_grants.hpp"
#include "orbel/storage/sync/claim_journal.hpp"
#include "orbel/storage/workspace/guest_claim.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "workspace_profiles/active_profile.hpp"
#include "workspace_profiles/guest_transitions.hpp"
#include "workspace_profiles/profile_switch.hpp"
#include "workspace_profiles/sign_in_switch.hpp"
#include "workspace_sync/claim_digest.hpp"
#include "workspace_sync/sync_error.hpp"
#include "workspace_sync/sync_steps.hpp"

namespace orbel::desktop::workspace_sync {

namespace {

using RepositorySlot = core::MutexGuard<storage::DocumentRepository>;

// Code and diagnostic area are fixed here, so the reason token is what tells these failures apart
// in diagnostics.
commands::CommandError claim_error(std::string_view message, std::string_view reason) {
  return commands::command_error_with_diagnostic_text("WORKSPACE_CLAIM_ERROR", message,
                                                      "workspace_claim", reason);
}

}  // namespace

// Can be repeated for the same claim: a row already past Prepared returns its stored remote
// workspace without contacting the service.
commands::Result<std::string> claim_journal_remotely(const SyncServiceConnection& connection,
                                                     storage::DocumentRepository& repository,
                                                     const std::string& claim_id,
                                                     const std::string& manifest_hash) {
  auto found = ORBEL_TRY_AS(storage::get_claim_journal_entry(repository, claim_id),
                            commands::map_storage_error);
  if (!found) return std::unexpected(claim_error("本地确权记录缺失。", "claim_journal_missing"));
  // Checked before the status, so even a row that is already claimed is refused when the content
  // differs, and nothing is sent.
  if (found->manifest_hash != manifest_hash) {
    return std::unexpected(claim_error("本地确权记录与匿名内容不一致。", "claim_manifest_mismatch"));
  }
  if (found->status != storage::ClaimStatus::Prepared) {
    if (!found->remote_workspace_id) {
      return std::unexpected(
          claim_error("本地确权记录缺少云端工作区。", "claim_remote_workspace_missing"));
    }
    return std::move(*found->remote_workspace_id);
  }
  auto remote = claim_remote_workspace(connection, claim_id, found->guest_workspace_id,
                                       manifest_hash);
  if (!remote) return std::unexpected(map_sync_error(std::move(remote.error())));
  // Stored before the id is returned. If this write fails after the service has accepted the
  // claim, the row is still Prepared and the next call sends the same claim id and hash again.
  ORBEL_TRY_AS(storage::mark_claim_journal_remote_claimed(repository, claim_id, *remote),
               commands::map_storage_error);
  return std::move(*remote);
}

commands::Result<void> claim_guest_workspace(const SyncWorkspaceAccess& access,
                                             const SyncServiceConnection& connection,
                                             const std::string& account_user_id,
                                             const workspace_profiles::WorkspaceProfile& guest,
                                             const storage::CheckedWorkspaceSnapshotBundle& bundle,
                                             RepositorySlot& slot) {
  namespace wp = workspace_profiles;
  const wp::ProfileStore& store = access.profiles.store();
  if (!guest.is_guest()) {
    return std::unexpected(commands::command_error("WORKSPACE_PROFILE_ERROR",
                                                   "只有匿名工作区可以执行首次确权。"));
  }
  const GuestClaimDigest digest = guest_claim_digest(account_user_id, bundle);
  // Must run while `slot` still holds the guest database; after the swap below, the row would land
  // in the in-memory database and be lost. Errors up to that swap return directly because the
  // guest is still in place.
  ORBEL_TRY_AS(storage::begin_guest_claim(*slot, digest.claim_id, account_user_id,
                                          digest.manifest_hash),
               commands::map_storage_error);
  // Refuses a workspace whose local-agent grants cannot be read before anything moves.
  ORBEL_TRY_AS(storage::list_active_local_agent_integrations(*slot, guest.profile_id),
               commands::map_storage_error);

  // The guest database is closed for the directory moves; nothing sees the stand-in, since the
  // caller holds the transition lock for writing.
  auto stand_in =
      ORBEL_TRY_AS(storage::open_memory_database(*store.clock), commands::map_storage_error);
  *slot = std::move(stand_in);

  // Up to the directory moves, a failure puts a guest back in place (the old one).
  auto restore_and_report = [&](commands::CommandError error) -> commands::CommandError {
    // An error from the restore replaces the one passed in, since the slot then has no working
    // profile.
    if (auto restored = wp::restore_active_profile(access.state, access.profiles, slot);
        !restored) {
      return std::move(restored.error());
    }
    return error;
  };
  // The lambda keeps ORBEL_TRY from returning out of the whole function: a failed hash ends up in
  // `moved` and goes through the restore below instead of leaving the in-memory database in the
  // slot.
  auto moved = [&]() -> wp::ProfileResult<wp::GuestTransitionProfiles> {
    const std::string subject_hash = ORBEL_TRY(wp::account_subject_hash(account_user_id));
    const std::string claim_key = ORBEL_TRY(wp::account_subject_hash(digest.claim_id));
    return wp::claim_guest_profile_directories(store, subject_hash, claim_key);
  }();
  if (!moved) {
    return std::unexpected(restore_and_report(wp::workspace_profile_command_error(moved.error())));
  }

  // From here on the claimed data stays in the account profile; a failure puts the new guest in
  // place and the next sign-in finishes the claim.
  auto activate_guest_and_report = [&](commands::CommandError error) -> commands::CommandError {
    // Reads `moved`, so it may be called only once the moves are known to have succeeded.
    if (auto activated =
            wp::activate_profile(access.state, access.profiles, slot, moved->guest_profile);
        !activated) {
      return std::move(activated.error());
    }
    return error;
  };
  auto account =
      wp::open_profile_repository(moved->account_profile, *store.clock, access.state.maintenance);
  if (!account) return std::unexpected(activate_guest_and_report(std::move(account.error())));
  auto remote = claim_journal_remotely(connection, *account, digest.claim_id, digest.manifest_hash);
  if (!remote) return std::unexpected(activate_guest_and_report(std::move(remote.error())));
  // Receives the claim id but not `*remote`, hence its place after the step that records the
  // remote workspace in the journal.
  if (auto bound = storage::bind_profile_to_claimed_workspace(*account, digest.claim_id); !bound) {
    return std::unexpected(
        activate_guest_and_report(commands::map_storage_error(std::move(bound.error()))));
  }

  // None of these fails the claim; each records its own failure.
  if (refresh_workspace_key_version(connection, *account, account_user_id, *remote) &&
      register_device_and_push(connection, *account, *remote)) {
    // Reached only when both the key refresh and the push report success; a failed refresh also
    // skips the push. Otherwise the row stays unsynced and the install still goes ahead.
    if (!storage::mark_claim_journal_synced(*account, digest.claim_id)) {
      (void)diagnostics::record_background_diagnostic("workspace_claim",
                                                      "claim_synced_marker_failed");
    }
  }
  return wp::install_workspace_profile(access.state, access.profiles, slot,
                                       std::move(moved->account_profile), std::move(*account));
}

}  // namespace orbel::desktop::workspace_sync
