#include "workspace_profiles/managed_access_internal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/crypto/file_hash.hpp"
#include "orbel/core/base/text.hpp"
#include "workspace_profiles/managed_paths_internal.hpp"

namespace orbel::desktop::workspace_profiles {

using core::FileKind;

namespace managed_detail {


ProfileError not_found(const std::string& path) {
  return ProfileError::io_error(core::fs_os_error(ENOENT, "lstat", path));
}

ProfileError os_failure(std::string_view operation, const std::string& path, int error) {
  return ProfileError::io_error(core::fs_os_error(error, operation, path));
}

// The refusal for an entry of kind `kind` where a directory is required, or nothing.
ProfileStatus directory_kind(const std::string& path, FileKind kind) {
  switch (kind) {
    case FileKind::Directory:
      return {};
    case FileKind::Missing:
      return std::unexpected(not_found(path));
    case FileKind::Symlink:
      return std::unexpected(ProfileError::filesystem_unsafe(kDirectoryIsLink));
    default:
      return std::unexpected(ProfileError::filesystem_unsafe(kNotADirectory));
  }
}

// The refusal for an entry of kind `kind` where a regular file is required, or nothing.
ProfileStatus file_kind(const std::string& path, FileKind kind) {
  switch (kind) {
    case FileKind::Regular:
      return {};
    case FileKind::Missing:
      return std::unexpected(not_found(path));
    case FileKind::Symlink:
      return std::unexpected(ProfileError::filesystem_unsafe(kFileIsLink));
    default:
      return std::unexpected(ProfileError::filesystem_unsafe(kNotARegularFile));
  }
}

// The parent of a path to be created, written or moved onto must be a directory.
ProfileStatus require_parent_directory(const std::string& path) {
  if (core::file_name_of(path).empty()) {
    return std::unexpected(ProfileError::filesystem_unsafe(kNoParent));
  }
  return require_managed_directory(core::parent_of(path));
}

using Fd = core::UniqueFd;

// Opens the regular file `path` for reading without following a link and without blocking on
// a FIFO swapped in after the probe; the descriptor is checked to be a regular file.
ProfileResult<int> open_regular_for_reading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error == ELOOP) return std::unexpected(ProfileError::filesystem_unsafe(kFileIsLink));
    return std::unexpected(os_failure("open", path, error));
  }
  struct stat info{};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(os_failure("fstat", path, error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(ProfileError::filesystem_unsafe(kNotARegularFile));
  }
  return fd;
}

}  // namespace managed_detail

using namespace managed_detail;

// ---------------------------------------------------------------------------------------------
// Probes

ProfileResult<FileKind> probe_path(const std::string& path) {
  auto kind = ORBEL_TRY_AS(core::classify_path(path), ProfileError::io_error);
  return kind;
}

ProfileResult<bool> managed_path_exists(const std::string& path) {
  auto kind = ORBEL_TRY(probe_path(path));
  return kind != FileKind::Missing;
}

ProfileStatus require_managed_directory(const std::string& path) {
  auto kind = ORBEL_TRY(probe_path(path));
  return directory_kind(path, kind);
}

ProfileStatus require_managed_file(const std::string& path) {
  auto kind = ORBEL_TRY(probe_path(path));
  return file_kind(path, kind);
}

}  // namespace orbel::desktop::workspace_profiles
