#pragma once
// The rules of a Document Agent run's event ledger: whether a proposed step (next run, event
// type, payload) legally continues a stored run, and what the next checkpoint and the next model
// call take from the ledger. Pure functions over a run already read; they neither read nor write
// a table. Refusals are InvalidData.
//
// Payload members read here: "modelCallSequence" and "nextModelCallSequence" (JSON integers that
// fit a signed 64-bit value), "modelCallId", "requestHash", "idempotencyKey" (strings),
// "toolBatchStarted", "preparedCallAbandoned" (booleans); a member that is missing or of another
// type counts as absent.

#include <cstdint>
#include <optional>
#include <string>

#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/storage/storage_error.hpp"
#include "orbel/storage/tasks/agent_run_rows.hpp"

namespace orbel::storage {

// True when the two payloads agree on each of "modelCallSequence", "modelCallId" and
// "requestHash" (both absent or both equal) and `a` holds all three.
bool payload_model_call_identity_eq(const core::JsonValue& a, const core::JsonValue& b);
// The payload names the checkpoint's prepared call by all three members.
bool payload_matches_prepared_call(const StoredAgentRun& stored, const core::JsonValue& payload);
// The newest model_call_dispatched event names the prepared call (and its "idempotencyKey").
bool prepared_call_dispatched(const StoredAgentRun& stored);
// The step table; InvalidData "Document Agent Run event does not match its state-machine step".
StorageStatus check_run_event_step(const StoredAgentRun& stored, const core::AgentRun& next,
                                   AgentRunEventType type, const core::JsonValue& payload);
// A completed, not yet used model call may start one tool batch.
bool tool_batch_may_start(const StoredAgentRun& stored, const core::JsonValue& payload);
// Ending or blocking a run while a call is prepared needs "preparedCallAbandoned" naming it, and
// only a cancel may leave a dispatched call behind.
bool state_change_allowed_with_prepared_call(const StoredAgentRun& stored,
                                             core::AgentRunState next_state,
                                             const core::JsonValue& payload);
// The next checkpoint's tool-call index.
StorageResult<std::optional<std::uint64_t>> derive_tool_call_cursor(const StoredAgentRun& stored,
                                                                    const core::AgentRun& next,
                                                                    AgentRunEventType type);
// One above every model-call sequence the run, its checkpoint and its ledger have used.
StorageResult<std::int64_t> next_model_call_sequence(const StoredAgentRun& stored);

struct StartupInterruption {
  core::AgentRunInterruptionReason reason = core::AgentRunInterruptionReason::ClientRestarted;
  std::optional<std::string> uncertain_model_call_id;
};
// Why a run found active at start-up stops: modelCallUncertain with the prepared key when its
// prepared call was dispatched, else clientRestarted.
StorageResult<StartupInterruption> startup_interruption_reason(const StoredAgentRun& stored);

}  // namespace orbel::storage
