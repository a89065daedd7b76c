/*
 * Checks the run contract, its JSON and hash, and the state machine of an agent run. The contract
 * tests start from one valid contract, change it and compare the reason text. The run tests drive
 * a run through its transition functions with explicit times, then look at state, counters, end
 * time and interruption. A run keeps the hash of its contract, so validation notices a contract
 * that changed alone. The successor tests compare a stored run with the one meant to replace it,
 * which also limits how far counters may move in one update.
 */
#include "orbel/core/agent/agent_run.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orbel/core/crypto/crypto.hpp"

namespace orbel::core {
namespace {

using State = AgentRunState;
using Reason = AgentRunInterruptionReason;

// Dereferences the result unchecked, so callers must pass a time that from_unix accepts. The
// second argument is nanoseconds: 1'500'000 is 1.5 ms.
Timestamp at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return *Timestamp::from_unix(seconds, nanos);
}

constexpr std::int64_t kStart = 1'700'000'000;  // 2023-11-14T22:13:20Z

// The values are positional and follow the order of the budget members in kProposalJson: 3 model
// turns, 6 tool calls, 2 calls per turn, and so on. Tests below depend on the numbers, for example
// on the fourth model turn being refused and on 2'000 bytes for a tool exchange.
DocumentAgentBudget small_budget() {
  return {3, 6, 2, 60'000, 1'000, 2'000, 4'000, 8'000, 16'000, 32, 1'000, 500};
}

// This contract must stay valid and in step with kProposalJson. The case table changes one copy
// per case, so a fault here would show up as a wrong reason in many unrelated cases.
DocumentAgentRunContract proposal_contract() {
  DocumentAgentRunContract c;
  c.protocol_version = "document-loop-v1.2";
  c.execution_mode = TaskExecutionMode::DocumentLoopV1;
  c.document_write_mode = DocumentWriteMode::EditBlocks;
  c.run_id = "run-1";
  c.task_id = "task-1";
  c.attempt = 1;
  c.scope_hash = std::string(64, 'a');
  c.target = {"doc-1", 7};
  c.available_tools = {"read_block", "replace_block"};
  c.budget = small_budget();
  c.runtime_version = 1;
  return c;
}

// Both changes belong together. An answer that still has a write mode is refused, and so is a
// proposal without one.
DocumentAgentRunContract answer_contract() {
  DocumentAgentRunContract c = proposal_contract();
  c.document_write_mode.reset();
  c.delivery_mode = DocumentAgentDeliveryMode::Answer;
  return c;
}

// These exact bytes are what the contract hash covers, so member order and the lack of spaces
// matter. A proposal writes no deliveryMode, which is why none appears here.
constexpr std::string_view kProposalJson =
    R"({"protocolVersion":"document-loop-v1.2","executionMode":"documentLoopV1",)"
    R"("documentWriteMode":"editBlocks","runId":"run-1","taskId":"task-1","attempt":1,)"
    R"("scopeHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("target":{"documentId":"doc-1","baseRevision":7},)"
    R"("availableTools":["read_block","replace_block"],)"
    R"("budget":{"maxModelTurns":3,"maxToolCalls":6,"maxToolCallsPerModelTurn":2,)"
    R"("maxActiveMs":60000,"maxToolResultBytes":1000,"maxToolExchangeBytes":2000,)"
    R"("maxToolContentBytes":4000,"maxDraftBytes":8000,"maxModelRequestBytes":16000,)"
    R"("maxModelMessages":32,"maxModelInputTokens":1000,"maxModelOutputTokens":500},)"
    R"("runtimeVersion":1})";

// Turns success into "ok" so that tables can compare accepted and refused contracts in the same
// way.
std::string reason_of(const DocumentAgentRunContract& contract) {
  auto valid = validate_run_contract(contract);
  return valid ? "ok" : valid.error().message;
}

TEST(RunContract, GoldenJsonAndHash) {
  EXPECT_EQ(to_json_string(proposal_contract()), kProposalJson);
  // The hash is the plain SHA-256 of the written JSON, with nothing added in front. A change in
  // how the contract is written therefore also changes its hash.
  EXPECT_EQ(*hash_run_contract(proposal_contract()), sha256_hex(kProposalJson));
  auto read = read_json<DocumentAgentRunContract>(kProposalJson);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, proposal_contract());
  EXPECT_EQ(to_json_string(*read), kProposalJson);

  // Answer delivery is written; a missing deliveryMode reads as proposal.
  std::string answer = to_json_string(answer_contract());
  // The match shows two things at once: deliveryMode stands between executionMode and runId, and
  // no documentWriteMode is written when it is unset.
  EXPECT_NE(answer.find(R"("executionMode":"documentLoopV1","deliveryMode":"answer","runId")"),
            std::string::npos);
  EXPECT_EQ(*read_json<DocumentAgentRunContract>(answer), answer_contract());

  // The tool list is written in its given order, so the same tools in another order make a
  // different contract.
  DocumentAgentRunContract reordered = proposal_contract();
  std::swap(reordered.available_tools[0], reordered.available_tools[1]);
  EXPECT_NE(*hash_run_contract(reordered), *hash_run_contract(proposal_contract()));
}

TEST(RunContract, StrictReading) {
  // Unknown members are skipped, but their values must still be well-formed.
  std::string unknown(kProposalJson);
  // Position 1 is just after the opening brace. The inserted text ends in a comma, so the object
  // stays well-formed.
  unknown.insert(1, R"("extra":{"a":[1,{}]},)");
  auto skipped = read_json<DocumentAgentRunContract>(unknown);
  ASSERT_TRUE(skipped) << skipped.error().to_string();
  EXPECT_EQ(to_json_string(*skipped), kProposalJson);
  std::string malformed(kProposalJson);
  // The trailing comma inside the array is the only fault here; the member itself would have been
  // skipped.
  malformed.insert(1, R"("extra":[1,],)");
  EXPECT_FALSE(read_json<DocumentAgentRunContract>(malformed));

  std::string missing(kProposalJson);
  // The 19 characters include the comma before the member. Without removing it the text would fail
  // as malformed JSON and never reach the missing-field check.
  missing.replace(missing.find(R"(,"runtimeVersion":1)"), 19, "");
  EXPECT_NE(read_json<DocumentAgentRunContract>(missing).error().to_string().find(
                "missing field `runtimeVersion`"),
            std::string::npos);
  std::string repeated(kProposalJson);
  // The second value equals the first one, yet the repeat is still refused.
  repeated.insert(1, R"("attempt":1,)");
  EXPECT_NE(read_json<DocumentAgentRunContract>(repeated).error().to_string().find(
                "duplicate field `attempt`"),
            std::string::npos);
}

TEST(RunContract, BudgetLimits) {
  constexpr const char* kBudget = "Document Agent budget is empty or exceeds a local hard limit";
  DocumentAgentRunContract c = proposal_contract();
  // The hard limits are inclusive: a budget equal to them passes, and raising the model turns to
  // 81 goes over.
  c.budget = kDocumentAgentHardLimits;
  EXPECT_EQ(reason_of(c), "ok");
  c.budget.max_model_turns = 81;
  EXPECT_EQ(reason_of(c), kBudget);
  c.budget = small_budget();
  // Zero counts as empty.
  c.budget.max_model_output_tokens = 0;
  EXPECT_EQ(reason_of(c), kBudget);
  c.budget = small_budget();
  // 4 calls per turn can never fit into 3 calls in total, so the two members are checked against
  // each other even though each is within its own limit.
  c.budget.max_tool_calls_per_model_turn = 4;
  c.budget.max_tool_calls = 3;
  EXPECT_EQ(reason_of(c), kBudget);
  c.budget = small_budget();
  // One tool result may not be larger than the whole exchange: 2'001 is one byte over the 2'000 of
  // the small budget.
  c.budget.max_tool_result_bytes = 2'001;
  EXPECT_EQ(reason_of(c), kBudget);
}

TEST(RunContract, RulesInOrder) {
  constexpr const char* kIdentity = "Document Agent Run Contract identity or protocol is invalid";
  constexpr const char* kDelivery =
      "Document Agent delivery mode does not match its protocol or write contract";
  constexpr const char* kTools = "Document Agent tool names must be normalized and unique";
  // The table holds pairs around each boundary. A run id passes at 320 bytes and fails at 321, a
  // tool name passes at 80 characters and fails at 81. The scope hash fails at 63 and 65
  // characters, while 64 upper-case letters pass. Attempt 0 is refused but base revision 0 is
  // accepted. Where the cases give "ok", tightening the rule would break contracts that are valid
  // today.
  struct Case {
    const char* name;
    std::function<void(DocumentAgentRunContract&)> change;
    const char* reason;
  } cases[] = {
      {"next minor protocol", [](auto& c) { c.protocol_version = "document-loop-v1.3"; },
       kIdentity},
      {"trailing blank", [](auto& c) { c.protocol_version = "document-loop-v1.2 "; }, kIdentity},
      {"runtime 2", [](auto& c) { c.runtime_version = 2; }, kIdentity},
      {"fast edit", [](auto& c) { c.execution_mode = TaskExecutionMode::FastEdit; }, kIdentity},
      {"attempt 0", [](auto& c) { c.attempt = 0; }, kIdentity},
      {"base revision 0", [](auto& c) { c.target.base_revision = 0; }, "ok"},
      {"63 digits", [](auto& c) { c.scope_hash = std::string(63, 'a'); }, kIdentity},
      {"65 digits", [](auto& c) { c.scope_hash = std::string(65, 'a'); }, kIdentity},
      {"upper-case scope hash", [](auto& c) { c.scope_hash = std::string(64, 'A'); }, "ok"},
      {"320-byte run id", [](auto& c) { c.run_id = std::string(320, 'r'); }, "ok"},
      {"321-byte run id", [](auto& c) { c.run_id = std::string(321, 'r'); }, kIdentity},
      {"blank run id", [](auto& c) { c.run_id = "   "; }, kIdentity},
      {"NUL in task id", [](auto& c) { c.task_id = std::string("t\0", 2); }, kIdentity},
      {"answer with edit mode",
       [](auto& c) { c.delivery_mode = DocumentAgentDeliveryMode::Answer; }, kDelivery},
      {"answer under v1.1",
       [](auto& c) {
         // Starts from the answer contract, so the write mode is already absent and the protocol
         // version is the only thing left to refuse.
         c = answer_contract();
         c.protocol_version = "document-loop-v1.1";
       },
       kDelivery},
      {"proposal without mode", [](auto& c) { c.document_write_mode.reset(); }, kDelivery},
      {"replace selection",
       [](auto& c) { c.document_write_mode = DocumentWriteMode::ReplaceSelection; }, kDelivery},
      {"v1 insert after anchor",
       [](auto& c) {
         // The older protocol accepts insertion after an anchor, whereas the case above shows that
         // replacing a selection is refused under v1.2.
         c.protocol_version = "document-loop-v1";
         c.document_write_mode = DocumentWriteMode::InsertAfterAnchor;
       },
       "ok"},
      {"no tools", [](auto& c) { c.available_tools.clear(); },
       "Document Agent Run Contract requires a bounded tool set"},
      {"33 tools",
       [](auto& c) {
         c.available_tools.clear();
         // The names t0 to t32 are all different, so the refusal comes from their number and not
         // from the uniqueness rule.
         for (int i = 0; i < 33; ++i) c.available_tools.push_back("t" + std::to_string(i));
       },
       "Document Agent Run Contract requires a bounded tool set"},
      {"upper case", [](auto& c) { c.available_tools[0] = "Read_block"; }, kTools},
      {"hyphen", [](auto& c) { c.available_tools[0] = "read-block"; }, kTools},
      {"leading blank", [](auto& c) { c.available_tools[0] = " read"; }, kTools},
      {"81 characters", [](auto& c) { c.available_tools[0] = std::string(81, 'a'); }, kTools},
      {"80 characters", [](auto& c) { c.available_tools[0] = std::string(80, 'a'); }, "ok"},
      {"repeated", [](auto& c) { c.available_tools[1] = c.available_tools[0]; }, kTools},
  };
  for (const Case& test : cases) {
    // Each case gets a fresh contract, so a change cannot leak into the next case.
    DocumentAgentRunContract c = proposal_contract();
    test.change(c);
    EXPECT_EQ(reason_of(c), test.reason) << test.name;
  }
  EXPECT_EQ(reason_of(answer_contract()), "ok");
}

// ---- runs --------------------------------------------------------------------------------------

AgentRun new_run(DocumentAgentRunContract contract = proposal_contract()) {
  // Dereferences the result unchecked, so the contract has to be valid. Tests for refused
  // contracts call new_agent_run directly.
  return *new_agent_run(std::move(contract), at(kStart));
}

// Makes one comparable string from either kind of error. A refused transition gives "from->to",
// where the right side is a target state such as Failed or the name of an action such as
// RecordModelTurn. Other errors give their message.
std::string refusal(const std::expected<void, DomainError>& result) {
  if (result) return "ok";
  if (result.error().kind == DomainError::Kind::InvalidTaskTransition) {
    return result.error().from + "->" + result.error().to;
  }
  return result.error().message;
}

TEST(AgentRun, NewRunGoldenJson) {
  AgentRun run = new_run();
  EXPECT_EQ(run.state, State::Preparing);
  EXPECT_EQ(run.contract_hash, sha256_hex(kProposalJson));
  // The end time and the interruption are left out while unset, not written as null. Both times
  // are equal because nothing has happened since the start.
  std::string expected =
      std::string(R"({"contract":)") + std::string(kProposalJson) + R"(,"contractHash":")" +
      sha256_hex(kProposalJson) +
      R"(","state":"preparing","modelTurns":0,"toolCalls":0,)"
      R"("startedAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20Z"})";
  EXPECT_EQ(to_json_string(run), expected);
  EXPECT_EQ(*read_json<AgentRun>(expected), run);
  EXPECT_TRUE(validate_agent_run(run));

  // An interrupted run carries its cursor, and reads back equal.
  ASSERT_TRUE(run_enter_model_waiting(run, at(kStart, 1'500'000)));
  // The cursor values are positional: resume state, checkpoint 2, model call 3, no next tool call,
  // uncertain call id. The unset next-call index is missing from the JSON. The update time is
  // 2'000'000 ns after the start, which is 2 ms and is written as .002Z.
  ASSERT_TRUE(run_interrupt(run, Reason::ModelCallUncertain,
                            {ResumeState::ModelWaiting, 2, 3, std::nullopt, "call-9"},
                            at(kStart, 2'000'000)));
  std::string json = to_json_string(run);
  EXPECT_NE(json.find(R"("interruption":{"reason":"modelCallUncertain","cursor":{"resumeState":)"
                      R"("modelWaiting","checkpointSequence":2,"modelCallSequence":3,)"
                      R"("uncertainModelCallId":"call-9"}},"startedAt":"2023-11-14T22:13:20Z",)"
                      R"("updatedAt":"2023-11-14T22:13:20.002Z"})"),
            std::string::npos)
      << json;
  EXPECT_EQ(*read_json<AgentRun>(json), run);
}

// The contract is validated before a run is made, and its reason is passed on unchanged.
TEST(AgentRun, NewRunRefusesAnInvalidContract) {
  DocumentAgentRunContract c = proposal_contract();
  c.attempt = 0;
  EXPECT_EQ(new_agent_run(c, at(kStart)).error().message,
            "Document Agent Run Contract identity or protocol is invalid");
}

TEST(AgentRun, HappyPathToReviewAndAnswer) {
  AgentRun run = new_run();
  EXPECT_EQ(refusal(run_enter_model_waiting(run, at(kStart + 1))), "ok");
  EXPECT_EQ(refusal(run_record_model_turn(run, at(kStart + 2))), "ok");
  EXPECT_EQ(refusal(run_enter_tool_executing(run, at(kStart + 3))), "ok");
  EXPECT_EQ(refusal(run_record_tool_call(run, at(kStart + 4))), "ok");
  EXPECT_EQ(refusal(run_enter_finalizing(run, at(kStart + 5))), "ok");
  // The state is right, but this contract delivers a proposal, so the refusal carries the action
  // name. The run stays in Finalizing, which lets the next line succeed with the same time.
  EXPECT_EQ(refusal(run_complete_answer(run, at(kStart + 6))), "Finalizing->CompleteAnswer");
  EXPECT_EQ(refusal(run_await_review(run, at(kStart + 6))), "ok");
  EXPECT_EQ(run.model_turns, 1u);
  EXPECT_EQ(run.tool_calls, 1u);
  // Waiting for review is not an end, so no end time is set. The next check shows that a run in
  // this state can no longer fail either.
  EXPECT_FALSE(run.ended_at);
  EXPECT_EQ(refusal(run_fail(run, at(kStart + 7))), "AwaitingReview->Failed");
  EXPECT_TRUE(validate_agent_run(run));

  AgentRun answer = new_run(answer_contract());
  ASSERT_TRUE(run_enter_model_waiting(answer, at(kStart + 1)));
  ASSERT_TRUE(run_enter_tool_executing(answer, at(kStart + 2)));
  // Here the contract is right and the state is wrong, so the refusal names the target state
  // instead of the action.
  EXPECT_EQ(refusal(run_complete_answer(answer, at(kStart + 3))),
            "ToolExecuting->CompletedNoChange");
  ASSERT_TRUE(run_enter_finalizing(answer, at(kStart + 3)));
  EXPECT_EQ(refusal(run_complete_answer(answer, at(kStart + 4))), "ok");
  EXPECT_EQ(answer.state, State::CompletedNoChange);
  // The end time is the time passed to the completing call.
  EXPECT_EQ(answer.ended_at, at(kStart + 4));
  EXPECT_TRUE(validate_agent_run(answer));
}

TEST(AgentRun, CountersStopAtTheBudget) {
  AgentRun run = new_run();
  ASSERT_TRUE(run_enter_model_waiting(run, at(kStart)));
  // The budget allows 3 model turns. The calls share one time, so an update need not be later than
  // the one before it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_record_model_turn(run, at(kStart)));
  EXPECT_TRUE(validate_agent_run(run));  // at the limit is still valid
  // The copy is compared as a whole after the refused fourth turn. The refused call had a later
  // time, so the comparison also proves that updated_at was left alone.
  AgentRun before = run;
  EXPECT_EQ(refusal(run_record_model_turn(run, at(kStart + 1))), "ModelWaiting->RecordModelTurn");
  EXPECT_EQ(run, before);
  // None of the 6 tool calls has been used, so this refusal comes from the state: tool calls are
  // not recorded while waiting for the model.
  EXPECT_EQ(refusal(run_record_tool_call(run, at(kStart + 1))), "ModelWaiting->RecordToolCall");
}

TEST(AgentRun, CancelAndEndedStates) {
  AgentRun run = new_run();
  ASSERT_TRUE(run_cancel(run, at(kStart + 1)));
  EXPECT_EQ(run.state, State::Cancelled);
  AgentRun cancelled = run;
  // A second cancel reports success but changes nothing, so callers may repeat it.
  EXPECT_TRUE(run_cancel(run, at(kStart + 9)));
  EXPECT_EQ(run, cancelled);  // updatedAt unchanged

  AgentRun failed = new_run();
  ASSERT_TRUE(run_fail(failed, at(kStart + 1)));
  // Only an already cancelled run accepts the repeat; one that ended by failing refuses it.
  EXPECT_EQ(refusal(run_cancel(failed, at(kStart + 2))), "Failed->Cancelled");

  AgentRun scope_change = new_run();
  // The fields are set by hand to reach this state. It counts as ended: it needs an end time, and
  // it cannot be cancelled.
  scope_change.state = State::ScopeChangeRequired;
  scope_change.ended_at = scope_change.updated_at;
  EXPECT_TRUE(validate_agent_run(scope_change));
  EXPECT_EQ(refusal(run_cancel(scope_change, at(kStart + 2))), "ScopeChangeRequired->Cancelled");
  scope_change.ended_at.reset();
  EXPECT_EQ(refusal(validate_agent_run(scope_change)), "Document Agent Run state is inconsistent");

  // The reverse rule: a run that is still finalizing must not have an end time.
  AgentRun finalizing = new_run();
  finalizing.state = State::Finalizing;
  finalizing.ended_at = finalizing.updated_at;
  EXPECT_EQ(refusal(validate_agent_run(finalizing)), "Document Agent Run state is inconsistent");
}

TEST(AgentRun, InterruptAndResume) {
  AgentRun run = new_run();
  ASSERT_TRUE(run_enter_model_waiting(run, at(kStart)));
  ASSERT_TRUE(run_enter_tool_executing(run, at(kStart)));
  // The fourth value is the index of the next tool call. Index 0 is a real position, the first
  // call, and not the same as an unset index.
  const ResumeCursor tool_cursor{ResumeState::ToolExecuting, 4, 1, 0, std::nullopt};

  // The refused attempts share one copy, which is compared with the untouched run afterwards. That
  // shows that none of them left a partial change.
  AgentRun copy = run;
  // An uncertain model call cannot interrupt a run that is executing tools, even when the cursor
  // matches the state and carries a call id.
  EXPECT_EQ(refusal(run_interrupt(copy, Reason::ModelCallUncertain,
                                  {ResumeState::ToolExecuting, 4, 1, 0, "call"}, at(kStart))),
            "ToolExecuting->Interrupted");
  // The cursor must name the state the run is in now.
  EXPECT_EQ(refusal(run_interrupt(copy, Reason::ManualPause,
                                  {ResumeState::Finalizing, 4, 1, std::nullopt, std::nullopt},
                                  at(kStart))),
            "ToolExecuting->Interrupted");
  // A cursor for tool execution without a next-call index would not say where to go on.
  EXPECT_EQ(refusal(run_interrupt(copy, Reason::ManualPause,
                                  {ResumeState::ToolExecuting, 4, 1, std::nullopt, std::nullopt},
                                  at(kStart))),
            "a tool-execution cursor requires exactly one next-call index");
  // The checkpoint sequence is signed, so a negative value can be stored in the cursor and has to
  // be refused by the check.
  EXPECT_EQ(
      refusal(run_interrupt(copy, Reason::ManualPause,
                            {ResumeState::ToolExecuting, -1, 1, 0, std::nullopt}, at(kStart))),
      "Document Agent resume cursor is invalid");
  EXPECT_EQ(copy, run);

  EXPECT_EQ(refusal(run_interrupt(run, Reason::UserInputRequired, tool_cursor, at(kStart + 1))),
            "ok");
  EXPECT_TRUE(validate_agent_run(run));
  // An interrupted run cannot fail directly.
  EXPECT_EQ(refusal(run_fail(run, at(kStart + 2))), "Interrupted->Failed");
  // Resuming takes the new state from the cursor and then drops the interruption, so a second
  // resume is refused.
  EXPECT_EQ(refusal(run_resume(run, at(kStart + 2))), "ok");
  EXPECT_EQ(run.state, State::ToolExecuting);
  EXPECT_FALSE(run.interruption);
  EXPECT_EQ(refusal(run_resume(run, at(kStart + 3))), "ToolExecuting->Resume");

  AgentRun waiting = new_run();
  ASSERT_TRUE(run_enter_model_waiting(waiting, at(kStart)));
  // State and cursor agree this time, but the reason says a model call is uncertain and the cursor
  // gives no call id.
  EXPECT_EQ(refusal(run_interrupt(waiting, Reason::ModelCallUncertain,
                                  {ResumeState::ModelWaiting, 0, 0, std::nullopt, std::nullopt},
                                  at(kStart))),
            "ModelWaiting->Interrupted");

  // A cursor that names finalizing resumes into finalizing without an end.
  AgentRun final_run = new_run();
  ASSERT_TRUE(run_enter_model_waiting(final_run, at(kStart)));
  ASSERT_TRUE(run_enter_tool_executing(final_run, at(kStart)));
  ASSERT_TRUE(run_enter_finalizing(final_run, at(kStart)));
  ASSERT_TRUE(run_interrupt(final_run, Reason::ClientRestarted,
                            {ResumeState::Finalizing, 0, 0, std::nullopt, std::nullopt},
                            at(kStart)));
  ASSERT_TRUE(run_resume(final_run, at(kStart + 1)));
  EXPECT_EQ(final_run.state, State::Finalizing);
  EXPECT_FALSE(final_run.ended_at);
}

// A stored run has not necessarily passed through run_interrupt, so validation has to repeat the
// agreement between reason and cursor. The fields are set by hand here for that purpose.
TEST(AgentRun, StoredInterruptionMustAgreeWithItsReason) {
  AgentRun run = new_run();
  run.state = State::Interrupted;
  // A manual pause cannot point at finalizing, although a client restart can, as the resume test
  // above shows.
  run.interruption = AgentRunInterruption{
      Reason::ManualPause, {ResumeState::Finalizing, 0, 0, std::nullopt, std::nullopt}};
  EXPECT_EQ(refusal(validate_agent_run(run)),
            "Document Agent interruption reason and resume state disagree");
  // A restart that carries a call id is refused as well: the id belongs only to the uncertain
  // reason.
  run.interruption = AgentRunInterruption{Reason::ClientRestarted,
                                          {ResumeState::ModelWaiting, 0, 0, std::nullopt, "call"}};
  EXPECT_EQ(refusal(validate_agent_run(run)),
            "uncertain model interruptions require exactly one model call identity");
  // Interrupted is itself not a place to resume into, so the conversion fails.
  EXPECT_EQ(resume_state_for(State::Interrupted).error().message,
            "only active Run states can be used as resume targets");
  EXPECT_EQ(*resume_state_for(State::Finalizing), ResumeState::Finalizing);
}

TEST(AgentRun, Successors) {
  constexpr const char* kMonotonic =
      "Document Agent Run successor changes immutable or monotonic state";
  AgentRun stored = new_run();
  ASSERT_TRUE(run_enter_model_waiting(stored, at(kStart + 1)));

  AgentRun next = stored;
  // A successor may combine several steps. Here the model turns go from 0 to 1 and the state moves
  // to ToolExecuting before the single comparison.
  ASSERT_TRUE(run_record_model_turn(next, at(kStart + 2)));
  ASSERT_TRUE(run_enter_tool_executing(next, at(kStart + 2)));
  EXPECT_EQ(refusal(validate_run_successor(stored, next)), "ok");
  next.tool_calls = 1;  // both counters up by one in the same update
  EXPECT_EQ(refusal(validate_run_successor(stored, next)), "ok");

  // Applies one change to a fresh copy of the stored run, so the cases do not depend on their
  // order.
  auto changed = [&](const std::function<void(AgentRun&)>& change) {
    AgentRun candidate = stored;
    change(candidate);
    return refusal(validate_run_successor(stored, candidate));
  };
  // One update may raise a counter by one at most: 0 to 1 passed above, 0 to 2 is refused.
  EXPECT_EQ(changed([](AgentRun& r) { r.model_turns += 2; }), kMonotonic);
  // The stored run was updated at kStart + 1, so this moves time backwards by a second.
  EXPECT_EQ(changed([](AgentRun& r) { r.updated_at = at(kStart); }), kMonotonic);
  EXPECT_EQ(changed([](AgentRun& r) {
              std::swap(r.contract.available_tools[0], r.contract.available_tools[1]);
              // The hash is recomputed so that the candidate is consistent in itself. Otherwise
              // the hash mismatch could cause the refusal and hide the check that the contract is
              // immutable.
              r.contract_hash = *hash_run_contract(r.contract);
            }),
            kMonotonic);
  EXPECT_EQ(changed([](AgentRun& r) {
              r.contract.budget.max_active_ms = 1;
              r.contract_hash = *hash_run_contract(r.contract);
            }),
            kMonotonic);
  EXPECT_EQ(changed([](AgentRun& r) { r.state = State::Finalizing; }),
            "Document Agent Run cannot advance from ModelWaiting to Finalizing");

  // A counter may not fall either, here from 1 to 0.
  AgentRun lowered = next;
  lowered.tool_calls = 0;
  EXPECT_EQ(refusal(validate_run_successor(next, lowered)), kMonotonic);

  AgentRun ended = stored;
  ASSERT_TRUE(run_fail(ended, at(kStart + 3)));
  AgentRun rewritten = ended;
  // Both times move together, so the record still looks like a properly ended run. It is refused
  // because an ended run has no successor, not even in the same state.
  rewritten.updated_at = at(kStart + 4);
  rewritten.ended_at = at(kStart + 4);
  EXPECT_EQ(refusal(validate_run_successor(ended, rewritten)),
            "Document Agent Run cannot advance from Failed to Failed");

  AgentRun interrupted = stored;
  ASSERT_TRUE(run_interrupt(interrupted, Reason::ClientRestarted,
                            {ResumeState::ModelWaiting, 0, 0, std::nullopt, std::nullopt},
                            at(kStart + 3)));
  // The cursor names ModelWaiting, so that is the state to resume into. Clearing the interruption
  // leaves the wrong state as the only fault.
  AgentRun wrong = interrupted;
  wrong.state = State::Preparing;
  wrong.interruption.reset();
  EXPECT_EQ(refusal(validate_run_successor(interrupted, wrong)),
            "Document Agent Run cannot advance from Interrupted to Preparing");
  AgentRun resumed = interrupted;
  ASSERT_TRUE(run_resume(resumed, at(kStart + 4)));
  EXPECT_EQ(refusal(validate_run_successor(interrupted, resumed)), "ok");
}

TEST(AgentRun, TamperedStoredRunIsRefused) {
  AgentRun run = new_run();
  std::string json = to_json_string(run);
  auto read = read_json<AgentRun>(json);
  ASSERT_TRUE(read);
  // Changing only the attempt leaves contract_hash as it was, and the mismatch gives the run away.
  read->contract.attempt = 2;  // contract changed behind its hash
  EXPECT_EQ(refusal(validate_agent_run(*read)), "Document Agent Run state is inconsistent");
  std::string unknown = json;
  // Inserts before the closing brace, hence the leading comma.
  unknown.insert(unknown.size() - 1, R"(,"note":"x")");
  EXPECT_EQ(*read_json<AgentRun>(unknown), run);  // skipped
  std::string negative = json;
  // The counters are unsigned, so reading fails before validation is reached. The 14 characters
  // are the quoted name, the colon and the 0.
  negative.replace(negative.find(R"("modelTurns":0)"), 14, R"("modelTurns":-1)");
  EXPECT_FALSE(read_json<AgentRun>(negative));
}

}  // namespace
}  // namespace orbel::core
