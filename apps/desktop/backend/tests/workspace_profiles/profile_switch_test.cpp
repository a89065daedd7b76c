#include "workspace_profiles/profile_switch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "command/app_state.hpp"
#include "diagnostics/state_locks.hpp"
#include "documents/document_commands_internal.hpp"
#include "orbel/core/base/thread.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/wait.hpp"
#include "shared/commands_test_support.hpp"
#include "workspace_profiles/profiles_test_support.hpp"
#include "workspace_profiles/startup.hpp"

namespace orbel::desktop::workspace_profiles {
namespace {

using testing::TempDir;

const core::SystemClock kClock{};

// The database of the account profile below: in memory, or the profile's file, opened as the
// start opens it.
storage::DocumentRepository account_database(const std::string& root, bool on_file) {
  if (!on_file) return *storage::open_memory_database(kClock);
  std::filesystem::create_directories(root + "/acct");
  return *storage::open_active_workspace_database(root + "/acct/workspace.sqlite3", kClock);
}

// A running application whose active workspace is an account database outside the store, and
// the store's guest profile to switch to.
struct Running {
  explicit Running(const std::string& root, bool account_on_file = false)
      : store(*open_profile_store(core::default_fs(), kClock, root)),
        guest(*resolve_active_profile(store)),
        app(commands::AppStateParts{account_database(root, account_on_file), root + "/elsewhere"}),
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

// Polls `done` for up to 20 s.
bool eventually(const std::function<bool()>& done) {
  return ::orbel::testing::eventually(done, std::chrono::seconds(20), std::chrono::milliseconds(2));
}

void exec(commands::AppState& app, const std::string& sql) {
  auto repository = app.document_repository.lock();
  ASSERT_TRUE(repository);
  auto done = (*repository)->connection().exec(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

// The frames in the log of the database at `path`, as a passive copy back on a connection of its
// own reports them.
int log_frames(const std::string& path) {
  auto opened = storage::Connection::open(path, storage::OpenMode::ReadWriteCreate);
  EXPECT_TRUE(opened);
  if (!opened || !opened->journal_mode()) return -1;
  auto copied = opened->checkpoint(storage::CheckpointMode::Passive);
  return copied ? copied->log_frames : -1;
}

// Between the end of a switch and the workspace maintenance observing the new repository (here
// held in a copy of the old log), a commit copies nothing back on the committing thread, under
// "document repository": the log keeps its frames past the automatic checkpoint's length. Once
// let go, the worker takes the new log over.
TEST(ProfileSwitch, TheNewRepositoryCopiesNothingBackBeforeTheMaintenanceObservesIt) {
  TempDir dir;
  Running running(dir.path(), true);
  std::atomic<bool> armed = false;
  std::atomic<bool> entered = false;
  std::latch released{1};
  storage::WorkspaceMaintenance::Settings settings;
  settings.restart_retry = std::chrono::hours(1);
  settings.copying_back = [&] {
    if (!armed.exchange(false)) return;
    entered = true;
    released.wait();
  };
  ASSERT_TRUE(running.app.maintenance.start(running.app.maintenance_host, {}, settings));
  struct Release {
    std::latch& latch;
    ~Release() {
      if (!latch.try_wait()) latch.count_down();
    }
  } release{released};
  ASSERT_TRUE(eventually([&] { return running.app.maintenance.counts().copies >= 1; }));
  exec(running.app, "CREATE TABLE scratch (x BLOB)");
  armed = true;
  for (int i = 0; i < 2000 && !entered; ++i) {
    exec(running.app, "INSERT INTO scratch VALUES (randomblob(8000))");
  }
  ASSERT_TRUE(eventually([&] { return entered.load(); })) << "the worker copies the old log";

  auto prepared = switch_account_workspace_profile(running.app, running.profiles);
  ASSERT_TRUE(prepared) << prepared.error().message;
  install_profile_repository(std::move(*prepared));
  exec(running.app, "CREATE TABLE scratch (x BLOB)");
  // Three pages or more a row; the automatic checkpoint would keep the log near 1,000 frames.
  for (int i = 0; i < 800; ++i) {
    exec(running.app, "INSERT INTO scratch VALUES (randomblob(8000))");
  }
  EXPECT_GT(log_frames(running.guest.database_path), 3 * storage::kAutoCheckpointFrames / 2);

  released.count_down();
  EXPECT_TRUE(eventually([&] { return running.app.maintenance.counts().copies >= 3; }))
      << "the held copy, then the new log's";
  running.app.maintenance.stop();
}

// A worker that could not be started copies nothing back: the repository the start opened gets
// SQLite's automatic checkpoint back, and every repository a later switch opens keeps it, so
// either log stays near the automatic checkpoint's length.
TEST(ProfileSwitch, WithoutAWorkerTheNewRepositoryKeepsTheAutomaticCheckpoint) {
  TempDir dir;
  Running running(dir.path(), true);
  auto previous = core::set_thread_start_fault_for_testing(
      [](std::string_view name) { return name == "kez-orbel-workspace-maintenance" ? EAGAIN : 0; });
  const bool started = running.app.maintenance.start(running.app.maintenance_host);
  core::set_thread_start_fault_for_testing(std::move(previous));
  ASSERT_FALSE(started);
  EXPECT_FALSE(running.app.maintenance.copies_back());
  const auto fill = [&] {
    exec(running.app, "CREATE TABLE scratch (x BLOB)");
    // Three pages or more a row: 2,400 frames and more without the automatic checkpoint.
    for (int i = 0; i < 800; ++i) {
      exec(running.app, "INSERT INTO scratch VALUES (randomblob(8000))");
    }
  };
  fill();
  EXPECT_LT(log_frames(dir.path() + "/acct/workspace.sqlite3"),
            3 * storage::kAutoCheckpointFrames / 2);

  auto prepared = switch_account_workspace_profile(running.app, running.profiles);
  ASSERT_TRUE(prepared) << prepared.error().message;
  install_profile_repository(std::move(*prepared));
  fill();
  EXPECT_LT(log_frames(running.guest.database_path), 3 * storage::kAutoCheckpointFrames / 2)
      << "the switch left the automatic checkpoint off";
}

}  // namespace
}  // namespace orbel::desktop::workspace_profiles
