#pragma once
// Local addresses written anywhere in a text, for the values of raw HTML the writer keeps.

#include <string_view>

namespace orbel::desktop::sharing::check {

// Whether text names a local address anywhere: every substring that begins an absolute address
// (a scheme, ":" and "//"; a special scheme, ":" and a host; "//" and a host) is judged as
// written. Linear in the text's length; past the bounds (a longer authority, too many addresses)
// it counts as local.
bool names_local_address(std::string_view text);

}  // namespace orbel::desktop::sharing::check
