/*
 * Checks the lease by which account operations and quick capture keep each other out. The
 * runtime's locked session state holds both sides: an open session or a preserved draft refuses a
 * lease, and a held lease refuses a session and further leases. The first three tests use a bare
 * runtime whose clock they move by hand, to reach expiry without waiting; the last two go through
 * the application's commands. A lease ends by release, by being taken or by running out after 600
 * seconds.
 */
#include <gtest/gtest.h>

#include <memory>

#include "account/bindings.hpp"
#include "account/runtime.hpp"
#include "quick_capture/capture_app.hpp"
#include "quick_capture/runtime.hpp"

namespace orbel::desktop::quick_capture {
namespace {

using commands::command_error;

// A runtime on a monotonic clock that the test moves.
struct LeaseClock {
  // Shared with the function that source() hands out, so advance() also moves the time seen by a
  // runtime built earlier.
  std::shared_ptr<MonotonicTime> now = std::make_shared<MonotonicTime>();
  QuickCaptureRuntimeState::Now source() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::seconds by) { *now += by; }
};

const auto kTransitionActive =
    command_error("ACCOUNT_PROFILE_TRANSITION_ACTIVE", "账户状态正在切换，请稍后重试。");
const auto kDraftPending = command_error(
    "QUICK_CAPTURE_DRAFT_PENDING", "快速记录中仍有未保存内容，请先保存或放弃后再切换账户状态。");
// One answer covers a flow that ran out, an identifier that does not match and a lease that is not
// there.
const auto kFlowExpired =
    command_error("ACCOUNT_LOGIN_FLOW_EXPIRED", "登录流程已过期，请重新开始。");

// Sets the session by hand, since a bare runtime has no window or command to open one. The lock is
// let go on return, before the test calls into the runtime again.
void open_session(QuickCaptureRuntimeState& runtime) {
  auto session = runtime.session.lock_ignoring_poison();
  session->active = true;
  session->profile_key = "guest:g";
}

TEST(Lease, ATransitionExcludesSessionsAndOtherLeases) {
  LeaseClock clock;
  QuickCaptureRuntimeState runtime(clock.source());
  auto guard = begin_account_profile_transition(runtime);
  ASSERT_TRUE(guard);
  EXPECT_EQ(begin_account_profile_transition(runtime).error(), kTransitionActive);
  EXPECT_EQ(begin_login_flow_lease(runtime, "flow").error(), kTransitionActive);
  // The lease held here is a transition, so no login flow matches it, whatever its identifier.
  EXPECT_EQ(check_login_flow_lease(runtime, "flow").error(), kFlowExpired);
  release_account_profile_transition(*guard);
  EXPECT_FALSE(runtime.session.lock_ignoring_poison()->lease);

  open_session(runtime);
  EXPECT_EQ(begin_account_profile_transition(runtime).error(), kDraftPending);
  EXPECT_EQ(begin_login_flow_lease(runtime, "flow").error(), kDraftPending);
  // Ending with preserve set closes the session but keeps the draft, and the draft alone still
  // holds the account side off. Only the plain end below clears it.
  end_quick_capture_session(runtime, /*preserve=*/true);
  EXPECT_EQ(begin_account_profile_transition(runtime).error(), kDraftPending);
  end_quick_capture_session(runtime);
  EXPECT_TRUE(begin_account_profile_transition(runtime));
}

TEST(Lease, LoginFlowsAreCheckedByIdentifierAndExpire) {
  LeaseClock clock;
  QuickCaptureRuntimeState runtime(clock.source());
  ASSERT_TRUE(begin_login_flow_lease(runtime, "first"));
  EXPECT_EQ(begin_login_flow_lease(runtime, "second").error(), kTransitionActive);
  EXPECT_TRUE(check_login_flow_lease(runtime, "first"));
  // Identifiers are compared with their case.
  EXPECT_EQ(check_login_flow_lease(runtime, "First").error(), kFlowExpired);

  clock.advance(std::chrono::seconds(599));
  EXPECT_TRUE(check_login_flow_lease(runtime, "first")) << "checking does not extend it";
  // 599 + 1 = 600 seconds since the lease began: it is over at exactly 600. Had the check at 599
  // renewed it, this one would still pass.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(check_login_flow_lease(runtime, "first").error(), kFlowExpired);
  ASSERT_TRUE(begin_login_flow_lease(runtime, "second")) << "the expired lease is gone";
  EXPECT_EQ(check_login_flow_lease(runtime, "first").error(), kFlowExpired);

  // Cancelling twice: the first take removes the lease, the second finds none.
  EXPECT_TRUE(take_login_flow_lease(runtime, "second"));
  EXPECT_EQ(take_login_flow_lease(runtime, "second").error(), kFlowExpired);
  EXPECT_FALSE(runtime.session.lock_ignoring_poison()->lease);
}

TEST(Lease, OnlyTheHolderReleasesItsTransition) {
  LeaseClock clock;
  QuickCaptureRuntimeState runtime(clock.source());
  auto stale = begin_account_profile_transition(runtime);
  ASSERT_TRUE(stale);
  // A transition runs out after 600 seconds as well, so an operation that never releases cannot
  // block the account side for good.
  clock.advance(std::chrono::seconds(600));
  auto current = begin_account_profile_transition(runtime);
  ASSERT_TRUE(current) << "the first lease expired";
  // The first operation ends late: its release must not free the second one's lease.
  release_account_profile_transition(*stale);
  // Still refused, which shows that the stale guard did not free the newer lease.
  EXPECT_EQ(begin_account_profile_transition(runtime).error(), kTransitionActive);
  release_account_profile_transition(*current);
  EXPECT_FALSE(runtime.session.lock_ignoring_poison()->lease);

  // A transition guard released after a login-flow lease was taken leaves that lease alone.
  auto old = begin_account_profile_transition(runtime);
  ASSERT_TRUE(old);
  clock.advance(std::chrono::seconds(601));
  ASSERT_TRUE(begin_login_flow_lease(runtime, "flow"));
  release_account_profile_transition(*old);
  EXPECT_TRUE(check_login_flow_lease(runtime, "flow"));
}

TEST(Lease, QuickCaptureCannotOpenDuringATransition) {
  testing::CaptureApp app;
  // Takes the lease on the application's own runtime, the one the command consults.
  auto guard = begin_account_profile_transition(app.runtime());
  ASSERT_TRUE(guard);
  // The code is the same as in kTransitionActive but the message differs, as it speaks to someone
  // opening quick capture, so the whole answer is spelled out.
  const auto refused = app.call("open_quick_capture");
  EXPECT_EQ(
      refused.json,
      R"({"code":"ACCOUNT_PROFILE_TRANSITION_ACTIVE","message":"账户状态正在切换，请稍后再打开快速记录。"})");
  EXPECT_FALSE(app.session_active());
  // CaptureApp does not preload the window, so a null here means the refusal came before any
  // window was built.
  EXPECT_EQ(app.quick_window(), nullptr) << "nothing was presented";
  release_account_profile_transition(*guard);
  EXPECT_TRUE(app.call("open_quick_capture").ok());
  EXPECT_TRUE(app.session_active());
  // And the other way round: the open session holds off the account side.
  EXPECT_EQ(begin_account_profile_transition(app.runtime()).error(), kDraftPending);
}

// The account commands that may switch the profile take the lease through the command table:
// an open capture holds them off, and each lets its lease go when it ends.
TEST(Lease, AccountCommandsHoldQuickCaptureOff) {
  testing::CaptureApp app;
  testing::TempDir data;
  // CaptureApp manages no account runtime, so the test adds one, in a directory of its own, before
  // it calls the account commands.
  app.app().manage<account::AccountRuntimeState>(
      account::AccountRuntimeState{account::init_account_runtime("device-1", data.path()), {}});
  ASSERT_TRUE(app.call("open_quick_capture").ok());
  const char* const leased[] = {"get_account_session", "refresh_account_session",
                                "logout_account", "logout_all_accounts",
                                "retry_account_logout_cleanup"};
  for (const char* command : leased) {
    EXPECT_EQ(app.code_of(app.call(command)), "QUICK_CAPTURE_DRAFT_PENDING") << command;
  }
  // This command checks for a lease that its flow already holds and does not begin one. No flow
  // "f" was begun, so it reports an expired flow even while a capture is open.
  EXPECT_EQ(app.code_of(app.call("request_account_login_code",
                                 R"({"flowId":"f","phone":"13800000000"})")),
            "ACCOUNT_LOGIN_FLOW_EXPIRED");

  end_quick_capture_session(app.runtime());  // as a save or a dismissal ends it
  ASSERT_FALSE(app.session_active());
  for (const char* command : leased) {
    // The result itself is left open, since a command may succeed or fail for account reasons;
    // only the two lease refusals are ruled out. A lease left by one command would also refuse the
    // next in the loop.
    const std::string code = app.code_of(app.call(command));
    EXPECT_NE(code, "QUICK_CAPTURE_DRAFT_PENDING") << command;
    EXPECT_NE(code, "ACCOUNT_PROFILE_TRANSITION_ACTIVE") << command << ": a lease was kept";
    EXPECT_FALSE(app.runtime().session.lock_ignoring_poison()->lease) << command;
  }
  // Opening works again only because the last command let its lease go.
  EXPECT_TRUE(app.call("open_quick_capture").ok());
}

}  // namespace
}  // namespace orbel::desktop::quick_capture
