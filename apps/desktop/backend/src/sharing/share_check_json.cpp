#include "sharing/share_check_json.hpp"

#include <cstdint>
#include <optional>

#include "orbel/core/base/text.hpp"
#include "sharing/share_characters.hpp"

namespace orbel::desktop::sharing::check {
namespace {

// Exactly four hex digits from `at`, so "002F" gives 47; none when the text ends sooner or another
// character stands among them.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    if (!is_hex_digit(text[k])) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(text[k]));
  }
  return value;
}

}  // namespace

std::string decode_json_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    const char e = text[i + 1];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        i += 2;
        continue;
      case 'b':
        out.push_back('\b');
        i += 2;
        continue;
      case 'f':
        out.push_back('\f');
        i += 2;
        continue;
      case 'n':
        out.push_back('\n');
        i += 2;
        continue;
      case 'r':
        out.push_back('\r');
        i += 2;
        continue;
      case 't':
        out.push_back('\t');
        i += 2;
        continue;
      case 'u':
        break;
      default:
        // Only the backslash is copied; the character after it is read afresh on the next turn.
        out.push_back(text[i++]);
        continue;
    }
    const std::optional<std::uint32_t> unit = hex4(text, i + 2);
    if (!unit) {
      out.push_back(text[i++]);
      continue;
    }
    i += 6;
    std::uint32_t c = *unit;
    if (c >= 0xD800 && c <= 0xDBFF) {
      std::optional<std::uint32_t> low;
      if (i + 1 < text.size() && text[i] == '\\' && text[i + 1] == 'u') low = hex4(text, i + 2);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
        i += 6;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    core::append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace orbel::desktop::sharing::check
