// Legacy workspace recovery.

#include "workspace_profiles/legacy_recovery_internal.hpp"

#include "orbel/core/base/ids.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/workspace/guest_claim.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "workspace_profiles/guest_merge_internal.hpp"
#include "workspace_profiles/managed_access_internal.hpp"

namespace orbel::desktop::workspace_profiles {

namespace {

// Bounds the copy loop when the legacy files keep changing; after the third attempt the rest waits
// for a later call.
constexpr int kMaxMergeAttempts = 3;
// SQLite looks for both beside the database under its name, and either may hold content the main
// file needs. The "-shm" file is left out because SQLite rebuilds it from the WAL.
constexpr std::string_view kLegacyCompanionSuffixes[] = {"-wal", "-journal"};

StoredProfileManifest legacy_manifest(const std::string& fingerprint) {
  return StoredProfileManifest{1, core::new_uuid_v7_string(), ProfileKind::Guest, std::nullopt,
                               fingerprint};
}

// The legacy paths lie in the store root, the rest in the profiles directory. `guest_migrating`
// and `recovering` are staging places that may hold a half-built profile after an interruption;
// `recovered` is the parent of the filed copies.
struct Places {
  std::string legacy_database;
  std::string legacy_sources;
  std::string guest;
  std::string guest_migrating;
  std::string recovering;
  std::string recovered;
};

Places places_of(const ProfileStore& store) {
  const std::string& profiles = store.profiles_directory;
  return Places{join_path(store.root, kLegacyDatabaseFile),
                join_path(store.root, kSourcesDirectory),
                join_path(profiles, kGuestDirectory),
                join_path(profiles, kGuestMigratingDirectory),
                join_path(profiles, kLegacyRecoveringDirectory),
                join_path(profiles, kLegacyRecoveredDirectory)};
}

ProfileResult<bool> present(const std::string& path) {
  auto kind = ORBEL_TRY(probe_path(path));
  return kind != core::FileKind::Missing;
}

// The copy's workspace as a bundle labelled with the copy's own profile id, so that it never
// carries the id of the workspace it is imported into (a guest built from the same legacy
// database has the legacy workspace's id too).
void relabel(storage::WorkspaceSnapshotBundle& bundle, const std::string& id) {
  // Record ids stay as they are, so stored file names and the id-to-path maps still match.
  bundle.snapshot.source_workspace_id = id;
  for (auto& notebook : bundle.snapshot.notebooks) notebook.workspace_id = id;
  for (auto& document : bundle.snapshot.documents) document.workspace_id = id;
  for (auto& source : bundle.sources) source.source.workspace_id = id;
  for (auto& attachment : bundle.attachments) attachment.workspace_id = id;
}

// Steps 2.1 to 2.7 of merging a copy: what its receipt is to record.
LegacyRecoveryDisposition run_copy_merge(const ProfileStore& store, const std::string& copy,
                                         const WorkspaceProfile& target) {
  constexpr auto kUnreadable = LegacyRecoveryDisposition::PreservedUnreadable;
  const Places at = places_of(store);
  const std::string copy_sources = join_path(copy, kSourcesDirectory);
  // The copied rows may still name the legacy directory, or the staging directory the copy lay in
  // before it was filed. Rows already naming `copy_sources` are left alone, so a repeated run gets
  // through.
  const std::string former[] = {at.legacy_sources, join_path(at.recovering, kSourcesDirectory)};
  // Comes before the profile is read because it also migrates the database, and because the file
  // merge refuses a record whose path is not directly in `copy_sources`.
  if (!rebase_profile_database(join_path(copy, kWorkspaceDatabaseFile), former, copy_sources, false,
                               *store.clock)) {
    return kUnreadable;
  }
  auto profile = open_profile(copy, std::nullopt);
  if (!profile) return kUnreadable;
  std::optional<storage::WorkspaceSnapshotBundle> bundle;
  {
    auto repository = storage::open_workspace_database(profile->database_path, false, *store.clock);
    if (!repository) return kUnreadable;
    auto retained = storage::retain_merged_guest_claim(*repository);
    if (!retained) return kUnreadable;
    bundle = std::move(*retained).release();  // relabelled below, so no longer the checked one
  }
  // Has to precede the loop, which copies the records out with their workspace ids.
  relabel(*bundle, profile->profile_id);
  std::vector<storage::SourceFile> sources;
  for (const auto& s : bundle->sources) sources.push_back(s.source);
  auto source_set =
      merge_guest_source_files(*store.fs, copy_sources, target.sources_directory, sources);
  if (!source_set) return kUnreadable;
  auto attachment_set = merge_guest_attachments(*store.fs, copy_sources, target.sources_directory,
                                                bundle->attachments);
  if (!attachment_set) {
    release_staged_files(*source_set);
    return kUnreadable;
  }
  // Stands unless the import says otherwise: a target that cannot be opened and an import error
  // other than AlreadyExists are both recorded as unreadable.
  LegacyRecoveryDisposition disposition = kUnreadable;
  {
    auto repository = storage::open_workspace_database(target.database_path, false, *store.clock);
    if (repository) {
      auto imported = storage::import_claimed_guest_bundle(
          *repository, *bundle, source_set->stored_paths, attachment_set->stored_paths);
      if (imported) {
        source_set->keep();
        attachment_set->keep();
        disposition = LegacyRecoveryDisposition::Merged;
      } else if (imported.error().kind == storage::StorageError::Kind::AlreadyExists) {
        disposition = LegacyRecoveryDisposition::PreservedConflict;
      }
    }
  }
  release_staged_files(*attachment_set);
  release_staged_files(*source_set);
  return disposition;
}

// Whether the legacy content of `fingerprint` already went into `target` through a copy.
bool merged_by_a_copy(const std::vector<std::string>& copies, const std::string& fingerprint,
                      const WorkspaceProfile& target) {
  // The disposition is not examined, so a copy preserved as unreadable or conflicting counts as
  // well and the same content is not copied again on each call. Copies with an unreadable manifest
  // or receipt do not count.
  for (const std::string& copy : copies) {
    auto manifest = read_profile_manifest(copy);
    if (!manifest || manifest->legacy_database_hash != fingerprint) continue;
    auto receipt = read_copy_recovery_receipt(copy);
    if (receipt && *receipt && (*receipt)->legacy_workspace_fingerprint == fingerprint &&
        (*receipt)->target_profile_id == target.profile_id) {
      return true;
    }
  }
  return false;
}

// Moves the staged copy under .legacy-recovered; false when a step failed.
std::optional<std::string> file_staged_copy(const ProfileStore& store,
                                            const StoredProfileManifest& manifest) {
  core::Fs& fs = *store.fs;
  const Places at = places_of(store);
  auto existed = present(at.recovered);
  if (!existed) return std::nullopt;
  if (!ensure_managed_directory(fs, at.recovered)) return std::nullopt;
  if (!*existed && !sync_managed_directory(fs, store.profiles_directory)) return std::nullopt;
  const std::string base = *manifest.legacy_database_hash + "-" + manifest.profile_id;
  std::string name = base;
  // A taken name gets a fresh UUID added to `base`, not to the last try: with "f-p" taken the next
  // try is "f-p-{uuid}", and a further one replaces that UUID.
  for (;;) {
    auto taken = present(join_path(at.recovered, name));
    if (!taken) return std::nullopt;
    if (!*taken) break;
    name = base + "-" + core::new_uuid_v7_string();
  }
  const std::string filed = join_path(at.recovered, name);
  // The rename changes both directories, so both are flushed. If a flush fails, the copy is
  // already in its new place without a receipt, and the next merge call picks it up from there.
  if (!rename_managed_directory(fs, at.recovering, filed) ||
      !sync_managed_directory(fs, at.recovered) ||
      !sync_managed_directory(fs, store.profiles_directory)) {
    return std::nullopt;
  }
  return filed;
}

}  // namespace

// An empty result means no receipt yet, so the copy still has to be merged; a receipt that exists
// but cannot be read is an error instead.
ProfileResult<std::optional<LegacyRecoveryReceipt>> read_copy_recovery_receipt(
    const std::string& directory) {
  const std::string path = join_path(directory, kLegacyRecoveryReceiptFile);
  auto exists = ORBEL_TRY(present(path));
  if (!exists) return std::optional<LegacyRecoveryReceipt>();
  auto receipt = ORBEL_TRY(read_legacy_recovery_receipt(path));
  return std::optional<LegacyRecoveryReceipt>(std::move(receipt));
}

ProfileResult<std::vector<std::string>> list_recovered_legacy_profiles(
    const std::string& profiles_directory) {
  const std::string recovered = join_path(profiles_directory, kLegacyRecoveredDirectory);
  auto exists = ORBEL_TRY(present(recovered));
  if (!exists) return std::vector<std::string>();
  auto entries = ORBEL_TRY(list_profile_entries(recovered));
  std::vector<std::string> copies;
  for (const ProfileEntry& entry : entries) {
    if (entry.is_directory && !entry.is_symbolic_link) copies.push_back(entry.path);
  }
  return copies;
}

// Empty when there is no legacy database, even if a sources directory exists. Any change to the
// stored bytes gives another value, including a checkpoint that moves the same rows out of the
// "-wal" file.
ProfileResult<std::optional<std::string>> legacy_workspace_fingerprint(const std::string& root) {
  const std::string database = join_path(root, kLegacyDatabaseFile);
  auto kind = ORBEL_TRY(probe_path(database));
  if (kind == core::FileKind::Missing) return std::optional<std::string>();
  ORBEL_TRY(require_managed_file(database));
  core::Sha256 state;
  // The length 30 takes in the 29 characters and the NUL after them. These bytes and the order of
  // the fields below must stay as they are, or fingerprints in existing manifests and receipts no
  // longer match.
  state.update(std::string_view("kez-orbel-legacy-workspace-v1\0", 30));
  const std::string names[] = {std::string(kLegacyDatabaseFile),
                               std::string(kLegacyDatabaseFile) + "-wal",
                               std::string(kLegacyDatabaseFile) + "-journal"};
  for (const std::string& name : names) {
    const std::string path = join_path(root, name);
    auto exists = ORBEL_TRY(present(path));
    if (!exists) {
      fingerprint_field(state, 'm', name);
    } else {
      ORBEL_TRY(fingerprint_file(state, name, path));
    }
  }
  const std::string sources = join_path(root, kSourcesDirectory);
  auto exists = ORBEL_TRY(present(sources));
  if (!exists) {
    fingerprint_field(state, 'm', kSourcesDirectory);
  } else {
    ORBEL_TRY(fingerprint_source_tree(state, sources));
  }
  return std::optional<std::string>(digest_hex(state.finish()));
}

ProfileStatus build_legacy_profile(core::Fs& fs, const std::string& root,
                                   const std::string& directory,
                                   const StoredProfileManifest& manifest) {
  ORBEL_TRY(validate_profile_manifest(manifest));
  ORBEL_TRY(create_managed_directory(fs, directory));
  const std::string legacy = join_path(root, kLegacyDatabaseFile);
  const std::string database = join_path(directory, kWorkspaceDatabaseFile);
  ORBEL_TRY(copy_managed_file(fs, legacy, database));
  for (std::string_view suffix : kLegacyCompanionSuffixes) {
    // The copy takes the new database's name plus the same suffix, or SQLite would not find it.
    const std::string companion = legacy + std::string(suffix);
    auto exists = ORBEL_TRY(present(companion));
    if (!exists) continue;
    ORBEL_TRY(copy_managed_file(fs, companion, database + std::string(suffix)));
  }
  const std::string legacy_sources = join_path(root, kSourcesDirectory);
  const std::string sources = join_path(directory, kSourcesDirectory);
  auto has_sources = ORBEL_TRY(present(legacy_sources));
  if (!has_sources) {
    ORBEL_TRY(ensure_managed_directory(fs, sources));
  } else
    ORBEL_TRY(copy_source_tree(fs, legacy_sources, sources));
  // Written last: a directory whose manifest reads back had its database and sources copied in
  // full, and `merge_legacy_workspace_into_profile` relies on that to tell a finished copy from a
  // broken-off one.
  ORBEL_TRY(write_profile_manifest(fs, join_path(directory, kProfileManifestFile), manifest));
  ORBEL_TRY(sync_managed_directory(fs, directory));
  return sync_managed_directory(fs, core::parent_of(directory));
}

ProfileStatus merge_recovered_legacy_profile(const ProfileStore& store, const std::string& copy,
                                             const std::string& hash,
                                             const WorkspaceProfile& target) {
  auto receipt = ORBEL_TRY(read_copy_recovery_receipt(copy));
  if (receipt) return {};
  // A copy gets one receipt whatever the outcome, so a failed merge is not tried again. Written
  // before the merge, the receipt would mark an interrupted copy as done with nothing imported.
  const LegacyRecoveryDisposition disposition = run_copy_merge(store, copy, target);
  return write_legacy_recovery_receipt(
      *store.fs, join_path(copy, kLegacyRecoveryReceiptFile),
      LegacyRecoveryReceipt{1, hash, target.profile_id, disposition});
}

// Best effort: apart from a failed probe of the staging directory, failures here return success
// and leave the work to a later call.
ProfileStatus merge_legacy_workspace_into_profile(const ProfileStore& store,
                                                  const WorkspaceProfile& target) {
  core::Fs& fs = *store.fs;
  const Places at = places_of(store);
  if (auto copies = list_recovered_legacy_profiles(store.profiles_directory)) {
    for (const std::string& copy : *copies) {
      auto manifest = read_profile_manifest(copy);
      if (!manifest || !manifest->legacy_database_hash) continue;
      auto receipt = read_copy_recovery_receipt(copy);
      if (!receipt || *receipt) continue;
      (void)merge_recovered_legacy_profile(store, copy, *manifest->legacy_database_hash, target);
    }
  }
  for (int attempt = 0; attempt < kMaxMergeAttempts; ++attempt) {
    auto staged = ORBEL_TRY(present(at.recovering));
    std::optional<StoredProfileManifest> manifest;
    if (staged) {
      auto read = read_profile_manifest(at.recovering);
      // Without a readable manifest the build counts as broken off; the legacy files are still in
      // place, so the copy is dropped and made anew in the next attempt.
      if (!read) {
        if (!remove_profile_tree_if_present(fs, at.recovering)) return {};
        continue;
      }
      manifest = std::move(*read);
    } else {
      auto fingerprint = legacy_workspace_fingerprint(store.root);
      if (!fingerprint || !*fingerprint) return {};
      auto own = read_profile_manifest(target.directory);
      if (own && own->legacy_database_hash == **fingerprint) return {};
      if (auto copies = list_recovered_legacy_profiles(store.profiles_directory)) {
        if (merged_by_a_copy(*copies, **fingerprint, target)) return {};
      }
      StoredProfileManifest fresh = legacy_manifest(**fingerprint);
      if (!build_legacy_profile(fs, store.root, at.recovering, fresh)) {
        (void)remove_profile_tree_if_present(fs, at.recovering);
        return {};
      }
      auto again = legacy_workspace_fingerprint(store.root);
      if (!again || !*again || **again != **fingerprint) {
        // The legacy files changed while they were copied: this copy may be torn.
        if (!remove_profile_tree_if_present(fs, at.recovering)) return {};
        continue;
      }
      manifest = std::move(fresh);
    }
    // The hash goes into the filed name and the receipt, so a staged copy without one cannot be
    // used.
    if (!manifest->legacy_database_hash) {
      (void)remove_profile_tree_if_present(fs, at.recovering);
      return {};
    }
    // Filing comes before merging: it frees the staging place for the next attempt and lets the
    // loop above find an interrupted merge again.
    auto filed = file_staged_copy(store, *manifest);
    if (!filed) return {};
    (void)merge_recovered_legacy_profile(store, *filed, *manifest->legacy_database_hash, target);
    // A copy staged by an earlier run may be older than the legacy files: with A staged and B now
    // in place, this round merges A, the comparison fails and the next round copies B.
    auto after = legacy_workspace_fingerprint(store.root);
    if (!after || !*after || **after == *manifest->legacy_database_hash) return {};
  }
  return {};
}

ProfileStatus recover_legacy_workspace(const ProfileStore& store) {
  core::Fs& fs = *store.fs;
  const Places at = places_of(store);
  auto legacy = ORBEL_TRY(present(at.legacy_database));
  auto guest = ORBEL_TRY(present(at.guest));

  if (guest) {
    auto target = ORBEL_TRY(open_profile(at.guest, std::nullopt));
    // Without the legacy database there may still be a staged copy to file, or a filed one that
    // has no receipt yet.
    bool merge = legacy;
    if (!merge) {
      auto staged = ORBEL_TRY(present(at.recovering));
      merge = staged;
    }
    if (!merge) {
      auto recovered = ORBEL_TRY(managed_path_exists(at.recovered));
      merge = recovered;
    }
    if (merge) {
      ORBEL_TRY(merge_legacy_workspace_into_profile(store, target));
    }
    auto leftover = ORBEL_TRY(present(at.guest_migrating));
    if (leftover) return remove_profile_tree_if_present(fs, at.guest_migrating);
    return {};
  }

  auto staged = ORBEL_TRY(present(at.recovering));
  if (staged) {
    return std::unexpected(ProfileError::of_kind(ProfileError::Kind::LegacyProfileConflict));
  }
  bool built = false;
  auto migrating = ORBEL_TRY(managed_path_exists(at.guest_migrating));
  if (migrating) {
    auto opened = open_profile(at.guest_migrating, std::nullopt);
    // An earlier run got as far as a profile that opens, so it is used even if the legacy database
    // has gone since. An unsafe path is reported and left in place; anything else that does not
    // open is removed and built again.
    if (opened) {
      built = true;
    } else if (opened.error().kind == ProfileError::Kind::FilesystemUnsafe) {
      return std::unexpected(std::move(opened).error());
    } else
      ORBEL_TRY(remove_profile_tree(fs, at.guest_migrating));
  }
  if (!built) {
    if (!legacy) return {};
    ORBEL_TRY(require_managed_file(at.legacy_database));
    auto fingerprint = ORBEL_TRY(legacy_workspace_fingerprint(store.root));
    if (!fingerprint) {
      return std::unexpected(ProfileError::of_kind(ProfileError::Kind::LegacyWorkspaceChanged));
    }
    ORBEL_TRY(
        build_legacy_profile(fs, store.root, at.guest_migrating, legacy_manifest(*fingerprint)));
  }
  // The rows are set to the guest's final directory while the files still lie in the staging one;
  // the rename below makes them true. If interrupted in between, the next run reopens the staged
  // profile and repeats the rebase without effect.
  const std::string former[] = {at.legacy_sources};
  ORBEL_TRY(rebase_profile_database(join_path(at.guest_migrating, kWorkspaceDatabaseFile), former,
                                    join_path(at.guest, kSourcesDirectory), false, *store.clock));
  ORBEL_TRY(rename_managed_directory(fs, at.guest_migrating, at.guest));
  ORBEL_TRY(sync_managed_directory(fs, store.profiles_directory));
  auto target = ORBEL_TRY(open_profile(at.guest, std::nullopt));
  // A guest just built carries the current fingerprint in its manifest, so no new copy is made.
  // There is work when a reused staging profile was older than the legacy files, or when filed
  // copies await merging.
  return merge_legacy_workspace_into_profile(store, target);
}

}  // namespace orbel::desktop::workspace_profiles
