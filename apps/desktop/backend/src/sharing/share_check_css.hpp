#pragma once
// CSS as a browser reads it, for the reader's check.

#include <string_view>

namespace orbel::desktop::sharing::check {

// Whether CSS (a style sheet, a declaration list or a presentation value) names a local address
// that a browser loads: the argument of url() and src(), the strings of image-set() and the
// address of @import, with escapes and comments read as CSS reads them.
bool css_has_local_address(std::string_view css);

}  // namespace orbel::desktop::sharing::check
