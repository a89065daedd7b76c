/*
 * Drives the sign-in that merges a signed-out guest's draft into the account's workspace, with
 * file-system faults injected while it runs. The test first performs one undisturbed sign-in to
 * count its file steps, then repeats the scenario on a fresh device for a sample of those steps,
 * once as a single failure and once as a crash. After each fault the device restarts and signs in
 * again, and the draft must be in the account exactly once, with a new, pristine guest left
 * behind. The account and the fault-injecting file system are shared by the rounds, so the faults
 * are cleared before every recovery.
 */
#include "workspace_sync/guest_merge.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "orbel/core/base/fs.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/workspace/guest_claim.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "sync_devices.hpp"
#include "workspace_fixture.hpp"
#include "workspace_profiles/profile_switch.hpp"
#include "workspace_sync/sign_in_switch.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using testing::need;

commands::Result<void> sign_in(testing::SignedInSync& account, testing::WorkspaceFixture& device) {
  return apply_account_session_to_workspace(device.access(), account.user_id(), account.context());
}

void sign_out(testing::WorkspaceFixture& device) {
  auto change = need(workspace_profiles::switch_account_workspace_profile(device.state(),
                                                                          device.profiles()));
  workspace_profiles::install_profile_repository(std::move(change));
}

// The account's workspace on this device, then signed out: the guest is active again and holds
// a draft of its own.
struct SignedOutWithDraft {
  workspace_profiles::WorkspaceProfile account;
  workspace_profiles::WorkspaceProfile guest;
  std::string draft;
};

SignedOutWithDraft prepare(testing::SignedInSync& account, testing::WorkspaceFixture& device,
                           const std::string& text) {
  // The first sign-in makes the account's workspace exist on this device, so the sign-in under
  // test merges into an existing workspace rather than creating one. The draft is written after
  // signing out, which puts it in the guest.
  device.activate(device.guest());
  if (!sign_in(account, device)) throw std::runtime_error("first sign-in");
  SignedOutWithDraft out;
  out.account = **device.profiles().active_profile.lock();
  sign_out(device);
  out.guest = **device.profiles().active_profile.lock();
  out.draft = device.create_document("Draft", text);
  return out;
}

TEST(GuestMergeTest, FailureOrCrashAtAnyFileStepIsFinishedByTheNextSignInMergingOnce) {
  testing::SignedInSync account;
  core::FaultInjectingFs fs(core::default_fs());
  std::uint64_t steps = 0;
  {
    testing::WorkspaceFixture device(fs);
    auto before = prepare(account, device, "merged");
    // Cleared after the preparation, so that the count read below covers the merging sign-in
    // alone.
    fs.reset();
    ASSERT_TRUE(sign_in(account, device));
    steps = fs.steps();
    EXPECT_EQ(**device.profiles().active_profile.lock(), before.account);
  }
  ASSERT_GT(steps, 5u);

  std::set<std::uint64_t> chosen = {1, steps};
  // Samples the run evenly as well as at both ends: with 12 steps the set is 1, 2, 4, 6, 8, 10 and
  // 12. A set drops repeated values when the count is small.
  for (std::uint64_t i = 1; i < 6; ++i) chosen.insert(steps * i / 6);
  for (const auto mode : {core::FaultMode::Once, core::FaultMode::FromThenOn})
  for (const std::uint64_t step : chosen) {
    const bool crash = mode == core::FaultMode::FromThenOn;
    SCOPED_TRACE((crash ? "crash at step " : "failure of step ") + std::to_string(step) + " of " +
                 std::to_string(steps));
    testing::WorkspaceFixture device(fs);
    // The account is shared by all rounds, so the text names its step and mode; otherwise the
    // block count below could match an earlier round's draft.
    const std::string text = "merged at step " + std::to_string(step) + (crash ? " c" : " f");
    auto before = prepare(account, device, text);
    fs.fail_at(step, mode);
    auto failed = sign_in(account, device);
    fs.reset();
    if (!failed && !crash) {
      // A failure the application lives through never leaves it on the stand-in database: the
      // active profile's own database is in the slot.
      EXPECT_NO_THROW(device.profile_state()) << failed.error().message;
    }
    device.restart();
    auto again = sign_in(account, device);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(**device.profiles().active_profile.lock(), before.account);
    EXPECT_EQ(device.count("SELECT count(*) FROM documents WHERE id='" + before.draft + "'"), 1);
    EXPECT_EQ(device.count("SELECT count(*) FROM blocks WHERE content='" + text + "'"), 1);
    auto fresh = device.guest();
    // The merged guest must not be reused: a new profile id shows that it was replaced.
    EXPECT_NE(fresh.profile_id, before.guest.profile_id);
    auto repository =
        need(storage::open_workspace_database(fresh.database_path, false, device.clock()));
    EXPECT_TRUE(is_pristine_guest_bundle(need(storage::build_guest_claim_bundle(repository))));
    // Stops at the first failing round, since later rounds share the account and would report
    // follow-on failures.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
