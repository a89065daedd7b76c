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
    if (auto ok = verify_profile_identity(merged, guest_id); !ok) return ok;
  } else if (!manifest.error().is_not_found()) {
    return std::unexpected(std::move(manifest).error());
  }
  const std::string database = join_path(merged, kWorkspaceDatabaseFile);
  auto has_database = managed_path_exists(database);
  if (!has_database) return std::unexpected(std::move(has_database).error());
  if (*has_database) {
    if (auto ok = remove_external_agent_data(database); !ok) return ok;
  }
  if (auto ok = remove_profile_tree(fs, merged); !ok) return ok;
  return sync_managed_directory(fs, profiles);
}

ProfileStatus remove_rotation_journal(const ProfileStore& store) {
  if (auto ok = remove_managed_file(*store.fs, join_path(store.root, kRotationJournalFile)); !ok) {
    return ok;
  }
  return sync_managed_directory(*store.fs, store.root);
}

}  // namespace

ProfileResult<std::string> merged_guest_path(std::string_view profiles_directory,
                                             std::string_view guest_profile_id) {
  if (!is_uuid_text(guest_profile_id)) return std::unexpected(ProfileError::metadata(kExpectedUuid));
  return join_path(profiles_directory, ".guest-" + std::string(guest_profile_id) + ".merged");
}

ProfileStatus verify_profile_identity(const std::string& directory,
                                      std::string_view expected_profile_id) {
  auto opened = open_profile(directory, std::nullopt);
  if (!opened) return std::unexpected(std::move(opened).error());
  if (opened->profile_id != expected_profile_id) return std::unexpected(unrecoverable());
  return {};
}

ProfileResult<GuestTransitionOutcome> complete_merged_guest_rotation(
    const ProfileStore& store, std::string_view subject, std::string_view claim_id,
    std::string_view source_guest_profile_id) {
  auto subject_hash = account_subject_hash(subject);
  if (!subject_hash) return std::unexpected(std::move(subject_hash).error());
  auto claim_key = account_subject_hash(claim_id);
  if (!claim_key) return std::unexpected(std::move(claim_key).error());
  if (!is_uuid_text(source_guest_profile_id)) {
    return std::unexpected(ProfileError::metadata(kExpectedUuid));
  }
  auto lock = lock_profile_store(*store.fs, store.root);
  if (!lock) return std::unexpected(std::move(lock).error());
  if (auto ok = recover_profile_transitions(store); !ok) return std::unexpected(ok.error());

  const std::string account = account_profile_path(store.profiles_directory, *subject_hash);
  auto exists = managed_path_exists(account);
  if (!exists) return std::unexpected(std::move(exists).error());
  if (!*exists) {
    return std::unexpected(ProfileError::of_kind(ProfileError::Kind::AccountProfileMissing));
  }
  auto profile = open_profile(account, *subject_hash);
  if (!profile) return std::unexpected(std::move(profile).error());
  if (auto ok = prepare_profile_database(profile->database_path, *store.clock); !ok) {
    return std::unexpected(ok.error());
  }
  auto receipt = read_merged_guest_rotation_receipt(account, *claim_key);
  if (!receipt) return std::unexpected(std::move(receipt).error());
  if (*receipt) {
    if ((*receipt)->account_profile_id != profile->profile_id) {
      return std::unexpected(ProfileError::metadata(kReceiptMismatch));
    }
    if ((*receipt)->source_guest_profile_id != source_guest_profile_id) {
      return std::unexpected(ProfileError::of_kind(ProfileError::Kind::ClaimIdConflict));
    }
    return finish_rotation_from_receipt(store, *profile, **receipt);
  }
  auto guest = ensure_guest_profile(*store.fs, *store.clock, store.profiles_directory);
  if (!guest) return std::unexpected(std::move(guest).error());
  if (guest->profile_id != source_guest_profile_id) {
    return std::unexpected(ProfileError::of_kind(ProfileError::Kind::SourceGuestProfileMismatch));
  }
  MergedGuestRotationJournal journal{1, *subject_hash, *claim_key, profile->profile_id,
                                     std::string(source_guest_profile_id)};
  if (auto ok = write_merged_guest_rotation_journal(
          *store.fs, join_path(store.root, kRotationJournalFile), journal);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = sync_managed_directory(*store.fs, store.root); !ok) {
    return std::unexpected(ok.error());
  }
  return advance_merged_guest_rotation(store, journal, false);
}

ProfileResult<GuestTransitionOutcome> advance_merged_guest_rotation(
    const ProfileStore& store, const MergedGuestRotationJournal& journal, bool resumed) {
  if (auto ok = validate_merged_guest_rotation_journal(journal); !ok) {
    return std::unexpected(ok.error());
  }
  core::Fs& fs = *store.fs;
  const std::string& profiles = store.profiles_directory;
  const std::string account = account_profile_path(profiles, journal.subject_hash);
  auto exists = managed_path_exists(account);
  if (!exists) return std::unexpected(std::move(exists).error());
  if (!*exists) return std::unexpected(unrecoverable());
  auto profile = open_profile(account, journal.subject_hash);
  if (!profile) return std::unexpected(std::move(profile).error());
  if (profile->profile_id != journal.account_profile_id) return std::unexpected(unrecoverable());
  if (auto ok = prepare_profile_database(profile->database_path, *store.clock); !ok) {
    return std::unexpected(ok.error());
  }
  auto receipt = read_merged_guest_rotation_receipt(account, journal.claim_key);
  if (!receipt) return std::unexpected(std::move(receipt).error());

  GuestTransitionOutcome outcome;
  if (*receipt) {
    if ((*receipt)->account_profile_id != journal.account_profile_id ||
        (*receipt)->source_guest_profile_id != journal.source_guest_profile_id) {
      return std::unexpected(unrecoverable());
    }
    auto finished = finish_rotation_from_receipt(store, *profile, **receipt);
    if (!finished) return std::unexpected(std::move(finished).error());
    outcome = std::move(*finished);
  } else {
    auto merged = merged_guest_path(profiles, journal.source_guest_profile_id);
    if (!merged) return std::unexpected(std::move(merged).error());
    auto set_aside = managed_path_exists(*merged);
    if (!set_aside) return std::unexpected(std::move(set_aside).error());
    if (*set_aside) {
      if (auto ok = verify_profile_identity(*merged, journal.source_guest_profile_id); !ok) {
        return std::unexpected(ok.error());
      }
    }
    const std::string guest = join_path(profiles, kGuestDirectory);
    auto live = managed_path_exists(guest);
    if (!live) return std::unexpected(std::move(live).error());
    if (!*live && !*set_aside) return std::unexpected(unrecoverable());
    if (*live) {
      auto opened = open_profile(guest, std::nullopt);
      if (!opened) return std::unexpected(std::move(opened).error());
      const bool still_merged = opened->profile_id == journal.source_guest_profile_id;
      if (still_merged && *set_aside) return std::unexpected(unrecoverable());
      if (!still_merged && !*set_aside) return std::unexpected(unrecoverable());
      if (still_merged) {
        if (auto ok = rename_managed_directory(fs, guest, *merged); !ok) {
          return std::unexpected(ok.error());
        }
        if (auto ok = sync_managed_directory(fs, profiles); !ok) {
          return std::unexpected(ok.error());
        }
      }
    }
    auto fresh = ensure_guest_profile(fs, *store.clock, profiles);
    if (!fresh) return std::unexpected(std::move(fresh).error());
    if (fresh->profile_id == journal.source_guest_profile_id) {
      return std::unexpected(unrecoverable());
    }
    if (auto ok = write_merged_guest_rotation_receipt(
            fs, account,
            MergedGuestRotationReceipt{1, journal.claim_key, journal.account_profile_id,
                                       journal.source_guest_profile_id});
        !ok) {
      return std::unexpected(ok.error());
    }
    auto still_there = managed_path_exists(*merged);
    if (!still_there) return std::unexpected(std::move(still_there).error());
    if (*still_there) {
      if (auto ok = remove_merged_guest(fs, profiles, *merged, journal.source_guest_profile_id);
          !ok) {
        return std::unexpected(ok.error());
      }
    }
    outcome = GuestTransitionOutcome{*profile, std::move(*fresh), journal.source_guest_profile_id,
                                     resumed};
  }
  if (auto ok = remove_rotation_journal(store); !ok) return std::unexpected(ok.error());
  outcome.account_profile = std::move(*profile);
  outcome.resumed = resumed;
  return outcome;
}

ProfileResult<GuestTransitionOutcome> finish_rotation_from_receipt(
    const ProfileStore& store, const WorkspaceProfile& account,
    const MergedGuestRotationReceipt& receipt) {
  if (auto ok = validate_merged_guest_rotation_receipt(receipt); !ok) {
    return std::unexpected(ok.error());
  }
  if (receipt.account_profile_id != account.profile_id) {
    return std::unexpected(ProfileError::metadata(kReceiptMismatch));
  }
  auto guest = ensure_guest_profile(*store.fs, *store.clock, store.profiles_directory);
  if (!guest) return std::unexpected(std::move(guest).error());
  if (guest->profile_id == receipt.source_guest_profile_id) {
    return std::unexpected(unrecoverable());
  }
  auto merged = merged_guest_path(store.profiles_directory, receipt.source_guest_profile_id);
  if (!merged) return std::unexpected(std::move(merged).error());
  auto exists = managed_path_exists(*merged);
  if (!exists) return std::unexpected(std::move(exists).error());
  if (*exists) {
    if (auto ok = remove_merged_guest(*store.fs, store.profiles_directory, *merged,
                                      receipt.source_guest_profile_id);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  return GuestTransitionOutcome{account, std::move(*guest), receipt.source_guest_profile_id, true};
}

ProfileStatus recover_profile_transitions(const ProfileStore& store) {
  const std::string claim_path = join_path(store.root, kClaimJournalFile);
  const std::string rotation_path = join_path(store.root, kRotationJournalFile);
  auto claim = managed_path_exists(claim_path);
  if (!claim) return std::unexpected(std::move(claim).error());
  auto rotation = managed_path_exists(rotation_path);
  if (!rotation) return std::unexpected(std::move(rotation).error());
  if (*claim && *rotation) return std::unexpected(unrecoverable());
  if (*claim) {
    auto journal = read_claim_journal(claim_path);
    if (!journal) {
      if (journal.error().is_not_found()) return {};
      return std::unexpected(std::move(journal).error());
    }
    auto advanced = advance_claim_transition(store, *journal, true);
    if (!advanced) return std::unexpected(std::move(advanced).error());
    return {};
  }
  if (*rotation) {
    auto journal = read_merged_guest_rotation_journal(rotation_path);
    if (!journal) {
      if (journal.error().is_not_found()) return {};
      return std::unexpected(std::move(journal).error());
    }
    auto advanced = advance_merged_guest_rotation(store, *journal, true);
    if (!advanced) return std::unexpected(std::move(advanced).error());
    return {};
  }
  return {};
}

}  // namespace orbel::desktop::workspace_profiles
