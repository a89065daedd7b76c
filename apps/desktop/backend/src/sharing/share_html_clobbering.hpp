#pragma once
// The names a page's script reads as properties of `document`, `window` or a form. An element
// whose id or name is one of them stands in for that property (DOM clobbering: <img name="cookie">
// makes document.cookie the element), so the writer keeps no such id or name.

#include <string_view>

namespace orbel::desktop::sharing {

// Whether `value` (decoded, compared exactly) names a property of `document` or of a <form>
// element, or one of `window` that begins in lower case (see the table).
bool is_clobbering_name(std::string_view value);

}  // namespace orbel::desktop::sharing
