#pragma once
// The account IPC commands.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "account/runtime.hpp"
#include "account/sign_out_internal.hpp"
#include "command/command_call.hpp"

namespace orbel::desktop::account {

// The managed state that holds the one account runtime of the process.
struct AccountRuntimeState {
  // The hooks below are set on the built state (`{runtime, switch_to_guest}` builds it).
  explicit AccountRuntimeState(std::shared_ptr<AccountRuntime> runtime_in = {},
                               WorkspaceSwitch switch_to_guest_in = {})
      : runtime(std::move(runtime_in)), switch_to_guest(std::move(switch_to_guest_in)) {}

  std::shared_ptr<AccountRuntime> runtime;
  // Prepares the return to the guest workspace at sign-out (the workspace profiles' switch,
  // handed in by the composition root). Empty: the workspace stays as it is.
  WorkspaceSwitch switch_to_guest;
  // Makes the signed-in account's own workspace the active one (the workspace profiles' sign-in
  // switch, handed in by the composition root). Runs while the account transition lock is held
  // for writing and a workspace binding for `user_id` is pending; the binding is confirmed only
  // when it succeeds. Empty: a sign-in leaves the workspace and the binding as they are.
  using WorkspaceStep = std::function<commands::Result<void>(const std::string& user_id,
                                                             const AccountSyncContext& context)>;
  WorkspaceStep apply_session_to_workspace;
  // Called after every sign-in, sign-out and organization switch has changed the session (for
  // caches keyed by the session). Empty by default.
  std::function<void()> session_changed;
  // Forgets the days on which the personal model quota ran out (the provider-key runtime's
  // cache; it also moves the provider-key generation on). Called before every sign-in code check
  // and before every sign-out of this device or of all devices, not by a retried sign-out
  // clean-up; and after an organization switch or a sign-out found by a session view. Empty by
  // default.
  std::function<void()> clear_quota_exhaustion_cache;
};

void bind_get_account_session(commands::CommandCall& call);
void bind_refresh_account_session(commands::CommandCall& call);
void bind_start_account_login(commands::CommandCall& call);
void bind_cancel_account_login(commands::CommandCall& call);
void bind_request_account_login_code(commands::CommandCall& call);
void bind_verify_account_login_code(commands::CommandCall& call);
void bind_logout_account(commands::CommandCall& call);
void bind_logout_all_accounts(commands::CommandCall& call);
void bind_retry_account_logout_cleanup(commands::CommandCall& call);
void bind_select_account_organization(commands::CommandCall& call);
void bind_update_account_profile(commands::CommandCall& call);
void bind_persist_account_credentials(commands::CommandCall& call);

}  // namespace orbel::desktop::account
