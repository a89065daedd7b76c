// SHA-256 of a file's contents (orbel/core/crypto/file_hash.hpp).
#include "orbel/core/crypto/file_hash.hpp"

#include <cerrno>
#include <cstdint>
#include <unistd.h>
#include <vector>

namespace orbel::core {

// Hashes file contents with SHA-256 in two ways. sha256_file reads the whole file into memory
// through Fs, handing max_bytes on to the read, while sha256_update_from_fd streams a descriptor
// into the caller's Sha256 in 64 KiB pieces and leaves finishing to the caller.
std::expected<Sha256Digest, FsError> sha256_file(Fs& fs, const std::string& path,
                                                 std::uint64_t max_bytes) {
  auto bytes = ORBEL_TRY(fs.read_file(path, max_bytes));
  Sha256 state;
  state.update(bytes);
  return state.finish();
}

std::expected<void, FsError> sha256_update_from_fd(Sha256& state, int fd, std::string_view path) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before it delivered any bytes, so trying again skips
      // nothing.
      if (errno == EINTR) continue;
      // Pieces read before the failure are already in state, so the caller must not take its
      // digest for that of the file.
      return std::unexpected(fs_os_error(errno, "read", path));
    }
    if (got == 0) return {};
    // A read may return less than the buffer holds, so only the first got bytes count.
    state.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
  }
}

std::expected<std::string, FsError> sha256_file_hex(Fs& fs, const std::string& path,
                                                    std::uint64_t max_bytes) {
  auto digest = ORBEL_TRY(sha256_file(fs, path, max_bytes));
  return hex_lower(digest);
}

}  // namespace orbel::core
