#pragma once
// File names as text: operating-system paths are bytes, the records and titles made from them
// are UTF-8. Shared by the Markdown import and the document images.

#include <string>
#include <string_view>

namespace orbel::desktop::markdown_import {

// `bytes` as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD (so a well-formed
// text comes back unchanged).
std::string lossy_utf8(std::string_view bytes);

// The last component of `path` (after its last '/'; trailing '/' ignored), or "" when there is
// none or it is "." or "..".
std::string_view path_file_name(std::string_view path);

// `file_name` without its last extension: the part before its last '.', except that a name
// whose only '.' is its first character is kept whole (".md" stays ".md").
std::string_view file_stem(std::string_view file_name);

}  // namespace orbel::desktop::markdown_import
