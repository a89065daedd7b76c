#pragma once
// Base64 as RFC 4648 defines it: the standard alphabet (A-Z a-z 0-9 + /) with "=" padding
// (section 4), read strictly, and the unpadded URL-safe form (section 5) for tokens.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbel::core {

// Why a text is not canonical standard Base64.
struct Base64Error {
  enum class Kind {
    InvalidLength,        // the length is not a multiple of 4 (padding missing or extra)
    InvalidCharacter,     // a byte outside the alphabet: whitespace, "-", "_", non-ASCII, ...
    InvalidPadding,       // "=" anywhere but the last one or two places of the text
    NonZeroTrailingBits,  // the last digit before the padding carries bits the bytes do not use
  };
  Kind kind;
  std::size_t offset;   // byte offset of the offending character (the text length for InvalidLength)
  std::string message;  // English, for diagnostics
};

// Standard alphabet with "=" padding: 4 characters for every 3 bytes, rounded up.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Reads exactly the texts `base64_encode` writes, so that encoding the result again gives the
// same text: the length must be a multiple of 4, every character in the standard alphabet,
// "=" only as the one or two final characters, and the unused low bits of the last digit zero.
// No whitespace or line breaks are skipped. "" gives no bytes; a caller that forbids an empty
// value or limits the size checks that itself.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_" for "+" and "/") without padding, as used for OAuth PKCE
// verifiers, challenges and state tokens: 32 bytes give 43 characters.
std::string base64url_encode_unpadded(std::span<const std::uint8_t> bytes);

}  // namespace orbel::core
