#pragma once
// What the task commands and the agent task scheduler need to reach a model, managed by the
// composition root, and the services of one checked call built from it: the attempt's model
// client (over the active profile's snapshot and the checked account), the gateway overview of
// that account, and the document loop on a connection of its own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/gateway.hpp"
#include "agent/model/byok_runtime_internal.hpp"
#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/storage/database/repository.hpp"
#include "task_runtime/access/workspace_access_internal.hpp"
#include "task_runtime/commands/document_agent_commands_internal.hpp"
#include "task_runtime/discussion/discussion_run_internal.hpp"
#include "task_runtime/fast_edit/fast_edit_task_internal.hpp"
#include "task_runtime/model/attempt_model_internal.hpp"
#include "task_runtime/scheduler/agent_task_scheduler.hpp"
#include "workspace_profiles/profile_store.hpp"

namespace orbel::shell {
class App;
}
namespace orbel::desktop::account {
class AccountRuntime;
}

namespace orbel::desktop::task_runtime {

using AttemptClientBuilder =
    std::function<std::unique_ptr<agent::AgentModelClient>(AttemptModelInputs inputs)>;
using AccountOverviewFetch = std::function<account::AccountResult<account::GatewayOverview>(
    const AgentAccountContext& account)>;
using RunRepositoryOpener = std::function<commands::Result<storage::DocumentRepository>(
    const std::string& database_path, const core::Clock& clock,
    storage::WorkspaceMaintenance& maintenance)>;

// The overview of the checked account's user and active organization, without a deadline.
account::AccountResult<account::GatewayOverview> fetch_task_gateway_overview(
    const AgentAccountContext& account);

// The active profile's database opened once more, without the start-up recoveries (they would
// pause the very tasks that are running), beside the application's repository: while
// `maintenance` copies the log back, its commits copy nothing back themselves.
commands::Result<storage::DocumentRepository> open_task_run_repository(
    const std::string& database_path, const core::Clock& clock,
    storage::WorkspaceMaintenance& maintenance);

// Managed state of the application.
struct TaskRuntimeState {
  std::shared_ptr<agent::ByokRuntime> byok;
  AttemptClientBuilder build_attempt_client = build_document_runtime_context;
  AccountOverviewFetch fetch_overview = fetch_task_gateway_overview;
  RunRepositoryOpener open_run_repository = open_task_run_repository;
};

// One checked call's services. Borrows everything it is built from; lives inside the body.
class TaskCallServices {
 public:
  TaskCallServices(shell::App& app, commands::AppState& state, TaskRuntimeState& runtime,
                   const AgentAccountContext& account,
                   workspace_profiles::WorkspaceProfile profile);

  const AgentTaskEvents& events() const { return events_; }
  // The client factory of a task's attempts, the route recorded on `task_id`; empty: on the task
  // the fast edit names (a start body makes its task itself), else not recorded.
  EditModelClientFactory attempt_clients(std::string task_id);
  FetchAgentOverview fetch_overview();
  RunDocumentAgentLoop run_loop();
  // `body` with the document loop's services: a connection of its own on the active profile's
  // database and, per runner invocation, the client of that invocation's attempt.
  using LoopBody =
      std::function<commands::Result<DocumentAgentStepResult>(DocumentAgentLoopServices& services)>;
  commands::Result<DocumentAgentStepResult> with_loop_services(const LoopBody& body);
  DiscussionEnvironment discussion() const { return DiscussionEnvironment{events_}; }
  // The scheduler's runs of a queued task.
  AgentTaskRuns queued_runs();

 private:
  std::unique_ptr<agent::AgentModelClient> client_for(std::string task_id, std::int64_t attempt,
                                                      std::optional<storage::TaskModelRoute> route);

  shell::App& app_;
  commands::AppState& state_;
  TaskRuntimeState& runtime_;
  const AgentAccountContext& account_;
  workspace_profiles::WorkspaceProfile profile_;
  AgentTaskEvents events_;
};

// The snapshot of the active profile ("active workspace profile" taken and released).
commands::Result<workspace_profiles::WorkspaceProfile> active_profile_snapshot(shell::App& app);

// The scheduler's access: the context form over the application's account runtime and
// profiles, with the runs of `TaskCallServices`.
AgentTaskWorkspaceAccess scheduler_workspace_access(shell::App& app);

}  // namespace orbel::desktop::task_runtime
