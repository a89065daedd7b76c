#pragma once
// Managed files: removal, create-new writes and copies, bookkeeping files replaced atomically,
// the profile store's lock file, and the staged copies of one operation, under the rules of
// managed_paths.hpp.
#include "workspace_profiles/managed_access_internal.hpp"

namespace orbel::desktop::workspace_profiles {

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
// It carries no lock of the operating system: across processes the application's lock on its
// whole data directory, held for the process's life before any store operation, keeps every
// other program out, and the command-line roles never open the store. Within the process it also holds a process-wide recursive mutex, so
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
