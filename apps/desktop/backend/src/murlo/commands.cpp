/*
 * Runs the Murlo commands as jobs on the blocking pool and returns their answers as JSON text.
 * `run_job` finds the account user of the active workspace on the calling thread, starts the job
 * and waits for it. The phone commands give it their account call directly; the others go through
 * `run_murlo`, where `with_account_sync_context` turns runtime and user into a sync context and
 * `answering` serialises the typed record. Only `sync_murlo_import` goes on after its job, with a
 * workspace sync round.
 */
#include "murlo/commands.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "account/errors.hpp"
#include "account/phone_verification.hpp"
#include "account/records.hpp"
#include "account/runtime.hpp"
#include "murlo/service_calls.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/shell/runtime.hpp"
#include "workspace_sync/account_gate.hpp"
#include "workspace_sync/sync_round.hpp"

namespace orbel::desktop::murlo {
namespace {

using K = account::AccountErrorKind;
using Body =
    std::function<commands::Result<std::string>(account::AccountRuntime&, const std::string& user)>;
using MurloBody =
    std::function<commands::Result<std::string>(const account::AccountSyncContext& context)>;

// Runs `body` with the sync context of `expected_user`, holding the transition lock for writing
// from the checks until the body has returned; every refusal comes before any request.
commands::Result<std::string> with_account_sync_context(account::AccountRuntime& runtime,
                                                        const std::string& expected_user,
                                                        const MurloBody& body) {
  // Taken before the state mutex and held longer: the block below gathers what the request needs
  // and then frees `state_mutex`, so that mutex is not held during the network call.
  std::unique_lock transition(runtime.transition);
  account::AccountSyncContext context;
  {
    std::lock_guard lock(runtime.state_mutex);
    const account::AccountState& state = runtime.state;
    if (!state.session) return std::unexpected(account::account_command_error(K::LoginRequired));
    // `run_job` read the user before the job was queued, so the session may have changed since.
    // With user A expected and B signed in by now, the command ends here instead of acting on B's
    // account.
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

// The account user of the active workspace, then the job on the blocking pool.
commands::Result<std::string> run_job(const MurloCommandContext& c, std::string_view failure_code,
                                      std::string_view failure_message, Body body) {
  if (!c.account) {
    return std::unexpected(account::account_command_error(K::StateUnavailable));
  }
  auto user = ORBEL_TRY(workspace_sync::require_account_workspace(c.access));
  // The job owns a share of the runtime and its own user and body, so it refers to nothing in this
  // stack frame should the wait end before the job does. The failure code and message are views
  // and stay out of the capture for the same reason.
  auto job = c.runtime.spawn_blocking([runtime = c.account, user = std::move(user),
                                       body = std::move(body)] { return body(*runtime, user); });
  auto done = job.wait();
  // There are two layers of result: the outer one tells whether the job completed, the inner one
  // is the command's own answer or error. Only an outer failure takes the caller's code and
  // message.
  if (!done) return std::unexpected(commands::command_error(failure_code, failure_message));
  return std::move(*done);
}

commands::Result<std::string> run_murlo(const MurloCommandContext& c,
                                        std::string_view failure_message, MurloBody body) {
  return run_job(
      c, "MURLO_IMPORT_ERROR", failure_message,
      [body = std::move(body)](account::AccountRuntime& runtime, const std::string& user) {
        return with_account_sync_context(runtime, user, body);
      });
}

// A checked record in its front-end form.
template <class T>
MurloBody answering(std::function<commands::Result<T>(const account::AccountSyncContext&)> call) {
  // An error from `call` returns before serialising, so only a successful record becomes JSON.
  // Call sites name `T` because it cannot be deduced from a lambda or a function.
  return [call = std::move(call)](
             const account::AccountSyncContext& context) -> commands::Result<std::string> {
    return core::to_json_string(ORBEL_TRY(call(context)));
  };
}

}  // namespace

commands::Result<std::string> request_murlo_phone_verification(const MurloCommandContext& c) {
  return run_job(c, "ACCOUNT_RUNTIME_ERROR", "手机号验证请求未完成",
                 [](account::AccountRuntime& runtime,
                    const std::string& user) -> commands::Result<std::string> {
                   // The account call reports its own kind of error, which is mapped to a command
                   // error here; only a successful challenge is turned into JSON.
                   auto challenge =
                       ORBEL_TRY_AS(account::request_murlo_phone_verification_body(runtime, user),
                                    account::account_command_error);
                   return account::phone_verification_challenge_json(challenge);
                 });
}

commands::Result<std::string> verify_murlo_phone_verification(const MurloCommandContext& c,
                                                              std::string code) {
  return run_job(
      c, "ACCOUNT_RUNTIME_ERROR", "手机号验证未完成",
      [code = std::move(code)](account::AccountRuntime& runtime,
                               const std::string& user) -> commands::Result<std::string> {
        auto grant =
            ORBEL_TRY_AS(account::verify_murlo_phone_verification_body(runtime, user, code),
                         account::account_command_error);
        return account::phone_verification_grant_json(grant);
      });
}

commands::Result<std::string> link_murlo_import(const MurloCommandContext& c, std::string grant) {
  // Shared with the job (which may outlive a cancelled wait) and wiped by whoever ends last.
  struct Grant {
    std::string text;
    ~Grant() { account::wipe_text(text); }
  };
  // Shared ownership also lets the closure be copied, which `std::function` requires, without
  // making a second copy of the text.
  auto held = std::make_shared<Grant>();
  held->text = std::move(grant);
  account::wipe_text(grant);
  return run_murlo(c, "Kez·Murlo关联流程未完成",
                   answering<MurloLinkResult>([held](const account::AccountSyncContext& context) {
                     return request_murlo_link(context, std::move(held->text));
                   }));
}

commands::Result<std::string> sync_murlo_import(const MurloCommandContext& c,
                                                const std::function<void()>& emit_updated) {
  auto answer = ORBEL_TRY(
      run_murlo(c, "Kez·Murlo云端同步未完成", answering<MurloSyncResult>(request_murlo_sync)));
  // The job has ended and let go of the transition lock by now, so the round starts outside it.
  // `c.account` is not null here, because `run_job` answers a null one with an error and
  // `ORBEL_TRY` would have returned it.
  const auto round = workspace_sync::run_workspace_sync_round(
      workspace_sync::SyncRoundContext{c.access, *c.account, {}});
  if (!round.succeeded()) return std::unexpected(*round.error);
  if (emit_updated) emit_updated();
  return answer;
}

commands::Result<std::string> get_murlo_import_status(const MurloCommandContext& c) {
  return run_murlo(c, "Kez·Murlo导入状态暂时不可用",
                   answering<MurloStatusResult>(request_murlo_status));
}

commands::Result<std::string> set_murlo_import_enabled(const MurloCommandContext& c, bool enabled) {
  return run_murlo(c, "Kez·Murlo同步设置未完成",
                   answering<MurloStatusResult>([enabled](const account::AccountSyncContext& ctx) {
                     return request_murlo_preference(ctx, enabled);
                   }));
}

commands::Result<std::string> revoke_murlo_import(const MurloCommandContext& c) {
  return run_murlo(c, "Kez·Murlo关联撤销未完成",
                   answering<MurloRevokeResult>(request_murlo_revoke));
}

}  // namespace orbel::desktop::murlo
