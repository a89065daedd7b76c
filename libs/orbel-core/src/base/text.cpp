/*
 * Decodes, checks, trims and encodes UTF-8 held in plain byte strings, with no locale and no
 * shared state. decode_utf8_at is the strict decoder: validation and both trims advance by the
 * length it returns and stop where it returns nothing. The counting and boundary helpers look only
 * at the bit pattern of continuation bytes, so their answers match whole characters just for text
 * that is already well formed.
 */
#include "orbel/core/base/text.hpp"

#include <cstdint>

namespace orbel::core {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

bool in(unsigned char byte, unsigned char lo, unsigned char hi) { return byte >= lo && byte <= hi; }

}  // namespace

// An index past the end, a truncated sequence and a malformed one all give nullopt, so a caller
// that must tell them apart compares the index with the size first.
std::optional<DecodedScalar> decode_utf8_at(std::string_view text, std::size_t index) {
  if (index >= text.size()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + index;
  const std::size_t left = text.size() - index;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return DecodedScalar{b0, 1};

  // The ranges of the second byte come from the table of well-formed sequences; they are what
  // excludes overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  std::size_t length = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (in(b0, 0xc2, 0xdf)) {
    length = 2;
  } else if (in(b0, 0xe0, 0xef)) {
    length = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (in(b0, 0xf0, 0xf4)) {
    length = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return std::nullopt;  // a continuation byte, C0, C1, or F5..FF
  }
  // The length test comes first and keeps p[1] inside the text.
  if (left < length || !in(p[1], lo, hi)) return std::nullopt;
  // The mask strips the length marker from the lead byte; for three bytes it is 0x7f >> 3 = 0x0f.
  // E2 82 AC then builds up as 0x2, 0x82, 0x20AC.
  char32_t scalar = b0 & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(p[i])) return std::nullopt;
    scalar = scalar << 6 | (p[i] & 0x3f);
  }
  return DecodedScalar{scalar, length};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto decoded = decode_utf8_at(text, i);
    if (!decoded) return false;
    i += decoded->length;
  }
  return true;
}

std::size_t utf8_scalar_count(std::string_view text) {
  std::size_t count = 0;
  // Malformed text is not detected: a lone lead byte counts as one and a stray continuation byte
  // as none.
  for (char ch : text) count += is_continuation(static_cast<unsigned char>(ch)) ? 0 : 1;
  return count;
}

bool is_utf8_char_boundary(std::string_view text, std::size_t byte_index) {
  if (byte_index == 0 || byte_index == text.size()) return true;
  if (byte_index > text.size()) return false;
  return !is_continuation(static_cast<unsigned char>(text[byte_index]));
}

std::size_t floor_char_boundary(std::string_view text, std::size_t byte_index) {
  // Clamping here keeps the index within the text, and the walk down stops at 0 at the latest,
  // because 0 counts as a boundary.
  if (byte_index >= text.size()) return text.size();
  while (!is_utf8_char_boundary(text, byte_index)) --byte_index;
  return byte_index;
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0d);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto decoded = decode_utf8_at(text, start);
    if (!decoded || !is_white_space(decoded->scalar)) break;
    start += decoded->length;
  }
  return text.substr(start);
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back over at most three continuation bytes to where the last character begins.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    const auto decoded = decode_utf8_at(text, start);
    // The character must end exactly at `end`. For the bytes 20 80 the step back lands on the
    // space, whose length 1 falls short of 2, so the stray byte stays and trimming stops.
    if (!decoded || start + decoded->length != end || !is_white_space(decoded->scalar)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_end_white_space(trim_start_white_space(text));
}

bool is_blank(std::string_view text) { return trim_start_white_space(text).empty(); }

// The caller must pass a valid scalar value, as the range is not checked here. 0x20AC takes the
// three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Folding by hand keeps the result independent of the locale; bytes outside A-Z, including UTF-8
  // sequences, must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace orbel::core
