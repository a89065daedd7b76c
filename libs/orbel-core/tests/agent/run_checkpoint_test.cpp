/*
 * Drives Document Agent runs into waiting, tool-executing and interrupted states, then checks
 * which checkpoints may be made from them and how those are written, hashed and read back. The
 * helpers build on each other: contract feeds waiting_run, executing_run continues from there, and
 * make turns a run plus a prepared call and tool cursor into "ok" or the error message. The last
 * tests cover event identities and the runtime payload, where reading checks the shape and a
 * separate resume check judges the values.
 */
#include "orbel/core/agent/run_checkpoint.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orbel/core/crypto/crypto.hpp"

namespace orbel::core {
namespace {

using State = AgentRunState;
using Reason = AgentRunInterruptionReason;

Timestamp at(std::int64_t seconds) { return *Timestamp::from_unix(seconds, 0); }
constexpr std::int64_t kStart = 1'700'000'000;

// The tests lean on two of these limits: 10 model turns cap the prepared call sequence, and 2 tool
// calls per turn cap the tool cursor.
DocumentAgentRunContract contract() {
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
  // 10 model turns, 2 tool calls per turn.
  c.budget = {10, 20, 2, 60'000, 1'000, 2'000, 4'000, 8'000, 16'000, 32, 1'000, 500};
  c.runtime_version = 1;
  return c;
}

// A run waiting for the reply of its fifth model call (four turns recorded).
AgentRun waiting_run() {
  AgentRun run = *new_agent_run(contract(), at(kStart));
  EXPECT_TRUE(run_enter_model_waiting(run, at(kStart)));
  // Recording a turn leaves the run waiting, so the loop needs no state change in between and
  // executing_run can still move on from here.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(run_record_model_turn(run, at(kStart)));
  return run;
}

AgentRun executing_run() {
  AgentRun run = waiting_run();
  EXPECT_TRUE(run_enter_tool_executing(run, at(kStart + 1)));
  return run;
}

// The hash is upper case on purpose: a prepared call accepts hex digits in either case, unlike the
// runtime payload, whose request hash must be lower case.
PreparedModelCallIdentity call(std::int64_t sequence, std::string key = "call-5") {
  return {sequence, std::move(key), std::string(64, 'F')};
}

std::string reason(const std::expected<AgentRunCheckpoint, DomainError>& made) {
  if (made) return "ok";
  // Checked here for every refusal, so the tests themselves need to compare the message alone.
  EXPECT_EQ(made.error().kind, DomainError::Kind::InvalidAgentRun);
  return made.error().message;
}

std::string make(AgentRun run, std::int64_t sequence,
                 std::optional<PreparedModelCallIdentity> prepared,
                 std::optional<std::uint64_t> cursor) {
  return reason(new_run_checkpoint_with_prepared_call(std::move(run), sequence, JsonValue(),
                                                      std::move(prepared), cursor));
}

TEST(RunCheckpoint, GoldenTextAndHashWithSortedPayload) {
  AgentRun run = waiting_run();
  auto payload = read_json<JsonValue>(R"({"zeta":[1,{"b":true,"a":null}],"alpha":"x\ny"})");
  ASSERT_TRUE(payload);
  auto checkpoint = new_run_checkpoint_with_prepared_call(run, 4, *payload, call(5), std::nullopt);
  ASSERT_TRUE(checkpoint) << checkpoint.error().to_string();

  // Envelope members keep a fixed order, while payload keys are sorted at every depth: "zeta" came
  // first in the input and is written last. The run's text is taken from to_json_string, so this
  // test pins the envelope around it and not the run's own form.
  const std::string expected =
      R"({"checkpointVersion":1,"run":)" + to_json_string(run) +
      R"(,"eventSequence":4,"preparedModelCall":{"sequence":5,"idempotencyKey":"call-5",)"
      R"("requestHash":"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},)"
      R"("payload":{"alpha":"x\ny","zeta":[1,{"a":null,"b":true}]}})";
  EXPECT_EQ(write_run_checkpoint(*checkpoint), expected);
  // The hash is the SHA-256 of exactly the written text, so any change to the writer's output
  // changes the hash of stored checkpoints.
  EXPECT_EQ(*hash_run_checkpoint(*checkpoint), sha256_hex(expected));

  auto back = read_run_checkpoint(expected);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, *checkpoint);
  EXPECT_EQ(write_run_checkpoint(*back), expected);

  // Payload key order does not matter; an absent cursor is left out, not null.
  auto reordered = read_json<JsonValue>(R"({"alpha":"x\ny","zeta":[1,{"a":null,"b":true}]})");
  AgentRunCheckpoint same = *checkpoint;
  same.payload = *reordered;
  EXPECT_EQ(*hash_run_checkpoint(same), *hash_run_checkpoint(*checkpoint));
  EXPECT_EQ(expected.find("nextToolCallIndex"), std::string::npos);
  AgentRun executing = executing_run();
  // Cursor 0 is a real position and must be written, unlike an absent one. A null payload is
  // written too.
  auto without = new_run_checkpoint_with_prepared_call(executing, 4, JsonValue(), {}, 0);
  ASSERT_TRUE(without);
  EXPECT_NE(write_run_checkpoint(*without).find(R"("nextToolCallIndex":0,"payload":null})"),
            std::string::npos);

  // An unknown member is skipped: the record reads, but its text (and hash) is the writer's.
  auto skipped = read_run_checkpoint(expected.substr(0, expected.size() - 1) + R"(,"x":[1]})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(write_run_checkpoint(*skipped), expected);
  // A skipped value must still be valid JSON; the trailing comma inside the array fails the whole
  // read.
  EXPECT_FALSE(read_run_checkpoint(expected.substr(0, expected.size() - 1) + R"(,"x":[1,]})"));
  EXPECT_FALSE(read_run_checkpoint(R"({"checkpointVersion":1})"));
}

TEST(RunCheckpoint, VersionSequenceAndPreparedCall) {
  AgentRunCheckpoint bad_version = *new_run_checkpoint(waiting_run(), 0, JsonValue());
  // The version is changed after construction, because the constructor function takes none, and
  // the validator is then called directly.
  bad_version.checkpoint_version = 2;
  EXPECT_EQ(validate_run_checkpoint(bad_version).error().message,
            "Document Agent checkpoint version or sequence is invalid");
  EXPECT_EQ(reason(new_run_checkpoint(waiting_run(), -1, JsonValue())),
            "Document Agent checkpoint version or sequence is invalid");

  // A prepared call may name the turn recorded last or the one after it, and nothing further away.
  const std::string prepared = "prepared model call identity is invalid for the checkpoint state";
  // modelTurns 4 of 10: sequences 4 and 5 pass, 3, 6 and 0 fail.
  for (auto [sequence, expected] : std::vector<std::pair<std::int64_t, std::string>>{
           {4, "ok"}, {5, "ok"}, {3, prepared}, {6, prepared}, {0, prepared}}) {
    EXPECT_EQ(make(waiting_run(), 0, call(sequence), std::nullopt), expected) << sequence;
  }
  AgentRun full = waiting_run();
  // Six more turns use up the budget of 10. Sequence 11 would be the next call but lies beyond the
  // budget, while 10, the last recorded turn, still passes.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(run_record_model_turn(full, at(kStart)));
  ASSERT_EQ(full.model_turns, 10u);
  EXPECT_EQ(make(full, 0, call(11), std::nullopt), prepared);
  EXPECT_EQ(make(full, 0, call(10), std::nullopt), "ok");

  EXPECT_EQ(make(waiting_run(), 0, call(5, std::string(320, 'k')), std::nullopt), "ok");
  // The explicit length 3 keeps the NUL byte and the "b" in the string; without it the key would
  // be a plain "a" and pass.
  for (std::string key : {std::string(321, 'k'), std::string("   "), std::string("a\0b", 3)}) {
    EXPECT_EQ(make(waiting_run(), 0, call(5, key), std::nullopt), prepared);
  }
  for (std::string hash : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g')}) {
    PreparedModelCallIdentity identity = call(5);
    identity.request_hash = hash;
    EXPECT_EQ(make(waiting_run(), 0, identity, std::nullopt), prepared);
  }

  // Only a run that waits for a reply holds a prepared call.
  EXPECT_EQ(make(*new_agent_run(contract(), at(kStart)), 0, call(1), std::nullopt), prepared);
  AgentRun interrupted = waiting_run();
  // A paused run is judged by the state it will resume in. The cursor says ModelWaiting at event
  // 3, so the checkpoint needs event sequence 3 and may hold call 5.
  ASSERT_TRUE(run_interrupt(interrupted, Reason::ManualPause,
                            ResumeCursor{ResumeState::ModelWaiting, 3, 5, {}, {}}, at(kStart + 2)));
  EXPECT_EQ(make(interrupted, 3, call(5), std::nullopt), "ok");
}

TEST(RunCheckpoint, ToolCursorAndInterruptions) {
  const std::string cursor = "checkpoint tool cursor is invalid for its Run state";
  // An executing run must have a cursor, and a waiting run must have none, not even 0. The upper
  // bound is inclusive: with 2 calls per turn, 2 passes and 3 fails.
  EXPECT_EQ(make(executing_run(), 0, std::nullopt, std::nullopt), cursor);
  EXPECT_EQ(make(executing_run(), 0, std::nullopt, 2), "ok");
  EXPECT_EQ(make(executing_run(), 0, std::nullopt, 3), cursor);
  EXPECT_EQ(make(waiting_run(), 0, std::nullopt, 0), cursor);

  AgentRun paused = executing_run();
  // The interruption records event 7 and tool index 1, and the checkpoint must repeat both.
  // Leaving the index out is reported as a breach of the state rule, not as a disagreement.
  ASSERT_TRUE(run_interrupt(paused, Reason::ManualPause,
                            ResumeCursor{ResumeState::ToolExecuting, 7, 4, 1, {}}, at(kStart + 2)));
  EXPECT_EQ(make(paused, 7, std::nullopt, 1), "ok");
  EXPECT_EQ(make(paused, 6, std::nullopt, 1),
            "Document Agent interruption cursor does not identify its checkpoint");
  EXPECT_EQ(make(paused, 7, std::nullopt, 0),
            "Document Agent interruption and checkpoint tool cursors disagree");
  EXPECT_EQ(make(paused, 7, std::nullopt, std::nullopt), cursor);

  AgentRun uncertain = waiting_run();
  // Here the cursor also names the key of the call whose outcome is unknown. The checkpoint must
  // hold the prepared call with the same sequence and the same key, compared case-sensitively, so
  // that a resume can identify that call.
  ASSERT_TRUE(run_interrupt(uncertain, Reason::ModelCallUncertain,
                            ResumeCursor{ResumeState::ModelWaiting, 2, 4, {}, "call-4"},
                            at(kStart + 2)));
  EXPECT_EQ(make(uncertain, 2, call(4, "call-4"), std::nullopt), "ok");
  EXPECT_EQ(make(uncertain, 2, std::nullopt, std::nullopt),
            "uncertain model interruption has no prepared call identity");
  const std::string mismatch = "uncertain model interruption does not match its prepared call";
  EXPECT_EQ(make(uncertain, 2, call(4, "CALL-4"), std::nullopt), mismatch);
  // Sequence 5 would suit a run with four turns, but the interruption names call 4.
  EXPECT_EQ(make(uncertain, 2, call(5, "call-4"), std::nullopt), mismatch);
}

TEST(RunEventIdentity, IdsAndSequence) {
  const std::string invalid = "Document Agent Run event identity is invalid";
  EXPECT_TRUE(validate_run_event_identity("e1", "run-1", 0));
  EXPECT_EQ(validate_run_event_identity(" ", "run-1", 0).error().message, invalid);
  // An id of 321 characters is refused, as is a blank one, and the lowest event sequence is 0.
  EXPECT_EQ(validate_run_event_identity("e1", std::string(321, 'r'), 0).error().message, invalid);
  EXPECT_EQ(validate_run_event_identity("e1", "run-1", -1).error().message, invalid);
}

TEST(RuntimeCheckpoint, PayloadFormAndResumeRules) {
  DocumentAgentRuntimeCheckpoint runtime;
  runtime.contract_hash = std::string(64, 'c');
  runtime.messages = {JsonValue(JsonObject{{"role", "user"}, {"content", "hi"}})};
  runtime.tool_state = JsonValue(JsonObject{{"taskId", "task-1"}});
  PendingToolExchange exchange;
  exchange.model_call_sequence = 1;
  exchange.model_call_id = "call-1";
  exchange.request_hash = std::string(64, 'd');
  exchange.gateway_request_id = "gw-1";
  exchange.model = "m";
  exchange.calls = {JsonValue(JsonObject{{"id", "tc-1"}})};
  // There is one slot for each call; an empty slot is a call without a result yet and is written
  // as null.
  exchange.results = {std::nullopt};
  runtime.pending_exchange = exchange;

  JsonValue payload = runtime_checkpoint_payload(runtime);
  EXPECT_EQ(json_value_to_string(payload),
            R"({"consecutiveToolFailures":0,"contractHash":"cccccccccccccccccccccccccccccccc)"
            R"(cccccccccccccccccccccccccccccccc","messages":[{"content":"hi","role":"user"}],)"
            R"("pendingExchange":{"calls":[{"id":"tc-1"}],"gatewayRequestId":"gw-1",)"
            R"("model":"m","modelCallId":"call-1","modelCallSequence":1,"requestHash":)"
            R"("dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",)"
            R"("results":[null]},"toolState":{"taskId":"task-1"},"version":1})");
  auto back = read_runtime_checkpoint_payload(payload);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, runtime);
  EXPECT_TRUE(runtime_checkpoint_resumable(runtime));

  // Reading takes "h" as a contract hash and fills in a missing failure count with 0, but a
  // missing version is an error.
  auto minimal = read_json<DocumentAgentRuntimeCheckpoint>(
      R"({"version":1,"contractHash":"h","messages":[],"toolState":{}})");
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_EQ(minimal->consecutive_tool_failures, 0);
  EXPECT_FALSE(read_json<DocumentAgentRuntimeCheckpoint>(
      R"({"contractHash":"h","messages":[],"toolState":{}})"));
  // An unknown member is refused here, whereas the surrounding checkpoint record skips it.
  EXPECT_FALSE(read_json<DocumentAgentRuntimeCheckpoint>(
      R"({"version":1,"contractHash":"h","messages":[],"toolState":{},"extra":0})"));
  EXPECT_FALSE(read_json<DocumentAgentRuntimeCheckpoint>(
      R"({"version":1,"contractHash":"h","messages":[],"toolState":{},)"
      R"("consecutiveToolFailures":256})"));

  struct Case {
    const char* name;
    std::function<void(DocumentAgentRuntimeCheckpoint&)> change;
  };
  // Each row changes one thing in a fresh copy of the resumable checkpoint. "results short" leaves
  // one call with no slot, which breaks the rule that both lists have equal length.
  for (const Case& c : std::vector<Case>{
           {"four failures", [](auto& r) { r.consecutive_tool_failures = 4; }},
           {"version 2", [](auto& r) { r.version = 2; }},
           {"sequence 0", [](auto& r) { r.pending_exchange->model_call_sequence = 0; }},
           {"blank model", [](auto& r) { r.pending_exchange->model = " "; }},
           {"upper hash", [](auto& r) { r.pending_exchange->request_hash = std::string(64, 'D'); }},
           {"no calls", [](auto& r) { r.pending_exchange->calls.clear(); }},
           {"results short", [](auto& r) { r.pending_exchange->results.clear(); }},
           {"bad estimates",
            [](auto& r) {
              r.coverage_runtime = new_coverage_runtime_checkpoint({0, 0, 1, 0, 0});
            }},
       }) {
    DocumentAgentRuntimeCheckpoint changed = runtime;
    c.change(changed);
    EXPECT_FALSE(runtime_checkpoint_resumable(changed)) << c.name;
  }
  // Three failures in a row are the most a resumable checkpoint may carry; the first row above
  // shows four being refused.
  runtime.consecutive_tool_failures = 3;
  EXPECT_TRUE(runtime_checkpoint_resumable(runtime));
}

}  // namespace
}  // namespace orbel::core
