#pragma once
// Bringing the in-memory session in line with the account service and the credential store:
// session restore (get/refresh_account_session), keeping the credentials (persist), and the
// display-name update.

#include <optional>
#include <string>

#include "account/runtime.hpp"

namespace orbel::desktop::account {

struct RestoreResult {
  std::optional<std::string> view;  // a session view; none: signed out
  bool configured = false;
  std::uint64_t generation = 0;
};

AccountResult<RestoreResult> restore_account_session(AccountRuntime& runtime);
AccountResult<std::string> persist_account_credentials_body(AccountRuntime& runtime);
AccountResult<std::string> update_account_profile_body(AccountRuntime& runtime,
                                                       std::string_view display_name);

}  // namespace orbel::desktop::account
