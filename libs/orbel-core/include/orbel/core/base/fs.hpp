#pragma once
// File helpers for safety-relevant file work on POSIX systems.
//
// Nothing here follows a symbolic link in the final component of a path: classification uses
// lstat(2), opens use O_NOFOLLOW, and a link, FIFO, socket or device is never taken for a regular
// file. Intermediate components are resolved by the kernel as usual.
//
// Classification is done directly (`classify_path`, `inspect_path`), and so is `read_file`
// for code no test needs to fail. Every step that changes the file system, and the reads that
// a test must be able to fail (`Fs::read_file`), go through an `Fs`, so that a test can hand the
// operations a `FaultInjectingFs` and make any single step fail. The multi-step operations at the end of this
// header (`atomic_replace`, `write_new_file`, ...) are written only against `Fs`.
//
// Paths are byte strings. A path that is empty or holds a NUL byte is refused as InvalidPath by
// every function here.

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/base/path.hpp"
#include "orbel/core/base/try.hpp"

namespace orbel::core {

// ---------------------------------------------------------------------------------------------
// Errors

enum class FsErrorKind {
  NotFound,        // the entry does not exist (ENOENT)
  AlreadyExists,   // the target exists where it must not (EEXIST, or a no-replace rename)
  NotRegularFile,  // a directory, FIFO, socket or device where a regular file is required
  NotDirectory,    // something other than a directory where a directory is required
  Symlink,         // a symbolic link where the entry itself must be a file or directory
  TooLarge,        // a file is larger than the caller's size cap
  InvalidPath,     // empty, holds a NUL byte, or lacks the file name the operation needs
  Unsupported,     // the file system cannot do this (e.g. no RENAME_NOREPLACE)
  Io,              // any other operating-system failure
  Injected,        // a failure made by FaultInjectingFs
};

// One failed file-system step. `os_error` is the errno value, or 0 when the failure was found
// by a check of ours (then `detail` says what was wrong). `other_path` is set for two-path steps
// (rename, link).
struct FsError {
  FsErrorKind kind = FsErrorKind::Io;
  int os_error = 0;
  std::string operation;
  std::string path;
  std::string other_path;
  std::string detail;

  // "rename /a -> /b: File exists (os error 17)", or "read /x: not a regular file".
  std::string to_string() const;
};

// The kind's name as written above ("NotFound", ...), for logs and test messages.
std::string_view fs_error_kind_name(FsErrorKind kind);

// Builds the error of a failed system call from `os_error` (an errno value), picking the kind
// from it: ENOENT NotFound, EEXIST/ENOTEMPTY AlreadyExists, ENOTDIR NotDirectory, EISDIR
// NotRegularFile, ELOOP Symlink (what O_NOFOLLOW reports), anything else Io. For use by `Fs`
// implementations.
FsError fs_os_error(int os_error, std::string_view operation, std::string_view path,
                    std::string_view other_path = {});

// Builds an error found by a check of ours (no errno).
FsError fs_check_error(FsErrorKind kind, std::string_view operation, std::string_view path,
                       std::string_view detail);

// ---------------------------------------------------------------------------------------------
// Paths

// Succeeds when `path` is non-empty and holds no NUL byte; otherwise InvalidPath for `operation`.
std::expected<void, FsError> check_path(std::string_view operation, std::string_view path);

// `parent_of`, `file_name_of` and `join_path` are in orbel/core/base/path.hpp.

// ---------------------------------------------------------------------------------------------
// Reading and classification (no `Fs`: these change nothing)

enum class FileKind {
  Missing,    // nothing at the path
  Regular,    // a regular file
  Directory,  // a directory
  Symlink,    // a symbolic link, whatever it points at (or whether it points anywhere)
  Other,      // a FIFO, socket, block or character device
};

std::string_view file_kind_name(FileKind kind);

// What lstat(2) says about the entry itself. `size` and `mode` are 0 for Missing; `mode` holds
// the permission bits only (07777).
struct PathInfo {
  FileKind kind = FileKind::Missing;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
};

// Classifies the entry at `path` without following a final symbolic link. A missing entry is
// FileKind::Missing, not an error; a path through a non-directory is NotDirectory; other lstat
// failures are Io (e.g. EACCES).
std::expected<FileKind, FsError> classify_path(const std::string& path);

// As `classify_path`, with size and permission bits.
std::expected<PathInfo, FsError> inspect_path(const std::string& path);

inline constexpr std::uint64_t kNoSizeLimit = std::numeric_limits<std::uint64_t>::max();

// Reads the whole regular file at `path`. Refuses, without reading: a missing entry (NotFound),
// a symbolic link (Symlink), anything else that is not a regular file (NotRegularFile; a FIFO
// does not block the call), and a file larger than `max_bytes` (TooLarge, also when the file
// grows past the cap while it is read). The type is checked again on the open descriptor, so an
// entry swapped after the first check is refused too. A failed open(2) is reported with the
// operation "open", every later failure with "read".
std::expected<std::string, FsError> read_file(const std::string& path,
                                              std::uint64_t max_bytes = kNoSizeLimit);

// ---------------------------------------------------------------------------------------------
// The seam

// A file opened for writing by `Fs::create_exclusive` or `Fs::open_append`. Not thread-safe. Destroying it without
// `close()` closes the descriptor and ignores any error; call `close()` to learn of one.
class WritableFile {
 public:
  WritableFile() = default;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  virtual ~WritableFile();

  // Writes all of `bytes` at the current end, retrying partial and interrupted writes.
  virtual std::expected<void, FsError> append(std::string_view bytes) = 0;
  // Sets the permission bits to exactly `mode` (the umask does not apply).
  virtual std::expected<void, FsError> set_mode(std::uint32_t mode) = 0;
  // Flushes the file's data and metadata to stable storage (fsync).
  virtual std::expected<void, FsError> sync() = 0;
  // Closes the file. Must be called at most once, and no other method may be called after it.
  virtual std::expected<void, FsError> close() = 0;
};

// The mutating file-system steps. Each method is one step: it does one thing, or fails having
// (as far as the system tells) done nothing. Paths are used as given; methods check them with
// `check_path` and leave every other check of what is there to the system call and to the
// operations below.
// Implementations must be safe to call from several threads at once.
class Fs {
 public:
  Fs() = default;
  Fs(const Fs&) = delete;
  Fs& operator=(const Fs&) = delete;
  virtual ~Fs();

  // Creates a new regular file, failing with AlreadyExists when any entry (a dangling symbolic
  // link included) is at `path`. `mode` is filtered by the umask, as open(2) does.
  virtual std::expected<std::unique_ptr<WritableFile>, FsError> create_exclusive(
      const std::string& path, std::uint32_t mode) = 0;
  // Opens the file at `path` for appending (O_WRONLY|O_APPEND|O_CREAT|O_NOFOLLOW|O_CLOEXEC),
  // creating it with `mode` (filtered by the umask) when missing; every `append` lands at the
  // end, also with other writers. A symbolic link is refused (Symlink) and so is an entry that
  // is not a regular file once opened (NotRegularFile; a FIFO without a reader does not block:
  // it is opened non-blocking and refused).
  virtual std::expected<std::unique_ptr<WritableFile>, FsError> open_append(
      const std::string& path, std::uint32_t mode) = 0;
  // Reads the whole regular file at `path`, refusing as `read_file` below says: NotFound,
  // Symlink, NotRegularFile (a FIFO, socket or device; never blocks), TooLarge (over
  // `max_bytes`), or Io.
  virtual std::expected<std::string, FsError> read_file(const std::string& path,
                                                        std::uint64_t max_bytes) = 0;
  // rename(2): moves `from` to `to`, replacing what is at `to`.
  virtual std::expected<void, FsError> rename(const std::string& from, const std::string& to) = 0;
  // Moves `from` to `to` only if nothing is at `to` (AlreadyExists otherwise). Answers
  // Unsupported when the file system cannot do it atomically; see `rename_no_replace` below.
  virtual std::expected<void, FsError> rename_no_replace(const std::string& from,
                                                         const std::string& to) = 0;
  // link(2): gives the file at `existing` the second name `new_path`, never replacing.
  virtual std::expected<void, FsError> link(const std::string& existing,
                                            const std::string& new_path) = 0;
  // unlink(2): removes the name `path` (a symbolic link itself, not its target).
  virtual std::expected<void, FsError> unlink(const std::string& path) = 0;
  // mkdir(2) with `mode` filtered by the umask.
  virtual std::expected<void, FsError> mkdir(const std::string& path, std::uint32_t mode) = 0;
  // rmdir(2): removes an empty directory.
  virtual std::expected<void, FsError> rmdir(const std::string& path) = 0;
  // Opens the directory O_RDONLY|O_DIRECTORY|O_NOFOLLOW and fsyncs it, so that entries created,
  // renamed or removed in it are durable. A symbolic link is refused (Symlink).
  virtual std::expected<void, FsError> sync_dir(const std::string& path) = 0;
};

// The real file system. Stateless and thread-safe.
class PosixFs final : public Fs {
 public:
  PosixFs() = default;

  std::expected<std::unique_ptr<WritableFile>, FsError> create_exclusive(
      const std::string& path, std::uint32_t mode) override;
  std::expected<std::unique_ptr<WritableFile>, FsError> open_append(const std::string& path,
                                                                    std::uint32_t mode) override;
  std::expected<std::string, FsError> read_file(const std::string& path,
                                                std::uint64_t max_bytes) override;
  std::expected<void, FsError> rename(const std::string& from, const std::string& to) override;
  std::expected<void, FsError> rename_no_replace(const std::string& from,
                                                 const std::string& to) override;
  std::expected<void, FsError> link(const std::string& existing,
                                    const std::string& new_path) override;
  std::expected<void, FsError> unlink(const std::string& path) override;
  std::expected<void, FsError> mkdir(const std::string& path, std::uint32_t mode) override;
  std::expected<void, FsError> rmdir(const std::string& path) override;
  std::expected<void, FsError> sync_dir(const std::string& path) override;
};

// The process-wide PosixFs, for code that is not under test.
Fs& default_fs();

// What a FaultInjectingFs saw: the step's name ("create", "open_append", "read", "append",
// "set_mode", "sync", "close", "rename", "rename_no_replace", "link", "unlink", "mkdir", "rmdir",
// "sync_dir") and its path.
struct FsStep {
  std::string operation;
  std::string path;
};

// How long an injected failure lasts.
enum class FaultMode {
  Once,        // only the chosen step fails; later steps reach the wrapped Fs again
  FromThenOn,  // the chosen step and every later one fail (a crash: nothing more is written)
};

// Wraps another Fs, counts its steps (the methods of Fs and of the WritableFiles it hands out)
// and can make the N-th step fail with an Injected error instead of reaching the wrapped Fs.
// A test runs an operation once to learn its step count, then once per step with that step
// failing. Thread-safe. `base` must outlive this object and every file it hands out.
class FaultInjectingFs final : public Fs {
 public:
  explicit FaultInjectingFs(Fs& base);
  ~FaultInjectingFs() override;

  // Starts a fresh count (steps and trace cleared) and makes the `step`-th step from now fail
  // (1 is the next step) as `mode` says.
  void fail_at(std::uint64_t step, FaultMode mode = FaultMode::Once);
  // Starts a fresh count with no failure armed.
  void reset();
  // The steps attempted since the last reset or fail_at, failed ones included.
  std::uint64_t steps() const;
  std::vector<FsStep> trace() const;
  // When false, rename_no_replace answers Unsupported (as on a file system without
  // RENAME_NOREPLACE) without reaching the wrapped Fs; it still counts as a step.
  void set_rename_no_replace_supported(bool supported);

  std::expected<std::unique_ptr<WritableFile>, FsError> create_exclusive(
      const std::string& path, std::uint32_t mode) override;
  std::expected<std::unique_ptr<WritableFile>, FsError> open_append(const std::string& path,
                                                                    std::uint32_t mode) override;
  std::expected<std::string, FsError> read_file(const std::string& path,
                                                std::uint64_t max_bytes) override;
  std::expected<void, FsError> rename(const std::string& from, const std::string& to) override;
  std::expected<void, FsError> rename_no_replace(const std::string& from,
                                                 const std::string& to) override;
  std::expected<void, FsError> link(const std::string& existing,
                                    const std::string& new_path) override;
  std::expected<void, FsError> unlink(const std::string& path) override;
  std::expected<void, FsError> mkdir(const std::string& path, std::uint32_t mode) override;
  std::expected<void, FsError> rmdir(const std::string& path) override;
  std::expected<void, FsError> sync_dir(const std::string& path) override;

  struct State;  // shared with the files handed out

 private:
  Fs& base_;
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Operations (each takes the Fs to do its steps through)

// Replaces the file at `path` with `bytes` so that a crash at any moment leaves either the old
// content or the new one at `path`. The target must be missing or a regular file (Symlink or
// NotRegularFile otherwise); its parent must be a directory (NotFound when missing, Symlink for
// a link, NotDirectory otherwise); a path without a file name is InvalidPath.
//
// Steps: create the temporary file "." + file name + ".tmp-" + token beside the target
// (O_EXCL|O_NOFOLLOW), set its mode to exactly `mode`, write, fsync, close, rename it over the
// target, fsync the directory. `temp_token` must be unique per write; when empty, 32 random hex
// digits are used; a token holding '/' or NUL is InvalidPath.
//
// On a failure before the rename the temporary file is removed (best effort) and the target is
// untouched. When only the directory fsync fails, the new content is already in place and the
// error is returned: it may not survive a power loss.
std::expected<void, FsError> atomic_replace(Fs& fs, const std::string& path,
                                            std::string_view bytes, std::uint32_t mode,
                                            std::string_view temp_token = {});

// As `atomic_replace`, but nothing may be at `path` (an entry of any kind, a dangling link
// included, is AlreadyExists). Checked first and again by the final no-replace rename, so a
// target created meanwhile is never replaced.
std::expected<void, FsError> write_new_file(Fs& fs, const std::string& path,
                                            std::string_view bytes, std::uint32_t mode,
                                            std::string_view temp_token = {});

// Moves `from` to `to` only if nothing is at `to` (AlreadyExists otherwise). Uses
// renameat2(RENAME_NOREPLACE); where the file system lacks it, a non-directory is moved by
// link + unlink instead (if that unlink fails, both names remain and the error is returned), and
// a directory fails as Unsupported.
std::expected<void, FsError> rename_no_replace(Fs& fs, const std::string& from,
                                               const std::string& to);

// Gives the regular file at `existing` the second name `new_path`, never replacing an entry
// there (AlreadyExists). `existing` must be a regular file (Symlink or NotRegularFile otherwise).
std::expected<void, FsError> hard_link(Fs& fs, const std::string& existing,
                                       const std::string& new_path);

// Removes the regular file at `path`. A missing entry is NotFound; a symbolic link (Symlink) or
// anything else that is not a regular file (NotRegularFile) is refused and left in place.
std::expected<void, FsError> remove_file(Fs& fs, const std::string& path);

// Removes the empty directory at `path`. A missing entry is NotFound; a symbolic link is
// refused (Symlink), as is anything else that is not a directory (NotDirectory).
std::expected<void, FsError> remove_empty_dir(Fs& fs, const std::string& path);

// Makes `path` a directory, creating it and its missing ancestors with `mode` (filtered by the
// umask). Looks up from `path` to the deepest entry that exists; that entry must be a real
// directory (a symbolic link there is refused as Symlink, anything else as NotDirectory), and
// every component below it is created here, so no link lies in the created part. Succeeds when
// `path` already is a directory; a directory created meanwhile by someone else is accepted.
std::expected<void, FsError> create_dir_all(Fs& fs, const std::string& path, std::uint32_t mode);

// Flushes the directory `dir` (see Fs::sync_dir).
std::expected<void, FsError> fsync_directory(Fs& fs, const std::string& dir);

// A descriptor closed on every way out (a negative one is held and never closed).
class UniqueFd {
 public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace orbel::core
