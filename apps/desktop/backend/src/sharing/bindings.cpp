/*
 * Turns the calls of the public-share commands into typed calls and their results into JSON
 * answers or rejections. Each binding reads its arguments and managed state first and dereferences
 * them only once the call is known not to have failed. The bindings that change a share get that
 * check from share_context, which also gathers what they need, while the plain lookup checks for
 * itself and needs no account runtime.
 */
#include "sharing/bindings.hpp"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "account/bindings.hpp"
#include "command/app_state.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "sharing/share_commands.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::sharing {

using commands::CommandCall;

namespace {

// Also stands for the caller's own argument check: call.failed() covers the texts read before it,
// so callers must read their arguments first and return on nullopt, the call being already
// rejected.
std::optional<ShareCommandContext> share_context(CommandCall& call) {
  auto* state = call.state<commands::AppState>("state");
  auto* profiles = call.state<workspace_profiles::ActiveProfileState>("state");
  auto* account = call.state<account::AccountRuntimeState>("accountRuntime");
  if (call.failed()) return std::nullopt;
  // The account state can be managed while its runtime is still empty, so this is tested apart
  // from call.failed().
  if (!account->runtime) {
    call.reject(commands::command_error("ACCOUNT_RUNTIME_ERROR", "本地账户协调状态不可用"));
    return std::nullopt;
  }
  return ShareCommandContext{*state, *profiles, *account->runtime};
}

// A status, or null for none.
void answer_status(CommandCall& call,
                   const commands::Result<std::optional<DocumentShareStatus>>& status) {
  if (!status) return call.reject(status.error());
  if (!*status) return call.answer_null();
  std::string out;
  write_document_share_status(out, **status);
  call.answer_json(std::move(out));
}

}  // namespace

void bind_get_document_share(CommandCall& call) {
  auto* state = call.state<commands::AppState>("state");
  auto document_id = call.text("documentId");
  if (call.failed()) return;
  answer_status(call, get_document_share(*state, *document_id));
}

void bind_publish_document_share(CommandCall& call) {
  auto document_id = call.text("documentId");
  auto user = call.text("expectedUserId");
  auto context = share_context(call);
  if (!context) return;
  answer_status(call, publish_document_share(*context, *document_id, *user));
}

void bind_revoke_document_share(CommandCall& call) {
  auto document_id = call.text("documentId");
  auto user = call.text("expectedUserId");
  auto context = share_context(call);
  if (!context) return;
  // The single id is viewed in place as a span of one, so document_id must outlive the call.
  auto revoked = revoke_shares_for_documents(*context, std::span(&*document_id, 1), *user);
  if (!revoked) return call.reject(revoked.error());
  call.answer_null();
}

void bind_revoke_document_shares(CommandCall& call) {
  auto document_ids = call.value<std::vector<std::string>>("documentIds");
  auto user = call.text("expectedUserId");
  auto context = share_context(call);
  if (!context) return;
  auto revoked = revoke_shares_for_documents(*context, *document_ids, *user);
  if (!revoked) return call.reject(revoked.error());
  // The ids come from the result, not from the request: revoked ids a and b answer
  // {"documentIds":["a","b"]}.
  call.answer_json("{\"documentIds\":" + core::to_json_string(*revoked) + "}");
}

}  // namespace orbel::desktop::sharing
