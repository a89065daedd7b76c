#pragma once
// The agent task scheduler: discussion, intent, continued, retried and scope-answered tasks are
// stored queued by their command, announced with "agent-task-progress" (stage queued) and handed
// here with a job kind. One job runs one task once, in the background on the blocking pool,
// inside one slot of the agent runtime gate, and ends with "agent-task-updated" {taskId}. There
// is no queue of its own: the tasks table is the only record of what is queued, and a restart
// leaves queued tasks to storage's restart pause.
//
// The task runs themselves (read-only discussion, intent routing, fast edit) and the task variant
// of the workspace access helper are supplied by the composition root through
// `AgentTaskSchedulerState`, so that the job holds nothing but its order of steps.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "task_runtime/errors/task_errors_internal.hpp"

namespace orbel::shell {
class App;
}

namespace orbel::desktop::task_runtime {

inline constexpr std::string_view kAgentTaskUpdatedEvent = "agent-task-updated";

// Which run a queued task gets. A byte: 0 and 1 name their runs, any other value (the commands
// use 2) runs the fast edit.
enum class AgentTaskJobKind : std::uint8_t { Conversation = 0, Intent = 1, Edit = 2 };

// One task run: runs the task named by the id to its end (it takes "document repository" itself
// for each storage step and emits its own progress) and answers the task's detail.
using AgentTaskRun = std::function<commands::Result<storage::TaskDetail>(std::string_view)>;

// The runs a queued task may get, bound to the account session the access helper checked.
struct AgentTaskRuns {
  AgentTaskRun conversation;
  AgentTaskRun intent;
  AgentTaskRun edit;
};

// Loads the task under "document repository" and releases the lock; a task that is no longer
// queued (cancelled while it waited, say) is answered unchanged and nothing runs; otherwise the
// run of `kind` runs it and its answer is the result. A storage failure goes through
// `map_storage_error`. The caller must not hold "document repository".
commands::Result<storage::TaskDetail> run_queued_task(commands::AppState& state,
                                                      const AgentTaskRuns& runs,
                                                      std::string_view task_id,
                                                      AgentTaskJobKind kind);

// The body the access helper runs: it receives the task runs bound to the checked session.
using QueuedTaskBody =
    std::function<commands::Result<storage::TaskDetail>(const AgentTaskRuns& runs)>;

// The scheduler's instance of the task variant of the workspace access helper: checks the
// signed-in account and that the active workspace is still its unlocked account workspace,
// holds "workspace profile transition" for reading while `body` runs and answers its result;
// otherwise answers its refusal (account kinds already turned into their command errors) without
// calling `body`.
using AgentTaskWorkspaceAccess = std::function<commands::Result<storage::TaskDetail>(
    commands::AppState& state, const QueuedTaskBody& body)>;

// Managed state of the application, registered by the composition root.
struct AgentTaskSchedulerState {
  AgentTaskWorkspaceAccess with_active_workspace;
};

// What one job owns.
struct AgentTaskSchedulerJob {
  shell::App* app = nullptr;  // finds AppState and the scheduler state, emits the event
  std::string task_id;
  AgentTaskJobKind kind = AgentTaskJobKind::Edit;
};

// {"taskId":...}
std::string serialize_agent_task_updated(std::string_view task_id);

// The job body, in this order:
// 1. take a gate slot (waiting while three are held);
// 2. with the slot, run `run_queued_task` inside the access helper; give the slot back;
// 3. when 1 or 2 failed (the gate's or the helper's refusal, the run's error, or a run that
//    threw or panicked, which counts as AGENT_RUNTIME_ERROR): record a background diagnostic
//    "agent_task_scheduler" / "background_task_failed", then under "document repository" fail
//    the task if it is still queued, with "Agent 执行线程暂时不可用，请重试。"; after a run that
//    threw, a task it left running is failed the same way, so it does not stay running until a
//    restart. Errors of this step are dropped;
// 4. always emit "agent-task-updated" (a failed emission is dropped).
// A task that left queued before the slot was taken is not run and gets no diagnostic.
void run_agent_task_scheduler(AgentTaskSchedulerJob job);

// Hands one job to the application's blocking pool and returns at once; nobody waits for it.
// `app` must outlive the job (the runtime finishes its running jobs before the app ends).
void spawn_agent_task_scheduler(shell::App& app, std::string task_id, AgentTaskJobKind kind);

}  // namespace orbel::desktop::task_runtime
