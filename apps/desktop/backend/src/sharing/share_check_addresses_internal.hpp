#pragma once
// Local addresses as the reader's check judges them: one address of the page, and every address
// written anywhere in a text.

#include <cstddef>
#include <string_view>

#include "sharing/share_check_work.hpp"

namespace orbel::desktop::sharing::check {

// An address of the page as a browser follows it (sharing::is_local_as_written), with one
// exception: an IPv6 literal whose brackets the reader's renderer percent-encoded
// ("https://%5B2606:4700::1111%5D/", as it writes every bracketed host of a Markdown link) is
// judged with them decoded, as the destination it was written from. A browser follows neither
// spelling of it, and only the decoded one names the host.
bool is_local_in_page(std::string_view address);

// Whether text names a local address anywhere in it, wherever it stands (a script, JSON, CSS, a
// list with any separator): every substring that begins an absolute address (a scheme, ":" and
// "//"; a special scheme such as http, ":" and a host with or without slashes; "//" and a host)
// is judged as written. Linear in the text's length; an address past the bounds of a host
// (a longer authority, too many addresses) counts as local. `worked` is told the work as it
// goes (each address judged counts as kAddressWork characters); when it answers stop, the text
// counts as local.
bool names_local_address(std::string_view text, const WorkMeter& worked = {});

// Where the last local address that names_local_address() finds in `text` begins, or npos. The
// text after a ">" is read alike from there and as the end of a longer text: so a text whose
// parts begin after a ">" names a local address from each part that begins at or before it.
// Stopped by `worked`, it answers 0.
std::size_t last_local_address(std::string_view text, const WorkMeter& worked = {});

// What judging one address costs, in characters read.
inline constexpr std::size_t kAddressWork = 64;

}  // namespace orbel::desktop::sharing::check
