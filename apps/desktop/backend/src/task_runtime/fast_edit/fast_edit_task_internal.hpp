#pragma once
// One attempt of a fast-edit task: one model call that rewrites or adds blocks of one output
// document under the task's frozen scope, ending with a pending proposal the user accepts or
// rejects. Called inside an agent runtime slot by the block, document and workspace start
// commands and by the scheduler's edit jobs, on a blocking-pool thread.
//
// Locks: "document repository" is held to begin the attempt and check the scope, released for
// retrieval and the model call, and held again from the second freshness check until the
// proposal or the failure is stored. The caller must not hold it.
//
// Once the attempt has begun, every failure is stored on the task (its message, with the
// diagnostic suffix when there is one) and the failed task's detail is answered, so no task is
// left running: only AGENT_ORGANIZATION_REQUIRED is answered as the error itself after it is
// stored (the front end then asks for an organization). Answered without touching the task:
// lock failures, storage failures of loading the task or beginning the attempt, and
// PERMISSION_DENIED for a task an external agent created.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agent/model/model_client_internal.hpp"
#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/storage/tasks/task_model_routes.hpp"
#include "task_runtime/gate/progress_events_internal.hpp"

namespace orbel::desktop::task_runtime {

// Builds the model client of the attempt about to begin, from the task, the attempt number and
// the model route the task already recorded for that attempt (none when it has none), so a route
// chosen for the attempt (a fallback to the user's own provider, say) stays in use and the route
// the client takes is recorded on that task. The composition root binds it to the account
// session and the active workspace profile. Made from a callable of (task id, attempt, route) or
// of (attempt, route), which is then not told the task.
class EditModelClientFactory {
 public:
  using Built = commands::Result<std::unique_ptr<agent::AgentModelClient>>;
  using Route = std::optional<storage::TaskModelRoute>;

  EditModelClientFactory() = default;
  template <class F>
  requires std::is_invocable_r_v<Built, F&, std::string_view, std::int64_t, const Route&>
  EditModelClientFactory(F build) : build_(std::move(build)) {}
  template <class F>
  requires(!std::is_invocable_r_v<Built, F&, std::string_view, std::int64_t, const Route&> &&
           std::is_invocable_r_v<Built, F&, std::int64_t, const Route&>)
      EditModelClientFactory(F build)
      : build_([build = std::move(build)](std::string_view, std::int64_t attempt,
                                          const Route& route) mutable {
          return build(attempt, route);
        }) {}

  Built operator()(std::string_view task_id, std::int64_t attempt, const Route& route) const {
    return build_(task_id, attempt, route);
  }
  Built operator()(std::int64_t attempt, const Route& route) const {
    return build_({}, attempt, route);
  }
  explicit operator bool() const { return static_cast<bool>(build_); }

 private:
  std::function<Built(std::string_view task_id, std::int64_t attempt, const Route& route)> build_;
};

// Runs the next attempt of fast-edit task `task_id`: reads the task once, announces it queued,
// builds its model client (for the route the task recorded for that attempt, if any) and runs
// `execute_task_attempt` without reading the task again for its origin, then announces
// awaitingReview or failed. `extra_text` is the optional new user turn; every caller leaves it
// absent.
commands::Result<storage::TaskDetail> run_edit_task(
    commands::AppState& state, const AgentTaskEvents& events,
    const EditModelClientFactory& build_model_client, std::string_view task_id,
    const std::optional<std::string>& extra_text = std::nullopt);

// The same from the task's `detail` as the caller last read it under "document repository" (a
// start command's: the task it just stored), which is then not read before the attempt begins.
// Reading it again would not make the attempt safer: the lock is released again to build the
// client, and `storage::begin_task_attempt` checks the task afresh inside its transaction.
commands::Result<storage::TaskDetail> run_edit_task(
    commands::AppState& state, const AgentTaskEvents& events,
    const EditModelClientFactory& build_model_client, storage::TaskDetail detail,
    const std::optional<std::string>& extra_text = std::nullopt);

// The attempt itself on `client`: begins it, checks the frozen scope against the workspace,
// retrieves source excerpts, calls the model, turns the output into operations, validates them
// against the current document and stores the pending proposal, or stores the failure. Answers
// the task after the attempt (awaiting review, or failed).
commands::Result<storage::TaskDetail> execute_task_attempt(
    commands::AppState& state, const AgentTaskEvents& events, agent::AgentModelClient& client,
    std::string_view task_id, const std::optional<std::string>& extra_text = std::nullopt);

// The first attempt of a task a start command just stored, run at once by `run`. An attempt that
// answers an error, throws or panics (answered AGENT_RUNTIME_ERROR) may have left its task
// running on a path that skipped recording the failure: the task is then failed with the
// error's message, so it does not stay running until a restart. Only attempt 1 is touched; a
// later attempt begun meanwhile is not this start's to fail.
commands::Result<storage::TaskDetail> run_first_attempt_of_new_task(
    commands::AppState& state, std::string_view task_id,
    const std::function<commands::Result<storage::TaskDetail>(std::string_view)>& run);

}  // namespace orbel::desktop::task_runtime
