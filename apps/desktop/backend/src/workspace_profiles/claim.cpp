// The claim transition: guest profile -> account profile, then a fresh guest.

#include "workspace_profiles/claim_internal.hpp"

#include "workspace_profiles/guest_merge_internal.hpp"
#include "workspace_profiles/managed_access_internal.hpp"
#include "workspace_profiles/rotation_internal.hpp"

namespace orbel::desktop::workspace_profiles {

namespace {

// Shared by the checks in which the directories contradict the journal. Each caller returns it at
// once, so the profiles and the journal stay as they were found.
ProfileError unrecoverable() { return ProfileError::of_kind(ProfileError::Kind::ClaimUnrecoverable); }

std::string guest_path(std::string_view profiles_directory) {
  return join_path(profiles_directory, kGuestDirectory);
}

// The root is flushed after the unlink; otherwise a crash could bring the journal back and
// recovery would run a finished claim again.
ProfileStatus remove_journal(const ProfileStore& store) {
  ORBEL_TRY(remove_managed_file(*store.fs, join_path(store.root, kClaimJournalFile)));
  return sync_managed_directory(*store.fs, store.root);
}

// Phase 1: make the account profile A exist, building it in S from the source guest if needed;
// true when this call built it (and so rebased its database already).
ProfileResult<bool> place_account_profile(const ProfileStore& store, const ClaimJournal& journal,
                                          const std::string& account, const std::string& staging,
                                          const std::string& claimed) {
  core::Fs& fs = *store.fs;
  auto account_kind = ORBEL_TRY(probe_path(account));
  // The account name is only given to a finished staging tree, by the rename at the end of this
  // function, so an account directory that exists is never rebuilt. It only has to open for this
  // subject and carry the source guest's id.
  if (account_kind != core::FileKind::Missing) {
    auto opened = ORBEL_TRY(open_profile(account, journal.subject_hash));
    if (opened.profile_id != journal.source_profile_id) return std::unexpected(unrecoverable());
    return false;
  }
  auto staging_kind = ORBEL_TRY(probe_path(staging));
  if (staging_kind != core::FileKind::Missing) {
    // A staging directory left by an earlier run is used if it opens for this subject. If it does
    // not open, it is deleted and built afresh, since the guest still holds the data.
    // FilesystemUnsafe is the exception: it is passed on and nothing is deleted.
    auto opened = open_profile(staging, journal.subject_hash);
    if (opened) {
      if (opened->profile_id != journal.source_profile_id) return std::unexpected(unrecoverable());
    } else if (opened.error().kind == ProfileError::Kind::FilesystemUnsafe) {
      return std::unexpected(std::move(opened).error());
    } else
      ORBEL_TRY(remove_profile_tree(fs, staging));
  }
  // Asked again because the branch above may just have removed the directory. The answer also
  // decides the return value: a reused staging tree gives false, so the caller rebases it once
  // more.
  auto staged = ORBEL_TRY(managed_path_exists(staging));
  if (!staged) {
    auto guest = ORBEL_TRY(
        locate_source_guest_profile(store.profiles_directory, journal.source_profile_id, claimed));
    // The stored paths point into the live guest's location even when the source was already
    // set aside: that is where they were written.
    ORBEL_TRY(build_claimed_account_profile(
        fs, *store.clock, guest, staging,
        join_path(guest_path(store.profiles_directory), kSourcesDirectory),
        join_path(account, kSourcesDirectory), journal.source_profile_id, journal.subject_hash));
  }
  // This rename makes the account visible under its real name in one step. The flush of the parent
  // directory must follow, before the caller sets the guest aside.
  ORBEL_TRY(rename_managed_directory(fs, staging, account));
  ORBEL_TRY(sync_managed_directory(fs, store.profiles_directory));
  return !staged;
}

}  // namespace

// The name follows from the subject hash alone, so a later run finds what an earlier one was
// building. It sits beside the account directory, which keeps the final move a rename within one
// parent.
std::string claiming_account_path(std::string_view profiles_directory,
                                  std::string_view subject_hash) {
  return join_path(profiles_directory, ".account-" + std::string(subject_hash) + ".claiming");
}

std::string claimed_guest_path(std::string_view profiles_directory,
                               std::string_view source_profile_id) {
  return join_path(profiles_directory, ".guest-" + std::string(source_profile_id) + ".claimed");
}

ProfileResult<GuestTransitionOutcome> claim_guest_profile(const ProfileStore& store,
                                                          std::string_view subject_hash,
                                                          std::string_view claim_key) {
  auto lock = ORBEL_TRY(lock_profile_store(*store.fs, store.root));
  // Must come before the account is looked up: a pending claim may be about to create that
  // account, and the journal written below uses the same file name as the pending one.
  ORBEL_TRY(recover_profile_transitions(store));
  const std::string account = account_profile_path(store.profiles_directory, subject_hash);
  auto exists = ORBEL_TRY(managed_path_exists(account));
  if (exists) {
    auto opened = ORBEL_TRY(open_profile(account, subject_hash));
    auto receipt = ORBEL_TRY(read_claim_receipt(account, claim_key));
    // An account without a receipt for this key was not made by this claim, so the live guest's
    // data is not in it. The guest is left alone and the caller is told that a merge is needed.
    if (!receipt) {
      return std::unexpected(
          ProfileError::of_kind(ProfileError::Kind::AccountProfileMergeRequired));
    }
    if (receipt->source_profile_id != opened.profile_id) {
      return std::unexpected(
          ProfileError::metadata("claim receipt does not match account profile"));
    }
    auto guest = ORBEL_TRY(ensure_guest_profile(*store.fs, *store.clock, store.profiles_directory));
    return GuestTransitionOutcome{std::move(opened), std::move(guest), receipt->source_profile_id,
                                  true};
  }
  // Creates a guest if there is none, so the journal always has a real profile id to name as its
  // source.
  auto guest = ORBEL_TRY(ensure_guest_profile(*store.fs, *store.clock, store.profiles_directory));
  ClaimJournal journal{1, std::string(subject_hash), std::string(claim_key), guest.profile_id};
  // The journal goes to disk, and the root is flushed, before any profile directory changes. From
  // here on a crash leaves a record from which recovery can carry on.
  ORBEL_TRY(write_claim_journal(*store.fs, join_path(store.root, kClaimJournalFile), journal));
  ORBEL_TRY(sync_managed_directory(*store.fs, store.root));
  return advance_claim_transition(store, journal, false);
}

ProfileResult<GuestTransitionOutcome> advance_claim_transition(const ProfileStore& store,
                                                               const ClaimJournal& journal,
                                                               bool resumed) {
  // Checked before the paths are built, because the journal's hash and profile id become parts of
  // directory names that are later renamed and deleted.
  ORBEL_TRY(validate_claim_journal(journal));
  core::Fs& fs = *store.fs;
  const std::string& profiles = store.profiles_directory;
  const std::string account = account_profile_path(profiles, journal.subject_hash);
  const std::string staging = claiming_account_path(profiles, journal.subject_hash);
  const std::string claimed = claimed_guest_path(profiles, journal.source_profile_id);

  const bool built = ORBEL_TRY(place_account_profile(store, journal, account, staging, claimed));

  auto profile = ORBEL_TRY(open_profile(account, journal.subject_hash));
  // A profile built by an earlier run may have stopped after its manifest but before its rebase
  // committed: rebasing again (it prepares the database first) repairs it. One built just now
  // was rebased in its build.
  if (!built) {
    ORBEL_TRY(rebase_profile_database_sources(profile.database_path,
                                              join_path(guest_path(profiles), kSourcesDirectory),
                                              profile.sources_directory, true, *store.clock));
  }
  // The guest is moved only once the account has opened and its stored paths are rebased. If
  // anything above fails, the guest is still in its usual place.
  ORBEL_TRY(
      retire_source_guest_profile(fs, *store.clock, profiles, journal.source_profile_id, claimed));
  auto fresh = ORBEL_TRY(ensure_guest_profile(fs, *store.clock, profiles));
  // The fresh guest must not share the source's id, because the id is how later steps tell the
  // claimed guest from its replacement.
  if (fresh.profile_id == journal.source_profile_id) return std::unexpected(unrecoverable());
  // Written while the set-aside guest and the journal still exist. If the run stops after this
  // line, the next one repeats the remaining clean-up and writes the same receipt.
  ORBEL_TRY(write_claim_receipt(fs, account,
                                ClaimReceipt{1, journal.claim_key, journal.source_profile_id}));
  // The directory may be gone already if an earlier run deleted it and stopped before removing the
  // journal.
  auto leftover = ORBEL_TRY(managed_path_exists(claimed));
  if (leftover) {
    ORBEL_TRY(remove_profile_tree(fs, claimed));
    ORBEL_TRY(sync_managed_directory(fs, profiles));
  }
  // Comes last, since the journal is what makes recovery run this function again.
  ORBEL_TRY(remove_journal(store));
  return GuestTransitionOutcome{std::move(profile), std::move(fresh), journal.source_profile_id,
                                resumed};
}

ProfileResult<std::string> locate_source_guest_profile(const std::string& profiles_directory,
                                                       std::string_view source_profile_id,
                                                       const std::string& claimed_path) {
  const std::string guest = guest_path(profiles_directory);
  auto live = ORBEL_TRY(managed_path_exists(guest));
  if (live) {
    auto opened = ORBEL_TRY(open_profile(guest, std::nullopt));
    // A different live guest is no error here: it may be the fresh one that has already taken the
    // source's place, so the search goes on to the set-aside directory.
    if (opened.profile_id == source_profile_id) return guest;
  }
  auto set_aside = ORBEL_TRY(managed_path_exists(claimed_path));
  if (!set_aside) return std::unexpected(unrecoverable());
  auto opened = ORBEL_TRY(open_profile(claimed_path, std::nullopt));
  if (opened.profile_id != source_profile_id) return std::unexpected(unrecoverable());
  return claimed_path;
}

ProfileStatus build_claimed_account_profile(core::Fs& fs, const core::Clock& clock,
                                            const std::string& guest, const std::string& staging,
                                            const std::string& old_sources,
                                            const std::string& new_sources,
                                            std::string_view source_profile_id,
                                            std::string_view subject_hash) {
  // Refused before the staging directory is created, so a bad hash leaves nothing behind.
  if (!is_lowercase_sha256_hex(subject_hash)) {
    return std::unexpected(ProfileError::metadata(kExpectedSha256));
  }
  auto source = ORBEL_TRY(open_profile(guest, std::nullopt));
  if (source.profile_id != source_profile_id) return std::unexpected(unrecoverable());
  ORBEL_TRY(create_managed_directory(fs, staging));
  ORBEL_TRY(copy_profile_tree(fs, guest, staging, 0));
  StoredProfileManifest manifest{1, std::string(source_profile_id), ProfileKind::Account,
                                 std::string(subject_hash), std::nullopt};
  // Written after the whole tree is copied, so a staging directory that has a manifest also has
  // all the copied files. Writing it earlier would let a half-copied tree pass for a complete one.
  ORBEL_TRY(write_profile_manifest(fs, join_path(staging, kProfileManifestFile), manifest));
  ORBEL_TRY(sync_managed_directory(fs, staging));
  auto built = ORBEL_TRY(open_profile(staging, subject_hash));
  // The database is opened inside staging, but its paths are rewritten to `new_sources`, which the
  // claim sets to the account's final location. They become valid once staging is renamed.
  return rebase_profile_database_sources(built.database_path, old_sources, new_sources, true,
                                         clock);
}

ProfileStatus copy_profile_tree(core::Fs& fs, const std::string& source,
                                const std::string& destination, std::uint32_t depth) {
  // With a limit of 64, the call at depth 64 still copies its files and the one at depth 65 fails.
  // The caller has already created the empty target for that last level.
  if (depth > kMaxProfileNesting) {
    return std::unexpected(ProfileError::filesystem_unsafe(kNestingTooDeep));
  }
  ORBEL_TRY(require_managed_directory(source));
  ORBEL_TRY(require_managed_directory(destination));
  auto entries = ORBEL_TRY(list_profile_entries(source));
  for (const ProfileEntry& entry : entries) {
    // Skipped at the top level only; a deeper entry with the same name is copied like any other.
    if (depth == 0 && (entry.name == kProfileManifestFile || entry.name == kClaimReceiptsDirectory)) {
      continue;
    }
    if (entry.is_symbolic_link) {
      return std::unexpected(ProfileError::filesystem_unsafe(kLinksNotAllowed));
    }
    const std::string target = join_path(destination, entry.name);
    if (entry.is_directory) {
      ORBEL_TRY(create_managed_directory(fs, target));
      ORBEL_TRY(copy_profile_tree(fs, entry.path, target, depth + 1));
      // Each subdirectory is flushed once its contents are in place. The top directory is left to
      // the caller, which still has the manifest to add.
      ORBEL_TRY(sync_managed_directory(fs, target));
      continue;
    }
    // SQLite rebuilds the shared-memory index; the write-ahead log holds data and is copied.
    if (depth == 0 && entry.name == "workspace.sqlite3-shm") continue;
    ORBEL_TRY(copy_managed_file(fs, entry.path, target));
  }
  return {};
}

ProfileStatus retire_source_guest_profile(core::Fs& fs, const core::Clock& clock,
                                          const std::string& profiles_directory,
                                          std::string_view source_profile_id,
                                          const std::string& claimed_path) {
  const std::string guest = guest_path(profiles_directory);
  auto ensure = [&]() -> ProfileStatus {
    ORBEL_TRY(ensure_guest_profile(fs, clock, profiles_directory));
    return {};
  };
  auto live = ORBEL_TRY(managed_path_exists(guest));
  if (!live) return ensure();
  auto opened = ORBEL_TRY(open_profile(guest, std::nullopt));
  // Another id means that the source was already replaced by an earlier run, so this guest must
  // not be moved.
  if (opened.profile_id != source_profile_id) return ensure();
  auto set_aside = ORBEL_TRY(managed_path_exists(claimed_path));
  if (set_aside) return std::unexpected(unrecoverable());
  // The rename frees the guest name, so the fresh guest can only be created after it. A stop
  // between the two leaves no live guest, which the first check above handles on the next run.
  ORBEL_TRY(rename_managed_directory(fs, guest, claimed_path));
  ORBEL_TRY(sync_managed_directory(fs, profiles_directory));
  return ensure();
}

}  // namespace orbel::desktop::workspace_profiles
