#include "sharing/share_check_css.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "orbel/core/base/text.hpp"
#include "sharing/share_characters.hpp"
#include "sharing/share_check_addresses_internal.hpp"
#include "sharing/share_check_references_internal.hpp"
#include "sharing/share_html_syntax.hpp"

namespace orbel::desktop::sharing::check {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A CSS escape at `i` (just after its backslash), appended to `out` as CSS reads it; the index
// after it.
std::size_t read_css_escape(std::string_view css, std::size_t i, std::string& out) {
  if (i >= css.size()) return i;
  if (is_hex(css[i])) {
    char32_t value = 0;
    std::size_t end = i;
    while (end < css.size() && end - i < 6 && is_hex(css[end])) {
      const char c = lower_ascii(css[end]);
      value = value * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++end;
    }
    if (end < css.size() && is_html_space(css[end])) ++end;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
    core::append_utf8(out, value);
    return end;
  }
  if (css[i] == '\n' || css[i] == '\f' || css[i] == '\r') return i + 1;  // a line continued
  out.push_back(css[i]);
  return i + 1;
}

bool is_css_name_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

CssReading read_css(std::string_view css) {
  CssReading reading;
  ReferenceSearch shown;  // the strings of the declaration being read
  auto end_declaration = [&] {
    reading.shows_internal_reference = reading.shows_internal_reference || shown.found();
    shown = ReferenceSearch{};
  };
  int depth = 0;
  int set_depth = 0;               // the depth inside an image-set(), whose strings are addresses
  bool string_is_address = false;  // after @import, or as the argument of url() and src()
  std::size_t i = 0;
  while (i < css.size()) {
    const char c = css[i];
    if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      const std::size_t close = css.find("*/", i + 2);
      i = close == std::string_view::npos ? css.size() : close + 2;
      continue;
    }
    if (c == '"' || c == '\'') {
      std::string value;
      std::size_t j = i + 1;
      while (j < css.size() && css[j] != c && css[j] != '\n') {
        if (css[j] == '\\') {
          j = read_css_escape(css, j + 1, value);
        } else {
          value.push_back(css[j++]);
        }
      }
      i = j + 1;
      shown.add(value);
      if ((string_is_address || set_depth > 0) && is_local_in_page(trim_html_space(value))) {
        reading.local_address = true;
        return reading;
      }
      string_is_address = false;
      continue;
    }
    if (is_css_name_char(c) || c == '\\' || c == '@') {
      std::string name;
      std::size_t j = c == '@' ? i + 1 : i;
      while (j < css.size() && (is_css_name_char(css[j]) || css[j] == '\\')) {
        if (css[j] == '\\') {
          j = read_css_escape(css, j + 1, name);
        } else {
          name.push_back(css[j++]);
        }
      }
      name = lowered_ascii(name);
      i = std::max(j, i + 1);
      if (c == '@') {
        string_is_address = name == "import";
        continue;
      }
      if (i >= css.size() || css[i] != '(') continue;
      if (name == "attr") reading.shows_attributes = true;
      if (name == "url" || name == "src") {
        std::size_t k = i + 1;
        while (k < css.size() && is_html_space(css[k])) ++k;
        if (k < css.size() && (css[k] == '"' || css[k] == '\'')) {
          // A string argument, judged as the string is read.
          string_is_address = true;
          ++depth;
          i = k;
          continue;
        }
        std::string value;
        while (k < css.size() && css[k] != ')') {
          if (css[k] == '\\') {
            k = read_css_escape(css, k + 1, value);
          } else {
            value.push_back(css[k++]);
          }
        }
        if (is_local_in_page(trim_html_space(value))) {
          reading.local_address = true;
          return reading;
        }
        i = k + 1;
        string_is_address = false;
        continue;
      }
      if (name.ends_with("image-set") || name == "cross-fade") set_depth = depth + 1;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (set_depth > 0 && depth <= set_depth) set_depth = 0;
      if (depth > 0) --depth;
      string_is_address = false;
    } else if (c == ';' || c == '{' || c == '}') {
      string_is_address = false;
      end_declaration();
    }
    ++i;
  }
  end_declaration();
  return reading;
}

}  // namespace orbel::desktop::sharing::check
