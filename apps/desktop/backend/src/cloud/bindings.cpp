/*
 * Connects the cloud command calls to the functions that carry them out. Four of the bindings
 * build a context from the managed states and stop when there is none; queueing an upload needs
 * only AppState, so it works without a cloud client. A command's result is then sent as JSON or as
 * a rejection.
 */
#include "cloud/bindings.hpp"

#include <optional>

#include "account/bindings.hpp"
#include "cloud/cloud_commands_internal.hpp"

namespace orbel::desktop::cloud {

namespace {

using commands::CommandCall;

// The three lookups come before the one failure test, and no pointer may be used until it passes.
// With an empty result the caller just returns: a missing client has been rejected here.
std::optional<CloudCommandContext> context_of(CommandCall& call) {
  auto* state = call.state<commands::AppState>("state");
  auto* profiles = call.state<workspace_profiles::ActiveProfileState>("profiles");
  auto* account = call.state<account::AccountRuntimeState>("account");
  if (call.failed()) return std::nullopt;
  if (!state->cloud_client) {
    call.reject(commands::command_error("LOCAL_STATE_UNAVAILABLE", "cloud client is unavailable"));
    return std::nullopt;
  }
  return CloudCommandContext{*state, *profiles, account->runtime, state->cloud_client,
                             call.app().runtime()};
}

void answer(CommandCall& call, const commands::Result<std::string>& result) {
  if (!result) return call.reject(result.error());
  call.answer_json(*result);
}

}  // namespace

void bind_get_cloud_library_overview(CommandCall& call) {
  auto context = context_of(call);
  if (!context) return;
  answer(call, get_cloud_library_overview(*context));
}

void bind_provision_cloud_integration(CommandCall& call) {
  auto context = context_of(call);
  if (!context) return;
  answer(call, provision_cloud_integration(*context));
}

void bind_process_cloud_mirror_outbox(CommandCall& call) {
  auto context = context_of(call);
  if (!context) return;
  answer(call, process_cloud_mirror_outbox(*context));
}

void bind_list_cloud_documents(CommandCall& call) {
  auto context = context_of(call);
  // Read even without a context; it is dereferenced only after both tests below.
  auto tenant_id = call.text("tenantId");
  if (!context || call.failed()) return;
  answer(call, list_cloud_documents(*context, *tenant_id));
}

void bind_queue_cloud_mirror_upload(CommandCall& call) {
  auto* state = call.state<commands::AppState>("state");
  auto source_file_id = call.text("sourceFileId");
  auto tenant_id = call.text("tenantId");
  if (call.failed()) return;
  answer(call, queue_cloud_mirror_upload(*state, *source_file_id, *tenant_id));
}

}  // namespace orbel::desktop::cloud
