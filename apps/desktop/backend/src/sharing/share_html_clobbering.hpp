#pragma once
// An element whose id or name is a property of `document` or a form stands in for it in a page's
// script (DOM clobbering: <img name="cookie"> makes document.cookie the element). One named after
// a property of window alone (`top`, `history`) stands in for nothing and keeps its anchor.

#include <string_view>

namespace orbel::desktop::sharing {

// Whether `value` (decoded, compared exactly) is such a property (see the table).
bool is_clobbering_name(std::string_view value);

}  // namespace orbel::desktop::sharing
