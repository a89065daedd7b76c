/*
 * Runs one pass of workspace synchronisation, from checking the account to marking claims as
 * synced. Claims are read from the local journal under the profile locks, then finished one by one
 * against the service. The identity is verified after that and handed to the share step, the push
 * and pull cycle and the final marking. A failure before the share step ends the round at once,
 * whereas a failed share step is held back until the cycle has run and only then weighed against
 * what was applied.
 */
#include "workspace_sync/sync_round.hpp"

#include <utility>

#include "account/errors.hpp"
#include "account/runtime.hpp"
#include "command/app_state.hpp"
#include "diagnostics/build_info.hpp"
#include "diagnostics/diagnosed_error.hpp"
#include "diagnostics/recording.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/sync/claim_journal.hpp"
#include "workspace_profiles/active_profile.hpp"
#include "workspace_sync/account_gate.hpp"
#include "workspace_sync/pending_claims.hpp"
#include "workspace_sync/sync_cycle.hpp"
#include "workspace_sync/sync_error.hpp"
#include "workspace_sync/sync_steps.hpp"
#include "workspace_sync/workspace_steps.hpp"

namespace orbel::desktop::workspace_sync {

namespace {

using storage::ClaimStatus;

// The default of false suits the steps before the share step, where nothing counts as changed yet;
// later callers pass the flag explicitly.
SyncRoundOutcome fail(commands::CommandError error, bool changed = false) {
  return SyncRoundOutcome::failure(std::move(error), changed);
}

// The unsynced claims of the round user's unlocked account workspace, read under the profile
// locks, which are given back before any request.
commands::Result<std::vector<storage::ClaimJournalEntry>> round_claims(
    const SyncWorkspaceAccess& access, const std::string& user) {
  // These two locks live until the function returns, so the profile that passes the check below is
  // still the one whose journal is read at the end.
  auto transition = ORBEL_TRY(commands::read_state_rwlock(access.state.profile_transition));
  auto repository = ORBEL_TRY(commands::lock_state_mutex(access.state.document_repository));
  {
    // The inner block gives the active profile lock back before the journal is read.
    auto active = ORBEL_TRY(commands::lock_state_mutex(access.profiles.active_profile));
    const auto state =
        ORBEL_TRY_AS(storage::get_profile_state(*repository), commands::map_storage_error);
    // The user was established before the round lock was taken, so it is compared again here. A
    // guest profile, a locked one or another user's account all end the round before any claim is
    // touched.
    const bool holds = active->account_subject_hash.has_value() &&
                       state.profile_kind == storage::StoredProfileKind::Account &&
                       state.lock_status == storage::ProfileLockStatus::Unlocked &&
                       state.account_user_id == user;
    if (!holds) {
      return std::unexpected(
          commands::command_error("ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。"));
    }
  }
  return load_unsynced_claim_entries(*repository);
}

// Finishes the claims the round found; a remote claim the service refuses now is recorded and
// left prepared for the next round.
commands::Result<void> finish_round_claims(const SyncRoundContext& context,
                                           const SyncServiceConnection& connection,
                                           const std::string& user,
                                           const std::vector<storage::ClaimJournalEntry>& entries) {
  for (const storage::ClaimJournalEntry& entry : entries) {
    // A mismatch stops the whole loop, but entries handled before it keep the progress already
    // committed for them.
    if (entry.account_user_id != user) {
      return std::unexpected(commands::command_error_with_diagnostic_text(
          "WORKSPACE_CLAIM_ERROR", "本地确权记录与当前账号不一致。", "workspace_claim",
          "pending_claim_subject_mismatch"));
    }
    switch (entry.status) {
      case ClaimStatus::LocalCommitted:
      case ClaimStatus::Synced:
        break;
      case ClaimStatus::RemoteClaimed:
        // The remote half is already done, so no request is sent and there is no reply to pass on;
        // only the local commit remains.
        ORBEL_TRY(commit_round_claim(context.access, user, entry, std::nullopt));
        break;
      case ClaimStatus::Prepared: {
        auto remote = claim_remote_workspace(connection, entry.claim_id, entry.guest_workspace_id,
                                             entry.manifest_hash);
        if (!remote) {
          record_sync_error(remote.error());
          // This leaves the switch, not the loop, so one failed request does not hold up the
          // remaining claims. A failing local commit, by contrast, returns from the function and
          // ends the round.
          break;
        }
        ORBEL_TRY(commit_round_claim(context.access, user, entry, std::move(*remote)));
        break;
      }
    }
  }
  return {};
}

}  // namespace

commands::Result<bool> run_share_recovery_round(const SyncWorkspaceAccess&,
                                                const SyncServiceConnection&,
                                                const SyncIdentity&) {
  return false;
}

// The caller passes a repository it has already locked; no lock is taken here. One entry that
// fails to load fails the whole call, so a partial list is never returned.
commands::Result<std::vector<storage::ClaimJournalEntry>> load_unsynced_claim_entries(
    storage::DocumentRepository& repository) {
  const auto ids = ORBEL_TRY_AS(storage::list_unsynced_claim_ids(repository),
                                commands::map_storage_error);
  std::vector<storage::ClaimJournalEntry> entries;
  entries.reserve(ids.size());
  for (const std::string& id : ids) {
    entries.push_back(ORBEL_TRY(load_pending_claim_entry(repository, id)));
  }
  return entries;
}

SyncRoundOutcome run_workspace_sync_round(const SyncRoundContext& context) {
  const SyncWorkspaceAccess& access = context.access;
  auto user = require_account_workspace(access);
  if (!user) return fail(std::move(user.error()));
  auto sync_context = account::account_sync_context(context.account, *user);
  if (!sync_context) return fail(account::account_command_error(sync_context.error()));
  auto connection = connect_sync_service(*sync_context);
  if (!connection) return fail(std::move(connection.error()));

  auto round_lock = commands::lock_state_mutex(access.state.sync_round);
  if (!round_lock) return fail(std::move(round_lock.error()));

  auto claims = round_claims(access, *user);
  if (!claims) return fail(std::move(claims.error()));
  if (auto finished = finish_round_claims(context, *connection, *user, *claims); !finished) {
    return fail(std::move(finished.error()));
  }

  auto identity = verify_account_workspace_identity(access, *user);
  if (!identity) return fail(std::move(identity.error()));

  // The result is kept instead of returned on error, because a share failure, even of its lock,
  // must not prevent the document sync. The block frees the share lock before the device
  // registration and the cycle.
  commands::Result<bool> shared = false;
  {
    auto share_lock = commands::lock_state_mutex(access.state.share_operations);
    if (!share_lock) {
      shared = std::unexpected(std::move(share_lock.error()));
    } else if (context.share_recovery) {
      shared = context.share_recovery(access, *connection, *identity);
    } else {
      shared = run_share_recovery_round(access, *connection, *identity);
    }
  }
  // A failed step counts as touched, since it may have changed something before it stopped.
  // Testing for the error first also keeps the value from being read when there is none.
  const bool share_touched = !shared || *shared;

  if (auto registered = register_sync_device(*connection, kSyncDeviceName, kSyncDevicePlatform,
                                             app_version());
      !registered) {
    return fail(map_sync_error(std::move(registered.error())), share_touched);
  }
  // The report is filled through a reference, so its count survives a failing cycle. With 3
  // changes applied before an error, the round fails with `changed` true even if the share step
  // returned false.
  SyncCycleReport report;
  auto cycled =
      sync_push_pull_cycle(access, *identity, *connection, identity->remote_workspace_id, report);
  // Changes applied before a later step failed are in the workspace all the same.
  const bool applied = report.applied > 0;
  if (!cycled) return fail(map_sync_error(std::move(cycled.error())), share_touched || applied);

  // Marking comes after the cycle has succeeded, so claims of a round that fails earlier stay
  // unsynced and are listed again by the next one.
  if (auto marked = with_sync_workspace_mark_claim_synced(access, *identity); !marked) {
    return fail(map_sync_error(std::move(marked.error())), share_touched || applied);
  }

  if (applied) {
    // Applied changes make the round a success, so a share failure is reduced to a background
    // diagnostic here and its own error is not returned.
    if (!shared) {
      (void)diagnostics::record_background_diagnostic("workspace_sync",
                                                      "share_recovery_round_failed");
    }
    return SyncRoundOutcome::success(true);
  }
  // Reached only when nothing was applied: the share error now becomes the result of the round.
  if (!shared) return fail(std::move(shared.error()), true);
  return SyncRoundOutcome::success(*shared);
}

}  // namespace orbel::desktop::workspace_sync
