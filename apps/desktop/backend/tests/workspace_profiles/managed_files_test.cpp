/*
 * Checks the file operations the profile store is built on: bounded reads, atomic replacement,
 * writes that never replace, staged files and the store lock. Each test works in its own temporary
 * directory. Where the order of operations or a crash matters, a fault-injecting file system wraps
 * the default one; it records each step and can fail from a chosen step on. Its reset() separates
 * the steps under test from those before.
 */
#include "workspace_profiles/managed_files_internal.hpp"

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

TEST(ManagedFiles, MetadataFilesAreReadOnlyWithinTheirSizeBound) {
  TempDir dir;
  struct Case {
    std::size_t size;
    bool accepted;
  };
  // Both ends of the range from 1 to 16384 bytes and the first size beyond each. The content is
  // only spaces, so the reader judges size and leaves parsing to others.
  for (const Case& test : {Case{0, false}, Case{1, true}, Case{16384, true}, Case{16385, false}}) {
    testing::put_file(dir / "f.json", std::string(test.size, ' '));
    auto bytes = read_metadata_file(dir / "f.json");
    if (test.accepted) {
      ASSERT_TRUE(bytes) << test.size;
      EXPECT_EQ(bytes->size(), test.size);
    } else {
      ASSERT_FALSE(bytes) << test.size;
      EXPECT_EQ(bytes.error().kind, Kind::Metadata);
      EXPECT_EQ(bytes.error().message, kMetadataSizeInvalid);
    }
  }
}

TEST(ManagedFiles, AtomicWriteReplacesAndUsesAFreshTemporaryEachTime) {
  TempDir dir;
  core::FaultInjectingFs fs(core::default_fs());
  const std::string target = dir / "profile.json";
  fs.reset();
  ASSERT_TRUE(write_metadata_file(fs, target, "{\"a\":1}"));
  auto first = fs.trace();
  fs.reset();
  ASSERT_TRUE(write_metadata_file(fs, target, "{\"a\":2}"));
  auto second = fs.trace();
  EXPECT_EQ(testing::slurp(target), "{\"a\":2}");
  EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"profile.json"});

  std::vector<std::string> operations;
  for (const auto& step : second) operations.push_back(step.operation);
  // The order carries the guarantee. The temporary file is synced before the rename, so the target
  // name never leads to unwritten content, and the directory is synced last so that the rename
  // itself lasts.
  EXPECT_EQ(operations,
            (std::vector<std::string>{"create", "append", "sync", "close", "rename", "sync_dir"}));
  ASSERT_FALSE(first.empty());
  // The first step creates the temporary file. A new name each time means that a leftover from a
  // crashed write cannot block the next one.
  EXPECT_NE(first.front().path, second.front().path);
  EXPECT_TRUE(second.front().path.starts_with(dir / ".profile.json.tmp-"));
  EXPECT_EQ(second.front().path.size(), (dir / ".profile.json.tmp-").size() + 36);
}

TEST(ManagedFiles, AtomicWriteCutAtAnyStepLeavesTheOldOrTheNewContent) {
  TempDir dir;
  core::FaultInjectingFs fs(core::default_fs());
  const std::string target = dir / "claim-transition.json";
  testing::put_file(target, "old");
  fs.reset();
  ASSERT_TRUE(write_metadata_file(fs, target, "new"));
  const auto steps = fs.steps();
  for (std::uint64_t step = 1; step <= steps; ++step) {
    // The last round may have replaced the content, so each round puts the old one back.
    testing::put_file(target, "old");
    fs.fail_at(step, core::FaultMode::FromThenOn);
    auto written = write_metadata_file(fs, target, "new");
    // Failure is reported even when only the final directory sync failed and the new content is
    // already visible. A caller must not take an error to mean that the old content is still
    // there.
    ASSERT_FALSE(written) << "step " << step;
    EXPECT_EQ(written.error().kind, Kind::Io);
    const std::string content = testing::slurp(target);
    // Only a failed directory flush comes after the rename.
    EXPECT_EQ(content, step == steps ? "new" : "old") << "step " << step;
  }
}

TEST(ManagedFiles, WriteNewFileAndCopyNeverReplace) {
  TempDir dir;
  ASSERT_TRUE(write_new_file(core::default_fs(), dir / "a", "alpha"));
  EXPECT_EQ(testing::slurp(dir / "a"), "alpha");
  auto again = write_new_file(core::default_fs(), dir / "a", "beta");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_already_exists());

  std::string big(20000, 'z');
  // Marks the last byte before the 8 KiB boundary in a file of 20000 bytes, so a copy that loses
  // or shifts data there would differ.
  big[8191] = 'q';
  testing::put_file(dir / "big", big);
  ASSERT_TRUE(copy_managed_file(core::default_fs(), dir / "big", dir / "copy"));
  EXPECT_EQ(testing::slurp(dir / "copy"), big);
  auto onto = copy_managed_file(core::default_fs(), dir / "big", dir / "a");
  ASSERT_FALSE(onto);
  EXPECT_TRUE(onto.error().is_already_exists());
  // The refused copy has not truncated or changed the existing file.
  EXPECT_EQ(testing::slurp(dir / "a"), "alpha");
}

TEST(ManagedFiles, StagedFilesAreRemovedNewestFirstUnlessKept) {
  TempDir dir;
  core::FaultInjectingFs fs(core::default_fs());
  for (const char* name : {"1", "2", "3"}) testing::put_file(dir / name, name);
  {
    StagedFileSet set(fs, dir.path());
    for (const char* name : {"1", "2", "3"}) set.add(dir / name);
    std::filesystem::remove(dir / "2");  // already gone: must not stop the others
    fs.reset();
    release_staged_files(set);
    std::vector<std::string> trace;
    for (const auto& step : fs.trace()) trace.push_back(step.operation + " " + step.path);
    // Newest first, with no step for the missing file and a single directory sync at the end.
    EXPECT_EQ(trace, (std::vector<std::string>{"unlink " + (dir / "3"), "unlink " + (dir / "1"),
                                               "sync_dir " + dir.path()}));
    // From here only the destructor could add steps, and after an explicit release it must add
    // none.
    fs.reset();
  }
  EXPECT_EQ(fs.steps(), 0u) << "released twice";
  EXPECT_TRUE(testing::names_in(dir.path()).empty());

  testing::put_file(dir / "kept", "k");
  {
    StagedFileSet set(fs, dir.path());
    set.add(dir / "kept");
    set.keep();
  }
  EXPECT_TRUE(testing::exists_entry(dir / "kept"));

  testing::put_file(dir / "dropped", "d");
  {
    StagedFileSet set(fs, dir.path());
    set.add(dir / "dropped");
  }
  EXPECT_FALSE(testing::exists_entry(dir / "dropped")) << "the destructor releases";
}

TEST(ManagedFiles, TheLockFileIsCreatedEmptyAndMayBeHeldTwice) {
  TempDir dir;
  auto first = lock_profile_store(core::default_fs(), dir.path());
  ASSERT_TRUE(first) << first.error().to_string();
  // The first lock is still held here. The second call must succeed without waiting and has a
  // descriptor of its own.
  auto nested = lock_profile_store(core::default_fs(), dir.path());
  ASSERT_TRUE(nested) << "re-entrant within the thread";
  EXPECT_NE(first->fd(), nested->fd());
  EXPECT_EQ(testing::slurp(dir / ".workspace-profiles.lock"), "");

  TempDir other;
  // Something other than a regular file under the lock's name is refused, not replaced.
  std::filesystem::create_directory(other / ".workspace-profiles.lock");
  auto refused = lock_profile_store(core::default_fs(), other.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kNotARegularFile);
}

}  // namespace
}  // namespace orbel::desktop::workspace_profiles
