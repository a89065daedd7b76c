// The merged-guest rotation and the recovery of pending profile transitions.

#include "workspace_profiles/rotation_internal.hpp"

#include "workspace_profiles/guest_merge_internal.hpp"
#include "workspace_profiles/managed_access_internal.hpp"

namespace orbel::desktop::workspace_profiles {

namespace {

ProfileError unrecoverable() { return ProfileError::of_kind(ProfileError::Kind::ClaimUnrecoverable); }

constexpr std::string_view kReceiptMismatch =
    "merged guest rotation receipt does not match account profile";

// Revokes what the set-aside guest granted to external agents, then deletes it. Called once
// the receipt is written, so a set-aside guest without its manifest is what an interrupted
// deletion left (the manifest sorts first and goes first): it is deleted without the identity
// check it can no longer pass. A manifest naming another profile is never deleted.
ProfileStatus remove_merged_guest(core::Fs& fs, const std::string& profiles,
                                  const std::string& merged, std::string_view guest_id) {
  auto manifest = read_profile_manifest(merged);
  if (manifest) {
    // This opens the whole profile as a guest, so besides a different id, an unsafe tree or a
    // missing database also stops the deletion.
    ORBEL_TRY(verify_profile_identity(merged, guest_id));
  } else if (!manifest.error().is_not_found()) {
    // Any other failure to read the manifest leaves the directory alone, because it could still
    // belong to another profile.
    return std::unexpected(std::move(manifest).error());
  }
  const std::string database = join_path(merged, kWorkspaceDatabaseFile);
  auto has_database = ORBEL_TRY(managed_path_exists(database));
  if (has_database) {
    // Must come before the tree is removed, since it works on the database inside it. An
    // interrupted deletion may already have taken that file, hence the existence check.
    ORBEL_TRY(remove_external_agent_data(database));
  }
  ORBEL_TRY(remove_profile_tree(fs, merged));
  return sync_managed_directory(fs, profiles);
}

ProfileStatus remove_rotation_journal(const ProfileStore& store) {
  // The journal is what makes a restart resume the rotation, so it goes after all other steps. The
  // flush of the root keeps a finished journal from coming back after a crash.
  ORBEL_TRY(remove_managed_file(*store.fs, join_path(store.root, kRotationJournalFile)));
  return sync_managed_directory(*store.fs, store.root);
}

}  // namespace

ProfileResult<std::string> merged_guest_path(std::string_view profiles_directory,
                                             std::string_view guest_profile_id) {
  // The id becomes part of a file name, so its form is checked first; an id X then gives the
  // directory name ".guest-X.merged".
  if (!is_uuid_text(guest_profile_id)) return std::unexpected(ProfileError::metadata(kExpectedUuid));
  return join_path(profiles_directory, ".guest-" + std::string(guest_profile_id) + ".merged");
}

// The directory is opened as a guest profile, so an account profile fails with a Metadata error
// before the ids are compared. A valid guest with another id is ClaimUnrecoverable.
ProfileStatus verify_profile_identity(const std::string& directory,
                                      std::string_view expected_profile_id) {
  auto opened = ORBEL_TRY(open_profile(directory, std::nullopt));
  if (opened.profile_id != expected_profile_id) return std::unexpected(unrecoverable());
  return {};
}

// Starts a rotation, or answers a repeated call for the same claim from its receipt. Arguments are
// checked before the lock is taken, and the preconditions are checked before the journal is
// written, so a refusal there leaves no new rotation pending.
ProfileResult<GuestTransitionOutcome> complete_merged_guest_rotation(
    const ProfileStore& store, std::string_view subject, std::string_view claim_id,
    std::string_view source_guest_profile_id) {
  auto subject_hash = ORBEL_TRY(account_subject_hash(subject));
  // The claim id goes through the same hash as the subject and so has the same limits; a blank or
  // oversized claim id is an Identifier error.
  auto claim_key = ORBEL_TRY(account_subject_hash(claim_id));
  if (!is_uuid_text(source_guest_profile_id)) {
    return std::unexpected(ProfileError::metadata(kExpectedUuid));
  }
  auto lock = ORBEL_TRY(lock_profile_store(*store.fs, store.root));
  // Finishes whatever an earlier run left pending, while the store lock is held. The journal
  // written further down therefore does not meet an older one.
  ORBEL_TRY(recover_profile_transitions(store));

  const std::string account = account_profile_path(store.profiles_directory, subject_hash);
  auto exists = ORBEL_TRY(managed_path_exists(account));
  if (!exists) {
    return std::unexpected(ProfileError::of_kind(ProfileError::Kind::AccountProfileMissing));
  }
  auto profile = ORBEL_TRY(open_profile(account, subject_hash));
  ORBEL_TRY(prepare_profile_database(profile.database_path, *store.clock));
  auto receipt = ORBEL_TRY(read_merged_guest_rotation_receipt(account, claim_key));
  if (receipt) {
    if (receipt->account_profile_id != profile.profile_id) {
      return std::unexpected(ProfileError::metadata(kReceiptMismatch));
    }
    // The claim was already completed for a different guest. Reusing its id must not return that
    // other outcome as if it belonged to this request.
    if (receipt->source_guest_profile_id != source_guest_profile_id) {
      return std::unexpected(ProfileError::of_kind(ProfileError::Kind::ClaimIdConflict));
    }
    return finish_rotation_from_receipt(store, profile, *receipt);
  }
  auto guest = ORBEL_TRY(ensure_guest_profile(*store.fs, *store.clock, store.profiles_directory));
  // ensure_guest_profile may just have created a guest. Its new id then differs from the requested
  // one, and the call ends here with that new guest left in place.
  if (guest.profile_id != source_guest_profile_id) {
    return std::unexpected(ProfileError::of_kind(ProfileError::Kind::SourceGuestProfileMismatch));
  }
  MergedGuestRotationJournal journal{1, subject_hash, claim_key, profile.profile_id,
                                     std::string(source_guest_profile_id)};
  // Written and flushed before any directory moves. From here on a crash is repaired by
  // recover_profile_transitions, which repeats the steps from the journal.
  ORBEL_TRY(write_merged_guest_rotation_journal(
      *store.fs, join_path(store.root, kRotationJournalFile), journal));
  ORBEL_TRY(sync_managed_directory(*store.fs, store.root));
  return advance_merged_guest_rotation(store, journal, false);
}

// Carries a journaled rotation to its end from whatever point it had reached. Progress is read
// from the disk, not from the journal: the receipt, the set-aside directory and the live guest's
// id together tell which steps are done, so running it again after a crash is how it resumes.
ProfileResult<GuestTransitionOutcome> advance_merged_guest_rotation(
    const ProfileStore& store, const MergedGuestRotationJournal& journal, bool resumed) {
  ORBEL_TRY(validate_merged_guest_rotation_journal(journal));
  core::Fs& fs = *store.fs;
  const std::string& profiles = store.profiles_directory;
  const std::string account = account_profile_path(profiles, journal.subject_hash);
  auto exists = ORBEL_TRY(managed_path_exists(account));
  if (!exists) return std::unexpected(unrecoverable());
  auto profile = ORBEL_TRY(open_profile(account, journal.subject_hash));
  if (profile.profile_id != journal.account_profile_id) return std::unexpected(unrecoverable());
  ORBEL_TRY(prepare_profile_database(profile.database_path, *store.clock));
  auto receipt = ORBEL_TRY(read_merged_guest_rotation_receipt(account, journal.claim_key));

  GuestTransitionOutcome outcome;
  if (receipt) {
    // The receipt was found by claim key alone, so both profile ids must agree with the journal as
    // well.
    if (receipt->account_profile_id != journal.account_profile_id ||
        receipt->source_guest_profile_id != journal.source_guest_profile_id) {
      return std::unexpected(unrecoverable());
    }
    auto finished = ORBEL_TRY(finish_rotation_from_receipt(store, profile, *receipt));
    outcome = std::move(finished);
  } else {
    auto merged = ORBEL_TRY(merged_guest_path(profiles, journal.source_guest_profile_id));
    auto set_aside = ORBEL_TRY(managed_path_exists(merged));
    if (set_aside) {
      ORBEL_TRY(verify_profile_identity(merged, journal.source_guest_profile_id));
    }
    const std::string guest = join_path(profiles, kGuestDirectory);
    auto live = ORBEL_TRY(managed_path_exists(guest));
    // Without a receipt, three layouts can continue: the source guest is live and nothing is set
    // aside (before the move); it is set aside with no live guest (after the move); or it is set
    // aside beside a different live guest (after the new one was built). Any other combination is
    // ClaimUnrecoverable.
    if (!live && !set_aside) return std::unexpected(unrecoverable());
    if (live) {
      auto opened = ORBEL_TRY(open_profile(guest, std::nullopt));
      const bool still_merged = opened.profile_id == journal.source_guest_profile_id;
      if (still_merged && set_aside) return std::unexpected(unrecoverable());
      if (!still_merged && !set_aside) return std::unexpected(unrecoverable());
      if (still_merged) {
        // Moving the guest away frees the name "guest", so that ensure_guest_profile builds a new
        // profile below instead of opening the merged one.
        ORBEL_TRY(rename_managed_directory(fs, guest, merged));
        ORBEL_TRY(sync_managed_directory(fs, profiles));
      }
    }
    // Opens the replacement if an earlier run already built it, and otherwise publishes a staged
    // one or creates it.
    auto fresh = ORBEL_TRY(ensure_guest_profile(fs, *store.clock, profiles));
    if (fresh.profile_id == journal.source_guest_profile_id) {
      return std::unexpected(unrecoverable());
    }
    // The receipt must exist before the old guest is deleted. After a crash during the deletion it
    // leads the next run to finish_rotation_from_receipt, which accepts a set-aside guest that has
    // lost its manifest; without it, the identity check above would refuse that directory.
    ORBEL_TRY(write_merged_guest_rotation_receipt(
        fs, account,
        MergedGuestRotationReceipt{1, journal.claim_key, journal.account_profile_id,
                                   journal.source_guest_profile_id}));
    auto still_there = ORBEL_TRY(managed_path_exists(merged));
    if (still_there) {
      ORBEL_TRY(remove_merged_guest(fs, profiles, merged, journal.source_guest_profile_id));
    }
    outcome =
        GuestTransitionOutcome{profile, std::move(fresh), journal.source_guest_profile_id, resumed};
  }
  ORBEL_TRY(remove_rotation_journal(store));
  outcome.account_profile = std::move(profile);
  // finish_rotation_from_receipt reports resumed as true, so the caller's value replaces it here.
  // A rotation that was just started passes false and recovery passes true.
  outcome.resumed = resumed;
  return outcome;
}

// Completes what can remain after the receipt: a live guest that differs from the merged one, and
// removal of the set-aside directory if it still exists. With nothing left to do it just returns
// the profiles, which makes repeated calls for one claim harmless.
ProfileResult<GuestTransitionOutcome> finish_rotation_from_receipt(
    const ProfileStore& store, const WorkspaceProfile& account,
    const MergedGuestRotationReceipt& receipt) {
  ORBEL_TRY(validate_merged_guest_rotation_receipt(receipt));
  if (receipt.account_profile_id != account.profile_id) {
    return std::unexpected(ProfileError::metadata(kReceiptMismatch));
  }
  auto guest = ORBEL_TRY(ensure_guest_profile(*store.fs, *store.clock, store.profiles_directory));
  // A receipt says that the source guest was replaced, so finding the same id live again
  // contradicts it. The check comes before the deletion.
  if (guest.profile_id == receipt.source_guest_profile_id) {
    return std::unexpected(unrecoverable());
  }
  auto merged =
      ORBEL_TRY(merged_guest_path(store.profiles_directory, receipt.source_guest_profile_id));
  auto exists = ORBEL_TRY(managed_path_exists(merged));
  if (exists) {
    ORBEL_TRY(remove_merged_guest(*store.fs, store.profiles_directory, merged,
                                  receipt.source_guest_profile_id));
  }
  return GuestTransitionOutcome{account, std::move(guest), receipt.source_guest_profile_id, true};
}

// Reads the store root for a pending journal and drives that transition to its end. It takes no
// lock itself; complete_merged_guest_rotation calls it with the store lock already held.
ProfileStatus recover_profile_transitions(const ProfileStore& store) {
  const std::string claim_path = join_path(store.root, kClaimJournalFile);
  const std::string rotation_path = join_path(store.root, kRotationJournalFile);
  auto claim = ORBEL_TRY(managed_path_exists(claim_path));
  auto rotation = ORBEL_TRY(managed_path_exists(rotation_path));
  // With both journals present there is no way to tell which transition should go first, so
  // neither is touched.
  if (claim && rotation) return std::unexpected(unrecoverable());
  if (claim) {
    auto journal = read_claim_journal(claim_path);
    if (!journal) {
      // A journal that is gone between the existence check and the read counts as nothing pending;
      // other read failures are returned.
      if (journal.error().is_not_found()) return {};
      return std::unexpected(std::move(journal).error());
    }
    ORBEL_TRY(advance_claim_transition(store, *journal, true));
    return {};
  }
  if (rotation) {
    auto journal = read_merged_guest_rotation_journal(rotation_path);
    if (!journal) {
      if (journal.error().is_not_found()) return {};
      return std::unexpected(std::move(journal).error());
    }
    // The outcome is dropped because recovery reports only success or failure. On failure the
    // journal stays unless its removal was already under way, so a later call can try again.
    ORBEL_TRY(advance_merged_guest_rotation(store, *journal, true));
    return {};
  }
  return {};
}

}  // namespace orbel::desktop::workspace_profiles
