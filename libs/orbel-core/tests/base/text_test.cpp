/*
 * Checks UTF-8 validation, decoding, scalar counting and character boundaries, then white-space
 * trimming and ASCII case folding. Most tests run a table of byte strings through one or more
 * functions and print the failing row. The inputs are written as hex escapes so that each byte is
 * visible, and they sit on both sides of the encoding limits. Indexes and lengths are in bytes
 * throughout, while utf8_scalar_count answers in decoded characters.
 */
#include "orbel/core/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orbel::core::decode_utf8_at;
using orbel::core::floor_char_boundary;
using orbel::core::is_utf8_char_boundary;
using orbel::core::is_valid_utf8;

TEST(Utf8, Validity) {
  // The entry with a NUL passes its length, 3 + 1 + 6 = 10 bytes, because building it from the
  // bare literal would stop at the NUL and test only "nul".
  const std::string valid[] = {
      "",
      "plain ascii\x7f",
      std::string("nul\0inside", 10),
      "\xc2\x80",              // U+0080, smallest two-byte value
      "\xc3\xa9t\xc3\xa9",     // été
      "\xe0\xa0\x80",          // U+0800, smallest three-byte value
      "\xe2\x82\xac",          // €
      "\xed\x9f\xbf",          // U+D7FF, just below the surrogates
      "\xee\x80\x80",          // U+E000, just above them
      "\xef\xbf\xbf",          // U+FFFF
      "\xf0\x90\x80\x80",      // U+10000, smallest four-byte value
      "\xf0\x9d\x84\x9e",      // 𝄞
      "\xf4\x8f\xbf\xbf",      // U+10FFFF, the last scalar value
  };
  for (const auto& text : valid) EXPECT_TRUE(is_valid_utf8(text)) << text;

  // The "a\xbf" "b" entry is split because a hex escape takes as many hex digits as follow it, so
  // an unsplit "\xbfb" would be read as one oversized value.
  const std::string invalid[] = {
      "\x80",                  // lone continuation byte
      "a\xbf" "b",
      "\xc0\x80",              // overlong U+0000
      "\xc1\xbf",              // overlong U+007F
      "\xe0\x80\x80",          // overlong U+0000
      "\xe0\x9f\xbf",          // overlong U+07FF
      "\xf0\x80\x80\x80",      // overlong U+0000
      "\xf0\x8f\xbf\xbf",      // overlong U+FFFF
      "\xed\xa0\x80",          // U+D800, a surrogate
      "\xed\xbf\xbf",          // U+DFFF
      "\xf4\x90\x80\x80",      // U+110000
      "\xf5\x80\x80\x80",
      "\xff",
      "\xfe",
      "\xe2\x82",              // truncated at the end
      "\xe2\x82x",             // cut by an ASCII byte
      "\xf0\x9d\x84",
      "\xc3",
      "ok\xc3",
      "\xc3\xc3\xa9",          // lead byte followed by another lead byte
  };
  for (const auto& text : invalid) {
    // PrintToString escapes the bytes, so a failure message stays readable although the text is
    // not valid UTF-8.
    EXPECT_FALSE(is_valid_utf8(text)) << testing::PrintToString(text);
  }
}

TEST(Utf8, DecodeAt) {
  // The characters take 1, 2, 3 and 4 bytes, so they start at 0, 1, 3 and 6 and the text ends at
  // 10. The table below relies on these offsets.
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e";  // a é € 𝄞
  struct Case {
    std::size_t index;
    char32_t scalar;
    std::size_t length;
  };
  const Case cases[] = {{0, U'a', 1}, {1, 0xe9, 2}, {3, 0x20ac, 3}, {6, 0x1d11e, 4}};
  for (const Case& c : cases) {
    const auto decoded = decode_utf8_at(text, c.index);
    // ASSERT rather than EXPECT, since the next lines dereference the result.
    ASSERT_TRUE(decoded) << c.index;
    EXPECT_EQ(decoded->scalar, c.scalar) << c.index;
    EXPECT_EQ(decoded->length, c.length) << c.index;
  }
  EXPECT_FALSE(decode_utf8_at(text, 2));    // inside é
  EXPECT_FALSE(decode_utf8_at(text, 10));   // the end
  EXPECT_FALSE(decode_utf8_at(text, 99));
  // Keeping 9 of the 10 bytes leaves only three of the last character's four, so its lead byte at
  // 6 promises more than the text holds.
  EXPECT_FALSE(decode_utf8_at(text.substr(0, 9), 6));  // 𝄞 cut short
  EXPECT_EQ(decode_utf8_at("\xf4\x8f\xbf\xbf", 0)->scalar, char32_t{0x10ffff});
  EXPECT_FALSE(decode_utf8_at("\xed\xa0\x80", 0));
}

TEST(Utf8, ScalarCount) {
  EXPECT_EQ(orbel::core::utf8_scalar_count(""), 0u);
  EXPECT_EQ(orbel::core::utf8_scalar_count("abc"), 3u);
  // 2 + 3 + 4 = 9 bytes, yet three scalar values.
  EXPECT_EQ(orbel::core::utf8_scalar_count("\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"), 3u);
  EXPECT_EQ(orbel::core::utf8_scalar_count("\xe5\xbf\xab\xe9\x80\x9f\xe8\xae\xb0\xe5\xbd\x95"), 4u);
  // "e" plus a combining acute accent is two scalar values.
  EXPECT_EQ(orbel::core::utf8_scalar_count("e\xcc\x81"), 2u);
}

TEST(Utf8, CharBoundaries) {
  const std::string text = "a\xe2\x82\xac" "b";  // a € b: bytes 0, 1..3, 4
  // The text is 5 bytes long. Index 5, the end, counts as a boundary, while 6 and 7 lie beyond it
  // and do not.
  const bool expected[] = {true, true, false, false, true, true, false, false};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(is_utf8_char_boundary(text, i), expected[i]) << i;
  }
  // Inside the three-byte character, 2 and 3 fall back to its start at 1. Indexes past the end are
  // clamped to the length, so 6 and 7 give 5.
  const std::size_t floors[] = {0, 1, 1, 1, 4, 5, 5, 5};
  for (std::size_t i = 0; i < std::size(floors); ++i) {
    EXPECT_EQ(floor_char_boundary(text, i), floors[i]) << i;
  }
  EXPECT_TRUE(is_utf8_char_boundary("", 0));
  EXPECT_EQ(floor_char_boundary("", 3), 0u);
  EXPECT_EQ(floor_char_boundary("\xf0\x9d\x84\x9e", 3), 0u);
}

TEST(WhiteSpace, ExactlyTheUnicodeSet) {
  // Must stay in ascending order without duplicates: the loop below compares only against the next
  // unmatched entry, so one out of place would never be matched.
  const char32_t set[] = {0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x20,   0x85,
                          0xa0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                          0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028,
                          0x2029, 0x202f, 0x205f, 0x3000};
  std::size_t next = 0;
  for (char32_t c = 0; c <= 0x10ffff; ++c) {
    const bool listed = next < std::size(set) && set[next] == c;
    if (listed) ++next;
    // ASSERT stops at the first mismatch instead of reporting up to a million code points.
    ASSERT_EQ(orbel::core::is_white_space(c), listed) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, Trimming) {
  // One input with the expected result of trimming both sides, the start only and the end only.
  struct Case {
    std::string text;
    std::string both;
    std::string start;
    std::string end;
  };
  const std::string ideographic = "\xe3\x80\x80";  // U+3000
  const std::string nel = "\xc2\x85";              // U+0085
  const std::string nbsp = "\xc2\xa0";             // U+00A0
  const std::string zwsp = "\xe2\x80\x8b";         // U+200B, not White_Space
  const std::string bom = "\xef\xbb\xbf";          // U+FEFF, not White_Space
  const std::string mvs = "\xe1\xa0\x8e";          // U+180E, not White_Space
  // Characters outside the White_Space set end the trim even when blanks lie behind them: in the
  // row with zwsp at both ends the inner spaces stay and nothing is removed. Trimming from the end
  // has to recognise whole characters backwards, which the rows with stray continuation bytes and
  // cut sequences exercise.
  const Case cases[] = {
      {"", "", "", ""},
      {"abc", "abc", "abc", "abc"},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {" \t\n\v\f\r", "", "", ""},
      {ideographic + "title" + ideographic, "title", "title" + ideographic, ideographic + "title"},
      {nel + "x" + nel, "x", "x" + nel, nel + "x"},
      {nbsp + "\xe2\x80\xaf" "x\xe2\x80\xa8\xe2\x80\xa9\xe2\x81\x9f", "x",
       "x\xe2\x80\xa8\xe2\x80\xa9\xe2\x81\x9f", nbsp + "\xe2\x80\xaf" "x"},
      {"\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a" "y", "y", "y",
       "\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a" "y"},
      {ideographic + nel + " ", "", "", ""},
      {zwsp + " x " + zwsp, zwsp + " x " + zwsp, zwsp + " x " + zwsp, zwsp + " x " + zwsp},
      {" " + bom + " ", bom, bom + " ", " " + bom},
      {mvs + " ", mvs, mvs + " ", mvs},
      // A raw byte 0x85 is a continuation byte, not U+0085; invalid bytes stop the trim.
      {" \x85 ", "\x85", "\x85 ", " \x85"},
      {" \xff x \xe2\x82 ", "\xff x \xe2\x82", "\xff x \xe2\x82 ", " \xff x \xe2\x82"},
      {"\xe3\x80", "\xe3\x80", "\xe3\x80", "\xe3\x80"},          // U+3000 cut short
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80", "\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
  };
  for (const Case& c : cases) {
    const auto shown = testing::PrintToString(c.text);
    EXPECT_EQ(orbel::core::trim_white_space(c.text), c.both) << shown;
    EXPECT_EQ(orbel::core::trim_start_white_space(c.text), c.start) << shown;
    EXPECT_EQ(orbel::core::trim_end_white_space(c.text), c.end) << shown;
    // Ties the blank checks to trimming: a text is blank exactly when nothing remains, so the
    // empty string counts as blank too.
    EXPECT_EQ(orbel::core::is_blank(c.text), c.both.empty()) << shown;
    EXPECT_EQ(orbel::core::is_non_blank(c.text), !c.both.empty()) << shown;
  }
}

TEST(Ascii, EqualIgnoringCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // "[" and "{" (0x5b, 0x7b) differ only in bit 0x20, as do "@" and "`" and the last bytes of É
  // and é. A comparison that merely ignored that bit would wrongly match them; only the letters A
  // to Z may fold.
  const Case cases[] = {
      {"FILE", "file", true},  {"LocalHost", "LOCALHOST", true}, {"md", "mdx", false},
      {"[", "{", false},       {"@", "`", false},                 {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orbel::core::ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
