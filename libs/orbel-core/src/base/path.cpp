// Path texts (orbel/core/base/path.hpp).
#include "orbel/core/base/path.hpp"

#include <vector>

namespace orbel::core {

namespace {

struct Parsed {
  bool rooted = false;
  std::vector<std::string_view> components;
};

// "/a//./b/" gives rooted with [a, b], and "./a" gives [., a]. ".." is kept as an ordinary
// component. The views point into `path`, which must outlive the result.
Parsed parse(std::string_view path) {
  Parsed parsed;
  parsed.rooted = !path.empty() && path.front() == '/';
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    // A leading "." of a relative path stays; every other "." and every empty piece goes.
    const bool keep = !component.empty() && (component != "." || (!parsed.rooted && start == 0));
    if (keep) parsed.components.push_back(component);
    start = end + 1;
  }
  return parsed;
}

}  // namespace

std::string join_path(std::string_view base, std::string_view path) {
  // A rooted `path` wins over the base.
  if (base.empty() || path.starts_with('/')) return std::string(path);
  std::string joined(base);
  if (!joined.ends_with('/')) joined.push_back('/');
  joined.append(path);
  return joined;
}

std::string parent_of(std::string_view path) {
  const std::size_t last = path.find_last_not_of('/');
  if (last == std::string_view::npos) return path.empty() ? "." : "/";
  // Trailing and doubled slashes are skipped: for "/a//b/", `last` is at b, `slash` just before it
  // and `end` at a, giving "/a". "/a" gives "/" and "a" gives ".".
  const std::size_t slash = path.rfind('/', last);
  if (slash == std::string_view::npos) return ".";
  const std::size_t end = path.find_last_not_of('/', slash);
  if (end == std::string_view::npos) return "/";
  return std::string(path.substr(0, end + 1));
}

// "a/" yields an empty name, which write_via_temp refuses.
std::string_view file_name_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

// Compares text without touching the disk: "a//b/" equals "a/b", but "./a" differs from "a".
bool paths_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const Parsed pa = parse(a);
  const Parsed pb = parse(b);
  return pa.rooted == pb.rooted && pa.components == pb.components;
}

}  // namespace orbel::core
