#pragma once
// Link classification: whether an address may stay in the public text (a public web address or
// an in-page anchor) or is local, and the readings of an address that decide it: character
// references decoded as a browser decodes them in an attribute.

#include <string>
#include <string_view>

#include "sharing/share_markdown.hpp"

namespace orbel::desktop::sharing {

// classify_share_link says local: the one test of an address that the passes and the reader's
// check share.
bool is_local(std::string_view target);

// An attribute value as a browser reads it: numeric references, and the named references that
// can matter in an address, decoded. A name read without its ";" and followed by "=" or a letter
// or digit stays as written, as a browser leaves it in an attribute.
std::string decode_character_references(std::string_view text);

}  // namespace orbel::desktop::sharing
