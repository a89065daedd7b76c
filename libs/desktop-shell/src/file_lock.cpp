/*
 * Takes an exclusive, non-blocking lock on a file and ties it to the lifetime of a FileLock.
 * try_lock_file opens and checks the file before locking it; closing the descriptor releases the
 * lock.
 */
#include "orbel/shell/file_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "unix_socket.hpp"

namespace orbel::shell {

// The source is left with -1, so only one object closes the descriptor.
FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Assigning over a held lock releases it first.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Three outcomes: a FileLock when acquired, an empty optional when someone else holds it, an error
// for anything else.
std::expected<std::optional<FileLock>, ShellError> try_lock_file(const std::string& path) {
  ORBEL_TRY(detail::claim_entry(path, detail::EntryKind::File));
  // Read-only is enough for flock, so an existing lock file still serves where writing is
  // refused; only its first creation needs a writable directory.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(shell_error(
        ShellError::Kind::Io, fmt::format("cannot open {}: {}", path, std::strerror(errno))));
  }
  struct stat st {};
  // Checks the opened descriptor, not the path, which could name another file by now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(
        shell_error(ShellError::Kind::Io, fmt::format("{} is not this user's lock file", path)));
  }
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Saved because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(shell_error(
        ShellError::Kind::Io, fmt::format("cannot lock {}: {}", path, std::strerror(error))));
  }
  return FileLock(fd, path);
}

}  // namespace orbel::shell
