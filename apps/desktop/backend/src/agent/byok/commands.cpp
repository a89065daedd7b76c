/*
 * Runs the provider-settings commands from the incoming call to its answer. A binding collects the
 * managed states, hands a body to the blocking pool and waits; on the pool, the account and
 * profile are checked under locks and the body then works on the profile's directory. Each body
 * returns ready JSON text or a command error, which the binding passes to the caller. Deleting
 * also bumps the provider generation before it queues, so that running provider calls stop.
 */
#include "agent/byok/commands.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "account/bindings.hpp"
#include "agent/byok/validation_internal.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/shell/runtime.hpp"
#include "orbel/storage/database/profile_state.hpp"

namespace orbel::desktop::agent {

using account::AccountErrorKind;
using commands::CommandCall;
using commands::Result;

// Takes the locks in a fixed order: account transition, account state, profile transition,
// repository, active profile. Code that needs several of them must keep this order, or two threads
// can block each other.
commands::Result<std::string> with_account_workspace(
    account::AccountRuntime& account, commands::AppState& state,
    workspace_profiles::ActiveProfileState& profiles,
    const std::function<Result<std::string>(const ByokWorkspace&)>& body) {
  std::shared_lock account_gate(account.transition);
  std::string user_id;
  {
    std::lock_guard lock(account.state_mutex);
    if (!account.configured()) {
      return std::unexpected(account::account_command_error(
          account.configuration_error.value_or(AccountErrorKind::NotConfigured)));
    }
    const auto& s = account.state;
    if (!s.session || !s.binding_valid() ||
        s.credential_status == account::CredentialStatus::ReauthenticationRequired) {
      return std::unexpected(account::account_command_error(AccountErrorKind::LoginRequired));
    }
    // Copied out so that the account state is unlocked before the repository lock is awaited.
    user_id = s.session->user.id;
  }
  auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));
  ByokWorkspace workspace;
  {
    auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
    {
      // Taken while the repository is locked, so the directory, the profile id and the profile
      // state checked below belong together.
      auto active = ORBEL_TRY(commands::lock_state_mutex(profiles.active_profile));
      workspace.settings_dir = active->directory;
      workspace.quota_key = active->profile_id;
    }
    auto profile =
        ORBEL_TRY_AS(storage::get_profile_state(*repository), commands::map_storage_error);
    if (profile.profile_kind != storage::StoredProfileKind::Account ||
        profile.lock_status != storage::ProfileLockStatus::Unlocked ||
        profile.account_user_id != user_id) {
      return std::unexpected(
          commands::command_error("ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。"));
    }
  }
  // The two transition locks are still held for reading here, but the repository and
  // active-profile mutexes are already released. A body that waits long for a provider thus does
  // not block document work, though a profile switch has to wait for it.
  return body(workspace);
}

Result<std::string> get_byok_settings_blocking(ByokProviderRuntime& runtime,
                                               const ByokWorkspace& workspace) {
  auto view = ORBEL_TRY_AS(read_byok_settings(runtime, workspace.settings_dir), byok_error_code);
  return encode_byok_settings_view(view);
}

Result<std::string> validate_and_save_byok_settings_blocking(ByokProviderRuntime& runtime,
                                                             const ByokWorkspace& workspace,
                                                             ByokSettingsInput input) {
  auto view =
      ORBEL_TRY_AS(validate_byok_provider(runtime, workspace.settings_dir, std::move(input)),
                   byok_validation_error);
  return encode_byok_settings_view(view);
}

Result<std::string> delete_byok_settings_blocking(ByokCommandState& state,
                                                  const ByokWorkspace& workspace) {
  ORBEL_TRY_AS(delete_byok_settings_and_credentials(*state.runtime, workspace.settings_dir),
               byok_error_code);
  // Reached only when the deletion succeeded; after a failure the quota state stays as it was.
  if (state.settings_deleted) state.settings_deleted(workspace.quota_key);
  return std::string("null");
}

namespace {

// Pointers that own nothing, copied into the pool job. They need to last only as long as the call,
// because `run_blocking` waits for the job.
struct Context {
  account::AccountRuntime* account = nullptr;
  commands::AppState* state = nullptr;
  workspace_profiles::ActiveProfileState* profiles = nullptr;
  ByokCommandState* byok = nullptr;
};

std::optional<Context> context_of(CommandCall& call) {
  Context c;
  auto* account_state = call.state<account::AccountRuntimeState>("accountRuntime");
  c.state = call.state<commands::AppState>("state");
  c.profiles = call.state<workspace_profiles::ActiveProfileState>("profiles");
  c.byok = call.state<ByokCommandState>("byokRuntime");
  // Checks all lookups at once, as well as an argument read earlier on the same call, and must
  // come before `account_state` is dereferenced. The failed call needs no further answer from the
  // binding.
  if (call.failed()) return std::nullopt;
  c.account = account_state->runtime.get();
  return c;
}

// Runs the body on the blocking pool under the account workspace and answers.
void run_blocking(CommandCall& call, const Context& c, std::string_view join_failure,
                  std::function<Result<std::string>(const ByokWorkspace&)> body) {
  auto job = call.app().runtime().spawn_blocking([c, body = std::move(body)]() {
    return with_account_workspace(*c.account, *c.state, *c.profiles, body);
  });
  auto done = job.wait();
  // Two layers of failure: the outer one means the job itself ended abnormally and gets the
  // caller's text, the inner one is the error the command returned.
  if (!done) return call.reject(commands::command_error("BYOK_RUNTIME_ERROR", join_failure));
  if (!*done) return call.reject(done->error());
  call.answer_json(std::move(**done));
}

}  // namespace

void bind_get_byok_settings(CommandCall& call) {
  auto c = context_of(call);
  if (!c) return;
  auto runtime = c->byok->runtime;
  run_blocking(call, *c, "BYOK 设置读取任务异常终止", [runtime](const ByokWorkspace& w) {
    return get_byok_settings_blocking(*runtime, w);
  });
}

void bind_validate_and_save_byok_settings(CommandCall& call) {
  // Read before `context_of`, whose `failed()` check also covers this argument; only after it may
  // `input` be dereferenced.
  auto input = call.value<ByokSettingsInput>("input");
  auto c = context_of(call);
  if (!c) return;
  auto runtime = c->byok->runtime;
  // A std::function must be copyable, so the closure shares the input instead of owning it. The
  // body moves the input out, so it may run only once.
  auto shared = std::make_shared<ByokSettingsInput>(std::move(*input));
  input.reset();
  run_blocking(call, *c, "BYOK 验证任务异常终止", [runtime, shared](const ByokWorkspace& w) {
    return validate_and_save_byok_settings_blocking(*runtime, w, std::move(*shared));
  });
}

void bind_delete_byok_settings(CommandCall& call) {
  auto c = context_of(call);
  if (!c) return;
  // Before queueing: a validation or provider call that runs now gives up the settings lock.
  c->byok->runtime->generation->bump();
  // Captures the whole command state rather than just the runtime, because the deletion also calls
  // `settings_deleted`.
  auto* byok = c->byok;
  run_blocking(call, *c, "BYOK 删除任务异常终止",
               [byok](const ByokWorkspace& w) { return delete_byok_settings_blocking(*byok, w); });
}

}  // namespace orbel::desktop::agent
