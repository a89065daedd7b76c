#pragma once
// The resume checkpoint of a document agent run, written with every run event: a copy of the
// run, the sequence number of its event, the identity of a prepared model call, the position in
// the current turn's tool calls and the document loop's own state as a JSON payload. A run cut
// off by a crash, a restart or a pause continues from it with the same prepared call and at the
// next tool call of its turn.
//
// JSON form (compact, members in this order, absent optionals left out, never null; the reader
// skips unknown members, so a stored text with one decodes but no longer hashes the same):
//   AgentRunCheckpoint {"checkpointVersion":1,"run":{AgentRun},"eventSequence":7
//     [,"preparedModelCall":{"sequence":5,"idempotencyKey":..,"requestHash":..}]
//     [,"nextToolCallIndex":0],"payload":{..}}
// The payload is a JSON value, whose objects list their keys in ascending byte order; in
// practice it is a `DocumentAgentRuntimeCheckpoint`:
//   {"version":1,"contractHash":..[,"resourceSelectionHash":..][,"resourceManifestHash":..]
//    [,"coverageLedgerHash":..][,"coverageRuntime":{..}],"messages":[..],"toolState":{..},
//    "consecutiveToolFailures":0[,"pendingExchange":{..}]}
//   PendingToolExchange {"modelCallSequence":1,"modelCallId":..,"requestHash":..,
//    "gatewayRequestId":..,"model":..,"calls":[..],"results":[null,"..."][,"terminal":{..}]}
// Both read strictly: unknown and repeated members refused, required ones missing refused,
// optionals missing or null absent, "consecutiveToolFailures" missing 0.
//
// The conversation messages, the tool state, the tool calls and the terminal action are the
// document agent's protocol records; the payload holds them as the JSON their own writers made.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/agent/coverage_runtime.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::core {

inline constexpr std::uint32_t kRunCheckpointVersion = 1;
inline constexpr std::uint32_t kRuntimeCheckpointVersion = 1;
// The document loop interrupts a run after this many failed tool calls in a row.
inline constexpr std::uint8_t kMaxConsecutiveToolFailures = 3;

// The model call prepared (and maybe dispatched) whose reply is not recorded yet.
struct PreparedModelCallIdentity {
  std::int64_t sequence = 0;    // the model turn, from 1
  std::string idempotency_key;  // the call's id; a retry carries the same
  std::string request_hash;     // SHA-256 of the prepared request, 64 hex digits, either case
  friend bool operator==(const PreparedModelCallIdentity&,
                         const PreparedModelCallIdentity&) = default;
};

struct AgentRunCheckpoint {
  std::uint32_t checkpoint_version = kRunCheckpointVersion;
  AgentRun run;
  std::int64_t event_sequence = 0;
  std::optional<PreparedModelCallIdentity> prepared_model_call;
  std::optional<std::uint64_t> next_tool_call_index;
  JsonValue payload;
  friend bool operator==(const AgentRunCheckpoint&, const AgentRunCheckpoint&) = default;
};

// The model turn whose tool calls are not all executed yet.
struct PendingToolExchange {
  std::int64_t model_call_sequence = 0;
  std::string model_call_id;
  std::string request_hash;  // 64 lowercase hexadecimal digits
  std::string gateway_request_id;
  std::string model;
  std::vector<JsonValue> calls;                     // the turn's tool calls, never empty
  std::vector<std::optional<std::string>> results;  // one per call; null until executed
  std::optional<JsonValue> terminal;
  friend bool operator==(const PendingToolExchange&, const PendingToolExchange&) = default;
};

// The document loop's state inside a checkpoint's payload.
struct DocumentAgentRuntimeCheckpoint {
  std::uint32_t version = kRuntimeCheckpointVersion;
  std::string contract_hash;
  std::optional<std::string> resource_selection_hash;
  std::optional<std::string> resource_manifest_hash;
  std::optional<std::string> coverage_ledger_hash;
  std::optional<CoverageRuntimeCheckpoint> coverage_runtime;
  std::vector<JsonValue> messages;  // the conversation so far
  JsonValue tool_state;
  std::uint8_t consecutive_tool_failures = 0;
  std::optional<PendingToolExchange> pending_exchange;
  friend bool operator==(const DocumentAgentRuntimeCheckpoint&,
                         const DocumentAgentRuntimeCheckpoint&) = default;
};

// A checkpoint of version 1 with no prepared call and no tool cursor, returned only when
// `validate_run_checkpoint` passes.
std::expected<AgentRunCheckpoint, DomainError> new_run_checkpoint(AgentRun run,
                                                                  std::int64_t event_sequence,
                                                                  JsonValue payload);
// The same with the two optional members given.
std::expected<AgentRunCheckpoint, DomainError> new_run_checkpoint_with_prepared_call(
    AgentRun run, std::int64_t event_sequence, JsonValue payload,
    std::optional<PreparedModelCallIdentity> prepared_model_call,
    std::optional<std::uint64_t> next_tool_call_index);

// The consistency rules, first failure wins (each `InvalidAgentRun`):
//  1. version 1 and a sequence of 0 or more ("Document Agent checkpoint version or sequence is
//     invalid");
//  2. a prepared call only while the run waits for a model reply (modelWaiting, or interrupted
//     to resume there), with a sequence from 1 to maxModelTurns equal to modelTurns or
//     modelTurns + 1, an identifier key and a 64-digit request hash ("prepared model call
//     identity is invalid for the checkpoint state");
//  3. a tool cursor exactly while the run executes tool calls (toolExecuting, or interrupted to
//     resume there), at most maxToolCallsPerModelTurn ("checkpoint tool cursor is invalid for
//     its Run state");
//  4. an interruption's cursor names this checkpoint's sequence, an uncertain model call
//     matches the prepared call and the run's turn count, and the two tool cursors agree;
//  5. `validate_agent_run` of the run.
std::expected<void, DomainError> validate_run_checkpoint(const AgentRunCheckpoint& checkpoint);

// SHA-256 over the checkpoint's compact JSON text (the stored text: declared order, omissions
// as above, payload keys sorted), as 64 lowercase hexadecimal digits.
std::expected<std::string, DomainError> hash_run_checkpoint(const AgentRunCheckpoint& checkpoint);

// The stored text of a checkpoint and its strict reader (refusals end " at line L column C").
std::string write_run_checkpoint(const AgentRunCheckpoint& checkpoint);
JsonResult<AgentRunCheckpoint> read_run_checkpoint(std::string_view text);

// The identity of one run event before it is written: event id and run id identifier texts, a
// sequence of 0 or more; else "Document Agent Run event identity is invalid".
std::expected<void, DomainError> validate_run_event_identity(std::string_view event_id,
                                                             std::string_view run_id,
                                                             std::int64_t sequence);

// The payload form of the document loop's state, and its strict reading back. The state read
// holds its tool state shared (`JsonValue::shared`), as `set_checkpoint_tool_state` sets it: the
// payloads written from it share that value and its text instead of copying it.
JsonValue runtime_checkpoint_payload(const DocumentAgentRuntimeCheckpoint& runtime);
JsonResult<DocumentAgentRuntimeCheckpoint> read_runtime_checkpoint_payload(
    const JsonValue& payload);

// What the document loop requires of a stored runtime before it resumes from it: version 1, at
// most three failures in a row, coverage estimates that hold (when it has a coverage runtime)
// and a pending exchange (when there is one) with a sequence of 1
// or more, non-blank call id, gateway request id and model, a 64-digit lowercase request hash,
// at least one call and one result per call.
bool runtime_checkpoint_resumable(const DocumentAgentRuntimeCheckpoint& runtime);

ORBEL_DECLARE_JSON_CODEC(PreparedModelCallIdentity)
ORBEL_DECLARE_JSON_CODEC(AgentRunCheckpoint)
ORBEL_DECLARE_JSON_CODEC(PendingToolExchange)
ORBEL_DECLARE_JSON_CODEC(DocumentAgentRuntimeCheckpoint)

}  // namespace orbel::core
