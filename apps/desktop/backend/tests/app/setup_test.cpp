#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orbel/storage/database/migrations.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "shared/commands_test_support.hpp"

namespace orbel::desktop::app {

// The clock the databases of these tests are opened with.
const core::SystemClock kTestClock{};

namespace {

using testing::recorded_diagnostics;
using testing::TempDir;

TEST(SetupProfile, AFreshDirectoryGetsAnIdentityAGuestAndItsOpenDatabase) {
  TempDir dir;
  auto workspace = open_active_workspace(core::default_fs(), kTestClock, dir.path());
  ASSERT_TRUE(workspace) << workspace.error().text;
  EXPECT_TRUE(workspace->profile.is_guest());
  EXPECT_EQ(workspace->profile.database_path, dir.path() + "/profiles/guest/workspace.sqlite3");
  EXPECT_EQ(storage::read_user_version(workspace->repository), storage::kWorkspaceSchemaVersion);
  auto state = storage::get_profile_state(workspace->repository);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(state->profile_kind, storage::StoredProfileKind::Guest);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() + "/installation.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() + "/profiles/guest/profile.json"));
}

TEST(SetupProfile, AFailureEndsStartUpWithItsPhaseAndReason) {
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> damage;
    std::string_view phase;
    std::string_view reason;
  };
  const std::vector<Case> cases{
      {"a damaged identity",
       [](const std::string& root) { std::ofstream(root + "/installation.json") << "{"; },
       kStartupProfilePhase, "profile_metadata_invalid"},
      {"a link for the profiles directory",
       [](const std::string& root) {
         std::filesystem::create_directory_symlink("/tmp", root + "/profiles");
       },
       kStartupProfilePhase, "profile_filesystem_unsafe"},
      // An existing guest is opened, not prepared: its database is first opened by step 7.
      {"a guest database from a newer version",
       [](const std::string& root) {
         ASSERT_TRUE(open_active_workspace(core::default_fs(), kTestClock, root));
         auto repository = storage::open_workspace_database(
             root + "/profiles/guest/workspace.sqlite3", false, kTestClock);
         ASSERT_TRUE(repository->connection().execute(
             "PRAGMA user_version = " + std::to_string(storage::kWorkspaceSchemaVersion + 1)));
       },
       kStartupStoragePhase, "unsupported_schema"},
  };
  for (const Case& test : cases) {
    TempDir dir;
    test.damage(dir.path());
    std::optional<StartupError> error;
    auto events = recorded_diagnostics([&] {
      auto workspace = open_active_workspace(core::default_fs(), kTestClock, dir.path());
      if (!workspace) error = workspace.error();
    });
    ASSERT_TRUE(error) << test.what;
    ASSERT_EQ(events.size(), 1u) << test.what;
    EXPECT_EQ(events[0].category, test.phase) << test.what;
    EXPECT_EQ(events[0].event_code, test.reason) << test.what;
    EXPECT_EQ(error->text, "Kez Orbel 启动失败（诊断编号：" + events[0].diagnostic_id + "）")
        << test.what;
  }
}

}  // namespace
}  // namespace orbel::desktop::app
