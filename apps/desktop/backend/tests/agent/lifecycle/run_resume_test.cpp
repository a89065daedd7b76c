/*
 * Checks how an interrupted run is taken up again through four entry points: plain resume, retry
 * or abandonment of an uncertain model call, and resume with user guidance. The helpers start a
 * task's run in a LifecycleWorld and bring it to a chosen interruption; the tests then call an
 * entry point and compare its result with the stored run, its events and its runtime checkpoint. A
 * refused call is checked by error kind and by what it left in the store. The last tests cover the
 * settling of a run whose inputs went stale before it continues.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/lifecycle/lifecycle_test_support.hpp"
#include "agent/runner/run_resume_internal.hpp"
#include "agent/tools/model_request_prep_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "orbel/core/wire/model_request.hpp"

namespace orbel::desktop::agent {
namespace {

// settle_stale_run_before_continue takes the run as a shared pointer to const, while the world
// hands it out by value, so the value is moved into a shared object here.
storage::SharedAgentRun shared_run(storage::StoredAgentRun run) {
  return std::make_shared<const storage::StoredAgentRun>(std::move(run));
}

using core::AgentRunInterruptionReason;
using core::AgentRunState;
using core::ResourceRetrievalPolicy;
using storage::AgentRunEventType;
using testing::LifecycleWorld;

enum class Entry { Resume, Retry, Abandon, Guidance };

// Gives the four entry points one signature so that tests can loop over them. Guidance is the only
// one that takes a text, and it gets the same fixed one each time.
RunnerResult<storage::StoredAgentRun> call(LifecycleWorld& world, Entry entry,
                                           const std::string& run_id) {
  switch (entry) {
    case Entry::Resume:
      return resume_document_agent_run(world.context(), run_id);
    case Entry::Retry:
      return retry_uncertain_model_call(world.context(), run_id);
    case Entry::Abandon:
      return abandon_uncertain_model_response(world.context(), run_id);
    case Entry::Guidance:
      return resume_document_agent_run_with_guidance(world.context(), run_id, "预算表在附件里");
  }
  // Each enumerator returns inside the switch, so this is reached only by a value outside the
  // enum, and it keeps the function from ending without a result.
  return std::unexpected(DocumentAgentRunnerError::runtime_invariant("no entry"));
}

// A started edit run, interrupted for `reason`: an uncertain call is dispatched, then the app
// restarts; the two input reasons pause on a turn that asked for more context.
std::string interrupted_run(
    LifecycleWorld& world, AgentRunInterruptionReason reason,
    const core::DocumentAgentBudget& budget = core::kDocumentAgentHardLimits) {
  world.add_task({});
  const std::string run_id = world.start(budget);
  // The order matters: a restart makes a call uncertain only once it was dispatched. A call that
  // was merely prepared stays open to a plain resume, as the boundary test below shows.
  if (reason == AgentRunInterruptionReason::ModelCallUncertain) {
    world.dispatch(run_id);
    world.restart();
  } else if (reason == AgentRunInterruptionReason::UserInputRequired ||
             reason == AgentRunInterruptionReason::InsufficientContext) {
    // One call with one recorded result makes the turn complete, and the terminal action marks it
    // as a pausing one. Guidance needs both, or it refuses the run.
    world.pause_in_turn(run_id, {testing::pause_call()}, 1, testing::pause_action(), reason);
  } else {
    world.interrupt(run_id, reason);
  }
  return run_id;
}

// The reference points into the run passed in, so that run must outlive it, and it must hold at
// least one event. A started run already has two.
const storage::AgentRunEvent& last_event(const storage::StoredAgentRun& stored) {
  return stored.events.back();
}

// Runs the full grid of six reasons and four entry points. Of the 24 pairs, 7 are accepted: one
// for each of five reasons and two for the uncertain call. The other 17 must be refused.
TEST(RunResume, EachEntryPointTakesOnlyItsInterruptions) {
  struct Row {
    AgentRunInterruptionReason reason;
    std::vector<Entry> accepted;
  };
  const Row rows[] = {
      {AgentRunInterruptionReason::ClientRestarted, {Entry::Resume}},
      {AgentRunInterruptionReason::ManualPause, {Entry::Resume}},
      {AgentRunInterruptionReason::QuotaInsufficient, {Entry::Resume}},
      {AgentRunInterruptionReason::UserInputRequired, {Entry::Guidance}},
      {AgentRunInterruptionReason::InsufficientContext, {Entry::Guidance}},
      {AgentRunInterruptionReason::ModelCallUncertain, {Entry::Retry, Entry::Abandon}},
  };
  for (const Row& row : rows) {
    for (Entry entry : {Entry::Resume, Entry::Retry, Entry::Abandon, Entry::Guidance}) {
      SCOPED_TRACE("reason " + std::to_string(static_cast<int>(row.reason)) + " entry " +
                   std::to_string(static_cast<int>(entry)));
      // A fresh world for each pair, because an accepted call moves the run out of Interrupted and
      // would spoil the next entry point's check.
      LifecycleWorld world;
      const std::string run_id = interrupted_run(world, row.reason);
      // Counted after the interruption and before the call, so an equal count later shows that a
      // refusal appended no event.
      const std::size_t events = world.run(run_id).events.size();
      auto result = call(world, entry, run_id);
      const bool accepted =
          std::find(row.accepted.begin(), row.accepted.end(), entry) != row.accepted.end();
      if (accepted) {
        ASSERT_TRUE(result) << result.error().detail;
        // The entry points may lead to different states, so the grid asks only that the run has
        // left Interrupted; the tests below pin the exact state.
        EXPECT_NE(result->run.state, AgentRunState::Interrupted);
      } else {
        EXPECT_EQ(testing::error_kind(result), "RunTransitionRefused");
        EXPECT_EQ(world.run(run_id).events.size(), events);
      }
    }
  }
}

TEST(RunResume, RunThatIsNotInterruptedIsRefusedByEveryEntryPoint) {
  LifecycleWorld world;
  world.add_task({});
  const std::string run_id = world.start();
  for (Entry entry : {Entry::Resume, Entry::Retry, Entry::Abandon, Entry::Guidance}) {
    EXPECT_EQ(testing::error_kind(call(world, entry, run_id)), "RunTransitionRefused");
  }
  // The two events are those of the start, creation and the first state change; four refusals in a
  // row have added none.
  EXPECT_EQ(world.run(run_id).events.size(), 2u);
}

// A run stopped at each boundary the loop can leave it at resumes where its cursor points, with
// its prepared call or its half-run turn intact.
TEST(RunResume, PlainResumeReturnsToTheCursorAtEveryBoundary) {
  enum class Stop { BeforeTheModelCall, CallPreparedNotSent, BetweenToolCalls };
  for (Stop stop : {Stop::BeforeTheModelCall, Stop::CallPreparedNotSent, Stop::BetweenToolCalls}) {
    SCOPED_TRACE(static_cast<int>(stop));
    LifecycleWorld world;
    world.add_task({});
    const std::string run_id = world.start();
    // Filled only where a call was prepared before the stop. At the other two boundaries it stays
    // empty, and the comparison below then requires that the resume has not prepared a call
    // itself.
    std::optional<core::PreparedModelCallIdentity> prepared;
    switch (stop) {
      case Stop::BeforeTheModelCall:
        world.interrupt(run_id, AgentRunInterruptionReason::ManualPause);
        break;
      case Stop::CallPreparedNotSent:
        prepared = world.prepare(run_id);
        // The call was prepared but not dispatched, so no answer can be outstanding and the
        // restart does not make it uncertain. A plain resume may therefore go on with the same
        // identity.
        world.restart();
        break;
      case Stop::BetweenToolCalls:
        // Two calls with one recorded result leave the turn half run: c1 is done, c2 is next, and
        // no terminal action ends the turn.
        world.pause_in_turn(run_id,
                            {testing::read_draft_call("c1"), testing::read_draft_call("c2")}, 1,
                            std::nullopt, AgentRunInterruptionReason::ManualPause);
        break;
    }
    // Read after the interruption and before the resume, so the equality below shows that a plain
    // resume leaves the runtime checkpoint as it was.
    const core::DocumentAgentRuntimeCheckpoint paused = world.runtime(run_id);
    auto resumed = resume_document_agent_run(world.context(), run_id);
    ASSERT_TRUE(resumed) << resumed.error().detail;
    // The returned run equals the stored one, so a caller can go on with it without reading the
    // store again.
    EXPECT_EQ(*resumed, world.run(run_id));
    EXPECT_FALSE(resumed->run.interruption.has_value());
    EXPECT_EQ(last_event(*resumed).payload, core::JsonValue(core::JsonObject{{"resumed", true}}));
    EXPECT_EQ(world.runtime(run_id), paused);
    EXPECT_EQ(resumed->checkpoint.prepared_model_call, prepared);
    if (stop == Stop::BetweenToolCalls) {
      EXPECT_EQ(resumed->run.state, AgentRunState::ToolExecuting);
      // The index counts from zero, so with one of two results recorded it is 1 and names c2. An
      // index of 0 would run c1 a second time.
      EXPECT_EQ(resumed->checkpoint.next_tool_call_index, 1u);
    } else {
      EXPECT_EQ(resumed->run.state, AgentRunState::ModelWaiting);
    }
    // The task follows the run: taking the run up again must also show the task as running.
    EXPECT_EQ(world.detail().task.status, core::TaskState::Running);
  }
}

TEST(RunResume, RetryKeepsTheUncertainCallsIdentity) {
  LifecycleWorld world;
  world.add_task({});
  const std::string run_id = world.start();
  const core::PreparedModelCallIdentity identity = world.dispatch(run_id);
  world.restart();
  auto resumed = retry_uncertain_model_call(world.context(), run_id);
  ASSERT_TRUE(resumed) << resumed.error().detail;
  EXPECT_EQ(resumed->run.state, AgentRunState::ModelWaiting);
  // The whole identity is compared, sequence and request hash as well as the idempotency key, so a
  // retry is the same call sent again and not a new one that resembles it.
  EXPECT_EQ(resumed->checkpoint.prepared_model_call, identity);
  // The retry leaves an event that can be recognised by the call's idempotency key, and it must be
  // the last one in the history.
  EXPECT_TRUE(is_uncertain_call_retry_event(identity.idempotency_key, last_event(*resumed)));
}

TEST(RunResume, AbandonWithATurnLeftPreparesTheRebuiltRequest) {
  LifecycleWorld world;
  world.add_task({});
  const std::string run_id = world.start();
  const core::PreparedModelCallIdentity abandoned = world.dispatch(run_id);
  world.restart();
  // Taken before the abandonment, so the expected hash further down is computed from the messages
  // as they stood when the call was still uncertain.
  const core::DocumentAgentRuntimeCheckpoint runtime = world.runtime(run_id);

  auto resumed = abandon_uncertain_model_response(world.context(), run_id);
  ASSERT_TRUE(resumed) << resumed.error().detail;
  EXPECT_EQ(resumed->run.state, AgentRunState::ModelWaiting);
  ASSERT_TRUE(resumed->checkpoint.prepared_model_call.has_value());
  const core::PreparedModelCallIdentity& next = *resumed->checkpoint.prepared_model_call;
  // The replacement is a call of its own: it takes the next sequence number and a new key, so it
  // cannot be mistaken for the abandoned one.
  EXPECT_EQ(next.sequence, abandoned.sequence + 1);
  EXPECT_NE(next.idempotency_key, abandoned.idempotency_key);
  const storage::StoredAgentRun stored = world.run(run_id);
  // Rebuilds the request from the earlier messages with the stored contract's tools and budget. A
  // different tool set or budget could give another request and so another hash.
  auto request =
      prepare_model_request(*core::read_checkpoint_messages(runtime),
                            stored.run.contract.available_tools, stored.run.contract.budget);
  ASSERT_TRUE(request);
  EXPECT_EQ(next.request_hash, *core::model_request_sha256_hex(*request));
  EXPECT_EQ(last_event(*resumed).event_type, AgentRunEventType::UncertainResponseAbandoned);
}

TEST(RunResume, AbandonAtTheModelTurnLimitEndsTheRunWithoutAReplacement) {
  LifecycleWorld world;
  core::DocumentAgentBudget budget = core::kDocumentAgentHardLimits;
  // The dispatched call uses up the only turn allowed. A replacement would be turn 2 of 1, so the
  // abandonment has to end the run.
  budget.max_model_turns = 1;
  const std::string run_id =
      interrupted_run(world, AgentRunInterruptionReason::ModelCallUncertain, budget);
  auto resumed = abandon_uncertain_model_response(world.context(), run_id);
  // Running out of turns is a regular result of the abandonment, not an error: the caller gets the
  // ended run back and must look at its state.
  ASSERT_TRUE(resumed) << resumed.error().detail;
  EXPECT_EQ(resumed->run.state, AgentRunState::BudgetExhausted);
  EXPECT_FALSE(resumed->checkpoint.prepared_model_call.has_value());
  const core::JsonObject* payload = last_event(*resumed).payload.if_object();
  ASSERT_NE(payload, nullptr);
  // The abandonment event tells the two endings apart: here it carries budgetExhausted and has no
  // nextRequestHash, because no request follows.
  EXPECT_EQ(payload->find("nextRequestHash"), nullptr);
  EXPECT_NE(payload->find("budgetExhausted"), nullptr);
}

// A coverage phase belongs to the model call it was scheduled for. A retry sends that very call
// again, so the phase stays; an abandonment's replacement is the run's next call, so the phase
// moves with it, or the resumed checkpoint would belong to no call.
TEST(RunResume, UncertainCoverageCallKeepsItsPhaseOnTheCallThatIsSent) {
  for (Entry entry : {Entry::Retry, Entry::Abandon}) {
    SCOPED_TRACE(entry == Entry::Retry ? "retry" : "abandon");
    LifecycleWorld world;
    world.add_task(testing::answer_task(ResourceRetrievalPolicy::CoverageFirst));
    const std::string run_id = world.start();
    world.dispatch(run_id);
    world.restart();
    auto resumed = call(world, entry, run_id);
    ASSERT_TRUE(resumed) << resumed.error().detail;
    const core::DocumentAgentRuntimeCheckpoint runtime = world.runtime(run_id);
    // The lines below dereference both optionals, so a missing coverage runtime or phase has to
    // stop the test here.
    ASSERT_TRUE(runtime.coverage_runtime && runtime.coverage_runtime->scheduled);
    const std::int64_t sent = resumed->checkpoint.prepared_model_call->sequence;
    // The dispatched call had sequence 1. A retry sends 1 again, while an abandonment prepares 1 +
    // 1 = 2, and the scheduled phase must carry the same number in either case.
    EXPECT_EQ(sent, entry == Entry::Retry ? 1 : 2);
    EXPECT_EQ(runtime.coverage_runtime->scheduled->model_call_sequence,
              static_cast<std::uint32_t>(sent));
    EXPECT_TRUE(validate_runtime_checkpoint(runtime, *resumed));
  }
}

TEST(RunResume, GuidanceFollowsThePausedTurnAndResumesWaitingForTheModel) {
  LifecycleWorld world;
  world.add_task({});
  const std::string run_id = world.start();
  // Counted before the pause, while the conversation holds only its opening context. This count is
  // the index at which the paused turn's first message must appear.
  const std::size_t context_messages = world.runtime(run_id).messages.size();
  world.pause_in_turn(run_id, {testing::pause_call()}, 1, testing::pause_action(),
                      AgentRunInterruptionReason::InsufficientContext);
  // Pins the state the cursor points to, so that ModelWaiting after the resume is known to come
  // from the guidance and not from the cursor.
  ASSERT_EQ(world.run(run_id).run.interruption->cursor.resume_state,
            core::ResumeState::ToolExecuting);

  auto resumed = resume_document_agent_run_with_guidance(world.context(), run_id, "预算表在附件里");
  ASSERT_TRUE(resumed) << resumed.error().detail;
  // Where the pause's cursor pointed (toolExecuting at the next call) no longer holds: the turn
  // is part of the conversation now.
  EXPECT_EQ(resumed->run.state, AgentRunState::ModelWaiting);
  EXPECT_FALSE(resumed->checkpoint.next_tool_call_index.has_value());
  const core::DocumentAgentRuntimeCheckpoint runtime = world.runtime(run_id);
  // The paused turn has moved from the pending exchange into the messages. Left in both places, it
  // would be part of the conversation and still count as open.
  EXPECT_FALSE(runtime.pending_exchange.has_value());
  EXPECT_EQ(runtime.consecutive_tool_failures, 0);
  auto messages = *core::read_checkpoint_messages(runtime);
  // With n context messages, the assistant's call sits at n, its tool result at n + 1 and the
  // guidance at n + 2. That order keeps the result directly behind the call it answers.
  ASSERT_EQ(messages.size(), context_messages + 3);
  EXPECT_EQ(messages[context_messages].role, core::DocumentAgentModelRole::Assistant);
  EXPECT_EQ(messages[context_messages].tool_calls.size(), 1u);
  EXPECT_EQ(messages[context_messages + 1].role, core::DocumentAgentModelRole::Tool);
  EXPECT_EQ(messages[context_messages + 1].tool_call_id, "call_pause");
  EXPECT_EQ(messages.back().role, core::DocumentAgentModelRole::User);
  EXPECT_EQ(messages.back().content, "预算表在附件里");
  EXPECT_TRUE(messages.back().tool_calls.empty());
  EXPECT_TRUE(validate_runtime_checkpoint(runtime, *resumed));
  bool queued = false;
  // The whole history is searched, so the test does not fix the event's place among the others the
  // resume writes.
  for (const storage::AgentRunEvent& event : resumed->events) {
    queued = queued || event.event_type == AgentRunEventType::UserGuidanceQueued;
  }
  EXPECT_TRUE(queued);
}

TEST(RunResume, GuidanceWithoutAFinishedPausingTurnIsRefusedWithoutAWrite) {
  struct Case {
    const char* name;
    std::vector<core::DocumentAgentModelToolCall> calls;
    std::size_t recorded;
    bool pause;
  };
  // Each row breaks one condition. The first has two calls and only one result, so the turn is not
  // finished; the second has its single result but no terminal action, so it finished without
  // pausing.
  const Case cases[] = {
      {"a result still missing",
       {testing::read_draft_call("c1"), testing::read_draft_call("c2")},
       1,
       false},
      {"a finished turn that did not pause", {testing::read_draft_call()}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleWorld world;
    world.add_task({});
    const std::string run_id = world.start();
    std::optional<core::DocumentAgentTerminalAction> terminal;
    if (c.pause) terminal = testing::pause_action();
    const storage::StoredAgentRun before = world.pause_in_turn(
        run_id, c.calls, c.recorded, terminal, AgentRunInterruptionReason::UserInputRequired);
    // The reason is one that guidance accepts, so the refusal comes from the turn itself. That is
    // why the kind is RuntimeInvariant and not the RunTransitionRefused of a wrong entry point.
    EXPECT_EQ(testing::error_kind(
                  resume_document_agent_run_with_guidance(world.context(), run_id, "继续")),
              "RuntimeInvariant");
    EXPECT_EQ(world.run(run_id), before);
  }
}

TEST(RunResume, StaleInputsAreSettledAsEachEntryPointSays) {
  {
    // A plain resume: stale recovery ends the interrupted run failed.
    LifecycleWorld world;
    const std::string run_id = interrupted_run(world, AgentRunInterruptionReason::ClientRestarted);
    // Moves the document past the revision the task's scope was frozen at, which makes the inputs
    // stale. It comes after the interruption, so the resume is the first to notice.
    world.edit_document();
    EXPECT_EQ(testing::error_kind(resume_document_agent_run(world.context(), run_id)),
              "ResourceStale");
    // The error alone is not enough: the run must also be stored as failed and the task must carry
    // the stale code, or the run would stay interrupted and could be resumed again.
    EXPECT_EQ(world.run(run_id).run.state, AgentRunState::Failed);
    EXPECT_EQ(world.detail().task.last_error, "DOCUMENT_AGENT_RESOURCE_STALE");
  }
  // An uncertain call: the retry fails after the stale abandonment that the abandonment entry
  // point answers with.
  storage::StoredAgentRun after_retry;
  {
    LifecycleWorld world;
    const std::string run_id =
        interrupted_run(world, AgentRunInterruptionReason::ModelCallUncertain);
    world.edit_document();
    EXPECT_EQ(testing::error_kind(retry_uncertain_model_call(world.context(), run_id)),
              "ResourceStale");
    // Kept outside the block, because the world that holds this run is gone when the block ends.
    after_retry = world.run(run_id);
  }
  {
    LifecycleWorld world;
    const std::string run_id =
        interrupted_run(world, AgentRunInterruptionReason::ModelCallUncertain);
    world.edit_document();
    auto abandoned = abandon_uncertain_model_response(world.context(), run_id);
    ASSERT_TRUE(abandoned) << abandoned.error().detail;
    EXPECT_EQ(*abandoned, world.run(run_id));
    // The two runs live in separate worlds, so their states and last event types are compared
    // instead of the whole runs.
    EXPECT_EQ(abandoned->run.state, after_retry.run.state);
    EXPECT_EQ(last_event(*abandoned).event_type, last_event(after_retry).event_type);
    EXPECT_NE(abandoned->run.state, AgentRunState::Interrupted);
  }
  {
    // Guidance writes nothing.
    LifecycleWorld world;
    world.add_task({});
    const std::string run_id = world.start();
    const storage::StoredAgentRun before =
        world.pause_in_turn(run_id, {testing::pause_call()}, 1, testing::pause_action(),
                            AgentRunInterruptionReason::InsufficientContext);
    world.edit_document();
    EXPECT_EQ(testing::error_kind(
                  resume_document_agent_run_with_guidance(world.context(), run_id, "继续")),
              "ResourceStale");
    // Whole-run equality shows that the run is still interrupted with its paused turn in place,
    // unlike after a plain resume with stale inputs.
    EXPECT_EQ(world.run(run_id), before);
  }
}

TEST(SettleBeforeContinue, CurrentInputsPassWithoutAWrite) {
  LifecycleWorld world;
  world.add_task({});
  const std::string run_id = world.start();
  const storage::StoredAgentRun stored = world.run(run_id);
  const storage::SharedAgentRun shared = shared_run(stored);
  auto settled = settle_stale_run_before_continue(world.context(), shared, world.runtime(run_id));
  ASSERT_TRUE(settled) << settled.error().detail;
  // Both sides are shared pointers, so this compares addresses: with current inputs the caller
  // gets back the very object it passed in, not an equal copy.
  EXPECT_EQ(*settled, shared);
  EXPECT_EQ(world.run(run_id), stored);
}

TEST(SettleBeforeContinue, StaleRunIsSettledOnceByItsState) {
  {
    // An active run without a dispatched call fails with resource_stale.
    LifecycleWorld world;
    world.add_task({});
    const std::string run_id = world.start();
    world.edit_document();
    EXPECT_EQ(testing::error_kind(settle_stale_run_before_continue(
                  world.context(), shared_run(world.run(run_id)),
                  world.runtime(run_id))),
              "ResourceStale");
    // The error returned to the caller and the stored failure go together: the caller must not
    // continue, and the run is already closed when it learns so.
    EXPECT_EQ(world.run(run_id).run.state, AgentRunState::Failed);
    EXPECT_EQ(world.detail().task.last_error, "DOCUMENT_AGENT_RESOURCE_STALE");
  }
  {
    // A budget-exhausted run stays so, settled by stale recovery with its checkpoint.
    LifecycleWorld world;
    world.add_task({});
    const std::string run_id = world.start();
    // Brings the run to its budget-exhausted end first, so the settling that follows meets a run
    // that is no longer active.
    auto exhausted =
        exhaust_document_loop_budget(world.context(), world.run(run_id), world.runtime(run_id));
    ASSERT_TRUE(exhausted) << exhausted.error().detail;
    // Counted after the exhaustion, so the single extra event below belongs to the stale settling
    // alone.
    const std::size_t events = world.run(run_id).events.size();
    world.edit_document();
    EXPECT_EQ(testing::error_kind(settle_stale_run_before_continue(
                  world.context(), shared_run(world.run(run_id)),
                  world.runtime(run_id))),
              "ResourceStale");
    const storage::StoredAgentRun after = world.run(run_id);
    EXPECT_EQ(after.run.state, AgentRunState::BudgetExhausted);
    EXPECT_EQ(after.events.size(), events + 1);
    EXPECT_EQ(world.detail().task.last_error, "DOCUMENT_AGENT_RESOURCE_STALE");
  }
}

TEST(SettleBeforeContinue, OtherCheckFailuresSettleNothing) {
  LifecycleWorld world;
  world.add_task(testing::answer_task(ResourceRetrievalPolicy::SearchFirst));
  const std::string run_id = world.start();
  const storage::StoredAgentRun stored = world.run(run_id);
  core::DocumentAgentRuntimeCheckpoint runtime = world.runtime(run_id);
  // Only the copy in memory is altered; the stored checkpoint keeps its valid form. The document
  // is not edited either, so the check fails for a reason other than staleness.
  runtime.coverage_ledger_hash = std::string(64, 'b');  // a ledger a search-first run never has
  EXPECT_EQ(testing::error_kind(settle_stale_run_before_continue(
                world.context(), shared_run(stored), runtime)),
            "RuntimeInvariant");
  // Only stale inputs close a run at this point. Any other failed check is reported and must leave
  // the stored run unchanged.
  EXPECT_EQ(world.run(run_id), stored);
}

}  // namespace
}  // namespace orbel::desktop::agent
