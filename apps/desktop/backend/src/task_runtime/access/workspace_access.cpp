#include "task_runtime/access/workspace_access_internal.hpp"

#include <mutex>
#include <shared_mutex>

#include "account/runtime.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::task_runtime {

namespace {

using account::AccountErrorKind;

// The account half's checks, under the state mutex. Fills `context` (the account client only in
// the context form) or answers the account failure.
std::expected<void, AccountErrorKind> check_account(account::AccountRuntime& runtime,
                                                    AccountAccessForm form,
                                                    AgentAccountContext& context) {
  std::lock_guard lock(runtime.state_mutex);
  const account::AccountState& state = runtime.state;
  if (!state.session) return std::unexpected(AccountErrorKind::LoginRequired);
  std::string user_id = state.session->user.id;
  // A binding confirmed in an older session, or for another user, is no binding at all.
  const auto& binding = state.committed_binding;
  if (!binding || binding->generation != state.generation || binding->user_id != user_id) {
    return std::unexpected(AccountErrorKind::LoginRequired);
  }
  if (form == AccountAccessForm::Context) {
    if (!runtime.client) {
      return std::unexpected(runtime.configuration_error.value_or(AccountErrorKind::NotConfigured));
    }
    context.client = *runtime.client;
    context.active_organization_id = state.active_organization_id;
  }
  context.device_id = runtime.device_id;
  context.account_user_id = std::move(user_id);
  return {};
}

commands::CommandError session_changed() {
  return commands::command_error("ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。");
}

// The workspace half, then the body: the active workspace must be the unlocked account workspace
// of `user_id`. "document repository" is given back before the body, which takes it itself; the
// transition read lock keeps the profile in place meanwhile.
commands::Result<void> run_in_account_workspace(const TaskWorkspaceAccess& access,
                                                const AgentAccountContext& context,
                                                const AccountCheckedBody& body) {
  auto transition = ORBEL_TRY(commands::read_state_rwlock(access.state.profile_transition));
  workspace_profiles::WorkspaceProfile snapshot;
  {
    auto active = ORBEL_TRY(commands::lock_state_mutex(access.profiles.active_profile));
    snapshot = *active;
  }
  {
    auto repository = ORBEL_TRY(commands::lock_state_mutex(access.state.document_repository));
    auto profile =
        ORBEL_TRY_AS(storage::get_profile_state(*repository), commands::map_storage_error);
    if (!snapshot.account_subject_hash ||
        profile.profile_kind != storage::StoredProfileKind::Account ||
        profile.lock_status != storage::ProfileLockStatus::Unlocked ||
        profile.account_user_id != context.account_user_id) {
      return std::unexpected(session_changed());
    }
  }
  return body(context);
}

}  // namespace

AccountCheckedOutcome run_with_active_workspace(const TaskWorkspaceAccess& access,
                                                AccountAccessForm form,
                                                const AccountCheckedBody& body) {
  // Held for reading until the body has returned: no sign-in, sign-out or binding change of the
  // account runtime happens while it runs.
  std::shared_lock gate(access.account.transition);
  AgentAccountContext context;
  ORBEL_TRY(check_account(access.account, form, context));
  return run_in_account_workspace(access, context, body);
}

AccountCheckedOutcome run_with_account_context(account::AccountRuntime& account,
                                               const AccountCheckedBody& body) {
  std::shared_lock gate(account.transition);
  AgentAccountContext context;
  ORBEL_TRY(check_account(account, AccountAccessForm::Context, context));
  return body(context);
}

}  // namespace orbel::desktop::task_runtime
