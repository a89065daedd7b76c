#pragma once
// Path texts: joining, the parent, the file name and comparison, with one meaning everywhere.
//
// Paths are POSIX byte strings taken as text: nothing here touches the file system, resolves
// ".." or follows a link, and letter case always counts. A path is rooted when it begins with
// '/'; its components are the pieces between separators, and runs of '/' count as one.

#include <string>
#include <string_view>

namespace orbel::core {

// `path` taken relative to `base`: a rooted `path`, or any `path` when `base` is empty, is
// returned as it is; otherwise `base` + '/' + `path`, with no second '/' when `base` already
// ends in one. join_path("a", "b") == "a/b", join_path("a/", "b") == "a/b",
// join_path("a", "/b") == "/b", join_path("", "b") == "b", join_path("a", "") == "a/".
// A caller joining a name it did not make must check that the name is one component.
std::string join_path(std::string_view base, std::string_view path);

// The path without its last component. Trailing separators are ignored first and the separators
// before the last component are dropped with it. A path of one relative component (or none)
// answers ".", a root answers "/": parent_of("a/b") == "a", parent_of("a//b") == "a",
// parent_of("/a") == "/", parent_of("a") == ".", parent_of("a/") == ".",
// parent_of("/a/b/") == "/a", parent_of("/") == "/", parent_of("") == ".",
// parent_of("a/..") == "a" (".." is a component like any other).
std::string parent_of(std::string_view path);

// The last component of `path`, or "" when it has none: a path that ends in '/' or whose last
// component is "." or ".." has no file name. file_name_of("a/b") == "b", file_name_of("a") ==
// "a", file_name_of("a/") == "", file_name_of("/") == "", file_name_of("a/..") == "".
std::string_view file_name_of(std::string_view path);

// True when `a` and `b` have the same root (rooted or not) and the same components, where
// repeated separators, a trailing separator and "." components other than a leading one are
// disregarded. Components compare byte for byte; ".." and links are not resolved, so
// "/p/../p" and "/p" differ, as do "./p" and "p". Byte-identical texts are equal.
bool paths_equal(std::string_view a, std::string_view b);

}  // namespace orbel::core
