#include "account/bindings.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "account/reconcile_internal.hpp"
#include "account/session_restore_internal.hpp"
#include "account/sign_in.hpp"
#include "account/sign_out_internal.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "quick_capture/runtime.hpp"

namespace orbel::desktop::account {

using commands::CommandCall;

namespace {

AccountRuntime* runtime_of(CommandCall& call) {
  auto* state = call.state<AccountRuntimeState>("accountRuntime");
  return state == nullptr ? nullptr : state->runtime.get();
}

void notify_session_changed(CommandCall& call) {
  auto* state = call.app().try_state<AccountRuntimeState>();
  if (state != nullptr && state->session_changed) state->session_changed();
}

void clear_quota_exhaustion_cache(CommandCall& call) {
  auto* state = call.app().try_state<AccountRuntimeState>();
  if (state != nullptr && state->clear_quota_exhaustion_cache) {
    state->clear_quota_exhaustion_cache();
  }
}

// The signed-in user of the session, if any.
std::optional<std::string> signed_in_user(AccountRuntime& runtime) {
  std::lock_guard lock(runtime.state_mutex);
  if (!runtime.state.session) return std::nullopt;
  return runtime.state.session->user.id;
}

// Makes the signed-in account's workspace the active one (for a view once per session, for a
// sign-in every time). A failure leaves the session signed in, with no pending binding: the next
// session view tries again.
commands::Result<void> reconcile_account_workspace(CommandCall& call, AccountRuntime& runtime,
                                                   ReconcileCause cause) {
  auto* account = call.app().try_state<AccountRuntimeState>();
  auto user_id = signed_in_user(runtime);
  if (account == nullptr || !user_id) return {};
  return reconcile_account_workspace_blocking(*account, call.app().try_state<commands::AppState>(),
                                              *user_id, cause);
}

// The workspace a sign-out returns to: the guest profile, prepared by the profile switch.
WorkspaceSwitch guest_workspace(CommandCall& call) {
  auto* state = call.state<AccountRuntimeState>("accountRuntime");
  if (state != nullptr && state->switch_to_guest) return state->switch_to_guest;
  return []() -> commands::Result<PreparedWorkspace> { return PreparedWorkspace{[] {}}; };
}

quick_capture::QuickCaptureRuntimeState* capture_of(CommandCall& call) {
  return call.state<quick_capture::QuickCaptureRuntimeState>("captureState");
}

// Keeps quick capture out while an account operation that may switch the profile runs; the
// lease goes when the operation ends, however it ends.
class TransitionLease {
 public:
  explicit TransitionLease(quick_capture::AccountProfileTransitionGuard guard) : guard_(guard) {}
  TransitionLease(const TransitionLease&) = delete;
  TransitionLease& operator=(const TransitionLease&) = delete;
  ~TransitionLease() { quick_capture::release_account_profile_transition(guard_); }

 private:
  quick_capture::AccountProfileTransitionGuard guard_;
};

// The transition lease for the call, or nothing when the call has been refused.
std::optional<TransitionLease> begin_transition(CommandCall& call) {
  auto* capture = capture_of(call);
  if (call.failed()) return std::nullopt;
  auto guard = quick_capture::begin_account_profile_transition(*capture);
  if (!guard) {
    call.reject(std::move(guard.error()));
    return std::nullopt;
  }
  return std::optional<TransitionLease>(std::in_place, *guard);
}

void answer_view(CommandCall& call, const AccountResult<std::string>& view) {
  if (!view) return call.reject(account_command_error(view.error()));
  call.answer_json(*view);
}

// Runs `body` (the JSON answer, or the error) under the transition lease and answers only once
// the lease is gone: a caller that holds its answer must never find the lease still taken.
template <class Body>
void answer_after_transition(CommandCall& call, Body body) {
  commands::Result<std::string> answer = [&]() -> commands::Result<std::string> {
    auto lease = begin_transition(call);
    if (!lease) return std::unexpected(commands::CommandError{});
    return body();
  }();
  if (call.failed()) return;
  if (!answer) return call.reject(answer.error());
  call.answer_json(*answer);
}

commands::Result<std::string> session_view_leased(CommandCall& call, AccountRuntime& runtime) {
  auto restored = ORBEL_TRY_AS(restore_account_session(runtime), account_command_error);
  if (restored.view) {
    ORBEL_TRY(reconcile_account_workspace(call, runtime, ReconcileCause::SessionView));
    return std::move(*restored.view);
  }
  const bool was_signed_in = signed_in_user(runtime).has_value();
  auto signed_out =
      ORBEL_TRY(sign_out_locally(runtime, restored.generation, guest_workspace(call)));
  if (was_signed_in) {
    clear_quota_exhaustion_cache(call);
    notify_session_changed(call);
  }
  return signed_out.view();
}

void session_view(CommandCall& call) {
  auto* runtime = runtime_of(call);
  if (call.failed()) return;
  answer_after_transition(call, [&] { return session_view_leased(call, *runtime); });
}

// The sign-out of `scope`, or the rest of a pending one; the caller holds the transition lease.
commands::Result<std::string> logout_leased(CommandCall& call, AccountRuntime& runtime,
                                            LogoutScope scope) {
  auto local = ORBEL_TRY(account_logout(runtime, scope, guest_workspace(call)));
  notify_session_changed(call);
  auto finished = ORBEL_TRY_AS(finish_account_logout(runtime, local.second), account_command_error);
  return finished.view();
}

void logout(CommandCall& call, LogoutScope scope) {
  auto* runtime = runtime_of(call);
  if (call.failed()) return;
  answer_after_transition(call, [&] {
    // Before anything of the sign-out: no quota exhaustion of this account outlives it, even
    // when the sign-out then fails. A retried clean-up leaves the cache alone.
    clear_quota_exhaustion_cache(call);
    return logout_leased(call, *runtime, scope);
  });
}

}  // namespace

void bind_get_account_session(CommandCall& call) { session_view(call); }
void bind_refresh_account_session(CommandCall& call) { session_view(call); }

void bind_start_account_login(CommandCall& call) {
  auto allow_switch = call.boolean("allowAccountSwitch");
  auto* runtime = runtime_of(call);
  if (call.failed()) return;
  auto* capture = capture_of(call);
  if (call.failed()) return;
  auto started = begin_loopback_login(*runtime, *allow_switch);
  if (!started) return call.reject(account_command_error(started.error()));
  if (auto leased = quick_capture::begin_login_flow_lease(*capture, started->flow_id); !leased) {
    // The front end never learns the flow's id, so the flow goes again.
    (void)cancel_login_flow(*runtime, started->flow_id);
    return call.reject(std::move(leased.error()));
  }
  std::string out = R"({"flowId":)";
  core::write_json_string(out, started->flow_id);
  out += R"(,"expiresAt":)";
  core::write_json_u64(out, started->expires_at);
  out += "}";
  call.answer_json(std::move(out));
}

void bind_cancel_account_login(CommandCall& call) {
  auto flow_id = call.text("flowId");
  auto* runtime = runtime_of(call);
  auto* capture = capture_of(call);
  if (call.failed()) return;
  if (auto checked = quick_capture::check_login_flow_lease(*capture, *flow_id); !checked) {
    return call.reject(std::move(checked.error()));
  }
  auto cancelled = cancel_login_flow(*runtime, *flow_id);
  auto taken = quick_capture::take_login_flow_lease(*capture, *flow_id);
  if (!cancelled) return call.reject(account_command_error(cancelled.error()));
  if (!taken) return call.reject(std::move(taken.error()));
  call.answer_null();
}

void bind_request_account_login_code(CommandCall& call) {
  auto flow_id = call.text("flowId");
  auto phone = call.text("phone");
  auto* runtime = runtime_of(call);
  auto* capture = capture_of(call);
  if (call.failed()) return;
  if (auto checked = quick_capture::check_login_flow_lease(*capture, *flow_id); !checked) {
    return call.reject(std::move(checked.error()));
  }
  auto requested = request_sms_login_code(*runtime, *flow_id, *phone);
  if (!requested) return call.reject(account_command_error(requested.error()));
  std::string out = R"({"expiresAt":)";
  core::write_json_string(out, *requested);
  out += "}";
  call.answer_json(std::move(out));
}

void bind_verify_account_login_code(CommandCall& call) {
  auto flow_id = call.text("flowId");
  auto phone = call.text("phone");
  auto code = call.text("code");
  auto* runtime = runtime_of(call);
  auto* capture = capture_of(call);
  if (call.failed()) return;
  if (auto checked = quick_capture::check_login_flow_lease(*capture, *flow_id); !checked) {
    return call.reject(std::move(checked.error()));
  }
  // Before the code is checked, whatever its outcome: the account may change.
  clear_quota_exhaustion_cache(call);
  auto view = complete_sms_login(*runtime, *flow_id, *phone, *code);
  if (!view) {
    if (!login_flow_is_pending(*runtime, *flow_id)) {
      (void)quick_capture::take_login_flow_lease(*capture, *flow_id);
    }
    return answer_view(call, view);
  }
  notify_session_changed(call);
  if (auto taken = quick_capture::take_login_flow_lease(*capture, *flow_id); !taken) {
    return call.reject(std::move(taken.error()));
  }
  if (auto reconciled = reconcile_account_workspace(call, *runtime, ReconcileCause::SignIn);
      !reconciled) {
    return call.reject(std::move(reconciled.error()));
  }
  answer_view(call, view);
}

void bind_logout_account(CommandCall& call) { logout(call, LogoutScope::CurrentDevice); }
void bind_logout_all_accounts(CommandCall& call) { logout(call, LogoutScope::AllDevices); }

void bind_retry_account_logout_cleanup(CommandCall& call) {
  auto* runtime = runtime_of(call);
  if (call.failed()) return;
  answer_after_transition(call, [&]() -> commands::Result<std::string> {
    auto status = read_logout_status(*runtime);
    if (!status && status.error() != AccountErrorKind::StateUnavailable) {
      return std::unexpected(account_command_error(status.error()));
    }
    if (!status || !status->intent) {
      auto revoked = ORBEL_TRY_AS(revoke_account_session(*runtime), account_command_error);
      return revoked.view();
    }
    return logout_leased(call, *runtime, status->intent->scope);
  });
}

void bind_select_account_organization(CommandCall& call) {
  auto organization_id = call.text("organizationId");
  auto* runtime = runtime_of(call);
  if (call.failed()) return;
  auto view = select_account_organization(*runtime, *organization_id);
  if (view) {
    clear_quota_exhaustion_cache(call);
    notify_session_changed(call);
  }
  answer_view(call, view);
}

void bind_update_account_profile(CommandCall& call) {
  auto display_name = call.text("displayName");
  auto* runtime = runtime_of(call);
  if (call.failed()) return;
  answer_view(call, update_account_profile_body(*runtime, *display_name));
}

void bind_persist_account_credentials(CommandCall& call) {
  auto* runtime = runtime_of(call);
  if (call.failed()) return;
  answer_view(call, persist_account_credentials_body(*runtime));
}

}  // namespace orbel::desktop::account
