/*
 * Moves unsynced guest claims from their journal rows to a bound profile, either after sign-in,
 * where the service is called from here, or within a sync round, where the remote workspace id
 * arrives as an argument. A row's recorded status picks the work that remains, and the remote id
 * is written to the row before the profile is bound, so a stop between the two resumes at the
 * bind. The batch pass and the round step also compare each remote id with the one the profile
 * already holds. Storage errors are mapped in one adapter, while refusals share one error code and
 * differ by reason word.
 */
#include "workspace_sync/pending_claims.hpp"

#include <utility>
#include <vector>

#include "command/app_state.hpp"
#include "diagnostics/diagnosed_error.hpp"
#include "diagnostics/recording.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/storage/sync/claim_journal.hpp"
#include "orbel/storage/workspace/guest_claim.hpp"
#include "workspace_profiles/active_profile.hpp"
#include "workspace_sync/claim_digest.hpp"
#include "workspace_sync/sync_error.hpp"
#include "workspace_sync/sync_steps.hpp"

namespace orbel::desktop::workspace_sync {

namespace {

using storage::ClaimStatus;

constexpr std::string_view kClaimComponent = "workspace_claim";

// The reason both picks the message and goes along as the diagnostic text. A reason not listed
// here, such as "claim_journal_identity_mismatch", keeps the general message about the account.
commands::CommandError claim_error(std::string_view reason) {
  std::string_view message = "本地确权记录与当前账号不一致。";
  if (reason == "pending_claim_journal_missing") {
    message = "本地确权恢复记录缺失。";
  } else if (reason == "pending_claim_workspace_mismatch") {
    message = "匿名确权目标与账号工作区不一致。";
  } else if (reason == "pending_claim_workspace_missing" ||
             reason == "claim_remote_workspace_missing") {
    message = "本地确权记录缺少云端工作区。";
  }
  return commands::command_error_with_diagnostic_text("WORKSPACE_CLAIM_ERROR", message,
                                                      kClaimComponent, reason);
}

// The result is dropped, so a failure to record does not stop the claim work. Callers skip the
// claim after this instead of refusing it.
void record_workspace_mismatch() {
  (void)diagnostics::record_background_diagnostic(kClaimComponent,
                                                  "pending_claim_workspace_mismatch");
}

// Turns a storage result into a command result, so that ORBEL_TRY can pass the error on from
// functions that answer CommandError.
template <class T>
commands::Result<T> stored(storage::StorageResult<T> result) {
  if (!result) return std::unexpected(commands::map_storage_error(std::move(result.error())));
  return std::move(*result);
}

// Keeps two failures apart: a storage error is passed on mapped, while an absent row becomes a
// claim refusal with the caller's reason.
commands::Result<storage::ClaimJournalEntry> require_entry(storage::DocumentRepository& repository,
                                                           std::string_view claim_id,
                                                           std::string_view missing_reason) {
  auto entry = ORBEL_TRY(stored(storage::get_claim_journal_entry(repository, claim_id)));
  if (!entry) return std::unexpected(claim_error(missing_reason));
  return std::move(*entry);
}

// Takes no remote workspace, only the claim id, so callers make sure the journal row already holds
// one before they get here.
commands::Result<void> bind_claim(storage::DocumentRepository& repository, std::string_view claim_id) {
  ORBEL_TRY(stored(storage::bind_profile_to_claimed_workspace(repository, claim_id)));
  return {};
}

}  // namespace

commands::Result<storage::ClaimJournalEntry> load_pending_claim_entry(
    storage::DocumentRepository& repository, const std::string& claim_id) {
  return require_entry(repository, claim_id, "pending_claim_journal_missing");
}

commands::Result<void> claim_pending_guest_workspace(const SyncServiceConnection& connection,
                                                     const std::string& account_user_id,
                                                     storage::DocumentRepository& repository) {
  const auto state = ORBEL_TRY(stored(storage::get_profile_state(repository)));
  // Empty while the profile is unbound; the first claim that gets through then sets the target for
  // the rest. If claim A obtains W1, a later claim B that names W2 is skipped when W2 is fresh
  // from the service and refused when it comes from the journal.
  std::optional<std::string> expected = state.remote_workspace_id;
  const auto claim_ids = ORBEL_TRY(stored(storage::list_unsynced_claim_ids(repository)));
  for (const std::string& claim_id : claim_ids) {
    const auto entry = ORBEL_TRY(load_pending_claim_entry(repository, claim_id));
    // A claim of another account ends the whole pass before anything is sent to the service for
    // it.
    if (entry.account_user_id != account_user_id) {
      return std::unexpected(claim_error("pending_claim_subject_mismatch"));
    }
    if (entry.status == ClaimStatus::Synced) continue;
    std::string remote;
    if (entry.status == ClaimStatus::Prepared) {
      // Nothing is written for this row before the service answers, so a failure leaves it
      // prepared and the next pass sends the same claim id and manifest hash again. The remaining
      // claims are still tried.
      auto claimed = claim_remote_workspace(connection, entry.claim_id, entry.guest_workspace_id,
                                            entry.manifest_hash);
      if (!claimed) {
        record_sync_error(claimed.error());
        continue;
      }
      // Must come before the journal write: once a differing id is stored in the row, later passes
      // would take the branch below and end in a refusal instead of skipping this claim.
      if (expected && *expected != *claimed) {
        record_workspace_mismatch();
        continue;
      }
      // Stored before the bind, so that if binding fails the next pass goes on from the recorded
      // id without claiming remotely again.
      ORBEL_TRY(stored(storage::mark_claim_journal_remote_claimed(repository, claim_id, *claimed)));
      remote = std::move(*claimed);
    } else {
      if (!entry.remote_workspace_id) {
        return std::unexpected(claim_error("pending_claim_workspace_missing"));
      }
      if (expected && *expected != *entry.remote_workspace_id) {
        return std::unexpected(claim_error("pending_claim_workspace_mismatch"));
      }
      remote = *entry.remote_workspace_id;
    }
    // A locally committed claim is bound already.
    if (entry.status == ClaimStatus::Prepared || entry.status == ClaimStatus::RemoteClaimed) {
      // `entry` is the copy read before the journal was updated, so a row just advanced still
      // reads Prepared here. Both statuses therefore need the bind.
      ORBEL_TRY(bind_claim(repository, claim_id));
    }
    // Reached only by claims that got through; a skipped one leaves the target as it was.
    expected = std::move(remote);
  }
  return {};
}

commands::Result<storage::ProfileState> resume_pending_claim(
    const SyncServiceConnection& connection, const std::string& account_user_id,
    storage::DocumentRepository& repository) {
  const auto unsynced = ORBEL_TRY(stored(storage::list_unsynced_claim_ids(repository)));
  if (!unsynced.empty()) {
    // A failed remote claim does not show in this result, so the profile state is read again to
    // learn whether the account was really bound.
    ORBEL_TRY(claim_pending_guest_workspace(connection, account_user_id, repository));
    auto state = ORBEL_TRY(stored(storage::get_profile_state(repository)));
    if (state.profile_kind == storage::StoredProfileKind::Account) return state;
  }
  const auto bundle = ORBEL_TRY(stored(storage::build_guest_claim_bundle(repository)));
  const GuestClaimDigest digest = guest_claim_digest(account_user_id, bundle);
  auto found = ORBEL_TRY(stored(storage::get_claim_journal_entry(repository, digest.claim_id)));
  // Nothing was claimed for this content.
  if (!found) return stored(storage::get_profile_state(repository));
  const storage::ClaimJournalEntry& entry = *found;
  // The journal row must agree with what was just recomputed from the content. The remote claim
  // below sends the row's guest workspace id with the digest's hash, and this check makes sure
  // that they belong together.
  if (entry.account_user_id != account_user_id ||
      entry.guest_workspace_id != bundle->snapshot.source_workspace_id ||
      entry.manifest_hash != digest.manifest_hash) {
    return std::unexpected(claim_error("claim_journal_identity_mismatch"));
  }
  std::string remote;
  switch (entry.status) {
    case ClaimStatus::Prepared: {
      auto claimed = claim_remote_workspace(connection, entry.claim_id, entry.guest_workspace_id,
                                            digest.manifest_hash);
      // Unlike in the batch pass, the failure goes back to the caller. The row is still prepared
      // and can be tried again.
      if (!claimed) return std::unexpected(map_sync_error(std::move(claimed.error())));
      ORBEL_TRY(
          stored(storage::mark_claim_journal_remote_claimed(repository, entry.claim_id, *claimed)));
      ORBEL_TRY(bind_claim(repository, entry.claim_id));
      remote = std::move(*claimed);
      break;
    }
    case ClaimStatus::RemoteClaimed:
      if (!entry.remote_workspace_id) {
        return std::unexpected(claim_error("claim_remote_workspace_missing"));
      }
      ORBEL_TRY(bind_claim(repository, entry.claim_id));
      remote = *entry.remote_workspace_id;
      break;
    case ClaimStatus::LocalCommitted:
    case ClaimStatus::Synced:
      if (!entry.remote_workspace_id) {
        return std::unexpected(claim_error("claim_remote_workspace_missing"));
      }
      // The row is already past the bind step, so the profile is bound straight from the account
      // and workspace ids, not through the claim id.
      ORBEL_TRY(stored(storage::bind_account_profile_without_key_version(
          repository, account_user_id, *entry.remote_workspace_id)));
      remote = *entry.remote_workspace_id;
      break;
  }
  // Records its own failures.
  (void)refresh_workspace_key_version(connection, repository, account_user_id, remote);
  return stored(storage::get_profile_state(repository));
}

commands::Result<void> commit_pending_claim(const storage::ClaimJournalEntry& entry,
                                            const std::optional<std::string>& remote_workspace_id,
                                            storage::DocumentRepository& repository) {
  // The round's copy may be out of date, so only its identity is compared; the status is taken
  // from the row read now.
  const auto row = ORBEL_TRY(load_pending_claim_entry(repository, entry.claim_id));
  if (row.account_user_id != entry.account_user_id ||
      row.guest_workspace_id != entry.guest_workspace_id ||
      row.manifest_hash != entry.manifest_hash) {
    return std::unexpected(claim_error("pending_claim_subject_mismatch"));
  }
  const auto state = ORBEL_TRY(stored(storage::get_profile_state(repository)));
  if (remote_workspace_id) {
    // A differing id from the service is recorded and answered as success, with the row untouched,
    // so the round can go on.
    if (state.remote_workspace_id && *state.remote_workspace_id != *remote_workspace_id) {
      record_workspace_mismatch();
      return {};
    }
    if (row.status != ClaimStatus::Prepared) {
      // Compares two optionals: a row past prepared that holds no id also counts as a mismatch.
      if (row.remote_workspace_id != remote_workspace_id) {
        return std::unexpected(claim_error("pending_claim_workspace_mismatch"));
      }
    } else {
      ORBEL_TRY(stored(storage::mark_claim_journal_remote_claimed(repository, entry.claim_id,
                                                                  *remote_workspace_id)));
    }
  }
  // Read again because the branch above may have changed status and id. When the round passed no
  // id, the row itself must supply one, so a row without any is refused here.
  const auto current = ORBEL_TRY(load_pending_claim_entry(repository, entry.claim_id));
  if (!current.remote_workspace_id) {
    return std::unexpected(claim_error("pending_claim_workspace_missing"));
  }
  // Matters when no id was passed in; a passed one has been compared with the profile already.
  if (state.remote_workspace_id && *state.remote_workspace_id != *current.remote_workspace_id) {
    return std::unexpected(claim_error("pending_claim_workspace_mismatch"));
  }
  // Later statuses need no write, so repeating this step for a bound claim simply succeeds.
  if (current.status == ClaimStatus::Prepared || current.status == ClaimStatus::RemoteClaimed) {
    ORBEL_TRY(bind_claim(repository, entry.claim_id));
  }
  return {};
}

commands::Result<void> commit_round_claim(const SyncWorkspaceAccess& access,
                                          const std::string& account_user_id,
                                          const storage::ClaimJournalEntry& entry,
                                          const std::optional<std::string>& remote_workspace_id) {
  // Held until the commit returns, so a profile switch that takes this lock exclusively has to
  // wait.
  auto transition = ORBEL_TRY(commands::read_state_rwlock(access.state.profile_transition));
  // The same hold covers the check and the commit, so the state that was checked is the state that
  // gets written to.
  auto repository = ORBEL_TRY(commands::lock_state_mutex(access.state.document_repository));
  {
    auto active = ORBEL_TRY(commands::lock_state_mutex(access.profiles.active_profile));
    const auto state = ORBEL_TRY(stored(storage::get_profile_state(*repository)));
    // The user id is compared as well, because another account may have signed in while the round
    // was talking to the service.
    const bool holds = active->account_subject_hash.has_value() &&
                       state.profile_kind == storage::StoredProfileKind::Account &&
                       state.lock_status == storage::ProfileLockStatus::Unlocked &&
                       state.account_user_id == account_user_id;
    if (!holds) {
      return std::unexpected(
          commands::command_error("ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。"));
    }
  }
  return commit_pending_claim(entry, remote_workspace_id, *repository);
}

}  // namespace orbel::desktop::workspace_sync
