/*
 * Connects the front end's Murlo commands to the functions that carry them out. A binding gathers
 * the managed states into a `MurloCommandContext`, reads its argument if it has one, and goes on
 * only when the call has not failed up to then. `answer` then turns the result into the reply or
 * the rejection.
 */
#include "murlo/bindings.hpp"

#include <optional>
#include <string>
#include <utility>

#include "account/bindings.hpp"
#include "command/app_state.hpp"
#include "murlo/commands.hpp"
#include "workspace_profiles/active_profile.hpp"
#include "workspace_sync/sync_worker.hpp"

namespace orbel::desktop::murlo {
namespace {

using commands::CommandCall;

// The three states are looked up before the one `failed()` test, and their pointers are
// dereferenced only after it. The context only refers to the async runtime, which must outlive it.
std::optional<MurloCommandContext> context_of(CommandCall& call) {
  auto* state = call.state<commands::AppState>("state");
  auto* profiles = call.state<workspace_profiles::ActiveProfileState>("profiles");
  auto* account = call.state<account::AccountRuntimeState>("accountRuntime");
  if (call.failed()) return std::nullopt;
  return MurloCommandContext{{*state, *profiles}, account->runtime, call.app().runtime()};
}

void answer(CommandCall& call, commands::Result<std::string> result) {
  if (!result) return call.reject(result.error());
  call.answer_json(std::move(*result));
}

}  // namespace

void bind_request_murlo_phone_verification(CommandCall& call) {
  auto c = context_of(call);
  if (!c) return;
  answer(call, request_murlo_phone_verification(*c));
}

void bind_verify_murlo_phone_verification(CommandCall& call) {
  auto c = context_of(call);
  auto code = call.text("code");
  // A missing context also leaves the call failed, so this one test covers both `c` and `code`
  // before they are dereferenced.
  if (call.failed()) return;
  answer(call, verify_murlo_phone_verification(*c, std::move(*code)));
}

void bind_link_murlo_import(CommandCall& call) {
  auto c = context_of(call);
  auto grant = call.text("grant");
  if (call.failed()) return;
  answer(call, link_murlo_import(*c, std::move(*grant)));
}

void bind_sync_murlo_import(CommandCall& call) {
  auto c = context_of(call);
  if (!c) return;
  shell::App& app = call.app();
  // The callback may hold a plain reference to the app, because `sync_murlo_import` runs it, if at
  // all, before returning.
  answer(call, sync_murlo_import(*c, [&app] { workspace_sync::emit_workspace_sync_updated(app); }));
}

void bind_get_murlo_import_status(CommandCall& call) {
  auto c = context_of(call);
  if (!c) return;
  answer(call, get_murlo_import_status(*c));
}

void bind_set_murlo_import_enabled(CommandCall& call) {
  auto c = context_of(call);
  auto enabled = call.boolean("enabled");
  if (call.failed()) return;
  answer(call, set_murlo_import_enabled(*c, *enabled));
}

void bind_revoke_murlo_import(CommandCall& call) {
  auto c = context_of(call);
  if (!c) return;
  answer(call, revoke_murlo_import(*c));
}

}  // namespace orbel::desktop::murlo
