#pragma once
// Comparing file-system paths as paths rather than as texts, without touching the file system.

#include <string_view>

namespace orbel::desktop::documents {

// True when `a` and `b` have the same parsed components: the same root (absolute or not) and
// the same sequence of remaining components, where repeated separators, a trailing separator
// and "." components other than a leading one are disregarded. Components compare byte for
// byte, letter case included; ".." and links are not resolved. Byte-identical texts are equal
// without parsing.
bool paths_equal(std::string_view a, std::string_view b);

// The path without its last component ("/a/b/c.txt" -> "/a/b", "c.txt" -> ""), or the path
// itself when it has no file name ("/" -> "/"). Trailing separators are ignored first.
std::string_view parent_path(std::string_view path);

// The last component ("/a/b/c.txt" -> "c.txt"), empty for "/" or "".
std::string_view file_name(std::string_view path);

}  // namespace orbel::desktop::documents
