/*
 * Moves a TaskRecord from one state to another, or refuses with an error that leaves the record
 * unchanged. Each transition checks the current status, and in places origin, purpose, execution
 * mode or attempt, before it writes anything. Two shared helpers then reset the fields that belong
 * to the previous attempt or result, so a restarted or completed task carries no stale proposal,
 * pause reason or error. The caller supplies the clock value where one is needed.
 */
#include "orbel/core/agent/task_state.hpp"

#include <limits>
#include <string>

namespace orbel::core {

namespace {

std::unexpected<DomainError> refuse(const TaskRecord& task, std::string_view to) {
  return std::unexpected(DomainError::invalid_task_transition(
      std::string(task_state_debug_name(task.status)), std::string(to)));
}

// Attempt 0 means not yet started, so an external task gets its first run; once attempt is 1, both
// running and queued are refused.
bool external_retry(const TaskRecord& task) {
  return is_external_agent_origin(task.origin) && task.attempt > 0;
}

// Leaves attempt alone, which lets a resume keep its number while a new run raises it first.
void clear_for_attempt(TaskRecord& task, TaskState status, Timestamp now) {
  task.status = status;
  task.current_proposal_id.reset();
  task.pause_reason.reset();
  task.last_error.reset();
  task.completed_at.reset();
  task.updated_at = now;
}

void complete(TaskRecord& task, Timestamp now) {
  task.status = TaskState::Completed;
  task.current_proposal_id.reset();
  task.pause_reason.reset();
  task.last_error.reset();
  task.updated_at = now;
  task.completed_at = now;
}

}  // namespace

std::expected<void, DomainError> task_transition_running(TaskRecord& task, Timestamp now) {
  if (external_retry(task)) return refuse(task, "ExternalAgentRetry");
  switch (task.status) {
    case TaskState::Queued:
    case TaskState::AwaitingReview:
    case TaskState::Paused:
    case TaskState::Failed:
      break;
    default:
      return refuse(task, "Running");
  }
  // Tested before the increment because signed overflow is undefined, and before any write so a
  // refusal changes nothing.
  if (task.attempt == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(DomainError::of(DomainError::Kind::TaskAttemptOverflow));
  }
  task.attempt += 1;
  clear_for_attempt(task, TaskState::Running, now);
  return {};
}

std::expected<void, DomainError> task_transition_queued(TaskRecord& task, Timestamp now) {
  if (external_retry(task)) return refuse(task, "ExternalAgentRetry");
  // A completed conversation can be queued again; a completed task of another purpose cannot.
  const bool allowed =
      task.status == TaskState::AwaitingReview || task.status == TaskState::Paused ||
      task.status == TaskState::Failed ||
      (task.status == TaskState::Completed && task.task_purpose == TaskPurpose::Conversation);
  if (!allowed) return refuse(task, "Queued");
  clear_for_attempt(task, TaskState::Queued, now);
  return {};
}

std::expected<void, DomainError> task_transition_resume_running_attempt(TaskRecord& task,
                                                                        Timestamp now) {
  // Continues the same attempt: a task paused in attempt 3 resumes as 3, where
  // task_transition_running would make it 4. The external retry check is not applied, since this
  // is no new attempt.
  if (task.execution_mode != TaskExecutionMode::DocumentLoopV1 ||
      task.status != TaskState::Paused || task.attempt <= 0) {
    return refuse(task, "ResumeRunningAttempt");
  }
  clear_for_attempt(task, TaskState::Running, now);
  return {};
}

std::expected<void, DomainError> task_transition_finish_conversation(TaskRecord& task,
                                                                     Timestamp now) {
  if (task.task_purpose != TaskPurpose::Conversation ||
      (task.status != TaskState::Running && task.status != TaskState::Paused)) {
    return refuse(task, "FinishConversation");
  }
  complete(task, now);
  return {};
}

std::expected<void, DomainError> task_transition_completed_without_proposal(TaskRecord& task,
                                                                            Timestamp now) {
  if (task.execution_mode != TaskExecutionMode::DocumentLoopV1 ||
      task.status != TaskState::Running) {
    return refuse(task, "CompletedWithoutProposal");
  }
  complete(task, now);
  return {};
}

std::expected<void, DomainError> task_transition_completed(TaskRecord& task, Timestamp now) {
  if (task.status != TaskState::AwaitingReview) return refuse(task, "Completed");
  complete(task, now);
  return {};
}

std::expected<void, DomainError> task_transition_cancelled(TaskRecord& task, Timestamp now) {
  if (task.status == TaskState::Completed) return refuse(task, "Cancelled");
  // Cancelling twice succeeds and keeps the first completed_at.
  if (task.status == TaskState::Cancelled) return {};
  // last_error is kept, so a failed task still shows its error after being cancelled.
  task.status = TaskState::Cancelled;
  task.current_proposal_id.reset();
  task.pause_reason.reset();
  task.updated_at = now;
  task.completed_at = now;
  return {};
}

// Changes status alone; timestamps, proposal, pause reason and error stay as they were.
std::expected<void, DomainError> task_transition_from_running(TaskRecord& task, TaskState target) {
  if (task.status != TaskState::Running) return refuse(task, task_state_debug_name(target));
  task.status = target;
  return {};
}

}  // namespace orbel::core
