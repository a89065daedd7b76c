// Errors, path helpers and the read-only side of orbel/core/fs.hpp.
#include "orbel/core/base/fs.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orbel::core {

namespace {

// For ENOENT on Linux this gives "No such file or directory (os error 2)".
std::string os_error_text(int os_error) {
  char buf[256];
  // The GNU strerror_r returns its text, which need not be in `buf`.
  const char* text = ::strerror_r(os_error, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(os_error) + ")";
}

// ENOTEMPTY joins EEXIST because in both cases something already there blocks the operation. ELOOP
// is what open reports for a final symbolic link under O_NOFOLLOW, as read_file uses it.
FsErrorKind kind_of_errno(int os_error) {
  switch (os_error) {
    case ENOENT: return FsErrorKind::NotFound;
    case EEXIST:
    case ENOTEMPTY: return FsErrorKind::AlreadyExists;
    case ENOTDIR: return FsErrorKind::NotDirectory;
    case EISDIR: return FsErrorKind::NotRegularFile;
    case ELOOP: return FsErrorKind::Symlink;
    default: return FsErrorKind::Io;
  }
}

// The symbolic link case can match only because inspect_path calls lstat, which does not follow
// the link.
FileKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Symlink;
  return FileKind::Other;
}

// Closes on every way out of read_file.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  // A copy would close the same descriptor number twice, and by then the number could belong to
  // another file.
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string FsError::to_string() const {
  std::string out = operation;
  out += ' ';
  out += path;
  if (!other_path.empty()) {
    out += " -> ";
    out += other_path;
  }
  out += ": ";
  // The most specific reason wins: the OS text, then the detail, then the bare kind name. A failed
  // rename reads like "rename a -> b: No such file or directory (os error 2)".
  if (os_error != 0) {
    out += os_error_text(os_error);
  } else if (!detail.empty()) {
    out += detail;
  } else {
    out += fs_error_kind_name(kind);
  }
  return out;
}

std::string_view fs_error_kind_name(FsErrorKind kind) {
  switch (kind) {
    case FsErrorKind::NotFound: return "NotFound";
    case FsErrorKind::AlreadyExists: return "AlreadyExists";
    case FsErrorKind::NotRegularFile: return "NotRegularFile";
    case FsErrorKind::NotDirectory: return "NotDirectory";
    case FsErrorKind::Symlink: return "Symlink";
    case FsErrorKind::TooLarge: return "TooLarge";
    case FsErrorKind::InvalidPath: return "InvalidPath";
    case FsErrorKind::Unsupported: return "Unsupported";
    case FsErrorKind::Io: return "Io";
    case FsErrorKind::Injected: return "Injected";
  }
  // Reached only by a value outside the cases above; with no default label, the compiler can warn
  // when a new kind is left out.
  return "Unknown";
}

// Takes the errno value as an argument, so callers must read errno before another call can
// overwrite it.
FsError fs_os_error(int os_error, std::string_view operation, std::string_view path,
                    std::string_view other_path) {
  FsError e;
  e.kind = kind_of_errno(os_error);
  e.os_error = os_error;
  e.operation = operation;
  e.path = path;
  e.other_path = other_path;
  return e;
}

FsError fs_check_error(FsErrorKind kind, std::string_view operation, std::string_view path,
                       std::string_view detail) {
  FsError e;
  e.kind = kind;
  e.operation = operation;
  e.path = path;
  e.detail = detail;
  return e;
}

std::expected<void, FsError> check_path(std::string_view operation, std::string_view path) {
  if (path.empty()) {
    return std::unexpected(
        fs_check_error(FsErrorKind::InvalidPath, operation, path, "empty path"));
  }
  // c_str() callers would stop at the NUL, so "a\0b" would silently act on "a".
  if (path.find('\0') != std::string_view::npos) {
    // Show where the C string would have been cut, without the NUL itself.
    std::string shown(path.substr(0, path.find('\0')));
    return std::unexpected(fs_check_error(FsErrorKind::InvalidPath, operation, shown,
                                          "path contains a NUL byte"));
  }
  return {};
}

std::string_view file_kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::Missing: return "missing";
    case FileKind::Regular: return "regular file";
    case FileKind::Directory: return "directory";
    case FileKind::Symlink: return "symbolic link";
    case FileKind::Other: return "special file";
  }
  return "unknown";
}

// A path that does not exist is a successful result here, not an error; other lstat failures are
// returned as errors.
std::expected<PathInfo, FsError> inspect_path(const std::string& path) {
  ORBEL_TRY(check_path("lstat", path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return PathInfo{};
    return std::unexpected(fs_os_error(err, "lstat", path));
  }
  PathInfo info;
  info.kind = kind_of_mode(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, which kind
  // already holds.
  info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  return info;
}

std::expected<FileKind, FsError> classify_path(const std::string& path) {
  auto info = ORBEL_TRY(inspect_path(path));
  return info.kind;
}

// Returns the whole file or an error, never a partial result. A file of exactly max_bytes is
// accepted, and a symbolic link as the last path component is refused.
std::expected<std::string, FsError> read_file(const std::string& path, std::uint64_t max_bytes) {
  constexpr std::string_view op = "read";
  ORBEL_TRY(check_path(op, path));

  // A first look keeps us from opening a device at all; the fstat below closes the race.
  auto kind = ORBEL_TRY(classify_path(path));
  switch (kind) {
    case FileKind::Regular: break;
    case FileKind::Missing:
      // Turned back into ENOENT so the caller sees NotFound, just as if the open itself had
      // failed.
      return std::unexpected(fs_os_error(ENOENT, op, path));
    case FileKind::Symlink:
      return std::unexpected(
          fs_check_error(FsErrorKind::Symlink, op, path, "is a symbolic link"));
    case FileKind::Directory:
    case FileKind::Other:
      return std::unexpected(
          fs_check_error(FsErrorKind::NotRegularFile, op, path, "not a regular file"));
  }

  // O_NONBLOCK: a FIFO put here since the check must not block the open.
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    int err = errno;
    if (err == ENXIO) {  // a socket swapped in
      return std::unexpected(
          fs_check_error(FsErrorKind::NotRegularFile, op, path, "not a regular file"));
    }
    // Named apart from a failed read, so a caller can tell "could not open" from "failed midway".
    return std::unexpected(fs_os_error(err, "open", path));
  }
  FdGuard fd(raw);

  // fstat describes the file actually opened, so replacing the path after this point cannot change
  // the answer.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fs_os_error(errno, op, path));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        fs_check_error(FsErrorKind::NotRegularFile, op, path, "not a regular file"));
  }
  // Non-blocking mode was wanted only for the open; the reads below run with it cleared.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(fs_os_error(errno, op, path));
  }

  auto too_large = [&] {
    return fs_check_error(FsErrorKind::TooLarge, op, path,
                          "file is larger than " + std::to_string(max_bytes) + " bytes");
  };
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Checked before the reserve, so an oversized file costs no large allocation.
  if (size > max_bytes) return std::unexpected(too_large());

  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got < 0) {
      // The interrupted read transferred nothing, so it can simply be repeated.
      if (errno == EINTR) continue;
      return std::unexpected(fs_os_error(errno, op, path));
    }
    if (got == 0) break;
    // The file may grow after fstat, so the limit is enforced again on the bytes really read. out
    // never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 100000 and 65536
    // bytes held, 34464 more are accepted and 34465 are refused.
    if (static_cast<std::uint64_t>(got) > max_bytes - out.size()) {
      return std::unexpected(too_large());
    }
    out.append(buf.data(), static_cast<std::size_t>(got));
  }
  return out;
}

WritableFile::~WritableFile() = default;
Fs::~Fs() = default;

UniqueFd::~UniqueFd() {
  // A negative value means no descriptor is held.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orbel::core
