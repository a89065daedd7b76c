/*
 * Moves the local workspace over to the account that has just signed in.
 * `apply_account_session_to_workspace` checks the session, takes the transition lock and then the
 * repository lock, and hands the locked slot to `own_account_path` when that account's workspace
 * is already active, otherwise to `guest_path`. The slot stays locked until the chosen path
 * returns, so claims, merges and installs work on the repository no one else can reach meanwhile.
 * Local failures end the switch with an error, while the outcome of the closing sync start is not
 * passed on.
 */
#include "workspace_sync/sign_in_switch.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "account/runtime.hpp"
#include "command/app_state.hpp"
#include "diagnostics/diagnosed_error.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/workspace/guest_claim.hpp"
#include "workspace_profiles/active_profile.hpp"
#include "workspace_profiles/profile_switch.hpp"
#include "workspace_profiles/sign_in_switch.hpp"
#include "workspace_sync/guest_claim.hpp"
#include "workspace_sync/guest_merge.hpp"
#include "workspace_sync/pending_claims.hpp"
#include "workspace_sync/sync_steps.hpp"

namespace orbel::desktop::workspace_sync {

namespace {

namespace wp = workspace_profiles;
using RepositorySlot = core::MutexGuard<storage::DocumentRepository>;

// The user sees one fixed message for every mismatch; `reason` reaches only the diagnostic text
// and tells the two callers' cases apart.
commands::CommandError identity_mismatch(std::string_view reason) {
  return commands::command_error_with_diagnostic_text("WORKSPACE_PROFILE_ERROR",
                                                      "账号工作区身份校验失败，已停止读取。",
                                                      "workspace_profile", reason);
}

// Compares spelling only, without touching the disk: "p/./a" equals "p/a", but links are not
// followed, so two routes to one directory count as different.
bool same_directory(const std::string& a, const std::string& b) {
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// An account state that carries no user id matches nobody, so it ends as a mismatch rather than
// being taken over by whoever signs in.
bool belongs_to(const storage::ProfileState& state, const std::string& user) {
  return state.profile_kind == storage::StoredProfileKind::Account &&
         state.account_user_id.has_value() && *state.account_user_id == user;
}

commands::Result<storage::ProfileState> read_state(storage::DocumentRepository& repository) {
  return ORBEL_TRY_AS(storage::get_profile_state(repository), commands::map_storage_error);
}

commands::Result<void> unlock(storage::DocumentRepository& repository) {
  ORBEL_TRY_AS(storage::set_profile_lock_status(repository, false), commands::map_storage_error);
  return {};
}

// The key version, then the device registration and one cycle, then the claims marked synced,
// each only after the one before succeeded; they record their own failures.
void start_workspace_sync(const SyncServiceConnection& connection,
                          storage::DocumentRepository& repository, const std::string& user,
                          const std::string& remote_workspace_id) {
  // The short-circuit keeps the order: without a key version no device is registered, and without
  // a successful push no claim is reconciled. Nothing is returned, so a switch still succeeds when
  // the service cannot be reached.
  if (refresh_workspace_key_version(connection, repository, user, remote_workspace_id) &&
      register_device_and_push(connection, repository, remote_workspace_id)) {
    reconcile_claim_journal(repository);
  }
}

// The identity check comes before the unlock, so a database recorded for someone else keeps its
// lock status and starts no request.
commands::Result<void> own_account_path(const SyncServiceConnection& connection,
                                        RepositorySlot& slot, const std::string& user) {
  if (!belongs_to(ORBEL_TRY(read_state(*slot)), user)) {
    return std::unexpected(identity_mismatch("active_account_identity_mismatch"));
  }
  ORBEL_TRY(unlock(*slot));
  ORBEL_TRY(claim_pending_guest_workspace(connection, user, *slot));
  // Read again because finishing the claim may have changed the stored state; the remote id must
  // be the one that holds after it. Without an id there is nothing to sync with, and the switch
  // still counts as done.
  const auto state = ORBEL_TRY(read_state(*slot));
  if (state.remote_workspace_id) {
    start_workspace_sync(connection, *slot, user, *state.remote_workspace_id);
  }
  return {};
}

// Decides between claiming, opening and merging. `slot` holds the active guest throughout, while
// the account's database is opened beside it as a local repository and handed over only by the
// final install or merge.
commands::Result<void> guest_path(const SyncWorkspaceAccess& access,
                                  const SyncServiceConnection& connection, RepositorySlot& slot,
                                  const std::string& user, const wp::WorkspaceProfile& guest,
                                  const std::optional<wp::WorkspaceProfile>& account_profile) {
  // Taken once up front, since the same bundle feeds the claim, the pristine test and the merge.
  const auto bundle =
      ORBEL_TRY_AS(storage::build_guest_claim_bundle(*slot), commands::map_storage_error);
  if (!account_profile) {
    return claim_guest_workspace(access, connection, user, guest, bundle, slot);
  }
  auto repository = ORBEL_TRY(wp::open_profile_repository(
      *account_profile, *access.profiles.store().clock, access.state.maintenance));
  auto state =
      ORBEL_TRY_AS(storage::ensure_profile_state(repository), commands::map_storage_error);
  // An account profile whose database still says guest: a claim into it was cut short.
  if (state.profile_kind == storage::StoredProfileKind::Guest) {
    // The resumed claim's result replaces `state`, so the next test judges the kind as it is after
    // the claim, and a workspace completed here can still be opened directly.
    state = ORBEL_TRY(resume_pending_claim(connection, user, repository));
  }
  if (state.profile_kind == storage::StoredProfileKind::Account) {
    if (!belongs_to(state, user)) {
      return std::unexpected(identity_mismatch("cached_account_identity_mismatch"));
    }
    // From here to the install only `repository` is changed. An error on the way returns with the
    // guest still in `slot`.
    if (is_pristine_guest_bundle(bundle)) {
      // The untouched guest stays as it is, for the next signed-out session.
      ORBEL_TRY(claim_pending_guest_workspace(connection, user, repository));
      const auto current = ORBEL_TRY(read_state(repository));
      ORBEL_TRY(unlock(repository));
      if (current.remote_workspace_id) {
        start_workspace_sync(connection, repository, user, *current.remote_workspace_id);
      }
      // Installing comes last, once the claim is finished and the lock status cleared, so the
      // active workspace is never one that is still locked.
      return wp::install_workspace_profile(access.state, access.profiles, slot, *account_profile,
                                           std::move(repository));
    }
  }
  // Reached when the guest has content, and also when the state is still not of the account kind
  // after the resumed claim.
  return merge_guest_into_account_workspace(access, connection, user, guest, bundle,
                                            *account_profile, std::move(repository), slot);
}

}  // namespace

// Any trace of use makes the guest count as content: an inbox that was typed in and emptied again,
// now at revision 2, is not pristine although it looks blank, and so gets merged.
bool is_pristine_guest_bundle(const storage::WorkspaceSnapshotBundle& bundle) {
  const storage::WorkspaceSnapshot& snapshot = bundle.snapshot;
  // The document count must be tested here, because `front()` below is valid only with exactly one
  // document; the block count does the same for the block.
  if (!snapshot.notebooks.empty() || !bundle.sources.empty() || !bundle.attachments.empty() ||
      snapshot.documents.size() != 1) {
    return false;
  }
  const core::Document& inbox = snapshot.documents.front();
  if (inbox.id != snapshot.inbox_document_id || inbox.parent_document_id || inbox.notebook_id ||
      inbox.revision != 0 || inbox.blocks.size() != 1) {
    return false;
  }
  const core::Block& block = inbox.blocks.front();
  return block.kind == core::BlockKind::Paragraph && block.version == 1 &&
         core::is_blank(block.content) && block.properties.empty() && !block.original_markdown;
}

commands::Result<void> apply_account_session_to_workspace(
    const SyncWorkspaceAccess& access, const std::string& account_user_id,
    const account::AccountSyncContext& context) {
  // Compared before the connection is built or a lock taken, so a stale context leaves no effect.
  if (context.account_user_id != account_user_id) {
    return std::unexpected(
        commands::command_error("ACCOUNT_SESSION_CHANGED", "登录账号已发生变化，请重试。"));
  }
  const SyncServiceConnection connection = ORBEL_TRY(connect_sync_service(context));
  // The transition lock is taken before the repository lock; code that needs both must keep this
  // order, or two threads could wait for each other.
  auto transition = ORBEL_TRY(commands::write_profile_transition(access.state));
  const std::string hash =
      ORBEL_TRY_AS(wp::account_subject_hash(account_user_id), wp::workspace_profile_command_error);
  // No profile for this account is not an error: the optional stays empty, which later makes
  // `guest_path` claim the guest.
  const auto account_profile = ORBEL_TRY_AS(wp::find_account_profile(access.profiles.store(), hash),
                                            wp::workspace_profile_command_error);
  auto slot = ORBEL_TRY(commands::lock_state_mutex(access.state.document_repository));
  auto active = ORBEL_TRY(wp::active_workspace_profile_snapshot(access.profiles));

  if (!active.is_guest()) {
    if (account_profile && same_directory(account_profile->directory, active.directory)) {
      return own_account_path(connection, slot, account_user_id);
    }
    // Another account's data stays on disk, locked until that account signs in again.
    if (auto leaving = storage::get_profile_state(*slot);
        leaving && leaving->profile_kind == storage::StoredProfileKind::Account) {
      ORBEL_TRY_AS(storage::set_profile_lock_status(*slot, true), commands::map_storage_error);
    }
    ORBEL_TRY(wp::restore_active_profile(access.state, access.profiles, slot));
    // The earlier snapshot still describes the workspace being left, and `guest_path` needs the
    // profile that is active after the restore.
    active = ORBEL_TRY(wp::active_workspace_profile_snapshot(access.profiles));
  }
  return guest_path(access, connection, slot, account_user_id, active, account_profile);
}

}  // namespace orbel::desktop::workspace_sync
