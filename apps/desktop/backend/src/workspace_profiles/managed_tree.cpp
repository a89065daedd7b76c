// Managed directories and profile trees (managed_tree.hpp).
#include "workspace_profiles/managed_tree_internal.hpp"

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
using namespace managed_detail;

namespace {

// Sees links only because its caller takes the mode with AT_SYMLINK_NOFOLLOW; a mode from a
// following stat would describe the link's target.
FileKind kind_of_mode(mode_t mode) {
  if (S_ISLNK(mode)) return FileKind::Symlink;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISREG(mode)) return FileKind::Regular;
  return FileKind::Other;
}


// Works depth first, because rmdir accepts only an empty directory: for a root holding "a/x" and
// "b" the order is unlink a/x, rmdir a, unlink b, rmdir root. Each listing is complete before its
// first unlink, so removal never disturbs a running readdir. There is no depth check here;
// remove_profile_tree validates the nesting first.
ProfileStatus remove_tree_entries(core::Fs& fs, const std::string& path) {
  auto entries = ORBEL_TRY(list_profile_entries(path));
  for (const ProfileEntry& entry : entries) {
    if (entry.kind == FileKind::Directory) {
      ORBEL_TRY(remove_tree_entries(fs, entry.path));
    } else {
      ORBEL_TRY_AS(fs.unlink(entry.path), ProfileError::io_error);
    }
  }
  ORBEL_TRY_AS(fs.rmdir(path), ProfileError::io_error);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Directories

ProfileStatus ensure_managed_directory(core::Fs& fs, const std::string& path) {
  auto kind = probe_path(path);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // A dangling link is probed as Symlink, not Missing, so it skips creation and is refused by
  // directory_kind.
  if (*kind == FileKind::Missing) {
    ORBEL_TRY_AS(core::create_dir_all(fs, path, 0700), ProfileError::io_error);
    kind = probe_path(path);
    if (!kind) return std::unexpected(std::move(kind.error()));
  }
  return directory_kind(path, *kind);
}

ProfileStatus create_managed_directory(core::Fs& fs, const std::string& path) {
  // mkdir alone would resolve a parent that is a link and create the directory in the link's
  // target.
  ORBEL_TRY(require_parent_directory(path));
  ORBEL_TRY_AS(fs.mkdir(path, 0700), ProfileError::io_error);
  return require_managed_directory(path);
}

ProfileStatus sync_managed_directory(core::Fs& fs, const std::string& path) {
  ORBEL_TRY(require_managed_directory(path));
  ORBEL_TRY_AS(fs.sync_dir(path), ProfileError::io_error);
  return {};
}

ProfileStatus rename_managed_directory(core::Fs& fs, const std::string& source,
                                       const std::string& target) {
  ORBEL_TRY(require_managed_directory(source));
  ORBEL_TRY(require_parent_directory(target));
  auto existing = ORBEL_TRY(probe_path(target));
  if (existing != FileKind::Missing) {
    return std::unexpected(ProfileError::already_exists("rename", target, kProfileTargetExists));
  }
  // The probe above gives the early answer; this call covers a target that appears after it. Both
  // cases return the same error, so callers need not tell them apart.
  auto moved = core::rename_no_replace(fs, source, target);
  if (!moved) {
    if (moved.error().kind == core::FsErrorKind::AlreadyExists) {
      return std::unexpected(
          ProfileError::already_exists("rename", target, kProfileTargetExists));
    }
    return std::unexpected(ProfileError::io_error(std::move(moved.error())));
  }
  // A failure here comes after the move, so an error from this function does not always mean that
  // `source` is still in place.
  return require_managed_directory(target);
}

ProfileResult<std::vector<ProfileEntry>> list_profile_entries(const std::string& path) {
  ORBEL_TRY(require_managed_directory(path));
  // The entry may have changed since the probe, so the open repeats both checks; a link or
  // non-directory found now is still FilesystemUnsafe, not Io.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error == ELOOP) return std::unexpected(ProfileError::filesystem_unsafe(kDirectoryIsLink));
    if (error == ENOTDIR) return std::unexpected(ProfileError::filesystem_unsafe(kNotADirectory));
    return std::unexpected(os_failure("open", path, error));
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved before close, which may overwrite errno.
    int error = errno;
    ::close(fd);
    return std::unexpected(os_failure("fdopendir", path, error));
  }
  // The stream owns `fd` from here on: closedir closes it too, so no return below may close it
  // separately.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);

  std::vector<ProfileEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before every call keeps a value left by the loop body from looking like a read
    // error.
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) return std::unexpected(os_failure("readdir", path, errno));
      break;
    }
    std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    // A bad name fails the listing before anything is sorted, so it is reported ahead of a link or
    // special file in the same directory.
    if (!core::is_valid_utf8(name)) {
      return std::unexpected(ProfileError::filesystem_unsafe(kNonUtf8Filename));
    }
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
      return std::unexpected(ProfileError::filesystem_unsafe(kInvalidEntryName));
    }
    FileKind kind = FileKind::Other;
    switch (item->d_type) {
      case DT_REG:
        kind = FileKind::Regular;
        break;
      case DT_DIR:
        kind = FileKind::Directory;
        break;
      case DT_LNK:
        kind = FileKind::Symlink;
        break;
      // Some file systems do not fill in d_type. The entry is then looked up relative to the open
      // directory, without following a link.
      case DT_UNKNOWN: {
        struct stat info{};
        if (::fstatat(::dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
          return std::unexpected(os_failure("lstat", join_path(path, name), errno));
        }
        kind = kind_of_mode(info.st_mode);
        break;
      }
      default:
        kind = FileKind::Other;
        break;
    }
    ProfileEntry entry;
    entry.name = std::string(name);
    entry.path = join_path(path, name);
    entry.is_directory = kind == FileKind::Directory;
    entry.is_symbolic_link = kind == FileKind::Symlink;
    entry.kind = kind;
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const ProfileEntry& a, const ProfileEntry& b) { return a.name < b.name; });
  return entries;
}

namespace {

// The walk in sorted order, entry by entry: what decides which failure is reported.
ProfileStatus validate_sorted(const std::string& path, std::uint32_t depth) {
  auto entries = ORBEL_TRY(list_profile_entries(path));
  for (const ProfileEntry& entry : entries) {
    switch (entry.kind) {
      case FileKind::Symlink:
        return std::unexpected(ProfileError::filesystem_unsafe(kLinksNotAllowed));
      case FileKind::Directory:
        // The subdirectory starts again with the quick scan and falls back to the sorted walk only
        // if it needs to.
        ORBEL_TRY(validate_profile_tree(entry.path, depth + 1));
        break;
      case FileKind::Regular:
        break;
      default:
        return std::unexpected(ProfileError::filesystem_unsafe(kSpecialFilesNotAllowed));
    }
  }
  return {};
}

}  // namespace

// Profiles are walked at every start and switch, and "sources" may hold many thousands of
// files, so a directory is first scanned in enumeration order without building entries. Only
// when one of its own entries is refused is it listed and walked again in sorted order, so the
// failure reported is the same one the sorted walk meets first.
ProfileStatus validate_profile_tree(const std::string& path, std::uint32_t depth) {
  // The root is level 0, so levels 1 to 64 pass and a directory at level 65 is refused before it
  // is probed.
  if (depth > kMaxProfileNesting) {
    return std::unexpected(ProfileError::filesystem_unsafe(kNestingTooDeep));
  }
  ORBEL_TRY(require_managed_directory(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Failures of the quick scan are not reported from here; the sorted walk repeats the work and
  // its result decides.
  if (fd < 0) return validate_sorted(path, depth);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return validate_sorted(path, depth);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<std::string> directories;
  bool refused = false;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      refused = errno != 0;
      break;
    }
    std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    if (!core::is_valid_utf8(name) || name.find('\\') != std::string_view::npos) {
      refused = true;
      break;
    }
    unsigned char type = item->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info{};
      if (::fstatat(::dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        refused = true;
        break;
      }
      // DT_LNK stands here for anything refused, special files included; validate_sorted finds the
      // real kind.
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      directories.emplace_back(name);
    } else if (type != DT_REG) {
      refused = true;
      break;
    }
  }
  // Closed before descending, so a deep tree does not hold one open descriptor per level.
  closer.reset();
  // With a link inside directory "a" and a FIFO "z", the scan stops at "z", but the sorted walk
  // enters "a" first and reports kLinksNotAllowed.
  if (refused) return validate_sorted(path, depth);
  // Regular files cannot fail the walk, so sorting the directories alone keeps the order of
  // failures.
  std::sort(directories.begin(), directories.end());
  for (const std::string& name : directories) {
    ORBEL_TRY(validate_profile_tree(join_path(path, name), depth + 1));
  }
  return {};
}

ProfileStatus remove_profile_tree(core::Fs& fs, const std::string& path) {
  ORBEL_TRY(validate_profile_tree(path, 0));
  return remove_tree_entries(fs, path);
}

ProfileStatus remove_profile_tree_if_present(core::Fs& fs, const std::string& path) {
  auto kind = ORBEL_TRY(probe_path(path));
  // A link at `path` is not Missing, so it goes on to validation and is refused instead of
  // counting as already removed.
  if (kind == FileKind::Missing) return {};
  return remove_profile_tree(fs, path);
}

}  // namespace orbel::desktop::workspace_profiles
