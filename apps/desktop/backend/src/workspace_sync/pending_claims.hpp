#pragma once
// Finishing guest claims that were left half done. A claim (or a merge) records its progress row
// by row in the claim journal of the account's database: prepared (recorded locally),
// remote_claimed (the service accepted it and named the remote workspace), local_committed (the
// profile state is bound to it), synced (a round confirmed it). Each step here starts from the
// recorded status and moves the row forward; every move is a transaction of its own, so a
// failure leaves the claim where it got to, ready for the next attempt.
//
// All claims of one database must name the same remote workspace: one from the journal that
// differs is refused, one fresh from the service that differs is only recorded and left alone.
//
// Refusals are WORKSPACE_CLAIM_ERROR with a diagnostic (component "workspace_claim").

#include <optional>
#include <string>

#include "command/command_error.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sync/sync_storage.hpp"
#include "workspace_sync/sync_client.hpp"
#include "workspace_sync/sync_workspace.hpp"

namespace orbel::desktop::workspace_sync {

// After sign-in, in the account's database: finishes its unsynced claims; when that leaves the
// profile a guest, resumes the claim of the guest content still in it (found by recomputing its
// claim id). Answers the profile state after the work. A failed remote claim ends the call here.
commands::Result<storage::ProfileState> resume_pending_claim(
    const SyncServiceConnection& connection, const std::string& account_user_id,
    storage::DocumentRepository& repository);

// Claims remotely and binds every unsynced claim of `repository`, oldest first. A failed
// remote claim is only recorded and the claim stays prepared; a refusal or a storage error ends
// the call (claims before it keep what was done for them).
commands::Result<void> claim_pending_guest_workspace(const SyncServiceConnection& connection,
                                                     const std::string& account_user_id,
                                                     storage::DocumentRepository& repository);

// The pending-claim step of a sync round: binds `entry` (with the remote workspace the round
// just obtained for it, if any) while the active workspace is still the round user's unlocked
// account workspace (else ACCOUNT_SESSION_CHANGED, no diagnostic). Calls no service.
commands::Result<void> commit_round_claim(const SyncWorkspaceAccess& access,
                                          const std::string& account_user_id,
                                          const storage::ClaimJournalEntry& entry,
                                          const std::optional<std::string>& remote_workspace_id);

// The database side of `commit_round_claim`.
commands::Result<void> commit_pending_claim(const storage::ClaimJournalEntry& entry,
                                            const std::optional<std::string>& remote_workspace_id,
                                            storage::DocumentRepository& repository);

// The journal row of one listed unsynced claim id; gone meanwhile: "pending_claim_journal_missing".
commands::Result<storage::ClaimJournalEntry> load_pending_claim_entry(
    storage::DocumentRepository& repository, const std::string& claim_id);

}  // namespace orbel::desktop::workspace_sync
