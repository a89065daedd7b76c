#pragma once
// An element whose id or name is a property of `document`, `window` or a form stands in for it
// in a page's script (DOM clobbering: <img name="cookie"> makes document.cookie the element).

#include <string_view>

namespace orbel::desktop::sharing {

// Whether `value` (decoded, compared exactly) is such a property (see the table).
bool is_clobbering_name(std::string_view value);

}  // namespace orbel::desktop::sharing
