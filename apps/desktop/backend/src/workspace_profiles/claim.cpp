// The claim transition: guest profile -> account profile, then a fresh guest.

#include "workspace_profiles/claim_internal.hpp"

#include "workspace_profiles/guest_merge_internal.hpp"
#include "workspace_profiles/managed_access_internal.hpp"
#include "workspace_profiles/rotation_internal.hpp"

namespace orbel::desktop::workspace_profiles {

namespace {

ProfileError unrecoverable() { return ProfileError::of_kind(ProfileError::Kind::ClaimUnrecoverable); }

std::string guest_path(std::string_view profiles_directory) {
  return join_path(profiles_directory, kGuestDirectory);
}

ProfileStatus remove_journal(const ProfileStore& store) {
  if (auto ok = remove_managed_file(*store.fs, join_path(store.root, kClaimJournalFile)); !ok) {
    return ok;
  }
  return sync_managed_directory(*store.fs, store.root);
}

// Phase 1: make the account profile A exist, building it in S from the source guest if needed.
ProfileStatus place_account_profile(const ProfileStore& store, const ClaimJournal& journal,
                                    const std::string& account, const std::string& staging,
                                    const std::string& claimed) {
  core::Fs& fs = *store.fs;
  auto account_kind = probe_path(account);
  if (!account_kind) return std::unexpected(std::move(account_kind).error());
  if (*account_kind != core::FileKind::Missing) {
    auto opened = open_profile(account, journal.subject_hash);
    if (!opened) return std::unexpected(std::move(opened).error());
    if (opened->profile_id != journal.source_profile_id) return std::unexpected(unrecoverable());
    return {};
  }
  auto staging_kind = probe_path(staging);
  if (!staging_kind) return std::unexpected(std::move(staging_kind).error());
  if (*staging_kind != core::FileKind::Missing) {
    auto opened = open_profile(staging, journal.subject_hash);
    if (opened) {
      if (opened->profile_id != journal.source_profile_id) return std::unexpected(unrecoverable());
    } else if (opened.error().kind == ProfileError::Kind::FilesystemUnsafe) {
      return std::unexpected(std::move(opened).error());
    } else if (auto removed = remove_profile_tree(fs, staging); !removed) {
      return removed;
    }
  }
  auto staged = managed_path_exists(staging);
  if (!staged) return std::unexpected(std::move(staged).error());
  if (!*staged) {
    auto guest = locate_source_guest_profile(store.profiles_directory, journal.source_profile_id,
                                             claimed);
    if (!guest) return std::unexpected(std::move(guest).error());
    // The stored paths point into the live guest's location even when the source was already
    // set aside: that is where they were written.
    auto built = build_claimed_account_profile(
        fs, *store.clock, *guest, staging,
        join_path(guest_path(store.profiles_directory), kSourcesDirectory),
        join_path(account, kSourcesDirectory), journal.source_profile_id, journal.subject_hash);
    if (!built) return built;
  }
  if (auto ok = rename_managed_directory(fs, staging, account); !ok) return ok;
  return sync_managed_directory(fs, store.profiles_directory);
}

}  // namespace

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
  auto lock = lock_profile_store(*store.fs, store.root);
  if (!lock) return std::unexpected(std::move(lock).error());
  if (auto ok = recover_profile_transitions(store); !ok) return std::unexpected(ok.error());
  const std::string account = account_profile_path(store.profiles_directory, subject_hash);
  auto exists = managed_path_exists(account);
  if (!exists) return std::unexpected(std::move(exists).error());
  if (*exists) {
    auto opened = open_profile(account, subject_hash);
    if (!opened) return std::unexpected(std::move(opened).error());
    auto receipt = read_claim_receipt(account, claim_key);
    if (!receipt) return std::unexpected(std::move(receipt).error());
    if (!*receipt) {
      return std::unexpected(
          ProfileError::of_kind(ProfileError::Kind::AccountProfileMergeRequired));
    }
    if ((*receipt)->source_profile_id != opened->profile_id) {
      return std::unexpected(
          ProfileError::metadata("claim receipt does not match account profile"));
    }
    auto guest = ensure_guest_profile(*store.fs, *store.clock, store.profiles_directory);
    if (!guest) return std::unexpected(std::move(guest).error());
    return GuestTransitionOutcome{std::move(*opened), std::move(*guest),
                                  (*receipt)->source_profile_id, true};
  }
  auto guest = ensure_guest_profile(*store.fs, *store.clock, store.profiles_directory);
  if (!guest) return std::unexpected(std::move(guest).error());
  ClaimJournal journal{1, std::string(subject_hash), std::string(claim_key), guest->profile_id};
  if (auto ok = write_claim_journal(*store.fs, join_path(store.root, kClaimJournalFile), journal);
      !ok) {
    return std::unexpected(std::move(ok).error());
  }
  if (auto ok = sync_managed_directory(*store.fs, store.root); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  return advance_claim_transition(store, journal, false);
}

ProfileResult<GuestTransitionOutcome> advance_claim_transition(const ProfileStore& store,
                                                               const ClaimJournal& journal,
                                                               bool resumed) {
  if (auto ok = validate_claim_journal(journal); !ok) return std::unexpected(ok.error());
  core::Fs& fs = *store.fs;
  const std::string& profiles = store.profiles_directory;
  const std::string account = account_profile_path(profiles, journal.subject_hash);
  const std::string staging = claiming_account_path(profiles, journal.subject_hash);
  const std::string claimed = claimed_guest_path(profiles, journal.source_profile_id);

  if (auto ok = place_account_profile(store, journal, account, staging, claimed); !ok) {
    return std::unexpected(std::move(ok).error());
  }

  auto profile = open_profile(account, journal.subject_hash);
  if (!profile) return std::unexpected(std::move(profile).error());
  // Rebasing again (it prepares the database first) is a no-op for a profile built in one go,
  // and repairs one whose build stopped after its manifest but before its rebase committed.
  if (auto ok = rebase_profile_database_sources(profile->database_path,
                                                join_path(guest_path(profiles), kSourcesDirectory),
                                                profile->sources_directory, true, *store.clock);
      !ok) {
    return std::unexpected(std::move(ok).error());
  }
  if (auto ok = retire_source_guest_profile(fs, *store.clock, profiles, journal.source_profile_id,
                                            claimed);
      !ok) {
    return std::unexpected(std::move(ok).error());
  }
  auto fresh = ensure_guest_profile(fs, *store.clock, profiles);
  if (!fresh) return std::unexpected(std::move(fresh).error());
  if (fresh->profile_id == journal.source_profile_id) return std::unexpected(unrecoverable());
  if (auto ok = write_claim_receipt(fs, account,
                                    ClaimReceipt{1, journal.claim_key, journal.source_profile_id});
      !ok) {
    return std::unexpected(std::move(ok).error());
  }
  auto leftover = managed_path_exists(claimed);
  if (!leftover) return std::unexpected(std::move(leftover).error());
  if (*leftover) {
    if (auto ok = remove_profile_tree(fs, claimed); !ok) return std::unexpected(ok.error());
    if (auto ok = sync_managed_directory(fs, profiles); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = remove_journal(store); !ok) return std::unexpected(std::move(ok).error());
  return GuestTransitionOutcome{std::move(*profile), std::move(*fresh), journal.source_profile_id,
                                resumed};
}

ProfileResult<std::string> locate_source_guest_profile(const std::string& profiles_directory,
                                                       std::string_view source_profile_id,
                                                       const std::string& claimed_path) {
  const std::string guest = guest_path(profiles_directory);
  auto live = managed_path_exists(guest);
  if (!live) return std::unexpected(std::move(live).error());
  if (*live) {
    auto opened = open_profile(guest, std::nullopt);
    if (!opened) return std::unexpected(std::move(opened).error());
    if (opened->profile_id == source_profile_id) return guest;
  }
  auto set_aside = managed_path_exists(claimed_path);
  if (!set_aside) return std::unexpected(std::move(set_aside).error());
  if (!*set_aside) return std::unexpected(unrecoverable());
  auto opened = open_profile(claimed_path, std::nullopt);
  if (!opened) return std::unexpected(std::move(opened).error());
  if (opened->profile_id != source_profile_id) return std::unexpected(unrecoverable());
  return claimed_path;
}

ProfileStatus build_claimed_account_profile(core::Fs& fs, const core::Clock& clock,
                                            const std::string& guest, const std::string& staging,
                                            const std::string& old_sources,
                                            const std::string& new_sources,
                                            std::string_view source_profile_id,
                                            std::string_view subject_hash) {
  if (!is_lowercase_sha256_hex(subject_hash)) {
    return std::unexpected(ProfileError::metadata(kExpectedSha256));
  }
  auto source = open_profile(guest, std::nullopt);
  if (!source) return std::unexpected(std::move(source).error());
  if (source->profile_id != source_profile_id) return std::unexpected(unrecoverable());
  if (auto ok = create_managed_directory(fs, staging); !ok) return ok;
  if (auto ok = copy_profile_tree(fs, guest, staging, 0); !ok) return ok;
  StoredProfileManifest manifest{1, std::string(source_profile_id), ProfileKind::Account,
                                 std::string(subject_hash), std::nullopt};
  if (auto ok = write_profile_manifest(fs, join_path(staging, kProfileManifestFile), manifest);
      !ok) {
    return ok;
  }
  if (auto ok = sync_managed_directory(fs, staging); !ok) return ok;
  auto built = open_profile(staging, subject_hash);
  if (!built) return std::unexpected(std::move(built).error());
  return rebase_profile_database_sources(built->database_path, old_sources, new_sources, true,
                                         clock);
}

ProfileStatus copy_profile_tree(core::Fs& fs, const std::string& source,
                                const std::string& destination, std::uint32_t depth) {
  if (depth > kMaxProfileNesting) {
    return std::unexpected(ProfileError::filesystem_unsafe(kNestingTooDeep));
  }
  if (auto ok = require_managed_directory(source); !ok) return ok;
  if (auto ok = require_managed_directory(destination); !ok) return ok;
  auto entries = list_profile_entries(source);
  if (!entries) return std::unexpected(std::move(entries).error());
  for (const ProfileEntry& entry : *entries) {
    if (depth == 0 && (entry.name == kProfileManifestFile || entry.name == kClaimReceiptsDirectory)) {
      continue;
    }
    if (entry.is_symbolic_link) {
      return std::unexpected(ProfileError::filesystem_unsafe(kLinksNotAllowed));
    }
    const std::string target = join_path(destination, entry.name);
    if (entry.is_directory) {
      if (auto ok = create_managed_directory(fs, target); !ok) return ok;
      if (auto ok = copy_profile_tree(fs, entry.path, target, depth + 1); !ok) return ok;
      if (auto ok = sync_managed_directory(fs, target); !ok) return ok;
      continue;
    }
    // SQLite rebuilds the shared-memory index; the write-ahead log holds data and is copied.
    if (depth == 0 && entry.name == "workspace.sqlite3-shm") continue;
    if (auto ok = copy_managed_file(fs, entry.path, target); !ok) return ok;
  }
  return {};
}

ProfileStatus retire_source_guest_profile(core::Fs& fs, const core::Clock& clock,
                                          const std::string& profiles_directory,
                                          std::string_view source_profile_id,
                                          const std::string& claimed_path) {
  const std::string guest = guest_path(profiles_directory);
  auto ensure = [&]() -> ProfileStatus {
    auto created = ensure_guest_profile(fs, clock, profiles_directory);
    if (!created) return std::unexpected(std::move(created).error());
    return {};
  };
  auto live = managed_path_exists(guest);
  if (!live) return std::unexpected(std::move(live).error());
  if (!*live) return ensure();
  auto opened = open_profile(guest, std::nullopt);
  if (!opened) return std::unexpected(std::move(opened).error());
  if (opened->profile_id != source_profile_id) return ensure();
  auto set_aside = managed_path_exists(claimed_path);
  if (!set_aside) return std::unexpected(std::move(set_aside).error());
  if (*set_aside) return std::unexpected(unrecoverable());
  if (auto ok = rename_managed_directory(fs, guest, claimed_path); !ok) return ok;
  if (auto ok = sync_managed_directory(fs, profiles_directory); !ok) return ok;
  return ensure();
}

}  // namespace orbel::desktop::workspace_profiles
