#include "orbel/storage/tasks/agent_run_rows.hpp"

#include <array>
#include <utility>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/database/stored_time.hpp"

namespace orbel::storage {

namespace {

using core::AgentRunState;

constexpr std::array<std::string_view, 10> kEventTypeTexts{
    "run_created",           "state_changed",
    "checkpoint_updated",    "model_call_prepared",
    "model_call_dispatched", "model_call_completed",
    "model_call_uncertain",  "tool_call_completed",
    "user_guidance_queued",  "uncertain_response_abandoned"};

constexpr std::array<std::string_view, 15> kStateColumns{"preparing",
                                                         "model_waiting",
                                                         "tool_executing",
                                                         "interrupted",
                                                         "scope_change_required",
                                                         "finalizing",
                                                         "awaiting_review",
                                                         "completed_accepted",
                                                         "completed_no_change",
                                                         "completed_rejected",
                                                         "completed_superseded",
                                                         "budget_exhausted",
                                                         "context_exhausted",
                                                         "failed",
                                                         "cancelled"};

template <class T>
StorageResult<T> lift(std::expected<T, SqliteError> result) {
  if (!result) return std::unexpected(StorageError(std::move(result).error()));
  return std::move(*result);
}

StorageError invalid(std::string text) { return StorageError::invalid_data(std::move(text)); }

StorageStatus domain(std::expected<void, core::DomainError> done) {
  if (!done) return std::unexpected(StorageError(std::move(done).error()));
  return {};
}

StorageResult<std::optional<std::string>> interruption_text(const core::AgentRun& run) {
  if (!run.interruption) return std::optional<std::string>();
  auto text = encode_bounded_json(core::to_json_string(*run.interruption), kRunInterruptionMaxBytes,
                                  "Run interruption");
  if (!text) return std::unexpected(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

std::optional<std::string> column_time(const std::optional<core::Timestamp>& t) {
  if (!t) return std::nullopt;
  return format_run_column_time(*t);
}

struct RunRowColumns {
  std::string task_id;
  std::int64_t attempt = 0;
  std::string protocol_version;
  std::uint32_t runtime_version = 0;
  std::string contract_json;
  std::string contract_hash;
  std::string state;
  std::uint32_t model_turns = 0;
  std::uint32_t tool_calls = 0;
  std::optional<std::string> interruption_json;
  std::string started_at;
  std::string updated_at;
  std::optional<std::string> ended_at;
};

std::expected<RunRowColumns, SqliteError> read_row_columns(const Row& row) {
  RunRowColumns c;
  auto task_id = row.column_text(0);
  if (!task_id) return std::unexpected(task_id.error());
  c.task_id = std::move(*task_id);
  auto attempt = row.column_i64(1);
  if (!attempt) return std::unexpected(attempt.error());
  c.attempt = *attempt;
  auto protocol = row.column_text(2);
  if (!protocol) return std::unexpected(protocol.error());
  c.protocol_version = std::move(*protocol);
  auto runtime = row.column_u32(3);
  if (!runtime) return std::unexpected(runtime.error());
  c.runtime_version = *runtime;
  auto contract = row.column_text(4);
  if (!contract) return std::unexpected(contract.error());
  c.contract_json = std::move(*contract);
  auto hash = row.column_text(5);
  if (!hash) return std::unexpected(hash.error());
  c.contract_hash = std::move(*hash);
  auto state = row.column_text(6);
  if (!state) return std::unexpected(state.error());
  c.state = std::move(*state);
  auto turns = row.column_u32(7);
  if (!turns) return std::unexpected(turns.error());
  c.model_turns = *turns;
  auto tools = row.column_u32(8);
  if (!tools) return std::unexpected(tools.error());
  c.tool_calls = *tools;
  auto interruption = row.column_optional_text(9);
  if (!interruption) return std::unexpected(interruption.error());
  c.interruption_json = std::move(*interruption);
  auto started = row.column_text(10);
  if (!started) return std::unexpected(started.error());
  c.started_at = std::move(*started);
  auto updated = row.column_text(11);
  if (!updated) return std::unexpected(updated.error());
  c.updated_at = std::move(*updated);
  auto ended = row.column_optional_text(12);
  if (!ended) return std::unexpected(ended.error());
  c.ended_at = std::move(*ended);
  return c;
}

struct EventColumns {
  std::string event_id;
  std::int64_t sequence = 0;
  std::string event_type;
  std::string payload_json;
  std::string created_at;
};

std::expected<EventColumns, SqliteError> read_event_columns(const Row& row) {
  EventColumns c;
  auto id = row.column_text(0);
  if (!id) return std::unexpected(id.error());
  c.event_id = std::move(*id);
  auto sequence = row.column_i64(1);
  if (!sequence) return std::unexpected(sequence.error());
  c.sequence = *sequence;
  auto type = row.column_text(2);
  if (!type) return std::unexpected(type.error());
  c.event_type = std::move(*type);
  auto payload = row.column_text(3);
  if (!payload) return std::unexpected(payload.error());
  c.payload_json = std::move(*payload);
  auto created = row.column_text(4);
  if (!created) return std::unexpected(created.error());
  c.created_at = std::move(*created);
  return c;
}

StorageError disagree() {
  return invalid("Document Agent Run, event ledger, and checkpoint disagree");
}

// The ledger must begin with its only run_created event, end at the checkpoint's sequence, and
// hold one dispatched event per model turn and one completed tool call per tool call.
StorageStatus check_agreement(const StoredAgentRun& stored) {
  if (stored.events.empty()) return std::unexpected(disagree());
  std::uint64_t dispatched = 0;
  std::uint64_t tools = 0;
  for (const AgentRunEvent& event : stored.events) {
    if (event.event_type == AgentRunEventType::ModelCallDispatched) ++dispatched;
    if (event.event_type == AgentRunEventType::ToolCallCompleted) ++tools;
  }
  if (dispatched > UINT32_MAX)
    return std::unexpected(invalid("Document Agent model event count overflow"));
  if (tools > UINT32_MAX)
    return std::unexpected(invalid("Document Agent tool event count overflow"));
  bool created_once = stored.events.front().event_type == AgentRunEventType::RunCreated;
  for (std::size_t i = 1; i < stored.events.size(); ++i) {
    if (stored.events[i].event_type == AgentRunEventType::RunCreated) created_once = false;
  }
  if (!(stored.checkpoint.run == stored.run) ||
      stored.events.back().sequence != stored.checkpoint.event_sequence || !created_once ||
      dispatched != stored.run.model_turns || tools != stored.run.tool_calls) {
    return std::unexpected(disagree());
  }
  return {};
}

}  // namespace

std::string_view agent_run_event_type_text(AgentRunEventType type) {
  return kEventTypeTexts[static_cast<std::size_t>(type)];
}

StorageResult<AgentRunEventType> parse_run_event_type_column(std::string_view text) {
  for (std::size_t i = 0; i < kEventTypeTexts.size(); ++i) {
    if (kEventTypeTexts[i] == text) return static_cast<AgentRunEventType>(i);
  }
  return std::unexpected(
      invalid("unknown persisted Document Agent event type " + std::string(text)));
}

std::string_view agent_run_state_column(AgentRunState state) {
  return kStateColumns[static_cast<std::size_t>(state)];
}

StorageResult<AgentRunState> parse_run_state_column(std::string_view text) {
  for (std::size_t i = 0; i < kStateColumns.size(); ++i) {
    if (kStateColumns[i] == text) return static_cast<AgentRunState>(i);
  }
  return std::unexpected(
      invalid("unknown persisted Document Agent Run state " + std::string(text)));
}

std::string format_run_column_time(core::Timestamp t) { return core::format_rfc3339_nanos(t); }

StorageResult<std::string> encode_bounded_json(std::string text, std::size_t bound,
                                               std::string_view label) {
  if (text.size() > bound) {
    return std::unexpected(
        invalid("Document Agent " + std::string(label) + " exceeds its persistence bound"));
  }
  return text;
}

StorageResult<AgentRunEvent> new_agent_run_record(std::string run_id, std::int64_t sequence,
                                                  AgentRunEventType type, core::JsonValue payload,
                                                  core::Timestamp created_at) {
  AgentRunEvent event{core::new_uuid_v7_string(),
                      std::move(run_id),
                      std::move(payload),
                      sequence,
                      created_at,
                      type};
  if (auto ok = domain(core::validate_run_event_identity(event.event_id, event.run_id, sequence));
      !ok) {
    return std::unexpected(std::move(ok).error());
  }
  return event;
}

StorageStatus insert_task_run(Connection& conn, const core::AgentRun& run) {
  if (auto ok = domain(core::validate_agent_run(run)); !ok) return ok;
  auto contract =
      encode_bounded_json(core::to_json_string(run.contract), kRunContractMaxBytes, "Run Contract");
  if (!contract) return std::unexpected(std::move(contract).error());
  auto interruption = interruption_text(run);
  if (!interruption) return std::unexpected(std::move(interruption).error());
  const core::DocumentAgentRunContract& c = run.contract;
  auto done = conn.execute(
      "INSERT INTO task_runs (run_id, task_id, attempt, protocol_version, runtime_version, "
      "contract_json, contract_hash, state, model_turns, tool_calls, interruption_json, "
      "started_at, updated_at, ended_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
      "?12, ?13, ?14)",
      {c.run_id, c.task_id, c.attempt, c.protocol_version, c.runtime_version, *contract,
       run.contract_hash, agent_run_state_column(run.state), run.model_turns, run.tool_calls,
       *interruption, format_run_column_time(run.started_at),
       format_run_column_time(run.updated_at), column_time(run.ended_at)});
  if (!done) return std::unexpected(StorageError(std::move(done).error()));
  return {};
}

StorageStatus update_task_run(Connection& conn, const core::AgentRun& run) {
  if (auto ok = domain(core::validate_agent_run(run)); !ok) return ok;
  auto interruption = interruption_text(run);
  if (!interruption) return std::unexpected(std::move(interruption).error());
  auto changed = conn.execute(
      "UPDATE task_runs SET state = ?1, model_turns = ?2, tool_calls = ?3, interruption_json = "
      "?4, updated_at = ?5, ended_at = ?6 WHERE run_id = ?7 AND contract_hash = ?8",
      {agent_run_state_column(run.state), run.model_turns, run.tool_calls, *interruption,
       format_run_column_time(run.updated_at), column_time(run.ended_at), run.contract.run_id,
       run.contract_hash});
  if (!changed) return std::unexpected(StorageError(std::move(changed).error()));
  if (*changed != 1)
    return std::unexpected(invalid("Document Agent Run identity changed during update"));
  return {};
}

StorageStatus append_task_run_event(Connection& conn, const AgentRunEvent& event) {
  if (auto ok =
          domain(core::validate_run_event_identity(event.event_id, event.run_id, event.sequence));
      !ok) {
    return ok;
  }
  auto payload = encode_bounded_json(core::json_value_to_string(event.payload),
                                     kRunEventPayloadMaxBytes, "Run event payload");
  if (!payload) return std::unexpected(std::move(payload).error());
  auto done = conn.execute(
      "INSERT INTO task_run_events (event_id, run_id, sequence, event_type, payload_json, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {event.event_id, event.run_id, event.sequence, agent_run_event_type_text(event.event_type),
       *payload, format_run_column_time(event.created_at)});
  if (!done) return std::unexpected(StorageError(std::move(done).error()));
  return {};
}

StorageStatus upsert_task_run_checkpoint(Connection& conn, const core::AgentRunCheckpoint& cp) {
  if (auto ok = domain(core::validate_run_checkpoint(cp)); !ok) return ok;
  auto text =
      encode_bounded_json(core::write_run_checkpoint(cp), kRunCheckpointMaxBytes, "Run checkpoint");
  if (!text) return std::unexpected(std::move(text).error());
  // The hash is over the stored text itself, so a reader that re-encodes finds it again.
  const std::string hash = core::sha256_hex_of_str(*text);
  auto done = conn.execute(
      "INSERT INTO task_run_checkpoints (run_id, event_sequence, checkpoint_json, "
      "checkpoint_hash, updated_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(run_id) DO UPDATE "
      "SET event_sequence = excluded.event_sequence, checkpoint_json = "
      "excluded.checkpoint_json, checkpoint_hash = excluded.checkpoint_hash, updated_at = "
      "excluded.updated_at",
      {cp.run.contract.run_id, cp.event_sequence, *text, hash,
       format_run_column_time(cp.run.updated_at)});
  if (!done) return std::unexpected(StorageError(std::move(done).error()));
  return {};
}

StorageResult<std::int64_t> next_run_event_sequence(Connection& conn, std::string_view run_id) {
  auto next = lift(conn.query_one(
      "SELECT COALESCE(MAX(sequence), -1) + 1 FROM task_run_events WHERE run_id = ?1", {run_id},
      [](const Row& row) { return row.column_i64(0); }));
  if (!next) return next;
  if (*next >= kRunLedgerMaxEvents) {
    return std::unexpected(invalid("Document Agent Run event count is exhausted"));
  }
  return next;
}

StorageResult<std::optional<core::AgentRun>> latest_run_id_for_task(Connection& conn,
                                                                    std::string_view task_id) {
  auto id = lift(conn.query_optional(
      "SELECT run_id FROM task_runs WHERE task_id = ?1 ORDER BY attempt DESC LIMIT 1", {task_id},
      [](const Row& row) { return row.column_text(0); }));
  if (!id) return std::unexpected(std::move(id).error());
  if (!*id) return std::optional<core::AgentRun>();
  return read_task_run_row(conn, **id);
}

StorageResult<std::optional<core::AgentRun>> read_task_run_row(Connection& conn,
                                                               std::string_view run_id) {
  auto sizes = lift(conn.query_optional(
      "SELECT length(CAST(contract_json AS BLOB)), length(CAST(COALESCE(interruption_json, '') "
      "AS BLOB)) FROM task_runs WHERE run_id = ?1",
      {run_id},
      [](const Row& row) -> std::expected<std::pair<std::int64_t, std::int64_t>, SqliteError> {
        auto a = row.column_i64(0);
        if (!a) return std::unexpected(a.error());
        auto b = row.column_i64(1);
        if (!b) return std::unexpected(b.error());
        return std::pair{*a, *b};
      }));
  if (!sizes) return std::unexpected(std::move(sizes).error());
  if (!*sizes) return std::optional<core::AgentRun>();
  if ((*sizes)->first > static_cast<std::int64_t>(kRunContractMaxBytes) ||
      (*sizes)->second > static_cast<std::int64_t>(kRunInterruptionMaxBytes)) {
    return std::unexpected(invalid("Document Agent Run row exceeds its persistence bound"));
  }
  auto columns = lift(conn.query_one(
      "SELECT task_id, attempt, protocol_version, runtime_version, contract_json, contract_hash, "
      "state, model_turns, tool_calls, interruption_json, started_at, updated_at, ended_at FROM "
      "task_runs WHERE run_id = ?1",
      {run_id}, read_row_columns));
  if (!columns) return std::unexpected(std::move(columns).error());
  auto contract = core::read_json<core::DocumentAgentRunContract>(columns->contract_json);
  if (!contract) return std::unexpected(StorageError(std::move(contract).error()));
  auto state = parse_run_state_column(columns->state);
  if (!state) return std::unexpected(std::move(state).error());
  std::optional<core::AgentRunInterruption> interruption;
  if (columns->interruption_json) {
    auto read = core::read_json<core::AgentRunInterruption>(*columns->interruption_json);
    if (!read) return std::unexpected(StorageError(std::move(read).error()));
    interruption = std::move(*read);
  }
  auto started = parse_stored_timestamp(columns->started_at);
  if (!started) return std::unexpected(std::move(started).error());
  auto updated = parse_stored_timestamp(columns->updated_at);
  if (!updated) return std::unexpected(std::move(updated).error());
  std::optional<core::Timestamp> ended;
  if (columns->ended_at) {
    auto read = parse_stored_timestamp(*columns->ended_at);
    if (!read) return std::unexpected(std::move(read).error());
    ended = *read;
  }
  if (contract->run_id != run_id || columns->task_id != contract->task_id ||
      columns->attempt != contract->attempt ||
      columns->protocol_version != contract->protocol_version ||
      columns->runtime_version != contract->runtime_version) {
    return std::unexpected(invalid("Document Agent Run row has inconsistent immutable identity"));
  }
  core::AgentRun run{std::move(*contract),
                     std::move(columns->contract_hash),
                     *state,
                     columns->model_turns,
                     columns->tool_calls,
                     std::move(interruption),
                     *started,
                     *updated,
                     ended};
  if (auto ok = domain(core::validate_agent_run(run)); !ok) return std::unexpected(ok.error());
  return std::optional<core::AgentRun>(std::move(run));
}

StorageResult<StoredAgentRun> read_task_run(Connection& conn, std::string_view run_id) {
  auto row = read_task_run_row(conn, run_id);
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::unexpected(StorageError::not_found("task run", std::string(run_id)));
  StoredAgentRun stored;
  stored.run = std::move(**row);

  struct LedgerSize {
    std::int64_t count = 0, total = 0, largest = 0;
  };
  auto size = lift(conn.query_one(
      "SELECT COUNT(*), COALESCE(SUM(length(CAST(payload_json AS BLOB))), 0), "
      "COALESCE(MAX(length(CAST(payload_json AS BLOB))), 0) FROM task_run_events WHERE run_id = "
      "?1",
      {run_id}, [](const Row& r) -> std::expected<LedgerSize, SqliteError> {
        LedgerSize s;
        for (int i = 0; i < 3; ++i) {
          auto v = r.column_i64(i);
          if (!v) return std::unexpected(v.error());
          (i == 0 ? s.count : i == 1 ? s.total : s.largest) = *v;
        }
        return s;
      }));
  if (!size) return std::unexpected(std::move(size).error());
  if (size->count > kRunLedgerMaxEvents ||
      size->total > static_cast<std::int64_t>(kRunLedgerMaxPayloadBytes) ||
      size->largest > static_cast<std::int64_t>(kRunEventPayloadMaxBytes)) {
    return std::unexpected(
        invalid("Document Agent Run event ledger exceeds its persistence bound"));
  }
  auto rows = lift(conn.query_all(
      "SELECT event_id, sequence, event_type, payload_json, created_at FROM task_run_events "
      "WHERE run_id = ?1 ORDER BY sequence",
      {run_id}, read_event_columns));
  if (!rows) return std::unexpected(std::move(rows).error());
  std::int64_t expected = 0;
  stored.events.reserve(rows->size());
  for (EventColumns& columns : *rows) {
    if (columns.sequence != expected) {
      return std::unexpected(invalid("Document Agent Run event sequence has a gap"));
    }
    expected = columns.sequence + 1;
    auto type = parse_run_event_type_column(columns.event_type);
    if (!type) return std::unexpected(std::move(type).error());
    auto payload = core::parse_json(columns.payload_json);
    if (!payload) return std::unexpected(StorageError(std::move(payload).error()));
    auto created = parse_stored_timestamp(columns.created_at);
    if (!created) return std::unexpected(std::move(created).error());
    AgentRunEvent event{std::move(columns.event_id),
                        std::string(run_id),
                        std::move(*payload),
                        columns.sequence,
                        *created,
                        *type};
    if (auto ok =
            domain(core::validate_run_event_identity(event.event_id, event.run_id, event.sequence));
        !ok) {
      return std::unexpected(std::move(ok).error());
    }
    stored.events.push_back(std::move(event));
  }

  auto cp_size = lift(conn.query_optional(
      "SELECT length(CAST(checkpoint_json AS BLOB)) FROM task_run_checkpoints WHERE run_id = ?1",
      {run_id}, [](const Row& r) { return r.column_i64(0); }));
  if (!cp_size) return std::unexpected(std::move(cp_size).error());
  if (!*cp_size) return std::unexpected(invalid("Document Agent Run has no checkpoint"));
  if (**cp_size > static_cast<std::int64_t>(kRunCheckpointMaxBytes)) {
    return std::unexpected(invalid("Document Agent checkpoint exceeds its persistence bound"));
  }
  struct CheckpointColumns {
    std::int64_t event_sequence = 0;
    std::string json;
    std::string hash;
  };
  auto cp_row = lift(conn.query_one(
      "SELECT event_sequence, checkpoint_json, checkpoint_hash FROM task_run_checkpoints WHERE "
      "run_id = ?1",
      {run_id}, [](const Row& r) -> std::expected<CheckpointColumns, SqliteError> {
        CheckpointColumns c;
        auto seq = r.column_i64(0);
        if (!seq) return std::unexpected(seq.error());
        c.event_sequence = *seq;
        auto json = r.column_text(1);
        if (!json) return std::unexpected(json.error());
        c.json = std::move(*json);
        auto hash = r.column_text(2);
        if (!hash) return std::unexpected(hash.error());
        c.hash = std::move(*hash);
        return c;
      }));
  if (!cp_row) return std::unexpected(std::move(cp_row).error());
  auto checkpoint = core::read_run_checkpoint(cp_row->json);
  if (!checkpoint) return std::unexpected(StorageError(std::move(checkpoint).error()));
  auto hash = core::hash_run_checkpoint(*checkpoint);
  if (!hash) return std::unexpected(StorageError(std::move(hash).error()));
  if (checkpoint->run.contract.run_id != run_id ||
      checkpoint->event_sequence != cp_row->event_sequence || *hash != cp_row->hash) {
    return std::unexpected(invalid("Document Agent checkpoint identity or Hash is invalid"));
  }
  if (auto ok = domain(core::validate_run_checkpoint(*checkpoint)); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  stored.checkpoint = std::move(*checkpoint);
  if (auto ok = check_agreement(stored); !ok) return std::unexpected(std::move(ok).error());
  return stored;
}

}  // namespace orbel::storage
