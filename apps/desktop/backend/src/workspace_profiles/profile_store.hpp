#pragma once
// The profile store: the part of the application data directory that holds the installation
// identity and one self-contained directory per workspace profile (the guest profile and one
// per signed-in account), each with its manifest, its workspace database and its stored files.
//
// Layout under the store root:
//   installation.json, .workspace-profiles.lock, claim-transition.json (while a claim is
//   pending), merged-guest-rotation.json (while a rotation is pending), and "profiles" with
//   "guest", "account-{subject hash}", the staging directory ".guest-creating" and the staging
//   directories of the transitions.
// Inside every profile directory: profile.json, workspace.sqlite3 (with SQLite's companions and
// pre-migration backups beside it), "sources", and for account profiles the receipt
// directories. No entry anywhere in a profile may be a link or special file, and directories
// nest at most 64 levels (validate_profile_tree).
//
// The functions here take no lock: they run inside a profile-store operation that holds the
// store lock (lock_profile_store) and, after start-up, the "workspace profile transition" lock
// for writing.

#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/base/fs.hpp"
#include "orbel/core/base/time.hpp"
#include "workspace_profiles/bookkeeping_internal.hpp"
#include "workspace_profiles/profile_error.hpp"

namespace orbel::desktop::workspace_profiles {

inline constexpr std::string_view kProfilesDirectory = "profiles";
inline constexpr std::string_view kGuestDirectory = "guest";
inline constexpr std::string_view kGuestCreatingDirectory = ".guest-creating";
inline constexpr std::string_view kAccountDirectoryPrefix = "account-";
inline constexpr std::string_view kWorkspaceDatabaseFile = "workspace.sqlite3";
inline constexpr std::string_view kSourcesDirectory = "sources";
inline constexpr std::string_view kProfileBindingMismatch =
    "profile kind or account binding does not match its directory";

// The opened store. Built once at start-up (open_profile_store) and kept for the life of the
// process; profile operations take it by reference.
struct ProfileStore {
  std::string root;                // the application data directory
  std::string profiles_directory;  // root + "/profiles"
  InstallationIdentity identity;
  // The seam every change of this store goes through. Must outlive the store; the real file
  // system unless a test says otherwise.
  core::Fs* fs = &core::default_fs();
  // The clock every workspace database this store opens carries (the application's, set by
  // `open_profile_store`). Must outlive the store.
  const core::Clock* clock = nullptr;
};

// An opened, checked profile. It is the guest profile exactly when `account_subject_hash` is
// absent.
struct WorkspaceProfile {
  std::string profile_id;  // the manifest's profile_id, as stored
  std::string directory;
  std::string database_path;      // directory + "/workspace.sqlite3"
  std::string sources_directory;  // directory + "/sources"
  std::optional<std::string> account_subject_hash;

  bool is_guest() const noexcept { return !account_subject_hash.has_value(); }
  friend bool operator==(const WorkspaceProfile&, const WorkspaceProfile&) = default;
};

// The guest profile in `profiles_directory`, created when absent:
// - an existing "guest" is opened (and never repaired: its failure is returned);
// - a ".guest-creating" left by an interrupted creation is published unchanged (same profile
//   id) when it opens, reported when it fails as FilesystemUnsafe (and left in place), and
//   otherwise removed and rebuilt;
// - a new guest is built in ".guest-creating" (sources, database, then the manifest with a new
//   UUIDv7 profile id, so a staging directory with a manifest is complete), flushed, renamed to
//   "guest" and the profiles directory flushed.
// `clock` goes to the database a new guest is built with.
ProfileResult<WorkspaceProfile> ensure_guest_profile(core::Fs& fs, const core::Clock& clock,
                                                     const std::string& profiles_directory);

// Opens and checks the profile at `directory`: it must be a directory whose whole tree is safe,
// with a valid manifest whose kind fits (an account profile with exactly
// `expected_subject_hash`, the guest when none is given: else Metadata
// kProfileBindingMismatch), a regular "workspace.sqlite3" and a safe "sources" tree (missing
// ones are Io). Changes nothing on disk.
ProfileResult<WorkspaceProfile> open_profile(
    const std::string& directory, std::optional<std::string_view> expected_subject_hash);

// profiles_directory + "/account-" + subject_hash. Checks and creates nothing.
std::string account_profile_path(std::string_view profiles_directory,
                                 std::string_view subject_hash);

// The SHA-256 of the subject's bytes as given (white space kept), 64 lowercase hexadecimal
// digits. The subject must be 1 to 4096 bytes of UTF-8 without NUL, not only white space;
// otherwise Identifier.
ProfileResult<std::string> account_subject_hash(std::string_view subject);

// Opens (creating or migrating) the workspace database at `database_path` with the restart
// recovery, reads its user version as a final probe and closes it again. The parent must be a
// managed directory; afterwards the database must be a regular file. A database failure is
// Storage; a file created or migrated before a later failure stays. `clock` stamps the default
// records and the recovery.
ProfileStatus prepare_profile_database(const std::string& database_path, const core::Clock& clock);

}  // namespace orbel::desktop::workspace_profiles
