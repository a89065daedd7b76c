#include "workspace_profiles/active_profile.hpp"

#include <gtest/gtest.h>

#include "command/app_state.hpp"
#include "diagnostics/state_locks.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "shared/commands_test_support.hpp"
#include "workspace_profiles/profiles_test_support.hpp"

namespace orbel::desktop::workspace_profiles {

// The clock the databases of these tests are opened with.
const core::SystemClock kTestClock{};

namespace {

using testing::TempDir;

WorkspaceProfile profile_at(const std::string& directory, std::optional<std::string> hash) {
  return {"01900000-0000-7000-8000-00000000000" + std::string(hash ? "a" : "g"), directory,
          directory + "/workspace.sqlite3", directory + "/sources", std::move(hash)};
}

// The application state with the database at `database` installed for `active`.
struct Running {
  Running(const std::string& database, WorkspaceProfile active)
      : app(commands::AppStateParts{*storage::open_workspace_database(database, false, kTestClock),
                                    active.sources_directory}),
        profiles(ProfileStore{}, std::move(active)) {}

  ProfileSwitch prepare(WorkspaceProfile next, storage::DocumentRepository repository) {
    auto transition = commands::write_profile_transition(app);
    auto documents = commands::lock_state_mutex(app.document_repository);
    auto root = commands::lock_state_mutex(app.source_root);
    auto active = commands::lock_state_mutex(profiles.active_profile);
    return ProfileSwitch{std::move(next), std::move(repository), std::move(*transition),
                         std::move(*documents), std::move(*root), std::move(*active)};
  }

  commands::AppState app;
  ActiveProfileState profiles;
};

storage::ProfileState state_of(const std::string& database) {
  auto repository = storage::open_workspace_database(database, false, kTestClock);
  return *storage::get_profile_state(*repository);
}

void make_account_database(const std::string& database, const char* extra_sql = nullptr) {
  auto repository = storage::open_workspace_database(database, false, kTestClock);
  ASSERT_TRUE(repository);
  ASSERT_TRUE(repository->connection().execute(
      "INSERT INTO profile_state(singleton_id,profile_kind,account_user_id,updated_at) "
      "VALUES(1,'account','u1','t')"));
  if (extra_sql) {
    ASSERT_TRUE(repository->connection().execute(extra_sql));
  }
}

TEST(ActiveProfile, LeavingAnAccountLocksItsDataAndInstallsTheNewProfileWhole) {
  TempDir dir;
  const std::string old_database = dir / "account.sqlite3";
  make_account_database(old_database);
  Running running(old_database, profile_at(dir / "account", std::string(64, 'a')));

  auto next_repository = storage::open_memory_database(kTestClock);
  ASSERT_TRUE(next_repository);
  const std::string next_workspace = next_repository->default_workspace_id();
  const WorkspaceProfile guest = profile_at(dir / "guest", std::nullopt);
  install_profile_repository(running.prepare(guest, std::move(*next_repository)));

  EXPECT_EQ(state_of(old_database).lock_status, storage::ProfileLockStatus::Locked);
  EXPECT_EQ(state_of(old_database).generation, 2);
  // Every lock is free again and holds the new values.
  ASSERT_TRUE(commands::write_profile_transition(running.app));
  EXPECT_EQ((*running.app.document_repository.try_lock())->default_workspace_id(),
            next_workspace);
  EXPECT_EQ(**running.app.source_root.try_lock(), guest.sources_directory);
  EXPECT_EQ(**running.profiles.active_profile.try_lock(), guest);
}

TEST(ActiveProfile, AFailedLockOfTheOldAccountIsRecordedAndTheSwitchCompletes) {
  TempDir dir;
  const std::string old_database = dir / "account.sqlite3";
  make_account_database(old_database,
                        "CREATE TRIGGER refuse BEFORE UPDATE ON profile_state "
                        "BEGIN SELECT RAISE(ABORT, 'read-only'); END");
  Running running(old_database, profile_at(dir / "account", std::string(64, 'a')));
  const WorkspaceProfile guest = profile_at(dir / "guest", std::nullopt);

  auto events = orbel::desktop::testing::recorded_diagnostics([&] {
    install_profile_repository(running.prepare(guest, *storage::open_memory_database(kTestClock)));
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].category, "workspace_profile");
  EXPECT_EQ(events[0].event_code, "account_cache_lock_failed_on_logout");
  EXPECT_EQ(**running.profiles.active_profile.try_lock(), guest);
  EXPECT_EQ(state_of(old_database).lock_status, storage::ProfileLockStatus::Unlocked);
}

TEST(ActiveProfile, LeavingAGuestWritesNothingToItsDatabase) {
  TempDir dir;
  const std::string old_database = dir / "guest.sqlite3";
  {
    auto repository = storage::open_workspace_database(old_database, false, kTestClock);
    ASSERT_TRUE(storage::ensure_profile_state(*repository));
  }
  Running running(old_database, profile_at(dir / "guest", std::nullopt));
  const WorkspaceProfile account = profile_at(dir / "account", std::string(64, 'a'));
  auto events = orbel::desktop::testing::recorded_diagnostics([&] {
    install_profile_repository(
        running.prepare(account, *storage::open_memory_database(kTestClock)));
  });
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(state_of(old_database).generation, 1);
  EXPECT_EQ(**running.profiles.active_profile.try_lock(), account);
}

}  // namespace
}  // namespace orbel::desktop::workspace_profiles
