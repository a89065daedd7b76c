/*
 * Checks the task state machine: which transitions each state accepts, what an accepted one does
 * to the record, and that a refused one leaves the record as it was. A table runs five transitions
 * from seven states, and the later tests cover field effects and the rules that depend on origin,
 * purpose and execution mode. Records are placed directly in a starting state by a helper, so no
 * test has to walk a task through earlier transitions.
 */
#include "orbel/core/agent/task_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace orbel::core {
namespace {

using S = TaskState;

Timestamp at(std::int64_t seconds) { return *Timestamp::from_unix(seconds, 0); }

// Fills the proposal, pause reason, error and completion time whatever the state, even where a
// real task would hardly have them. A transition that should clear a field then has something to
// clear, and one that should keep it can be seen to do so.
TaskRecord task_in(S status, std::int64_t attempt = 1) {
  TaskRecord task;
  task.task_id = "t1";
  task.status = status;
  task.attempt = attempt;
  task.current_proposal_id = "p1";
  task.pause_reason = "why";
  task.last_error = "boom";
  task.created_at = task.updated_at = at(100);
  task.completed_at = at(150);
  return task;
}

using Transition = std::function<std::expected<void, DomainError>(TaskRecord&)>;

// Works on its own copy, so a caller can pass the same record again. Returns the new state's name
// on success and the error text otherwise.
std::string outcome(TaskRecord task, const Transition& transition) {
  const TaskRecord before = task;
  auto result = transition(task);
  if (result) return std::string(task_state_debug_name(task.status));
  // Compares the whole record, so a transition must finish its checks before it writes the first
  // field.
  EXPECT_EQ(task, before) << "a refused transition changed the record";
  return result.error().to_string();
}

TEST(TaskStateMachine, WhichStatesEachTransitionAccepts) {
  const Transition running = [](TaskRecord& t) { return task_transition_running(t, at(200)); };
  const Transition queued = [](TaskRecord& t) { return task_transition_queued(t, at(200)); };
  const Transition accepted = [](TaskRecord& t) { return task_transition_completed(t, at(200)); };
  const Transition cancelled = [](TaskRecord& t) { return task_transition_cancelled(t, at(200)); };
  // Unlike the other four, this one takes no time and is told its target state.
  const Transition to_review = [](TaskRecord& t) {
    return task_transition_from_running(t, S::AwaitingReview);
  };
  auto refused = [](std::string from, std::string to) {
    return "invalid task transition from " + from + " to " + to;
  };
  // One row per starting state, holding the expected outcome of the five transitions in the order
  // of the fields. Cancelled accepts being cancelled again, while Completed refuses all five.
  const struct {
    S from;
    std::string running, queued, accepted, cancelled, to_review;
  } rows[] = {
      {S::Queued, "Running", refused("Queued", "Queued"), refused("Queued", "Completed"),
       "Cancelled", refused("Queued", "AwaitingReview")},
      {S::Running, refused("Running", "Running"), refused("Running", "Queued"),
       refused("Running", "Completed"), "Cancelled", "AwaitingReview"},
      {S::AwaitingReview, "Running", "Queued", "Completed", "Cancelled",
       refused("AwaitingReview", "AwaitingReview")},
      {S::Paused, "Running", "Queued", refused("Paused", "Completed"), "Cancelled",
       refused("Paused", "AwaitingReview")},
      {S::Completed, refused("Completed", "Running"), refused("Completed", "Queued"),
       refused("Completed", "Completed"), refused("Completed", "Cancelled"),
       refused("Completed", "AwaitingReview")},
      {S::Failed, "Running", "Queued", refused("Failed", "Completed"), "Cancelled",
       refused("Failed", "AwaitingReview")},
      {S::Cancelled, refused("Cancelled", "Running"), refused("Cancelled", "Queued"),
       refused("Cancelled", "Completed"), "Cancelled", refused("Cancelled", "AwaitingReview")},
  };
  for (const auto& row : rows) {
    const std::string name(task_state_debug_name(row.from));
    // task_in makes a fresh record for each call, so no outcome depends on the transition tried
    // before it.
    EXPECT_EQ(outcome(task_in(row.from), running), row.running) << name;
    EXPECT_EQ(outcome(task_in(row.from), queued), row.queued) << name;
    EXPECT_EQ(outcome(task_in(row.from), accepted), row.accepted) << name;
    EXPECT_EQ(outcome(task_in(row.from), cancelled), row.cancelled) << name;
    EXPECT_EQ(outcome(task_in(row.from), to_review), row.to_review) << name;
  }
}

TEST(TaskStateMachine, EffectsOnTheRecord) {
  // Starting a task again counts as a new attempt, here 2 to 3, and removes what the earlier
  // attempt left behind.
  TaskRecord begun = task_in(S::Failed, 2);
  ASSERT_TRUE(task_transition_running(begun, at(200)));
  EXPECT_EQ(begun.attempt, 3);
  EXPECT_FALSE(begun.current_proposal_id || begun.pause_reason || begun.last_error ||
               begun.completed_at);
  EXPECT_EQ(begun.updated_at, at(200));

  // The counter is at its largest value, so adding one would overflow. The refusal has its own
  // error kind and the task stays Queued.
  TaskRecord overflow = task_in(S::Queued, std::numeric_limits<std::int64_t>::max());
  auto refused = task_transition_running(overflow, at(200));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DomainError::Kind::TaskAttemptOverflow);
  EXPECT_EQ(overflow.status, S::Queued);

  TaskRecord cancelled = task_in(S::Paused);
  ASSERT_TRUE(task_transition_cancelled(cancelled, at(200)));
  // The last error survives cancelling, whereas starting and completing clear it.
  EXPECT_EQ(cancelled.last_error, "boom");
  EXPECT_FALSE(cancelled.current_proposal_id || cancelled.pause_reason);
  EXPECT_EQ(cancelled.completed_at, at(200));
  // The second call succeeds but does nothing, so the time stays 200 and not 300.
  ASSERT_TRUE(task_transition_cancelled(cancelled, at(300)));
  EXPECT_EQ(cancelled.updated_at, at(200)) << "cancelling again changes nothing";

  TaskRecord completed = task_in(S::AwaitingReview);
  ASSERT_TRUE(task_transition_completed(completed, at(200)));
  EXPECT_EQ(completed.completed_at, at(200));
  EXPECT_FALSE(completed.current_proposal_id || completed.pause_reason || completed.last_error);

  TaskRecord failed = task_in(S::Running);
  // Proposal p1 is still there, although starting, cancelling and completing all drop it.
  ASSERT_TRUE(task_transition_from_running(failed, S::Failed));
  EXPECT_EQ(failed.current_proposal_id, "p1") << "only the state changes";
}

TEST(TaskStateMachine, ExternalAgentTasksBeginOnce) {
  // Attempt 0 means not yet started, so the first start brings it to 1.
  TaskRecord task = task_in(S::Queued, 0);
  task.origin = TaskOriginExternalAgent{"i", "Agent"};
  ASSERT_TRUE(task_transition_running(task, at(200)));
  EXPECT_EQ(task.attempt, 1);
  for (S from : {S::Failed, S::Paused}) {
    // The state is set by hand because this test is about leaving Failed and Paused, not about
    // reaching them. The attempt stays at 1 from the start above.
    task.status = from;
    EXPECT_EQ(outcome(task, [](TaskRecord& t) { return task_transition_running(t, at(300)); }),
              std::string("invalid task transition from ") +
                  std::string(task_state_debug_name(from)) + " to ExternalAgentRetry");
    EXPECT_EQ(outcome(task, [](TaskRecord& t) { return task_transition_queued(t, at(300)); }),
              std::string("invalid task transition from ") +
                  std::string(task_state_debug_name(from)) + " to ExternalAgentRetry");
  }
  // This record keeps its default origin, and it may start again from Failed with one attempt
  // already made.
  TaskRecord gateway = task_in(S::Failed, 1);
  EXPECT_TRUE(task_transition_running(gateway, at(200)));
}

TEST(TaskStateMachine, PurposeAndModeRules) {
  // The table shows an ordinary completed task refusing to be queued. A conversation may be, and
  // it loses its completion time because it is open again.
  TaskRecord conversation = task_in(S::Completed);
  conversation.task_purpose = TaskPurpose::Conversation;
  ASSERT_TRUE(task_transition_queued(conversation, at(200)));
  EXPECT_FALSE(conversation.completed_at);

  // Finishing a conversation needs both the purpose and a suitable state. Here the purpose is
  // right and the state is wrong, and in the next case it is the other way round.
  TaskRecord reviewing = task_in(S::AwaitingReview);
  reviewing.task_purpose = TaskPurpose::Conversation;
  EXPECT_EQ(outcome(reviewing,
                    [](TaskRecord& t) { return task_transition_finish_conversation(t, at(1)); }),
            "invalid task transition from AwaitingReview to FinishConversation");
  TaskRecord edit = task_in(S::Running);
  EXPECT_EQ(
      outcome(edit, [](TaskRecord& t) { return task_transition_finish_conversation(t, at(1)); }),
      "invalid task transition from Running to FinishConversation");
  TaskRecord paused_conversation = task_in(S::Paused);
  paused_conversation.task_purpose = TaskPurpose::Conversation;
  ASSERT_TRUE(task_transition_finish_conversation(paused_conversation, at(200)));
  EXPECT_EQ(paused_conversation.status, S::Completed);

  // Continues the attempt under way instead of starting a new one, so the counter must not move.
  const Transition resume = [](TaskRecord& t) {
    return task_transition_resume_running_attempt(t, at(200));
  };
  TaskRecord fast_edit = task_in(S::Paused);
  EXPECT_EQ(outcome(fast_edit, resume),
            "invalid task transition from Paused to ResumeRunningAttempt");
  // With the mode right but the attempt at 0, there is no started attempt to resume.
  TaskRecord agent = task_in(S::Paused, 0);
  agent.execution_mode = TaskExecutionMode::DocumentLoopV1;
  EXPECT_EQ(outcome(agent, resume), "invalid task transition from Paused to ResumeRunningAttempt");
  agent.attempt = 4;
  ASSERT_TRUE(resume(agent));
  // Still 4, where an ordinary start would have made it 5.
  EXPECT_EQ(agent.attempt, 4);
  EXPECT_EQ(agent.status, S::Running);

  // The two records differ only in execution mode, which decides whether a running task may
  // complete without a proposal.
  TaskRecord agent_running = task_in(S::Running);
  agent_running.execution_mode = TaskExecutionMode::DocumentLoopV1;
  EXPECT_TRUE(task_transition_completed_without_proposal(agent_running, at(200)));
  TaskRecord fast_running = task_in(S::Running);
  EXPECT_FALSE(task_transition_completed_without_proposal(fast_running, at(200)));
}

}  // namespace
}  // namespace orbel::core
