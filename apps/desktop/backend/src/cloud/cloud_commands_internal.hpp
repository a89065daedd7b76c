#pragma once
// The cloud library commands and the mirror outbox, as the bindings call them: each takes the
// application's states by reference and answers JSON or a command error.
//
// Every cloud call runs on the blocking pool under `with_bound_account` (the account gate held
// for writing for the whole call, so cloud calls run one at a time and never beside a sign-in or
// sign-out); no named lock of the application state is held across a call. Storage steps run
// under the user check of the workspace access helper, one short step each.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "account/errors.hpp"
#include "cloud/cloud_client.hpp"
#include "command/app_state.hpp"
#include "orbel/shell/runtime.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::account {
class AccountRuntime;
}

namespace orbel::desktop::cloud {

struct CloudCommandContext {
  commands::AppState& state;
  workspace_profiles::ActiveProfileState& profiles;
  std::shared_ptr<account::AccountRuntime> account;
  std::shared_ptr<CloudIntegrationClient> client;
  shell::AsyncRuntime& runtime;
};

// An account check that failed before the call ran, or the call's own result.
template <class T>
using BoundResult = std::expected<CloudResult<T>, account::AccountErrorKind>;

using BoundBody = std::function<void(const AccountRequestContext& context)>;
// Holds the account gate for writing, checks that `expected_user_id` is signed in with its
// workspace binding confirmed in this session, then runs `body` with the credentials (the state
// mutex released). Answers the first failed check's kind; `body` ran when it answers nothing.
std::optional<account::AccountErrorKind> run_with_bound_account(account::AccountRuntime& runtime,
                                                                const std::string& expected_user_id,
                                                                const BoundBody& body);

template <class T, class F>
BoundResult<T> with_bound_account(account::AccountRuntime& runtime,
                                  const std::string& expected_user_id, F&& call) {
  std::optional<CloudResult<T>> result;
  if (auto refused = run_with_bound_account(
          runtime, expected_user_id,
          [&](const AccountRequestContext& context) { result.emplace(call(context)); })) {
    return std::unexpected(*refused);
  }
  return std::move(*result);
}

using WorkspaceBody = std::function<commands::Result<void>(storage::DocumentRepository&)>;
// The user check of the workspace access helper: under "workspace profile transition" (read),
// "document repository" and "active workspace profile", the active profile must be an unlocked
// account profile bound to exactly `user_id` (else ACCOUNT_SESSION_CHANGED); "active workspace
// profile" is given back and `body` (when given) runs on the repository.
commands::Result<void> run_with_user_workspace(commands::AppState& state,
                                               workspace_profiles::ActiveProfileState& profiles,
                                               const std::string& user_id,
                                               const WorkspaceBody& body);

template <class T, class F>
commands::Result<T> with_user_workspace(commands::AppState& state,
                                        workspace_profiles::ActiveProfileState& profiles,
                                        const std::string& user_id, F&& body) {
  std::optional<T> value;
  ORBEL_TRY(run_with_user_workspace(
      state, profiles, user_id,
      [&](storage::DocumentRepository& repository) -> commands::Result<void> {
        value.emplace(ORBEL_TRY(body(repository)));
        return {};
      }));
  return std::move(*value);
}

commands::Result<std::string> get_cloud_library_overview(const CloudCommandContext& context);
commands::Result<std::string> provision_cloud_integration(const CloudCommandContext& context);
commands::Result<std::string> list_cloud_documents(const CloudCommandContext& context,
                                                   std::string_view tenant_id);
// Synchronous: under "document repository" only, no account check.
commands::Result<std::string> queue_cloud_mirror_upload(commands::AppState& state,
                                                        std::string_view source_file_id,
                                                        std::string_view tenant_id);
commands::Result<std::string> process_cloud_mirror_outbox(const CloudCommandContext& context);

// At most this many outbox tasks per run.
inline constexpr int kMirrorTasksPerRun = 16;

}  // namespace orbel::desktop::cloud
