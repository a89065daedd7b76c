/*
 * Checks that a runtime checkpoint survives writing and reading, and that validation accepts it
 * only when it agrees with its run. Most cases start from an accepted RunWorld or CoverageWorld,
 * change it, and compare the name of the error kind. A change of the contract needs rehash(), and
 * store() has to come after changes to the run or the runtime, because it copies both into the
 * stored run. The tool cursor, the prepared call and the events are set on the stored run
 * directly, and store() leaves them alone. The last tests cover first checkpoints, event payloads
 * and the marker that allows an uncertain model call to be repeated.
 */
#include "agent/runner/runtime_checkpoint_internal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "agent/runner/runner_fixture.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {
namespace {

using core::AgentRunState;
using core::DocumentAgentRuntimeCheckpoint;
using core::PendingToolExchange;
using storage::AgentRunEvent;
using storage::AgentRunEventType;
using testing::RunWorld;
using testing::tool_call;

// Reduces a result to "ok" or its error kind; refusals of the same kind look alike, so a row
// should break one rule at a time.
std::string outcome(const RunnerResult<void>& result) {
  return result ? "ok" : std::string(runner_error_kind_name(result.error().kind));
}

// A turn of the run's current model call with `calls`, results as given.
PendingToolExchange exchange(const RunWorld& world,
                             const std::vector<core::DocumentAgentModelToolCall>& calls,
                             std::vector<std::optional<std::string>> results) {
  PendingToolExchange e;
  // Taken from the run at the time of the call, so a case has to set model_turns before it calls
  // exchange().
  e.model_call_sequence = world.run.model_turns;
  e.model_call_id = "key-1";
  e.request_hash = std::string(64, 'b');
  e.gateway_request_id = "gw-1";
  e.model = "model-a";
  core::set_pending_calls(e, calls);
  e.results = std::move(results);
  return e;
}

// 23 bytes long, which matters for the row with a result limit of 8.
const std::string kOkResult = R"({"ok":true,"result":{}})";

TEST(RuntimeCheckpoint, ReadsWhatItWritesAndNothingElse) {
  RunWorld world;
  auto payload = write_runtime_checkpoint(world.runtime);
  ASSERT_TRUE(payload);
  std::vector<std::string> keys;
  // Five members and no more: the resource hashes, the coverage runtime and the pending exchange
  // are left out when unset, not written as null.
  for (const auto& member : payload->as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"consecutiveToolFailures", "contractHash", "messages",
                                            "toolState", "version"}));
  // The payload read here is the one store() makes from the same runtime.
  auto back = read_runtime_checkpoint(world.store());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, world.runtime);

  struct Case {
    const char* what;
    std::function<void(core::JsonObject&)> change;
    const char* expected;
  };
  // A missing failure count is tolerated, while missing messages, a missing tool state and unknown
  // members are refused.
  for (const Case& c : std::vector<Case>{
           {"no failure count", [](auto& o) { o.erase("consecutiveToolFailures"); }, "ok"},
           {"an unknown member", [](auto& o) { o.insert_or_assign("note", "x"); },
            "RuntimeInvariant"},
           {"no tool state", [](auto& o) { o.erase("toolState"); }, "RuntimeInvariant"},
           {"no messages", [](auto& o) { o.erase("messages"); }, "RuntimeInvariant"},
           {"a member too many in the pending exchange",
            [](auto& o) {
              // Puts the extra member inside the nested exchange, where a check of the top level
              // alone would not see it.
              core::JsonValue e = core::to_json_value(PendingToolExchange{
                  1, "k", std::string(64, 'b'), "g", "m", {}, {}, std::nullopt});
              e.as_object().insert_or_assign("retries", 0);
              o.insert_or_assign("pendingExchange", e);
            },
            "RuntimeInvariant"},
       }) {
    core::JsonValue changed = *payload;
    c.change(changed.as_object());
    storage::StoredAgentRun stored = world.store();
    // Replaced after store(), which would otherwise overwrite the changed payload.
    stored.checkpoint.payload = changed;
    auto read = read_runtime_checkpoint(stored);
    EXPECT_EQ(read ? "ok" : std::string(runner_error_kind_name(read.error().kind)), c.expected)
        << c.what;
    // The absent count reads as zero.
    if (read && std::string_view(c.what) == "no failure count") {
      EXPECT_EQ(read->consecutive_tool_failures, 0);
    }
  }
}

TEST(RuntimeCheckpoint, ValidationRulesOfASingleDocumentRun) {
  const RunWorld base;
  const auto read_call = tool_call("c1", "read_blocks", R"({"blockIds":["b1"]})");
  const auto plan_call =
      tool_call("c2", "update_plan", R"({"steps":[{"step":"read","status":"in_progress"}]})");
  // The reason "fine" returns in the terminal actions below, as a recorded action has to match
  // what its call makes.
  const auto finish_call = tool_call("c3", "finish_without_changes",
                                     R"({"reason":"fine","status":"no_changes_needed"})");

  struct Case {
    const char* what;
    std::function<void(RunWorld&)> change;
    const char* expected;
  };
  // Rows that change the contract call rehash(); without it the contract hash alone would refuse
  // them and the rule under test would not be reached. The limit on failures in a row is
  // inclusive: three pass, four do not.
  const std::vector<Case> cases{
      {"as started", [](RunWorld&) {}, "ok"},
      {"another version", [](RunWorld& w) { w.runtime.version = 2; }, "RuntimeInvariant"},
      {"another contract", [](RunWorld& w) { w.runtime.contract_hash = std::string(64, 'f'); },
       "RuntimeInvariant"},
      {"tool state of another document",
       [](RunWorld& w) {
         // The tool state in the runtime still describes d1, so run and state now disagree
         // although the hashes match.
         w.run.contract.target.document_id = "d2";
         w.rehash();
       },
       "RuntimeInvariant"},
      {"three failures in a row", [](RunWorld& w) { w.runtime.consecutive_tool_failures = 3; },
       "ok"},
      {"four failures in a row", [](RunWorld& w) { w.runtime.consecutive_tool_failures = 4; },
       "RuntimeInvariant"},
      {"tool state that breaks its rules",
       [](RunWorld& w) {
         // The state is read, changed and set back; one id missing from the readable list is
         // enough for a refusal.
         auto state = *core::read_checkpoint_tool_state(w.runtime);
         state.target_readable_block_ids.pop_back();
         core::set_checkpoint_tool_state(w.runtime, state);
       },
       "RuntimeInvariant"},
      {"manifest hash without selection",
       [](RunWorld& w) { w.runtime.resource_manifest_hash = std::string(64, 'c'); },
       "RuntimeInvariant"},
      {"offer that is no set of the scope",
       [](RunWorld& w) {
         // The offer has to be a known tool set as a whole, so a set with one tool fewer is
         // refused.
         w.run.contract.available_tools.pop_back();
         w.rehash();
       },
       "RuntimeInvariant"},
      {"resource tools under the single-document protocol",
       [](RunWorld& w) {
         // A valid tool set, but of the other protocol: tools and protocol version are checked
         // together.
         w.run.contract.available_tools = resource_proposal_tool_set();
         w.rehash();
       },
       "RuntimeInvariant"},
      {"a conversation over the request limits",
       [](RunWorld& w) {
         // Passes on purpose: a conversation too large for the request budget does not make the
         // checkpoint invalid.
         w.run.contract.budget.max_model_request_bytes = 100;
         w.rehash();
       },
       "ok"},
      {"a conversation without a user message",
       [](RunWorld& w) { core::set_checkpoint_messages(w.runtime, {}); }, "RuntimeInvariant"},
      {"tools executing without an exchange",
       [](RunWorld& w) {
         // The cursor is in place, but there is no exchange for it to point into.
         w.run.state = AgentRunState::ToolExecuting;
         w.stored.checkpoint.next_tool_call_index = 0;
       },
       "RuntimeInvariant"},
      {"a fresh turn waiting for its batch",
       [&](RunWorld& w) {
         // The run is still waiting for the model, the turn belongs to call 1 and neither call has
         // a result: the state between a parsed reply and the start of its tools.
         w.run.model_turns = 1;
         w.runtime.pending_exchange =
             exchange(w, {read_call, plan_call}, {std::nullopt, std::nullopt});
       },
       "ok"},
      {"a turn of another model call",
       [&](RunWorld& w) {
         // The exchange is first made for call 2 and then moved back to call 1, so it no longer
         // belongs to the run's current turn.
         w.run.model_turns = 2;
         w.runtime.pending_exchange = exchange(w, {read_call}, {std::nullopt});
         w.runtime.pending_exchange->model_call_sequence = 1;
       },
       "RuntimeInvariant"},
      {"a recorded result while waiting for the model",
       [&](RunWorld& w) {
         // Results may exist only once the run is executing tools; here it is still waiting for
         // the model.
         w.run.model_turns = 1;
         w.runtime.pending_exchange =
             exchange(w, {read_call, plan_call}, {kOkResult, std::nullopt});
       },
       "RuntimeInvariant"},
      {"first result recorded, cursor at the second",
       [&](RunWorld& w) {
         // The cursor equals the number of results recorded so far: one result, next call at index
         // 1.
         w.run.model_turns = 1;
         w.run.state = AgentRunState::ToolExecuting;
         w.stored.checkpoint.next_tool_call_index = 1;
         w.runtime.pending_exchange =
             exchange(w, {read_call, plan_call}, {kOkResult, std::nullopt});
       },
       "ok"},
      {"second result recorded before the first",
       [&](RunWorld& w) {
         // One result and cursor 1 agree in number, but the result sits at index 1 and leaves a
         // gap at index 0. Results have to fill the list from the front.
         w.run.model_turns = 1;
         w.run.state = AgentRunState::ToolExecuting;
         w.stored.checkpoint.next_tool_call_index = 1;
         w.runtime.pending_exchange =
             exchange(w, {read_call, plan_call}, {std::nullopt, kOkResult});
       },
       "RuntimeInvariant"},
      {"cursor behind the recorded results",
       [&](RunWorld& w) {
         // Index 0 already has its result, so a cursor of 0 would point at a call that has been
         // answered.
         w.run.model_turns = 1;
         w.run.state = AgentRunState::ToolExecuting;
         w.stored.checkpoint.next_tool_call_index = 0;
         w.runtime.pending_exchange =
             exchange(w, {read_call, plan_call}, {kOkResult, std::nullopt});
       },
       "RuntimeInvariant"},
      {"request hash in capitals",
       [&](RunWorld& w) {
         // Right length and valid hexadecimal digits, but hashes are accepted in lower case only.
         w.run.model_turns = 1;
         w.runtime.pending_exchange = exchange(w, {read_call}, {std::nullopt});
         w.runtime.pending_exchange->request_hash = std::string(64, 'B');
       },
       "RuntimeInvariant"},
      {"arguments changed after parsing",
       [&](RunWorld& w) {
         w.run.model_turns = 1;
         // The copy keeps the argument hash computed for b1 while its arguments now name b2, so
         // hash and arguments no longer match.
         auto changed = read_call;
         changed.arguments = *core::parse_json(R"({"blockIds":["b2"]})");
         w.runtime.pending_exchange = exchange(w, {changed}, {std::nullopt});
       },
       "RuntimeInvariant"},
      {"a result above the result limit",
       [&](RunWorld& w) {
         // The recorded result has 23 bytes against a limit of 8.
         w.run.contract.budget.max_tool_result_bytes = 8;
         w.rehash();
         w.run.model_turns = 1;
         w.run.state = AgentRunState::ToolExecuting;
         w.stored.checkpoint.next_tool_call_index = 1;
         w.runtime.pending_exchange = exchange(w, {read_call}, {kOkResult});
       },
       "RuntimeInvariant"},
      {"terminal action recorded with its call",
       [&](RunWorld& w) {
         // The finishing call is alone in its turn and has its result; the cursor of 1 is one past
         // the last call.
         w.run.model_turns = 1;
         w.run.state = AgentRunState::ToolExecuting;
         w.stored.checkpoint.next_tool_call_index = 1;
         w.runtime.pending_exchange = exchange(w, {finish_call}, {kOkResult});
         core::set_pending_terminal(*w.runtime.pending_exchange,
                                    core::CompleteNoChangesAction{"fine"});
       },
       "ok"},
      {"terminal action the edited draft no longer makes",
       [&](RunWorld& w) {
         // Same exchange as in the accepted terminal row; the edited draft is the difference. A
         // recorded action is checked against the current tool state, and finishing without
         // changes does not fit a draft with a replaced block.
         auto state = *core::read_checkpoint_tool_state(w.runtime);
         ASSERT_TRUE(testing::edit_b1(state, "One, revised"));
         core::set_checkpoint_tool_state(w.runtime, state);
         w.run.model_turns = 1;
         w.run.state = AgentRunState::ToolExecuting;
         w.stored.checkpoint.next_tool_call_index = 1;
         w.runtime.pending_exchange = exchange(w, {finish_call}, {kOkResult});
         core::set_pending_terminal(*w.runtime.pending_exchange,
                                    core::CompleteNoChangesAction{"fine"});
       },
       "RuntimeInvariant"},
      {"terminal action beside another call",
       [&](RunWorld& w) {
         // The action matches its call, but a second call in the turn is enough to refuse it.
         w.run.model_turns = 1;
         w.run.state = AgentRunState::ToolExecuting;
         w.stored.checkpoint.next_tool_call_index = 1;
         w.runtime.pending_exchange =
             exchange(w, {finish_call, read_call}, {kOkResult, std::nullopt});
         core::set_pending_terminal(*w.runtime.pending_exchange,
                                    core::CompleteNoChangesAction{"fine"});
       },
       "RuntimeInvariant"},
      {"a turn whose folding overflows the exchange budget",
       [&](RunWorld& w) {
         // Two results of 30 bytes, each within its own limit, together above the exchange's.
         w.run.contract.budget.max_tool_exchange_bytes = 50;
         w.rehash();
         w.run.model_turns = 1;
         w.run.state = AgentRunState::ToolExecuting;
         w.stored.checkpoint.next_tool_call_index = 2;
         // 21 bytes in front, 7 letters and 2 bytes at the end make 30. Two of them are 60, above
         // the 50 allowed for the exchange.
         const std::string thirty = R"({"ok":true,"result":")" + std::string(7, 'x') + "\"}";
         w.runtime.pending_exchange = exchange(w, {read_call, plan_call}, {thirty, thirty});
       },
       "RuntimeInvariant"},
  };
  for (const Case& c : cases) {
    // Each row works on its own copy, so the changes do not add up.
    RunWorld world = base;
    c.change(world);
    world.store();
    EXPECT_EQ(outcome(validate_runtime_checkpoint(world.runtime, world.stored)), c.expected)
        << c.what;
    // The same verdict from checks that have just passed the run as started: nothing they keep
    // of that pass (tool state, tool set, conversation) stands in for a check of what changed.
    RunWorld started = base;
    started.store();
    RunInputChecks checks;
    // Fills the checks with an accepted run. An ASSERT here ends the whole test, because the
    // verdict after a pass means nothing without that pass.
    ASSERT_EQ(outcome(validate_runtime_checkpoint(started.runtime, started.stored, checks)), "ok");
    EXPECT_EQ(outcome(validate_runtime_checkpoint(world.runtime, world.stored, checks)), c.expected)
        << c.what << ", after a pass";
  }
}

// A coverage-first answer run ("document-loop-v1.2") whose phase is scheduled for model call 3.
struct CoverageWorld : RunWorld {
  // The base constructor builds contract and tool state from a scope that may write. The body
  // takes the write access away and then renews both the contract hash and the tool state, which
  // would otherwise describe the old scope.
  CoverageWorld() : RunWorld(coverage_tool_set(), "document-loop-v1.2") {
    world.scope.document_write_mode.reset();
    world.scope.write_scope = {};
    run.contract.document_write_mode.reset();
    run.contract.delivery_mode = core::DocumentAgentDeliveryMode::Answer;
    rehash();
    core::set_checkpoint_tool_state(runtime, world.state());
    // These three hashes and the coverage runtime go together; rows below drop some or all of
    // them.
    runtime.resource_selection_hash = std::string(64, 'c');
    runtime.resource_manifest_hash = std::string(64, 'd');
    runtime.coverage_ledger_hash = std::string(64, 'e');
    core::CoverageRuntimeCheckpoint coverage;
    coverage.planned_model_calls = 3;
    coverage.worst_case_model_calls = 5;
    // The run has made two calls, so the phase for call 3 belongs to the next one.
    coverage.scheduled = core::ScheduledCoveragePhase{3, core::CoverageSubmitAnswer{}};
    runtime.coverage_runtime = coverage;
    run.model_turns = 2;
  }
  // Sets the identity on the stored checkpoint, where store() does not touch it. Key and request
  // hash equal those in dispatched(), so the sequence is what a row varies.
  void prepare(std::int64_t sequence) {
    stored.checkpoint.prepared_model_call =
        core::PreparedModelCallIdentity{sequence, "key-3", std::string(64, 'b')};
  }
  void record(AgentRunEventType type, core::JsonValue payload) {
    // Id and number both follow from the count of events already there: "e0" with 0, then "e1"
    // with 1.
    stored.events.push_back(
        AgentRunEvent{"e" + std::to_string(stored.events.size()), "r1", std::move(payload),
                      static_cast<std::int64_t>(stored.events.size()), testing::kFrozenAt, type});
  }
};

// The key stays the same for any sequence, so an event for call 2 differs from one for call 3 by
// its number alone.
core::JsonValue dispatched(std::int64_t sequence) {
  return core::JsonObject{{"idempotencyKey", "key-3"},
                          {"modelCallId", "key-3"},
                          {"modelCallSequence", sequence},
                          {"requestHash", std::string(64, 'b')}};
}

TEST(RuntimeCheckpoint, TheScheduledPhaseBelongsToTheNextOrTheDispatchedCall) {
  const core::JsonValue retry =
      core::JsonObject{{"modelCallId", "key-3"}, {"retryUncertainModelCall", true}};
  struct Case {
    const char* what;
    std::function<void(CoverageWorld&)> change;
    const char* expected;
  };
  // A phase for call 3 fits a run with 2 turns, where the call is still to come, or with 3 turns,
  // where it has been dispatched and something still shows it. With 1 or 4 turns the phase is out
  // of reach.
  const std::vector<Case> cases{
      {"phase of the next call", [](CoverageWorld&) {}, "ok"},
      {"phase of the next call, prepared only", [](CoverageWorld& w) { w.prepare(3); }, "ok"},
      {"phase two calls ahead", [](CoverageWorld& w) { w.run.model_turns = 1; },
       "RuntimeInvariant"},
      {"phase of a call made long ago", [](CoverageWorld& w) { w.run.model_turns = 4; },
       "RuntimeInvariant"},
      // A crash between dispatch and reply: the loop must get to decide the call is uncertain.
      {"dispatched, no reply yet",
       [](CoverageWorld& w) {
         // Turn count, prepared identity and event all name call 3.
         w.run.model_turns = 3;
         w.prepare(3);
         w.record(AgentRunEventType::ModelCallDispatched, dispatched(3));
       },
       "ok"},
      {"interrupted as uncertain",
       [](CoverageWorld& w) {
         // No dispatch event is recorded in this row; it passes with the prepared identity still
         // carried.
         w.run.model_turns = 3;
         w.prepare(3);
         w.run.state = AgentRunState::Interrupted;
         w.run.interruption = core::AgentRunInterruption{
             core::AgentRunInterruptionReason::ModelCallUncertain,
             {core::ResumeState::ModelWaiting, 1, 3, std::nullopt, "key-3"}};
       },
       "ok"},
      {"retried after the marker",
       [&](CoverageWorld& w) {
         // The marker comes after the dispatch and names the same key; the phase stays valid for
         // the repeated call.
         w.run.model_turns = 3;
         w.prepare(3);
         w.record(AgentRunEventType::ModelCallDispatched, dispatched(3));
         w.record(AgentRunEventType::StateChanged, retry);
       },
       "ok"},
      // The dispatched call then failed, or its usage exhausted the context: the run settled
      // with the phase in place and must still reach its outcome.
      {"failed after its dispatch",
       [](CoverageWorld& w) {
         // No prepared identity here: for a settled run the dispatch event is what shows that call
         // 3 was made.
         w.run.model_turns = 3;
         w.run.state = AgentRunState::Failed;
         w.record(AgentRunEventType::ModelCallDispatched, dispatched(3));
       },
       "ok"},
      {"context exhausted after its dispatch",
       [](CoverageWorld& w) {
         w.run.model_turns = 3;
         w.run.state = AgentRunState::ContextExhausted;
         w.record(AgentRunEventType::ModelCallDispatched, dispatched(3));
       },
       "ok"},
      {"settled at the phase's sequence, never dispatched",
       [](CoverageWorld& w) {
         // Neither event nor identity, so nothing shows that call 3 was ever dispatched.
         w.run.model_turns = 3;
         w.run.state = AgentRunState::Failed;
       },
       "RuntimeInvariant"},
      {"settled, only an earlier call dispatched",
       [](CoverageWorld& w) {
         // An event exists, but for call 2; its sequence has to be that of the phase.
         w.run.model_turns = 3;
         w.run.state = AgentRunState::Failed;
         w.record(AgentRunEventType::ModelCallDispatched, dispatched(2));
       },
       "RuntimeInvariant"},
      {"waiting with the dispatched identity gone",
       [](CoverageWorld& w) {
         // The event that is enough for a settled run is not enough here: a run still waiting for
         // the model must also carry the prepared identity.
         w.run.model_turns = 3;
         w.record(AgentRunEventType::ModelCallDispatched, dispatched(3));
       },
       "RuntimeInvariant"},
      {"identity of another sequence carried",
       [](CoverageWorld& w) {
         // The identity is for call 4, while run and phase are at call 3.
         w.run.model_turns = 3;
         w.prepare(4);
       },
       "RuntimeInvariant"},
      {"no planned call",
       [](CoverageWorld& w) { w.runtime.coverage_runtime->planned_model_calls = 0; },
       "RuntimeInvariant"},
      {"ledger hash without coverage runtime",
       [](CoverageWorld& w) { w.runtime.coverage_runtime.reset(); }, "RuntimeInvariant"},
      {"no selection under the resource protocol",
       [](CoverageWorld& w) {
         // All four are dropped together, so none is left without its partner; what remains wrong
         // is a resource protocol without a selection.
         w.runtime.resource_selection_hash.reset();
         w.runtime.resource_manifest_hash.reset();
         w.runtime.coverage_ledger_hash.reset();
         w.runtime.coverage_runtime.reset();
       },
       "RuntimeInvariant"},
  };
  // Makes sure the unchanged world is accepted; otherwise the refusals below could come from the
  // fixture and not from the change.
  CoverageWorld base;
  ASSERT_EQ(outcome(validate_runtime_checkpoint(base.runtime, base.store())), "ok");
  for (const Case& c : cases) {
    CoverageWorld world;
    c.change(world);
    world.store();
    EXPECT_EQ(outcome(validate_runtime_checkpoint(world.runtime, world.stored)), c.expected)
        << c.what;
  }
}

TEST(RuntimeCheckpoint, AFirstCheckpointIsCheckedAgainstTheRunBeforeItIsStored) {
  RunWorld world;
  world.run.state = AgentRunState::Preparing;
  world.rehash();
  // Takes the run itself, as no stored run exists at this point.
  EXPECT_EQ(outcome(validate_new_run_checkpoint(world.runtime, world.run)), "ok");
  // The new contract hash is copied into the runtime, so the hashes agree. The refusal comes from
  // the tool state, which was built for t1 while the contract names t2.
  core::AgentRun other = world.run;
  other.contract.task_id = "t2";
  other.contract_hash = *core::hash_run_contract(other.contract);
  world.runtime.contract_hash = other.contract_hash;
  EXPECT_EQ(outcome(validate_new_run_checkpoint(world.runtime, other)), "RuntimeInvariant");

  CoverageWorld coverage;
  // A new run has made no call, so its phase must be for call 1. A sequence of 0 would name a call
  // that cannot come.
  coverage.run.model_turns = 0;
  coverage.runtime.coverage_runtime->scheduled->model_call_sequence = 1;
  EXPECT_EQ(outcome(validate_new_run_checkpoint(coverage.runtime, coverage.run)), "ok");
  coverage.runtime.coverage_runtime->scheduled->model_call_sequence = 0;
  EXPECT_EQ(outcome(validate_new_run_checkpoint(coverage.runtime, coverage.run)),
            "RuntimeInvariant");
}

TEST(RuntimeCheckpoint, EventPayloadsAndTheRetryMarker) {
  const core::PreparedModelCallIdentity identity{3, "key-3", std::string(64, 'b')};
  EXPECT_EQ(core::json_value_to_string(model_call_event_payload(identity)),
            R"({"modelCallId":"key-3","modelCallSequence":3,"requestHash":")" +
                std::string(64, 'b') + "\"}");
  // The flag adds the same key once more as uncertainModelCallId and leaves the other members as
  // they were.
  EXPECT_EQ(core::json_value_to_string(model_call_event_payload(identity, true)),
            R"({"modelCallId":"key-3","modelCallSequence":3,"requestHash":")" +
                std::string(64, 'b') + R"(","uncertainModelCallId":"key-3"})");

  struct Case {
    const char* what;
    AgentRunEventType type;
    const char* payload;
    bool marker;
  };
  // A marker needs the StateChanged type, the boolean true and the key asked for; further members
  // such as "resumed" do no harm. A null payload is simply no marker.
  for (const Case& c : std::vector<Case>{
           {"marker", AgentRunEventType::StateChanged,
            R"({"retryUncertainModelCall":true,"modelCallId":"key-3","resumed":true})", true},
           {"another key", AgentRunEventType::StateChanged,
            R"({"retryUncertainModelCall":true,"modelCallId":"key-4"})", false},
           {"flag as text", AgentRunEventType::StateChanged,
            R"({"retryUncertainModelCall":"true","modelCallId":"key-3"})", false},
           {"flag false", AgentRunEventType::StateChanged,
            R"({"retryUncertainModelCall":false,"modelCallId":"key-3"})", false},
           {"another event type", AgentRunEventType::ModelCallDispatched,
            R"({"retryUncertainModelCall":true,"modelCallId":"key-3"})", false},
           {"null payload", AgentRunEventType::StateChanged, "null", false},
       }) {
    AgentRunEvent event{"e1", "r1", *core::parse_json(c.payload), 1, testing::kFrozenAt, c.type};
    EXPECT_EQ(is_uncertain_call_retry_event("key-3", event), c.marker) << c.what;
  }

  CoverageWorld world;
  world.run.model_turns = 3;
  world.prepare(3);
  world.store();
  // The prepared call alone allows no repetition; the marker event has to be there.
  EXPECT_FALSE(uncertain_call_retry_allowed(world.stored, 3, identity));
  world.stored.events.push_back(AgentRunEvent{
      "e1", "r1", *core::parse_json(R"({"retryUncertainModelCall":true,"modelCallId":"key-3"})"), 1,
      testing::kFrozenAt, AgentRunEventType::StateChanged});
  EXPECT_TRUE(uncertain_call_retry_allowed(world.stored, 3, identity));
  // The marker is present, but the sequence asked for is 4 while the identity is for call 3, so it
  // permits nothing beyond its own call.
  EXPECT_FALSE(uncertain_call_retry_allowed(world.stored, 4, identity));
  // The sets for coverage and for resource answers use resources, the one for a single document
  // does not.
  EXPECT_FALSE(tool_set_uses_resources(*document_loop_tool_set(testing::World().scope)));
  EXPECT_TRUE(tool_set_uses_resources(coverage_tool_set()));
  EXPECT_TRUE(tool_set_uses_resources(resource_answer_tool_set()));
}

}  // namespace
}  // namespace orbel::desktop::agent
