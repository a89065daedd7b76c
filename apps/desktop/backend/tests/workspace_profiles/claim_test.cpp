// The claim of the guest profile by an account, failed at every file-system step and finished
// by the next start's recovery.

#include "workspace_profiles/claim_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transition_fixture.hpp"
#include "workspace_profiles/bookkeeping_internal.hpp"
#include "workspace_profiles/managed_access_internal.hpp"
#include "workspace_profiles/rotation_internal.hpp"
#include "workspace_profiles/startup.hpp"

namespace orbel::desktop::workspace_profiles {

// The clock the databases of these tests are opened with.
const core::SystemClock kTestClock{};

namespace {

using testing::SeededData;

const std::string kSubjectHash(64, 'a');
const std::string kClaimKey(64, 'b');

class ClaimTest : public testing::StoreFixture {
 protected:
  // A guest holding data of every kind; its id is remembered.
  void SetUp() override {
    WorkspaceProfile g = guest();
    guest_id_ = g.profile_id;
    data_ = testing::fill_workspace(g.database_path, g.sources_directory, "guest");
  }

  std::string account() const { return account_profile_path(store_.profiles_directory, kSubjectHash); }

  // The state the claim must end in, whichever way it got there.
  void expect_claimed() {
    EXPECT_FALSE(testing::exists_entry(root(std::string(kClaimJournalFile))));
    EXPECT_FALSE(testing::exists_entry(claimed_guest_path(store_.profiles_directory, guest_id_)));
    EXPECT_FALSE(testing::exists_entry(claiming_account_path(store_.profiles_directory, kSubjectHash)));
    auto a = open_profile(account(), kSubjectHash);
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(a->profile_id, guest_id_) << "the account keeps the guest's profile id";
    testing::expect_holds(*a, data_);
    EXPECT_EQ(testing::external_agent_rows(a->database_path), 0)
        << "grants to external agents do not move into an account";
    auto receipt = read_claim_receipt(account(), kClaimKey);
    ASSERT_TRUE(receipt && *receipt);
    EXPECT_EQ((*receipt)->source_profile_id, guest_id_);
    auto g = open_profile(profiles("guest"), std::nullopt);
    ASSERT_TRUE(g) << g.error().to_string();
    EXPECT_NE(g->profile_id, guest_id_) << "a fresh guest";
  }

  std::string guest_id_;
  SeededData data_;
};

TEST_F(ClaimTest, AClaimMakesTheGuestTheAccountAndAFreshGuest) {
  auto outcome = claim_guest_profile(store_, kSubjectHash, kClaimKey);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_FALSE(outcome->resumed);
  EXPECT_EQ(outcome->source_guest_profile_id, guest_id_);
  EXPECT_EQ(outcome->account_profile.directory, account());
  expect_claimed();

  // The same claim again is found done by its receipt and touches nothing.
  fs_.reset();
  auto again = claim_guest_profile(store_, kSubjectHash, kClaimKey);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->resumed);
  EXPECT_EQ(again->guest_profile, outcome->guest_profile);
  EXPECT_EQ(fs_.steps(), 0u);

  // Another claim of an account that has a profile needs a merge.
  auto other = claim_guest_profile(store_, kSubjectHash, std::string(64, 'c'));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, ProfileError::Kind::AccountProfileMergeRequired);
}

// Crash the claim at every step (nothing more is written after it), then start again.
TEST_F(ClaimTest, ACrashAtAnyStepIsFinishedOrUndoneByTheNextStart) {
  testing::TempDir pristine;
  std::filesystem::copy(store_.root, pristine.path() + "/root",
                        std::filesystem::copy_options::recursive);
  fs_.reset();
  ASSERT_TRUE(claim_guest_profile(store_, kSubjectHash, kClaimKey));
  const std::uint64_t steps = fs_.steps();
  ASSERT_GT(steps, 20u);

  std::uint64_t claimed = 0;
  for (std::uint64_t step = 1; step <= steps; ++step) {
    SCOPED_TRACE("crash at step " + std::to_string(step));
    copy_store_from(pristine.path() + "/root");
    fs_.fail_at(step, core::FaultMode::FromThenOn);
    ASSERT_FALSE(claim_guest_profile(store_, kSubjectHash, kClaimKey));
    fs_.reset();
    auto recovered = open_profile_store(fs_, kTestClock, store_.root);  // the next start
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    if (testing::exists_entry(account())) {
      ++claimed;
      expect_claimed();
    } else {
      // The journal never reached its name: the claim did not start, the guest is intact.
      auto g = open_profile(profiles("guest"), std::nullopt);
      ASSERT_TRUE(g) << g.error().to_string();
      EXPECT_EQ(g->profile_id, guest_id_);
      testing::expect_holds(*g, data_);
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(claimed, steps / 2);
}

TEST_F(ClaimTest, AnAccountCopyCutShortBeforeItsRebaseIsRebasedByRecovery) {
  // Build the staging copy by hand up to its manifest, as a crash right after the manifest
  // (before the rebase committed) leaves it.
  const std::string staging = claiming_account_path(store_.profiles_directory, kSubjectHash);
  ASSERT_TRUE(create_managed_directory(fs_, staging));
  ASSERT_TRUE(copy_profile_tree(fs_, profiles("guest"), staging));
  ASSERT_TRUE(write_profile_manifest(
      fs_, staging + "/profile.json",
      StoredProfileManifest{1, guest_id_, ProfileKind::Account, kSubjectHash, std::nullopt}));
  ClaimJournal journal{1, kSubjectHash, kClaimKey, guest_id_};
  ASSERT_TRUE(write_claim_journal(fs_, root(std::string(kClaimJournalFile)), journal));

  auto recovered = recover_profile_transitions(store_);
  ASSERT_TRUE(recovered) << recovered.error().to_string();
  expect_claimed();
}

TEST_F(ClaimTest, CopyOfTheTreeSkipsTheTopLevelBookkeepingOnly) {
  testing::put_file(profiles("guest") + "/workspace.sqlite3-shm", "shm");
  testing::put_file(profiles("guest") + "/workspace.sqlite3-wal", "wal");
  testing::put_file(profiles("guest") + "/.claim-receipts/x.json", "{}");
  testing::put_file(profiles("guest") + "/sources/nested/profile.json", "{}");
  testing::put_file(profiles("guest") + "/sources/nested/workspace.sqlite3-shm", "deep");
  const std::string target = root("copy");
  std::filesystem::create_directories(target);
  ASSERT_TRUE(copy_profile_tree(fs_, profiles("guest"), target));
  EXPECT_EQ(testing::names_in(target),
            (std::vector<std::string>{"sources", "workspace.sqlite3", "workspace.sqlite3-wal"}));
  EXPECT_EQ(testing::slurp(target + "/sources/nested/profile.json"), "{}");
  EXPECT_EQ(testing::slurp(target + "/sources/nested/workspace.sqlite3-shm"), "deep");
}

TEST_F(ClaimTest, NestingBeyondSixtyFourLevelsStopsTheCopy) {
  std::string deep = profiles("guest") + "/sources";
  for (int level = 0; level < 64; ++level) deep += "/d";
  std::filesystem::create_directories(deep);  // 65 levels below the profile directory
  const std::string target = root("copy");
  std::filesystem::create_directories(target);
  auto copied = copy_profile_tree(fs_, profiles("guest"), target);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, kNestingTooDeep);
}

TEST_F(ClaimTest, JournalsThatCannotBeFollowedStayAndFailEveryStart) {
  struct Case {
    std::string name;
    ClaimJournal journal;
    ProfileError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"version 2", {2, kSubjectHash, kClaimKey, "0190f1a2-0000-7000-8000-000000000009"},
       ProfileError::Kind::Metadata, "unsupported claim journal version"},
      {"upper-case subject hash",
       {1, "A" + kSubjectHash.substr(1), kClaimKey, "0190f1a2-0000-7000-8000-000000000009"},
       ProfileError::Kind::Metadata, "expected a lowercase SHA-256 value"},
      {"a guest that is nowhere", {1, kSubjectHash, kClaimKey, "0190f1a2-0000-7000-8000-000000000009"},
       ProfileError::Kind::ClaimUnrecoverable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root(std::string(kClaimJournalFile));
    testing::put_file(path, encode_claim_journal(c.journal));
    for (int start = 0; start < 2; ++start) {
      auto recovered = recover_profile_transitions(store_);
      ASSERT_FALSE(recovered);
      EXPECT_EQ(recovered.error().kind, c.kind);
      if (!c.message.empty()) {
        EXPECT_EQ(recovered.error().message, c.message);
      }
      EXPECT_EQ(testing::slurp(path), encode_claim_journal(c.journal));
    }
    auto g = open_profile(profiles("guest"), std::nullopt);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->profile_id, guest_id_);
    std::filesystem::remove(path);
  }
}

TEST_F(ClaimTest, BothJournalsAtOnceAreUnrecoverableAndChangeNothing) {
  testing::put_file(root(std::string(kClaimJournalFile)),
                    encode_claim_journal({1, kSubjectHash, kClaimKey, guest_id_}));
  testing::put_file(root(std::string(kRotationJournalFile)), "not even read");
  fs_.reset();
  auto recovered = recover_profile_transitions(store_);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().kind, ProfileError::Kind::ClaimUnrecoverable);
  EXPECT_EQ(fs_.steps(), 0u);
  EXPECT_FALSE(testing::exists_entry(account()));
}

}  // namespace
}  // namespace orbel::desktop::workspace_profiles
