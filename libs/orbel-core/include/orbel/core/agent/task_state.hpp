#pragma once
// The task state machine: the transitions of a `TaskRecord` between its seven states.
//
// Each operation checks the record's state (and, where said, its purpose, mode, origin and
// attempt), changes it in place and answers nothing, or refuses with InvalidTaskTransition
// {from: the debug name of the current state, to: the operation's text} and leaves the record
// as it was. Clearing a member means making it absent.
//
// The external-agent rule comes before the state: a task whose origin is an external agent and
// whose attempt is above 0 can neither begin nor be queued again ("to" "ExternalAgentRetry").

#include <expected>

#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/domain_error.hpp"

namespace orbel::core {

// Begin an attempt: from queued, awaiting review, paused or failed; attempt + 1
// (TaskAttemptOverflow at the largest value); running; current proposal, pause reason, last
// error and completion time cleared; updated_at = now. Refused: "Running".
std::expected<void, DomainError> task_transition_running(TaskRecord& task, Timestamp now);

// Queue a new attempt: from awaiting review, paused or failed, or completed for a conversation;
// queued; the same four members cleared; updated_at = now; attempt unchanged. Refused: "Queued".
std::expected<void, DomainError> task_transition_queued(TaskRecord& task, Timestamp now);

// Resume the running attempt of a paused Document Agent task whose attempt is above 0: running,
// the same four members cleared, updated_at = now. Refused: "ResumeRunningAttempt".
std::expected<void, DomainError> task_transition_resume_running_attempt(TaskRecord& task,
                                                                        Timestamp now);

// A running or paused conversation completes: current proposal, pause reason and last error
// cleared, updated_at = completed_at = now. Refused: "FinishConversation".
std::expected<void, DomainError> task_transition_finish_conversation(TaskRecord& task,
                                                                     Timestamp now);

// A running Document Agent task completes without a proposal (the same effect). Refused:
// "CompletedWithoutProposal".
std::expected<void, DomainError> task_transition_completed_without_proposal(TaskRecord& task,
                                                                            Timestamp now);

// The proposal of a task awaiting review was accepted (the same effect). Refused: "Completed".
std::expected<void, DomainError> task_transition_completed(TaskRecord& task, Timestamp now);

// Any state but completed becomes cancelled: current proposal and pause reason cleared, last
// error kept, updated_at = completed_at = now. A cancelled task is left as it is. Refused (from
// "Completed"): "Cancelled".
std::expected<void, DomainError> task_transition_cancelled(TaskRecord& task, Timestamp now);

// A running task takes `target` as its state and nothing else changes; the storage operations
// that use it set the other members. Refused: the target's debug name.
std::expected<void, DomainError> task_transition_from_running(TaskRecord& task, TaskState target);

}  // namespace orbel::core
