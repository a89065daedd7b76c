// Recovery of a workspace of the single-database layout, failed at every file-system step and
// resumed by the next start.

#include "workspace_profiles/legacy_recovery_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transition_fixture.hpp"
#include "workspace_profiles/bookkeeping_internal.hpp"
#include "workspace_profiles/managed_access_internal.hpp"
#include "workspace_profiles/startup.hpp"

namespace orbel::desktop::workspace_profiles {

// The clock the databases of these tests are opened with.
const core::SystemClock kTestClock{};

namespace {

using testing::SeededData;

// Every test starts with a filled legacy workspace directly under the store root and no guest
// profile. Tests that need a guest create it themselves.
class LegacyTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    legacy_ = testing::fill_workspace(root("kez-orbel.sqlite3"), root("sources"), "legacy");
    // The outer value is the result and the inner one is empty when there is no legacy workspace.
    // Taken before any recovery, it is the reference for both the untouched check and the recorded
    // hashes.
    fingerprint_ = **legacy_workspace_fingerprint(store_.root);
    // Drops the steps counted during set-up, so that steps() afterwards covers recovery alone.
    fs_.reset();
  }

  // A fatal assertion cannot be used in a function that returns a value, so a failed open is
  // recorded here and an empty profile is returned.
  WorkspaceProfile live_guest() {
    auto g = open_profile(profiles("guest"), std::nullopt);
    if (!g) {
      ADD_FAILURE() << g.error().to_string();
      return {};
    }
    return *g;
  }

  std::vector<std::string> copies() {
    auto listed = list_recovered_legacy_profiles(store_.profiles_directory);
    return listed ? *listed : std::vector<std::string>{};
  }

  // The legacy files are only ever read.
  void expect_legacy_untouched() {
    auto now = legacy_workspace_fingerprint(store_.root);
    ASSERT_TRUE(now && *now);
    EXPECT_EQ(**now, fingerprint_);
  }

  SeededData legacy_;
  std::string fingerprint_;
};

TEST_F(LegacyTest, WithoutAGuestTheLegacyWorkspaceBecomesTheGuestOnce) {
  ASSERT_TRUE(recover_legacy_workspace(store_));
  WorkspaceProfile g = live_guest();
  testing::expect_holds(g, legacy_);
  auto manifest = read_profile_manifest(g.directory);
  ASSERT_TRUE(manifest);
  // The manifest keeps the fingerprint of the workspace the guest was built from, which ties the
  // two together for later starts.
  EXPECT_EQ(manifest->legacy_database_hash, fingerprint_);
  expect_legacy_untouched();
  EXPECT_TRUE(copies().empty());

  fs_.reset();
  ASSERT_TRUE(recover_legacy_workspace(store_));
  // Zero steps means that the second call changed nothing through the file system layer, and the
  // equal profile ID shows that the guest was not rebuilt.
  EXPECT_EQ(fs_.steps(), 0u) << "an unchanged legacy workspace is recovered once";
  EXPECT_EQ(live_guest().profile_id, g.profile_id);
}

// A first run counts the steps. Each round then restores the saved store, crashes one step later
// than the round before, and lets a normal start finish the work.
TEST_F(LegacyTest, ACrashWhileBuildingTheGuestIsResumedByTheNextStart) {
  // Saved before the first recovery, since that run already turns the legacy workspace into a
  // guest.
  testing::TempDir pristine;
  std::filesystem::copy(store_.root, pristine.path() + "/root",
                        std::filesystem::copy_options::recursive);
  ASSERT_TRUE(recover_legacy_workspace(store_));
  const std::uint64_t steps = fs_.steps();
  for (std::uint64_t step = 1; step <= steps; ++step) {
    SCOPED_TRACE("crash at step " + std::to_string(step));
    copy_store_from(pristine.path() + "/root");
    // Everything from this step on fails, as after a killed process, so the failing run cannot
    // tidy up after itself either.
    fs_.fail_at(step, core::FaultMode::FromThenOn);
    ASSERT_FALSE(recover_legacy_workspace(store_));
    fs_.reset();
    // Goes through the ordinary start rather than calling recovery directly, so opening the store
    // must itself deal with what was left behind.
    auto resumed = open_profile_store(fs_, kTestClock, store_.root);  // the next start
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    testing::expect_holds(live_guest(), legacy_);
    EXPECT_FALSE(testing::exists_entry(profiles(".guest-migrating")));
    expect_legacy_untouched();
    // The fatal assertions inside helpers end only the helper, so the loop has to be left here.
    if (HasFailure()) return;
  }
}

// With a guest present the legacy data takes a longer way: it is filed as a recovered copy, merged
// into the guest next to the guest's own data, and closed with a receipt.
TEST_F(LegacyTest, WithAGuestACopyIsFiledMergedAndRecordedOnce) {
  const WorkspaceProfile g = guest();
  const SeededData own = testing::fill_workspace(g.database_path, g.sources_directory, "own");
  ASSERT_TRUE(recover_legacy_workspace(store_));
  testing::expect_holds(g, own);
  testing::expect_holds(g, legacy_);
  const std::vector<std::string> filed = copies();
  ASSERT_EQ(filed.size(), 1u);
  auto manifest = read_profile_manifest(filed[0]);
  ASSERT_TRUE(manifest);
  // The directory name joins the fingerprint and the copy's own profile ID, so it shows which
  // legacy state the copy came from.
  EXPECT_EQ(core::file_name_of(filed[0]), fingerprint_ + "-" + manifest->profile_id);
  auto receipt = read_copy_recovery_receipt(filed[0]);
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->disposition, LegacyRecoveryDisposition::Merged);
  EXPECT_EQ((*receipt)->target_profile_id, g.profile_id);
  EXPECT_EQ((*receipt)->legacy_workspace_fingerprint, fingerprint_);
  expect_legacy_untouched();

  fs_.reset();
  ASSERT_TRUE(recover_legacy_workspace(store_));
  EXPECT_EQ(fs_.steps(), 0u);
  EXPECT_EQ(copies().size(), 1u);
}

TEST_F(LegacyTest, ACrashWhileMergingIntoTheGuestIsResumedByTheNextStart) {
  (void)guest();
  testing::TempDir pristine;
  std::filesystem::copy(store_.root, pristine.path() + "/root",
                        std::filesystem::copy_options::recursive);
  fs_.reset();
  ASSERT_TRUE(recover_legacy_workspace(store_));
  const std::uint64_t steps = fs_.steps();
  // Guards the loop below, which would prove little if recovery had hardly touched the file
  // system.
  ASSERT_GT(steps, 10u);
  for (std::uint64_t step = 1; step <= steps; ++step) {
    SCOPED_TRACE("crash at step " + std::to_string(step));
    copy_store_from(pristine.path() + "/root");
    fs_.fail_at(step, core::FaultMode::FromThenOn);
    (void)recover_legacy_workspace(store_);  // the merge step drops its own failures
    fs_.reset();
    auto resumed = open_profile_store(fs_, kTestClock, store_.root);  // the next start
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    testing::expect_holds(live_guest(), legacy_);
    EXPECT_FALSE(testing::exists_entry(profiles(".legacy-recovering")));
    // However far the first run got, the receipt must say Merged. Records that reached the guest
    // before the crash are the same ones and must not be taken for a conflict.
    for (const std::string& copy : copies()) {
      auto receipt = read_copy_recovery_receipt(copy);
      ASSERT_TRUE(receipt && *receipt) << copy;
      EXPECT_EQ((*receipt)->disposition, LegacyRecoveryDisposition::Merged) << copy;
    }
    expect_legacy_untouched();
    if (HasFailure()) return;
  }
}

TEST_F(LegacyTest, ARecordThatAlreadyExistsDifferentlyPreservesTheCopy) {
  const WorkspaceProfile g = guest();
  {
    auto repository = testing::open_database(g.database_path);
    core::Document clash;
    // Same document ID as in the legacy workspace, but another title and another block, so the
    // merge can neither add the record nor treat it as already present.
    clash.id = legacy_.document_id;
    clash.workspace_id = repository.default_workspace_id();
    clash.title = "Not the legacy one";
    core::BlockContent c;
    c.content = "other";
    clash.blocks.push_back(*core::new_block_with_id("clash-block", c));
    ASSERT_TRUE(storage::insert_document_row(repository.connection(), clash, false));
    ASSERT_TRUE(storage::write_document_blocks(repository.connection(), clash, kTestClock));
  }
  ASSERT_TRUE(recover_legacy_workspace(store_));
  ASSERT_EQ(copies().size(), 1u);
  auto receipt = read_copy_recovery_receipt(copies()[0]);
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->disposition, LegacyRecoveryDisposition::PreservedConflict);
  // The guest had no source files of its own, so an empty directory shows that the files copied
  // for the merge were taken back.
  EXPECT_TRUE(testing::names_in(g.sources_directory).empty()) << "the copied files went again";
  fs_.reset();
  ASSERT_TRUE(recover_legacy_workspace(store_));
  // A receipt settles the copy whatever its disposition; a preserved conflict is not tried again
  // at each start.
  EXPECT_EQ(fs_.steps(), 0u) << "a copy with a receipt is never merged again";
}

TEST_F(LegacyTest, StagingAndLegacyEntriesOfTheWrongKind) {
  // A staging directory with nothing in it is reported as a conflict rather than resumed or
  // deleted.
  std::filesystem::create_directories(profiles(".legacy-recovering"));
  auto conflict = recover_legacy_workspace(store_);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, ProfileError::Kind::LegacyProfileConflict);
  // Must go before the next part, or the staging conflict would be reported again.
  std::filesystem::remove_all(profiles(".legacy-recovering"));

  std::filesystem::remove(root("kez-orbel.sqlite3"));
  // A directory under the database's name. Without a guest this stops recovery; once a guest
  // exists, the same entry no longer does.
  std::filesystem::create_directories(root("kez-orbel.sqlite3"));
  auto directory = recover_legacy_workspace(store_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, kNotARegularFile);

  (void)guest();
  EXPECT_TRUE(recover_legacy_workspace(store_)) << "with a guest the merge drops the failure";
}

TEST_F(LegacyTest, WithoutLegacyFilesNothingHappens) {
  // The sources directory stays, so it is the database file that decides whether there is a legacy
  // workspace.
  std::filesystem::remove(root("kez-orbel.sqlite3"));
  ASSERT_TRUE(recover_legacy_workspace(store_));
  EXPECT_TRUE(testing::names_in(store_.profiles_directory).empty());
  // The result itself is a success holding an empty optional: having no legacy workspace is not an
  // error.
  EXPECT_FALSE(*legacy_workspace_fingerprint(store_.root));
}

}  // namespace
}  // namespace orbel::desktop::workspace_profiles
