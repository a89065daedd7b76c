#pragma once
// Replacing a guest whose data was merged into an existing account profile by a fresh guest,
// and finishing whichever profile transition (claim or rotation) a crash left pending.
//
// A rotation never moves the account profile. It is driven by the journal
// "merged-guest-rotation.json" in the store root, sets the merged guest aside as
// profiles/.guest-{id}.merged, and ends with a receipt in the account profile's
// ".merged-guest-rotation-receipts"/{claim key}.json. Before the merged guest's directory is
// deleted, its grants to external local agents (and their invocations and tasks) are deleted
// from its database, so that a guest left set aside by a stuck rotation holds no live grant.
//
// Functions run with the profile store lock held (complete_merged_guest_rotation takes it
// itself, re-entrantly); changes go through the store's `fs`.

#include <optional>
#include <string>
#include <string_view>

#include "workspace_profiles/bookkeeping_internal.hpp"
#include "workspace_profiles/claim_internal.hpp"
#include "workspace_profiles/profile_error.hpp"
#include "workspace_profiles/profile_store.hpp"

namespace orbel::desktop::workspace_profiles {

// Rotates the live guest `source_guest_profile_id` out after its data was merged into the
// account profile of `subject` under the claim `claim_id` (both hashed with
// `account_subject_hash`). Takes the store lock and finishes pending transitions first. The
// account profile must exist (AccountProfileMissing). A receipt for the claim means the
// rotation is done: it is finished from the receipt (resumed) when it names this account and
// this guest (another account: Metadata "merged guest rotation receipt does not match account
// profile"; another guest: ClaimIdConflict). Without a receipt the live guest must be the merged
// one (SourceGuestProfileMismatch); then the journal is written and advanced.
ProfileResult<GuestTransitionOutcome> complete_merged_guest_rotation(
    const ProfileStore& store, std::string_view subject, std::string_view claim_id,
    std::string_view source_guest_profile_id);

// Finishes at most one pending transition: nothing pending is success; both journals at once
// are ClaimUnrecoverable (nothing read or changed); a journal that cannot be read or checked
// fails as such and stays. A transition that keeps failing fails the same way every time.
ProfileStatus recover_profile_transitions(const ProfileStore& store);

// Carries the rotation of `journal` to its end from whatever is on disk; on success the
// journal is gone. Contradictions (the account missing or of another id, a receipt that
// contradicts the journal, the merged guest nowhere or twice, a fresh guest with its id) are
// ClaimUnrecoverable.
ProfileResult<GuestTransitionOutcome> advance_merged_guest_rotation(
    const ProfileStore& store, const MergedGuestRotationJournal& journal, bool resumed);

// The end of a rotation whose receipt `receipt` is written: makes sure a fresh guest exists
// (the merged guest still live is ClaimUnrecoverable) and removes the set-aside guest.
ProfileResult<GuestTransitionOutcome> finish_rotation_from_receipt(
    const ProfileStore& store, const WorkspaceProfile& account,
    const MergedGuestRotationReceipt& receipt);

// profiles/.guest-{id}.merged; `id` must be UUID text (Metadata "expected a UUID").
ProfileResult<std::string> merged_guest_path(std::string_view profiles_directory,
                                             std::string_view guest_profile_id);

// Opens `directory` as a guest profile; another profile id is ClaimUnrecoverable.
ProfileStatus verify_profile_identity(const std::string& directory,
                                      std::string_view expected_profile_id);

}  // namespace orbel::desktop::workspace_profiles
