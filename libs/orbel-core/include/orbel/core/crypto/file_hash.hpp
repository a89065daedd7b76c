#pragma once
// SHA-256 of a file's contents, read through the file seam so that a test can fail the read.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "orbel/core/base/fs.hpp"
#include "orbel/core/crypto/crypto.hpp"

namespace orbel::core {

// The SHA-256 of the whole regular file at `path`, read with `fs.read_file(path, max_bytes)`:
// its refusals (NotFound, Symlink, NotRegularFile, TooLarge, Io, Injected) are returned as they
// are. The file is read whole into memory, so `max_bytes` bounds what this costs.
std::expected<Sha256Digest, FsError> sha256_file(Fs& fs, const std::string& path,
                                                 std::uint64_t max_bytes = kNoSizeLimit);

// Feeds every byte of the open file `fd` into `state`, 65536 bytes at a time (never the whole
// file in memory), until a read returns nothing. For files too large to read whole; the caller
// opens and checks the file. A failed read is Io, naming `path`.
std::expected<void, FsError> sha256_update_from_fd(Sha256& state, int fd, std::string_view path);

// As `sha256_file`, as 64 lowercase hexadecimal digits.
std::expected<std::string, FsError> sha256_file_hex(Fs& fs, const std::string& path,
                                                    std::uint64_t max_bytes = kNoSizeLimit);

}  // namespace orbel::core
