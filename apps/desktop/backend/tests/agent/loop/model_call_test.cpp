/*
 * Drives one model call of an agent run from request to settled state, against a scripted client
 * instead of a real service. A test brings the fixture's run to the point of a call, lets the
 * client answer or fail, and then compares the returned run, the checkpoint handed back, and what
 * was stored. The cases cover sending, reusing a prepared call, failure classes, reply checks,
 * tool call limits, coverage scheduling and the debug record. The order of stored events matters
 * throughout, because it tells whether a request may already have gone out.
 */
#include "agent/runner/model_call_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "agent/loop/loop_test_support.hpp"
#include "agent/tools/model_request_prep_internal.hpp"
#include "diagnostics/client_debug.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/testing/files.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace orbel::desktop::agent::testing {
namespace {

using core::AgentRunState;
using storage::AgentRunEventType;
using Class = ModelCallFailureClass::Kind;

// The request the run's next model call sends, and its hash.
core::DocumentAgentModelRequest next_request(LoopFixture& f) {
  // Starts from the first checkpoint and not the current one, so a test can still work out the
  // expected request after the call has been recorded.
  auto messages = core::read_checkpoint_messages(f.first_checkpoint());
  auto request = prepare_model_request(*messages, f.tools(), f.budget());
  if (!request) throw std::runtime_error("no request for the fixture's run");
  return *request;
}
// Hashes the request built above, so a call prepared with this value counts as the same request
// when the run prepares its own.
std::string next_request_hash(LoopFixture& f) {
  return *core::model_request_sha256_hex(next_request(f));
}

std::size_t count_of(const std::vector<AgentRunEventType>& types, AgentRunEventType type) {
  return static_cast<std::size_t>(std::count(types.begin(), types.end(), type));
}

// An absent error reads as an empty string, so callers compare plain text and need not unwrap an
// optional.
std::string task_last_error(LoopFixture& f) {
  auto detail = storage::get_task_detail(f.repository(), "t1");
  if (!detail) return "unreadable";
  return detail->task.last_error.value_or("");
}

// One model call of the fixture's run as it is stored now, with its first checkpoint.
struct Called {
  // The outcome is held as a value copied out of the shared pointer, or as the runner's error. The
  // checkpoint beside it is the one the call worked on, including its changes.
  RunnerResult<storage::StoredAgentRun> result;
  core::DocumentAgentRuntimeCheckpoint checkpoint;
};
// Takes the checkpoint by value because run_model_call changes it in place; the caller's own copy
// stays as it was, and the changed one comes back in Called.
Called call_model(LoopFixture& f, ScriptedModelClient& model,
                  core::DocumentAgentRuntimeCheckpoint checkpoint) {
  // The stored run is read here, at the moment of the call, so whatever a test wrote through the
  // fixture beforehand is part of what the call sees.
  auto shared = run_model_call(f.context(), f.stored(), checkpoint, model);
  RunnerResult<storage::StoredAgentRun> result =
      shared ? RunnerResult<storage::StoredAgentRun>(**shared)
             : RunnerResult<storage::StoredAgentRun>(std::unexpected(shared.error()));
  return {std::move(result), std::move(checkpoint)};
}
Called call_model(LoopFixture& f, ScriptedModelClient& model) {
  return call_model(f, model, f.first_checkpoint());
}

TEST(ModelCallTest, AFirstSendIsPreparedDispatchedAndRecordedAsAPendingTurn) {
  LoopFixture f;
  f.enter_model_waiting();
  ScriptedModelClient model;
  // Two tool calls in one reply, so the checks below can tell one result slot per call from one
  // slot per turn.
  model.reply(
      tool_turn_reply({{"call-1", "read_draft", "{}"}, {"call-2", "inspect_document", "{}"}}));
  Called called = call_model(f, model);
  ASSERT_TRUE(called.result) << detail_of(called.result);

  const storage::StoredAgentRun& stored = *called.result;
  EXPECT_EQ(stored.run.state, AgentRunState::ModelWaiting);
  EXPECT_EQ(stored.run.model_turns, 1u);
  // The prepared identity is gone once the call completes. If it stayed, the next call would find
  // it and take the path for an already prepared request.
  EXPECT_FALSE(stored.checkpoint.prepared_model_call);
  const std::vector<AgentRunEventType> types = f.event_types();
  // Guards the iterator arithmetic below: stepping back three from the end of a shorter vector is
  // undefined.
  ASSERT_GE(types.size(), 3u);
  // Compares just the tail, since entering the waiting state may have left earlier events.
  // Prepared has to come before dispatched, and dispatched before completed, for a later start to
  // tell how far the call got.
  EXPECT_EQ(std::vector<AgentRunEventType>(types.end() - 3, types.end()),
            (std::vector<AgentRunEventType>{AgentRunEventType::ModelCallPrepared,
                                            AgentRunEventType::ModelCallDispatched,
                                            AgentRunEventType::ModelCallCompleted}));

  // The send: the prepared key, the request as a value, two minutes.
  ASSERT_EQ(model.calls.size(), 1u);
  const RecordedCall& sent = model.calls.front();
  EXPECT_EQ(sent.method, "json");
  EXPECT_EQ(sent.budget, std::chrono::nanoseconds(std::chrono::seconds(120)));
  EXPECT_EQ(sent.request, core::json_value_to_string(
                              *core::document_agent_model_request_to_value(next_request(f))));

  // The turn, waiting for its tools, in the checkpoint handed back and in the stored one.
  const core::PendingToolExchange& exchange = *called.checkpoint.pending_exchange;
  EXPECT_EQ(exchange.model_call_sequence, 1);
  // The idempotency key of the send doubles as the id of the turn, which ties the stored exchange
  // to the request that produced it.
  EXPECT_EQ(exchange.model_call_id, sent.key);
  EXPECT_EQ(exchange.request_hash, next_request_hash(f));
  EXPECT_EQ(exchange.gateway_request_id, "gw-1");
  EXPECT_EQ(exchange.model, "m-1");
  // One empty slot for each call of the reply, in the same order; an empty slot means that the
  // tool has no result yet.
  EXPECT_EQ(exchange.results,
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  auto calls = core::read_pending_calls(exchange);
  ASSERT_TRUE(calls);
  EXPECT_EQ((*calls)[1].name, "inspect_document");
  // The checkpoint in memory and the stored one must match, or a resumed run would continue from
  // something other than what the caller holds.
  EXPECT_EQ(f.checkpoint(), called.checkpoint);
  EXPECT_EQ(stored.events.back().payload,
            model_call_event_payload({1, sent.key, next_request_hash(f)}));
}

// Each scope builds its own fixture, with a call prepared under a given request hash; the flag
// tells whether a dispatch was recorded too. Those two facts decide what the run does with the
// identity it finds.
TEST(ModelCallTest, APreparedIdentityIsReusedRetriedOrTreatedAsUncertain) {
  {
    SCOPED_TRACE("prepared, never dispatched, same request");
    LoopFixture f;
    const storage::StoredAgentRun prepared = f.prepared_call(next_request_hash(f), false);
    ScriptedModelClient model;
    model.reply(read_draft_reply());
    Called called = call_model(f, model);
    ASSERT_TRUE(called.result) << detail_of(called.result);
    const std::vector<AgentRunEventType> types = f.event_types();
    // Still one prepared event, the one from the setup: the call went on with the existing
    // identity and made no second one.
    EXPECT_EQ(count_of(types, AgentRunEventType::ModelCallPrepared), 1u);
    EXPECT_EQ(count_of(types, AgentRunEventType::ModelCallDispatched), 1u);
    ASSERT_EQ(model.calls.size(), 1u);
    EXPECT_EQ(model.calls[0].key, prepared.checkpoint.prepared_model_call->idempotency_key);
    EXPECT_TRUE(called.checkpoint.pending_exchange);
  }
  {
    SCOPED_TRACE("prepared, never dispatched, another request");
    LoopFixture f;
    // Sixty-four letters have the length of a SHA-256 hash in hex but differ from the hash of the
    // run's real request, so the identity belongs to some other request.
    const storage::StoredAgentRun prepared = f.prepared_call(std::string(64, 'a'), false);
    ScriptedModelClient model;
    EXPECT_EQ(kind_of(call_model(f, model).result), "RuntimeInvariant");
    EXPECT_TRUE(model.calls.empty());
    // The refusal must leave no trace: run, events and checkpoint are compared as a whole with the
    // state before the call.
    EXPECT_EQ(f.stored(), prepared);
  }
  {
    SCOPED_TRACE("dispatched, no retry asked for");
    LoopFixture f;
    const storage::StoredAgentRun dispatched = f.prepared_call(next_request_hash(f), true);
    ScriptedModelClient model;
    Called called = call_model(f, model);
    ASSERT_TRUE(called.result) << detail_of(called.result);
    // A dispatched call without a recorded reply may already have been processed, so it is not
    // sent again on the run's own decision. The run stops and leaves that choice to the user.
    EXPECT_TRUE(model.calls.empty());
    EXPECT_EQ(called.result->run.state, AgentRunState::Interrupted);
    EXPECT_EQ(called.result->run.interruption->reason,
              core::AgentRunInterruptionReason::ModelCallUncertain);
    EXPECT_EQ(called.result->events.back().event_type, AgentRunEventType::ModelCallUncertain);
  }
  {
    SCOPED_TRACE("dispatched, then the user asked for a retry");
    LoopFixture f;
    const storage::StoredAgentRun dispatched = f.prepared_call(next_request_hash(f), true);
    const core::PreparedModelCallIdentity identity = *dispatched.checkpoint.prepared_model_call;
    // The interruption has to come first, since the resume below continues an interrupted run. The
    // identity was copied out earlier so that the later checks can compare against it.
    ASSERT_TRUE(
        interrupt_uncertain_model_call(f.context(), dispatched, f.first_checkpoint(), identity));
    // The payload is read again after the interruption, so the run resumes with the checkpoint
    // stored at that point.
    must(storage::resume_agent_run(f.repository(), "run-1", false, std::nullopt,
                                   f.stored().checkpoint.payload));
    // Counted before the retry, because the setup has already recorded a dispatch. Comparing the
    // two counts shows that the retry adds none.
    const std::size_t dispatches =
        count_of(f.event_types(), AgentRunEventType::ModelCallDispatched);
    ScriptedModelClient model;
    model.reply(read_draft_reply());
    Called called = call_model(f, model);
    ASSERT_TRUE(called.result) << detail_of(called.result);
    ASSERT_EQ(model.calls.size(), 1u);
    // The retry carries the old key, so the receiving side can recognise both sends as one call.
    EXPECT_EQ(model.calls[0].key, identity.idempotency_key);
    EXPECT_EQ(count_of(f.event_types(), AgentRunEventType::ModelCallDispatched), dispatches);
    EXPECT_EQ(called.checkpoint.pending_exchange->model_call_id, identity.idempotency_key);
  }
}

TEST(ModelCallTest, EveryModelAccessErrorHasItsClass) {
  using K = AccountErrorKind;
  // The number in a class is an index into the personal-key failures and stays 0 for the other
  // classes. For instance ByokRateLimited gives index 3, and byok_failure_reason(3) below turns it
  // back into the task's reason.
  const std::vector<std::pair<K, ModelCallFailureClass>> decided = {
      {K::ByokNotConfigured, {Class::Byok, 0}},
      {K::ByokCredentialUnavailable, {Class::Byok, 1}},
      {K::ByokRequestRejected, {Class::Byok, 2}},
      {K::ByokRateLimited, {Class::Byok, 3}},
      {K::ByokModelIncompatible, {Class::Byok, 4}},
      {K::ByokContextTooLarge, {Class::Byok, 5}},
      {K::NotConfigured, {Class::Failed, 0}},
      {K::AgentAccessDenied, {Class::Failed, 0}},
      {K::AgentRateLimited, {Class::Failed, 0}},
      {K::GatewayRequestRejected, {Class::Failed, 0}},
      {K::RequestTooLarge, {Class::Failed, 0}},
      {K::ContextTooLarge, {Class::Failed, 0}},
      {K::StateUnavailable, {Class::Failed, 0}},
      {K::AgentQuotaExceeded, {Class::QuotaExhausted, 0}},
      {K::PersonalQuotaExceeded, {Class::QuotaExhausted, 0}},
  };
  // Remembers the kinds with a decided class, so that the loop below tests the remaining ones. A
  // newly added kind lands there, and has to be uncertain until it gets a row in the table.
  std::set<K> listed;
  for (const auto& [kind, expected] : decided) {
    SCOPED_TRACE(std::string(account::account_error_kind_name(kind)));
    EXPECT_EQ(model_call_failure_class(kind), expected);
    listed.insert(kind);
  }
  // Everything else leaves open whether the request was processed, the time limit's
  // AGENT_CONTEXT_TOO_LARGE and the first two ACCOUNT_RUNTIME_ERROR kinds among them.
  for (std::size_t i = 0; i < account::kAccountErrorKindCount; ++i) {
    // The cast relies on the kinds being numbered from 0 to one below the count, without gaps.
    const K kind = static_cast<K>(i);
    if (listed.count(kind) != 0) continue;
    SCOPED_TRACE(std::string(account::account_error_kind_name(kind)));
    EXPECT_EQ(model_call_failure_class(kind).kind, Class::Uncertain);
  }
  EXPECT_EQ(byok_failure_reason(3), storage::TaskFailureReason::ByokRateLimited);
  // The table above uses indexes 0 to 5, so 6 is the first one past the end and has no reason.
  EXPECT_EQ(byok_failure_reason(6), std::nullopt);
}

TEST(ModelCallTest, AFailedSendSettlesTheRunByItsClass) {
  // An empty interruption means the run ends without one. A null last_error asks only that the
  // task's error does not begin with the personal-key prefix, not for a particular text.
  struct Case {
    AccountErrorKind error;
    AgentRunState state;
    std::optional<core::AgentRunInterruptionReason> interruption;
    const char* last_error;
  };
  const std::vector<Case> cases = {
      {AccountErrorKind::ByokRateLimited, AgentRunState::Failed, std::nullopt, "BYOK_RATE_LIMITED"},
      {AccountErrorKind::GatewayRequestRejected, AgentRunState::Failed, std::nullopt, nullptr},
      {AccountErrorKind::AgentQuotaExceeded, AgentRunState::Interrupted,
       core::AgentRunInterruptionReason::QuotaInsufficient, nullptr},
      {AccountErrorKind::GatewayUnavailable, AgentRunState::Interrupted,
       core::AgentRunInterruptionReason::ModelCallUncertain, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(account::account_error_kind_name(c.error)));
    LoopFixture f;
    f.enter_model_waiting();
    ScriptedModelClient model;
    model.fail(c.error);
    Called called = call_model(f, model);
    ASSERT_TRUE(called.result) << detail_of(called.result);
    const core::AgentRun& run = called.result->run;
    EXPECT_EQ(run.state, c.state);
    // A failed send uses up a model turn just as an answered one does.
    EXPECT_EQ(run.model_turns, 1u);
    if (c.interruption) {
      ASSERT_TRUE(run.interruption);
      EXPECT_EQ(run.interruption->reason, *c.interruption);
      // An interrupted run goes back to waiting for the model, so that resuming it leads to the
      // call again and not to tools that were never requested.
      EXPECT_EQ(run.interruption->cursor.resume_state, core::ResumeState::ModelWaiting);
    }
    if (c.last_error != nullptr) {
      EXPECT_EQ(task_last_error(f), c.last_error);
    } else {
      // Searching backwards from position 0 can match only at the start, so the result is 0
      // exactly when the text begins with the prefix.
      EXPECT_NE(task_last_error(f).rfind("BYOK_", 0), 0u);
    }
    EXPECT_FALSE(called.checkpoint.pending_exchange);
  }
}

TEST(ModelCallTest, AQuotaRefusalMovesTheScheduledPhaseToTheNextCall) {
  LoopFixture f;
  f.enter_model_waiting();
  core::DocumentAgentRuntimeCheckpoint checkpoint = f.first_checkpoint();
  // The coverage phase is scheduled for call 1, the very call that is about to be refused.
  checkpoint.coverage_runtime =
      core::CoverageRuntimeCheckpoint{1, 2, 0, core::ScheduledCoveragePhase{1, {}}, {}, {}};
  // Stores the same checkpoint that is passed to the call, so both start from one coverage
  // schedule.
  f.set_runtime(checkpoint);
  ScriptedModelClient model;
  model.fail(AccountErrorKind::PersonalQuotaExceeded);
  Called called = call_model(f, model, checkpoint);
  ASSERT_TRUE(called.result) << detail_of(called.result);
  EXPECT_EQ(called.result->run.state, AgentRunState::Interrupted);
  // Call 1 is spent by the refusal, so the phase must move from 1 to 2. Left at 1, it would wait
  // for a sequence that the resumed run no longer uses.
  EXPECT_EQ(called.checkpoint.coverage_runtime->scheduled->model_call_sequence, 2u);
  EXPECT_EQ(f.checkpoint().coverage_runtime->scheduled->model_call_sequence, 2u);
  const std::vector<AgentRunEventType> types = f.event_types();
  // A quota refusal is a definite answer, so the call is recorded as completed before the state
  // changes, and not as uncertain.
  EXPECT_EQ(std::vector<AgentRunEventType>(types.end() - 2, types.end()),
            (std::vector<AgentRunEventType>{AgentRunEventType::ModelCallCompleted,
                                            AgentRunEventType::StateChanged}));
}

// The read_draft turn with `usage` (a member, or nothing) in place of its usage member.
std::string read_draft_reply_with_usage(std::string_view usage) {
  std::string body = read_draft_reply();
  const std::size_t at = body.rfind(R"(,"usage":)");
  // Works because usage is the last member. In {"a":1,"usage":{}} the match is at 6 and the size
  // is 18, so 18 - 1 - 6 = 11 characters go, leaving {"a":1 and the final brace. A replacement
  // must bring its own leading comma.
  body.replace(at, body.size() - 1 - at, usage);  // the closing brace stays
  return body;
}

TEST(ModelCallTest, ReplyUsageAndShapeDecideWhetherTheTurnIsKept) {
  const core::DocumentAgentBudget budget = loop_test_budget();
  // A prompt count one over the limit, as text for a JSON body. If the provider's member names
  // were accepted, that case would end as ContextExhausted; Interrupted shows that they are not
  // read as counts.
  const std::string over = std::to_string(budget.max_model_input_tokens + 1);
  struct Case {
    const char* name;
    std::string body;
    AgentRunState state;
    bool pending;
  };
  // Both token limits are inclusive: the exact limit keeps the turn, one more exhausts the
  // context. A reply that can't be read as a turn interrupts the run instead, as its outcome is
  // unknown.
  const std::vector<Case> cases = {
      {"prompt tokens at the limit", read_draft_reply(budget.max_model_input_tokens, 1),
       AgentRunState::ModelWaiting, true},
      {"prompt tokens one above", read_draft_reply(budget.max_model_input_tokens + 1, 1),
       AgentRunState::ContextExhausted, false},
      {"completion tokens at the limit", read_draft_reply(1, budget.max_model_output_tokens),
       AgentRunState::ModelWaiting, true},
      {"completion tokens one above", read_draft_reply(1, budget.max_model_output_tokens + 1),
       AgentRunState::ContextExhausted, false},
      {"a reply that is no tool turn", R"({"requestId":"gw-1"})", AgentRunState::Interrupted,
       false},
      // Counts the reply record does not hold are no counts: such a reply is no turn at all,
      // rather than one whose usage passes for zero.
      {"no usage", read_draft_reply_with_usage(""), AgentRunState::Interrupted, false},
      {"usage in the provider's form",
       read_draft_reply_with_usage(R"(,"usage":{"prompt_tokens":)" + over +
                                   R"(,"completion_tokens":1})"),
       AgentRunState::Interrupted, false},
      {"usage without output tokens", read_draft_reply_with_usage(R"(,"usage":{"inputTokens":1})"),
       AgentRunState::Interrupted, false},
      {"a tool the run does not offer", tool_turn_reply({{"call-1", "delete_everything", "{}"}}),
       AgentRunState::Interrupted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run for each case, since the call before it has already moved its own run to another
    // state.
    LoopFixture f(budget);
    f.enter_model_waiting();
    ScriptedModelClient model;
    model.reply(c.body);
    Called called = call_model(f, model);
    ASSERT_TRUE(called.result) << detail_of(called.result);
    EXPECT_EQ(called.result->run.state, c.state);
    EXPECT_EQ(called.checkpoint.pending_exchange.has_value(), c.pending);
    // The stored checkpoint is checked as well, so a rejected turn can't come back when the run is
    // loaded again.
    EXPECT_EQ(f.checkpoint().pending_exchange.has_value(), c.pending);
  }
}

TEST(ModelCallTest, TheCallsLeftInTheRunBoundTheTurn) {
  core::DocumentAgentBudget budget = loop_test_budget();
  budget.max_tool_calls = 16;
  budget.max_tool_calls_per_model_turn = 4;
  // The limit is the smaller of the per-turn cap and the calls left. With 12 used, 16 - 12 = 4
  // still allows the full 4; with 15 used just 1 is left. At 17 used the answer must be 0, not a
  // wrapped unsigned difference.
  EXPECT_EQ(turn_tool_call_limit(budget, 0), 4u);
  EXPECT_EQ(turn_tool_call_limit(budget, 12), 4u);
  EXPECT_EQ(turn_tool_call_limit(budget, 15), 1u);
  EXPECT_EQ(turn_tool_call_limit(budget, 16), 0u);
  EXPECT_EQ(turn_tool_call_limit(budget, 17), 0u);

  // A reply over the limit is not a turn the run can take: uncertain, never half kept.
  budget.max_tool_calls = 1;
  budget.max_tool_calls_per_model_turn = 1;
  const std::string two =
      tool_turn_reply({{"call-1", "read_draft", "{}"}, {"call-2", "inspect_document", "{}"}});
  // With both limits at 1, the same setup runs once with two calls and once with one, so the
  // number of calls alone explains the different states.
  for (const auto& [body, state] : {std::pair{two, AgentRunState::Interrupted},
                                    std::pair{read_draft_reply(), AgentRunState::ModelWaiting}}) {
    LoopFixture f(budget);
    f.enter_model_waiting();
    ScriptedModelClient model;
    model.reply(body);
    Called called = call_model(f, model);
    ASSERT_TRUE(called.result) << detail_of(called.result);
    EXPECT_EQ(called.result->run.state, state);
  }
}

TEST(ModelCallTest, ATurnThatIsNotTheScheduledCoverageCallFailsTheRun) {
  LoopFixture f;
  f.enter_model_waiting();
  core::DocumentAgentRuntimeCheckpoint checkpoint = f.first_checkpoint();
  // A coverage runtime with nothing scheduled accepts no turn at all.
  checkpoint.coverage_runtime = core::CoverageRuntimeCheckpoint{1, 2, 0, std::nullopt, {}, {}};
  ScriptedModelClient model;
  model.reply(read_draft_reply());
  Called called = call_model(f, model, checkpoint);
  ASSERT_TRUE(called.result) << detail_of(called.result);
  EXPECT_EQ(called.result->run.state, AgentRunState::Failed);
  EXPECT_FALSE(called.checkpoint.pending_exchange);
  // The reply did arrive, so the call is recorded as completed even though its turn is refused.
  // That makes this a failure of the run and not an uncertain call.
  EXPECT_EQ(count_of(f.event_types(), AgentRunEventType::ModelCallCompleted), 1u);
  EXPECT_NE(task_last_error(f).rfind("BYOK_", 0), 0u);
}

TEST(ModelCallTest, AConversationOverTheRequestLimitsEndsTheRunWithoutASend) {
  core::DocumentAgentBudget budget = loop_test_budget();
  budget.max_model_request_bytes = 1'024;  // below the tool definitions alone
  {
    SCOPED_TRACE("nothing prepared");
    LoopFixture f(budget);
    f.enter_model_waiting();
    ScriptedModelClient model;
    // The size is checked before anything is sent, so the run ends as exhausted and the client
    // sees no request.
    Called called = call_model(f, model);
    ASSERT_TRUE(called.result) << detail_of(called.result);
    EXPECT_EQ(called.result->run.state, AgentRunState::ContextExhausted);
    EXPECT_TRUE(model.calls.empty());
  }
  {
    SCOPED_TRACE("a prepared call stays to be sent or abandoned");
    LoopFixture f(budget);
    const storage::StoredAgentRun prepared = f.prepared_call(std::string(64, 'a'), false);
    ScriptedModelClient model;
    // With a call already prepared, the run may not simply end as exhausted. The transition is
    // refused and the stored run stays as it was, prepared identity included.
    EXPECT_EQ(kind_of(call_model(f, model).result), "RunTransitionRefused");
    EXPECT_EQ(f.stored(), prepared);
  }
}

TEST(ModelCallTest, TheSendUsesThePayloadsKeyAndHandsBackTheBody) {
  ScriptedModelClient model;
  model.reply("{\"a\":1}", "srv-9");
  // The request value is null because this test looks only at the key and the returned body.
  auto body = dispatch_model_call(model, ModelRequestPayload{"key-1", core::JsonValue(nullptr)});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "{\"a\":1}");
  EXPECT_EQ(model.calls.at(0).key, "key-1");
  model.fail(AccountErrorKind::ByokContextTooLarge);
  auto failed = dispatch_model_call(model, ModelRequestPayload{"key-2", core::JsonValue(nullptr)});
  ASSERT_FALSE(failed);
  // A failed send comes back already classified, here with index 5 for the context that is too
  // large, so the caller never handles the raw account error.
  EXPECT_EQ(failed.error(), (ModelCallFailureClass{Class::Byok, 5}));
}

TEST(ModelCallTest, AReplyGoesToTheClientDebugRecordWhileTheSwitchIsOn) {
  // The process keeps one debug state; give it a directory of its own unless it has one.
  static ::orbel::testing::TempDir directory("loop-debug");
  if (diagnostics::client_debug_state() == nullptr) {
    diagnostics::read_client_debug_settings(directory.path());
  }
  diagnostics::ClientDebugState* state = diagnostics::client_debug_state();
  ASSERT_NE(state, nullptr);
  // The switch is shared by the whole process, so its old value is kept and put back for the tests
  // that run later.
  const bool was_enabled = state->enabled();
  ASSERT_TRUE(state->set_enabled(true));
  const std::string before = ::orbel::testing::read_file(state->record_path());
  ScriptedModelClient model;
  model.reply(R"({"a":1})", "srv-9");
  // Kept as a bool and asserted only after the switch is restored. A failing ASSERT returns from
  // the test at once and would leave the switch on.
  const bool sent =
      dispatch_model_call(model, ModelRequestPayload{"key-1", core::JsonValue(nullptr)})
          .has_value();
  const std::string after = ::orbel::testing::read_file(state->record_path());
  (void)state->set_enabled(was_enabled);
  ASSERT_TRUE(sent);
  ASSERT_GT(after.size(), before.size());
  // New records are expected at the end of the file, so cutting off the earlier length leaves what
  // this send wrote, even if other tests had written before.
  std::string line = after.substr(before.size());
  // The reader is given one record without its line end.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  auto record = diagnostics::read_model_debug_record(line);
  ASSERT_TRUE(record) << line;
  EXPECT_EQ(record->operation, "documentAgentLoop");
  EXPECT_EQ(record->client_request_id, "key-1");
  EXPECT_EQ(record->server_request_id, "srv-9");
  EXPECT_EQ(record->response_body, R"({"a":1})");
}

}  // namespace
}  // namespace orbel::desktop::agent::testing
