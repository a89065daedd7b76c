#pragma once
// Bringing a workspace of the earlier single-database layout into the profile layout.
//
// The earlier layout kept one workspace directly in the application data directory:
// "kez-orbel.sqlite3" (with "-wal" / "-journal" while they exist) and "sources". Those files are
// only ever read. At every start, under the profile store:
//   - without a guest profile, a copy of the legacy workspace is built in
//     profiles/.guest-migrating, its stored paths rebased, and it becomes profiles/guest;
//   - with a guest profile, a copy is built in profiles/.legacy-recovering, filed under
//     profiles/.legacy-recovered/{hash}-{profile id}[-{uuid}] and merged into the guest
//     (documents, notebooks, source files, attachments); the copy's "legacy-recovery.json"
//     records the outcome, and a copy with one is never merged again.
// The legacy fingerprint (SHA-256 over the legacy files, below) is kept in the guest's manifest
// or in the copy and its receipt, so one legacy content is brought in once; content that
// changes afterwards is brought in again. Copies are never removed.
//
// Every step can be cut short and is resumed at the next start from what is on disk. Runs on
// the set-up thread inside the store's start-up, holding the store, before any workspace
// database of the store is open.

#include <optional>
#include <string>
#include <vector>

#include "workspace_profiles/bookkeeping_internal.hpp"
#include "workspace_profiles/profile_error.hpp"
#include "workspace_profiles/profile_store.hpp"

namespace orbel::desktop::workspace_profiles {

inline constexpr std::string_view kLegacyDatabaseFile = "kez-orbel.sqlite3";
inline constexpr std::string_view kGuestMigratingDirectory = ".guest-migrating";
inline constexpr std::string_view kLegacyRecoveringDirectory = ".legacy-recovering";
inline constexpr std::string_view kLegacyRecoveredDirectory = ".legacy-recovered";

// Brings any legacy workspace in, as described above. Fails with: LegacyProfileConflict when a
// copy staged for a merge exists without a guest profile; LegacyWorkspaceChanged when the legacy
// database disappears between its probe and its fingerprint; FilesystemUnsafe for links and
// wrong kinds of entries in the legacy or staging paths (a staged guest that fails to open that
// way is left alone); Metadata, Io and SqliteRebase from building, rebasing, renaming and
// opening the new guest. A merge into an existing guest never fails the start (see below).
ProfileStatus recover_legacy_workspace(const ProfileStore& store);

// The merge into the existing guest `target`: first finishes copies filed by an earlier start
// that have no receipt, then makes up to three attempts to stage, file and merge a copy of the
// legacy files, stopping as soon as the legacy content is known to be in `target` (its manifest
// or a copy's manifest and receipt carry the current fingerprint) or the legacy files stop
// changing. Fails only with Io when the staging directory cannot be probed; every other
// failure is dropped and the merge goes on or stops.
ProfileStatus merge_legacy_workspace_into_profile(const ProfileStore& store,
                                                  const WorkspaceProfile& target);

// Merges the filed copy `copy` (legacy fingerprint `hash`) into `target` unless it has a
// receipt: rebase, export, file merges, import; then writes its receipt with the disposition
// "merged", "preserved_conflict" (a record of it already exists in the target; nothing
// imported, copied files removed) or "preserved_unreadable" (any other failure). Fails only
// when the receipt cannot be read or written.
ProfileStatus merge_recovered_legacy_profile(const ProfileStore& store, const std::string& copy,
                                             const std::string& hash,
                                             const WorkspaceProfile& target);

// Builds a complete guest profile directory `directory` (which must not exist) from the legacy
// files: the database and its companions, the sources tree (or an empty "sources"), and last
// `manifest` (checked first), so that a copy without a manifest is known to be unfinished.
// Flushes the directory and its parent. Nothing is removed on failure.
ProfileStatus build_legacy_profile(core::Fs& fs, const std::string& root,
                                   const std::string& directory,
                                   const StoredProfileManifest& manifest);

// The fingerprint of the legacy files of `root` (64 lowercase hexadecimal digits), or none when
// there is no legacy database. SHA-256 over "kez-orbel-legacy-workspace-v1" and a zero byte,
// then for each of "kez-orbel.sqlite3", "-wal", "-journal": fingerprint_file with its name, or
// fingerprint_field('m', name) when absent; then the "sources" tree (fingerprint_source_tree),
// or fingerprint_field('m', "sources") when absent.
ProfileResult<std::optional<std::string>> legacy_workspace_fingerprint(const std::string& root);

// The receipt "legacy-recovery.json" of the copy `directory`, or none when it has none.
ProfileResult<std::optional<LegacyRecoveryReceipt>> read_copy_recovery_receipt(
    const std::string& directory);

// The directories under profiles/.legacy-recovered in name order (files and links inside are
// ignored; no .legacy-recovered is an empty list).
ProfileResult<std::vector<std::string>> list_recovered_legacy_profiles(
    const std::string& profiles_directory);

}  // namespace orbel::desktop::workspace_profiles
