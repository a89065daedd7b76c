#include "workspace_profiles/managed_paths.hpp"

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

std::string describe(const ProfileStatus& status) {
  return status ? std::string("success") : status.error().to_string();
}

void expect_refused(const ProfileStatus& status, Kind kind, std::string_view message,
                    const std::string& context) {
  ASSERT_FALSE(status) << context;
  EXPECT_EQ(status.error().kind, kind) << context << ": " << status.error().to_string();
  EXPECT_EQ(status.error().message, message) << context;
}

// ---------------------------------------------------------------------------------------------
// Entries of the wrong kind are refused, never followed or opened.

struct KindCase {
  const char* operation;
  // Runs the operation with `path` being the entry under test inside `dir`.
  std::function<ProfileStatus(core::Fs& fs, const std::string& dir, const std::string& path)> run;
  // The expected message for each intruder, or "" where the intruder is acceptable.
  std::map<Intruder, std::string_view> refusals;
};

TEST(ManagedPaths, EntriesOfTheWrongKindAreRefusedAndLeftAlone) {
  const std::map<Intruder, std::string_view> file_refusals{
      {Intruder::SymlinkToFile, kFileIsLink},
      {Intruder::SymlinkToDirectory, kFileIsLink},
      {Intruder::DanglingSymlink, kFileIsLink},
      {Intruder::Fifo, kNotARegularFile},
      {Intruder::Directory, kNotARegularFile}};
  const std::map<Intruder, std::string_view> directory_refusals{
      {Intruder::SymlinkToFile, kDirectoryIsLink},
      {Intruder::SymlinkToDirectory, kDirectoryIsLink},
      {Intruder::DanglingSymlink, kDirectoryIsLink},
      {Intruder::Fifo, kNotADirectory},
      {Intruder::File, kNotADirectory}};
  const std::vector<KindCase> cases{
      {"require_managed_file",
       [](core::Fs&, const std::string&, const std::string& p) { return require_managed_file(p); },
       file_refusals},
      {"remove_managed_file",
       [](core::Fs& fs, const std::string&, const std::string& p) {
         return remove_managed_file(fs, p);
       },
       file_refusals},
      {"read_metadata_file",
       [](core::Fs&, const std::string&, const std::string& p) -> ProfileStatus {
         auto bytes = read_metadata_file(p);
         if (!bytes) return std::unexpected(bytes.error());
         return {};
       },
       file_refusals},
      {"write_metadata_file",
       [](core::Fs& fs, const std::string&, const std::string& p) {
         return write_metadata_file(fs, p, "{}");
       },
       file_refusals},
      {"copy_managed_file (source)",
       [](core::Fs& fs, const std::string& d, const std::string& p) {
         return copy_managed_file(fs, p, d + "/copy");
       },
       file_refusals},
      {"sha256_file_hex",
       [](core::Fs&, const std::string&, const std::string& p) -> ProfileStatus {
         auto hex = sha256_file_hex(p);
         if (!hex) return std::unexpected(hex.error());
         return {};
       },
       file_refusals},
      {"fingerprint_file",
       [](core::Fs&, const std::string&, const std::string& p) {
         core::Sha256 state;
         return fingerprint_file(state, "x", p);
       },
       file_refusals},
      {"require_managed_directory",
       [](core::Fs&, const std::string&, const std::string& p) {
         return require_managed_directory(p);
       },
       directory_refusals},
      {"ensure_managed_directory",
       [](core::Fs& fs, const std::string&, const std::string& p) {
         return ensure_managed_directory(fs, p);
       },
       directory_refusals},
      {"validate_profile_tree (root)",
       [](core::Fs&, const std::string&, const std::string& p) {
         return validate_profile_tree(p);
       },
       directory_refusals},
      {"remove_profile_tree_if_present",
       [](core::Fs& fs, const std::string&, const std::string& p) {
         return remove_profile_tree_if_present(fs, p);
       },
       directory_refusals},
      {"write_new_file (parent)",
       [](core::Fs& fs, const std::string&, const std::string& p) {
         return write_new_file(fs, p + "/new", "x");
       },
       {{Intruder::SymlinkToDirectory, kDirectoryIsLink}, {Intruder::Fifo, kNotADirectory},
        {Intruder::File, kNotADirectory}}},
      {"rename_managed_directory (source)",
       [](core::Fs& fs, const std::string& d, const std::string& p) {
         return rename_managed_directory(fs, p, d + "/moved");
       },
       directory_refusals},
  };
  const Intruder intruders[] = {Intruder::SymlinkToFile, Intruder::SymlinkToDirectory,
                                Intruder::DanglingSymlink, Intruder::Fifo, Intruder::Directory,
                                Intruder::File};
  for (const KindCase& test : cases) {
    for (Intruder intruder : intruders) {
      auto refusal = test.refusals.find(intruder);
      if (refusal == test.refusals.end()) continue;
      TempDir dir;
      const std::string path = dir / "entry";
      testing::place(intruder, path);
      const auto before = testing::names_in(dir.path());
      const std::string context =
          std::string(test.operation) + " on a " + testing::intruder_name(intruder);
      expect_refused(test.run(core::default_fs(), dir.path(), path), Kind::FilesystemUnsafe,
                     refusal->second, context);
      EXPECT_EQ(testing::names_in(dir.path()), before) << context;
    }
  }
}

TEST(ManagedPaths, MissingEntriesAreIoNotFoundWhereTheyMustExist) {
  TempDir dir;
  const std::string missing = dir / "missing";
  for (const ProfileStatus& status :
       {require_managed_file(missing), require_managed_directory(missing),
        validate_profile_tree(missing)}) {
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is_not_found()) << status.error().to_string();
  }
  EXPECT_TRUE(remove_managed_file(core::default_fs(), missing));
  EXPECT_TRUE(remove_profile_tree_if_present(core::default_fs(), missing));
  EXPECT_EQ(managed_path_exists(missing), false);
  testing::place(Intruder::DanglingSymlink, missing);
  EXPECT_EQ(managed_path_exists(missing), true);
}

// ---------------------------------------------------------------------------------------------
// Directories

TEST(ManagedPaths, EnsureDirectoryCreatesMissingAncestorsAndCreateRefusesAnExistingOne) {
  TempDir dir;
  const std::string deep = dir / "a/b/c";
  ASSERT_TRUE(ensure_managed_directory(core::default_fs(), deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(ensure_managed_directory(core::default_fs(), deep));

  auto again = create_managed_directory(core::default_fs(), deep);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_already_exists()) << again.error().to_string();
  expect_refused(create_managed_directory(core::default_fs(), dir / "x/y"), Kind::Io, "",
                 "create without parent");
  expect_refused(create_managed_directory(core::default_fs(), dir / "a/"), Kind::FilesystemUnsafe,
                 kNoParent, "create of a path without a file name");
}

TEST(ManagedPaths, RenameRefusesAnExistingTargetEvenAnEmptyDirectory) {
  TempDir dir;
  testing::put_file(dir / "source/file", "1");
  for (Intruder target_kind : {Intruder::Directory, Intruder::File, Intruder::DanglingSymlink}) {
    const std::string target = dir / "target";
    testing::place(target_kind, target);
    auto moved = rename_managed_directory(core::default_fs(), dir / "source", target);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().is_already_exists()) << testing::intruder_name(target_kind);
    EXPECT_EQ(moved.error().message, kProfileTargetExists);
    EXPECT_EQ(testing::slurp(dir / "source/file"), "1");
    std::filesystem::remove_all(target);
    std::filesystem::remove(target + ".nowhere");
  }
  ASSERT_TRUE(rename_managed_directory(core::default_fs(), dir / "source", dir / "target"));
  EXPECT_EQ(testing::slurp(dir / "target/file"), "1");
  EXPECT_FALSE(testing::exists_entry(dir / "source"));
}

TEST(ManagedPaths, ListingIsSortedByBytesAndRefusesBadNames) {
  TempDir dir;
  for (const char* name : {"ab", "B", "a"}) testing::put_file(dir / name, "");
  std::filesystem::create_directory(dir / "sub");
  auto entries = list_profile_entries(dir.path());
  ASSERT_TRUE(entries) << entries.error().to_string();
  std::vector<std::string> names;
  for (const auto& entry : *entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "sub"}));
  EXPECT_TRUE(entries->back().is_directory);
  EXPECT_EQ(entries->front().path, dir / "B");

  struct Case {
    std::string name;
    std::string_view message;
  };
  for (const Case& test : {Case{"bad\xff", kNonUtf8Filename}, Case{"back\\slash", kInvalidEntryName}}) {
    TempDir other;
    testing::put_file(other / test.name, "");
    expect_refused(validate_profile_tree(other.path()), Kind::FilesystemUnsafe, test.message,
                   "entry named " + test.name);
  }
}

TEST(ManagedPaths, TreeWalkBoundsNestingAndRefusesLinksAndSpecialFilesAnywhere) {
  TempDir dir;
  std::string path = dir.path();
  for (int level = 1; level <= 64; ++level) path += "/d";
  std::filesystem::create_directories(path);
  testing::put_file(path + "/file-at-level-65", "x");
  EXPECT_TRUE(validate_profile_tree(dir.path())) << describe(validate_profile_tree(dir.path()));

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
    expect_refused(remove_profile_tree(core::default_fs(), tree.path()), Kind::FilesystemUnsafe,
                   test.message, context);
    EXPECT_TRUE(testing::exists_entry(tree / "sources/x.source")) << context;
  }
}

TEST(ManagedPaths, TheTreeWalkReportsTheFirstFailureInSortedOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Intruder>> entries;
    std::string_view message;
  };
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

TEST(ManagedPaths, RemoveTreeRemovesEverything) {
  TempDir dir;
  testing::put_file(dir / "p/a/b/c.txt", "c");
  testing::put_file(dir / "p/top", "t");
  ASSERT_TRUE(remove_profile_tree(core::default_fs(), dir / "p"));
  EXPECT_FALSE(testing::exists_entry(dir / "p"));
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(ManagedPaths, MetadataFilesAreReadOnlyWithinTheirSizeBound) {
  TempDir dir;
  struct Case {
    std::size_t size;
    bool accepted;
  };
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

TEST(ManagedPaths, AtomicWriteReplacesAndUsesAFreshTemporaryEachTime) {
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
  EXPECT_EQ(operations,
            (std::vector<std::string>{"create", "append", "sync", "close", "rename", "sync_dir"}));
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first.front().path, second.front().path);
  EXPECT_TRUE(second.front().path.starts_with(dir / ".profile.json.tmp-"));
  EXPECT_EQ(second.front().path.size(), (dir / ".profile.json.tmp-").size() + 36);
}

TEST(ManagedPaths, AtomicWriteCutAtAnyStepLeavesTheOldOrTheNewContent) {
  TempDir dir;
  core::FaultInjectingFs fs(core::default_fs());
  const std::string target = dir / "claim-transition.json";
  testing::put_file(target, "old");
  fs.reset();
  ASSERT_TRUE(write_metadata_file(fs, target, "new"));
  const auto steps = fs.steps();
  for (std::uint64_t step = 1; step <= steps; ++step) {
    testing::put_file(target, "old");
    fs.fail_at(step, core::FaultMode::FromThenOn);
    auto written = write_metadata_file(fs, target, "new");
    ASSERT_FALSE(written) << "step " << step;
    EXPECT_EQ(written.error().kind, Kind::Io);
    const std::string content = testing::slurp(target);
    // Only a failed directory flush comes after the rename.
    EXPECT_EQ(content, step == steps ? "new" : "old") << "step " << step;
  }
}

TEST(ManagedPaths, WriteNewFileAndCopyNeverReplace) {
  TempDir dir;
  ASSERT_TRUE(write_new_file(core::default_fs(), dir / "a", "alpha"));
  EXPECT_EQ(testing::slurp(dir / "a"), "alpha");
  auto again = write_new_file(core::default_fs(), dir / "a", "beta");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_already_exists());

  std::string big(20000, 'z');
  big[8191] = 'q';
  testing::put_file(dir / "big", big);
  ASSERT_TRUE(copy_managed_file(core::default_fs(), dir / "big", dir / "copy"));
  EXPECT_EQ(testing::slurp(dir / "copy"), big);
  auto onto = copy_managed_file(core::default_fs(), dir / "big", dir / "a");
  ASSERT_FALSE(onto);
  EXPECT_TRUE(onto.error().is_already_exists());
  EXPECT_EQ(testing::slurp(dir / "a"), "alpha");
}

TEST(ManagedPaths, StagedFilesAreRemovedNewestFirstUnlessKept) {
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
    EXPECT_EQ(trace, (std::vector<std::string>{"unlink " + (dir / "3"), "unlink " + (dir / "1"),
                                               "sync_dir " + dir.path()}));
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

TEST(ManagedPaths, TheLockFileIsCreatedEmptyAndMayBeHeldTwice) {
  TempDir dir;
  auto first = lock_profile_store(core::default_fs(), dir.path());
  ASSERT_TRUE(first) << first.error().to_string();
  auto nested = lock_profile_store(core::default_fs(), dir.path());
  ASSERT_TRUE(nested) << "re-entrant within the thread";
  EXPECT_NE(first->fd(), nested->fd());
  EXPECT_EQ(testing::slurp(dir / ".workspace-profiles.lock"), "");

  TempDir other;
  std::filesystem::create_directory(other / ".workspace-profiles.lock");
  auto refused = lock_profile_store(core::default_fs(), other.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kNotARegularFile);
}

// ---------------------------------------------------------------------------------------------
// Hashing

TEST(ManagedPaths, FingerprintFieldsAreTaggedAndLengthPrefixed) {
  core::Sha256 state;
  fingerprint_field(state, 'f', "ab");
  const std::string expected_input("f\x02\0\0\0\0\0\0\0ab", 11);
  EXPECT_EQ(digest_hex(state.finish()), core::sha256_hex(expected_input));

  TempDir dir;
  testing::put_file(dir / "file", "hello");
  core::Sha256 file_state;
  ASSERT_TRUE(fingerprint_file(file_state, "lbl", dir / "file"));
  const std::string file_input = std::string("f\x03\0\0\0\0\0\0\0lbl", 12) +
                                 std::string("\x05\0\0\0\0\0\0\0", 8) + "hello";
  EXPECT_EQ(digest_hex(file_state.finish()), core::sha256_hex(file_input));
  EXPECT_EQ(sha256_file_hex(dir / "file"), core::sha256_hex(std::string_view("hello")));
}

}  // namespace
}  // namespace orbel::desktop::workspace_profiles
