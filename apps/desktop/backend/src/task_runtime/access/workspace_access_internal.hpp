#pragma once
// The account-checked workspace access of the task commands: every task command and the agent
// task scheduler's step run their body only for the signed-in account working in its own,
// unlocked account workspace. The checks run in this order, each failure releasing what was
// taken:
//   account half (the account runtime's transition lock held for reading until the very end):
//     a poisoned account lock            -> ACCOUNT_RUNTIME_ERROR (kind StateUnavailable)
//     nobody signed in, or the confirmed workspace binding absent, of an older session
//     generation or of another user      -> ACCOUNT_LOGIN_REQUIRED
//     context form only: no account client -> the stored configuration kind, else
//                                           ACCOUNT_NOT_CONFIGURED
//   workspace half: "workspace profile transition" read-locked (held while the body runs), a
//   snapshot of the active profile, "document repository" to read the profile state (released
//   before the body):
//     a poisoned lock                    -> LOCAL_STATE_UNAVAILABLE with a diagnostic
//     the profile state unreadable       -> the storage mapping
//     the active profile not an account profile, the stored kind not account, the workspace
//     locked, or its account user not the signed-in one
//                                        -> ACCOUNT_SESSION_CHANGED "账号工作区已发生变化，请重试。"
// Account failures come back as their kind (no diagnostic); the typed wrapper turns them into
// command errors with `account_command_error`. The body takes "document repository" itself.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "account/config.hpp"
#include "account/errors.hpp"
#include "command/app_state.hpp"
#include "command/command_error.hpp"

namespace orbel::desktop::account {
class AccountRuntime;
}
namespace orbel::desktop::workspace_profiles {
class ActiveProfileState;
}

namespace orbel::desktop::task_runtime {

// What the account half hands a body: a copy of the account client, the signed-in user, this
// installation's device id and the active organization (none for a personal account). In the
// identity form only `account_user_id` and `device_id` are filled.
struct AgentAccountContext {
  account::AccountClientConfig client;
  std::string account_user_id;
  std::string device_id;
  std::optional<std::string> active_organization_id;
};

// The identity form needs no account client (reading and listing tasks); the context form
// requires one (everything that may reach the model gateway, and the scheduler step).
enum class AccountAccessForm : std::uint8_t { Identity, Context };

// Where the checks look: the one account runtime, the application state and the profiles.
struct TaskWorkspaceAccess {
  account::AccountRuntime& account;
  commands::AppState& state;
  workspace_profiles::ActiveProfileState& profiles;
};

using AccountCheckedBody = std::function<commands::Result<void>(const AgentAccountContext&)>;
// Outer level: an account failure; inner level: the workspace checks' or the body's result.
using AccountCheckedOutcome = std::expected<commands::Result<void>, account::AccountErrorKind>;

// The whole helper: account half, workspace half, then `body` with the context. The body runs
// with the account transition lock and "workspace profile transition" held for reading.
AccountCheckedOutcome run_with_active_workspace(const TaskWorkspaceAccess& access,
                                                AccountAccessForm form,
                                                const AccountCheckedBody& body);

// The account half alone (context form), for work that needs the account but no workspace
// (get_gateway_overview): takes no lock of the application state.
AccountCheckedOutcome run_with_account_context(account::AccountRuntime& account,
                                               const AccountCheckedBody& body);

// Typed forms: the body's value, its error, a workspace check's error, or the account failure
// turned into its command error.
template <class T, class F>
commands::Result<T> with_active_workspace(const TaskWorkspaceAccess& access,
                                          AccountAccessForm form, F&& body) {
  std::optional<T> value;
  ORBEL_TRY(ORBEL_TRY_AS(
      run_with_active_workspace(access, form,
                                [&](const AgentAccountContext& context) -> commands::Result<void> {
                                  auto result = ORBEL_TRY(body(context));
                                  value.emplace(std::move(result));
                                  return {};
                                }),
      account::account_command_error));
  return std::move(*value);
}

template <class T, class F>
commands::Result<T> with_account_context(account::AccountRuntime& account, F&& body) {
  std::optional<T> value;
  ORBEL_TRY(ORBEL_TRY_AS(
      run_with_account_context(account,
                               [&](const AgentAccountContext& context) -> commands::Result<void> {
                                 auto result = ORBEL_TRY(body(context));
                                 value.emplace(std::move(result));
                                 return {};
                               }),
      account::account_command_error));
  return std::move(*value);
}

}  // namespace orbel::desktop::task_runtime
