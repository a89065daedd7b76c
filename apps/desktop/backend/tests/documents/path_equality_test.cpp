/*
 * Checks that paths are compared by their components, as text alone and in either argument order,
 * and how a path splits into parent and file name.
 */
#include "documents/path_equality.hpp"

#include <gtest/gtest.h>

namespace orbel::desktop::documents {
namespace {

TEST(PathsEqual, ComponentsNotTexts) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Doubled and trailing slashes and inner "." parts do not count, but a leading "." in a relative
  // path does. ".." is not resolved, and case matters.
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
    EXPECT_EQ(paths_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(PathParts, ParentAndFileName) {
  struct Case {
    const char* path;
    const char* parent;
    const char* name;
  };
  // A trailing slash is dropped before splitting, so "/a/b/" gives "/a" and "b". The root is its
  // own parent and has no name.
  const Case cases[] = {
      {"/a/b/c.txt", "/a/b", "c.txt"}, {"/c.txt", "/", "c.txt"}, {"c.txt", "", "c.txt"},
      {"/a/b/", "/a", "b"},            {"/", "/", ""},           {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
  }
}

}  // namespace
}  // namespace orbel::desktop::documents
