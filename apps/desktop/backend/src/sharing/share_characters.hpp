#pragma once
// The character classes the sharing code reads text by: ASCII classes as CommonMark, HTML and the
// URL Standard name them, and Unicode White_Space.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "orbel/core/base/text.hpp"

namespace orbel::desktop::sharing {

inline constexpr std::size_t npos = std::string_view::npos;

inline char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lowered_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower_ascii);
  return out;
}

// Whether `text` holds `prefix` (lower case) at `at`, ASCII letters in any case.
inline bool starts_with_ignoring_case(std::string_view text, std::size_t at,
                                      std::string_view prefix) {
  return at <= text.size() && core::ascii_iequals(text.substr(at, prefix.size()), prefix);
}

// Whether `text` holds `needle` (lower case, not empty) in any letter case.
inline bool contains_ignoring_case(std::string_view text, std::string_view needle) {
  return !std::ranges::search(text, needle, {}, lower_ascii).empty();
}

// CommonMark's whitespace inside tags and link tails: White_Space's ASCII part.
inline bool is_markdown_whitespace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The White_Space scalar at `at`, as its byte length; 0 when there is none.
inline std::size_t white_space_at(std::string_view text, std::size_t at) {
  if (static_cast<unsigned char>(text[at]) < 0x80) return is_markdown_whitespace(text[at]) ? 1 : 0;
  auto decoded = core::decode_utf8_at(text, at);
  return decoded && core::is_white_space(decoded->scalar) ? decoded->length : 0;
}

inline bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

inline bool is_line_ending(char c) { return c == '\n' || c == '\r'; }

// The "#"s of the ATX heading that a line's own text opens; 0 when it opens none.
inline std::size_t heading_marks(std::string_view own) {
  std::size_t hashes = 0;
  while (hashes < own.size() && hashes < 7 && own[hashes] == '#') ++hashes;
  return hashes <= 6 && (hashes == own.size() || is_space_or_tab(own[hashes])) ? hashes : 0;
}

inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

inline bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

inline bool is_ascii_punctuation(char c) { return c > ' ' && c < 0x7F && !is_ascii_alnum(c); }

// A character of a URL's scheme: a letter first, then letters, digits, "+", "-" and ".".
inline bool is_scheme_char(char c, bool first) {
  return first ? is_ascii_letter(c) : is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
}

inline bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether a character reference's form begins at the "&" at `amp`, a ";" closing it. A name no
// reader knows stays as written for every reader, as "&amp;" would.
inline bool is_well_formed_reference(std::string_view text, std::size_t amp) {
  std::size_t at = amp + 1;
  const bool numeric = at < text.size() && text[at] == '#';
  if (numeric) ++at;
  const bool hex = numeric && at < text.size() && (text[at] == 'x' || text[at] == 'X');
  if (hex) ++at;
  const std::size_t first = at;
  while (at < text.size() && at - first < (numeric ? 8 : 32) &&
         (hex       ? is_hex_digit(text[at])
          : numeric ? is_ascii_digit(text[at])
                    : is_ascii_alnum(text[at]))) {
    ++at;
  }
  return at > first && (numeric || is_ascii_letter(text[first])) && at < text.size() &&
         text[at] == ';';
}

// The value of a hexadecimal digit (is_hex_digit(c)).
inline int hex_digit_value(char c) {
  return is_ascii_digit(c) ? c - '0' : lower_ascii(c) - 'a' + 10;
}

// A byte as "%" and two upper-case hexadecimal digits.
inline void append_percent_encoded(std::string& out, char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  const auto u = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[u >> 4];
  out += kHex[u & 15];
}

// Whether `word` is one of the blank-separated words of `words`, compared exactly.
inline bool is_word_of(std::string_view words, std::string_view word) {
  if (word.empty() || word.contains(' ')) return false;
  for (std::size_t at = words.find(word); at != npos; at = words.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || words[at - 1] == ' ') && (end == words.size() || words[end] == ' ')) {
      return true;
    }
  }
  return false;
}

// The names whose tag starts an HTML block that a blank line ends (CommonMark's condition 6), as
// cmark-gfm reads them.
inline constexpr std::string_view kHtmlBlockNames =
    "address article aside base basefont blockquote body caption center col colgroup dd details "
    "dialog dir div dl dt fieldset figcaption figure footer form frame frameset h1 h2 h3 h4 h5 h6 "
    "head header hr html iframe legend li link main menu menuitem nav noframes ol optgroup option "
    "p param search section source summary table tbody td tfoot th thead title tr track ul";

// A set of bytes found by a table, where find_first_of searches the set for every byte of the text.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (const char c : bytes) in_[static_cast<unsigned char>(c)] = true;
  }
  std::size_t find(std::string_view text, std::size_t from = 0) const {
    for (; from < text.size(); ++from) {
      if (contains(text[from])) return from;
    }
    return npos;
  }
  bool contains(char c) const { return in_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> in_{};
};

}  // namespace orbel::desktop::sharing
