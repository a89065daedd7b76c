// Hexadecimal, constant-time comparison and wiping: the small helpers shared by the crypto
// module's users.
#include "orbel/core/crypto/crypto.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

namespace orbel::core {

// Converts between bytes and lowercase hexadecimal, compares byte strings without stopping at the
// first difference, and clears buffers through OpenSSL. byte_span only views the text it is given,
// so that text must outlive the span. parse_hex accepts just the form hex_lower produces: an even
// number of digits, none of them uppercase.
std::span<const std::uint8_t> byte_span(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high half comes first: 0xa7 gives 0xa7 >> 4 = 10, so 'a', then 0xa7 & 0x0f = 7, so '7'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

namespace {

int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CryptoError> parse_hex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::unexpected(CryptoError{
        CryptoError::Kind::InvalidHex,
        fmt::format("hexadecimal text has an odd length ({})", text.size())});
  }
  // The length is even from here on, so text[i + 1] below is always in range. Empty text skips the
  // loop and gives an empty vector.
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = lower_hex_value(text[i]);
    int low = lower_hex_value(text[i + 1]);
    if (high < 0 || low < 0) {
      // When both digits of a pair are bad the first is reported: "zz" gives offset 0, "0z" gives
      // offset 1.
      std::size_t at = high < 0 ? i : i + 1;
      return std::unexpected(CryptoError{
          CryptoError::Kind::InvalidHex,
          fmt::format("invalid lowercase hexadecimal digit at offset {}", at)});
    }
    out[i / 2] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept {
  const std::size_t longer = a.size() > b.size() ? a.size() : b.size();
  // Fold the length difference in as a whole word, so lengths differing by a multiple of 256
  // cannot cancel out.
  std::size_t diff = a.size() ^ b.size();
  for (std::size_t i = 0; i < longer; ++i) {
    // The shorter input reads as zeros past its end. {1} and {1, 0} therefore match in every byte,
    // and only the length term, 1 ^ 2 = 3, makes them unequal.
    const std::uint8_t x = i < a.size() ? a[i] : 0;
    const std::uint8_t y = i < b.size() ? b[i] : 0;
    diff |= static_cast<std::size_t>(x ^ y);
    // Keeps the optimiser from turning the loop into an early exit.
    __asm__ volatile("" : "+r"(diff));
  }
  return diff == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  return constant_time_equal(byte_span(a), byte_span(b));
}

void secure_wipe(std::span<std::uint8_t> bytes) noexcept {
  // OPENSSL_cleanse is used because a plain memset of a buffer that is not read again may be
  // optimised away.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void secure_wipe(std::span<char> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace orbel::core
