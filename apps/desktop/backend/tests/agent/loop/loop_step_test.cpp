/*
 * Tests how the document loop advances, stops and settles a stored agent run. The first tests feed
 * hand-built runs straight to the active-time rule. The others create a LoopFixture, bring its run
 * to a chosen state and then call a settling function or one loop step, with a ScriptedModelClient
 * supplying replies and a RecordingSink counting stop queries. They check both the returned
 * outcome or error and what storage holds afterwards, since a later step continues from the stored
 * run. Where a step must change nothing, the whole stored run is compared with a copy taken before
 * it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/loop/loop_test_support.hpp"
#include "orbel/storage/tasks/task_detail.hpp"

namespace orbel::desktop::agent::testing {
namespace {

using core::AgentRunState;
using core::JsonObject;
using core::JsonValue;
using storage::AgentRunEventType;
using Outcome = DocumentLoopStepOutcome::Kind;

// Stands in for a request hash where prepared_call expects 64 hex digits; the tests need its
// shape, not a real digest.
const std::string kHashA(64, 'a');
constexpr std::int64_t kMinute = 60'000;

// A failed read gives "unreadable" and a task without an error gives "", so a broken lookup can't
// pass for a task with no error.
std::string task_last_error(LoopFixture& f) {
  auto detail = storage::get_task_detail(f.repository(), "t1");
  if (!detail) return "unreadable";
  return detail->task.last_error.value_or("");
}

// --- Active time -----------------------------------------------------------------------------

core::Timestamp minute(double m) {
  // Takes fractions and negative values: minute(0.5) is 30,000 ms after the fixed start and
  // minute(-5) is five minutes before it. The cast drops any part of a millisecond.
  return *core::Timestamp::from_unix_millis(1'700'000'000'000 +
                                            static_cast<std::int64_t>(m * kMinute));
}

struct TimedEvent {
  AgentRunEventType type;
  JsonValue payload;
  double at;  // minutes after the start
};

// The active milliseconds the rule counts for these events at `now`: the largest budget that
// is already exhausted (a budget of 0 always is).
std::uint64_t active_ms(const std::vector<TimedEvent>& events, AgentRunState state, double now) {
  // Just the start time, state, events and budget are filled in; the rest of the stored run keeps
  // its defaults.
  storage::StoredAgentRun stored;
  stored.run.started_at = minute(0);
  stored.run.state = state;
  for (const TimedEvent& e : events) {
    storage::AgentRunEvent event;
    event.event_type = e.type;
    event.payload = e.payload;
    event.created_at = minute(e.at);
    stored.events.push_back(event);
  }
  std::uint64_t low = 0;
  // The upper bound is one day in milliseconds, so a case must stay below 24 active hours; beyond
  // that the search would stop at the bound and report too little.
  std::uint64_t high = 24 * 60 * kMinute;
  // Binary search for the smallest budget that is not yet exhausted. It relies on the answer
  // flipping once: with 6 active minutes, budgets up to 360,000 ms are exhausted and larger ones
  // are not, so low ends at 360,001.
  while (low < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    stored.run.contract.budget.max_active_ms = mid;
    if (run_active_time_exhausted(stored, minute(now))) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  // Steps back from the first unexhausted budget to the last exhausted one. Budget 0 counts as
  // exhausted, so low is at least 1 here; otherwise the unsigned subtraction would wrap to a huge
  // number.
  return low - 1;
}

TEST(ActiveTimeTest, OnlyTheRunsActiveStretchesCount) {
  const JsonValue pause(JsonObject{{"interruptionReason", "manual_pause"}});
  const JsonValue resumed(JsonObject{{"resumed", true}});
  const JsonValue identity(JsonObject{{"modelCallId", "k"}});
  struct Case {
    const char* name;
    std::vector<TimedEvent> events;
    AgentRunState state;
    double now;
    double active_minutes;
  };
  // Expected minutes are sums of open stretches. Paused at 5 and resumed at 60 gives 0 to 5 plus
  // 60 to 61, so 6. The uncertain call gives 0 to 2 plus 10 to 13, so 5. The failed run reopens at
  // 7, but that is also its last event, so just the first 3 minutes count although now is 100.
  const std::vector<Case> cases = {
      {"no interruption: the whole life since the start",
       {{AgentRunEventType::RunCreated, nullptr, 0}, {AgentRunEventType::StateChanged, nullptr, 1}},
       AgentRunState::ModelWaiting,
       30,
       30},
      {"paused at 5, resumed at 60, now at 61",
       {{AgentRunEventType::StateChanged, pause, 5},
        {AgentRunEventType::StateChanged, resumed, 60}},
       AgentRunState::ModelWaiting,
       61,
       6},
      {"an uncertain call closes, its abandonment reopens",
       {{AgentRunEventType::ModelCallUncertain, identity, 2},
        {AgentRunEventType::UncertainResponseAbandoned, nullptr, 10}},
       AgentRunState::ModelWaiting,
       13,
       5},
      {"a resume while a segment is open does not restart it",
       {{AgentRunEventType::StateChanged, resumed, 4}},
       AgentRunState::ToolExecuting,
       9,
       9},
      {"an ended run does not count the time since its last event",
       {{AgentRunEventType::StateChanged, pause, 3}, {AgentRunEventType::StateChanged, resumed, 7}},
       AgentRunState::Failed,
       100,
       3},
      {"a reason that is not a string closes nothing",
       {{AgentRunEventType::StateChanged, JsonValue(JsonObject{{"interruptionReason", 1}}), 3}},
       AgentRunState::ModelWaiting,
       8,
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(active_ms(c.events, c.state, c.now),
              static_cast<std::uint64_t>(c.active_minutes * kMinute));
  }
}

TEST(ActiveTimeTest, ABudgetEqualToTheActiveTimeIsExhausted) {
  storage::StoredAgentRun stored;
  stored.run.started_at = minute(0);
  stored.run.state = AgentRunState::ModelWaiting;
  stored.run.contract.budget.max_active_ms = 10 * kMinute;
  EXPECT_TRUE(run_active_time_exhausted(stored, minute(10)));
  // One million nanoseconds is one millisecond, so this probes 599,999 ms against a budget of
  // 600,000 and pins the boundary from below.
  EXPECT_FALSE(run_active_time_exhausted(stored, *minute(10).add_nanos(-1'000'000)));
  // A clock behind the start counts nothing.
  EXPECT_FALSE(run_active_time_exhausted(stored, minute(-5)));
}

// --- Budget exhaustion and failure -----------------------------------------------------------

TEST(LoopSettlementTest, BudgetExhaustionGivesUpAPreparedCallButNotADispatchedOne) {
  {
    SCOPED_TRACE("no prepared call");
    LoopFixture f;
    const storage::StoredAgentRun stored = f.enter_model_waiting();
    auto outcome = exhaust_document_loop_budget(f.context(), stored, f.first_checkpoint());
    ASSERT_TRUE(outcome) << outcome.error().detail;
    EXPECT_EQ(outcome->kind, Outcome::BudgetExhausted);
    EXPECT_EQ(outcome->run_id, "run-1");
    const storage::StoredAgentRun after = f.stored();
    EXPECT_EQ(after.run.state, AgentRunState::BudgetExhausted);
    EXPECT_EQ(after.events.back().event_type, AgentRunEventType::StateChanged);
    // With no prepared call to give up, the state change carries a null payload; the next block
    // shows what is added when there is one.
    EXPECT_TRUE(after.events.back().payload.is_null());
  }
  {
    SCOPED_TRACE("prepared, not dispatched");
    LoopFixture f;
    const storage::StoredAgentRun stored = f.prepared_call(kHashA, false);
    auto outcome = exhaust_document_loop_budget(f.context(), stored, f.first_checkpoint());
    ASSERT_TRUE(outcome) << outcome.error().detail;
    // The event must carry the full identity of the abandoned call plus the flag, so the expected
    // value is built from the checkpoint as it was before the settlement.
    JsonValue expected = model_call_event_payload(*stored.checkpoint.prepared_model_call);
    expected.as_object().insert_or_assign("preparedCallAbandoned", true);
    EXPECT_EQ(f.stored().events.back().payload, expected);
    EXPECT_EQ(f.stored().run.state, AgentRunState::BudgetExhausted);
  }
  {
    SCOPED_TRACE("dispatched");
    LoopFixture f;
    const storage::StoredAgentRun stored = f.prepared_call(kHashA, true);
    EXPECT_EQ(kind_of(exhaust_document_loop_budget(f.context(), stored, f.first_checkpoint())),
              "RunTransitionRefused");
    // A refusal must leave no trace: state, events and checkpoint all still equal the run as it
    // was dispatched.
    EXPECT_EQ(f.stored(), stored);
  }
}

TEST(LoopSettlementTest, FailingARunLeavesTheGivenReasonOnTheTask) {
  {
    SCOPED_TRACE("without a reason");
    LoopFixture f;
    const storage::StoredAgentRun stored = f.enter_model_waiting();
    auto failed = fail_document_loop_run(f.context(), stored, f.first_checkpoint(), std::nullopt);
    ASSERT_TRUE(failed) << failed.error().detail;
    EXPECT_EQ((*failed)->run.state, AgentRunState::Failed);
    EXPECT_TRUE((*failed)->events.back().payload.is_null());
  }
  {
    SCOPED_TRACE("a prepared call and a BYOK reason");
    LoopFixture f;
    const storage::StoredAgentRun stored = f.prepared_call(kHashA, false);
    auto failed = fail_document_loop_run(f.context(), stored, f.first_checkpoint(),
                                         storage::TaskFailureReason::ByokRateLimited);
    ASSERT_TRUE(failed) << detail_of(failed);
    EXPECT_EQ((*failed)->run.state, AgentRunState::Failed);
    // The reason enum reaches the task as its text code, while the abandoned call is noted
    // separately in the run's last event.
    EXPECT_EQ(task_last_error(f), "BYOK_RATE_LIMITED");
    const JsonObject* payload = (*failed)->events.back().payload.if_object();
    ASSERT_NE(payload, nullptr);
    EXPECT_TRUE(payload->contains("preparedCallAbandoned"));
  }
  {
    SCOPED_TRACE("an ended run");
    LoopFixture f;
    const storage::StoredAgentRun stored = f.enter_model_waiting();
    ASSERT_TRUE(fail_document_loop_run(f.context(), stored, f.first_checkpoint(), std::nullopt));
    // Reads the run again after it failed, so the second attempt is refused for a current, ended
    // run and not for an outdated copy.
    const storage::StoredAgentRun ended = f.stored();
    EXPECT_EQ(
        kind_of(fail_document_loop_run(f.context(), ended, f.first_checkpoint(), std::nullopt)),
        "RunTransitionRefused");
  }
}

// --- The step ----------------------------------------------------------------------------------

const std::string kFinish =
    tool_turn_reply({{"call-9", "finish_without_changes",
                      R"({"reason":"already tidy","status":"no_changes_needed"})"}});

// The run is passed by its id alone, so each call starts from what storage holds. Calling it twice
// therefore acts like resuming the run.
RunnerResult<DocumentLoopStepOutcome> step(LoopFixture& f, AgentModelClient& model,
                                           DocumentLoopProgressSink& sink) {
  return run_document_agent_loop_step(f.context(), "run-1", model, sink);
}

TEST(LoopStepTest, AFreshRunRunsItsTurnsUntilTheModelFinishes) {
  LoopFixture f;
  ScriptedModelClient model;
  model.reply(read_draft_reply());
  model.reply(kFinish);
  RecordingSink sink;
  auto outcome = step(f, model, sink);
  ASSERT_TRUE(outcome) << detail_of(outcome);
  EXPECT_EQ(outcome->kind, Outcome::NoChangesNeeded);
  EXPECT_EQ(outcome->run_id, "run-1");
  EXPECT_EQ(outcome->reason, "already tidy");
  EXPECT_EQ(model.calls.size(), 2u);
  // Both scripted replies were used up, so the second step below has no answer left to draw on.
  EXPECT_TRUE(model.answers.empty());
  const storage::StoredAgentRun after = f.stored();
  EXPECT_EQ(after.run.state, AgentRunState::CompletedNoChange);
  EXPECT_EQ(after.run.model_turns, 2u);
  // The finishing call counts as a tool call too: one read_draft plus one finish_without_changes
  // makes 2.
  EXPECT_EQ(after.run.tool_calls, 2u);
  EXPECT_GT(sink.asks, 0);

  // The settled run answers again from storage, without a model call or a write.
  const std::size_t events = after.events.size();
  auto again = step(f, model, sink);
  ASSERT_TRUE(again) << detail_of(again);
  EXPECT_EQ(*again, *outcome);
  EXPECT_EQ(f.event_count(), events);
}

// The model rewrites d1-b0 in the draft, then submits the proposal.
void script_proposal(LoopFixture& f, ScriptedModelClient& model) {
  // The patch has to quote the draft's current revision and the block's current hash, so both are
  // read from the fixture instead of being written as constants.
  auto state = core::read_checkpoint_tool_state(f.first_checkpoint());
  // The first block is the one block in the fixture task's write scope, so the patch has to target
  // it.
  const core::Block& first = f.document().blocks[0];
  model.reply(
      tool_turn_reply({{"call-1", "apply_draft_patch",
                        R"({"draftRevision":)" + std::to_string(state->draft.revision) +
                            R"(,"operations":[{"operation":"replace_block","blockId":")" +
                            first.id + R"(","expectedHash":")" + first.content_hash +
                            R"(","kind":"paragraph","markdown":"Tidied.","properties":{}}]})"}}));
  model.reply(
      tool_turn_reply({{"call-2", "submit_proposal", R"({"summary":"tidied","citationIds":[]})"}}));
}

TEST(LoopStepTest, AProposalWaitsInFinalizingUntilItsDocumentChanges) {
  LoopFixture f;
  ScriptedModelClient model;
  script_proposal(f, model);
  RecordingSink sink;
  auto outcome = step(f, model, sink);
  ASSERT_TRUE(outcome) << detail_of(outcome);
  ASSERT_EQ(outcome->kind, Outcome::ProposalReady);
  ASSERT_TRUE(outcome->terminal);
  EXPECT_EQ(f.stored().run.state, AgentRunState::Finalizing);

  // Finalizing is still active: a changed document settles it as stale, not as ready.
  f.edit_document();
  // The edit raises just the document's revision and leaves its blocks alone, so the revision by
  // itself is enough to make the proposal stale. No scripted reply is left, so this result comes
  // from the checks and not from a model turn.
  EXPECT_EQ(kind_of(step(f, model, sink)), "ResourceStale");
  EXPECT_EQ(f.stored().run.state, AgentRunState::Failed);
  EXPECT_EQ(task_last_error(f), "DOCUMENT_AGENT_RESOURCE_STALE");
}

TEST(LoopStepTest, AnInterruptedRunAnswersWithoutChecksStopQueriesOrWrites) {
  LoopFixture f;
  const storage::StoredAgentRun dispatched = f.prepared_call(std::string(64, 'a'), true);
  ASSERT_TRUE(interrupt_uncertain_model_call(f.context(), dispatched, f.first_checkpoint(),
                                             *dispatched.checkpoint.prepared_model_call));
  f.edit_document();  // a context check would now find the run stale
  // Taken after the interruption and the edit, so the comparison at the end covers just what the
  // step itself does.
  const storage::StoredAgentRun before = f.stored();
  ScriptedModelClient model;
  RecordingSink sink;
  auto outcome = step(f, model, sink);
  ASSERT_TRUE(outcome) << detail_of(outcome);
  EXPECT_EQ(outcome->kind, Outcome::Interrupted);
  EXPECT_EQ(outcome->interruption, core::AgentRunInterruptionReason::ModelCallUncertain);
  EXPECT_EQ(sink.asks, 0);
  EXPECT_EQ(f.stored(), before);
}

TEST(LoopStepTest, TheChecksBeforeEachActionSettleTheRun) {
  struct Case {
    const char* name;
    std::function<void(LoopFixture&, RecordingSink&)> arrange;
    const char* result;  // an outcome kind or an error kind
    AgentRunState state;
  };
  // With stop_after at 0 the very first query answers true, since 1 ask is more than 0. The time
  // cases advance the clock by exactly the budget, 600,000 ms times 1,000,000 ns or ten minutes,
  // which suffices because a budget equal to the active time is exhausted.
  const std::vector<Case> cases = {
      {"stop requested", [](LoopFixture&, RecordingSink& sink) { sink.stop_after = 0; },
       "Cancelled", AgentRunState::Cancelled},
      {"three failed tool calls in a row",
       [](LoopFixture& f, RecordingSink&) {
         core::DocumentAgentRuntimeCheckpoint checkpoint = f.first_checkpoint();
         checkpoint.consecutive_tool_failures = 3;
         f.set_runtime(checkpoint);
       },
       "Failed", AgentRunState::Failed},
      {"active time used up",
       [](LoopFixture& f, RecordingSink&) {
         f.enter_model_waiting();
         f.clock().advance(static_cast<std::int64_t>(f.budget().max_active_ms) * 1'000'000);
       },
       "BudgetExhausted", AgentRunState::BudgetExhausted},
      // The run model has no step from preparing to budgetExhausted: the run passes through
      // modelWaiting.
      {"active time used up while preparing",
       [](LoopFixture& f, RecordingSink&) {
         f.clock().advance(static_cast<std::int64_t>(f.budget().max_active_ms) * 1'000'000);
       },
       "BudgetExhausted", AgentRunState::BudgetExhausted},
      {"document edited", [](LoopFixture& f, RecordingSink&) { f.edit_document(); },
       "ResourceStale", AgentRunState::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    RecordingSink sink;
    c.arrange(f, sink);
    ScriptedModelClient model;
    auto outcome = step(f, model, sink);
    // Folds success and failure into one name, so a single table column can expect an outcome such
    // as "Cancelled" or an error such as "ResourceStale".
    const std::string result =
        outcome ? std::string(loop_outcome_kind_name(outcome->kind)) : kind_of(outcome);
    EXPECT_EQ(result, c.result) << detail_of(outcome);
    // Each case must settle before a request goes out; the model has no scripted reply to give.
    EXPECT_TRUE(model.calls.empty());
    EXPECT_EQ(f.stored().run.state, c.state);
  }
}

TEST(LoopStepTest, TheTurnLimitStopsTheNextCallButNotTheRecordedTurnsTools) {
  core::DocumentAgentBudget budget = loop_test_budget();
  budget.max_model_turns = 1;
  {
    SCOPED_TRACE("the last turn's tools still run");
    LoopFixture f(budget);
    ScriptedModelClient model;
    model.reply(read_draft_reply());
    RecordingSink sink;
    auto outcome = step(f, model, sink);
    ASSERT_TRUE(outcome) << detail_of(outcome);
    EXPECT_EQ(outcome->kind, Outcome::BudgetExhausted);
    EXPECT_EQ(model.calls.size(), 1u);
    // The one allowed turn was already recorded, so its read_draft still runs and is counted; the
    // budget outcome comes when a second turn would be needed.
    EXPECT_EQ(f.stored().run.tool_calls, 1u);
  }
}

TEST(LoopStepTest, AModelWaitingTurnWithAResultAlreadyIsABrokenRun) {
  LoopFixture f;
  ScriptedModelClient model;
  model.reply(read_draft_reply());
  f.enter_model_waiting();
  core::DocumentAgentRuntimeCheckpoint checkpoint = f.first_checkpoint();
  // Runs the model call alone, without the tools that follow it. It updates the local checkpoint,
  // whose pending exchange the next line then edits.
  ASSERT_TRUE(run_model_call(f.context(), f.stored(), checkpoint, model));
  // Fills in a tool result by hand while the run's state stays modelWaiting, a combination the
  // step has to reject.
  checkpoint.pending_exchange->results[0] = R"({"ok":true,"result":{}})";
  f.set_runtime(checkpoint);
  const storage::StoredAgentRun before = f.stored();
  RecordingSink sink;
  EXPECT_EQ(kind_of(step(f, model, sink)), "RuntimeInvariant");
  EXPECT_EQ(f.stored(), before);
}

// A crash between the dispatch and the reply leaves the prepared identity at modelTurns, the
// scheduled coverage phase still naming that call. The next step must take the uncertain path,
// not refuse the checkpoint.
TEST(LoopStepTest, ACrashBetweenDispatchAndReplyResumesAsAnUncertainCall) {
  // With a limit of 1 the dispatched call has already used the last turn. The step must still
  // report the uncertain call, not an exhausted budget, so both limits expect the same outcome.
  for (const std::uint32_t max_turns : {8u, 1u}) {
    SCOPED_TRACE(max_turns == 1 ? "the run's last turn" : "a turn with more to come");
    core::DocumentAgentBudget budget = loop_test_budget();
    budget.max_model_turns = max_turns;
    LoopFixture f(budget);
    f.enter_model_waiting();
    core::DocumentAgentRuntimeCheckpoint checkpoint = f.first_checkpoint();
    // The scheduled phase carries turn number 1, matching the model_turns value of 1 asserted
    // after the dispatch.
    checkpoint.coverage_runtime = core::CoverageRuntimeCheckpoint{
        2, 3, 0, core::ScheduledCoveragePhase{1, core::CoverageSubmitAnswer{}}, {}, {}};
    // Must come before prepared_call, which carries the stored payload forward through the prepare
    // and dispatch writes; that is how the coverage phase ends up in the dispatched checkpoint.
    f.set_runtime(checkpoint);
    const storage::StoredAgentRun dispatched = f.prepared_call(std::string(64, 'a'), true);
    ASSERT_EQ(dispatched.run.model_turns, 1u);

    ScriptedModelClient model;
    RecordingSink sink;
    auto outcome = step(f, model, sink);
    ASSERT_TRUE(outcome) << detail_of(outcome);
    EXPECT_EQ(outcome->kind, Outcome::Interrupted);
    EXPECT_EQ(outcome->interruption, core::AgentRunInterruptionReason::ModelCallUncertain);
    // The request must not be sent again, because its first dispatch may already have been
    // answered.
    EXPECT_TRUE(model.calls.empty());
    EXPECT_EQ(f.stored().events.back().event_type, AgentRunEventType::ModelCallUncertain);
  }
}

}  // namespace
}  // namespace orbel::desktop::agent::testing
