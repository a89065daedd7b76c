#pragma once
// The row layer of Document Agent run storage: `task_runs` (one row per attempt, its contract as
// JSON text and its mutable state in columns), `task_run_events` (the run's append-only ledger of
// at most 512 events, sequences 0 to 511 without gaps) and `task_run_checkpoints` (the run's one
// resumable checkpoint, which always names the newest event).
//
// Nothing here begins, commits or rolls back: the writers run inside the caller's transaction,
// and the readers work on whatever the connection sees. Column timestamps always carry nine
// fraction digits and "Z"; the JSON records inside them carry the shortest fraction. Every text
// whose size matters is measured in SQL before it is loaded, so an oversized row, ledger or
// checkpoint is refused without being read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/agent/run_checkpoint.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// Stored in `event_type` as "run_created", "state_changed", "checkpoint_updated",
// "model_call_prepared", "model_call_dispatched", "model_call_completed",
// "model_call_uncertain", "tool_call_completed", "user_guidance_queued",
// "uncertain_response_abandoned".
enum class AgentRunEventType : std::uint8_t {
  RunCreated,
  StateChanged,
  CheckpointUpdated,
  ModelCallPrepared,
  ModelCallDispatched,
  ModelCallCompleted,
  ModelCallUncertain,
  ToolCallCompleted,
  UserGuidanceQueued,
  UncertainResponseAbandoned,
};

std::string_view agent_run_event_type_text(AgentRunEventType type);
// Exact, case-sensitive; InvalidData "unknown persisted Document Agent event type {text}".
StorageResult<AgentRunEventType> parse_run_event_type_column(std::string_view text);
// The snake_case column spelling of a run state ("model_waiting"), never the JSON one.
std::string_view agent_run_state_column(core::AgentRunState state);
// Exact, case-sensitive; InvalidData "unknown persisted Document Agent Run state {text}".
StorageResult<core::AgentRunState> parse_run_state_column(std::string_view text);

struct AgentRunEvent {
  std::string event_id;
  std::string run_id;
  core::JsonValue payload;
  std::int64_t sequence = 0;
  core::Timestamp created_at;
  AgentRunEventType event_type = AgentRunEventType::RunCreated;
  friend bool operator==(const AgentRunEvent&, const AgentRunEvent&) = default;
};

// A run as read back: its checkpoint, its row and its whole ledger in ascending sequence, checked
// to agree (the checkpoint's run equals the row's and names the newest event).
struct StoredAgentRun {
  core::AgentRunCheckpoint checkpoint;
  core::AgentRun run;
  std::vector<AgentRunEvent> events;
  friend bool operator==(const StoredAgentRun&, const StoredAgentRun&) = default;
};

// A stored run that its holders share and none changes: a run transaction answers the run it
// wrote as one of these and keeps the same one for the next transaction, so a checkpoint-sized
// run is never copied to be handed over. Never null where a function answers one.
using SharedAgentRun = std::shared_ptr<const StoredAgentRun>;

// Persistence bounds, in bytes of UTF-8 JSON text.
inline constexpr std::size_t kRunContractMaxBytes = 262'144;
inline constexpr std::size_t kRunInterruptionMaxBytes = 524'288;
inline constexpr std::size_t kRunEventPayloadMaxBytes = 524'288;
inline constexpr std::size_t kRunCheckpointMaxBytes = 8'388'608;
inline constexpr std::size_t kRunAnswerResultMaxBytes = 65'536;
inline constexpr std::int64_t kRunLedgerMaxEvents = 512;
inline constexpr std::size_t kRunLedgerMaxPayloadBytes = 8'388'608;

// "YYYY-MM-DDThh:mm:ss.fffffffffZ", the form of every run column timestamp.
std::string format_run_column_time(core::Timestamp t);

// `text` unless it has more than `bound` bytes: InvalidData "Document Agent {label} exceeds its
// persistence bound". A text of exactly `bound` bytes passes.
StorageResult<std::string> encode_bounded_json(std::string text, std::size_t bound,
                                               std::string_view label);

// A new event with a fresh UUIDv7 id, checked (Domain "Document Agent Run event identity is
// invalid").
StorageResult<AgentRunEvent> new_agent_run_record(std::string run_id, std::int64_t sequence,
                                                  AgentRunEventType type, core::JsonValue payload,
                                                  core::Timestamp created_at);

// The four writers. Each validates its record with the run model's rule (Domain) and bounds its
// texts; SQLite refusals (a duplicate run, attempt or sequence) are Sqlite.
StorageStatus insert_task_run(Connection& conn, const core::AgentRun& run);
// Writes state, counters, interruption and times where run id and contract hash still match;
// InvalidData "Document Agent Run identity changed during update" unless exactly one row did.
StorageStatus update_task_run(Connection& conn, const core::AgentRun& run);
StorageStatus append_task_run_event(Connection& conn, const AgentRunEvent& event);
StorageStatus upsert_task_run_checkpoint(Connection& conn, const core::AgentRunCheckpoint& cp);

// One above the run's highest sequence (0 without events); InvalidData "Document Agent Run event
// count is exhausted" once sequence 511 is taken.
StorageResult<std::int64_t> next_run_event_sequence(Connection& conn, std::string_view run_id);

// The run row of the task's highest attempt, or nothing.
StorageResult<std::optional<core::AgentRun>> latest_run_id_for_task(Connection& conn,
                                                                    std::string_view task_id);
// The run of one row (validated, its columns checked against its contract), or nothing.
StorageResult<std::optional<core::AgentRun>> read_task_run_row(Connection& conn,
                                                               std::string_view run_id);
// The run with its ledger and checkpoint; NotFound "task run" without a row, InvalidData for a
// ledger or checkpoint that is oversized, has gaps, or disagrees with the row.
StorageResult<StoredAgentRun> read_task_run(Connection& conn, std::string_view run_id);

}  // namespace orbel::storage
