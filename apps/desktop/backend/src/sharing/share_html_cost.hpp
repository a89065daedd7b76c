#pragma once
// A bound on the HTML parser's time, read before it runs. The parser is quadratic in some
// counts of its input: the attributes of one tag (each compared with the tag's earlier ones,
// and those of every <html> and <body> tag with the element's own), the depth of open elements
// (walked by the scope checks of most tags) and the formatting elements it keeps in its list of
// active ones (compared with each new one, and reopened in every element a closed parent left
// them out of). A text past a bound is withheld unread.

#include <string_view>

namespace orbel::desktop::sharing::check {

// Whether the parser reads `html` within the bounds: a linear scan that over-counts where it
// cannot tell (a tag inside a comment or a script counts as a tag), and so fails closed.
bool html_parse_within_bounds(std::string_view html);

}  // namespace orbel::desktop::sharing::check
