/*
 * Runs open_profile_store against real temporary directories and examines both its result and the
 * files it leaves. The tests cover a first start and its repeats, damaged or replaced entries, a
 * start cut at each file-system step, and an identity published by someone else in the middle of a
 * start. Faults and the rival come in through the file-system object passed to the call, while the
 * checks read the disk directly. Most checks come down to one rule: a device id, once published,
 * is kept.
 */
#include "workspace_profiles/startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "orbel/core/base/ids.hpp"
#include "orbel/testing/forwarding_fs.hpp"
#include "workspace_profiles/managed_access_internal.hpp"
#include "workspace_profiles/profiles_test_support.hpp"

namespace orbel::desktop::workspace_profiles {

// The clock the databases of these tests are opened with.
const core::SystemClock kTestClock{};

namespace {

using testing::Intruder;
using testing::TempDir;
using Kind = ProfileError::Kind;

// The names in `directory` that start with `prefix`.
std::vector<std::string> names_starting(const std::string& directory, std::string_view prefix) {
  // Also empty when the directory cannot be read, because names_in reports that as no names.
  std::vector<std::string> out;
  for (const auto& name : testing::names_in(directory)) {
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

TEST(ProfileStoreStartup, TheFirstStartCreatesTheIdentityAndTheGuestAndLaterStartsReuseThem) {
  TempDir dir;
  // This directory does not exist yet, so the start has to create the root as well.
  const std::string root = dir / "com.kez.orbel";
  auto store = open_profile_store(core::default_fs(), kTestClock, root);
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_EQ(store->root, root);
  EXPECT_EQ(store->profiles_directory, root + "/profiles");
  EXPECT_EQ(core::parse_uuid(store->identity.device_id)->version(), 7u);
  // The exact listing also shows that no temporary file stays behind. The lock file comes first
  // because '.' sorts before letters.
  EXPECT_EQ(testing::names_in(root),
            (std::vector<std::string>{".workspace-profiles.lock", "installation.json", "profiles"}));
  // Compared byte for byte, so key order, spacing and the missing final newline are all part of
  // the format.
  EXPECT_EQ(testing::slurp(root + "/installation.json"),
            R"({"schema_version":1,"device_id":")" + store->identity.device_id + "\"}");
  EXPECT_EQ(testing::slurp(root + "/.workspace-profiles.lock"), "");
  EXPECT_EQ(testing::names_in(root + "/profiles"), std::vector<std::string>{"guest"});

  auto profile = resolve_active_profile(*store);
  ASSERT_TRUE(profile) << profile.error().to_string();
  EXPECT_TRUE(profile->is_guest());
  EXPECT_EQ(profile->directory, root + "/profiles/guest");

  auto second = open_profile_store(core::default_fs(), kTestClock, root);
  ASSERT_TRUE(second);
  // The second start must read the stored identity; a newly made one would carry a different
  // device id.
  EXPECT_EQ(second->identity, store->identity);
  EXPECT_EQ(resolve_active_profile(*second)->profile_id, profile->profile_id);
}

TEST(ProfileStoreStartup, ADamagedIdentityStopsStartUpAndIsLeftAsItIs) {
  struct Case {
    const char* what;
    std::string content;
    Kind kind;
    std::string_view message;
  };
  // Neither the empty file nor the 20000 spaces would parse as JSON, yet both expect the size
  // error, so size is checked before parsing. The last row is a complete, valid object followed by
  // a newline and a brace, which must not be ignored.
  const std::vector<Case> cases{
      {"version 2", R"({"schema_version":2,"device_id":")" + core::new_uuid_v7_string() + "\"}",
       Kind::Metadata, "unsupported installation metadata version"},
      {"empty", "", Kind::Metadata, kMetadataSizeInvalid},
      {"20000 bytes", std::string(20000, ' '), Kind::Metadata, kMetadataSizeInvalid},
      {"a device id that is no UUID", R"({"schema_version":1,"device_id":"device-1"})",
       Kind::Metadata, "expected a UUID"},
      {"trailing bytes", R"({"schema_version":1,"device_id":")" + core::new_uuid_v7_string() +
                             "\"}\n}", Kind::Metadata, kMetadataJsonInvalid},
  };
  for (const Case& test : cases) {
    TempDir dir;
    testing::put_file(dir / "installation.json", test.content);
    auto store = open_profile_store(core::default_fs(), kTestClock, dir.path());
    ASSERT_FALSE(store) << test.what;
    EXPECT_EQ(store.error().kind, test.kind) << test.what;
    EXPECT_EQ(store.error().message, test.message) << test.what;
    // A refused file must keep its exact bytes: replacing it with a new identity would silently
    // turn this installation into another device.
    EXPECT_EQ(testing::slurp(dir / "installation.json"), test.content) << test.what;
  }
}

TEST(ProfileStoreStartup, LinksAndSpecialFilesInTheStoreAreRefusedNotFollowed) {
  struct Case {
    const char* name;
    Intruder intruder;
    std::string_view message;
  };
  // The links to a file and to directories have targets of the right type, so they are refused for
  // being links and not for what they lead to. In the "profiles/guest" rows the parent is a real
  // directory, so the refusal concerns the guest entry itself.
  const std::vector<Case> cases{
      {"installation.json", Intruder::SymlinkToFile, kFileIsLink},
      {"installation.json", Intruder::Fifo, kNotARegularFile},
      {"installation.json", Intruder::Directory, kNotARegularFile},
      {".workspace-profiles.lock", Intruder::DanglingSymlink, kFileIsLink},
      {".workspace-profiles.lock", Intruder::Fifo, kNotARegularFile},
      {"profiles", Intruder::SymlinkToDirectory, kDirectoryIsLink},
      {"profiles", Intruder::File, kNotADirectory},
      {"profiles/guest", Intruder::SymlinkToDirectory, kDirectoryIsLink},
      {"profiles/guest", Intruder::Fifo, kNotADirectory},
  };
  for (const Case& test : cases) {
    TempDir dir;
    testing::place(test.intruder, dir / test.name);
    auto store = open_profile_store(core::default_fs(), kTestClock, dir.path());
    const std::string context = std::string(test.name) + " as " + testing::intruder_name(test.intruder);
    ASSERT_FALSE(store) << context;
    // The kind is the same for all rows; the message tells a link from an entry of the wrong type.
    EXPECT_EQ(store.error().kind, Kind::FilesystemUnsafe) << context;
    EXPECT_EQ(store.error().message, test.message) << context;
  }
}

TEST(ProfileStoreStartup, AStartCutAtAnyStepIsCompletedByTheNextStart) {
  // Once fails a single step and lets the call carry on or clean up after it; FromThenOn fails
  // everything afterwards too, like a process that died there.
  for (core::FaultMode mode : {core::FaultMode::Once, core::FaultMode::FromThenOn}) {
    core::FaultInjectingFs fs(core::default_fs());
    std::uint64_t steps = 0;
    {
      // An undisturbed start in a directory of its own gives the number of steps to cut at.
      TempDir dir;
      fs.reset();
      ASSERT_TRUE(open_profile_store(fs, kTestClock, dir / "root"));
      steps = fs.steps();
    }
    for (std::uint64_t step = 1; step <= steps; ++step) {
      TempDir dir;
      const std::string root = dir / "root";
      fs.fail_at(step, mode);
      // The result is not asserted, since a start may get over a single failed step and still
      // succeed.
      auto cut = open_profile_store(fs, kTestClock, root);
      // Lifts the fault, so that the next start runs undisturbed.
      fs.reset();
      // Empty when the cut came before a readable identity was in place; the next start may then
      // choose a new id. Otherwise it must keep this one.
      std::optional<std::string> published_device;
      if (auto identity = read_installation_identity(root + "/installation.json")) {
        published_device = identity->device_id;
      }
      auto store = open_profile_store(fs, kTestClock, root);
      ASSERT_TRUE(store) << "step " << step << ": " << store.error().to_string();
      if (published_device) {
        EXPECT_EQ(store->identity.device_id, *published_device) << step;
      }
      auto profile = resolve_active_profile(*store);
      ASSERT_TRUE(profile) << "step " << step << ": " << profile.error().to_string();
      // A half-built guest under another name would show up here as an extra entry.
      EXPECT_EQ(testing::names_in(root + "/profiles"), std::vector<std::string>{"guest"}) << step;
      // A third start changes nothing: same identity, same guest.
      auto third = open_profile_store(fs, kTestClock, root);
      ASSERT_TRUE(third);
      EXPECT_EQ(third->identity, store->identity);
      EXPECT_EQ(resolve_active_profile(*third)->profile_id, profile->profile_id);
      (void)cut;
    }
  }
}

// Publishes a rival identity just before this process links its own, as a second process
// would.
class RivalIdentityFs final : public orbel::testing::ForwardingFs {
 public:
  explicit RivalIdentityFs(std::string rival) : rival_(std::move(rival)) {}
  std::expected<void, core::FsError> link(const std::string& existing,
                                          const std::string& new_path) override {
    // Written before the call is forwarded, so the name is already taken when the real link runs.
    // A hard link never replaces an existing entry, so that link fails and the caller has to deal
    // with the rival.
    testing::put_file(new_path, rival_);
    return base_.link(existing, new_path);
  }

 private:
  std::string rival_;
};

TEST(ProfileStoreStartup, AnIdentityPublishedMeanwhileIsAdopted) {
  TempDir dir;
  const std::string rival_id = core::new_uuid_v7_string();
  const std::string rival = R"({"schema_version":1,"device_id":")" + rival_id + "\"}";
  RivalIdentityFs fs(rival);
  auto store = open_profile_store(fs, kTestClock, dir.path());
  ASSERT_TRUE(store) << store.error().to_string();
  // The id made by this start is dropped in favour of the one on disk, so both processes end up
  // with the same device id.
  EXPECT_EQ(store->identity.device_id, rival_id);
  EXPECT_EQ(testing::slurp(dir / "installation.json"), rival);
  // The start that lost also removes the temporary file holding its own identity.
  EXPECT_TRUE(names_starting(dir.path(), ".installation.json.tmp-").empty());
}

}  // namespace
}  // namespace orbel::desktop::workspace_profiles
