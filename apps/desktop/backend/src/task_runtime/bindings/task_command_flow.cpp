#include "task_runtime/bindings/task_command_flow_internal.hpp"

#include "orbel/shell/app.hpp"
#include "task_runtime/errors/task_errors_internal.hpp"
#include "task_runtime/gate/agent_runtime_gate_internal.hpp"

namespace orbel::desktop::task_runtime {

namespace {

commands::Result<void> run_in_job(shell::App& app, AgentGate gate, const TaskJobWork& work) {
  auto* state = app.try_state<commands::AppState>();
  if (state == nullptr) return std::unexpected(agent_runtime_error());
  std::optional<AgentRuntimeSlot> slot;
  if (gate == AgentGate::Held) {
    auto taken = ORBEL_TRY(lock_agent_runtime(*state));
    slot.emplace(std::move(taken));
  }
  // The slot goes back when this returns or unwinds, after the access helper let go.
  return work(*state);
}

}  // namespace

commands::Result<void> run_task_job(shell::App& app, AgentGate gate, TaskJobWork work) {
  auto job = app.runtime().spawn_blocking(
      [&app, gate, work = std::move(work)]() { return run_in_job(app, gate, work); });
  auto done = job.wait();
  if (!done) return std::unexpected(agent_runtime_error());
  return std::move(*done);
}

void spawn_task_job(shell::App& app, AgentGate gate, TaskJobWork work, TaskJobDone done) {
  (void)app.runtime().spawn_blocking(
      [&app, gate, work = std::move(work), done = std::move(done)]() {
        commands::Result<void> outcome;
        try {
          outcome = run_in_job(app, gate, work);
        } catch (...) {
          // A panic was reported by the panic hook where it happened; the caller learns only that
          // the run is unavailable.
          outcome = std::unexpected(agent_runtime_error());
        }
        done(std::move(outcome));
      });
}

}  // namespace orbel::desktop::task_runtime
