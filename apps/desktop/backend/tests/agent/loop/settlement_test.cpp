/*
 * Checks how a recorded tool turn leaves the loop: its calls and results become conversation
 * messages, or its terminal action becomes the outcome of the step. The settling tests mostly
 * share one path: a world brings a run to tool executing with chosen calls, record_all records
 * their results, settle_tool_batch moves the run, and the run is read back from the store so that
 * its state, last event and checkpoint can be compared. The order matters, because a turn with a
 * call still unrecorded is refused. The tables compare outcomes, errors and "nothing settled yet"
 * as plain strings, which the describe helpers produce.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/coverage/coverage_phase_internal.hpp"
#include "agent/loop/batch_test_support.hpp"
#include "agent/runner/document_loop_internal.hpp"
#include "agent/runner/runner_fixture.hpp"
#include "agent/runner/runtime_checkpoint_internal.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"

namespace orbel::desktop::agent {
namespace {

using core::AgentRunState;
using core::DocumentAgentModelMessage;
using core::DocumentAgentModelRole;
using core::JsonObject;
using core::JsonValue;
using core::PendingToolExchange;
using storage::AgentRunEventType;
using storage::StoredAgentRun;
using testing::CoverageRun;
using testing::EditRun;
using testing::last_event;
using testing::RecordingBatchSink;
using testing::runtime_of;
using OutcomeKind = DocumentLoopStepOutcome::Kind;
using testing::RunWorld;
using testing::tool_call;

// Builds an exchange by hand, without running a tool. The results are taken as given and not
// matched against the calls, so a test can pass an empty slot or fewer slots than there are calls.
PendingToolExchange exchange_of(const std::vector<core::DocumentAgentModelToolCall>& calls,
                                std::vector<std::optional<std::string>> results) {
  PendingToolExchange e;
  e.model_call_sequence = 1;
  e.model_call_id = "key-1";
  e.request_hash = std::string(64, 'b');
  e.gateway_request_id = "gw-1";
  e.model = "model-a";
  core::set_pending_calls(e, calls);
  // Assigned after the calls are set, so the exchange ends up with exactly the list the test
  // passed.
  e.results = std::move(results);
  return e;
}

// Two calls with their results add three messages, one from the assistant and two from the tools,
// so a conversation of one message grows to four. A tool message is tied to its call by the call
// id, and an error result joins the conversation just as a successful one does.
TEST(AppendToolExchange, OneAssistantMessageThenOneToolMessagePerCallInOrder) {
  // Key order and blanks in the stored arguments must not reach the conversation: the wire form
  // carries the normalised text the argument hash was taken over.
  const auto read = tool_call("c1", "read_blocks", R"({ "blockIds": ["b1"] })");
  // These arguments already have sorted keys and no blanks, so they must come out unchanged, while
  // the blanks in the call above must disappear.
  const auto plan =
      tool_call("c2", "update_plan", R"({"steps":[{"status":"in_progress","step":"read"}]})");
  std::vector<DocumentAgentModelMessage> messages{testing::user_message("Tidy the plan.")};

  ASSERT_TRUE(append_tool_exchange_messages(
      messages, exchange_of({read, plan}, {R"({"ok":true,"result":{}})",
                                           R"({"error":{"code":"X"},"ok":false})"})));

  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], testing::user_message("Tidy the plan."));
  const DocumentAgentModelMessage& assistant = messages[1];
  EXPECT_EQ(assistant.role, DocumentAgentModelRole::Assistant);
  // The content is absent, not an empty string: the assistant message consists of its calls alone.
  EXPECT_EQ(assistant.content, std::nullopt);
  EXPECT_EQ(assistant.tool_call_id, std::nullopt);
  EXPECT_EQ(assistant.tool_calls,
            (std::vector<core::DocumentAgentModelToolCallWire>{
                {"c1", "read_blocks", R"({"blockIds":["b1"]})"},
                {"c2", "update_plan", R"({"steps":[{"status":"in_progress","step":"read"}]})"}}));
  EXPECT_EQ(messages[2],
            (DocumentAgentModelMessage{
                DocumentAgentModelRole::Tool, R"({"ok":true,"result":{}})", {}, "c1"}));
  EXPECT_EQ(messages[3],
            (DocumentAgentModelMessage{
                DocumentAgentModelRole::Tool, R"({"error":{"code":"X"},"ok":false})", {}, "c2"}));
}

// Appending is all or nothing. In the first case the first call has its result and only the second
// lacks one, so code that appended while it checked would leave an assistant message and one tool
// message behind before it noticed the gap.
TEST(AppendToolExchange, AMissingResultLeavesTheMessagesAsTheyWere) {
  const auto read = tool_call("c1", "read_blocks", R"({"blockIds":["b1"]})");
  const std::vector<DocumentAgentModelMessage> before{testing::user_message("Tidy the plan.")};
  for (const auto& results : std::vector<std::vector<std::optional<std::string>>>{
           {R"({"ok":true,"result":{}})", std::nullopt},
           {std::nullopt, R"({"ok":true,"result":{}})"},
           {R"({"ok":true,"result":{}})"},  // one slot short
       }) {
    std::vector<DocumentAgentModelMessage> messages = before;
    // The same call fills both places, since the cases differ only in their result slots.
    auto appended = append_tool_exchange_messages(messages, exchange_of({read, read}, results));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().kind, DocumentAgentRunnerError::Kind::RuntimeInvariant);
    EXPECT_EQ(messages, before);
  }
}

// ---------------------------------------------------------------------------------------------

std::string describe_settled(const RunnerResult<std::optional<DocumentLoopStepOutcome>>& result) {
  // Flattens three layers into one word: an error gives its kind, an empty optional gives "none"
  // because the run is still active, and an outcome gives its kind. One string column in a table
  // can then expect any of the three.
  if (!result) return std::string(runner_error_kind_name(result.error().kind));
  if (!*result) return "none";
  return std::string(loop_outcome_kind_name((*result)->kind));
}

// The run state alone decides some rows; in Finalizing, AwaitingReview and CompletedNoChange the
// terminal action has to fit as well. The same no-changes action is an invariant error while the
// run is Finalizing, but gives NoChangesNeeded once it is CompletedNoChange. States that this
// function does not settle are refused as a transition, not reported as "none", which would let
// the loop carry on.
TEST(SettledRunOutcome, ByRunStateAndTheTerminalActionTheTurnLeft) {
  const core::DocumentAgentTerminalAction answer = core::SubmitAnswerAction{"Yes.", {}};
  core::SubmitProposalAction proposal_action;
  proposal_action.proposal_id = "p1";
  proposal_action.summary = "tidied";
  const core::DocumentAgentTerminalAction proposal = proposal_action;
  const core::DocumentAgentTerminalAction no_changes = core::CompleteNoChangesAction{"fine"};
  const core::DocumentAgentTerminalAction pause = core::PauseInsufficientContextAction{"more"};
  using Terminal = std::optional<core::DocumentAgentTerminalAction>;

  struct Case {
    AgentRunState state;
    bool exchange;  // the checkpoint still holds the settled exchange
    // Left empty while the exchange is present, it stands for a turn that ended without a terminal
    // action.
    Terminal terminal;
    const char* expected;
  };
  const std::vector<Case> cases{
      {AgentRunState::Preparing, false, {}, "none"},
      {AgentRunState::ModelWaiting, false, {}, "none"},
      {AgentRunState::ToolExecuting, true, {}, "none"},
      {AgentRunState::Finalizing, true, answer, "AnswerReady"},
      {AgentRunState::Finalizing, true, proposal, "ProposalReady"},
      {AgentRunState::Finalizing, true, no_changes, "RuntimeInvariant"},
      {AgentRunState::Finalizing, true, {}, "RuntimeInvariant"},
      {AgentRunState::AwaitingReview, true, proposal, "ProposalReady"},
      {AgentRunState::AwaitingReview, false, {}, "RuntimeInvariant"},
      {AgentRunState::CompletedNoChange, true, answer, "AnswerReady"},
      {AgentRunState::CompletedNoChange, true, no_changes, "NoChangesNeeded"},
      {AgentRunState::CompletedNoChange, true, proposal, "RuntimeInvariant"},
      {AgentRunState::CompletedNoChange, true, pause, "RuntimeInvariant"},
      {AgentRunState::CompletedNoChange, false, {}, "RuntimeInvariant"},
      {AgentRunState::BudgetExhausted, false, {}, "BudgetExhausted"},
      {AgentRunState::ContextExhausted, false, {}, "ContextExhausted"},
      {AgentRunState::Failed, true, {}, "Failed"},
      {AgentRunState::Cancelled, false, {}, "Cancelled"},
      {AgentRunState::ScopeChangeRequired, false, {}, "RunTransitionRefused"},
      {AgentRunState::CompletedAccepted, true, proposal, "RunTransitionRefused"},
      {AgentRunState::CompletedRejected, true, proposal, "RunTransitionRefused"},
      {AgentRunState::CompletedSuperseded, true, proposal, "RunTransitionRefused"},
  };
  // This one call is used in each row that has an exchange, even where the terminal action is an
  // answer or a proposal. The expected outcomes therefore hold only if they follow the recorded
  // action and not the name of the called tool.
  const auto finish = tool_call("c1", "finish_without_changes",
                                R"({"reason":"fine","status":"no_changes_needed"})");
  for (const Case& c : cases) {
    RunWorld world;
    world.run.state = c.state;
    if (c.exchange) {
      PendingToolExchange e = exchange_of({finish}, {R"({"ok":true,"result":{}})"});
      core::set_pending_terminal(e, c.terminal);
      world.runtime.pending_exchange = e;
    }
    const storage::StoredAgentRun& stored = world.store();
    auto outcome = settled_run_outcome(stored, world.runtime);
    EXPECT_EQ(describe_settled(outcome), c.expected) << core::agent_run_state_name(c.state);
    if (outcome && *outcome) {
      EXPECT_EQ((*outcome)->run_id, "r1");
      // NoChangesNeeded hands back only the reason text of its action, checked below; the other
      // outcomes that come from a terminal action return the whole action.
      if (c.terminal && (*outcome)->kind != OutcomeKind::NoChangesNeeded) {
        EXPECT_EQ((*outcome)->terminal, c.terminal);
      }
      if ((*outcome)->kind == OutcomeKind::NoChangesNeeded) {
        EXPECT_EQ((*outcome)->reason, "fine");
      }
    }
  }
}

// An interrupted run has to store why it stopped. Without an interruption the state alone is an
// invariant error; with one, its reason is passed on in the outcome.
TEST(SettledRunOutcome, AnInterruptedRunReportsItsReason) {
  RunWorld world;
  world.run.state = AgentRunState::Interrupted;
  EXPECT_EQ(describe_settled(settled_run_outcome(world.store(), world.runtime)),
            "RuntimeInvariant");

  world.run.interruption = core::AgentRunInterruption{
      core::AgentRunInterruptionReason::InsufficientContext,
      core::ResumeCursor{core::ResumeState::ToolExecuting, 4, 1, 1, std::nullopt}};
  auto outcome = settled_run_outcome(world.store(), world.runtime);
  ASSERT_EQ(describe_settled(outcome), "Interrupted");
  EXPECT_EQ((*outcome)->interruption, core::AgentRunInterruptionReason::InsufficientContext);
}

// ---------------------------------------------------------------------------------------------

std::string describe(const RunnerResult<LoopAction>& action) {
  // Whatever the action holds other than an outcome reads as "continue", so a step that ends the
  // loop cannot be mistaken for one that goes on.
  if (!action) return std::string(runner_error_kind_name(action.error().kind));
  if (const auto* outcome = std::get_if<DocumentLoopStepOutcome>(&*action)) {
    return std::string(loop_outcome_kind_name(outcome->kind));
  }
  return "continue";
}

// What the next loop step makes of the stored run: the settled outcome, "none" for an active
// run, or the checkpoint check's refusal.
std::string settles_as(const StoredAgentRun& stored) {
  // The checkpoint is decoded from the stored run and not taken from the world's copy in memory,
  // so this judges what was really written. It is validated first, so any settled answer, "none"
  // included, also shows that the checkpoint passed its check.
  const core::DocumentAgentRuntimeCheckpoint runtime = runtime_of(stored);
  if (auto valid = validate_runtime_checkpoint(runtime, stored); !valid) {
    return "invalid checkpoint: " + valid.error().detail;
  }
  return describe_settled(settled_run_outcome(stored, runtime));
}

// Records every call of the pending turn, one action each.
StoredAgentRun record_all(RunnerContext& context, StoredAgentRun stored,
                          core::DocumentAgentRuntimeCheckpoint& runtime,
                          storage::DocumentRepository& repository) {
  RecordingBatchSink sink;
  // The run must be executing a turn: the index and the exchange are both read without a check.
  // With two calls the index goes 0, 1, 2 and the loop stops at 2.
  while (*stored.checkpoint.next_tool_call_index < runtime.pending_exchange->calls.size()) {
    auto action = run_tool_batch(context, stored, runtime, sink);
    // Throws because gtest's ASSERT macros cannot be used in a function that returns a value.
    if (describe(action) != "continue") throw std::runtime_error("call: " + describe(action));
    // The loop condition reads the index from this copy, so it has to be fetched again after each
    // action; a stale copy would present the same call once more.
    stored = testing::reload(repository, stored.run.contract.run_id);
  }
  return stored;
}

const auto kReadB1 = tool_call("c1", "read_blocks", R"({"blockIds":["b1"]})");
const auto kReadB2 = tool_call("c2", "read_blocks", R"({"blockIds":["b2"]})");

TEST(SettleTurn, TwoCallsJoinTheConversationAndTheRunWaitsForTheNextModelCall) {
  EditRun world;
  const std::vector<DocumentAgentModelMessage> before =
      *core::read_checkpoint_messages(world.runtime());
  StoredAgentRun stored = world.executing({kReadB1, kReadB2});
  stored = record_all(world.context(), stored, world.runtime(), world.repository());
  // Copied before settling, because settling removes the exchange from the checkpoint and the
  // expected messages are built from it.
  const PendingToolExchange turn = *world.runtime().pending_exchange;

  ASSERT_EQ(describe(settle_tool_batch(world.context(), stored, world.runtime())), "continue");
  const StoredAgentRun settled = world.stored();
  EXPECT_EQ(settled.run.state, AgentRunState::ModelWaiting);
  EXPECT_EQ(settled.checkpoint.next_tool_call_index, std::nullopt);
  EXPECT_EQ(last_event(settled).event_type, AgentRunEventType::StateChanged);
  EXPECT_TRUE(last_event(settled).payload.is_null());
  const core::DocumentAgentRuntimeCheckpoint runtime = runtime_of(settled);
  EXPECT_FALSE(runtime.pending_exchange);
  std::vector<DocumentAgentModelMessage> expected = before;
  ASSERT_TRUE(append_tool_exchange_messages(expected, turn));
  // One assistant message and two tool messages. The count is checked on its own because the
  // expected list comes from the same append function that the tests above cover.
  EXPECT_EQ(expected.size(), before.size() + 3);
  EXPECT_EQ(*core::read_checkpoint_messages(runtime), expected);
  EXPECT_EQ(settles_as(settled), "none");
}

// Only one of the two calls is recorded before settling. Comparing the whole stored run afterwards
// shows that the refusal wrote neither a state nor an event.
TEST(SettleTurn, AnUnfinishedTurnIsRefusedAndNothingIsStored) {
  EditRun world;
  StoredAgentRun stored = world.executing({kReadB1, kReadB2});
  RecordingBatchSink sink;
  ASSERT_EQ(describe(run_tool_batch(world.context(), stored, world.runtime(), sink)), "continue");
  stored = world.stored();
  EXPECT_EQ(describe(settle_tool_batch(world.context(), stored, world.runtime())),
            "RuntimeInvariant");
  EXPECT_EQ(world.stored(), stored);
}

// Unlike an ordinary turn, a terminal one keeps its exchange in the checkpoint. A later step reads
// the action from there to report the same outcome again, and without it a Finalizing or
// CompletedNoChange run would be an invariant error.
TEST(SettleTurn, ATerminalActionMovesTheRunByItsKindAndKeepsTheExchange) {
  struct Case {
    const char* what;
    core::DocumentAgentModelToolCall call;
    bool draft_changed;  // an earlier turn changed the draft
    const char* outcome;
    AgentRunState state;
    // Expected payload of the state change event. It is null for the proposal, whose run only
    // moves on to Finalizing here and has not reached its end state.
    JsonValue payload;
  };
  const std::vector<Case> cases{
      {"finish without changes",
       tool_call("c1", "finish_without_changes",
                 R"({"reason":"fine","status":"no_changes_needed"})"),
       false, "NoChangesNeeded", AgentRunState::CompletedNoChange,
       JsonValue(JsonObject{{"terminalKind", JsonValue("no_changes_needed")}})},
      {"pause for missing context",
       tool_call("c1", "finish_without_changes",
                 R"({"reason":"need the figures","status":"insufficient_context"})"),
       false, "Interrupted", AgentRunState::Interrupted,
       JsonValue(JsonObject{{"interruptionReason", JsonValue("insufficient_context")},
                            {"terminalKind", JsonValue("insufficient_context")}})},
      {"submit the proposal",
       tool_call("c1", "submit_proposal", R"({"summary":"tidied","citationIds":[]})"), true,
       "ProposalReady", AgentRunState::Finalizing, JsonValue()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EditRun world;
    // The edit goes into the checkpoint's tool state before the turn begins, so the submitting
    // turn finds a draft that has already changed.
    if (c.draft_changed) {
      core::DocumentAgentToolState state = *core::read_checkpoint_tool_state(world.runtime());
      ASSERT_TRUE(testing::edit_b1(state, "One, tidied"));
      core::set_checkpoint_tool_state(world.runtime(), state);
    }
    StoredAgentRun stored = world.executing({c.call});
    stored = record_all(world.context(), stored, world.runtime(), world.repository());
    // A copy taken before settling; the stored checkpoint must still equal it afterwards, so
    // settling a terminal turn changes the run but not its runtime checkpoint.
    const core::DocumentAgentRuntimeCheckpoint recorded = world.runtime();
    // If the tool refused the call there is no terminal action, and the message then prints the
    // tool's own result to show why.
    ASSERT_TRUE(recorded.pending_exchange->terminal) << *recorded.pending_exchange->results[0];

    auto action = settle_tool_batch(world.context(), stored, world.runtime());
    ASSERT_EQ(describe(action), c.outcome);
    const DocumentLoopStepOutcome& outcome = std::get<DocumentLoopStepOutcome>(*action);
    const StoredAgentRun settled = world.stored();
    EXPECT_EQ(settled.run.state, c.state);
    EXPECT_EQ(last_event(settled).event_type, AgentRunEventType::StateChanged);
    EXPECT_EQ(last_event(settled).payload, c.payload);
    EXPECT_EQ(runtime_of(settled), recorded);
    // Reads the outcome a second time, now from the store alone, as a step after a restart would.
    // It must match what settling returned.
    EXPECT_EQ(settles_as(settled), c.outcome);
    if (outcome.kind == OutcomeKind::Interrupted) {
      EXPECT_EQ(outcome.interruption, core::AgentRunInterruptionReason::InsufficientContext);
      // The pause resumes in toolExecuting at the end of the turn, from this very checkpoint.
      EXPECT_EQ(settled.run.interruption->cursor,
                (core::ResumeCursor{core::ResumeState::ToolExecuting,
                                    settled.checkpoint.event_sequence, 1, 1, std::nullopt}));
    }
    if (outcome.kind == OutcomeKind::ProposalReady) {
      ASSERT_TRUE(outcome.terminal);
      EXPECT_EQ(std::get<core::SubmitProposalAction>(*outcome.terminal).summary, "tidied");
    }
  }
}

// Cancels a run whose next model call is prepared. The call is not dropped silently: the
// cancellation's event carries the payload of that call with one more key marking it as abandoned.
TEST(CancelRun, APreparedCallIsAbandonedWithTheCancellation) {
  EditRun world;
  const StoredAgentRun prepared = world.prepared();
  auto cancelled = cancel_document_loop_run(world.context(), prepared, world.runtime());
  ASSERT_TRUE(cancelled) << cancelled.error().detail;
  EXPECT_EQ(cancelled->kind, OutcomeKind::Cancelled);
  StoredAgentRun stored = world.stored();
  EXPECT_EQ(stored.run.state, AgentRunState::Cancelled);
  JsonValue expected = model_call_event_payload(*prepared.checkpoint.prepared_model_call);
  expected.as_object().insert_or_assign("preparedCallAbandoned", JsonValue(true));
  EXPECT_EQ(last_event(stored).payload, expected);

  // A run already cancelled stays so, and nothing more is written.
  auto again = cancel_document_loop_run(world.context(), stored, world.runtime());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, OutcomeKind::Cancelled);
  EXPECT_EQ(world.stored(), stored);
}

// ---------------------------------------------------------------------------------------------

class CoverageSettlementTest : public ::testing::Test, protected CoverageRun {
 protected:
  // The answer phase's submit_answer recorded, its turn not settled yet.
  StoredAgentRun answered() {
    // Goes straight to the answer phase without mapping a fragment first, so the coverage is still
    // open when the answer is recorded.
    StoredAgentRun stored = executing(
        core::CoverageSubmitAnswer{},
        {tool_call("call-answer", "submit_answer", R"({"answer":"No.","citations":[]})")});
    return record_all(context(), stored, runtime(), repository());
  }
};

// Recording the answer succeeds and leaves a terminal action; it is settling that refuses it. The
// refusal is an error and not an outcome, so the run is neither moved nor ended.
TEST_F(CoverageSettlementTest, AnAnswerBeforeTheCoverageClosesIsRefusedAndTheRunStaysExecuting) {
  const StoredAgentRun stored = answered();
  ASSERT_TRUE(runtime().pending_exchange->terminal);
  EXPECT_EQ(describe(settle_tool_batch(context(), stored, runtime())), "ContractMismatch");
  // The local variable hides the fixture's method of the same name, so the method needs this-> to
  // read the run from the store again.
  EXPECT_EQ(this->stored(), stored);
  EXPECT_EQ(this->stored().run.state, AgentRunState::ToolExecuting);
}

// The coverage is as open here as in the test above, yet the result is a stored failure and not a
// refusal, so the citations must be judged before the open coverage is. An error would leave the
// run executing, and the next step would fail on the same citation.
TEST_F(CoverageSettlementTest, AnswerCitationsOfNoVerifiedDigestEndTheRun) {
  const StoredAgentRun stored = answered();
  // A citation that names no stored digest; settling again would meet it again.
  core::PendingToolExchange& exchange = *runtime().pending_exchange;
  core::set_pending_terminal(
      exchange, core::DocumentAgentTerminalAction{core::SubmitAnswerAction{
                    "No.", {core::CoverageDigestCitation{"fd_" + std::string(64, '0')}}}});
  EXPECT_EQ(describe(settle_tool_batch(context(), stored, runtime())), "Failed");
  EXPECT_EQ(this->stored().run.state, AgentRunState::Failed);
}

// A coverage run does not pile up its turns. After the map turn the conversation holds three
// messages, the two it began with and the lead of the next phase, whereas an edit run would have
// kept the assistant and tool messages of the turn.
TEST_F(CoverageSettlementTest, TheNextPhaseStartsFromTheFirstTwoMessages) {
  const std::vector<DocumentAgentModelMessage> first_two =
      *core::read_checkpoint_messages(runtime());
  ASSERT_EQ(first_two.size(), 2u);
  StoredAgentRun stored = executing(core::CoverageMapBatch{first_fragment()}, {name_map()});
  stored = record_all(context(), stored, runtime(), repository());

  ASSERT_EQ(describe(settle_tool_batch(context(), stored, runtime())), "continue");
  const StoredAgentRun settled = this->stored();
  EXPECT_EQ(settled.run.state, AgentRunState::ModelWaiting);
  const core::DocumentAgentRuntimeCheckpoint checkpoint = runtime_of(settled);
  EXPECT_FALSE(checkpoint.pending_exchange);
  const std::vector<DocumentAgentModelMessage> messages =
      *core::read_checkpoint_messages(checkpoint);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], first_two[0]);
  EXPECT_EQ(messages[1], first_two[1]);
  ASSERT_TRUE(messages[2].content);
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(messages[2].content->rfind(kCoveragePhaseLead, 0), 0u);
  ASSERT_TRUE(checkpoint.coverage_runtime->scheduled);
  // The next phase is scheduled in the same checkpoint that drops the exchange, already tied to
  // the second model call, so the stored run knows its next work.
  EXPECT_EQ(checkpoint.coverage_runtime->scheduled->model_call_sequence, 2u);
  EXPECT_EQ(settles_as(settled), "none");
}

}  // namespace
}  // namespace orbel::desktop::agent
