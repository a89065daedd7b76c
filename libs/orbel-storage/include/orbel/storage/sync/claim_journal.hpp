#pragma once
// The guest-claim journal of a workspace database (table claim_journal): one row per claim of
// the guest workspace by an account, written before each step of the claim so that an
// interrupted claim can be resumed from its recorded status. The row itself is
// `ClaimJournalEntry` (sync_storage.hpp, with its reader).
//
// A claim goes prepared (begun) -> remote_claimed (the sync service answered a remote
// workspace) -> local_committed (the profile is bound to it) -> synced (after the next successful
// sync round). Every operation is safe to repeat with the same arguments. The remote workspace of
// a claim, once set, never changes; rows are never deleted, except a stale prepared row that a
// new claim of the same guest workspace replaces (see `begin_guest_claim`).
//
// Times written are the clock's now as RFC 3339 UTC with three fraction digits, one per
// operation. Errors: Sqlite for database failures; NotFound entity "claim_journal" with the
// claim id where a claim that must exist is missing; ChangeIdCollision with the claim id where
// the id is taken by a claim of other content; InvalidData with the texts quoted below. Reads
// fail with "unknown claim status" / "invalid timestamp" for rows they cannot read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/storage_error.hpp"
#include "orbel/storage/sync/sync_storage.hpp"

namespace orbel::storage {

// The claim `claim_id`, or none when no row has that id. Fails with the errors of
// `read_claim_journal_entry` other than a missing row (Sqlite, "unknown claim status",
// "invalid timestamp").
StorageResult<std::optional<ClaimJournalEntry>> get_claim_journal_entry(
    DocumentRepository& repository, std::string_view claim_id);

// The ids of every claim whose status is not synced, oldest first (created_at, then claim id
// in byte order). The first row that cannot be read ends the list with its error.
StorageResult<std::vector<std::string>> list_unsynced_claim_ids(DocumentRepository& repository);

// Begins the claim of the repository's own workspace by `account_user_id`, or answers the claim
// already begun under `claim_id`:
// - a blank claim or user id, or a manifest hash that is not 64 bytes: InvalidData "invalid
//   claim metadata"; the profile state (created as guest when missing) must be an unlocked guest:
//   else "only an unlocked guest profile can be claimed". Nothing is written before these pass.
// - a new claim id: a prepared row; an existing one: that row, whatever its status, when its
//   guest workspace, user and hash are these, else ChangeIdCollision.
// - another claim of this guest workspace that is still prepared and has no remote workspace is
//   stale (the guest content changed, or another account signs in after a failed first claim) and
//   is replaced by this one; another claim in any later status is refused (Sqlite, the table's
//   one-claim-per-guest-workspace constraint).
// The replacement and the insert run in one write transaction of their own.
StorageResult<ClaimJournalEntry> begin_guest_claim(DocumentRepository& repository,
                                                   std::string_view claim_id,
                                                   std::string_view account_user_id,
                                                   std::string_view manifest_hash);

// Begins (or answers again) the claim of guest workspace `guest_workspace_id` that is merged into
// the account workspace this repository holds, and makes the profile state that account's: an
// unlocked account profile of `account_user_id`, generation raised by one on every call, remote
// workspace and key version kept. One write transaction of its own; on any failure nothing of it
// remains.
// - blank ids, or a manifest hash that is not 64 ASCII hexadecimal digits (either case):
//   InvalidData "invalid claim metadata";
// - a locked guest profile, or an account profile of no or another user: "only an unlocked guest
//   or the matching account profile can retain a merged guest claim" (an account profile of this
//   user passes, locked or not); the profile update finding no row: "account ownership boundary
//   transition was rejected";
// - the claim row as in `begin_guest_claim` (a stale prepared row of the guest workspace replaced,
//   an existing claim id answered only when its guest workspace, user and hash are these).
StorageResult<ClaimJournalEntry> begin_merged_guest_claim(DocumentRepository& repository,
                                                          std::string_view claim_id,
                                                          std::string_view guest_workspace_id,
                                                          std::string_view account_user_id,
                                                          std::string_view manifest_hash);

// The sync service answered `remote_workspace_id` for the claim: a prepared or remote_claimed
// claim whose remote workspace is unset or this one becomes remote_claimed with it. A claim
// already local_committed or synced with this remote workspace is answered unchanged. A blank id
// is InvalidData "invalid remote workspace"; anything else (a missing claim, another remote
// workspace) is "claim transition rejected". Answers the claim as read after the write.
StorageResult<ClaimJournalEntry> mark_claim_journal_remote_claimed(
    DocumentRepository& repository, std::string_view claim_id,
    std::string_view remote_workspace_id);

// Binds the profile to the claim's remote workspace: the profile state becomes an unlocked
// account profile of the claim's user and remote workspace (generation +1, a given key version
// replaces the stored one), the sync device state names the remote workspace, and the claim
// becomes local_committed (a synced claim too), in one write transaction of its own. Answers the
// profile state after the commit.
// - the claim missing: NotFound; no remote workspace: InvalidData "claim has no remote
//   workspace"; still prepared: "claim is not remotely owned";
// - the profile is neither a guest nor the claim user's account: "claim local profile transition
//   was rejected", and nothing changes.
StorageResult<ProfileState> commit_account_binding(DocumentRepository& repository,
                                                   std::string_view claim_id,
                                                   std::optional<std::int64_t> key_version);
// `commit_account_binding` without a key version (the stored one stays).
StorageResult<ProfileState> bind_profile_to_claimed_workspace(DocumentRepository& repository,
                                                              std::string_view claim_id);

// A local_committed (or synced) claim becomes synced; a claim in an earlier status is left as it
// is. Answers the claim as read again, whatever its status (the caller judges it); a missing
// claim is NotFound.
StorageResult<ClaimJournalEntry> mark_claim_journal_synced(DocumentRepository& repository,
                                                           std::string_view claim_id);

}  // namespace orbel::storage
