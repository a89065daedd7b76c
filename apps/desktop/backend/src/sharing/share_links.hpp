#pragma once
// Link classification: whether an address may stay in the public text (a public web address or
// an in-page anchor) or is local, and the readings of an address that decide it: character
// references decoded as a browser decodes them in an attribute.

#include <string>
#include <string_view>

#include "sharing/share_markdown.hpp"

namespace orbel::desktop::sharing {

// classify_share_link says local, for an address a Markdown reader takes (a link's or an
// image's destination, an autolink, a definition): the one test of such an address that the
// passes and the reader's check share.
bool is_local(std::string_view target);
// The same address judged only as the URL Standard reads it where it stands, without the form a
// Markdown reader writes into the page: for raw HTML, which no reader encodes
// ("https://example.com\@localhost/" names example.com there).
bool is_local_as_written(std::string_view address);

// Where character references stand: a browser reads a name without its ";" that is followed by
// "=" or a letter or digit as written in an attribute's value, and decodes it in text ("&quotz"
// is "\"z" there).
enum class ReferenceRule { Attribute, Text };

// Text or an attribute value as a browser reads it: numeric references, and the named
// references that can matter in an address, decoded.
std::string decode_character_references(std::string_view text,
                                        ReferenceRule rule = ReferenceRule::Attribute);

}  // namespace orbel::desktop::sharing
