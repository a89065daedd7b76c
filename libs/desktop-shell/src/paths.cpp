#include "orbel/shell/paths.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace orbel::shell {
namespace {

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
    if (part.size() > 1 && part.back() != '/') {
      if (::mkdir(part.c_str(), last ? mode : 0755) != 0 && errno != EEXIST) {
        return std::unexpected(shell_error(
            ShellError::Kind::Io, fmt::format("cannot create {}: {}", part, std::strerror(errno))));
      }
    }
    if (last) break;
    pos = slash + 1;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(
        shell_error(ShellError::Kind::Io, fmt::format("{} is not a directory", path)));
  }
  return {};
}

}  // namespace orbel::shell
