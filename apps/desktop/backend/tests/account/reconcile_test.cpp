#include "account/reconcile_internal.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "account/runtime.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace orbel::desktop::account {
namespace {

// A signed-in account runtime (no binding confirmed yet) and a workspace step that records
// what it saw.
struct ReconcileFixture {
  orbel::testing::TempDir dir;
  AccountRuntimeState account{build_account_runtime("device-1", dir.path(), "com.kez.orbel.test")};
  int workspace_steps = 0;
  std::optional<AccountSyncContext> seen_context;
  std::optional<Binding> pending_seen;
  bool transition_free_during_step = true;

  ReconcileFixture() {
    std::lock_guard lock(account.runtime->state_mutex);
    if (!account.runtime->client) account.runtime->client.emplace();
    AccountMe me;
    me.user.id = "user-1";
    account.runtime->state.session = me;
    account.runtime->state.generation = 5;
    account.apply_session_to_workspace =
        [this](const std::string&, const AccountSyncContext& context) { return step(context); };
  }

  // The default step: succeeds; a test may replace `outcome` or `during`.
  commands::Result<void> outcome;
  std::function<void()> during;
  commands::Result<void> step(const AccountSyncContext& context) {
    ++workspace_steps;
    seen_context = context;
    {
      std::lock_guard lock(account.runtime->state_mutex);
      pending_seen = account.runtime->state.pending_binding;
    }
    std::thread([&] {
      transition_free_during_step = account.runtime->transition.try_lock_shared();
      if (transition_free_during_step) account.runtime->transition.unlock_shared();
    }).join();
    if (during) during();
    return outcome;
  }

  commands::Result<void> reconcile(ReconcileCause cause = ReconcileCause::SessionView) {
    return reconcile_account_workspace_blocking(account, nullptr, "user-1", cause);
  }
  AccountState state() {
    std::lock_guard lock(account.runtime->state_mutex);
    return account.runtime->state;
  }
  // Neither a pending binding nor the transition lock is left behind.
  void expect_clean() {
    EXPECT_FALSE(state().pending_binding.has_value());
    EXPECT_TRUE(account.runtime->transition.try_lock());
    account.runtime->transition.unlock();
  }
};

TEST(ReconcileAccountWorkspaceTest, ConfirmsTheBindingOnlyAfterTheWorkspaceStepSucceeded) {
  ReconcileFixture f;
  ASSERT_TRUE(f.reconcile());
  EXPECT_EQ(f.workspace_steps, 1);
  // The step ran with the binding pending and account transitions held off.
  EXPECT_EQ(f.pending_seen, (Binding{"user-1", 5}));
  EXPECT_FALSE(f.transition_free_during_step);
  ASSERT_TRUE(f.seen_context);
  EXPECT_EQ(f.seen_context->account_user_id, "user-1");
  EXPECT_EQ(f.seen_context->sync_device_id, sync_device_id("device-1", "user-1"));
  EXPECT_EQ(f.state().committed_binding, (Binding{"user-1", 5}));
  EXPECT_TRUE(f.state().binding_valid());
  f.expect_clean();

  // Once per session: a reconciled session runs no workspace step again.
  ASSERT_TRUE(f.reconcile());
  EXPECT_EQ(f.workspace_steps, 1);
}

TEST(ReconcileAccountWorkspaceTest, FailuresLeaveNoBindingBehindAndTheNextAttemptStartsAfresh) {
  struct Case {
    const char* name;
    std::function<void(ReconcileFixture&)> arrange;
    std::string code;
    std::string message;
    int workspace_steps;
  };
  const std::vector<Case> cases = {
      {"the workspace step fails",
       [](ReconcileFixture& f) {
         f.outcome = std::unexpected(commands::command_error("WORKSPACE_PROFILE_ERROR", "own"));
       },
       "WORKSPACE_PROFILE_ERROR", "own", 1},
      {"the session changes while the step runs",
       [](ReconcileFixture& f) {
         f.during = [&f] {
           std::lock_guard lock(f.account.runtime->state_mutex);
           ++f.account.runtime->state.generation;
         };
       },
       "ACCOUNT_SESSION_CHANGED", "账户会话已切换，请重试操作", 1},
      {"another user signs in while the step runs",
       [](ReconcileFixture& f) {
         f.during = [&f] {
           std::lock_guard lock(f.account.runtime->state_mutex);
           f.account.runtime->state.session->user.id = "user-2";
         };
       },
       "ACCOUNT_SESSION_CHANGED", "账户会话已切换，请重试操作", 1},
      {"no account client", [](ReconcileFixture& f) { f.account.runtime->client.reset(); },
       "ACCOUNT_NOT_CONFIGURED", "账户客户端配置无效", 0},
      {"a reconciliation already pending",
       [](ReconcileFixture& f) {
         std::lock_guard lock(f.account.runtime->state_mutex);
         f.account.runtime->state.pending_binding = Binding{"user-1", 5};
       },
       "ACCOUNT_SESSION_CHANGED", "账户会话已切换，请重试操作", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReconcileFixture f;
    c.arrange(f);
    auto result = f.reconcile();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(f.workspace_steps, c.workspace_steps);
    EXPECT_FALSE(f.state().committed_binding.has_value());
    if (std::string(c.name) != "a reconciliation already pending") f.expect_clean();
  }

  // After a failed step the next reconciliation runs the step again and confirms.
  ReconcileFixture f;
  f.outcome = std::unexpected(commands::command_error("WORKSPACE_PROFILE_ERROR", "own"));
  ASSERT_FALSE(f.reconcile());
  f.outcome = {};
  ASSERT_TRUE(f.reconcile());
  EXPECT_EQ(f.workspace_steps, 2);
  EXPECT_TRUE(f.state().binding_valid());
}

TEST(ReconcileAccountWorkspaceTest, WithoutAWorkspaceStepNothingIsBound) {
  ReconcileFixture f;
  f.account.apply_session_to_workspace = nullptr;
  ASSERT_TRUE(f.reconcile());
  EXPECT_FALSE(f.state().committed_binding.has_value());
  f.expect_clean();
}

// A sign-in of the user the workspace is already bound to runs the workspace step again (on the
// account's own workspace it starts sync at once), under a pending binding as the first one did;
// a failure of that step answers its error and leaves the binding made before, so the workspace
// stays as usable as it was. Views still reconcile once per session.
TEST(ReconcileAccountWorkspaceTest, ASignInOfTheBoundUserRunsTheWorkspaceStepEveryTime) {
  ReconcileFixture f;
  ASSERT_TRUE(f.reconcile(ReconcileCause::SignIn));
  ASSERT_TRUE(f.state().binding_valid());
  f.pending_seen.reset();
  f.transition_free_during_step = true;

  ASSERT_TRUE(f.reconcile(ReconcileCause::SignIn));
  EXPECT_EQ(f.workspace_steps, 2);
  EXPECT_EQ(f.pending_seen, (Binding{"user-1", 5}));
  EXPECT_FALSE(f.transition_free_during_step);
  EXPECT_EQ(f.state().committed_binding, (Binding{"user-1", 5}));
  f.expect_clean();

  f.outcome = std::unexpected(commands::command_error("WORKSPACE_PROFILE_ERROR", "own"));
  auto failed = f.reconcile(ReconcileCause::SignIn);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "WORKSPACE_PROFILE_ERROR");
  EXPECT_EQ(f.workspace_steps, 3);
  EXPECT_TRUE(f.state().binding_valid());
  f.expect_clean();

  f.outcome = {};
  ASSERT_TRUE(f.reconcile());
  EXPECT_EQ(f.workspace_steps, 3);
}

}  // namespace
}  // namespace orbel::desktop::account
