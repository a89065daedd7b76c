/*
 * Drives run_tool_batch one action at a time and checks what each action leaves in storage. A test
 * puts a run into tool execution with scripted calls, passes the stored run and its runtime
 * checkpoint to run_tool_batch, then reads the run back and compares state, events, cursor and
 * results. An action continues with one more call recorded or the batch settled, ends in a loop
 * outcome, or returns a runner error. settles_as then asks whether a following step would read the
 * same ending out of storage. The coverage tests follow the same path with a fixture that also
 * stores a ledger, whose hash the checkpoint has to match.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/loop/batch_test_support.hpp"
#include "agent/runner/coverage_works_internal.hpp"
#include "agent/runner/runtime_checkpoint_internal.hpp"

namespace orbel::desktop::agent {
namespace {

using core::AgentRunState;
using core::JsonObject;
using core::JsonValue;
using storage::AgentRunEventType;
using storage::StoredAgentRun;
using OutcomeKind = DocumentLoopStepOutcome::Kind;
using testing::CoverageRun;
using testing::EditRun;
using testing::last_event;
using testing::RecordingBatchSink;
using testing::runtime_of;
using testing::tool_call;

// The call ids matter: kReadB1 and kReadB2 can share a batch as c1 and c2, while kReadHidden and
// kFinish reuse c1 and so take the first place in batches without kReadB1.
const auto kReadB1 = tool_call("c1", "read_blocks", R"({"blockIds":["b1"]})");
const auto kReadB2 = tool_call("c2", "read_blocks", R"({"blockIds":["b2"]})");
const auto kReadHidden = tool_call("c1", "read_blocks", R"({"blockIds":["bx"]})");
const auto kFinish = tool_call("c1", "finish_without_changes",
                               R"({"reason":"already tidy","status":"no_changes_needed"})");

// Whether the next loop step accepts the stored checkpoint and reports the run's settled outcome
// instead of an internal error.
std::string settles_as(const StoredAgentRun& stored) {
  const core::DocumentAgentRuntimeCheckpoint runtime = runtime_of(stored);
  // The checkpoint is validated before the outcome is asked for. The error detail becomes part of
  // the returned string, so a failing comparison shows why the checkpoint was refused.
  if (auto valid = validate_runtime_checkpoint(runtime, stored); !valid) {
    return "invalid checkpoint: " + valid.error().detail;
  }
  // Three answers are possible: an error gives its kind name, an empty optional gives "none" for a
  // run that is still going, and a value gives the name of the outcome.
  auto outcome = settled_run_outcome(stored, runtime);
  if (!outcome) return std::string(runner_error_kind_name(outcome.error().kind));
  return *outcome ? std::string(loop_outcome_kind_name((*outcome)->kind)) : "none";
}

// Flattens an action into one string so that a test can compare errors, outcomes and progress
// alike. The error is checked first because the variant inside may only be read on success; what
// is left after the outcome check is the updated run, reported as "continue".
std::string describe(const RunnerResult<LoopAction>& action) {
  if (!action) return std::string(runner_error_kind_name(action.error().kind));
  if (const auto* outcome = std::get_if<DocumentLoopStepOutcome>(&*action)) {
    return std::string(loop_outcome_kind_name(outcome->kind));
  }
  return "continue";
}

// Builds the whole payload expected of a completed-call event. Tests compare it for equality, so
// an extra member, such as the call's arguments, would fail them just as a missing one would.
JsonValue completed(std::string_view id, std::string_view name, std::string_view code) {
  return JsonValue(JsonObject{{"resultCode", JsonValue(code)},
                              {"toolCallId", JsonValue(id)},
                              {"toolName", JsonValue(name)}});
}

TEST(ToolBatch, RecordsOneCallWithItsResultCodeAndFailureCount) {
  struct Case {
    const char* what;
    core::DocumentAgentModelToolCall call;
    std::uint8_t failures_before;
    const char* code;
    std::uint8_t failures_after;
  };
  // A success clears the count, 2 to 0, and a failure adds one, 1 to 2. No case reaches three
  // failures in a row, because that would end the run instead of continuing it.
  const std::vector<Case> cases{
      {"a success resets the count", kReadB1, 2, "ok", 0},
      {"a block outside the read scope", kReadHidden, 0, "OBJECT_NOT_IN_SCOPE", 1},
      // Stored arguments that do not decode are the call's failed result, so the run moves on.
      {"arguments that do not decode", tool_call("c1", "read_blocks", R"({"blockIds":"b1"})"), 1,
       "TOOL_ARGUMENTS_INVALID", 2},
      {"a member the tool does not know",
       tool_call("c1", "read_blocks", R"({"blockIds":["b1"],"limit":3})"), 0,
       "TOOL_ARGUMENTS_INVALID", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own run, so neither the failure count nor the call total carries over
    // from the case before.
    EditRun world;
    const StoredAgentRun before = world.executing({c.call}, c.failures_before);
    RecordingBatchSink sink;
    auto action = run_tool_batch(world.context(), before, world.runtime(), sink);
    ASSERT_EQ(describe(action), "continue");

    const StoredAgentRun stored = world.stored();
    // The run handed back must equal the stored one, since the caller goes on from it without
    // reading storage again.
    EXPECT_EQ(*std::get<storage::SharedAgentRun>(*action), stored);
    EXPECT_EQ(stored.run.state, AgentRunState::ToolExecuting);
    // A failed call counts towards the run's tool calls just as a successful one does.
    EXPECT_EQ(stored.run.tool_calls, before.run.tool_calls + 1);
    EXPECT_EQ(stored.checkpoint.next_tool_call_index, 1u);
    EXPECT_EQ(last_event(stored).event_type, AgentRunEventType::ToolCallCompleted);
    EXPECT_EQ(last_event(stored).payload, completed("c1", "read_blocks", c.code));
    const core::DocumentAgentRuntimeCheckpoint runtime = runtime_of(stored);
    // The checkpoint object passed in is updated along with storage. A later action can therefore
    // be given world.runtime() again without reloading it.
    EXPECT_EQ(runtime, world.runtime());
    ASSERT_TRUE(runtime.pending_exchange->results[0]);
    EXPECT_EQ(tool_result_code(*runtime.pending_exchange->results[0]), c.code);
    EXPECT_EQ(runtime.consecutive_tool_failures, c.failures_after);
    EXPECT_TRUE(sink.reports.empty());
    EXPECT_EQ(settles_as(stored), "none");
  }
}

TEST(ToolBatch, RunsTheFirstCallWithoutAResultAndStopsBeforeTheNext) {
  EditRun world;
  StoredAgentRun stored = world.executing({kReadB1, kReadB2});
  RecordingBatchSink sink;
  ASSERT_EQ(describe(run_tool_batch(world.context(), stored, world.runtime(), sink)), "continue");
  stored = world.stored();
  EXPECT_EQ(stored.checkpoint.next_tool_call_index, 1u);

  // With one of two calls done, the stop request arrives between calls. The action must notice it
  // before starting c2.
  sink.stop = true;
  // This action works on a checkpoint read back from storage, as a resumed run would, and not on
  // the fixture's own object.
  core::DocumentAgentRuntimeCheckpoint runtime = runtime_of(stored);
  auto action = run_tool_batch(world.context(), stored, runtime, sink);
  ASSERT_EQ(describe(action), "Cancelled");
  EXPECT_EQ(std::get<DocumentLoopStepOutcome>(*action).run_id, "run-1");

  const StoredAgentRun cancelled = world.stored();
  EXPECT_EQ(cancelled.run.state, AgentRunState::Cancelled);
  EXPECT_EQ(cancelled.run.tool_calls, 1u);
  EXPECT_EQ(last_event(cancelled).event_type, AgentRunEventType::StateChanged);
  // A cancellation records a state change without a payload, unlike the settling of a terminal
  // call, which names its terminal kind.
  EXPECT_TRUE(last_event(cancelled).payload.is_null());
  const std::vector<std::optional<std::string>> results =
      runtime_of(cancelled).pending_exchange->results;
  // The exchange keeps one result slot for each call, and an empty slot marks a call that did not
  // run. After the stop, slot 0 is filled and slot 1 is empty.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_EQ(settles_as(cancelled), "Cancelled");
}

// Two actions are needed. The first stores the call's result and the terminal action but leaves
// the run in ToolExecuting; the second finds the terminal action and completes the run. An
// interruption between them loses nothing, because the second step needs only what is stored.
TEST(ToolBatch, ATerminalCallIsStoredAndOnlyTheNextActionSettlesIt) {
  EditRun world;
  StoredAgentRun stored = world.executing({kFinish});
  RecordingBatchSink sink;
  ASSERT_EQ(describe(run_tool_batch(world.context(), stored, world.runtime(), sink)), "continue");
  stored = world.stored();
  EXPECT_EQ(stored.run.state, AgentRunState::ToolExecuting);
  core::DocumentAgentRuntimeCheckpoint runtime = runtime_of(stored);
  ASSERT_TRUE(runtime.pending_exchange->terminal);

  auto action = run_tool_batch(world.context(), stored, runtime, sink);
  ASSERT_EQ(describe(action), "NoChangesNeeded");
  EXPECT_EQ(std::get<DocumentLoopStepOutcome>(*action).reason, "already tidy");
  const StoredAgentRun settled = world.stored();
  EXPECT_EQ(settled.run.state, AgentRunState::CompletedNoChange);
  // Settling is not a call, so the total stays at the one recorded by the first action.
  EXPECT_EQ(settled.run.tool_calls, 1u);
  EXPECT_EQ(last_event(settled).payload,
            JsonValue(JsonObject{{"terminalKind", JsonValue("no_changes_needed")}}));
  // The exchange stays with its terminal action, which the settled run still reports.
  EXPECT_EQ(runtime_of(settled).pending_exchange, runtime.pending_exchange);
  EXPECT_EQ(settles_as(settled), "NoChangesNeeded");
}

// The count is carried in the checkpoint and not reset by a new model turn: 2 from before plus
// this failure makes 3. The failing call is still recorded with its code before the run fails, and
// the second call of the batch stays without a result.
TEST(ToolBatch, TheThirdFailureInARowAcrossTurnsIsRecordedAndThenFailsTheRun) {
  EditRun world;
  // Two failures carried over from the previous model turn.
  const StoredAgentRun stored = world.executing({kReadHidden, kReadB2}, 2);
  RecordingBatchSink sink;
  ASSERT_EQ(describe(run_tool_batch(world.context(), stored, world.runtime(), sink)), "Failed");

  const StoredAgentRun failed = world.stored();
  EXPECT_EQ(failed.run.state, AgentRunState::Failed);
  EXPECT_EQ(failed.run.tool_calls, 1u);
  // Guards the size() - 2 index below, which would wrap around on a shorter list.
  ASSERT_GE(failed.events.size(), 2u);
  // The order is fixed: the completed call comes second to last and the state change last, both
  // from the same action.
  const storage::AgentRunEvent& recorded = failed.events[failed.events.size() - 2];
  EXPECT_EQ(recorded.event_type, AgentRunEventType::ToolCallCompleted);
  EXPECT_EQ(recorded.payload, completed("c1", "read_blocks", "OBJECT_NOT_IN_SCOPE"));
  EXPECT_EQ(last_event(failed).event_type, AgentRunEventType::StateChanged);
  const core::DocumentAgentRuntimeCheckpoint runtime = runtime_of(failed);
  EXPECT_EQ(runtime.consecutive_tool_failures, 3);
  EXPECT_TRUE(runtime.pending_exchange->results[0]);
  EXPECT_FALSE(runtime.pending_exchange->results[1]);
  EXPECT_EQ(settles_as(failed), "Failed");
}

TEST(ToolBatch, AtTheToolCallLimitNoFurtherCallRuns) {
  // Starts from the hard limits and lowers only the two call limits, so that no other budget can
  // end the run first. The limit per turn is also 2, which lets the first batch of two through.
  core::DocumentAgentBudget budget = core::kDocumentAgentHardLimits;
  budget.max_tool_calls = 2;
  budget.max_tool_calls_per_model_turn = 2;
  EditRun world(budget);
  // The first turn uses up the run's two calls and settles; the next turn's call finds none left.
  StoredAgentRun stored = world.executing({kReadB1, kReadB2});
  RecordingBatchSink sink;
  // Three actions for two calls: one for each call, and a third that finds no call left and
  // returns the run to ModelWaiting.
  for (int action = 0; action < 3; ++action) {
    ASSERT_EQ(describe(run_tool_batch(world.context(), stored, world.runtime(), sink)), "continue");
    stored = world.stored();
  }
  ASSERT_EQ(stored.run.state, AgentRunState::ModelWaiting);
  ASSERT_EQ(stored.run.tool_calls, 2u);

  // Opens a second turn with one call on the same run. The total is already 2 of 2, so the action
  // ends the run before c3 gets a result and the total stays 2.
  stored = testing::enter_tool_batch(world.repository(), stored, world.runtime(),
                                     {tool_call("c3", "read_blocks", R"({"blockIds":["b1"]})")});
  ASSERT_EQ(describe(run_tool_batch(world.context(), stored, world.runtime(), sink)),
            "BudgetExhausted");
  const StoredAgentRun exhausted = world.stored();
  EXPECT_EQ(exhausted.run.state, AgentRunState::BudgetExhausted);
  EXPECT_EQ(exhausted.run.tool_calls, 2u);
  EXPECT_FALSE(runtime_of(exhausted).pending_exchange->results[0]);
  EXPECT_EQ(settles_as(exhausted), "BudgetExhausted");
}

TEST(ToolBatch, RefusesACursorThatDoesNotFitTheExchange) {
  EditRun world;
  StoredAgentRun stored = world.executing({kReadB1});
  RecordingBatchSink sink;
  struct Case {
    const char* what;
    std::optional<std::uint64_t> cursor;
    bool exchange;
  };
  // The batch holds one call, so the cursor is 0 before it and 1 after it; 2 fits neither. The
  // last case keeps a valid cursor but takes the exchange away.
  for (const Case& c : std::vector<Case>{{"no cursor", std::nullopt, true},
                                         {"a cursor past the calls", 2, true},
                                         {"no pending exchange", 0, false}}) {
    // Only copies in memory are altered, so the comparison after the loop can show that a refused
    // action wrote nothing.
    StoredAgentRun changed = stored;
    changed.checkpoint.next_tool_call_index = c.cursor;
    core::DocumentAgentRuntimeCheckpoint runtime = runtime_of(stored);
    if (!c.exchange) runtime.pending_exchange.reset();
    EXPECT_EQ(describe(run_tool_batch(world.context(), changed, runtime, sink)), "RuntimeInvariant")
        << c.what;
  }
  EXPECT_EQ(world.stored(), stored);
}

// With the pass's checks, a reading call runs on the checked tool state itself and a plan update
// on a copy: the read leaves both the checked state and the checkpoint's state as they were, the
// update reaches the checkpoint and the checks as the reading of the JSON it wrote (to be checked,
// its unchanged draft excepted, by the next pass), and the passes after it work on it.
TEST(ToolBatch, CallsOnTheCheckedStateLeaveItOnlyWhenTheyRead) {
  EditRun world;
  const auto plan =
      tool_call("c2", "update_plan", R"({"steps":[{"status":"in_progress","step":"Read"}]})");
  const auto read_again = tool_call("c3", "read_blocks", R"({"blockIds":["b2"]})");
  // The patch names draft revision 0 and the current hash of b1, computed from the same text the
  // block holds. It is accepted as the first draft change, which is why the draft ends at revision
  // 1.
  const auto patch =
      tool_call("c4", "apply_draft_patch",
                R"({"draftRevision":0,"operations":[{"operation":"replace_block","blockId":"b1",)"
                R"("expectedHash":")" +
                    testing::make_block("b1", "One").content_hash +
                    R"(","kind":"paragraph","markdown":"Uno","properties":{}}]})");
  StoredAgentRun stored = world.executing({kReadB1, plan, read_again, patch});
  RecordingBatchSink sink;
  RunInputChecks checks;
  const JsonValue first_state = world.runtime().tool_state;
  std::vector<std::size_t> plan_steps;
  for (int call = 0; call < 4; ++call) {
    SCOPED_TRACE(call);
    // Validation runs before each call and fills the checks that the call then works on. The copy
    // below has to be taken between the two, because an update changes checks.tool_state in place.
    ASSERT_TRUE(validate_runtime_checkpoint(world.runtime(), stored, checks).has_value());
    const core::DocumentAgentToolState checked = checks.tool_state;
    auto action = run_tool_batch(world.context(), stored, world.runtime(), sink, &checks);
    ASSERT_EQ(describe(action), "continue");
    stored = world.stored();
    const core::DocumentAgentRuntimeCheckpoint runtime = runtime_of(stored);
    EXPECT_EQ(runtime, world.runtime());
    EXPECT_EQ(tool_result_code(*runtime.pending_exchange->results[call]), "ok");
    auto state = core::read_checkpoint_tool_state(runtime);
    ASSERT_TRUE(state.has_value());
    plan_steps.push_back(state->plan.size());
    // Calls 1 and 3 are the plan update and the patch; 0 and 2 are the reads.
    if (call == 1 || call == 3) {
      EXPECT_EQ(checks.tool_state, *state) << "the update's state is what its JSON reads as";
      ASSERT_TRUE(checks.tool_state_json.has_value());
      EXPECT_EQ(*checks.tool_state_json, runtime.tool_state);
      // An updated state counts as unchecked until the next validation pass. After a plan update
      // the draft part alone stays valid, so that pass need not check it again; after a patch the
      // draft is open too.
      EXPECT_FALSE(checks.tool_state_valid);
      EXPECT_EQ(checks.tool_state_draft_valid, call == 1) << "only a plan update keeps the draft";
    } else {
      EXPECT_EQ(checks.tool_state, checked) << "a read leaves the checked state as it was";
    }
    // Only the first read can be compared with the starting state, since call 1 adds a plan to it.
    if (call == 0) {
      EXPECT_EQ(runtime.tool_state, first_state);
    }
  }
  // The plan has no steps after the first read, one after the update, and keeps it through the
  // later read and the patch.
  EXPECT_EQ(plan_steps, (std::vector<std::size_t>{0, 1, 1, 1}));
  // One more pass checks what the patch left behind and turns the validity flag back on.
  ASSERT_TRUE(validate_runtime_checkpoint(world.runtime(), stored, checks).has_value());
  EXPECT_TRUE(checks.tool_state_valid);
  EXPECT_EQ(checks.tool_state.draft.revision, 1u);
  ASSERT_EQ(checks.tool_state.plan.size(), 1u);
  EXPECT_EQ(checks.tool_state.plan[0].step, "Read");
}

// ---------------------------------------------------------------------------------------------

class CoverageBatchTest : public ::testing::Test, protected CoverageRun {};

TEST_F(CoverageBatchTest, AnAcceptedMapIsStoredWithItsLedgerAndReportedOnce) {
  const auto works = first_fragment();
  const StoredAgentRun stored = executing(core::CoverageMapBatch{works}, {name_map()});
  // The hash is taken before the action, so the test can tell that the map changed the ledger.
  const std::string ledger_before = stored_ledger().ledger_hash;
  RecordingBatchSink sink;
  ASSERT_EQ(describe(run_tool_batch(context(), stored, runtime(), sink)), "continue");

  const StoredAgentRun recorded = this->stored();
  const core::DocumentAgentRuntimeCheckpoint checkpoint = runtime_of(recorded);
  EXPECT_EQ(last_event(recorded).payload, completed("call-map", "submit_fragment_maps", "ok"));
  ASSERT_EQ(checkpoint.coverage_runtime->fragment_digests.size(), 1u);
  const core::CoverageLedger ledger = stored_ledger();
  EXPECT_NE(ledger.ledger_hash, ledger_before);
  // The ledger and the checkpoint are stored separately, and the hash ties them together. If only
  // one of them moved, the two would no longer match.
  EXPECT_EQ(checkpoint.coverage_ledger_hash, ledger.ledger_hash);
  ASSERT_EQ(sink.reports.size(), 1u);
  // Accepting a map does not by itself cover a unit, so the report shows 0 of 2.
  EXPECT_EQ(sink.reports[0].total_units, 2u);
  EXPECT_EQ(sink.reports[0].covered_units, 0u);
  EXPECT_EQ(sink.reports[0], summarize_coverage_ledger(ledger));
  EXPECT_EQ(settles_as(recorded), "none");
}

// A relevance value the tool does not accept is an ordinary failed call: it is recorded and
// counted, and the run continues. The ledger, its hash in the checkpoint and the digests stay as
// they were, and no progress is reported.
TEST_F(CoverageBatchTest, AFailedMapChangesNeitherLedgerNorDigests) {
  const auto works = first_fragment();
  const StoredAgentRun stored =
      executing(core::CoverageMapBatch{works}, {map_call(works, R"(,"relevance":"perhaps")")});
  const std::string ledger_before = stored_ledger().ledger_hash;
  RecordingBatchSink sink;
  ASSERT_EQ(describe(run_tool_batch(context(), stored, runtime(), sink)), "continue");

  const StoredAgentRun recorded = this->stored();
  const core::DocumentAgentRuntimeCheckpoint checkpoint = runtime_of(recorded);
  EXPECT_EQ(last_event(recorded).payload,
            completed("call-map", "submit_fragment_maps", "TOOL_ARGUMENTS_INVALID"));
  EXPECT_EQ(checkpoint.consecutive_tool_failures, 1);
  EXPECT_TRUE(checkpoint.coverage_runtime->fragment_digests.empty());
  EXPECT_EQ(stored_ledger().ledger_hash, ledger_before);
  EXPECT_EQ(checkpoint.coverage_ledger_hash, ledger_before);
  EXPECT_TRUE(sink.reports.empty());
}

TEST_F(CoverageBatchTest, FrozenResourcesThatNoLongerRebuildStopTheCallBeforeItRuns) {
  const StoredAgentRun stored = executing(core::CoverageMapBatch{first_fragment()}, {name_map()});
  // The revision moves after the batch was entered, so the resources frozen for the map no longer
  // match the document.
  bump_document_revision();
  RecordingBatchSink sink;
  EXPECT_EQ(describe(run_tool_batch(context(), stored, runtime(), sink)), "ResourceStale");
  // Comparing the whole run shows that no event, call count or failure count was written for the
  // refused call.
  EXPECT_EQ(this->stored(), stored);
}

TEST_F(CoverageBatchTest, AMapThatBreaksTheProtocolEndsTheRunWithoutRecordingTheCall) {
  // The name at the fragment's start is neither covered by evidence nor excluded. Left as an
  // error, the same stored call would meet the same violation on every later step.
  const auto works = first_fragment();
  const StoredAgentRun stored =
      executing(core::CoverageMapBatch{works}, {map_call(works, R"(,"relevance":"no_match")")});
  const std::string ledger_before = stored_ledger().ledger_hash;
  RecordingBatchSink sink;
  ASSERT_EQ(describe(run_tool_batch(context(), stored, runtime(), sink)), "Failed");

  const StoredAgentRun failed = this->stored();
  EXPECT_EQ(failed.run.state, AgentRunState::Failed);
  EXPECT_EQ(failed.run.tool_calls, 0u);
  // Exactly one event is added, the state change, so no completed call was recorded next to it.
  EXPECT_EQ(failed.events.size(), stored.events.size() + 1);
  EXPECT_EQ(last_event(failed).event_type, AgentRunEventType::StateChanged);
  const core::DocumentAgentRuntimeCheckpoint checkpoint = runtime_of(failed);
  EXPECT_FALSE(checkpoint.pending_exchange->results[0]);
  EXPECT_TRUE(checkpoint.coverage_runtime->fragment_digests.empty());
  EXPECT_EQ(stored_ledger().ledger_hash, ledger_before);
  EXPECT_TRUE(sink.reports.empty());
  EXPECT_EQ(settles_as(failed), "Failed");
}

}  // namespace
}  // namespace orbel::desktop::agent
