/*
 * Runs the first sign-in of a guest device and checks that its data ends up in the account profile
 * exactly once. One clean run counts the file steps; further devices then fail from a chosen step
 * onward, restart and sign in again. A shared helper checks the end state in the active profile,
 * the database, the claim files and the new guest profile. A last test calls the claim directly
 * with a profile that isn't a guest and expects a refusal with no journal row.
 */
#include "workspace_sync/guest_claim.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "orbel/core/base/fs.hpp"
#include "orbel/storage/sync/claim_journal.hpp"
#include "orbel/storage/workspace/guest_claim.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "sync_devices.hpp"
#include "workspace_fixture.hpp"
#include "workspace_profiles/profile_store.hpp"
#include "workspace_sync/sign_in_switch.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using testing::need;

commands::Result<void> sign_in(testing::SignedInSync& account, testing::WorkspaceFixture& device) {
  return apply_account_session_to_workspace(device.access(), account.user_id(), account.context());
}

// The guest's data is in the account profile exactly once, a fresh guest is live, the claim's
// receipt is there and its journal gone.
void expect_claimed_once(testing::SignedInSync& account, testing::WorkspaceFixture& device,
                         const workspace_profiles::WorkspaceProfile& guest,
                         const std::string& document_id) {
  // The profile is copied, so the lock is released at the end of this statement and isn't held
  // during the device calls below.
  const auto active = **device.profiles().active_profile.lock();
  ASSERT_FALSE(active.is_guest());
  // The claim keeps the profile's id: the guest profile itself becomes the account profile.
  EXPECT_EQ(active.profile_id, guest.profile_id);
  // Once: no copy of the document under another id (the other devices' documents of the
  // account come in beside it).
  EXPECT_EQ(device.count("SELECT count(*) FROM documents WHERE id='" + document_id + "'"), 1);
  // Counts blocks with the same text in the whole database, which finds a copy even when it sits
  // under another document id.
  EXPECT_EQ(device.count("SELECT count(*) FROM blocks WHERE content=(SELECT content FROM blocks "
                         "WHERE document_id='" + document_id + "')"),
            1);
  const auto state = device.profile_state();
  EXPECT_EQ(state.account_user_id, account.user_id());
  EXPECT_EQ(state.remote_workspace_id, account.sync.workspace_of(account.user_id()));

  std::string claim_id;
  {
    // The inner scope drops the repository lock before the files are checked.
    auto repository = device.state().document_repository.lock();
    auto ids = need((**repository).connection().query_all(
        "SELECT claim_id FROM claim_journal", {},
        [](const storage::Row& row) { return row.column_text(0); }));
    ASSERT_EQ(ids.size(), 1u);
    claim_id = ids[0];
    auto entry = *need(storage::get_claim_journal_entry(**repository, claim_id));
    // Compares by order, so a claim that has moved past LocalCommitted is accepted too.
    EXPECT_GE(entry.status, storage::ClaimStatus::LocalCommitted);
  }
  // The receipt's file name is the hash of the claim id, made with the function that also hashes
  // account subjects.
  const std::string receipt = active.directory + "/.claim-receipts/" +
                              *workspace_profiles::account_subject_hash(claim_id) + ".json";
  EXPECT_TRUE(std::filesystem::exists(receipt)) << receipt;
  EXPECT_FALSE(std::filesystem::exists(device.root() + "/claim-transition.json"));

  auto fresh = device.guest();
  EXPECT_NE(fresh.profile_id, guest.profile_id);
  auto repository =
      need(storage::open_workspace_database(fresh.database_path, false, device.clock()));
  EXPECT_TRUE(is_pristine_guest_bundle(need(storage::build_guest_claim_bundle(repository))));
}

TEST(GuestClaimTest, FailureAtAnyFileStepIsFinishedByTheNextStartAndSignIn) {
  testing::SignedInSync account;
  // Declared outside the device scopes because the devices use this file system and must be gone
  // before it is.
  core::FaultInjectingFs fs(core::default_fs());
  std::uint64_t steps = 0;
  {
    testing::WorkspaceFixture device(fs);
    auto guest = device.guest();
    device.activate(guest);
    const std::string notes = device.create_document("Notes", "claimed");
    // Restarts the step count, so that creating the profile and the document isn't counted. The
    // count is read right after sign-in, before the checks can add to it.
    fs.reset();
    ASSERT_TRUE(sign_in(account, device));
    steps = fs.steps();
    expect_claimed_once(account, device, guest, notes);
  }
  // Also keeps step 0 out of the selection, since steps * 1 / 8 is at least 1 from eight steps on.
  ASSERT_GT(steps, 10u);

  // A spread of steps from the first to the last, each failing as a crash does.
  std::set<std::uint64_t> chosen = {1, 2, steps - 1, steps};
  // With 40 steps this adds 5, 10, 15 and so on up to 35 to the steps 1, 2, 39 and 40. The set
  // drops repeats.
  for (std::uint64_t i = 1; i < 8; ++i) chosen.insert(steps * i / 8);
  for (const std::uint64_t step : chosen) {
    SCOPED_TRACE("failing from step " + std::to_string(step) + " of " + std::to_string(steps));
    testing::WorkspaceFixture device(fs);
    auto guest = device.guest();
    device.activate(guest);
    // The account is shared by all the devices and their documents sync into each other, so each
    // text names its step. Equal texts would spoil the helper's count of one.
    const std::string notes = device.create_document("Notes", "claimed at step " +
                                                                   std::to_string(step));
    // The chosen step and those after it fail, so error handling can't tidy up the files either.
    // The result of that sign-in is ignored, because an early or a late failure may be reported
    // differently.
    fs.fail_at(step, core::FaultMode::FromThenOn);
    (void)sign_in(account, device);
    fs.reset();
    device.restart();
    auto again = sign_in(account, device);
    ASSERT_TRUE(again) << again.error().message;
    expect_claimed_once(account, device, guest, notes);
    // A failed ASSERT in the helper leaves only the helper, so the loop has to stop here itself.
    if (HasFailure()) return;
  }
}

TEST(GuestClaimTest, ClaimingFromAnAccountProfileChangesNothing) {
  testing::SignedInSync account;
  testing::WorkspaceFixture device;
  auto guest = device.guest();
  device.activate(guest);
  auto connection = account.connect();
  // The lambda confines the repository guard, so the lock is free again when the slot is locked
  // below.
  auto bundle = [&] {
    auto repository = device.state().document_repository.lock();
    return need(storage::build_guest_claim_bundle(**repository));
  }();
  // A copy of the live guest profile that differs only in its subject hash, so the refusal depends
  // on that one field.
  auto dressed = guest;
  dressed.account_subject_hash = std::string(64, 'a');
  auto transition = device.state().profile_transition.write();
  auto slot = device.state().document_repository.lock();
  auto done = claim_guest_workspace(device.access(), connection, account.user_id(), dressed,
                                    bundle, *slot);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "WORKSPACE_PROFILE_ERROR");
  EXPECT_EQ(done.error().message, "只有匿名工作区可以执行首次确权。");
  // Reads through the slot guard already held. Zero rows show that the refusal came without
  // leaving a claim recorded.
  EXPECT_EQ(need((**slot).connection().query_one(
                "SELECT count(*) FROM claim_journal", {},
                [](const storage::Row& row) { return row.column_i64(0); })),
            0);
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
