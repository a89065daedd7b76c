#pragma once
// Managed paths: the only way the profile subsystem touches the files and directories under the
// application data directory.
//
// Rules every function here keeps:
// - no final symbolic link is ever followed: every check reads the entry itself (lstat), and
//   every open uses O_NOFOLLOW;
// - a directory must be a directory and a file must be a regular file before anything is read,
//   written, moved or removed. A FIFO, socket or device is never a regular file (reading one
//   would block while the store is locked) and is refused as "managed file is not a regular
//   file", or inside a tree as "special files are not allowed in profiles";
// - every step that changes the file system goes through the caller's `core::Fs`, so that a
//   test can fail any single step and then check what the next start makes of the result.
//   Reads and probes do not go through it;
// - every failure is a ProfileError: Io for a failed system step (with its FsError), and
//   FilesystemUnsafe or Metadata with one of the fixed texts below for refusals of our own.
//
// Paths are byte strings; components are joined with '/'. No function here takes a lock: the
// callers serialise profile changes (see `lock_profile_store`).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/base/fs.hpp"
#include "workspace_profiles/profile_error.hpp"

namespace orbel::desktop::workspace_profiles {

// The fixed texts of refusals.
inline constexpr std::string_view kDirectoryIsLink = "managed directory is a symbolic link";
inline constexpr std::string_view kNotADirectory = "managed directory is not a directory";
inline constexpr std::string_view kNoParent = "managed path has no parent";
inline constexpr std::string_view kFileIsLink = "managed file is a symbolic link";
inline constexpr std::string_view kNotARegularFile = "managed file is not a regular file";
inline constexpr std::string_view kMetadataSizeInvalid = "metadata file size is invalid";
inline constexpr std::string_view kMetadataJsonInvalid = "metadata JSON is invalid";
inline constexpr std::string_view kMetadataFilenameInvalid = "metadata filename is invalid";
inline constexpr std::string_view kMetadataSerializationFailed = "metadata serialization failed";
inline constexpr std::string_view kNestingTooDeep = "profile directory nesting is too deep";
inline constexpr std::string_view kLinksNotAllowed = "symbolic links are not allowed in profiles";
inline constexpr std::string_view kSpecialFilesNotAllowed =
    "special files are not allowed in profiles";
inline constexpr std::string_view kInvalidEntryName = "invalid profile entry name";
inline constexpr std::string_view kNonUtf8Filename = "non-UTF-8 filename";
inline constexpr std::string_view kProfileTargetExists = "profile target exists";

// Directories nest at most this many levels below the root of a tree walk.
inline constexpr std::uint32_t kMaxProfileNesting = 64;
// Bookkeeping files hold 1 to this many bytes.
inline constexpr std::uint64_t kMaxMetadataBytes = 16384;
// The profile store's lock file, in the store root.
inline constexpr std::string_view kProfileStoreLockFile = ".workspace-profiles.lock";

// Paths are joined by the core path module's `join_path` (orbel/core/base/path.hpp); the names
// joined here are constants or single components checked by the tree walk.
using core::join_path;

// ---------------------------------------------------------------------------------------------
// Probes

// What is at `path`, without following a final link. Missing is an answer, not an error; any
// other failure of lstat is Io.
ProfileResult<core::FileKind> probe_path(const std::string& path);

// True when an entry of any kind (a dangling link included) is at `path`, false when nothing
// is; other probe failures are Io.
ProfileResult<bool> managed_path_exists(const std::string& path);

// `path` must be a directory: missing is Io (not found); a link kDirectoryIsLink; anything else
// kNotADirectory.
ProfileStatus require_managed_directory(const std::string& path);

// `path` must be a regular file: missing is Io (not found); a link kFileIsLink; a directory or a
// special file kNotARegularFile.
ProfileStatus require_managed_file(const std::string& path);

}  // namespace orbel::desktop::workspace_profiles

// The parts, so that a caller includes this one header.
#include "workspace_profiles/managed_files_internal.hpp"
#include "workspace_profiles/managed_hashing_internal.hpp"
#include "workspace_profiles/managed_tree_internal.hpp"
