#include "murlo/bindings.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "account/bindings.hpp"
#include "account/errors.hpp"
#include "account/phone_verification.hpp"
#include "murlo/service_calls.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "workspace_profiles/active_profile.hpp"
#include "workspace_sync/account_gate.hpp"
#include "workspace_sync/sync_round.hpp"
#include "workspace_sync/sync_worker.hpp"

namespace orbel::desktop::murlo {
namespace {

using commands::CommandCall;
using K = account::AccountErrorKind;

struct Context {
  commands::AppState* state = nullptr;
  workspace_profiles::ActiveProfileState* profiles = nullptr;
  std::shared_ptr<account::AccountRuntime> account;

  workspace_sync::SyncWorkspaceAccess access() const { return {*state, *profiles}; }
};

std::optional<Context> context_of(CommandCall& call) {
  Context c;
  c.state = call.state<commands::AppState>("state");
  c.profiles = call.state<workspace_profiles::ActiveProfileState>("profiles");
  auto* account = call.state<account::AccountRuntimeState>("accountRuntime");
  if (call.failed()) return std::nullopt;
  c.account = account->runtime;
  if (!c.account) {
    call.reject(account::account_command_error(K::StateUnavailable));
    return std::nullopt;
  }
  return c;
}

// Runs `body` with the sync context of `expected_user`, holding the transition lock for writing
// from the checks until the body has returned; every refusal comes before any request.
template <class T>
commands::Result<T> with_account_sync_context(
    account::AccountRuntime& runtime, const std::string& expected_user,
    const std::function<commands::Result<T>(const account::AccountSyncContext&)>& body) {
  std::unique_lock transition(runtime.transition);
  account::AccountSyncContext context;
  {
    std::lock_guard lock(runtime.state_mutex);
    const account::AccountState& state = runtime.state;
    if (!state.session) return std::unexpected(account::account_command_error(K::LoginRequired));
    if (state.session->user.id != expected_user) {
      return std::unexpected(account::account_command_error(K::SessionChanged));
    }
    if (!state.binding_valid()) {
      return std::unexpected(account::account_command_error(K::LoginRequired));
    }
    auto config = runtime.client_config();
    if (!config) return std::unexpected(account::account_command_error(config.error()));
    context = account::AccountSyncContext{
        std::move(*config), state.session->user.id,
        account::sync_device_id(runtime.device_id, state.session->user.id)};
  }
  return body(context);
}

// The account user of the active workspace, then one job on the blocking pool; a job that did
// not complete answers the command's own code and message. The value, or nothing once the call
// has been answered with an error.
template <class T>
std::optional<T> run_job(CommandCall& call, const Context& c, std::string_view failure_code,
                         std::string_view failure_message,
                         std::function<commands::Result<T>(account::AccountRuntime&,
                                                           const std::string& user)>
                             body) {
  auto user = workspace_sync::require_account_workspace(c.access());
  if (!user) {
    call.reject(user.error());
    return std::nullopt;
  }
  auto runtime = c.account;
  auto job = call.app().runtime().spawn_blocking(
      [runtime, user = std::move(*user), body = std::move(body)]() -> commands::Result<T> {
        return body(*runtime, user);
      });
  auto done = job.wait();
  if (!done) {
    call.reject(commands::command_error(failure_code, std::string(failure_message)));
    return std::nullopt;
  }
  if (!*done) {
    call.reject(done->error());
    return std::nullopt;
  }
  return std::move(**done);
}

// A Murlo service call under the sync context.
template <class T>
std::optional<T> run_murlo(CommandCall& call, const Context& c, std::string_view failure_message,
                           std::function<commands::Result<T>(const account::AccountSyncContext&)>
                               call_body) {
  return run_job<T>(call, c, "MURLO_IMPORT_ERROR", failure_message,
                    [call_body = std::move(call_body)](account::AccountRuntime& runtime,
                                                       const std::string& user) {
                      return with_account_sync_context<T>(runtime, user, call_body);
                    });
}

template <class T>
void answer_record(CommandCall& call, const std::optional<T>& value) {
  if (value) call.answer_json(core::to_json_string(*value));
}

}  // namespace

void bind_request_murlo_phone_verification(CommandCall& call) {
  auto c = context_of(call);
  if (!c) return;
  auto answer = run_job<std::string>(
      call, *c, "ACCOUNT_RUNTIME_ERROR", "手机号验证请求未完成",
      [](account::AccountRuntime& runtime, const std::string& user) -> commands::Result<std::string> {
        auto challenge = ORBEL_TRY_AS(account::request_murlo_phone_verification_body(runtime, user),
                                      account::account_command_error);
        return account::phone_verification_challenge_json(challenge);
      });
  if (answer) call.answer_json(std::move(*answer));
}

void bind_verify_murlo_phone_verification(CommandCall& call) {
  auto c = context_of(call);
  auto code = call.text("code");
  if (!c || call.failed()) return;
  auto answer = run_job<std::string>(
      call, *c, "ACCOUNT_RUNTIME_ERROR", "手机号验证未完成",
      [code = std::move(*code)](account::AccountRuntime& runtime,
                                const std::string& user) -> commands::Result<std::string> {
        auto grant = ORBEL_TRY_AS(
            account::verify_murlo_phone_verification_body(runtime, user, code),
            account::account_command_error);
        return account::phone_verification_grant_json(grant);
      });
  if (answer) call.answer_json(std::move(*answer));
}

void bind_link_murlo_import(CommandCall& call) {
  auto c = context_of(call);
  auto grant = call.text("grant");
  if (!c || call.failed()) return;
  auto shared = std::make_shared<std::string>(std::move(*grant));
  account::wipe_text(*grant);
  answer_record(call, run_murlo<MurloLinkResult>(
                          call, *c, "Kez·Murlo关联流程未完成",
                          [shared](const account::AccountSyncContext& context) {
                            std::string taken = std::move(*shared);
                            account::wipe_text(*shared);
                            return request_murlo_link(context, std::move(taken));
                          }));
}

void bind_sync_murlo_import(CommandCall& call) {
  auto c = context_of(call);
  if (!c) return;
  auto result = run_murlo<MurloSyncResult>(call, *c, "Kez·Murlo云端同步未完成", request_murlo_sync);
  if (!result) return;
  // The documents the service imported arrive as pulled changes: one round brings them in.
  const auto round =
      workspace_sync::run_workspace_sync_round(workspace_sync::SyncRoundContext{
          c->access(), *c->account, {}});
  if (!round.succeeded()) return call.reject(*round.error);
  workspace_sync::emit_workspace_sync_updated(call.app());
  answer_record(call, result);
}

void bind_get_murlo_import_status(CommandCall& call) {
  auto c = context_of(call);
  if (!c) return;
  answer_record(call, run_murlo<MurloStatusResult>(call, *c, "Kez·Murlo导入状态暂时不可用",
                                                   request_murlo_status));
}

void bind_set_murlo_import_enabled(CommandCall& call) {
  auto c = context_of(call);
  auto enabled = call.boolean("enabled");
  if (!c || call.failed()) return;
  answer_record(call, run_murlo<MurloStatusResult>(
                          call, *c, "Kez·Murlo同步设置未完成",
                          [on = *enabled](const account::AccountSyncContext& context) {
                            return request_murlo_preference(context, on);
                          }));
}

void bind_revoke_murlo_import(CommandCall& call) {
  auto c = context_of(call);
  if (!c) return;
  answer_record(call, run_murlo<MurloRevokeResult>(call, *c, "Kez·Murlo关联撤销未完成",
                                                   request_murlo_revoke));
}

}  // namespace orbel::desktop::murlo
