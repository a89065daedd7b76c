#include "workspace_profiles/profile_switch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include "command/app_state.hpp"
#include "diagnostics/state_locks.hpp"
#include "documents/document_commands_internal.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "shared/commands_test_support.hpp"
#include "workspace_profiles/profiles_test_support.hpp"
#include "workspace_profiles/startup.hpp"

namespace orbel::desktop::workspace_profiles {
namespace {

using testing::TempDir;

const core::SystemClock kClock{};

// The database of the account profile below: in memory, or the profile's file.
storage::DocumentRepository account_database(const std::string& root, bool on_file) {
  if (!on_file) return *storage::open_memory_database(kClock);
  std::filesystem::create_directories(root + "/acct");
  return *storage::open_workspace_database(root + "/acct/workspace.sqlite3", true, kClock);
}

// A running application whose active workspace is an account database outside the store, and
// the store's guest profile to switch to.
struct Running {
  explicit Running(const std::string& root, bool account_on_file = false)
      : store(*open_profile_store(core::default_fs(), kClock, root)),
        guest(*resolve_active_profile(store)),
        app(commands::AppStateParts{account_database(root, account_on_file),
                                    root + "/elsewhere"}),
        profiles(store, WorkspaceProfile{"01900000-0000-7000-8000-00000000000a", root + "/acct",
                                         root + "/acct/workspace.sqlite3", root + "/elsewhere",
                                         std::string(64, 'a')}) {}

  ProfileStore store;
  WorkspaceProfile guest;
  commands::AppState app;
  ActiveProfileState profiles;
};

TEST(ProfileSwitch, PreparesTheGuestWithItsSourceStepsAndInstallsItWhole) {
  TempDir dir;
  Running running(dir.path());
  // A stored file that no row names is what the start-up clean-up removes.
  const std::string orphan = running.guest.sources_directory + "/left-behind.source";
  testing::put_file(orphan, "bytes");
  const std::string kept = running.guest.sources_directory + "/notes.txt";
  testing::put_file(kept, "not ours to judge");

  auto prepared = switch_account_workspace_profile(running.app, running.profiles);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_FALSE(testing::exists_entry(orphan));
  EXPECT_TRUE(testing::exists_entry(kept));
  EXPECT_EQ(prepared->profile, running.guest);
  // Every workspace lock is held until the switch is installed or dropped (asked from another
  // thread: this one holds them).
  std::thread([&] {
    EXPECT_FALSE(running.app.document_repository.try_lock());
    EXPECT_FALSE(running.app.source_root.try_lock());
    EXPECT_FALSE(running.profiles.active_profile.try_lock());
  }).join();
  ASSERT_TRUE(storage::get_profile_state(prepared->repository));
  const std::string guest_workspace = prepared->repository.default_workspace_id();

  install_profile_repository(std::move(*prepared));
  EXPECT_EQ(**running.profiles.active_profile.try_lock(), running.guest);
  EXPECT_EQ(**running.app.source_root.try_lock(), running.guest.sources_directory);
  EXPECT_EQ((*running.app.document_repository.try_lock())->default_workspace_id(), guest_workspace);
  EXPECT_TRUE(commands::write_profile_transition(running.app));
}

TEST(ProfileSwitch, ADroppedSwitchChangesNothingAndAFailureHoldsNoLock) {
  TempDir dir;
  Running running(dir.path());
  const std::string before = (*running.app.document_repository.try_lock())->default_workspace_id();
  { auto dropped = switch_account_workspace_profile(running.app, running.profiles); }
  EXPECT_EQ((*running.app.document_repository.try_lock())->default_workspace_id(), before);
  EXPECT_EQ(**running.app.source_root.try_lock(), dir.path() + "/elsewhere");

  // A guest database that cannot be opened: the storage mapping answers, every lock is free.
  std::filesystem::remove(running.guest.database_path);
  std::filesystem::create_directory(running.guest.database_path);
  auto failed = switch_account_workspace_profile(running.app, running.profiles);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(commands::write_profile_transition(running.app));
  EXPECT_TRUE(running.app.document_repository.try_lock());
  EXPECT_TRUE(running.profiles.active_profile.try_lock());
}

// Searches run on connections of the active profile's database: the switch closes those of the
// profile it leaves, and the next search reads the new profile's database.
TEST(ProfileSwitch, SearchesFollowTheActiveProfile) {
  TempDir dir;
  Running running(dir.path(), true);
  ASSERT_TRUE(documents::create_document(running.app, "apricot account notes", std::nullopt));
  const auto hits = [&](std::string_view query) {
    auto found = documents::search_workspace(running.app, query, std::nullopt);
    EXPECT_TRUE(found) << found.error().message;
    return found ? found->size() : 0;
  };
  EXPECT_EQ(hits("apricot"), 1u);
  EXPECT_EQ(running.app.search_connections.idle_count(), 1u);

  auto prepared = switch_account_workspace_profile(running.app, running.profiles);
  ASSERT_TRUE(prepared) << prepared.error().message;
  install_profile_repository(std::move(*prepared));
  EXPECT_EQ(running.app.search_connections.idle_count(), 0u);
  EXPECT_EQ(hits("apricot"), 0u);
  ASSERT_TRUE(documents::create_document(running.app, "blueberry guest notes", std::nullopt));
  EXPECT_EQ(hits("blueberry"), 1u);
}

}  // namespace
}  // namespace orbel::desktop::workspace_profiles
