#pragma once
// Local addresses written anywhere in a text, for the values of raw HTML the writer keeps.

#include <string_view>

namespace orbel::desktop::sharing::check {

// Whether text names a local address anywhere (in a list with any separator, among words): every
// substring that begins an absolute address (a scheme, ":" and "//"; a special scheme such as
// http, ":" and a host with or without slashes; "//" and a host) is judged as written. Linear in
// the text's length; an address past the bounds of a host (a longer authority, too many
// addresses) counts as local.
bool names_local_address(std::string_view text);

}  // namespace orbel::desktop::sharing::check
