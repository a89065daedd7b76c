#include "task_runtime/scheduler/agent_task_scheduler.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "diagnostics/recording.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "task_runtime/gate/agent_runtime_gate_internal.hpp"

namespace orbel::desktop::task_runtime {

namespace {

using commands::CommandError;
using commands::Result;
using storage::TaskDetail;

const AgentTaskRun& run_of(const AgentTaskRuns& runs, AgentTaskJobKind kind) {
  switch (static_cast<std::uint8_t>(kind)) {
    case 0:
      return runs.conversation;
    case 1:
      return runs.intent;
    default:
      return runs.edit;
  }
}

// What the slot's stretch of a job ended with. A run that throws or panics ends there as
// AGENT_RUNTIME_ERROR, so the job still fails its task and announces it.
struct JobOutcome {
  std::optional<CommandError> error;
  bool run_threw = false;
};

JobOutcome run_in_slot(commands::AppState& state, const AgentTaskSchedulerState& scheduler,
                       const AgentTaskSchedulerJob& job) {
  auto slot = lock_agent_runtime(state);
  if (!slot) return {std::move(slot.error()), false};
  JobOutcome outcome;
  try {
    auto result = scheduler.with_active_workspace(state, [&](const AgentTaskRuns& runs) {
      return run_queued_task(state, runs, job.task_id, job.kind);
    });
    if (!result) outcome.error = std::move(result.error());
  } catch (const orbel::Panic&) {
    outcome = {agent_runtime_error(), true};
  } catch (const std::exception&) {
    outcome = {agent_runtime_error(), true};
  }
  slot->release();
  return outcome;
}

// Runs with no slot and no helper lock held: only "document repository", briefly. Every error is
// dropped; a task that left queued is changed only when the run threw before settling it.
void fail_scheduled_task(commands::AppState& state, const std::string& task_id, bool run_threw) {
  auto repository = commands::lock_state_mutex(state.document_repository);
  if (!repository) return;
  auto detail = storage::fail_task_before_attempt(**repository, task_id,
                                                  std::string(kAgentRuntimeUnavailableMessage));
  if (run_threw && detail && detail->task.status == core::TaskState::Running) {
    (void)storage::fail_task(**repository, task_id, std::string(kAgentRuntimeUnavailableMessage));
  }
}

}  // namespace

Result<TaskDetail> run_queued_task(commands::AppState& state, const AgentTaskRuns& runs,
                                   std::string_view task_id, AgentTaskJobKind kind) {
  TaskDetail detail;
  {
    auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
    auto loaded =
        ORBEL_TRY_AS(storage::get_task_detail(*repository, task_id), commands::map_storage_error);
    detail = std::move(loaded);
  }
  if (detail.task.status != core::TaskState::Queued) return detail;
  const AgentTaskRun& run = run_of(runs, kind);
  if (!run) return std::unexpected(agent_runtime_error());
  return run(task_id);
}

std::string serialize_agent_task_updated(std::string_view task_id) {
  std::string out = "{\"taskId\":";
  core::write_json_string(out, task_id);
  out += '}';
  return out;
}

void run_agent_task_scheduler(AgentTaskSchedulerJob job) {
  shell::App& app = *job.app;
  auto* state = app.try_state<commands::AppState>();
  const auto* scheduler = app.try_state<AgentTaskSchedulerState>();
  JobOutcome outcome;
  if (state == nullptr || scheduler == nullptr || !scheduler->with_active_workspace) {
    outcome.error = agent_runtime_error();
  } else {
    outcome = run_in_slot(*state, *scheduler, job);
  }
  if (outcome.error) {
    (void)diagnostics::record_background_diagnostic("agent_task_scheduler",
                                                    "background_task_failed");
    if (state != nullptr) fail_scheduled_task(*state, job.task_id, outcome.run_threw);
  }
  (void)app.events().emit(kAgentTaskUpdatedEvent, serialize_agent_task_updated(job.task_id));
}

void spawn_agent_task_scheduler(shell::App& app, std::string task_id, AgentTaskJobKind kind) {
  // The completion handle is dropped: the outcome reaches the front end through the event and
  // the stored task only.
  (void)app.runtime().spawn_blocking(
      [job = AgentTaskSchedulerJob{&app, std::move(task_id), kind}]() mutable {
        run_agent_task_scheduler(std::move(job));
      });
}

}  // namespace orbel::desktop::task_runtime
