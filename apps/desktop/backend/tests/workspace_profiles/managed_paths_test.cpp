/*
 * Runs the functions that check, read, write, copy, hash, remove and rename single managed entries
 * against entries of the wrong type. A table pairs each operation with the message expected for
 * each planted entry, and one loop runs the pairs, each in its own temporary directory. A refusal
 * has to carry the exact kind and message and leave the directory's names as they were. A second
 * test covers names with nothing behind them, where checks fail but removals succeed.
 */
#include "workspace_profiles/managed_access_internal.hpp"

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

// ASSERT_FALSE returns from this helper only, so a caller's loop goes on to its next case. It also
// keeps error() from being read on a status that succeeded.
void expect_refused(const ProfileStatus& status, Kind kind, std::string_view message,
                    const std::string& context) {
  ASSERT_FALSE(status) << context;
  EXPECT_EQ(status.error().kind, kind) << context << ": " << status.error().to_string();
  EXPECT_EQ(status.error().message, message) << context;
}

// ---------------------------------------------------------------------------------------------
// Entries of the wrong kind are refused, never followed or opened.

struct KindCase {
  // Used only in failure output; the part in brackets tells which role the planted entry plays in
  // the call.
  const char* operation;
  // Runs the operation with `path` being the entry under test inside `dir`.
  std::function<ProfileStatus(core::Fs& fs, const std::string& dir, const std::string& path)> run;
  // The expected message for each intruder, or "" where the intruder is acceptable.
  std::map<Intruder, std::string_view> refusals;
};

TEST(ManagedPaths, EntriesOfTheWrongKindAreRefusedAndLeftAlone) {
  // All three link forms expect the same message, so a link is judged as a link whatever it points
  // to: even one that leads to a regular file is refused. File has no row, being the type these
  // operations accept.
  const std::map<Intruder, std::string_view> file_refusals{
      {Intruder::SymlinkToFile, kFileIsLink},
      {Intruder::SymlinkToDirectory, kFileIsLink},
      {Intruder::DanglingSymlink, kFileIsLink},
      {Intruder::Fifo, kNotARegularFile},
      {Intruder::Directory, kNotARegularFile}};
  // The mirror of the table above: Directory is now the accepted type and File takes a row as a
  // refused one.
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
         ORBEL_TRY(read_metadata_file(p));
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
         // The copy would land beside the entry, so one begun before the source was checked would
         // show up when the names are compared.
         return copy_managed_file(fs, p, d + "/copy");
       },
       file_refusals},
      {"sha256_file_hex",
       [](core::Fs&, const std::string&, const std::string& p) -> ProfileStatus {
         ORBEL_TRY(sha256_file_hex(p));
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
       [](core::Fs&, const std::string&, const std::string& p) { return validate_profile_tree(p); },
       directory_refusals},
      {"remove_profile_tree_if_present",
       [](core::Fs& fs, const std::string&, const std::string& p) {
         return remove_profile_tree_if_present(fs, p);
       },
       directory_refusals},
      {"write_new_file (parent)",
       [](core::Fs& fs, const std::string&, const std::string& p) {
         // Here the entry plays the parent directory and the new file is named below it. The map
         // has no rows for a link to a file or a dangling link, so the loop does not run those
         // two.
         return write_new_file(fs, p + "/new", "x");
       },
       {{Intruder::SymlinkToDirectory, kDirectoryIsLink},
        {Intruder::Fifo, kNotADirectory},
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
      // A pair without a row is not run at all; for example, File is never given to
      // require_managed_file here.
      if (refusal == test.refusals.end()) continue;
      TempDir dir;
      const std::string path = dir / "entry";
      testing::place(intruder, path);
      // Taken after placing, because a link's target may be made beside the entry and must count
      // as already there.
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
  // Removal treats an absent entry as done, so it can be repeated, while the checks above report
  // it as not found.
  EXPECT_TRUE(remove_managed_file(core::default_fs(), missing));
  EXPECT_TRUE(remove_profile_tree_if_present(core::default_fs(), missing));
  EXPECT_EQ(managed_path_exists(missing), false);
  // The link itself counts as an entry. A test that followed it, as std::filesystem::exists does,
  // would answer false.
  testing::place(Intruder::DanglingSymlink, missing);
  EXPECT_EQ(managed_path_exists(missing), true);
}

}  // namespace
}  // namespace orbel::desktop::workspace_profiles
