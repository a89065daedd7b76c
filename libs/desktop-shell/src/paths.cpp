/*
 * Works out an application's data and runtime directories from the environment and creates
 * directories on disk. The two lookups only build a path; creating it is a separate call. The
 * private variant builds on the plain one, then checks the owner and takes access away from group
 * and others.
 */
#include "orbel/shell/paths.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace orbel::shell {
namespace {

// A relative value counts as unset, so the result never depends on the working directory.
std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::string join(std::string base, std::string_view name) {
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  base += '/';
  base += name;
  return base;
}

}  // namespace

// XDG_DATA_HOME wins. Without it, HOME=/home/u and the identifier "demo" give
// /home/u/.local/share/demo.
std::expected<std::string, ShellError> app_data_dir(std::string_view identifier) {
  if (auto data = absolute_env("XDG_DATA_HOME")) return join(*data, identifier);
  if (auto home = absolute_env("HOME")) return join(join(*home, ".local/share"), identifier);
  return std::unexpected(shell_error(ShellError::Kind::Unavailable,
                                     "neither XDG_DATA_HOME nor HOME names a directory"));
}

std::expected<std::string, ShellError> runtime_dir(std::string_view identifier) {
  if (auto run = absolute_env("XDG_RUNTIME_DIR")) return join(*run, identifier);
  return app_data_dir(identifier);
}

// Creates each missing level in turn. `mode` is meant for the last one, parents get 0755, and the
// process's umask narrows both. Directories that already exist keep their mode.
std::expected<void, ShellError> ensure_directory(const std::string& path, unsigned mode) {
  if (path.empty() || path[0] != '/') {
    return std::unexpected(
        shell_error(ShellError::Kind::Io, fmt::format("not an absolute path: {}", path)));
  }
  std::size_t pos = 1;
  for (;;) {
    const std::size_t slash = path.find('/', pos);
    const bool last = slash == std::string::npos;
    const std::string part = last ? path : path.substr(0, slash);
    // Repeated slashes leave a prefix that ends in '/': "/a//b" yields "/a", then "/a/", which is
    // skipped, then "/a//b".
    if (part.size() > 1 && part.back() != '/') {
      // EEXIST is accepted without asking what exists there. A plain file in the middle makes the
      // next mkdir fail, and one at the end is caught by the lstat below.
      if (::mkdir(part.c_str(), last ? mode : 0755) != 0 && errno != EEXIST) {
        return std::unexpected(shell_error(
            ShellError::Kind::Io, fmt::format("cannot create {}: {}", part, std::strerror(errno))));
      }
    }
    if (last) break;
    pos = slash + 1;
  }
  struct stat st {};
  // lstat doesn't follow a link in the last component, so a symbolic link to a directory is
  // refused here, while links among the parents are followed.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(
        shell_error(ShellError::Kind::Io, fmt::format("{} is not a directory", path)));
  }
  return {};
}

std::expected<void, ShellError> ensure_private_directory(const std::string& path) {
  if (auto made = ensure_directory(path, 0700); !made) {
    // A symbolic link to a directory passes mkdir's EEXIST but fails the lstat above: name it.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(shell_error(
          ShellError::Kind::Io,
          fmt::format("{} is a symbolic link; refusing to keep sockets there", path)));
    }
    return std::unexpected(made.error());
  }
  // Checked and tightened through one descriptor, so a swap after the check changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(shell_error(
        ShellError::Kind::Io, fmt::format("cannot open {}: {}", path, std::strerror(errno))));
  }
  struct stat st {};
  // Starts out as success. The branches below only store an error instead of returning, so that
  // the descriptor is closed on every path.
  std::expected<void, ShellError> result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(shell_error(
        ShellError::Kind::Io, fmt::format("cannot stat {}: {}", path, std::strerror(errno))));
  } else if (st.st_uid != ::geteuid()) {
    result = std::unexpected(shell_error(
        ShellError::Kind::Io,
        fmt::format("{} belongs to uid {}, not to this user (uid {}); refusing to keep sockets "
                    "there",
                    path, st.st_uid, ::geteuid())));
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    result = std::unexpected(shell_error(
        ShellError::Kind::Io,
        fmt::format("cannot restrict {} to its owner: {}", path, std::strerror(errno))));
  }
  ::close(fd);
  return result;
}

}  // namespace orbel::shell
