#pragma once
// CSS as a browser reads it, for the reader's check.

#include <string_view>

namespace orbel::desktop::sharing::check {

struct CssReading {
  // A local address that a browser loads: the argument of url() and src(), the strings of
  // image-set() and the address of @import.
  bool local_address = false;
  // A declaration's strings, joined as content shows them ("[" "[x]]"), show an internal
  // reference.
  bool shows_internal_reference = false;
  // attr() shows attributes' values as text.
  bool shows_attributes = false;
};

// CSS (a style sheet, a declaration list or a presentation value), with escapes and comments
// read as CSS reads them.
CssReading read_css(std::string_view css);

}  // namespace orbel::desktop::sharing::check
