#include "workspace_profiles/managed_paths.hpp"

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

namespace orbel::desktop::workspace_profiles {
namespace {

using core::FileKind;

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

ProfileStatus lift(std::expected<void, core::FsError> status) {
  if (!status) return std::unexpected(ProfileError::io_error(std::move(status.error())));
  return {};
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

FileKind kind_of_mode(mode_t mode) {
  if (S_ISLNK(mode)) return FileKind::Symlink;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISREG(mode)) return FileKind::Regular;
  return FileKind::Other;
}

std::recursive_mutex& store_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

ProfileStatus remove_tree_entries(core::Fs& fs, const std::string& path) {
  auto entries = list_profile_entries(path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const ProfileEntry& entry : *entries) {
    if (entry.kind == FileKind::Directory) {
      if (auto removed = remove_tree_entries(fs, entry.path); !removed) return removed;
    } else if (auto removed = lift(fs.unlink(entry.path)); !removed) {
      return removed;
    }
  }
  return lift(fs.rmdir(path));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Probes

ProfileResult<FileKind> probe_path(const std::string& path) {
  auto kind = core::classify_path(path);
  if (!kind) return std::unexpected(ProfileError::io_error(std::move(kind.error())));
  return *kind;
}

ProfileResult<bool> managed_path_exists(const std::string& path) {
  auto kind = probe_path(path);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return *kind != FileKind::Missing;
}

ProfileStatus require_managed_directory(const std::string& path) {
  auto kind = probe_path(path);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return directory_kind(path, *kind);
}

ProfileStatus require_managed_file(const std::string& path) {
  auto kind = probe_path(path);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return file_kind(path, *kind);
}

// ---------------------------------------------------------------------------------------------
// Directories

ProfileStatus ensure_managed_directory(core::Fs& fs, const std::string& path) {
  auto kind = probe_path(path);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == FileKind::Missing) {
    if (auto created = lift(core::create_dir_all(fs, path, 0700)); !created) return created;
    kind = probe_path(path);
    if (!kind) return std::unexpected(std::move(kind.error()));
  }
  return directory_kind(path, *kind);
}

ProfileStatus create_managed_directory(core::Fs& fs, const std::string& path) {
  if (auto parent = require_parent_directory(path); !parent) return parent;
  if (auto made = lift(fs.mkdir(path, 0700)); !made) return made;
  return require_managed_directory(path);
}

ProfileStatus sync_managed_directory(core::Fs& fs, const std::string& path) {
  if (auto directory = require_managed_directory(path); !directory) return directory;
  return lift(fs.sync_dir(path));
}

ProfileStatus rename_managed_directory(core::Fs& fs, const std::string& source,
                                       const std::string& target) {
  if (auto directory = require_managed_directory(source); !directory) return directory;
  if (auto parent = require_parent_directory(target); !parent) return parent;
  auto existing = probe_path(target);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing != FileKind::Missing) {
    return std::unexpected(ProfileError::already_exists("rename", target, kProfileTargetExists));
  }
  auto moved = core::rename_no_replace(fs, source, target);
  if (!moved) {
    if (moved.error().kind == core::FsErrorKind::AlreadyExists) {
      return std::unexpected(
          ProfileError::already_exists("rename", target, kProfileTargetExists));
    }
    return std::unexpected(ProfileError::io_error(std::move(moved.error())));
  }
  return require_managed_directory(target);
}

ProfileResult<std::vector<ProfileEntry>> list_profile_entries(const std::string& path) {
  if (auto directory = require_managed_directory(path); !directory) {
    return std::unexpected(std::move(directory.error()));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error == ELOOP) return std::unexpected(ProfileError::filesystem_unsafe(kDirectoryIsLink));
    if (error == ENOTDIR) return std::unexpected(ProfileError::filesystem_unsafe(kNotADirectory));
    return std::unexpected(os_failure("open", path, error));
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    ::close(fd);
    return std::unexpected(os_failure("fdopendir", path, error));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);

  std::vector<ProfileEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) return std::unexpected(os_failure("readdir", path, errno));
      break;
    }
    std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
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
  auto entries = list_profile_entries(path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const ProfileEntry& entry : *entries) {
    switch (entry.kind) {
      case FileKind::Symlink:
        return std::unexpected(ProfileError::filesystem_unsafe(kLinksNotAllowed));
      case FileKind::Directory:
        if (auto inner = validate_profile_tree(entry.path, depth + 1); !inner) return inner;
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
  if (depth > kMaxProfileNesting) {
    return std::unexpected(ProfileError::filesystem_unsafe(kNestingTooDeep));
  }
  if (auto directory = require_managed_directory(path); !directory) return directory;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      directories.emplace_back(name);
    } else if (type != DT_REG) {
      refused = true;
      break;
    }
  }
  closer.reset();
  if (refused) return validate_sorted(path, depth);
  std::sort(directories.begin(), directories.end());
  for (const std::string& name : directories) {
    if (auto inner = validate_profile_tree(join_path(path, name), depth + 1); !inner) return inner;
  }
  return {};
}

ProfileStatus remove_profile_tree(core::Fs& fs, const std::string& path) {
  if (auto valid = validate_profile_tree(path, 0); !valid) return valid;
  return remove_tree_entries(fs, path);
}

ProfileStatus remove_profile_tree_if_present(core::Fs& fs, const std::string& path) {
  auto kind = probe_path(path);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == FileKind::Missing) return {};
  return remove_profile_tree(fs, path);
}

// ---------------------------------------------------------------------------------------------
// Files

ProfileStatus remove_managed_file(core::Fs& fs, const std::string& path) {
  auto kind = probe_path(path);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == FileKind::Missing) return {};
  if (auto file = file_kind(path, *kind); !file) return file;
  auto removed = fs.unlink(path);
  if (!removed && removed.error().kind == core::FsErrorKind::NotFound) return {};
  return lift(std::move(removed));
}

ProfileStatus write_new_file(core::Fs& fs, const std::string& path, std::string_view bytes) {
  if (auto parent = require_parent_directory(path); !parent) return parent;
  auto file = fs.create_exclusive(path, 0600);
  if (!file) return std::unexpected(ProfileError::io_error(std::move(file.error())));
  if (auto written = lift((*file)->append(bytes)); !written) return written;
  if (auto synced = lift((*file)->sync()); !synced) return synced;
  return lift((*file)->close());
}

ProfileStatus copy_managed_file(core::Fs& fs, const std::string& source,
                                const std::string& target) {
  if (auto file = require_managed_file(source); !file) return file;
  if (auto parent = require_parent_directory(target); !parent) return parent;
  auto opened = open_regular_for_reading(source);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd input(*opened);
  auto output = fs.create_exclusive(target, 0600);
  if (!output) return std::unexpected(ProfileError::io_error(std::move(output.error())));
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(input.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure("read", source, errno));
    }
    if (got == 0) break;
    auto written = (*output)->append(std::string_view(buffer, static_cast<std::size_t>(got)));
    if (!written) return lift(std::move(written));
  }
  if (auto synced = lift((*output)->sync()); !synced) return synced;
  return lift((*output)->close());
}

ProfileResult<std::string> read_metadata_file(const std::string& path) {
  if (auto file = require_managed_file(path); !file) return std::unexpected(std::move(file.error()));
  auto bytes = core::read_file(path, kMaxMetadataBytes);
  if (!bytes) {
    switch (bytes.error().kind) {
      case core::FsErrorKind::TooLarge:
        return std::unexpected(ProfileError::metadata(kMetadataSizeInvalid));
      case core::FsErrorKind::Symlink:
        return std::unexpected(ProfileError::filesystem_unsafe(kFileIsLink));
      case core::FsErrorKind::NotRegularFile:
        return std::unexpected(ProfileError::filesystem_unsafe(kNotARegularFile));
      default:
        return std::unexpected(ProfileError::io_error(std::move(bytes.error())));
    }
  }
  if (bytes->empty()) return std::unexpected(ProfileError::metadata(kMetadataSizeInvalid));
  return std::move(*bytes);
}

std::string metadata_temporary_path(const std::string& path, std::string_view token) {
  std::string name = ".";
  name += core::file_name_of(path);
  name += ".tmp-";
  name += token;
  return join_path(core::parent_of(path), name);
}

ProfileStatus write_metadata_file(core::Fs& fs, const std::string& path, std::string_view json) {
  if (auto parent = require_parent_directory(path); !parent) return parent;
  auto kind = probe_path(path);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != FileKind::Missing) {
    if (auto file = file_kind(path, *kind); !file) return file;
  }
  std::string_view name = core::file_name_of(path);
  if (name.empty() || !core::is_valid_utf8(name)) {
    return std::unexpected(ProfileError::filesystem_unsafe(kMetadataFilenameInvalid));
  }
  std::string temporary = metadata_temporary_path(path, core::new_uuid_v7_string());
  if (auto written = write_new_file(fs, temporary, json); !written) return written;
  if (auto renamed = lift(fs.rename(temporary, path)); !renamed) return renamed;
  return sync_managed_directory(fs, core::parent_of(path));
}

// ---------------------------------------------------------------------------------------------
// The store lock

ProfileStoreLock::ProfileStoreLock(int fd, std::unique_lock<std::recursive_mutex> guard) noexcept
    : fd_(fd), guard_(std::move(guard)) {}

ProfileStoreLock::ProfileStoreLock(ProfileStoreLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), guard_(std::move(other.guard_)) {}

ProfileStoreLock& ProfileStoreLock::operator=(ProfileStoreLock&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    guard_ = std::move(other.guard_);
  }
  return *this;
}

ProfileStoreLock::~ProfileStoreLock() { close(); }

void ProfileStoreLock::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (guard_.owns_lock()) guard_.unlock();
}

ProfileResult<ProfileStoreLock> lock_profile_store(core::Fs& fs, const std::string& root) {
  std::unique_lock guard(store_mutex());
  std::string path = join_path(root, kProfileStoreLockFile);
  auto kind = probe_path(path);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == FileKind::Missing) {
    // Created through the seam; someone creating it meanwhile is fine.
    auto created = fs.create_exclusive(path, 0600);
    if (created) {
      if (auto closed = lift((*created)->close()); !closed) {
        return std::unexpected(std::move(closed.error()));
      }
    } else if (created.error().kind != core::FsErrorKind::AlreadyExists) {
      return std::unexpected(ProfileError::io_error(std::move(created.error())));
    }
  } else if (auto file = file_kind(path, *kind); !file) {
    return std::unexpected(std::move(file.error()));
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error == ELOOP) return std::unexpected(ProfileError::filesystem_unsafe(kFileIsLink));
    return std::unexpected(os_failure("open", path, error));
  }
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(ProfileError::filesystem_unsafe(kNotARegularFile));
  }
  return ProfileStoreLock(fd, std::move(guard));
}

// ---------------------------------------------------------------------------------------------
// Hashing

namespace {
void feed_u64_le(core::Sha256& state, std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  state.update(std::span<const std::uint8_t>(bytes, 8));
}
}  // namespace

void fingerprint_field(core::Sha256& state, char tag, std::string_view bytes) {
  const auto tag_byte = static_cast<std::uint8_t>(tag);
  state.update(std::span<const std::uint8_t>(&tag_byte, 1));
  feed_u64_le(state, bytes.size());
  state.update(bytes);
}

ProfileStatus fingerprint_file(core::Sha256& state, std::string_view label,
                               const std::string& path) {
  if (auto file = require_managed_file(path); !file) return file;
  auto opened = open_regular_for_reading(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd input(*opened);
  struct stat info{};
  if (::fstat(input.get(), &info) != 0) return std::unexpected(os_failure("fstat", path, errno));
  fingerprint_field(state, 'f', label);
  feed_u64_le(state, static_cast<std::uint64_t>(info.st_size));
  return lift(core::sha256_update_from_fd(state, input.get(), path));
}

ProfileResult<std::string> sha256_file_hex(const std::string& path) {
  if (auto file = require_managed_file(path); !file) return std::unexpected(std::move(file.error()));
  auto hex = core::sha256_file_hex(core::default_fs(), path);
  if (hex) return std::move(*hex);
  // The entry was swapped after the probe above.
  switch (hex.error().kind) {
    case core::FsErrorKind::Symlink:
      return std::unexpected(ProfileError::filesystem_unsafe(kFileIsLink));
    case core::FsErrorKind::NotRegularFile:
      return std::unexpected(ProfileError::filesystem_unsafe(kNotARegularFile));
    default:
      return std::unexpected(ProfileError::io_error(std::move(hex.error())));
  }
}

std::string digest_hex(const core::Sha256Digest& digest) { return core::hex_lower(digest); }

// ---------------------------------------------------------------------------------------------
// Staged files

StagedFileSet::StagedFileSet(core::Fs& fs, std::string directory)
    : fs_(&fs), directory_(std::move(directory)) {}

StagedFileSet::StagedFileSet(StagedFileSet&& other) noexcept
    : stored_paths(std::move(other.stored_paths)),
      fs_(other.fs_),
      directory_(std::move(other.directory_)),
      created_(std::move(other.created_)),
      kept_(other.kept_),
      released_(std::exchange(other.released_, true)) {}

StagedFileSet::~StagedFileSet() { release_staged_files(*this); }

void StagedFileSet::add(std::string path) { created_.push_back(std::move(path)); }

void release_staged_files(StagedFileSet& set) {
  if (set.released_) return;
  set.released_ = true;
  if (set.kept_) return;
  for (auto it = set.created_.rbegin(); it != set.created_.rend(); ++it) {
    (void)remove_managed_file(*set.fs_, *it);
  }
  (void)sync_managed_directory(*set.fs_, set.directory_);
}

}  // namespace orbel::desktop::workspace_profiles
