// PosixFs: the Fs seam over the real system calls.
#include "orbel/core/base/fs.hpp"

#include "orbel/core/base/panic.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orbel::core {

namespace {

// Owns one descriptor from open until close() or destruction. fd_ is -1 once closed, and
// require_open turns later use into a panic, so no call can reach a descriptor number the kernel
// has since given to another file.
class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritableFile() override {
    // An error from this close is dropped; a caller that needs to know about it calls close()
    // first.
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<void, FsError> append(std::string_view bytes) override {
    require_open("append");
    // write may accept less than it was given: of 10 bytes with 4 taken, the next turn offers the
    // other 6. On failure the part already accepted stays in the file, and empty input succeeds
    // without a system call.
    while (!bytes.empty()) {
      ssize_t put = ::write(fd_, bytes.data(), bytes.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(fs_os_error(errno, "write", path_));
      }
      // Without this exit a zero return would leave `bytes` unchanged and the loop would spin for
      // good.
      if (put == 0) {
        return std::unexpected(
            fs_check_error(FsErrorKind::Io, "write", path_, "write accepted no bytes"));
      }
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
  }

  std::expected<void, FsError> set_mode(std::uint32_t mode) override {
    require_open("set_mode");
    // The mode given to open is cut by the umask, while fchmod sets the bits as given: 0666 under
    // umask 022 opens as 0644 and becomes 0666 here.
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) {
      return std::unexpected(fs_os_error(errno, "fchmod", path_));
    }
    return {};
  }

  std::expected<void, FsError> sync() override {
    require_open("sync");
    if (::fsync(fd_) != 0) return std::unexpected(fs_os_error(errno, "fsync", path_));
    return {};
  }

  std::expected<void, FsError> close() override {
    require_open("close");
    int fd = fd_;
    // Cleared before the system call, so that the destructor does not close the same number again,
    // whatever the result.
    fd_ = -1;
    // On Linux the descriptor is gone even when close fails (EINTR included): never retry.
    if (::close(fd) != 0) return std::unexpected(fs_os_error(errno, "close", path_));
    return {};
  }

 private:
  void require_open(std::string_view what) const {
    if (fd_ < 0) orbel::panic("WritableFile::" + std::string(what) + " after close: " + path_);
  }

  int fd_;
  std::string path_;
};

std::expected<void, FsError> check_two(std::string_view op, const std::string& a,
                                       const std::string& b) {
  // `a` goes first, so its error is the one reported when both paths are bad.
  ORBEL_TRY(check_path(op, a));
  return check_path(op, b);
}

}  // namespace

std::expected<std::unique_ptr<WritableFile>, FsError> PosixFs::create_exclusive(
    const std::string& path, std::uint32_t mode) {
  ORBEL_TRY(check_path("create", path));
  // O_EXCL makes an existing entry of any kind an error, even a dangling symbolic link, so success
  // means this call made the file. write_via_temp relies on that when it later unlinks the name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(fs_os_error(errno, "create", path));
  return std::make_unique<PosixWritableFile>(fd, path);
}

std::expected<std::unique_ptr<WritableFile>, FsError> PosixFs::open_append(
    const std::string& path, std::uint32_t mode) {
  constexpr std::string_view op = "open_append";
  ORBEL_TRY(check_path(op, path));
  // O_NONBLOCK keeps a FIFO without a reader from holding the open; it is refused below.
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  static_cast<mode_t>(mode));
  if (fd < 0) {
    int err = errno;
    if (err == ENXIO) {  // a FIFO without a reader
      return std::unexpected(
          fs_check_error(FsErrorKind::NotRegularFile, op, path, "not a regular file"));
    }
    return std::unexpected(fs_os_error(err, op, path));
  }
  // Wrapped before the checks below, so that their early returns close the descriptor through the
  // destructor.
  auto file = std::make_unique<PosixWritableFile>(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(fs_os_error(errno, op, path));
  // O_CREAT also opens what is already there, such as a device or a FIFO that has a reader. The
  // kind is read from the descriptor, because the path could name another entry by the time of a
  // second lookup.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        fs_check_error(FsErrorKind::NotRegularFile, op, path, "not a regular file"));
  }
  // O_NONBLOCK was wanted for the open alone. Reading the flags first keeps the others, O_APPEND
  // among them.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(fs_os_error(errno, op, path));
  }
  return file;
}

std::expected<std::string, FsError> PosixFs::read_file(const std::string& path,
                                                       std::uint64_t max_bytes) {
  // The qualifier matters: a plain read_file would find this member and recurse.
  return core::read_file(path, max_bytes);
}

std::expected<void, FsError> PosixFs::rename(const std::string& from, const std::string& to) {
  ORBEL_TRY(check_two("rename", from, to));
  // An existing file at `to` is replaced in one step, so a reader of that name sees either the old
  // file or the new one.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(fs_os_error(errno, "rename", from, to));
  }
  return {};
}

std::expected<void, FsError> PosixFs::rename_no_replace(const std::string& from,
                                                        const std::string& to) {
  ORBEL_TRY(check_two("rename", from, to));
  // The kernel tests for `to` and moves in one step; a separate existence check would leave a gap
  // in which another process could create it.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // Kept in a local because it is tested again after fs_os_error, and calls made in between may
    // change errno.
    int err = errno;
    FsError e = fs_os_error(err, "rename", from, to);
    // EINVAL is also the answer for moving a directory into itself; the caller's fallback
    // refuses directories, so treating it as "flag unsupported" is harmless.
    if (err == EINVAL || err == ENOSYS) e.kind = FsErrorKind::Unsupported;
    return std::unexpected(e);
  }
  return {};
}

std::expected<void, FsError> PosixFs::link(const std::string& existing,
                                           const std::string& new_path) {
  ORBEL_TRY(check_two("link", existing, new_path));
  // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself, never its target.
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, new_path.c_str(), 0) != 0) {
    return std::unexpected(fs_os_error(errno, "link", existing, new_path));
  }
  return {};
}

std::expected<void, FsError> PosixFs::unlink(const std::string& path) {
  ORBEL_TRY(check_path("unlink", path));
  // A symbolic link is removed itself, not its target. The kind check in remove_file happens
  // before this call, not here.
  if (::unlink(path.c_str()) != 0) return std::unexpected(fs_os_error(errno, "unlink", path));
  return {};
}

std::expected<void, FsError> PosixFs::mkdir(const std::string& path, std::uint32_t mode) {
  ORBEL_TRY(check_path("mkdir", path));
  // The umask still applies, as no chmod follows: 0777 under umask 022 gives 0755. Parents are not
  // created; create_dir_all calls this once per missing level, outermost first.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(fs_os_error(errno, "mkdir", path));
  }
  return {};
}

std::expected<void, FsError> PosixFs::rmdir(const std::string& path) {
  ORBEL_TRY(check_path("rmdir", path));
  if (::rmdir(path.c_str()) != 0) return std::unexpected(fs_os_error(errno, "rmdir", path));
  return {};
}

std::expected<void, FsError> PosixFs::sync_dir(const std::string& path) {
  ORBEL_TRY(check_path("fsync directory", path));
  // Syncing a file does not by itself make its name durable; that takes an fsync of the directory,
  // which is why write_via_temp ends here after publishing.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    FsError e = fs_os_error(errno, "fsync directory", path);
    // Linux answers ENOTDIR for a link when O_DIRECTORY is given; say what it really is.
    if ((e.os_error == ENOTDIR || e.os_error == ELOOP) &&
        classify_path(path).value_or(FileKind::Missing) == FileKind::Symlink) {
      e.kind = FsErrorKind::Symlink;
    }
    return std::unexpected(e);
  }
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(fs_os_error(err, "fsync directory", path));
  return {};
}

Fs& default_fs() {
  // Built on the first call, with initialisation guarded by the language against concurrent
  // callers; they all share this one object.
  static PosixFs fs;
  return fs;
}

}  // namespace orbel::core
