#pragma once
// What the text passes and the reader's check both read of HTML as the HTML standard reads it.

#include <string_view>
#include <vector>

namespace orbel::desktop::sharing {

// HTML's ASCII white space: space, tab, line feed, carriage return, form feed.
bool is_html_space(char c);

// The addresses of a srcset's (or imagesrcset's) candidates, split as the HTML standard splits
// them: blanks and commas before each address skipped, the address up to the next blank (commas
// at its end dropped), then its descriptors up to a comma outside parentheses. A comma inside an
// address does not end it. Views into `value`.
std::vector<std::string_view> srcset_addresses(std::string_view value);

}  // namespace orbel::desktop::sharing
