#pragma once
// Sign-out in two halves. The local half runs inside the command: a logout intent is made
// durable, the recent account profile deleted, the session dropped and the workspace switched to
// the guest profile. The remote half runs afterwards: the session is revoked at the account
// service and the intent removed. Until then the view shows logoutCleanupPending.

#include <functional>
#include <optional>

#include "account/runtime.hpp"
#include "command/command_error.hpp"

namespace orbel::desktop::account {

// The guest workspace, prepared and holding the workspace locks; `install` makes it active.
// Dropped unused, it changes nothing.
struct PreparedWorkspace {
  std::function<void()> install;
};
using WorkspaceSwitch = std::function<commands::Result<PreparedWorkspace>()>;

struct SignedOutValues {
  bool configured = false;
  bool logout_cleanup_pending = false;
  std::string view() const { return signed_out_view(configured, logout_cleanup_pending); }
};

struct LogoutStatus {
  std::optional<LogoutIntent> intent;
  bool local_half_done = false;
};

AccountResult<LogoutStatus> read_logout_status(AccountRuntime& runtime);
commands::Result<std::pair<SignedOutValues, LogoutIntent>> account_logout(
    AccountRuntime& runtime, LogoutScope scope, const WorkspaceSwitch& switch_to_guest);
// Takes the transition lock itself.
AccountResult<SignedOutValues> finish_account_logout(AccountRuntime& runtime,
                                                     const LogoutIntent& intent);
AccountResult<SignedOutValues> revoke_account_session(AccountRuntime& runtime);
commands::Result<SignedOutValues> sign_out_locally(AccountRuntime& runtime,
                                                   std::uint64_t expected_generation,
                                                   const WorkspaceSwitch& switch_to_guest);

// Revokes this device's session, or every session of the account; local credentials go in
// every case.
AccountResult<void> revoke_account_sessions(LogoutScope scope, const AccountClientConfig& config);

}  // namespace orbel::desktop::account
