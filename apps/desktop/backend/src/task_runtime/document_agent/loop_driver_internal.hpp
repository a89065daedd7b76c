#pragma once
// The document agent loop driver: the task runtime's one entry into the document agent runner.
// Each call begins a run for a document agent task, or brings an existing run forward (resume,
// resume with the user's guidance, continue after a budget extension, retry or abandon an
// uncertain model call), lets the runner work until it stops, finalizes a proposal or an answer
// when the runner produced one, and reports where the run stands, or an error with a code the
// front end understands.
//
// The driver keeps nothing between calls. It works on a database connection of its own and
// never holds "document repository": the caller must not hold it either.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account/errors.hpp"
#include "account/gateway.hpp"
#include "agent/model/model_client_internal.hpp"
#include "agent/runner/document_loop_internal.hpp"
#include "agent/runner/runner_error_internal.hpp"
#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/core/agent/agent_records.hpp"
#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/storage/tasks/task_model_routes.hpp"
#include "task_runtime/gate/progress_events_internal.hpp"

namespace orbel::desktop::task_runtime {

inline constexpr std::string_view kDocumentAgentInternalMessage =
    "文档 Agent 无法继续，请查看并复制诊断编号。";
inline constexpr std::string_view kDocumentAgentInternalComponent = "document_agent_internal";

// What to do with a run; tagged by "action" on the wire.
struct BeginDocumentAgentRun {
  std::string task_id;
  friend bool operator==(const BeginDocumentAgentRun&, const BeginDocumentAgentRun&) = default;
};
struct ResumeDocumentAgentRun {
  std::string run_id;
  friend bool operator==(const ResumeDocumentAgentRun&, const ResumeDocumentAgentRun&) = default;
};
struct ResumeDocumentAgentRunWithGuidance {
  std::string run_id;
  std::string guidance;
  friend bool operator==(const ResumeDocumentAgentRunWithGuidance&,
                         const ResumeDocumentAgentRunWithGuidance&) = default;
};
struct AbandonUncertainDocumentAgentResponse {
  std::string run_id;
  friend bool operator==(const AbandonUncertainDocumentAgentResponse&,
                         const AbandonUncertainDocumentAgentResponse&) = default;
};
using DocumentAgentLoopAction =
    std::variant<BeginDocumentAgentRun, ResumeDocumentAgentRun, ResumeDocumentAgentRunWithGuidance,
                 AbandonUncertainDocumentAgentResponse>;

// Where one driver call left the run.
struct DocumentAgentStepResult {
  storage::TaskDetail task;  // the run's task, read after the runner stopped
  std::string run_id;        // a budget continuation's new run, not the action's
  core::AgentRunState run_state = core::AgentRunState::Preparing;
  std::uint32_t model_calls = 0;
  std::uint32_t tool_calls = 0;
  std::string outcome;  // "proposalReady", "answerReady", "completedNoChanges", "interrupted", ...
  friend bool operator==(const DocumentAgentStepResult&, const DocumentAgentStepResult&) = default;
};

// {"task":{..},"runId":..,"runState":..,"modelCalls":..,"toolCalls":..,"outcome":..}
std::string serialize_document_agent_step_result(const DocumentAgentStepResult& result);

// The outcome text of a runner outcome.
std::string_view document_loop_outcome_text(agent::DocumentLoopStepOutcome::Kind kind);

// What the driver runs with. The composition root binds these to the application: the model
// client of the signed-in account, the application's event bus, and a fresh connection to the
// active profile's database opened without the start-up recoveries (which would pause every
// running task).
struct DocumentAgentLoopServices {
  commands::AppState& state;
  agent::AgentModelClient& model;
  const core::Clock& clock;
  std::optional<AgentTaskEvents> events;  // none: progress is not reported
  std::function<commands::Result<storage::DocumentRepository>()> open_run_repository;
  // The client of one runner invocation, given the run's task and attempt (for recording the
  // route it takes) and the model route the task recorded for that attempt (none before the
  // attempt's first call), so that an attempt stays on the route it started on. Unset: `model`
  // serves every invocation.
  std::function<agent::AgentModelClient&(std::string_view task_id, std::int64_t attempt,
                                         const std::optional<storage::TaskModelRoute>&)>
      model_for_route;
};

// The driver. `overview` must carry the agent capabilities (DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE
// otherwise).
commands::Result<DocumentAgentStepResult> run_document_agent_loop(
    DocumentAgentLoopServices& services, const account::GatewayOverview& overview,
    const DocumentAgentLoopAction& action);

// The body of drive_document_agent_loop_v1: the overview is fetched for the signed-in account
// (its failure as the account error) and must carry agent capabilities before any task or run is
// read.
using FetchAgentOverview = std::function<account::AccountResult<account::GatewayOverview>()>;
commands::Result<DocumentAgentStepResult> drive_document_agent_loop_v1_body(
    DocumentAgentLoopServices& services, const FetchAgentOverview& fetch_overview,
    const DocumentAgentLoopAction& action);

// One runner invocation on the driver's connection: the task is read under "document
// repository" (released before the runner starts, so no model call holds it) for the route of
// the run's attempt, then the loop step runs until the runner stops, with coverage progress
// reported for the attempt. Runner errors are mapped.
commands::Result<agent::DocumentLoopStepOutcome> run_document_loop_once(
    DocumentAgentLoopServices& services, storage::DocumentRepository& repository,
    std::string_view run_id, std::string_view task_id, core::TaskEntryPoint entry_point,
    std::int64_t attempt);

// Fails the run when it is still active (preparing, modelWaiting, toolExecuting, finalizing),
// and its task with it; any other run is left as it is. The driver calls it when its own
// driving of a run ends in an error: resuming takes up interrupted runs only, so a run left
// active would keep its task running until the next start-up. Errors of its own are dropped.
void fail_document_agent_run_left_active(agent::RunnerContext& context, std::string_view run_id);

// Whether the service still covers a stored run's contract: the capability check of its
// protocol and tools (coverage when it offers "submit_fragment_maps"), and a service budget at
// least the contract's in all twelve limits.
commands::Result<void> check_run_contract_against_service(
    const account::GatewayAgentCapabilities& capabilities,
    const core::DocumentAgentRunContract& contract);

// A runner error as the user sees it: storage errors as storage maps them, stale resources,
// unclosed coverage and a spent coverage budget by their codes, anything else as
// DOCUMENT_AGENT_INTERNAL with a diagnostic (the error's detail is not kept).
commands::CommandError map_document_agent_runtime_error(
    const agent::DocumentAgentRunnerError& error);

// DOCUMENT_AGENT_RUNTIME_FAILED "文档 Agent Loop 无法继续；本地文档未被修改", no diagnostic.
commands::CommandError document_agent_runtime_failed_error();

// DOCUMENT_AGENT_INTERNAL with a diagnostic of component "document_agent_internal" and `reason`.
commands::CommandError document_agent_internal_error(std::string_view reason);

}  // namespace orbel::desktop::task_runtime
