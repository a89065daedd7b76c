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

// ---------------------------------------------------------------------------------------------
// Directories

// Makes `path` a directory: when nothing is there, creates it and its missing ancestors (mode
// 0700); then it must be a directory (kDirectoryIsLink / kNotADirectory). An existing link is
// refused and nothing is created.
ProfileStatus ensure_managed_directory(core::Fs& fs, const std::string& path);

// Creates exactly the directory `path` (mode 0700). Its parent must be a directory
// (kNoParent, kDirectoryIsLink, kNotADirectory); an existing entry fails as Io AlreadyExists.
ProfileStatus create_managed_directory(core::Fs& fs, const std::string& path);

// Flushes the directory `path` (which must be a directory) to stable storage, so that entries
// created, renamed or removed in it survive a crash.
ProfileStatus sync_managed_directory(core::Fs& fs, const std::string& path);

// Moves the directory `source` to `target`, which must not exist: an existing target is Io
// AlreadyExists with the text kProfileTargetExists and nothing moves, also when it appears
// between the check and the move (renameat2 RENAME_NOREPLACE; a plain rename would replace an
// empty directory). The parent of `target` must be a directory. Does not flush any parent: the
// caller does, once its step is complete.
ProfileStatus rename_managed_directory(core::Fs& fs, const std::string& source,
                                       const std::string& target);

// One entry of a listed directory, from the entry's own attributes.
struct ProfileEntry {
  std::string name;  // valid UTF-8, never ".", ".." or holding '/' or '\'
  std::string path;  // directory + "/" + name
  bool is_directory = false;
  bool is_symbolic_link = false;
  core::FileKind kind = core::FileKind::Regular;  // Regular, Directory, Symlink or Other
};

// The entries of the directory `path` sorted by name (byte order; a proper prefix first).
// The directory must be a directory (kDirectoryIsLink / kNotADirectory); a name that is not
// UTF-8 is kNonUtf8Filename, one holding '\' kInvalidEntryName (FilesystemUnsafe); a failure of
// the enumeration is Io.
ProfileResult<std::vector<ProfileEntry>> list_profile_entries(const std::string& path);

// Walks the tree at `path`: it must be a directory, hold no link (kLinksNotAllowed) and no
// special file (kSpecialFilesNotAllowed) anywhere, only valid names, and no directory more than
// kMaxProfileNesting levels below the root (kNestingTooDeep, checked before the deeper
// directory is looked at; files never count as a level). `depth` is the level of `path` itself;
// callers pass 0. Files are not opened. The first failure in sorted order ends the walk.
ProfileStatus validate_profile_tree(const std::string& path, std::uint32_t depth = 0);

// `validate_profile_tree`, then removes the tree (files and directories, deepest first). When
// the walk refuses, nothing is removed; a removal failure is Io and may leave part of the tree.
ProfileStatus remove_profile_tree(core::Fs& fs, const std::string& path);
// As `remove_profile_tree`; nothing at `path` is success.
ProfileStatus remove_profile_tree_if_present(core::Fs& fs, const std::string& path);

// ---------------------------------------------------------------------------------------------
// Files

// Removes the regular file `path`; nothing there is success. A link (kFileIsLink) or anything
// that is not a regular file (kNotARegularFile) is refused and left in place.
ProfileStatus remove_managed_file(core::Fs& fs, const std::string& path);

// Creates `path` (which must not exist: Io AlreadyExists) with create-new semantics, mode 0600,
// writes `bytes`, flushes the file to stable storage and closes it. The parent must be a
// directory. Nothing is removed on failure: a partly written file stays.
ProfileStatus write_new_file(core::Fs& fs, const std::string& path, std::string_view bytes);

// Copies the regular file `source` into the new file `target` (create-new; an existing target
// is Io AlreadyExists) through an 8192-byte buffer, then flushes `target`. The source is opened
// without blocking and checked again on the descriptor. A failure after `target` was created
// leaves the partial copy: callers that must not leave it register it in a StagedFileSet first.
ProfileStatus copy_managed_file(core::Fs& fs, const std::string& source,
                                const std::string& target);

// The bytes of the bookkeeping file `path`: it must be a regular file (kFileIsLink,
// kNotARegularFile) of 1 to kMaxMetadataBytes bytes (Metadata kMetadataSizeInvalid, refused
// before reading); other failures Io. Decoding is the caller's (bookkeeping.hpp).
ProfileResult<std::string> read_metadata_file(const std::string& path);

// Replaces the bookkeeping file `path` with `json` so that a crash leaves the old or the new
// content: the parent must be a directory, the target missing or a regular file; the file name
// must be UTF-8 (kMetadataFilenameInvalid); then `write_new_file` of "." + name + ".tmp-" +
// a new UUIDv7 beside it, a rename over the target and a flush of the directory. A failure of
// those three steps is returned as it is and leaves the temporary file (its name is unique).
ProfileStatus write_metadata_file(core::Fs& fs, const std::string& path, std::string_view json);

// The temporary name `write_metadata_file` uses for `path` with `token`: the same directory,
// "." + file name + ".tmp-" + token.
std::string metadata_temporary_path(const std::string& path, std::string_view token);

// ---------------------------------------------------------------------------------------------
// The store lock

// The open lock file of the profile store, held for the whole of one profile-store operation.
// Across processes it excludes nothing (a second start is handed to the running instance
// before it gets here). Within the process it also holds a process-wide recursive mutex, so
// profile-store operations of two threads never interleave, while an operation that already
// holds the lock may take it again (nested store operations). Must be destroyed on the thread
// that took it. Movable, not copyable.
class ProfileStoreLock {
 public:
  ProfileStoreLock(ProfileStoreLock&& other) noexcept;
  ProfileStoreLock& operator=(ProfileStoreLock&& other) noexcept;
  ProfileStoreLock(const ProfileStoreLock&) = delete;
  ProfileStoreLock& operator=(const ProfileStoreLock&) = delete;
  ~ProfileStoreLock();

  // The open descriptor of the lock file (-1 once moved from).
  int fd() const noexcept { return fd_; }

 private:
  friend ProfileResult<ProfileStoreLock> lock_profile_store(core::Fs& fs,
                                                            const std::string& root);
  ProfileStoreLock(int fd, std::unique_lock<std::recursive_mutex> guard) noexcept;
  void close() noexcept;

  int fd_ = -1;
  std::unique_lock<std::recursive_mutex> guard_;
};

// Opens root + "/.workspace-profiles.lock" for reading and writing, creating it (empty, mode
// 0600) when absent and never truncating it. An existing entry must be a regular file
// (kFileIsLink, kNotARegularFile). Several handles may be open at once.
ProfileResult<ProfileStoreLock> lock_profile_store(core::Fs& fs, const std::string& root);

// ---------------------------------------------------------------------------------------------
// Hashing (SHA-256)

// Feeds `tag`, the length of `bytes` as an unsigned 64-bit little-endian number, then `bytes`.
void fingerprint_field(core::Sha256& state, char tag, std::string_view bytes);

// `path` must be a regular file. Feeds fingerprint_field('f', label), the file's size as an
// unsigned 64-bit little-endian number, then its contents (streamed by
// core::sha256_update_from_fd, so a large database file is never held whole).
ProfileStatus fingerprint_file(core::Sha256& state, std::string_view label,
                               const std::string& path);

// The SHA-256 of the contents of the regular file `path`, as 64 lowercase hexadecimal digits
// (core::sha256_file_hex, read through the file seam).
ProfileResult<std::string> sha256_file_hex(const std::string& path);

// 64 lowercase hexadecimal digits, two per byte, high nibble first.
std::string digest_hex(const core::Sha256Digest& digest);

// ---------------------------------------------------------------------------------------------
// Staged files

// The clean-up guard of the files one operation creates by copying into `directory`. The
// operation adds each target before writing it and fills `stored_paths` (record id -> new
// stored path) for its caller, who keeps the set once the data that refers to the copies is
// committed. Released exactly once: explicitly with `release_staged_files`, or by the
// destructor. Releasing an unkept set removes the created files, newest first, ignoring every
// failure (a file already gone does not stop the others), then flushes the directory (its
// failure ignored too). `fs` must outlive the set. Movable, not copyable.
class StagedFileSet {
 public:
  StagedFileSet(core::Fs& fs, std::string directory);
  StagedFileSet(StagedFileSet&& other) noexcept;
  StagedFileSet& operator=(StagedFileSet&&) = delete;
  StagedFileSet(const StagedFileSet&) = delete;
  StagedFileSet& operator=(const StagedFileSet&) = delete;
  ~StagedFileSet();

  const std::string& directory() const noexcept { return directory_; }
  const std::vector<std::string>& created() const noexcept { return created_; }
  bool kept() const noexcept { return kept_; }

  // Registers `path`; call before the file is written.
  void add(std::string path);
  // Record id -> the new stored path of its copy.
  std::map<std::string, std::string, std::less<>> stored_paths;
  // The copies stay when the set is released.
  void keep() noexcept { kept_ = true; }

 private:
  friend void release_staged_files(StagedFileSet& set);

  core::Fs* fs_;
  std::string directory_;
  std::vector<std::string> created_;
  bool kept_ = false;
  bool released_ = false;
};

// Ends the set's life now (see StagedFileSet). A second call does nothing.
void release_staged_files(StagedFileSet& set);

}  // namespace orbel::desktop::workspace_profiles
