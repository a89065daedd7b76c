#pragma once
// The profile-store side of the two ways a guest workspace becomes an account's, for the
// sign-in switch of the workspace sync (which adds the sync service around them):
//   - the claim: the guest profile's directory becomes the account profile and a fresh guest
//     takes its place, through the claim journal and its receipt, crash-safe at every step;
//   - the merge: the guest's stored files are copied into an existing account profile, its
//     content imported into the account database, and the guest rotated out for a fresh one.
// Each takes the profile store lock itself, for its own duration.

#include <string>
#include <string_view>

#include "command/command_error.hpp"
#include "orbel/storage/database/repository.hpp"
#include "workspace_profiles/profile_error.hpp"
#include "workspace_profiles/profile_store.hpp"

namespace orbel::storage {
class CheckedWorkspaceSnapshotBundle;
}

namespace orbel::desktop::workspace_profiles {

// The account profile a transition made or found, and the guest now live beside it.
struct GuestTransitionProfiles {
  WorkspaceProfile account_profile;
  WorkspaceProfile guest_profile;
};

// The claim of the live guest by the account of `subject_hash` under `claim_key`: finishes any
// interrupted transition; an account profile already there must hold this claim's receipt
// (none: AccountProfileMergeRequired; one of another profile: Metadata "claim receipt does not
// match account profile"), else the journal is written and the directories moved. The guest's
// database must be closed by the caller.
ProfileResult<GuestTransitionProfiles> claim_guest_profile_directories(
    const ProfileStore& store, std::string_view subject_hash, std::string_view claim_key);

// Copies the stored source files and attachments of `bundle` from the guest profile's sources
// directory into the account profile's of `account_user_id` (each phase under the store lock,
// after finishing interrupted transitions: the account profile must exist and the live guest
// must be `guest`), then imports the bundle into `account_repository` with the copies' paths.
// The copies stay only when the import committed; the bundle comes checked and is not checked
// again. Profile-store failures come back as `workspace_profile_command_error`, the import's as
// the storage mapping.
commands::Result<void> merge_guest_content(const ProfileStore& store,
                                           std::string_view account_user_id,
                                           const WorkspaceProfile& guest,
                                           const storage::CheckedWorkspaceSnapshotBundle& bundle,
                                           storage::DocumentRepository& account_repository);

// Rotates the merged guest `guest_profile_id` out for a fresh guest (journal and receipt in
// the account profile of `account_user_id`, under the claim `claim_id`). The guest's database
// must be closed by the caller.
ProfileResult<GuestTransitionProfiles> rotate_merged_guest(const ProfileStore& store,
                                                           std::string_view account_user_id,
                                                           std::string_view claim_id,
                                                           std::string_view guest_profile_id);

}  // namespace orbel::desktop::workspace_profiles
