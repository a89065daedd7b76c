#include "task_runtime/access/workspace_access.hpp"

namespace orbel::desktop::task_runtime {

// Placeholder until the checks land: refuses every call as an unusable account state.
AccountCheckedOutcome run_with_active_workspace(const TaskWorkspaceAccess&, AccountAccessForm,
                                                const AccountCheckedBody&) {
  return std::unexpected(account::AccountErrorKind::StateUnavailable);
}

AccountCheckedOutcome run_with_account_context(account::AccountRuntime&,
                                               const AccountCheckedBody&) {
  return std::unexpected(account::AccountErrorKind::StateUnavailable);
}

}  // namespace orbel::desktop::task_runtime
