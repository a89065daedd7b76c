#pragma once
// CSS as a browser reads it, for the reader's check.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "sharing/share_check_work.hpp"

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
// read as CSS reads them. `worked` is told the work as it goes; when it answers stop, the
// reading stops and answers a local address.
CssReading read_css(std::string_view css, const WorkMeter& worked = {});

// The same text read from each of `starts` (ascending places of `css`) to its end, each reading
// as read_css() of its part. A reading that stands at a later start as one beginning there would
// answers for it, so that the text is read again only from starts where the readings differ.
// Every reading tells `worked` its work as it goes: once it answers stop, no more is read, and
// every start answers a local address.
std::vector<CssReading> read_css_from(std::string_view css, std::span<const std::size_t> starts,
                                      const WorkMeter& worked = {});

}  // namespace orbel::desktop::sharing::check
