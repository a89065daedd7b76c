#pragma once
// The blocking work of a task command: one job on the blocking pool that looks up the
// application state, takes an agent slot first when the command is gated (waiting while three
// are held), runs the command's work and gives the slot back, also when the work unwinds. A job
// that panicked, threw or never ran answers AGENT_RUNTIME_ERROR "Agent 执行线程暂时不可用，
// 请重试。" without a diagnostic; the caller waits for the job and never cancels it.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "command/app_state.hpp"
#include "command/command_error.hpp"

namespace orbel::shell {
class App;
}

namespace orbel::desktop::task_runtime {

enum class AgentGate : bool { NotTaken = false, Held = true };

using TaskJobWork = std::function<commands::Result<void>(commands::AppState& state)>;

commands::Result<void> run_task_job(shell::App& app, AgentGate gate, TaskJobWork work);

// The same job, not waited for: its outcome (AGENT_RUNTIME_ERROR for work that panicked or
// threw) goes to `done` on the job's thread, so no caller's thread is held while a task runs. A
// job the runtime drops unrun (at shut-down) never calls `done`; it only destroys it.
using TaskJobDone = std::function<void(commands::Result<void> outcome)>;
void spawn_task_job(shell::App& app, AgentGate gate, TaskJobWork work, TaskJobDone done);

template <class T, class F>
commands::Result<T> run_task_job_for(shell::App& app, AgentGate gate, F work) {
  // Shared with the job: the pool owns it while it runs, and a job dropped unrun drops it too.
  auto value = std::make_shared<std::optional<T>>();
  ORBEL_TRY(run_task_job(
      app, gate,
      [value, work = std::move(work)](commands::AppState& state) mutable -> commands::Result<void> {
        auto result = ORBEL_TRY(work(state));
        value->emplace(std::move(result));
        return {};
      }));
  return std::move(**value);
}

template <class T, class F, class Done>
void spawn_task_job_for(shell::App& app, AgentGate gate, F work, Done done) {
  auto value = std::make_shared<std::optional<T>>();
  spawn_task_job(
      app, gate,
      [value, work = std::move(work)](commands::AppState& state) mutable -> commands::Result<void> {
        auto result = ORBEL_TRY(work(state));
        value->emplace(std::move(result));
        return {};
      },
      [value, done = std::move(done)](commands::Result<void> outcome) mutable {
        if (!outcome) return done(commands::Result<T>(std::unexpected(std::move(outcome.error()))));
        done(commands::Result<T>(std::move(**value)));
      });
}

}  // namespace orbel::desktop::task_runtime
