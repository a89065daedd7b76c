/*
 * Tests the shared test helpers against the real file system, environment and clock. Most cases
 * open an inner scope, change something through a helper, and check after the closing brace what
 * its destructor restored or removed. The environment belongs to the whole process, so the cases
 * that change it must not run in parallel threads.
 */
#include "orbel/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "orbel/testing/files.hpp"
#include "orbel/testing/wait.hpp"
#include "orbel/testing/xdg_dirs.hpp"

namespace {

using orbel::testing::ScopedEnv;
using orbel::testing::TempDir;
using orbel::testing::TempXdgDirs;

// lstat looks at the path itself, so a dangling symlink still exists. Any lstat failure reads as
// absence, not just a missing file.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void write(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // check. A failed ASSERT leaves only this helper; the calling test goes on.
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_TRUE(exists(path)) << path;
}

// Keeps an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(TempDir, IsMadeUnderTmpdirWithThePrefix) {
  TempDir outer("outer");
  ScopedEnv scoped;
  // The trailing slash checks that the joined path gets no second one. Destruction runs in
  // reverse: inner goes first, then TMPDIR is restored, then outer is removed.
  scoped.set("TMPDIR", outer.path() + "/");
  TempDir inner("pre");
  EXPECT_EQ(inner.path().rfind(outer.path() + "/pre-", 0), 0u) << inner.path();
  EXPECT_EQ(inner / "a.txt", inner.path() + "/a.txt");
  struct stat st {};
  ASSERT_EQ(::lstat(inner.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and leaves the permissions: access for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(TempDir, RemovesEverythingButNeverFollowsALink) {
  TempDir keep("keep");
  write(keep / "precious", "x");
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "sub/deeper").c_str(), 0700), 0);
    write(dir / "sub/deeper/file", "y");
    // Both links lead out of the tree into `keep`. Removal has to unlink them; following either
    // would delete "precious", which the last check would catch.
    ASSERT_EQ(::symlink(keep.path().c_str(), (dir / "link-to-dir").c_str()), 0);
    ASSERT_EQ(::symlink((keep / "precious").c_str(), (dir / "sub/link-to-file").c_str()), 0);
    // Opening a FIFO for reading blocks while it has no writer, so a removal that opened every
    // entry would hang here.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A directory the test locked: neither readable nor writable.
    ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0700), 0);
    write(dir / "locked/inside", "z");
    // Locked only after the file is inside, since mode 0 would stop an ordinary user from creating
    // it. Removal must regain access before it can empty the directory.
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  }
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(exists(keep / "precious"));
}

TEST(TempDir, RemoveTreeTakesFilesAndMissingPaths) {
  TempDir dir;
  write(dir / "file", "x");
  EXPECT_TRUE(orbel::testing::remove_tree(dir / "file"));
  EXPECT_FALSE(exists(dir / "file"));
  // A path that is already gone counts as removed.
  EXPECT_TRUE(orbel::testing::remove_tree(dir / "never-was"));
}

TEST(ScopedEnv, RestoresValuesAndAbsences) {
  ::setenv("ORBEL_TEST_SET", "before", 1);
  ::unsetenv("ORBEL_TEST_UNSET");
  {
    ScopedEnv scoped;
    scoped.set("ORBEL_TEST_SET", "one");
    scoped.set("ORBEL_TEST_SET", "two");  // the first change is the one restored from
    scoped.set("ORBEL_TEST_UNSET", "now");
    EXPECT_EQ(env("ORBEL_TEST_SET"), "two");
    EXPECT_EQ(env("ORBEL_TEST_UNSET"), "now");
    // Unsetting after two sets must still lead back to "before", not to "one" or "two".
    scoped.unset("ORBEL_TEST_SET");
    EXPECT_EQ(env("ORBEL_TEST_SET"), std::nullopt);
  }
  EXPECT_EQ(env("ORBEL_TEST_SET"), "before");
  EXPECT_EQ(env("ORBEL_TEST_UNSET"), std::nullopt);
  ::unsetenv("ORBEL_TEST_SET");
}

TEST(TempXdgDirs, PointsEveryBaseDirectoryAtItsOwnAndRestores) {
  // Kept as optionals, so a variable that was unset before must be unset again afterwards, not
  // empty.
  const auto data_before = env("XDG_DATA_HOME");
  const auto runtime_before = env("XDG_RUNTIME_DIR");
  std::string root;
  {
    TempXdgDirs xdg;
    root = xdg.root();
    const std::pair<const char*, std::string> expected[] = {
        {"XDG_DATA_HOME", xdg.data_home()},     {"XDG_CONFIG_HOME", xdg.config_home()},
        {"XDG_CACHE_HOME", xdg.cache_home()},   {"XDG_STATE_HOME", xdg.state_home()},
        {"XDG_RUNTIME_DIR", xdg.runtime_dir()},
    };
    for (const auto& [name, path] : expected) {
      SCOPED_TRACE(name);
      EXPECT_EQ(env(name), path);
      // The slash in the prefix matters: a sibling such as root + "x" would pass without it.
      EXPECT_EQ(path.rfind(root + "/", 0), 0u);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
  EXPECT_EQ(env("XDG_DATA_HOME"), data_before);
  EXPECT_EQ(env("XDG_RUNTIME_DIR"), runtime_before);
  EXPECT_FALSE(exists(root));
}

TEST(Files, WriteThenReadKeepsEveryByte) {
  TempDir dir;
  // The explicit length keeps the NUL: without it the string would end after "a". The six bytes
  // also hold CR, LF and 0xff, which text handling could change.
  const std::string bytes("a\0b\r\n\xff", 6);
  ASSERT_TRUE(orbel::testing::write_file(dir / "f", bytes));
  EXPECT_EQ(orbel::testing::read_file(dir / "f"), bytes);
  ASSERT_TRUE(orbel::testing::write_file(dir / "f", "x"));  // truncates
  EXPECT_EQ(orbel::testing::read_file(dir / "f"), "x");
  // A missing file reads like an empty one, so callers that care must check existence separately.
  EXPECT_EQ(orbel::testing::read_file(dir / "missing"), "");
  EXPECT_FALSE(orbel::testing::write_file(dir / "no/such/dir", "x"));
}

TEST(Eventually, AnswersTheLastAnswerWithinTheBound) {
  int calls = 0;
  EXPECT_TRUE(orbel::testing::eventually([&] { return ++calls == 3; }));
  // Exactly three calls: polling stops at the first true answer and does not ask again.
  EXPECT_EQ(calls, 3);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(orbel::testing::eventually([] { return false; }, std::chrono::milliseconds(50)));
  // Only the lower bound is checked, as a busy machine may take longer than 50 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
}

}  // namespace
