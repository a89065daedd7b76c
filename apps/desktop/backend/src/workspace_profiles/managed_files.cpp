// Managed files, the store lock and staged copies (managed_files.hpp).
#include "workspace_profiles/managed_files_internal.hpp"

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

std::recursive_mutex& store_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Files

ProfileStatus remove_managed_file(core::Fs& fs, const std::string& path) {
  auto kind = ORBEL_TRY(probe_path(path));
  if (kind == FileKind::Missing) return {};
  ORBEL_TRY(file_kind(path, kind));
  auto removed = fs.unlink(path);
  if (!removed && removed.error().kind == core::FsErrorKind::NotFound) return {};
  ORBEL_TRY_AS(std::move(removed), ProfileError::io_error);
  return {};
}

ProfileStatus write_new_file(core::Fs& fs, const std::string& path, std::string_view bytes) {
  ORBEL_TRY(require_parent_directory(path));
  auto file = ORBEL_TRY_AS(fs.create_exclusive(path, 0600), ProfileError::io_error);
  ORBEL_TRY_AS(file->append(bytes), ProfileError::io_error);
  ORBEL_TRY_AS(file->sync(), ProfileError::io_error);
  ORBEL_TRY_AS(file->close(), ProfileError::io_error);
  return {};
}

ProfileStatus copy_managed_file(core::Fs& fs, const std::string& source,
                                const std::string& target) {
  ORBEL_TRY(require_managed_file(source));
  ORBEL_TRY(require_parent_directory(target));
  auto opened = ORBEL_TRY(open_regular_for_reading(source));
  Fd input(opened);
  auto output = ORBEL_TRY_AS(fs.create_exclusive(target, 0600), ProfileError::io_error);
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(input.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure("read", source, errno));
    }
    if (got == 0) break;
    ORBEL_TRY_AS(output->append(std::string_view(buffer, static_cast<std::size_t>(got))),
                 ProfileError::io_error);
  }
  ORBEL_TRY_AS(output->sync(), ProfileError::io_error);
  ORBEL_TRY_AS(output->close(), ProfileError::io_error);
  return {};
}

ProfileResult<std::string> read_metadata_file(const std::string& path) {
  ORBEL_TRY(require_managed_file(path));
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
  ORBEL_TRY(require_parent_directory(path));
  auto kind = ORBEL_TRY(probe_path(path));
  if (kind != FileKind::Missing) {
    ORBEL_TRY(file_kind(path, kind));
  }
  std::string_view name = core::file_name_of(path);
  if (name.empty() || !core::is_valid_utf8(name)) {
    return std::unexpected(ProfileError::filesystem_unsafe(kMetadataFilenameInvalid));
  }
  std::string temporary = metadata_temporary_path(path, core::new_uuid_v7_string());
  ORBEL_TRY(write_new_file(fs, temporary, json));
  ORBEL_TRY_AS(fs.rename(temporary, path), ProfileError::io_error);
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
  auto kind = ORBEL_TRY(probe_path(path));
  if (kind == FileKind::Missing) {
    // Created through the seam; someone creating it meanwhile is fine.
    auto created = fs.create_exclusive(path, 0600);
    if (created) {
      ORBEL_TRY_AS((*created)->close(), ProfileError::io_error);
    } else if (created.error().kind != core::FsErrorKind::AlreadyExists) {
      return std::unexpected(ProfileError::io_error(std::move(created.error())));
    }
  } else {
    ORBEL_TRY(file_kind(path, kind));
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
