/*
 * Opens Unix stream sockets for both ends of a connection and moves whole buffers over them.
 * listen_unix clears the path through claim_entry before it binds; connect_unix tries until a
 * listener answers or time runs out. Both return a descriptor that the caller must close, and
 * close their own on failure. The transfer loops report only success or failure, so a caller
 * cannot tell a timeout from a closed peer.
 */
#include "unix_socket.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace orbel::shell::detail {

// Reads errno when called, so it must run before any cleanup, such as close, that could overwrite
// the value.
ShellError io_error(std::string_view what) {
  return shell_error(ShellError::Kind::Io, fmt::format("{}: {}", what, std::strerror(errno)));
}

namespace {

std::expected<sockaddr_un, ShellError> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `>=` keeps room for the terminating NUL: with the 108 bytes of sun_path on Linux, the longest
  // path is 107 bytes.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(shell_error(
        ShellError::Kind::Io, fmt::format("socket path too long for a Unix socket: {}", path)));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

std::expected<void, ShellError> claim_entry(const std::string& path, EntryKind kind) {
  struct stat st {};
  // lstat looks at a symbolic link itself, not at its target, so a link is never taken for a file
  // or socket of ours, and the unlink below removes the link alone.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error(fmt::format("cannot inspect {}", path)));
  }
  const bool right_kind = kind == EntryKind::File ? S_ISREG(st.st_mode) : S_ISSOCK(st.st_mode);
  if (right_kind && st.st_uid == ::geteuid()) return {};
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(shell_error(
        ShellError::Kind::Io,
        fmt::format("{} is a directory (uid {}) where this program keeps its {}; remove it", path,
                    st.st_uid, kind == EntryKind::File ? "lock or token file" : "socket")));
  }
  // ENOENT here means the entry vanished after lstat, which is the state wanted anyway.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(io_error(
        fmt::format("cannot remove {} (uid {}, not this program's {})", path, st.st_uid,
                    kind == EntryKind::File ? "file" : "socket")));
  }
  return {};
}

long peer_uid(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return -1;
  return static_cast<long>(cred.uid);
}

std::expected<int, ShellError> listen_unix(const std::string& path, int backlog) {
  auto addr = ORBEL_TRY(address_of(path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(io_error("socket"));
  if (auto claimed = claim_entry(path, EntryKind::Socket); !claimed) {
    ::close(fd);
    return std::unexpected(claimed.error());
  }
  // A socket of ours left by an earlier run: nobody listens on it (the caller made sure).
  ::unlink(path.c_str());
  // The socket file is created with the umask's mode; the 0700 directory keeps others out until
  // the chmod below.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un)) != 0) {
    auto err = io_error(fmt::format("bind {}", path));
    ::close(fd);
    return std::unexpected(err);
  }
  // The mode is set before listen, since no client can connect until then: the first one already
  // meets a 0600 socket.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0) {
    auto err = io_error(fmt::format("listen {}", path));
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  return fd;
}

std::expected<int, ShellError> connect_unix(const std::string& path,
                                            std::chrono::milliseconds timeout) {
  auto addr = ORBEL_TRY(address_of(path));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each attempt takes a new socket, because POSIX leaves the state of a socket unspecified
    // after a failed connect.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(io_error("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un)) == 0) {
      return fd;
    }
    auto err = io_error(fmt::format("connect {}", path));
    const bool retry = errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN;
    ::close(fd);
    // The deadline is checked after an attempt, so a timeout of 0 still tries once. Errors other
    // than the three above, such as EACCES, end the loop at once.
    if (!retry || std::chrono::steady_clock::now() >= deadline) return std::unexpected(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by default
    // end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_all_file(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send works on sockets only, hence write for other descriptors.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means the peer closed before `size` bytes came. A receive timeout gives -1 with EAGAIN and
    // also ends here; it applies to each recv, not to the whole read.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void set_socket_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // 1500 ms becomes 1 s and 500000 µs. A timeout of 0 makes the calls wait without limit.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace orbel::shell::detail
