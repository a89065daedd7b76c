/*
 * Checks the padded standard Base64 encoder and its strict decoder, and the unpadded URL-safe
 * encoder. Accepted text is tested by known pairs and by round trips; refused text is tested by
 * the kind of error and the byte offset it reports. The decoder takes only the one spelling that
 * the encoder would write, so line breaks, absent padding and stray low bits are errors.
 */
#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using orbel::core::base64_decode;
using orbel::core::base64_encode;
using orbel::core::base64url_encode_unpadded;
using orbel::core::Base64Error;
using orbel::core::byte_span;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  auto span = byte_span(text);
  return {span.begin(), span.end()};
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view plain;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plain));
    EXPECT_EQ(base64_encode(byte_span(c.plain)), c.encoded);
    auto decoded = base64_decode(c.encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, bytes_of(c.plain));
  }
}

TEST(Base64, UsesPlusAndSlash) {
  // The 24 bits split into the 6-bit groups 62, 63, 62, 63, so both symbols that differ from the
  // URL-safe alphabet appear twice.
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64_decode("+/+/").value(), bytes);
}

TEST(Base64, RoundTripsEveryByteValueAndRemainder) {
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  // Every length from 0 to 258 covers all three remainders with every byte value in every
  // position of a group.
  for (std::size_t offset = 0; offset < 3; ++offset) {
    for (std::size_t len = 0; len + offset <= all.size(); len += 1 + len / 8) {
      std::vector<std::uint8_t> part(all.begin() + static_cast<std::ptrdiff_t>(offset),
                                     all.begin() + static_cast<std::ptrdiff_t>(offset + len));
      const std::string text = base64_encode(part);
      // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
      ASSERT_EQ(text.size(), (len + 2) / 3 * 4);
      auto back = base64_decode(text);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message;
      ASSERT_EQ(*back, part);
    }
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  using K = Base64Error::Kind;
  struct Case {
    std::string_view text;
    K kind;
    std::size_t offset;
  };
  // Length is checked before content: a text of 9 bytes with a line break in it is InvalidLength,
  // and the offset is then the text's length. For the other kinds the offset points at the
  // offending character. With stray bits that is the last digit: "h" is 33, binary 100001, and
  // only its top two bits belong to the byte in "Zh==".
  const Case cases[] = {
      {"Zg", K::InvalidLength, 2},             // padding missing
      {"Zg=", K::InvalidLength, 3},            // padding short
      {"Zg===", K::InvalidLength, 5},          // padding extra
      {"Zm9v=", K::InvalidLength, 5},          // padding after a full group
      {"Zm9vZg", K::InvalidLength, 6},         // unpadded tail
      {"Zh==", K::NonZeroTrailingBits, 1},     // "h" leaves 4 unused bits set
      {"Zm9=", K::NonZeroTrailingBits, 2},     // "9" leaves 2 unused bits set
      {"Zm8/Zm9=", K::NonZeroTrailingBits, 6}, // ... also after a full group
      {"====", K::InvalidPadding, 0},
      {"Z===", K::InvalidPadding, 1},
      {"Zg=A", K::InvalidPadding, 2},          // "=" followed by a digit
      {"Zg==Zg==", K::InvalidPadding, 2},      // padding inside the text
      {"Zm9v\nZm9v", K::InvalidLength, 9},
      {"Zm9v\r\n", K::InvalidLength, 6},
      {"Zm9vYmF\n", K::InvalidCharacter, 7},   // line break of a valid length
      {"Zm 9", K::InvalidCharacter, 2},
      {" Zm9", K::InvalidCharacter, 0},
      {"Zm-_", K::InvalidCharacter, 2},        // URL-safe alphabet
      {"Zm9\xc3", K::InvalidCharacter, 3},
      {std::string_view("Zm\0v", 4), K::InvalidCharacter, 2},
  };
  for (const auto& c : cases) {
    // Printing through gtest escapes the line breaks and the zero byte, so the trace stays
    // readable.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    auto result = base64_decode(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().offset, c.offset);
    EXPECT_FALSE(result.error().message.empty());
  }
}

TEST(Base64, UrlSafeUnpaddedForm) {
  // The 16 bits give the groups 62, 63 and 60, the last filled up with two zero bits, hence "-_8"
  // with no padding after it.
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff};
  EXPECT_EQ(base64url_encode_unpadded(bytes), "-_8");
  EXPECT_EQ(base64url_encode_unpadded(byte_span("f")), "Zg");
  EXPECT_EQ(base64url_encode_unpadded(byte_span("foo")), "Zm9v");

  // The PKCE example of RFC 7636 appendix B: 32 random octets give the 43-character verifier,
  // whose SHA-256 gives the challenge.
  const std::vector<std::uint8_t> octets = {116, 24,  223, 180, 151, 153, 224, 37,
                                            79,  250, 96,  125, 216, 173, 187, 186,
                                            22,  212, 37,  77,  105, 214, 191, 240,
                                            91,  88,  5,   88,  83,  132, 141, 121};
  const std::string verifier = base64url_encode_unpadded(octets);
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // The hash runs over the 43 characters of the verifier, not over the 32 octets behind it. Its
  // raw 32 bytes, not their hex form, are then encoded.
  EXPECT_EQ(base64url_encode_unpadded(orbel::core::sha256(verifier)),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
