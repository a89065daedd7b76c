/*
 * Builds the services of one checked task call from the application's managed state and gives the
 * scheduler its way in. The scheduler's access looks up the managed states, enters the active
 * workspace, copies the profile, creates a TaskCallServices on the stack and passes its runs to
 * the body. Those runs, like the other functions the class hands out, capture the object itself
 * and make their model clients through client_for. They must therefore be called while the
 * services object and the account it refers to are still alive.
 */
#include "task_runtime/bindings/task_runtime_state.hpp"

#include <deque>
#include <utility>

#include "account/bindings.hpp"
#include "agent/model/gateway_calls_internal.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "task_runtime/discussion/intent_task_internal.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::task_runtime {

using commands::Result;

account::AccountResult<account::GatewayOverview> fetch_task_gateway_overview(
    const AgentAccountContext& account) {
  const agent::GatewayAccountContext context{account.client, account.account_user_id,
                                             account.device_id, account.active_organization_id};
  return agent::gateway_call_with_deadline(context, account.account_user_id,
                                           account.active_organization_id, std::nullopt);
}

Result<storage::DocumentRepository> open_task_run_repository(
    const std::string& database_path, const core::Clock& clock,
    storage::WorkspaceMaintenance& maintenance) {
  auto opened =
      ORBEL_TRY_AS(storage::open_workspace_database_beside(database_path, clock, maintenance),
                   commands::map_storage_error);
  return opened;
}

Result<workspace_profiles::WorkspaceProfile> active_profile_snapshot(shell::App& app) {
  auto* profiles = app.try_state<workspace_profiles::ActiveProfileState>();
  if (profiles == nullptr) {
    return std::unexpected(commands::CommandError{
        "LOCAL_STATE_UNAVAILABLE", "active workspace profile is unavailable", {}});
  }
  auto active = ORBEL_TRY(commands::lock_state_mutex(profiles->active_profile));
  // The profile is copied while the lock is held and the guard goes at return. A long task then
  // works on one consistent profile without keeping others from the lock.
  return *active;
}

TaskCallServices::TaskCallServices(shell::App& app, commands::AppState& state,
                                   TaskRuntimeState& runtime, const AgentAccountContext& account,
                                   workspace_profiles::WorkspaceProfile profile)
    : app_(app),
      state_(state),
      runtime_(runtime),
      account_(account),
      profile_(std::move(profile)),
      events_(agent_task_events(app)) {}

// Single point where model clients are made, so the builder in TaskRuntimeState can be replaced
// for all of them at once. runtime_.byok is dereferenced and must be set before a call gets here.
// The inputs also carry a pointer to the clock inside events_, which ties them to the lifetime of
// this object.
std::unique_ptr<agent::AgentModelClient> TaskCallServices::client_for(
    std::string task_id, std::int64_t attempt, std::optional<storage::TaskModelRoute> route) {
  return runtime_.build_attempt_client(AttemptModelInputs{
      account_, *runtime_.byok, profile_.profile_id, profile_.directory, attempt, std::move(route),
      AttemptRouteObserver{state_, std::move(task_id), app_.events()}, &events_.clock});
}

// The fixed id wins over the one given at call time: made with "t1", the factory records on "t1"
// whatever run_task_id says; made with an empty id and called with "t2", it records on "t2".
EditModelClientFactory TaskCallServices::attempt_clients(std::string task_id) {
  return [this, task_id = std::move(task_id)](std::string_view run_task_id, std::int64_t attempt,
                                              const std::optional<storage::TaskModelRoute>& route)
             -> Result<std::unique_ptr<agent::AgentModelClient>> {
    return client_for(task_id.empty() ? std::string(run_task_id) : task_id, attempt, route);
  };
}

FetchAgentOverview TaskCallServices::fetch_overview() {
  return [this] { return runtime_.fetch_overview(account_); };
}

// Owns the clients through unique_ptr in a container declared before the services, so they are
// destroyed after them. Growing the container moves the pointers, not the clients, and references
// already handed out stay valid. The services refer to locals of this call, so the body must not
// keep them past its return.
Result<DocumentAgentStepResult> TaskCallServices::with_loop_services(const LoopBody& body) {
  // The clients live as long as this loop call.
  std::deque<std::unique_ptr<agent::AgentModelClient>> clients;
  // The services need a client before an attempt is known; this one has no task id, attempt 0 and
  // no route.
  clients.push_back(client_for({}, 0, std::nullopt));
  const std::string database_path = profile_.database_path;
  DocumentAgentLoopServices services{
      state_,
      *clients.front(),
      events_.clock,
      events_,
      [this, database_path] {
        return runtime_.open_run_repository(database_path, events_.clock, state_.maintenance);
      },
      [this, &clients](
          std::string_view task_id, std::int64_t attempt,
          const std::optional<storage::TaskModelRoute>& route) -> agent::AgentModelClient& {
        // Clients of earlier invocations stay in the container until the body is done, because the
        // runner holds plain references to them.
        clients.push_back(client_for(std::string(task_id), attempt, route));
        return *clients.back();
      }};
  return body(services);
}

// Services are built anew for each call of the returned function, so two calls share neither
// clients nor the list that owns them. The inner lambda may capture by reference because
// with_loop_services runs it before returning.
RunDocumentAgentLoop TaskCallServices::run_loop() {
  return [this](const account::GatewayOverview& overview,
                const DocumentAgentLoopAction& action) -> Result<DocumentAgentStepResult> {
    return with_loop_services([&](DocumentAgentLoopServices& services) {
      return run_document_agent_loop(services, overview, action);
    });
  };
}

// Each run copies the task id out of the view and uses it both for the run and for
// attempt_clients, so the route is recorded on the very task that was queued. The returned
// functions hold this object's address; scheduler_workspace_access calls the body with them while
// the object is on its stack.
AgentTaskRuns TaskCallServices::queued_runs() {
  AgentTaskRuns runs;
  runs.conversation = [this](std::string_view task_id) {
    const std::string id(task_id);
    return run_conversation_task(state_, discussion(), attempt_clients(id), id);
  };
  runs.intent = [this](std::string_view task_id) {
    const std::string id(task_id);
    return run_intent_task(state_, discussion(), attempt_clients(id), id);
  };
  runs.edit = [this](std::string_view task_id) {
    const std::string id(task_id);
    return run_edit_task(state_, events_, attempt_clients(id), id);
  };
  return runs;
}

// States are looked up when the access is used, not when it is created, so it can be made before
// they are registered. If one is missing, or the account state has no runtime yet, the caller gets
// the agent runtime error and the body does not run.
AgentTaskWorkspaceAccess scheduler_workspace_access(shell::App& app) {
  return
      [&app](commands::AppState& state, const QueuedTaskBody& body) -> Result<storage::TaskDetail> {
        auto* account_state = app.try_state<account::AccountRuntimeState>();
        auto* profiles = app.try_state<workspace_profiles::ActiveProfileState>();
        auto* runtime = app.try_state<TaskRuntimeState>();
        if (account_state == nullptr || profiles == nullptr || runtime == nullptr ||
            !account_state->runtime) {
          return std::unexpected(agent_runtime_error());
        }
        const TaskWorkspaceAccess access{*account_state->runtime, state, *profiles};
        return with_active_workspace<storage::TaskDetail>(
            access, AccountAccessForm::Context,
            [&](const AgentAccountContext& account) -> Result<storage::TaskDetail> {
              // Read inside the access rather than before it, so the profile belongs to the call
              // that was let through. A failure here ends the call before any run is offered to
              // the body.
              auto profile = ORBEL_TRY(active_profile_snapshot(app));
              TaskCallServices services(app, state, *runtime, account, std::move(profile));
              return body(services.queued_runs());
            });
      };
}

}  // namespace orbel::desktop::task_runtime
