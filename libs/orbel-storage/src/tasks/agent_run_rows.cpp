/*
 * Maps agent runs between core values and three tables: task_runs, task_run_events and
 * task_run_checkpoints. The insert, update, append and upsert functions validate the value, encode
 * its JSON within a byte bound and then run SQL on the caller's connection; they open no
 * transaction, so the caller groups the writes that belong together. Reading goes the other way:
 * sizes are measured first, then the columns are fetched, parsed and compared with the copies held
 * elsewhere. read_task_run joins run row, event ledger and checkpoint and accepts them only when
 * check_agreement finds that they tell the same story. A write that skips one of the three
 * therefore shows up as an error at the next full read.
 */
#include "orbel/storage/tasks/agent_run_rows.hpp"

#include <array>
#include <utility>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/database/stored_time.hpp"
#include "tasks/agent_runs_internal.hpp"

namespace orbel::storage {

namespace {

using core::AgentRunState;

// Indexed by the numeric value of AgentRunEventType, so the order must follow the enumerators.
// Position 4, for example, is stored as "model_call_dispatched", and reading that text gives back
// the enumerator with value 4. The texts are persisted: changing one makes the rows already
// written with it unreadable.
constexpr std::array<std::string_view, 10> kEventTypeTexts{
    "run_created",           "state_changed",
    "checkpoint_updated",    "model_call_prepared",
    "model_call_dispatched", "model_call_completed",
    "model_call_uncertain",  "tool_call_completed",
    "user_guidance_queued",  "uncertain_response_abandoned"};

// Follows the same position rule for AgentRunState. recover_active_agent_run_rows in
// agent_runs.cpp spells four of these texts out in its SQL, so a change to "preparing",
// "model_waiting", "tool_executing" or "finalizing" must be made there too.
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

StorageError invalid(std::string text) { return StorageError::invalid_data(std::move(text)); }

// Turns a failed core check into a StorageError, so that ORBEL_TRY can pass it up from functions
// that answer storage results.
StorageStatus domain(std::expected<void, core::DomainError> done) {
  if (!done) return std::unexpected(StorageError(std::move(done).error()));
  return {};
}

// A run without an interruption gives an empty optional rather than empty text, and
// read_task_run_row takes a column without text as "not interrupted". The bound is the one that
// the read checks again, so a row written through here is not refused later for its size.
StorageResult<std::optional<std::string>> interruption_text(const core::AgentRun& run) {
  if (!run.interruption) return std::optional<std::string>();
  auto text = ORBEL_TRY(encode_bounded_json(core::to_json_string(*run.interruption),
                                            kRunInterruptionMaxBytes, "Run interruption"));
  return std::optional<std::string>(std::move(text));
}

// Stays empty while the run has not ended, which leaves ended_at without a value.
std::optional<std::string> column_time(const std::optional<core::Timestamp>& t) {
  if (!t) return std::nullopt;
  return format_run_column_time(*t);
}

// The columns of one task_runs row before any parsing. The strings are owned, so they outlive the
// row they were read from; read_task_run_row later turns them into a contract, a state and
// timestamps.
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

// The numbers are positions in the SELECT list of read_task_run_row, 0 for task_id up to 12 for
// ended_at, and both must change together. Columns 9 and 12 are read as optional because a run may
// have no interruption and no end. The first column that cannot be read ends the function with its
// error.
std::expected<RunRowColumns, SqliteError> read_row_columns(const Row& row) {
  RunRowColumns c;
  auto task_id = ORBEL_TRY(row.column_text(0));
  c.task_id = std::move(task_id);
  auto attempt = ORBEL_TRY(row.column_i64(1));
  c.attempt = attempt;
  auto protocol = ORBEL_TRY(row.column_text(2));
  c.protocol_version = std::move(protocol);
  auto runtime = ORBEL_TRY(row.column_u32(3));
  c.runtime_version = runtime;
  auto contract = ORBEL_TRY(row.column_text(4));
  c.contract_json = std::move(contract);
  auto hash = ORBEL_TRY(row.column_text(5));
  c.contract_hash = std::move(hash);
  auto state = ORBEL_TRY(row.column_text(6));
  c.state = std::move(state);
  auto turns = ORBEL_TRY(row.column_u32(7));
  c.model_turns = turns;
  auto tools = ORBEL_TRY(row.column_u32(8));
  c.tool_calls = tools;
  auto interruption = ORBEL_TRY(row.column_optional_text(9));
  c.interruption_json = std::move(interruption);
  auto started = ORBEL_TRY(row.column_text(10));
  c.started_at = std::move(started);
  auto updated = ORBEL_TRY(row.column_text(11));
  c.updated_at = std::move(updated);
  auto ended = ORBEL_TRY(row.column_optional_text(12));
  c.ended_at = std::move(ended);
  return c;
}

// One ledger row before parsing. The run id is not among the columns because the query already
// filters by it; read_task_run fills it in.
struct EventColumns {
  std::string event_id;
  std::int64_t sequence = 0;
  std::string event_type;
  std::string payload_json;
  std::string created_at;
};

// Positions 0 to 4 follow the SELECT list of the ledger query in read_task_run.
std::expected<EventColumns, SqliteError> read_event_columns(const Row& row) {
  EventColumns c;
  auto id = ORBEL_TRY(row.column_text(0));
  c.event_id = std::move(id);
  auto sequence = ORBEL_TRY(row.column_i64(1));
  c.sequence = sequence;
  auto type = ORBEL_TRY(row.column_text(2));
  c.event_type = std::move(type);
  auto payload = ORBEL_TRY(row.column_text(3));
  c.payload_json = std::move(payload);
  auto created = ORBEL_TRY(row.column_text(4));
  c.created_at = std::move(created);
  return c;
}

// One message for every mismatch between the three stored parts, so it does not tell which of them
// is off.
StorageError disagree() {
  return invalid("Document Agent Run, event ledger, and checkpoint disagree");
}

// The ledger must begin with its only run_created event, end at the checkpoint's sequence, and
// hold one dispatched event per model turn and one completed tool call per tool call.
StorageStatus check_agreement(const StoredAgentRun& stored) {
  // Has to come before the checks below, because front() and back() on an empty vector are
  // undefined.
  if (stored.events.empty()) return std::unexpected(disagree());
  // Counted in 64 bits although the run's counters hold 32, so a count beyond that range is
  // reported as an overflow instead of wrapping round to a number that might match.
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
  // The first event decides the starting value and the loop begins at index 1, so a second
  // run_created anywhere later turns it false again.
  bool created_once = stored.events.front().event_type == AgentRunEventType::RunCreated;
  for (std::size_t i = 1; i < stored.events.size(); ++i) {
    if (stored.events[i].event_type == AgentRunEventType::RunCreated) created_once = false;
  }
  // The checkpoint carries a whole copy of the run, which must equal the row field by field. A run
  // with model_turns 2 and tool_calls 3 needs exactly two model_call_dispatched and three
  // tool_call_completed events; a call that was merely prepared does not count. The checkpoint's
  // payload is not looked at here, which written_run relies on.
  if (!(stored.checkpoint.run == stored.run) ||
      stored.events.back().sequence != stored.checkpoint.event_sequence || !created_once ||
      dispatched != stored.run.model_turns || tools != stored.run.tool_calls) {
    return std::unexpected(disagree());
  }
  return {};
}

}  // namespace

// Needs one of the enumerators that has a text in the table, since its value is used directly as
// the index.
std::string_view agent_run_event_type_text(AgentRunEventType type) {
  return kEventTypeTexts[static_cast<std::size_t>(type)];
}

// The match is exact, including case. An unknown text is an error that names it, not a fallback to
// some default type, so a row written with a different set of event types is refused.
StorageResult<AgentRunEventType> parse_run_event_type_column(std::string_view text) {
  for (std::size_t i = 0; i < kEventTypeTexts.size(); ++i) {
    if (kEventTypeTexts[i] == text) return static_cast<AgentRunEventType>(i);
  }
  return std::unexpected(
      invalid("unknown persisted Document Agent event type " + std::string(text)));
}

// The inverse of parse_run_state_column; the enumerator's value is the index here as well.
std::string_view agent_run_state_column(AgentRunState state) {
  return kStateColumns[static_cast<std::size_t>(state)];
}

// Compares exactly and refuses an unknown text. The position of the match becomes the enumerator,
// "interrupted" at position 3 for example.
StorageResult<AgentRunState> parse_run_state_column(std::string_view text) {
  for (std::size_t i = 0; i < kStateColumns.size(); ++i) {
    if (kStateColumns[i] == text) return static_cast<AgentRunState>(i);
  }
  return std::unexpected(
      invalid("unknown persisted Document Agent Run state " + std::string(text)));
}

// Nanosecond digits are kept because the run parsed from its row is later compared with the run
// inside the checkpoint; a time cut short here could make the two differ.
std::string format_run_column_time(core::Timestamp t) { return core::format_rfc3339_nanos(t); }

StorageResult<std::string> encode_bounded_json(std::string text, std::size_t bound,
                                               std::string_view label) {
  // The size is in bytes, not characters, and a text of exactly the bound still passes. The label
  // only makes the error tell which value was too large.
  if (text.size() > bound) {
    return std::unexpected(
        invalid("Document Agent " + std::string(label) + " exceeds its persistence bound"));
  }
  return text;
}

// Builds an event with a fresh UUID v7 but stores nothing; append_task_run_event does that.
// Keeping the two apart lets complete_model_call check its events against the ledger before the
// first write.
StorageResult<AgentRunEvent> new_agent_run_record(std::string run_id, std::int64_t sequence,
                                                  AgentRunEventType type, core::JsonValue payload,
                                                  core::Timestamp created_at) {
  AgentRunEvent event{core::new_uuid_v7_string(),
                      std::move(run_id),
                      std::move(payload),
                      sequence,
                      created_at,
                      type};
  ORBEL_TRY(domain(core::validate_run_event_identity(event.event_id, event.run_id, sequence)));
  return event;
}

// The one place that writes the contract and its hash; update_task_run leaves both alone. The task
// id, attempt, protocol and runtime version are stored twice, as columns and inside the contract
// JSON, and read_task_run_row refuses a row where the two copies differ.
StorageStatus insert_task_run(Connection& conn, const core::AgentRun& run) {
  ORBEL_TRY(domain(core::validate_agent_run(run)));
  auto contract = ORBEL_TRY(encode_bounded_json(core::to_json_string(run.contract),
                                                kRunContractMaxBytes, "Run Contract"));
  auto interruption = ORBEL_TRY(interruption_text(run));
  const core::DocumentAgentRunContract& c = run.contract;
  ORBEL_TRY_AS(
      conn.execute(
          "INSERT INTO task_runs (run_id, task_id, attempt, protocol_version, runtime_version, "
          "contract_json, contract_hash, state, model_turns, tool_calls, interruption_json, "
          "started_at, updated_at, ended_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
          "?12, ?13, ?14)",
          {c.run_id, c.task_id, c.attempt, c.protocol_version, c.runtime_version, contract,
           run.contract_hash, agent_run_state_column(run.state), run.model_turns, run.tool_calls,
           interruption, format_run_column_time(run.started_at),
           format_run_column_time(run.updated_at), column_time(run.ended_at)}),
      StorageError);
  return {};
}

// Writes just the columns that change during a run's life: state, counters, interruption,
// updated_at and ended_at.
StorageStatus update_task_run(Connection& conn, const core::AgentRun& run) {
  ORBEL_TRY(domain(core::validate_agent_run(run)));
  auto interruption = ORBEL_TRY(interruption_text(run));
  auto changed = ORBEL_TRY_AS(
      conn.execute(
          "UPDATE task_runs SET state = ?1, model_turns = ?2, tool_calls = ?3, interruption_json = "
          "?4, updated_at = ?5, ended_at = ?6 WHERE run_id = ?7 AND contract_hash = ?8",
          {agent_run_state_column(run.state), run.model_turns, run.tool_calls, interruption,
           format_run_column_time(run.updated_at), column_time(run.ended_at), run.contract.run_id,
           run.contract_hash}),
      StorageError);
  // The WHERE clause also asks for the contract hash, so no row changes when the run does not
  // exist or when the caller holds a run with a different contract. Both cases end here as an
  // error instead of a silent no-op.
  if (changed != 1)
    return std::unexpected(invalid("Document Agent Run identity changed during update"));
  return {};
}

// Checks the event's identity but not whether its sequence follows the last one. The caller has to
// take the number from next_run_event_sequence or the checkpoint, since a gap makes read_task_run
// fail.
StorageStatus append_task_run_event(Connection& conn, const AgentRunEvent& event) {
  ORBEL_TRY(
      domain(core::validate_run_event_identity(event.event_id, event.run_id, event.sequence)));
  auto payload = ORBEL_TRY(encode_bounded_json(core::json_value_to_string(event.payload),
                                               kRunEventPayloadMaxBytes, "Run event payload"));
  ORBEL_TRY_AS(
      conn.execute(
          "INSERT INTO task_run_events (event_id, run_id, sequence, event_type, payload_json, "
          "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {event.event_id, event.run_id, event.sequence,
           agent_run_event_type_text(event.event_type), payload,
           format_run_column_time(event.created_at)}),
      StorageError);
  return {};
}

// The checkpoint's event_sequence must name the newest event once the caller's transaction is
// done, because check_agreement compares the two. The row's updated_at is the run's own time, not
// the time of this call.
StorageStatus upsert_task_run_checkpoint(Connection& conn, const core::AgentRunCheckpoint& cp) {
  ORBEL_TRY(domain(core::validate_run_checkpoint(cp)));
  auto text = ORBEL_TRY(encode_bounded_json(core::write_run_checkpoint(cp), kRunCheckpointMaxBytes,
                                            "Run checkpoint"));
  // The hash is over the stored text itself, so a reader that re-encodes finds it again.
  const std::string hash = core::sha256_hex_of_str(text);
  const std::string updated_at = format_run_column_time(cp.run.updated_at);
  // The run's row is updated in place, and only its first checkpoint inserted: an upsert that
  // meets the row makes SQLite check the column (json_valid over the whole text) once for the
  // insert it gives up and again for the update.
  auto changed = ORBEL_TRY_AS(
      conn.execute("UPDATE task_run_checkpoints SET event_sequence = ?2, checkpoint_json = ?3, "
                   "checkpoint_hash = ?4, updated_at = ?5 WHERE run_id = ?1",
                   {cp.run.contract.run_id, cp.event_sequence, text, hash, updated_at}),
      StorageError);
  // No changed row means the run has no checkpoint yet, which is the case when it is created; only
  // then does the insert below run.
  if (changed != 0) return {};
  ORBEL_TRY_AS(
      conn.execute("INSERT INTO task_run_checkpoints (run_id, event_sequence, checkpoint_json, "
                   "checkpoint_hash, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                   {cp.run.contract.run_id, cp.event_sequence, text, hash, updated_at}),
      StorageError);
  return {};
}

// Without events MAX gives NULL, COALESCE turns it into -1 and the answer is 0; with a newest
// sequence of 6 the answer is 7.
StorageResult<std::int64_t> next_run_event_sequence(Connection& conn, std::string_view run_id) {
  auto next = ORBEL_TRY_AS(
      conn.query_one(
          "SELECT COALESCE(MAX(sequence), -1) + 1 FROM task_run_events WHERE run_id = ?1", {run_id},
          [](const Row& row) { return row.column_i64(0); }),
      StorageError);
  // Sequences start at 0, so a full ledger of kRunLedgerMaxEvents events ends at that number minus
  // one, and the next free number equals the maximum.
  if (next >= kRunLedgerMaxEvents) {
    return std::unexpected(invalid("Document Agent Run event count is exhausted"));
  }
  return next;
}

// Answers the whole run, not just its id. The highest attempt decides, not the newest time, and a
// task without runs gives an empty optional. Only the row is read, so the ledger and the
// checkpoint are not checked on this path.
StorageResult<std::optional<core::AgentRun>> latest_run_id_for_task(Connection& conn,
                                                                    std::string_view task_id) {
  auto id = ORBEL_TRY_AS(
      conn.query_optional(
          "SELECT run_id FROM task_runs WHERE task_id = ?1 ORDER BY attempt DESC LIMIT 1",
          {task_id}, [](const Row& row) { return row.column_text(0); }),
      StorageError);
  if (!id) return std::optional<core::AgentRun>();
  return read_task_run_row(conn, *id);
}

StorageResult<std::optional<core::AgentRun>> read_task_run_row(Connection& conn,
                                                               std::string_view run_id) {
  // Measures both JSON columns before loading either, so an oversized text is refused without
  // being brought into memory. The cast to BLOB makes length() count bytes; on TEXT it counts
  // characters, where an "é" counts 1 but takes 2 bytes in UTF-8. A NULL interruption counts as 0.
  auto sizes = ORBEL_TRY_AS(
      conn.query_optional(
          "SELECT length(CAST(contract_json AS BLOB)), length(CAST(COALESCE(interruption_json, '') "
          "AS BLOB)) FROM task_runs WHERE run_id = ?1",
          {run_id},
          [](const Row& row) -> std::expected<std::pair<std::int64_t, std::int64_t>, SqliteError> {
            auto a = ORBEL_TRY(row.column_i64(0));
            auto b = ORBEL_TRY(row.column_i64(1));
            return std::pair{a, b};
          }),
      StorageError);
  // An unknown run is no error here; read_task_run turns the empty answer into not_found.
  if (!sizes) return std::optional<core::AgentRun>();
  if (sizes->first > static_cast<std::int64_t>(kRunContractMaxBytes) ||
      sizes->second > static_cast<std::int64_t>(kRunInterruptionMaxBytes)) {
    return std::unexpected(invalid("Document Agent Run row exceeds its persistence bound"));
  }
  auto columns = ORBEL_TRY_AS(conn.query_one("SELECT task_id, attempt, protocol_version, "
                                             "runtime_version, contract_json, contract_hash, "
                                             "state, model_turns, tool_calls, interruption_json, "
                                             "started_at, updated_at, ended_at FROM "
                                             "task_runs WHERE run_id = ?1",
                                             {run_id}, read_row_columns),
                              StorageError);
  auto contract = ORBEL_TRY_AS(
      core::read_json<core::DocumentAgentRunContract>(columns.contract_json), StorageError);
  auto state = ORBEL_TRY(parse_run_state_column(columns.state));
  std::optional<core::AgentRunInterruption> interruption;
  if (columns.interruption_json) {
    auto read = ORBEL_TRY_AS(
        core::read_json<core::AgentRunInterruption>(*columns.interruption_json), StorageError);
    interruption = std::move(read);
  }
  auto started = ORBEL_TRY(parse_stored_timestamp(columns.started_at));
  auto updated = ORBEL_TRY(parse_stored_timestamp(columns.updated_at));
  std::optional<core::Timestamp> ended;
  if (columns.ended_at) {
    auto read = ORBEL_TRY(parse_stored_timestamp(*columns.ended_at));
    ended = read;
  }
  // These columns repeat what the contract JSON says, and queries use them without parsing it, as
  // latest_run_id_for_task does with task_id and attempt. A row where the copies differ would be
  // found under one identity and act under another.
  if (contract.run_id != run_id || columns.task_id != contract.task_id ||
      columns.attempt != contract.attempt ||
      columns.protocol_version != contract.protocol_version ||
      columns.runtime_version != contract.runtime_version) {
    return std::unexpected(invalid("Document Agent Run row has inconsistent immutable identity"));
  }
  // The contract is moved from here on, so the comparison with the columns has to stand above. The
  // initializers follow the member order of core::AgentRun.
  core::AgentRun run{std::move(contract),
                     std::move(columns.contract_hash),
                     state,
                     columns.model_turns,
                     columns.tool_calls,
                     std::move(interruption),
                     started,
                     updated,
                     ended};
  ORBEL_TRY(domain(core::validate_agent_run(run)));
  return std::optional<core::AgentRun>(std::move(run));
}

// Reads the run row, then the ledger, then the checkpoint, and measures each part before loading
// it. A run that does not exist gives not_found; a run whose parts are there but do not fit
// together gives an invalid-data error. A StoredAgentRun from here has passed check_agreement.
StorageResult<StoredAgentRun> read_task_run(Connection& conn, std::string_view run_id) {
  auto row = ORBEL_TRY(read_task_run_row(conn, run_id));
  if (!row) return std::unexpected(StorageError::not_found("task run", std::string(run_id)));
  StoredAgentRun stored;
  stored.run = std::move(*row);

  struct LedgerSize {
    std::int64_t count = 0, total = 0, largest = 0;
  };
  // SUM and MAX give NULL when the run has no events, hence the COALESCE to 0. An empty ledger
  // passes these bounds and is refused later by check_agreement.
  auto size = ORBEL_TRY_AS(
      conn.query_one("SELECT COUNT(*), COALESCE(SUM(length(CAST(payload_json AS BLOB))), 0), "
                     "COALESCE(MAX(length(CAST(payload_json AS BLOB))), 0) FROM task_run_events "
                     "WHERE run_id = "
                     "?1",
                     {run_id},
                     [](const Row& r) -> std::expected<LedgerSize, SqliteError> {
                       LedgerSize s;
                       // Column 0 goes to count, column 1 to total and column 2 to largest.
                       for (int i = 0; i < 3; ++i) {
                         auto v = ORBEL_TRY(r.column_i64(i));
                         (i == 0 ? s.count : i == 1 ? s.total : s.largest) = v;
                       }
                       return s;
                     }),
      StorageError);
  // Three separate limits: many small events can pass the per-event bound and still exceed the
  // total.
  if (size.count > kRunLedgerMaxEvents ||
      size.total > static_cast<std::int64_t>(kRunLedgerMaxPayloadBytes) ||
      size.largest > static_cast<std::int64_t>(kRunEventPayloadMaxBytes)) {
    return std::unexpected(
        invalid("Document Agent Run event ledger exceeds its persistence bound"));
  }
  auto rows = ORBEL_TRY_AS(
      conn.query_all(
          "SELECT event_id, sequence, event_type, payload_json, created_at FROM task_run_events "
          "WHERE run_id = ?1 ORDER BY sequence",
          {run_id}, read_event_columns),
      StorageError);
  std::int64_t expected = 0;
  stored.events.reserve(rows.size());
  for (EventColumns& columns : rows) {
    // The rows come sorted and must count 0, 1, 2 without a hole. Sequences 0, 1, 3 fail at the
    // third row, where 2 was expected. Afterwards an event's index in the vector equals its
    // sequence.
    if (columns.sequence != expected) {
      return std::unexpected(invalid("Document Agent Run event sequence has a gap"));
    }
    expected = columns.sequence + 1;
    auto type = ORBEL_TRY(parse_run_event_type_column(columns.event_type));
    auto payload = ORBEL_TRY_AS(core::parse_json(columns.payload_json), StorageError);
    auto created = ORBEL_TRY(parse_stored_timestamp(columns.created_at));
    AgentRunEvent event{std::move(columns.event_id),
                        std::string(run_id),
                        std::move(payload),
                        columns.sequence,
                        created,
                        type};
    ORBEL_TRY(
        domain(core::validate_run_event_identity(event.event_id, event.run_id, event.sequence)));
    stored.events.push_back(std::move(event));
  }

  auto cp_size =
      ORBEL_TRY_AS(conn.query_optional("SELECT length(CAST(checkpoint_json AS BLOB)) FROM "
                                       "task_run_checkpoints WHERE run_id = ?1",
                                       {run_id}, [](const Row& r) { return r.column_i64(0); }),
                   StorageError);
  // A run gets its first checkpoint in the transaction that creates it, so a run without one is
  // damaged data and not a fresh run.
  if (!cp_size) return std::unexpected(invalid("Document Agent Run has no checkpoint"));
  if (*cp_size > static_cast<std::int64_t>(kRunCheckpointMaxBytes)) {
    return std::unexpected(invalid("Document Agent checkpoint exceeds its persistence bound"));
  }
  struct CheckpointColumns {
    std::int64_t event_sequence = 0;
    std::string json;
    std::string hash;
  };
  auto cp_row = ORBEL_TRY_AS(
      conn.query_one(
          "SELECT event_sequence, checkpoint_json, checkpoint_hash FROM task_run_checkpoints WHERE "
          "run_id = ?1",
          {run_id},
          [](const Row& r) -> std::expected<CheckpointColumns, SqliteError> {
            CheckpointColumns c;
            auto seq = ORBEL_TRY(r.column_i64(0));
            c.event_sequence = seq;
            auto json = ORBEL_TRY(r.column_text(1));
            c.json = std::move(json);
            auto hash = ORBEL_TRY(r.column_text(2));
            c.hash = std::move(hash);
            return c;
          }),
      StorageError);
  auto checkpoint = ORBEL_TRY_AS(core::read_run_checkpoint(cp_row.json), StorageError);
  // The hash is taken from the parsed checkpoint, while upsert_task_run_checkpoint hashed the text
  // it stored. The two meet only when encoding the parsed value gives that same text again, so a
  // change to how checkpoints are encoded affects rows already stored.
  auto hash = ORBEL_TRY_AS(core::hash_run_checkpoint(checkpoint), StorageError);
  // Ties the checkpoint to this run and to its own row: the JSON must name the requested run,
  // repeat the event_sequence column and reproduce the stored hash.
  if (checkpoint.run.contract.run_id != run_id ||
      checkpoint.event_sequence != cp_row.event_sequence || hash != cp_row.hash) {
    return std::unexpected(invalid("Document Agent checkpoint identity or Hash is invalid"));
  }
  ORBEL_TRY(domain(core::validate_run_checkpoint(checkpoint)));
  stored.checkpoint = std::move(checkpoint);
  // Comes last because it needs the run, the events and the checkpoint together.
  ORBEL_TRY(check_agreement(stored));
  return stored;
}

// Opens the same check to written_run in agent_runs.cpp, so a run put together in memory after a
// write is held to the rule that a read applies.
StorageStatus agent_runs::check_run_agreement(const StoredAgentRun& stored) {
  return check_agreement(stored);
}

}  // namespace orbel::storage
