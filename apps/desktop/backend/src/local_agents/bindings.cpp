/*
 * Adapts the local agent commands to the command table: every binding pulls its arguments out of
 * the CommandCall, runs one body from local_agent_commands.cpp and hands back JSON or the body's
 * error. Arguments are fetched first and call.failed() is checked once after the last of them, so
 * the pointers and wrapped values are dereferenced only past that check. The bodies take and
 * release their own locks, which means the JSON below is written from returned values with no lock
 * held.
 */
#include "local_agents/bindings.hpp"

#include <string>
#include <utility>
#include <vector>

#include "command/app_state.hpp"
#include "local_agents/local_agent_commands_internal.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::local_agents {

using commands::CommandCall;
using commands::Result;

namespace {

// Shared ending of the two bindings that answer a single task, reading one and rejecting a
// proposal. The error is tested first because *detail holds a value only on success.
void answer_detail(CommandCall& call, const Result<storage::TaskDetail>& detail) {
  if (!detail) return call.reject(detail.error());
  std::string out;
  storage::serialize_task_detail(out, *detail);
  call.answer_json(std::move(out));
}

}  // namespace

void bind_list_local_agent_integrations(CommandCall& call) {
  auto* state = call.state<commands::AppState>("state");
  // Both lookups use the key "state"; the type argument is what tells them apart.
  auto* profiles = call.state<workspace_profiles::ActiveProfileState>("state");
  if (call.failed()) return;
  auto views = list_local_agent_integrations(*state, *profiles, system_local_agent_platform());
  if (!views) return call.reject(views.error());
  std::string out;
  core::write_local_agent_integrations(out, *views);
  call.answer_json(std::move(out));
}

void bind_create_local_agent_integration(CommandCall& call) {
  auto* state = call.state<commands::AppState>("state");
  auto* profiles = call.state<workspace_profiles::ActiveProfileState>("state");
  auto label = call.text("label");
  auto permission = call.value<core::LocalAgentPermission>("permission");
  if (call.failed()) return;
  auto view = create_local_agent_integration(*state, *profiles, system_local_agent_platform(),
                                             *label, *permission);
  if (!view) return call.reject(view.error());
  std::string out;
  core::write_local_agent_integration(out, *view);
  call.answer_json(std::move(out));
}

void bind_revoke_local_agent_integration(CommandCall& call) {
  auto* state = call.state<commands::AppState>("state");
  auto* profiles = call.state<workspace_profiles::ActiveProfileState>("state");
  auto integration_id = call.text("integrationId");
  if (call.failed()) return;
  // Success carries no value here, so the Result is passed on whole instead of being split into
  // reject and answer_json.
  call.answer(revoke_local_agent_integration(*state, *profiles, *integration_id));
}

void bind_list_external_agent_tasks(CommandCall& call) {
  auto* state = call.state<commands::AppState>("state");
  auto document_id = call.optional_text("documentId");
  if (call.failed()) return;
  auto tasks = list_external_agent_tasks(*state, *document_id);
  if (!tasks) return call.reject(tasks.error());
  std::string out = "[";
  for (std::size_t i = 0; i < tasks->size(); ++i) {
    // The comma goes before every element but the first: two tasks give [a,b], and an empty list
    // stays [].
    if (i > 0) out += ',';
    storage::serialize_task_detail(out, (*tasks)[i]);
  }
  out += ']';
  call.answer_json(std::move(out));
}

void bind_get_external_agent_task(CommandCall& call) {
  auto* state = call.state<commands::AppState>("state");
  auto task_id = call.text("taskId");
  if (call.failed()) return;
  answer_detail(call, get_external_agent_task(*state, *task_id));
}

void bind_accept_external_agent_proposal(CommandCall& call) {
  auto* state = call.state<commands::AppState>("state");
  auto task_id = call.text("taskId");
  auto proposal_id = call.text("proposalId");
  if (call.failed()) return;
  auto accepted = accept_external_agent_proposal(*state, *task_id, *proposal_id);
  // An error leaves before anything is written, so a half-built object is never answered.
  if (!accepted) return call.reject(accepted.error());
  std::string out;
  write_accepted_external_proposal(out, *accepted);
  call.answer_json(std::move(out));
}

void bind_reject_external_agent_proposal(CommandCall& call) {
  auto* state = call.state<commands::AppState>("state");
  auto task_id = call.text("taskId");
  auto proposal_id = call.text("proposalId");
  if (call.failed()) return;
  answer_detail(call, reject_external_agent_proposal(*state, *task_id, *proposal_id));
}

}  // namespace orbel::desktop::local_agents
