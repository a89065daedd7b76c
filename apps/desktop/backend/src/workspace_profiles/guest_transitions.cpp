/*
 * Drives the claim, merge and rotation of a guest profile through the profile store and hands back
 * the account and guest profiles, or for a merge a command error. A merge runs two file phases,
 * source files and then attachments; each takes the store lock anew and checks both profiles
 * again, because the lock is free in between. The bundle import follows without that lock. Copied
 * files stay provisional until the import succeeds, so a failure up to then takes them away again.
 */
#include "workspace_profiles/guest_transitions.hpp"

#include <utility>
#include <vector>

#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/storage/workspace/guest_claim.hpp"
#include "workspace_profiles/bookkeeping_internal.hpp"
#include "workspace_profiles/claim_internal.hpp"
#include "workspace_profiles/guest_merge_internal.hpp"
#include "workspace_profiles/managed_files_internal.hpp"
#include "workspace_profiles/profile_switch.hpp"
#include "workspace_profiles/rotation_internal.hpp"

namespace orbel::desktop::workspace_profiles {

namespace {

GuestTransitionProfiles profiles_of(GuestTransitionOutcome outcome) {
  return GuestTransitionProfiles{std::move(outcome.account_profile),
                                 std::move(outcome.guest_profile)};
}

// What both file phases check under the store lock before copying: the account profile on
// disk, and that the live guest is still the one being merged.
struct MergeTargets {
  WorkspaceProfile account;
  WorkspaceProfile guest;
};

ProfileResult<MergeTargets> merge_targets(const ProfileStore& store, const std::string& hash,
                                          const WorkspaceProfile& guest) {
  // Interrupted transitions are finished first, since one may still have to move the very
  // directories looked up below.
  ORBEL_TRY(recover_profile_transitions(store));
  const std::string path = account_profile_path(store.profiles_directory, hash);
  const bool exists = ORBEL_TRY(managed_path_exists(path));
  if (!exists) {
    return std::unexpected(ProfileError::of_kind(ProfileError::Kind::AccountProfileMissing));
  }
  auto account = ORBEL_TRY(open_profile(path, hash));
  auto live = ORBEL_TRY(ensure_guest_profile(*store.fs, *store.clock, store.profiles_directory));
  // Compared by profile id: a guest claimed or rotated out since the caller read it has been
  // replaced by one with another id, whose files must not go into this account.
  if (live.profile_id != guest.profile_id) {
    return std::unexpected(ProfileError::of_kind(ProfileError::Kind::SourceGuestProfileMismatch));
  }
  return MergeTargets{std::move(account), std::move(live)};
}

// `copy` gets the guest's and then the account's sources directory and runs while `lock` is held.
// Both ids are checked before locking, so malformed input neither waits nor sets off a recovery.
template <class Copy>
ProfileResult<StagedFileSet> merge_phase(const ProfileStore& store, std::string_view user,
                                         const WorkspaceProfile& guest, Copy&& copy) {
  const std::string hash = ORBEL_TRY(account_subject_hash(user));
  if (!is_uuid_text(guest.profile_id)) {
    return std::unexpected(ProfileError::metadata("expected a UUID"));
  }
  auto lock = ORBEL_TRY(lock_profile_store(*store.fs, store.root));
  auto targets = ORBEL_TRY(merge_targets(store, hash, guest));
  return copy(targets.guest.sources_directory, targets.account.sources_directory);
}

}  // namespace

ProfileResult<GuestTransitionProfiles> claim_guest_profile_directories(
    const ProfileStore& store, std::string_view subject_hash, std::string_view claim_key) {
  auto outcome = ORBEL_TRY(claim_guest_profile(store, subject_hash, claim_key));
  return profiles_of(std::move(outcome));
}

commands::Result<void> merge_guest_content(const ProfileStore& store,
                                           std::string_view account_user_id,
                                           const WorkspaceProfile& guest,
                                           const storage::CheckedWorkspaceSnapshotBundle& bundle,
                                           storage::DocumentRepository& account_repository) {
  // The copy step wants a contiguous span of plain records, but the bundle wraps each source in an
  // entry; attachments need no such unpacking.
  std::vector<storage::SourceFile> sources;
  sources.reserve(bundle->sources.size());
  for (const auto& entry : bundle->sources) sources.push_back(entry.source);

  auto source_files = ORBEL_TRY_AS(
      merge_phase(store, account_user_id, guest,
                  [&](const std::string& from, const std::string& to) {
                    return merge_guest_source_files(*store.fs, from, to, sources);
                  }),
      workspace_profile_command_error);
  // A failure from here on releases the source copies with the set.
  auto attachments = ORBEL_TRY_AS(
      merge_phase(store, account_user_id, guest,
                  [&](const std::string& from, const std::string& to) {
                    return merge_guest_attachments(*store.fs, from, to, bundle->attachments);
                  }),
      workspace_profile_command_error);
  // Both maps go from record id to new path, so the imported rows name the copies in the account's
  // directory instead of the guest's files.
  ORBEL_TRY_AS(storage::import_claimed_guest_bundle(account_repository, bundle,
                                                    source_files.stored_paths,
                                                    attachments.stored_paths),
               commands::map_storage_error);
  // Kept only after the import: earlier, a failed import would leave files no row names; without
  // it, the committed rows would name files that are removed with the sets.
  source_files.keep();
  attachments.keep();
  return {};
}

ProfileResult<GuestTransitionProfiles> rotate_merged_guest(const ProfileStore& store,
                                                           std::string_view account_user_id,
                                                           std::string_view claim_id,
                                                           std::string_view guest_profile_id) {
  auto outcome =
      ORBEL_TRY(complete_merged_guest_rotation(store, account_user_id, claim_id, guest_profile_id));
  return profiles_of(std::move(outcome));
}

}  // namespace orbel::desktop::workspace_profiles
