/*
 * Exercises the directory operations on real trees: creating, renaming, listing, validating and
 * removing them. Each test builds a tree in a temporary directory, calls an operation and then
 * checks both the error and what is left on disk. Listing order matters beyond the listing itself,
 * since the walk goes through entries in sorted order and reports the first one it refuses.
 * Validation and removal are held to the same refusals on the same trees.
 */
#include "workspace_profiles/managed_tree_internal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "orbel/core/crypto/crypto.hpp"
#include "workspace_profiles/profiles_test_support.hpp"

namespace orbel::desktop::workspace_profiles {
namespace {

using testing::Intruder;
using testing::TempDir;

using Kind = ProfileError::Kind;

// error() may be read only on a failure, so success needs its own text. The walk test calls the
// check a second time to build its message, and that call could succeed.
std::string describe(const ProfileStatus& status) {
  return status ? std::string("success") : status.error().to_string();
}

// The message is compared even when it is empty: "" means that the error must carry no message,
// not that any message will do.
void expect_refused(const ProfileStatus& status, Kind kind, std::string_view message,
                    const std::string& context) {
  ASSERT_FALSE(status) << context;
  EXPECT_EQ(status.error().kind, kind) << context << ": " << status.error().to_string();
  EXPECT_EQ(status.error().message, message) << context;
}

TEST(ManagedTree, EnsureDirectoryCreatesMissingAncestorsAndCreateRefusesAnExistingOne) {
  TempDir dir;
  const std::string deep = dir / "a/b/c";
  ASSERT_TRUE(ensure_managed_directory(core::default_fs(), deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  // Repeating the call on an existing directory succeeds, unlike create_managed_directory below.
  EXPECT_TRUE(ensure_managed_directory(core::default_fs(), deep));

  auto again = create_managed_directory(core::default_fs(), deep);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_already_exists()) << again.error().to_string();
  // The parent "x" does not exist, and this function makes one level only, so the call fails
  // instead of filling in the ancestors.
  expect_refused(create_managed_directory(core::default_fs(), dir / "x/y"), Kind::Io, "",
                 "create without parent");
  // The directory "a" exists by now, yet the expected answer is about the path's form: with a
  // trailing slash it has no last name to create.
  expect_refused(create_managed_directory(core::default_fs(), dir / "a/"), Kind::FilesystemUnsafe,
                 kNoParent, "create of a path without a file name");
}

TEST(ManagedTree, RenameRefusesAnExistingTargetEvenAnEmptyDirectory) {
  TempDir dir;
  testing::put_file(dir / "source/file", "1");
  // POSIX rename replaces an empty directory when the source is a directory, so a bare rename
  // would let the first of these through. The dangling link shows that the entry itself counts as
  // taken, even with nothing behind it.
  for (Intruder target_kind : {Intruder::Directory, Intruder::File, Intruder::DanglingSymlink}) {
    const std::string target = dir / "target";
    testing::place(target_kind, target);
    auto moved = rename_managed_directory(core::default_fs(), dir / "source", target);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().is_already_exists()) << testing::intruder_name(target_kind);
    EXPECT_EQ(moved.error().message, kProfileTargetExists);
    // The same source serves all three refusals and the final rename, so each refusal has to leave
    // it whole.
    EXPECT_EQ(testing::slurp(dir / "source/file"), "1");
    std::filesystem::remove_all(target);
    std::filesystem::remove(target + ".nowhere");
  }
  ASSERT_TRUE(rename_managed_directory(core::default_fs(), dir / "source", dir / "target"));
  EXPECT_EQ(testing::slurp(dir / "target/file"), "1");
  EXPECT_FALSE(testing::exists_entry(dir / "source"));
}

TEST(ManagedTree, ListingIsSortedByBytesAndRefusesBadNames) {
  TempDir dir;
  for (const char* name : {"ab", "B", "a"}) testing::put_file(dir / name, "");
  std::filesystem::create_directory(dir / "sub");
  auto entries = list_profile_entries(dir.path());
  ASSERT_TRUE(entries) << entries.error().to_string();
  std::vector<std::string> names;
  for (const auto& entry : *entries) names.push_back(entry.name);
  // Byte order puts "B" (0x42) before "a" (0x61), and "a" before "ab" because it is a prefix. The
  // directory is sorted among the files by its name, not grouped apart.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "sub"}));
  EXPECT_TRUE(entries->back().is_directory);
  EXPECT_EQ(entries->front().path, dir / "B");

  struct Case {
    std::string name;
    std::string_view message;
  };
  // The byte 0xff never occurs in UTF-8. A backslash is an ordinary character in a POSIX file
  // name, so that refusal is the profile code's own rule.
  for (const Case& test : {Case{"bad\xff", kNonUtf8Filename}, Case{"back\\slash", kInvalidEntryName}}) {
    TempDir other;
    testing::put_file(other / test.name, "");
    expect_refused(validate_profile_tree(other.path()), Kind::FilesystemUnsafe, test.message,
                   "entry named " + test.name);
  }
}

TEST(ManagedTree, TreeWalkBoundsNestingAndRefusesLinksAndSpecialFilesAnywhere) {
  TempDir dir;
  std::string path = dir.path();
  // Builds exactly 64 nested directories. The file below them sits at level 65 and still passes,
  // so the limit counts directories, not files.
  for (int level = 1; level <= 64; ++level) path += "/d";
  std::filesystem::create_directories(path);
  testing::put_file(path + "/file-at-level-65", "x");
  EXPECT_TRUE(validate_profile_tree(dir.path())) << describe(validate_profile_tree(dir.path()));

  // One more directory, even an empty one, exceeds the limit.
  std::filesystem::create_directory(path + "/d");
  expect_refused(validate_profile_tree(dir.path()), Kind::FilesystemUnsafe, kNestingTooDeep,
                 "65 levels");
  std::filesystem::remove(path + "/d");

  struct Case {
    Intruder intruder;
    std::string_view message;
  };
  for (const Case& test : {Case{Intruder::SymlinkToDirectory, kLinksNotAllowed},
                           Case{Intruder::SymlinkToFile, kLinksNotAllowed},
                           Case{Intruder::DanglingSymlink, kLinksNotAllowed},
                           Case{Intruder::Fifo, kSpecialFilesNotAllowed}}) {
    TempDir tree;
    testing::put_file(tree / "sources/x.source", "x");
    testing::place(test.intruder, tree / "sources/deep/entry");
    // Link targets are made beside the entry; keep only the entry in the tree.
    std::filesystem::remove_all(tree / "sources/deep/entry.target");
    const std::string context = testing::intruder_name(test.intruder);
    expect_refused(validate_profile_tree(tree.path()), Kind::FilesystemUnsafe, test.message,
                   context);
    // Removal must give the same answer as validation, and the file beside the refused directory
    // must survive it.
    expect_refused(remove_profile_tree(core::default_fs(), tree.path()), Kind::FilesystemUnsafe,
                   test.message, context);
    EXPECT_TRUE(testing::exists_entry(tree / "sources/x.source")) << context;
  }
}

TEST(ManagedTree, TheTreeWalkReportsTheFirstFailureInSortedOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Intruder>> entries;
    std::string_view message;
  };
  // The first case tells a depth-first walk from one that finishes a level before going down: "a"
  // is entered and its link met before "z" is looked at. In the third, "b" sorts before "z", so
  // the walk goes down to a/b/c/link before it reaches a/z.
  const std::vector<Case> cases{
      {"a link in an earlier directory before a later FIFO",
       {{"a/link", Intruder::DanglingSymlink}, {"z", Intruder::Fifo}}, kLinksNotAllowed},
      {"an earlier FIFO before a link in a later directory",
       {{"b", Intruder::Fifo}, {"c/link", Intruder::DanglingSymlink}}, kSpecialFilesNotAllowed},
      {"a deep link before a later link", {{"a/b/c/link", Intruder::DanglingSymlink},
                                           {"a/z", Intruder::Fifo}}, kLinksNotAllowed},
  };
  for (const Case& test : cases) {
    TempDir dir;
    for (const auto& [name, intruder] : test.entries) testing::place(intruder, dir / name);
    expect_refused(validate_profile_tree(dir.path()), Kind::FilesystemUnsafe, test.message,
                   test.what);
  }
}

TEST(ManagedTree, RemoveTreeRemovesEverything) {
  TempDir dir;
  testing::put_file(dir / "p/a/b/c.txt", "c");
  testing::put_file(dir / "p/top", "t");
  ASSERT_TRUE(remove_profile_tree(core::default_fs(), dir / "p"));
  // The root directory goes too, not just what it held.
  EXPECT_FALSE(testing::exists_entry(dir / "p"));
}

}  // namespace
}  // namespace orbel::desktop::workspace_profiles
