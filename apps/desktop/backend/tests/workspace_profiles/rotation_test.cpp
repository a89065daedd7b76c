// The rotation of a guest merged into an existing account profile, failed at every file-system
// step and finished by the next start's recovery.

#include "workspace_profiles/rotation_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transition_fixture.hpp"
#include "workspace_profiles/bookkeeping_internal.hpp"
#include "workspace_profiles/claim_internal.hpp"
#include "workspace_profiles/managed_access_internal.hpp"
#include "workspace_profiles/startup.hpp"

namespace orbel::desktop::workspace_profiles {

// The clock the databases of these tests are opened with.
const core::SystemClock kTestClock{};

namespace {

using testing::SeededData;

const std::string kSubject = "user-7";
// SetUp hashes this with the same function as the subject; the hash is what names the receipt
// file.
const std::string kClaimId = "claim-" + std::string(64, 'd');

// merged_ is a snapshot of the guest taken before any rotation, so its id and paths still describe
// the old guest after a new one has become live. The tests reach the rotation through fs_, whose
// step counter and fault settings they reset between phases.
class RotationTest : public testing::StoreFixture {
 protected:
  // An account profile (made by an earlier claim) and a second guest with data of its own,
  // which the merge has copied into the account before it asks for the rotation.
  void SetUp() override {
    subject_hash_ = *account_subject_hash(kSubject);
    claim_key_ = *account_subject_hash(kClaimId);
    (void)guest();
    // The first guest becomes the account profile here and a fresh guest takes its place. The
    // claim key is 64 times 'e', different from claim_key_, so this earlier claim cannot be taken
    // for the one being rotated.
    auto claimed = claim_guest_profile(store_, subject_hash_, std::string(64, 'e'));
    ASSERT_TRUE(claimed) << claimed.error().to_string();
    account_id_ = claimed->account_profile.profile_id;
    merged_ = claimed->guest_profile;
    // Only the guest is filled. The rotation tests look for this data in the guest, not in the
    // account.
    data_ = testing::fill_workspace(merged_.database_path, merged_.sources_directory, "merged");
    // Drops the steps counted during set-up, so that step 1 is the first step of the rotation
    // under test.
    fs_.reset();
  }

  std::string account() const { return account_profile_path(store_.profiles_directory, subject_hash_); }
  std::string set_aside() const { return *merged_guest_path(store_.profiles_directory, merged_.profile_id); }

  // The arguments are the same on each call, so calling it again is a retry of the same claim and
  // not a new rotation.
  ProfileResult<GuestTransitionOutcome> rotate() {
    return complete_merged_guest_rotation(store_, kSubject, kClaimId, merged_.profile_id);
  }

  // The full end state of a rotation, whether it ran through or was finished by recovery. Its
  // assertions return only from this helper, so a caller that loops has to look at HasFailure
  // itself.
  void expect_rotated() {
    EXPECT_FALSE(testing::exists_entry(root(std::string(kRotationJournalFile))));
    EXPECT_FALSE(testing::exists_entry(set_aside())) << "the merged guest is deleted";
    auto receipt = read_merged_guest_rotation_receipt(account(), claim_key_);
    // The outer value tells that reading worked, the inner one that a receipt was there.
    ASSERT_TRUE(receipt && *receipt);
    EXPECT_EQ((*receipt)->account_profile_id, account_id_);
    EXPECT_EQ((*receipt)->source_guest_profile_id, merged_.profile_id);
    auto g = open_profile(profiles("guest"), std::nullopt);
    ASSERT_TRUE(g) << g.error().to_string();
    EXPECT_NE(g->profile_id, merged_.profile_id);
    // fill_workspace left 1 grant, 1 invocation and 1 task in the merged guest, 3 rows in all;
    // none may reach its replacement.
    EXPECT_EQ(testing::external_agent_rows(g->database_path), 0);
    auto a = open_profile(account(), subject_hash_);
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(a->profile_id, account_id_) << "a rotation never moves the account";
  }

  std::string subject_hash_;
  std::string claim_key_;
  std::string account_id_;
  WorkspaceProfile merged_;
  SeededData data_;
};

TEST_F(RotationTest, ARotationReplacesTheMergedGuestAndRepeatsFromItsReceipt) {
  auto outcome = rotate();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_FALSE(outcome->resumed);
  EXPECT_EQ(outcome->source_guest_profile_id, merged_.profile_id);
  expect_rotated();

  // Starts the count again, so the zero checked below covers the repeated call alone.
  fs_.reset();
  auto again = rotate();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->resumed);
  EXPECT_EQ(again->guest_profile, outcome->guest_profile);
  EXPECT_EQ(again->account_profile, outcome->account_profile);
  EXPECT_EQ(fs_.steps(), 0u) << "no journal is written for a finished rotation";

  // The receipt of this claim id names the merged guest. Passing the guest that is live now gives
  // a conflict, although that guest does exist, because a claim id stays bound to its first source
  // guest.
  auto conflict = complete_merged_guest_rotation(store_, kSubject, kClaimId,
                                                 outcome->guest_profile.profile_id);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, ProfileError::Kind::ClaimIdConflict);
}

TEST_F(RotationTest, RefusalsBeforeAnythingMoves) {
  struct Case {
    std::string name;
    std::string subject;
    std::string guest_id;
    ProfileError::Kind kind;
  };
  // Each row spoils one argument and keeps the others valid, so the error kind shows which check
  // refused. The first id is well formed but belongs to no live guest, while "guest" is no id at
  // all and therefore fails as Metadata, not as a mismatch.
  const std::vector<Case> cases = {
      {"the live guest is another one", kSubject, "0190f1a2-0000-7000-8000-0000000000aa",
       ProfileError::Kind::SourceGuestProfileMismatch},
      {"no such account profile", "someone else", merged_.profile_id,
       ProfileError::Kind::AccountProfileMissing},
      {"not a guest id", kSubject, "guest", ProfileError::Kind::Metadata},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.reset();
    auto result = complete_merged_guest_rotation(store_, c.subject, kClaimId, c.guest_id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(fs_.steps(), 0u);
  }
  // Zero steps show that nothing was attempted through fs_; this shows that the same guest is
  // still live.
  auto g = open_profile(profiles("guest"), std::nullopt);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->profile_id, merged_.profile_id);
}

TEST_F(RotationTest, ACrashAtAnyStepIsFinishedOrUndoneByTheNextStart) {
  // A rotation uses up its guest, so each round needs the starting state again. The copy is made
  // outside the store and without fs_, so it adds no steps.
  testing::TempDir pristine;
  std::filesystem::copy(store_.root, pristine.path() + "/root",
                        std::filesystem::copy_options::recursive);
  ASSERT_TRUE(rotate());
  const std::uint64_t steps = fs_.steps();
  // A tiny count would mean that the rotation bypassed fs_ and the loop below tested next to
  // nothing.
  ASSERT_GT(steps, 10u);

  std::uint64_t rotated = 0;
  for (std::uint64_t step = 1; step <= steps; ++step) {
    SCOPED_TRACE("crash at step " + std::to_string(step));
    copy_store_from(pristine.path() + "/root");
    // All later steps fail too, as after a real crash: the interrupted call cannot tidy up behind
    // itself.
    fs_.fail_at(step, core::FaultMode::FromThenOn);
    ASSERT_FALSE(rotate());
    // The fault has to be lifted first, or the recovery would run into it as well.
    fs_.reset();
    auto recovered = open_profile_store(fs_, kTestClock, store_.root);  // the next start
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    // The receipts directory decides which end state is demanded. Either one is accepted, but it
    // must be complete: fully rotated, or the old guest live with all its data.
    if (testing::exists_entry(account() + "/" + std::string(kRotationReceiptsDirectory))) {
      ++rotated;
      expect_rotated();
    } else {
      EXPECT_FALSE(testing::exists_entry(root(std::string(kRotationJournalFile))));
      auto g = open_profile(profiles("guest"), std::nullopt);
      ASSERT_TRUE(g) << g.error().to_string();
      EXPECT_EQ(g->profile_id, merged_.profile_id) << "not started: the merged guest is live";
      testing::expect_holds(*g, data_);
    }
    // Stops at the first broken step, including failures recorded inside the helpers, so that
    // later steps do not bury it.
    if (HasFailure()) return;
  }
  // Keeps a recovery that merely undoes everything from passing: with 20 steps, at least 11
  // crashes must end in a finished rotation.
  EXPECT_GT(rotated, steps / 2);
}

TEST_F(RotationTest, AStuckSetAsideGuestHoldsNoGrantsToExternalAgents) {
  // Without rows to begin with, the zero checked later would prove nothing.
  ASSERT_GT(testing::external_agent_rows(merged_.database_path), 0);
  testing::TempDir pristine;
  std::filesystem::copy(store_.root, pristine.path() + "/root",
                        std::filesystem::copy_options::recursive);
  ASSERT_TRUE(rotate());
  // Steps count from 1 and the trace from 0, so index 4 is step 5, and 0 is free to mean not
  // found.
  std::uint64_t removal = 0;
  const std::vector<core::FsStep> trace = fs_.trace();
  for (std::size_t i = 0; i < trace.size() && removal == 0; ++i) {
    // The trailing slash limits the match to entries inside the set-aside directory. The first
    // such unlink is where deletion starts, so the database file is still there to be examined.
    if (trace[i].operation == "unlink" && trace[i].path.starts_with(set_aside() + "/")) {
      removal = i + 1;
    }
  }
  ASSERT_GT(removal, 0u);

  // The same rotation, stopped when it starts deleting the set-aside guest.
  copy_store_from(pristine.path() + "/root");
  // Reusing the step number works because the same starting state leads through the same sequence
  // of steps.
  fs_.fail_at(removal, core::FaultMode::FromThenOn);
  ASSERT_FALSE(rotate());
  fs_.reset();
  ASSERT_TRUE(testing::exists_entry(set_aside()));
  EXPECT_EQ(testing::external_agent_rows(set_aside() + "/workspace.sqlite3"), 0)
      << "the grants went before the directory";
  // The guest left behind does not block the store: recovery completes the deletion.
  ASSERT_TRUE(recover_profile_transitions(store_));
  expect_rotated();
}

TEST_F(RotationTest, JournalAndReceiptVersionsAreChecked) {
  // Only the leading version, 0, is unsupported; the remaining fields are real, so the refusal
  // must come from the version.
  MergedGuestRotationJournal journal{0, subject_hash_, claim_key_, account_id_, merged_.profile_id};
  testing::put_file(root(std::string(kRotationJournalFile)),
                    encode_merged_guest_rotation_journal(journal));
  auto recovered = recover_profile_transitions(store_);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message, "unsupported merged guest rotation journal version");
  // Takes the refused journal away, so that the second half meets only the receipt.
  std::filesystem::remove(root(std::string(kRotationJournalFile)));

  // The file is named after this claim, but the payload carries another key. The retry finds it by
  // name and must refuse it rather than report a finished rotation.
  testing::put_file(account() + "/.merged-guest-rotation-receipts/" + claim_key_ + ".json",
                    encode_merged_guest_rotation_receipt(
                        {1, std::string(64, '0'), account_id_, merged_.profile_id}));
  auto misnamed = rotate();
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().message,
            "merged guest rotation receipt filename does not match its payload");
}

}  // namespace
}  // namespace orbel::desktop::workspace_profiles
