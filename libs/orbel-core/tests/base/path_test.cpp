/*
 * Checks joining, splitting and comparing paths with tables of literal strings, each row holding
 * inputs and the expected answer.
 */
#include "orbel/core/base/path.hpp"

#include <gtest/gtest.h>

namespace orbel::core {
namespace {

TEST(PathJoin, RelativeToTheBase) {
  struct Case {
    std::string_view base, path, joined;
  };
  // A slash is added only when the base is non-empty and does not already end in one, and an
  // absolute path replaces the base. An empty path still gets the slash: "a" + "" gives "a/".
  const Case cases[] = {
      {"a", "b", "a/b"},   {"a/", "b", "a/b"},   {"/", "b", "/b"},  {"a", "/b", "/b"},
      {"", "b", "b"},      {"", "/b", "/b"},     {"a", "", "a/"},   {"a/b", "c/d", "a/b/c/d"},
      {"a//", "b", "a//b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_path(c.base, c.path), c.joined) << c.base << " + " << c.path;
  }
}

TEST(PathParts, FileNameAndParent) {
  struct Case {
    std::string_view path, name, parent;
  };
  // A trailing slash empties the name but is skipped for the parent: "/a/b/" gives "" and "/a".
  const Case cases[] = {
      {"a/b", "b", "a"},        {"/a", "a", "/"},        {"a", "a", "."},
      {"a//b", "b", "a"},       {"/x/y/z", "z", "/x/y"}, {"//a", "a", "/"},
      {"a/", "", "."},          {"/a/b/", "", "/a"},     {"a/..", "", "a"},
      {".", "", "."},           {"/", "", "/"},          {"//", "", "/"},
      {"", "", "."},            {"/a/b/c.txt", "c.txt", "/a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
    EXPECT_EQ(parent_of(c.path), c.parent) << c.path;
  }
}

TEST(PathsEqual, ComponentsNotTexts) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Repeated, trailing and "/./" separators vanish, but a leading "." counts as a component and
  // ".." is not resolved.
  const Case cases[] = {
      {"/p/sources", "/p/sources", true},   {"/p//sources", "/p/sources", true},
      {"/p/sources/", "/p/sources", true},  {"/p/./sources", "/p/sources", true},
      {"/./p", "/p", true},                 {"./p", "p", false},
      {"./p", ".//p", true},                {"/p/Sources", "/p/sources", false},
      {"/p/../p/sources", "/p/sources", false}, {"p/sources", "/p/sources", false},
      {"", ".", false},                     {"/", "//", true},
      {"/a/b/c", "/a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // The swapped call checks that the answer does not depend on argument order.
    EXPECT_EQ(paths_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace orbel::core
