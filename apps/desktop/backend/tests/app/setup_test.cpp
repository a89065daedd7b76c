/*
 * Runs the start-up steps that prepare the data directory and open the active workspace, against
 * temporary directories, and checks the resulting permissions, owners, files and diagnostics. The
 * directory tests lay out a data directory under temporary XDG paths, call
 * prepare_app_data_directory and read the modes back from disk. The profile tests call
 * open_active_workspace on a plain temporary directory with the shared test clock. The table tests
 * give each case a fresh directory and damage it before the call, so no case sees what another
 * left behind.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "orbel/storage/database/migrations.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/testing/xdg_dirs.hpp"
#include "shared/commands_test_support.hpp"

namespace orbel::desktop::app {

// The clock the databases of these tests are opened with.
const core::SystemClock kTestClock{};

namespace {

using testing::recorded_diagnostics;
using testing::TempDir;

// Uses lstat, so a link is judged itself and not its target. A path that cannot be read gives 0,
// which matches none of the modes expected below, so a missing file fails the check too.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Also uses lstat: a link counts as present even when its target is gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The mode is set after creation because the umask would trim the one used to create the file. A
// failed ASSERT here leaves only this helper, not the test that called it.
void make_file(const std::string& path, unsigned mode) {
  std::ofstream(path) << "x";
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(SetupDataDirectory, AnOpenDirectoryOfOursAndWhatItHoldsBecomeTheUsersAlone) {
  orbel::testing::TempXdgDirs xdg;
  const std::string root = xdg.data_home() + "/com.kez.orbel";
  // Parents come before children, because mkdir makes one level at a time.
  for (const std::string& dir : {root, root + "/profiles", root + "/profiles/guest"}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask, so chmod sets the open mode exactly.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  }
  make_file(root + "/diagnostics.sqlite3", 0644);
  make_file(root + "/profiles/guest/workspace.sqlite3", 0664);
  make_file(root + "/profiles/guest/run.sh", 0755);
  auto prepared = prepare_app_data_directory();
  ASSERT_TRUE(prepared) << prepared.error().text;
  EXPECT_EQ(*prepared, root);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root + "/profiles"), 0700u);
  EXPECT_EQ(mode_of(root + "/profiles/guest"), 0700u);
  // The owner's bits stay and those of group and others are cleared: 0644 and 0664 both become
  // 0600, and 0755 becomes 0700.
  EXPECT_EQ(mode_of(root + "/diagnostics.sqlite3"), 0600u);
  EXPECT_EQ(mode_of(root + "/profiles/guest/workspace.sqlite3"), 0600u);
  EXPECT_EQ(mode_of(root + "/profiles/guest/run.sh"), 0700u) << "only others' rights go";
}

TEST(SetupDataDirectory, ANewDatabaseAndItsJournalFilesAreTheOwnersOnly) {
  TempDir dir;
  const std::string path = dir.path() + "/fresh.sqlite3";
  auto db = storage::Connection::open(path, storage::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  // The connection has to stay open here: SQLite normally removes the -wal and -shm files when the
  // last connection closes.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_TRUE(exists(path + suffix)) << suffix;
    EXPECT_EQ(mode_of(path + suffix), 0600u) << suffix;
  }
}

// Another user's entries, planted while the directory was open: what holds nothing of ours goes,
// what could be read as data stops start-up with a line naming it.
TEST(SetupDataDirectory, AnotherUsersEntriesAreRemovedOrStopStartUp) {
  // Giving a file to another user needs root, so without it the whole table is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  // The expected message below spells this number out, so the two must change together.
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> plant;
    // When empty, the planted entry is the data directory itself.
    std::string planted;  // relative to the data directory
    bool starts;
  };
  // lchown changes the link itself. chown would follow the planted profiles link and change the
  // owner of /tmp.
  const auto give = [](const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0) << path;
  };
  const std::vector<Case> cases{
      {"the profile store's lock",
       [&](const std::string& root) {
         make_file(root + "/.workspace-profiles.lock", 0666);
         give(root + "/.workspace-profiles.lock");
       },
       ".workspace-profiles.lock", true},
      {"a link into another user's files",
       [&](const std::string& root) {
         ASSERT_EQ(::symlink("/tmp", (root + "/profiles").c_str()), 0);
         give(root + "/profiles");
       },
       "profiles", true},
      {"a database file",
       [&](const std::string& root) {
         make_file(root + "/diagnostics.sqlite3", 0666);
         give(root + "/diagnostics.sqlite3");
       },
       "diagnostics.sqlite3", false},
      {"a directory deep inside",
       [&](const std::string& root) {
         // The outer directory stays ours, so the foreign one is found only if the check goes down
         // below the first level.
         ASSERT_EQ(::mkdir((root + "/profiles").c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((root + "/profiles/guest").c_str(), 0777), 0);
         give(root + "/profiles/guest");
       },
       "profiles/guest", false},
      {"the data directory itself",
       [&](const std::string& root) { give(root); }, "", false},
  };
  for (const Case& test : cases) {
    orbel::testing::TempXdgDirs xdg;
    const std::string root = xdg.data_home() + "/com.kez.orbel";
    ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
    test.plant(root);
    const std::string planted = test.planted.empty() ? root : root + "/" + test.planted;
    std::optional<StartupError> error;
    ::testing::internal::CaptureStderr();
    auto prepared = prepare_app_data_directory();
    // This ends the capture, which must happen on every turn: GoogleTest allows only one stderr
    // capture at a time and the next case starts its own.
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (test.starts) {
      EXPECT_TRUE(prepared) << test.what << ": " << said;
      EXPECT_FALSE(exists(planted)) << test.what;
      EXPECT_EQ(mode_of(root), 0700u) << test.what;
    } else {
      EXPECT_FALSE(prepared) << test.what;
      EXPECT_NE(said.find(planted + " belongs to uid 65534"), std::string::npos)
          << test.what << ": " << said;
      EXPECT_NE(said.find("app_data_directory_create_failed"), std::string::npos) << said;
      // A refusal deletes nothing; the foreign entry is still in place afterwards.
      EXPECT_TRUE(exists(planted)) << test.what << ": left for the user to judge";
    }
  }
}

TEST(SetupProfile, AFreshDirectoryGetsAnIdentityAGuestAndItsOpenDatabase) {
  TempDir dir;
  auto workspace = open_active_workspace(core::default_fs(), kTestClock, dir.path());
  ASSERT_TRUE(workspace) << workspace.error().text;
  EXPECT_TRUE(workspace->profile.is_guest());
  EXPECT_EQ(workspace->profile.database_path, dir.path() + "/profiles/guest/workspace.sqlite3");
  // The version and the profile state are read through the connection that open_active_workspace
  // returned, which shows that the database is already open and migrated.
  EXPECT_EQ(storage::read_user_version(workspace->repository), storage::kWorkspaceSchemaVersion);
  auto state = storage::get_profile_state(workspace->repository);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(state->profile_kind, storage::StoredProfileKind::Guest);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() + "/installation.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() + "/profiles/guest/profile.json"));
}

// Each case must record exactly one diagnostic, with the phase as its category and the reason as
// its event code.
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
         // The link leads to a real directory, yet it is refused for being a link.
         std::filesystem::create_directory_symlink("/tmp", root + "/profiles");
       },
       kStartupProfilePhase, "profile_filesystem_unsafe"},
      // An existing guest is opened, not prepared: its database is first opened by step 7.
      {"a guest database from a newer version",
       [](const std::string& root) {
         // The first call creates the guest and its database, and its result is dropped at once.
         // The version is then raised to one above the schema constant, so the case stays one
         // ahead when the schema moves on.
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
    // The text shown to the user has no reason in it, only the id of the recorded diagnostic, so
    // the two ids must be the same.
    EXPECT_EQ(error->text, "Kez Orbel 启动失败（诊断编号：" + events[0].diagnostic_id + "）")
        << test.what;
  }
}

}  // namespace
}  // namespace orbel::desktop::app
