#pragma once
// SHA-256 of managed files: whole-file digests and the fingerprints of profile trees.
#include "workspace_profiles/managed_access_internal.hpp"

namespace orbel::desktop::workspace_profiles {

// ---------------------------------------------------------------------------------------------
// Hashing (SHA-256)

// Feeds `tag`, the length of `bytes` as an unsigned 64-bit little-endian number, then `bytes`.
void fingerprint_field(core::Sha256& state, char tag, std::string_view bytes);

// `path` must be a regular file. Feeds fingerprint_field('f', label), the file's size as an
// unsigned 64-bit little-endian number, then its contents (streamed by
// core::sha256_update_from_fd, so a large database file is never held whole).
ProfileStatus fingerprint_file(core::Sha256& state, std::string_view label,
                               const std::string& path);

// The SHA-256 of the contents of the regular file `path`, as 64 lowercase hexadecimal digits
// (core::sha256_file_hex, read through the file seam).
ProfileResult<std::string> sha256_file_hex(const std::string& path);

// 64 lowercase hexadecimal digits, two per byte, high nibble first.
std::string digest_hex(const core::Sha256Digest& digest);

}  // namespace orbel::desktop::workspace_profiles
