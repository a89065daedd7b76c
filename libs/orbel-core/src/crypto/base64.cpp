// Base64 codecs (RFC 4648 sections 4 and 5).
#include "orbel/core/crypto/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace orbel::core {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Digit value of each byte in the standard alphabet, or -1.
constexpr std::array<std::int8_t, 256> kDecode = [] {
  // Indexing by unsigned char keeps bytes from 0x80 up inside the table. The URL-safe digits "-"
  // and "_" stay at -1, so base64_decode rejects them.
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kStandard.size(); ++i) {
    table[static_cast<unsigned char>(kStandard[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}();

std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  const std::size_t full = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  // A partial group of 1 or 2 bytes needs 2 or 3 digits, filled up to 4 when padding. Five bytes
  // thus give 8 characters padded and 7 unpadded.
  const std::size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  std::string out(full * 4 + tail, '\0');
  char* o = out.data();
  const std::uint8_t* in = bytes.data();
  for (std::size_t g = 0; g < full; ++g, in += 3, o += 4) {
    // Packs three bytes into 24 bits and reads them as four 6-bit digits: "Man" becomes "TWFu".
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest != 0) {
    // Missing bytes count as zero bits, which is what base64_decode demands of the unused ones.
    // The single byte 0x4D gives digits 19 and 16, hence "TQ==".
    const std::uint32_t v =
        (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    // Unpadded output has only rest + 1 places here, so the third and fourth are written only when
    // they exist.
    if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
    if (pad) {
      if (rest == 1) o[2] = '=';
      o[3] = '=';
    }
  }
  return out;
}

std::unexpected<Base64Error> refuse(Base64Error::Kind kind, std::size_t offset,
                                    std::string message) {
  return std::unexpected(Base64Error{kind, offset, std::move(message)});
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kStandard, true);
}

std::string base64url_encode_unpadded(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrlSafe, false);
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  // Text without its padding is refused here unless its length happens to be a multiple of 4.
  if (text.size() % 4 != 0) {
    return refuse(Base64Error::Kind::InvalidLength, text.size(),
                  fmt::format("Base64 text length {} is not a multiple of 4", text.size()));
  }
  // Padding may occupy only the last two places; how many there are fixes the byte count.
  std::size_t padding = 0;
  // The length check guarantees at least four characters in non-empty text, so size - 2 is a valid
  // index.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t digits = text.size() - padding;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[i];
    const std::int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) {
      // A "=" met here lies before the padding counted above. "A===" counts two as padding and is
      // refused at offset 1.
      if (c == '=') {
        return refuse(Base64Error::Kind::InvalidPadding, i,
                      fmt::format("Base64 padding at offset {} is not at the end", i));
      }
      return refuse(Base64Error::Kind::InvalidCharacter, i,
                    fmt::format("byte 0x{:02x} at offset {} is not a Base64 digit",
                                static_cast<unsigned char>(c), i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      // Starting each group from zero means that after the loop `acc` holds just the digits of the
      // last, partial group.
      acc = 0;
    }
  }
  // With one "=" the last group has three digits (18 bits, 2 bytes, 2 bits unused); with two it
  // has two digits (12 bits, 1 byte, 4 bits unused). Unused bits must be zero, or two texts
  // would decode to the same bytes.
  if (padding != 0) {
    // Padding implies at least four characters, so at least two digits remain and this cannot
    // wrap.
    const std::size_t last = digits - 1;
    const std::uint32_t unused_mask = padding == 1 ? 0x3 : 0xf;
    // "TQ==" decodes to 0x4D, but "TR==" ends in digit 17, whose low four bits are 0001, and is
    // refused.
    if ((acc & unused_mask) != 0) {
      return refuse(Base64Error::Kind::NonZeroTrailingBits, last,
                    fmt::format("Base64 digit at offset {} has non-zero trailing bits", last));
    }
    if (padding == 1) {
      // For "TWE=" the 18 bits are 79236: shifted by 10 they give 77, and by 2, cut to a byte, 97,
      // which is "Ma".
      out.push_back(static_cast<std::uint8_t>(acc >> 10));
      out.push_back(static_cast<std::uint8_t>(acc >> 2));
    } else {
      out.push_back(static_cast<std::uint8_t>(acc >> 4));
    }
  }
  return out;
}

}  // namespace orbel::core
