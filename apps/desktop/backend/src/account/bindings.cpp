#include "account/bindings.hpp"

#include <utility>

#include "account/session_restore.hpp"
#include "account/sign_in.hpp"
#include "account/sign_out.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::account {

using commands::CommandCall;

namespace {

AccountRuntime* runtime_of(CommandCall& call) {
  auto* state = call.state<AccountRuntimeState>("accountRuntime");
  return state == nullptr ? nullptr : state->runtime.get();
}

// The workspace a sign-out returns to: the guest profile, prepared by the profile switch.
WorkspaceSwitch guest_workspace(CommandCall& call) {
  auto* state = call.state<AccountRuntimeState>("accountRuntime");
  if (state != nullptr && state->switch_to_guest) return state->switch_to_guest;
  return []() -> commands::Result<PreparedWorkspace> { return PreparedWorkspace{[] {}}; };
}

void answer_view(CommandCall& call, const AccountResult<std::string>& view) {
  if (!view) return call.reject(account_command_error(view.error()));
  call.answer_json(*view);
}

void session_view(CommandCall& call) {
  auto* runtime = runtime_of(call);
  if (call.failed()) return;
  auto restored = restore_account_session(*runtime);
  if (!restored) return call.reject(account_command_error(restored.error()));
  if (restored->view) return call.answer_json(*restored->view);
  auto signed_out = sign_out_locally(*runtime, restored->generation, guest_workspace(call));
  if (!signed_out) return call.reject(std::move(signed_out.error()));
  call.answer_json(signed_out->view());
}

void logout(CommandCall& call, LogoutScope scope) {
  auto* runtime = runtime_of(call);
  if (call.failed()) return;
  auto local = account_logout(*runtime, scope, guest_workspace(call));
  if (!local) return call.reject(std::move(local.error()));
  auto finished = finish_account_logout(*runtime, local->second);
  if (!finished) return call.reject(account_command_error(finished.error()));
  call.answer_json(finished->view());
}

}  // namespace

void bind_get_account_session(CommandCall& call) { session_view(call); }
void bind_refresh_account_session(CommandCall& call) { session_view(call); }

void bind_start_account_login(CommandCall& call) {
  auto allow_switch = call.boolean("allowAccountSwitch");
  auto* runtime = runtime_of(call);
  if (call.failed()) return;
  auto started = begin_loopback_login(*runtime, *allow_switch);
  if (!started) return call.reject(account_command_error(started.error()));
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
  if (call.failed()) return;
  if (auto cancelled = cancel_login_flow(*runtime, *flow_id); !cancelled) {
    return call.reject(account_command_error(cancelled.error()));
  }
  call.answer_null();
}

void bind_request_account_login_code(CommandCall& call) {
  auto flow_id = call.text("flowId");
  auto phone = call.text("phone");
  auto* runtime = runtime_of(call);
  if (call.failed()) return;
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
  if (call.failed()) return;
  answer_view(call, complete_sms_login(*runtime, *flow_id, *phone, *code));
}

void bind_logout_account(CommandCall& call) { logout(call, LogoutScope::CurrentDevice); }
void bind_logout_all_accounts(CommandCall& call) { logout(call, LogoutScope::AllDevices); }

void bind_retry_account_logout_cleanup(CommandCall& call) {
  auto* runtime = runtime_of(call);
  if (call.failed()) return;
  auto status = read_logout_status(*runtime);
  if (!status && status.error() != AccountErrorKind::StateUnavailable) {
    return call.reject(account_command_error(status.error()));
  }
  if (!status || !status->intent) {
    auto revoked = revoke_account_session(*runtime);
    if (!revoked) return call.reject(account_command_error(revoked.error()));
    return call.answer_json(revoked->view());
  }
  logout(call, status->intent->scope);
}

void bind_select_account_organization(CommandCall& call) {
  auto organization_id = call.text("organizationId");
  auto* runtime = runtime_of(call);
  if (call.failed()) return;
  answer_view(call, select_account_organization(*runtime, *organization_id));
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
