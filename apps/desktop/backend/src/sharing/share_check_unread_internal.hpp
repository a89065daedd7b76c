#pragma once
// The text withheld without a reading: what the check keeps when its budget does not fit the
// next step, the same for the same text on every run.

#include <string>
#include <string_view>

namespace orbel::desktop::sharing::check {

// Every block (a run of lines between blank lines) that holds a byte which may begin raw HTML,
// a link, a definition, a character reference or an escape is replaced by the local-link
// placeholder; a code fence and an HTML block that a blank line does not end (a comment, a
// <pre>, ...) count as one block with what they hold, where a line's own text opens them.
std::string withheld_unread(std::string_view text);

}  // namespace orbel::desktop::sharing::check
