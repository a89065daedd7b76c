#pragma once
// Minisign signatures (Ed25519), as update packages carry them. Both the public key and the
// signature are handed over the way the updater's settings and manifest hold them: the Base64 of
// the whole minisign file ("untrusted comment: ..." line, then the Base64 key or signature lines).

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "orbel/shell/error.hpp"

namespace orbel::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key from the Base64 of its minisign file (or from the file text itself).
std::expected<MinisignPublicKey, ShellError> parse_minisign_public_key(std::string_view text);

// Verifies `data` against a signature given as the Base64 of its minisign file (or the file text
// itself): the key id must match, the signature over the data (over its BLAKE2b-512 for the
// pre-hashed "ED" form) and the global signature over the signature and trusted comment must both
// verify. Signature names what failed.
std::expected<void, ShellError> verify_minisign(const MinisignPublicKey& key,
                                                std::string_view signature_text,
                                                std::span<const std::uint8_t> data);

}  // namespace orbel::shell
