#pragma once
// After a sign-in the active workspace is brought in line with the signed-in account before
// anything account-bound may run: a workspace binding is recorded as pending, the workspace step
// makes the account's own workspace active, and only then is the binding confirmed; the
// account-checked steps require that confirmed binding. Session views reconcile once per
// session: a session whose binding is already confirmed only queues the daily usage report. A
// sign-in always runs the workspace step, also for the user the workspace is already bound to:
// on the account's own workspace that step unlocks it, finishes its claims and starts its sync,
// so what other devices pushed meanwhile arrives with the sign-in, not a worker interval later.

#include <cstdint>
#include <string>

#include "account/bindings.hpp"
#include "account/errors.hpp"
#include "command/app_state.hpp"
#include "command/command_error.hpp"

namespace orbel::desktop::account {

// The workspace step of one reconciliation, run while `binding` holds the account transition
// lock for writing: the session must still be `user_id`'s, of the binding's generation, with the
// binding pending (else SessionChanged); builds the sync context and runs `apply` with it,
// answering its error unchanged.
std::expected<commands::Result<void>, AccountErrorKind> apply_bound_account_session(
    AccountWorkspaceBinding& binding, AccountRuntime& runtime, const std::string& user_id,
    const AccountRuntimeState::WorkspaceStep& apply);

// Confirms the binding (see `AccountWorkspaceBinding::commit`) and gives the transition lock back
// whatever the outcome.
AccountResult<void> finish_account_workspace_binding(AccountWorkspaceBinding binding);

enum class ReconcileCause : std::uint8_t { SessionView, SignIn };

// The whole reconciliation for `user_id`. Every failure is a command error (account kinds
// through `account_command_error`, the workspace step's own errors unchanged) and leaves neither
// a pending binding nor the transition lock behind; a binding confirmed before (a sign-in of the
// bound user) stays confirmed. `app_state`, when given, is where the usage report reads its
// counts. An account state without a workspace step reconciles nothing.
commands::Result<void> reconcile_account_workspace_blocking(AccountRuntimeState& account,
                                                            commands::AppState* app_state,
                                                            const std::string& user_id,
                                                            ReconcileCause cause);

}  // namespace orbel::desktop::account
