#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/runner/document_loop.hpp"
#include "agent/runner/runner_fixture.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"

namespace orbel::desktop::agent {
namespace {

using core::AgentRunState;
using core::DocumentAgentModelMessage;
using core::DocumentAgentModelRole;
using core::PendingToolExchange;
using OutcomeKind = DocumentLoopStepOutcome::Kind;
using testing::RunWorld;
using testing::tool_call;

PendingToolExchange exchange_of(const std::vector<core::DocumentAgentModelToolCall>& calls,
                                std::vector<std::optional<std::string>> results) {
  PendingToolExchange e;
  e.model_call_sequence = 1;
  e.model_call_id = "key-1";
  e.request_hash = std::string(64, 'b');
  e.gateway_request_id = "gw-1";
  e.model = "model-a";
  core::set_pending_calls(e, calls);
  e.results = std::move(results);
  return e;
}

TEST(AppendToolExchange, OneAssistantMessageThenOneToolMessagePerCallInOrder) {
  // Key order and blanks in the stored arguments must not reach the conversation: the wire form
  // carries the normalised text the argument hash was taken over.
  const auto read = tool_call("c1", "read_blocks", R"({ "blockIds": ["b1"] })");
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
  EXPECT_EQ(assistant.content, std::nullopt);
  EXPECT_EQ(assistant.tool_call_id, std::nullopt);
  EXPECT_EQ(assistant.tool_calls,
            (std::vector<core::DocumentAgentModelToolCallWire>{
                {"c1", "read_blocks", R"({"blockIds":["b1"]})"},
                {"c2", "update_plan", R"({"steps":[{"status":"in_progress","step":"read"}]})"}}));
  EXPECT_EQ(messages[2], (DocumentAgentModelMessage{DocumentAgentModelRole::Tool,
                                                    R"({"ok":true,"result":{}})", {}, "c1"}));
  EXPECT_EQ(messages[3],
            (DocumentAgentModelMessage{DocumentAgentModelRole::Tool,
                                       R"({"error":{"code":"X"},"ok":false})", {}, "c2"}));
}

TEST(AppendToolExchange, AMissingResultLeavesTheMessagesAsTheyWere) {
  const auto read = tool_call("c1", "read_blocks", R"({"blockIds":["b1"]})");
  const std::vector<DocumentAgentModelMessage> before{testing::user_message("Tidy the plan.")};
  for (const auto& results : std::vector<std::vector<std::optional<std::string>>>{
           {R"({"ok":true,"result":{}})", std::nullopt},
           {std::nullopt, R"({"ok":true,"result":{}})"},
           {R"({"ok":true,"result":{}})"},  // one slot short
       }) {
    std::vector<DocumentAgentModelMessage> messages = before;
    auto appended = append_tool_exchange_messages(messages, exchange_of({read, read}, results));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().kind, DocumentAgentRunnerError::Kind::RuntimeInvariant);
    EXPECT_EQ(messages, before);
  }
}

// ---------------------------------------------------------------------------------------------

std::string describe(const RunnerResult<std::optional<DocumentLoopStepOutcome>>& result) {
  if (!result) return std::string(runner_error_kind_name(result.error().kind));
  if (!*result) return "none";
  return std::string(loop_outcome_kind_name((*result)->kind));
}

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
  const auto finish =
      tool_call("c1", "finish_without_changes", R"({"reason":"fine","status":"no_changes_needed"})");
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
    EXPECT_EQ(describe(outcome), c.expected) << core::agent_run_state_name(c.state);
    if (outcome && *outcome) {
      EXPECT_EQ((*outcome)->run_id, "r1");
      if (c.terminal && (*outcome)->kind != OutcomeKind::NoChangesNeeded) {
        EXPECT_EQ((*outcome)->terminal, c.terminal);
      }
      if ((*outcome)->kind == OutcomeKind::NoChangesNeeded) {
        EXPECT_EQ((*outcome)->reason, "fine");
      }
    }
  }
}

TEST(SettledRunOutcome, AnInterruptedRunReportsItsReason) {
  RunWorld world;
  world.run.state = AgentRunState::Interrupted;
  EXPECT_EQ(describe(settled_run_outcome(world.store(), world.runtime)), "RuntimeInvariant");

  world.run.interruption = core::AgentRunInterruption{
      core::AgentRunInterruptionReason::InsufficientContext,
      core::ResumeCursor{core::ResumeState::ToolExecuting, 4, 1, 1, std::nullopt}};
  auto outcome = settled_run_outcome(world.store(), world.runtime);
  ASSERT_EQ(describe(outcome), "Interrupted");
  EXPECT_EQ((*outcome)->interruption, core::AgentRunInterruptionReason::InsufficientContext);
}

}  // namespace
}  // namespace orbel::desktop::agent
