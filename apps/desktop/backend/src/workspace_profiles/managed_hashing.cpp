// SHA-256 of managed files (managed_hashing.hpp).
#include "workspace_profiles/managed_hashing_internal.hpp"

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
  ORBEL_TRY(require_managed_file(path));
  auto opened = ORBEL_TRY(open_regular_for_reading(path));
  Fd input(opened);
  struct stat info{};
  if (::fstat(input.get(), &info) != 0) return std::unexpected(os_failure("fstat", path, errno));
  fingerprint_field(state, 'f', label);
  feed_u64_le(state, static_cast<std::uint64_t>(info.st_size));
  ORBEL_TRY_AS(core::sha256_update_from_fd(state, input.get(), path), ProfileError::io_error);
  return {};
}

ProfileResult<std::string> sha256_file_hex(const std::string& path) {
  ORBEL_TRY(require_managed_file(path));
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

}  // namespace orbel::desktop::workspace_profiles
