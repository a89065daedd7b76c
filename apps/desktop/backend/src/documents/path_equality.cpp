/*
 * Splits and compares paths as text with "/" as the only separator. The returned views and the
 * parsed components point into the caller's characters, so that text must outlive them.
 */
#include "documents/path_equality.hpp"

#include <vector>

namespace orbel::desktop::documents {
namespace {

struct Parsed {
  bool rooted = false;
  std::vector<std::string_view> components;
};

// For example, "/a//./b/" gives rooted and {a, b}, while "./a" gives {., a} and so differs from
// "a".
Parsed parse(std::string_view path) {
  Parsed parsed;
  parsed.rooted = !path.empty() && path.front() == '/';
  bool first = true;
  std::size_t start = 0;
  // `<=` admits the empty piece after a final separator; start then becomes size() + 1, which ends
  // the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    // A leading "." of a relative path stays; every other "." and every empty piece goes.
    const bool keep = !component.empty() &&
                      (component != "." || (first && !parsed.rooted && start == 0));
    if (keep) parsed.components.push_back(component);
    first = false;
    start = end + 1;
  }
  return parsed;
}

// Stops at one character, so "///" becomes "/" and the root is not lost.
std::string_view without_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

bool paths_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const Parsed pa = parse(a);
  const Parsed pb = parse(b);
  return pa.rooted == pb.rooted && pa.components == pb.components;
}

std::string_view parent_path(std::string_view path) {
  path = without_trailing_separators(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // The only separator left is the leading one, so the parent is the root: "/a" gives "/", not an
  // empty path.
  if (slash == 0) return path.size() == 1 ? path : path.substr(0, 1);
  return path.substr(0, slash);
}

std::string_view file_name(std::string_view path) {
  path = without_trailing_separators(path);
  if (path == "/") return {};
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace orbel::desktop::documents
