#pragma once
// The text withheld without a reading: what the check keeps when its budget does not fit the
// next step, the same for the same text on every run.

#include <string>
#include <string_view>

namespace orbel::desktop::sharing::check {

// Every block (the lines between blank lines) that holds "<", "[", "]", "&", a backslash, or a
// line with a backtick and a U+2028 or U+2029 (commonmark.js looks for a fence's backtick no
// further) is replaced by the local-link placeholder, behind its first line's containers: what is
// kept holds no raw HTML, link or "[[" on any reader. A code fence or HTML block that a blank line
// does not end goes or stays whole with the blocks it holds, so that no code or raw HTML becomes
// prose.
std::string withheld_unread(std::string_view text);

}  // namespace orbel::desktop::sharing::check
