/*
 * Runs the reconciliation of an account with its workspace as a chain: a binding is obtained as
 * pending, the workspace step runs under it, and the binding is committed. The binding object
 * carries the transition lock through the chain, while the state mutex is held only for short
 * checks. Each step compares the session's user and generation again, because an installed session
 * raises the generation under the state mutex alone.
 */
#include "account/reconcile_internal.hpp"

#include <mutex>
#include <utility>

#include "account/usage_report.hpp"

namespace orbel::desktop::account {

namespace {

// Without an app state there is nowhere to read the counts from, so no report is queued.
void queue_usage_report(commands::AppState* app_state, AccountRuntime& runtime,
                        const std::string& user_id) {
  if (app_state != nullptr) queue_daily_usage_report(*app_state, runtime, user_id);
}

}  // namespace

// The outer error means the session or configuration no longer fits; the inner result is the
// workspace step's own.
std::expected<commands::Result<void>, AccountErrorKind> apply_bound_account_session(
    AccountWorkspaceBinding& binding, AccountRuntime& runtime, const std::string& user_id,
    const AccountRuntimeState::WorkspaceStep& apply) {
  // Filled under the state mutex but declared outside, so `apply` runs after that mutex is
  // released and may take it itself.
  AccountSyncContext context;
  {
    std::lock_guard lock(runtime.state_mutex);
    const AccountState& state = runtime.state;
    const Binding& expected = binding.binding();
    // With a binding for generation 4, a session installed meanwhile makes the state 5 and the
    // step is refused.
    if (!state.session || state.generation != expected.generation ||
        state.session->user.id != expected.user_id || state.session->user.id != user_id) {
      return std::unexpected(AccountErrorKind::SessionChanged);
    }
    if (state.pending_binding != expected) return std::unexpected(AccountErrorKind::SessionChanged);
    // Built here rather than through `account_sync_context`: the binding already holds the
    // transition lock that one takes.
    auto config = ORBEL_TRY(runtime.client_config());
    context =
        AccountSyncContext{std::move(config), user_id, sync_device_id(runtime.device_id, user_id)};
  }
  return apply(user_id, context);
}

// Taking the binding by value ends its life with this call, which is what releases the lock.
AccountResult<void> finish_account_workspace_binding(AccountWorkspaceBinding binding) {
  return binding.commit();
}

commands::Result<void> reconcile_account_workspace_blocking(AccountRuntimeState& account,
                                                            commands::AppState* app_state,
                                                            const std::string& user_id,
                                                            ReconcileCause cause) {
  AccountRuntime& runtime = *account.runtime;
  if (cause == ReconcileCause::SessionView && session_matches_account_user(runtime, user_id)) {
    queue_usage_report(app_state, runtime, user_id);
    return {};
  }
  if (!account.apply_session_to_workspace) return {};
  auto binding =
      ORBEL_TRY_AS(confirm_account_workspace_binding(runtime, user_id), account_command_error);
  // On failure the binding goes unfinished: the pending binding is cleared, the lock released.
  ORBEL_TRY(ORBEL_TRY_AS(
      apply_bound_account_session(binding, runtime, user_id, account.apply_session_to_workspace),
      account_command_error));
  ORBEL_TRY_AS(finish_account_workspace_binding(std::move(binding)), account_command_error);
  queue_usage_report(app_state, runtime, user_id);
  return {};
}

}  // namespace orbel::desktop::account
