#pragma once
// The account IPC commands.

#include <memory>

#include "account/runtime.hpp"
#include "account/sign_out.hpp"
#include "command/command_call.hpp"

namespace orbel::desktop::account {

// The managed state that holds the one account runtime of the process.
struct AccountRuntimeState {
  std::shared_ptr<AccountRuntime> runtime;
  // Prepares the return to the guest workspace at sign-out (the workspace profiles' switch,
  // handed in by the composition root). Empty: the workspace stays as it is.
  WorkspaceSwitch switch_to_guest;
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
