/*
 * Drives Document Agent runs through their storage transactions and checks the run row, the event
 * ledger, the checkpoint and the task row, which have to agree after each step. The usual path is
 * begin, enter modelWaiting, prepare a model call, dispatch it, complete it, run its tool batch,
 * then finalize or end the run; interruption, recovery and resume branch off from it. A test
 * changes a copy of the run with a core step function and hands it to a transaction, which accepts
 * or refuses it. The same run is often read both through the repository, which may keep it, and
 * straight from the rows.
 */
#include "orbel/storage/tasks/agent_runs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/task_fixture.hpp"
#include "orbel/core/agent/task_state.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/tasks/run_ledger.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/storage/tasks/task_records.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/storage/workspace/startup_recovery.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace orbel::storage {
namespace {

using core::AgentRun;
using core::AgentRunState;
using core::JsonObject;
using core::JsonValue;
using Type = AgentRunEventType;

// An InvalidData error gives its bare message, so tests can compare the exact sentence. Errors of
// other kinds give their full text, as in "task missing was not found".
std::string text_of(const StorageError& error) {
  return error.kind == StorageError::Kind::InvalidData ? error.message : error.to_string();
}

// Reduces a result to "ok" or its error text and drops the value. Use it where only acceptance or
// refusal matters; a value that is needed later has to come from must().
template <class T>
std::string outcome(const StorageResult<T>& result) {
  return result ? "ok" : text_of(result.error());
}

// Unwraps a result or throws with the failed step's name. A throw also works inside helpers that
// return a value, where an ASSERT macro does not compile.
template <class T>
T must(StorageResult<T> result, std::string_view what = "storage call") {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().debug_string());
  return std::move(*result);
}
// A status has no value to move out, so it needs its own overload; as a non-template it is chosen
// over the template above.
inline void must(StorageStatus result, std::string_view what = "storage call") {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().debug_string());
}
// A run transaction's answer, as a run the test may change.
StoredAgentRun must(StorageResult<SharedAgentRun> result, std::string_view what = "storage call") {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().debug_string());
  // The first star opens the result, the second the shared run, and returning by value copies it.
  // The test can then change its run without touching the copy the repository shares.
  return **result;
}

std::string status_of(const StorageStatus& status) {
  return status ? "ok" : text_of(status.error());
}

// Both have the 64 characters a request hash needs. One is lower case and the other upper case, so
// the tests also show that either is accepted.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'B');

// A Document Agent edit task over d1 that may change its first block, and its runs.
class AgentRunTest : public testing::TaskFixture {
 protected:
  DocumentRepository& repo() { return repository_; }

  // The query must give one row with an integer in its first column.
  std::int64_t count(std::string_view sql) {
    return *conn().query_one(sql, {}, [](const Row& row) { return row.column_i64(0); });
  }

  // Writes straight through the connection and past the run transactions, which is how tests
  // tamper with rows or stage a write from elsewhere.
  void exec(const std::string& script) {
    if (auto done = conn().exec(script); !done) throw std::runtime_error(done.error().to_string());
  }

  // Turns the fixture's edit task into one a Document Agent run may begin on. A task left as
  // edit_task makes it is refused.
  core::TaskRecord agent_task(const std::string& id) {
    core::TaskRecord task = edit_task(id);
    task.scope.document_write_mode = core::DocumentWriteMode::EditBlocks;
    // The hash covers the scope, so it is taken again after the write mode has changed; the
    // earlier one would describe the old scope.
    task.scope_hash = core::task_scope_hash(task.scope);
    task.execution_mode = core::TaskExecutionMode::DocumentLoopV1;
    task.entry_point = core::TaskEntryPoint::Document;
    return task;
  }

  // The values are positional, in the order the contract JSON lists them: 3 model turns, 8 tool
  // calls, 2 tool calls per model turn, and so on. The tests lean on the small ones, such as the
  // limit of 2 per turn.
  static core::DocumentAgentBudget budget() {
    return {3, 8, 2, 60'000, 131'072, 524'288, 4'194'304, 1'048'576, 2'097'152, 64, 32'768, 8'192};
  }

  // Creates the task and starts its first run, so each task id can be used once per test. The run
  // comes back in preparing with the single event run_created at sequence 0.
  StoredAgentRun begin(const std::string& task_id = "t1", const std::string& run_id = "run-1") {
    create(agent_task(task_id));
    return must(begin_agent_run_without_resources(repo(), task_id, run_id, {"read_block", "finish"},
                                                  budget(), JsonValue(JsonObject{{"step", 0}})),
                "begin");
  }

  // The stored run moved by `step` at the current clock.
  template <class Step>
  AgentRun moved(const StoredAgentRun& stored, Step step) {
    // Works on a copy and stores nothing. The result becomes real only when a transaction accepts
    // it, so one stored run can serve as the base for several refused attempts.
    AgentRun next = stored.run;
    auto done = step(next, clock_.now());
    if (!done) throw std::runtime_error("step: " + done.error().to_string());
    return next;
  }

  // Passes a null checkpoint payload, which suits tests that look only at state and events. The
  // payload argument here is the event's.
  StorageResult<SharedAgentRun> transition(const AgentRun& next, Type type, JsonValue payload) {
    return transition_agent_run(repo(), next, type, std::move(payload), JsonValue(nullptr));
  }

  // preparing -> modelWaiting, then one prepared and dispatched model call.
  StoredAgentRun dispatched_call(StoredAgentRun stored) {
    // A run that already waits for the model skips this step, so the helper serves both fresh and
    // resumed runs. The run id is fixed to run-1.
    if (stored.run.state == AgentRunState::Preparing) {
      stored = must(transition(moved(stored, core::run_enter_model_waiting), Type::StateChanged,
                               JsonValue(nullptr)),
                    "to modelWaiting");
    }
    stored = must(prepare_model_call(repo(), "run-1", kHashA, JsonValue(nullptr)), "prepare");
    const auto prepared = *stored.checkpoint.prepared_model_call;
    // Dispatch has to repeat the sequence, key and hash that prepare put into the checkpoint; a
    // difference in them is refused.
    return must(mark_model_call_dispatched(repo(), "run-1", prepared.sequence,
                                           prepared.idempotency_key, kHashA, JsonValue(nullptr)),
                "dispatch");
  }

  // Builds the event payload that ties an event to its model call. The key is called modelCallId
  // here, while the model_call_prepared event names the same value idempotencyKey.
  static JsonObject identity(const core::PreparedModelCallIdentity& p) {
    return JsonObject{{"modelCallId", p.idempotency_key},
                      {"modelCallSequence", p.sequence},
                      {"requestHash", p.request_hash}};
  }

  std::string column(std::string_view sql) {
    return *conn().query_one(sql, {}, [](const Row& row) { return row.column_text(0); });
  }

  core::TaskRecord task_row(const std::string& id = "t1") {
    return must(require_task(conn(), id), "task");
  }

  // Fills the ledger with checkpoint_updated events up to `last` and points the checkpoint at it.
  void fill_ledger(const StoredAgentRun& stored, std::int64_t last) {
    // Starts at the next free sequence, so nothing is appended when the ledger already reaches
    // last. After begin(), a last of 510 appends events 1 to 510.
    for (std::int64_t s = must(next_run_event_sequence(conn(), "run-1")); s <= last; ++s) {
      must(append_task_run_event(
          conn(), must(new_agent_run_record("run-1", s, Type::CheckpointUpdated, JsonValue(nullptr),
                                            clock_.now()))));
    }
    // The reader refuses a checkpoint that does not point at the newest event, so it has to move
    // along. The rest is taken from stored, which must therefore be current, or an older prepared
    // call or payload would be written back.
    core::AgentRunCheckpoint cp = stored.checkpoint;
    cp.event_sequence = last;
    must(upsert_task_run_checkpoint(conn(), cp));
  }
};

TEST_F(AgentRunTest, BeginStoresGoldenContractRowAndCheckpoint) {
  StoredAgentRun stored = begin();
  const core::TaskRecord task = task_row();
  EXPECT_EQ(task.status, core::TaskState::Running);
  // The attempt is counted when a run begins, not when the task is created.
  EXPECT_EQ(task.attempt, 1);
  ASSERT_EQ(stored.events.size(), 1u);
  EXPECT_EQ(stored.events[0].event_type, Type::RunCreated);
  EXPECT_EQ(stored.events[0].sequence, 0);
  EXPECT_TRUE(stored.events[0].payload.is_null());
  EXPECT_EQ(stored.checkpoint.event_sequence, 0);

  // Spelled out byte for byte, because the contract hash is taken over this exact text. Reordering
  // members or changing number formats would alter the hash of the same contract.
  const std::string contract =
      R"({"protocolVersion":"document-loop-v1","executionMode":"documentLoopV1",)"
      R"("documentWriteMode":"editBlocks","runId":"run-1","taskId":"t1","attempt":1,)"
      R"("scopeHash":")" +
      task.scope_hash + R"(","target":{"documentId":"d1","baseRevision":)" +
      std::to_string(doc_.revision) +
      R"(},"availableTools":["read_block","finish"],"budget":{"maxModelTurns":3,"maxToolCalls":8,)"
      R"("maxToolCallsPerModelTurn":2,"maxActiveMs":60000,"maxToolResultBytes":131072,)"
      R"("maxToolExchangeBytes":524288,"maxToolContentBytes":4194304,"maxDraftBytes":1048576,)"
      R"("maxModelRequestBytes":2097152,"maxModelMessages":64,"maxModelInputTokens":32768,)"
      R"("maxModelOutputTokens":8192},"runtimeVersion":1})";
  EXPECT_EQ(column("SELECT contract_json FROM task_runs"), contract);
  EXPECT_EQ(column("SELECT contract_hash FROM task_runs"), core::sha256_hex_of_str(contract));
  // The column keeps nine fraction digits, so that times of equal layout also sort as text. The
  // checkpoint JSON below writes the same moment without a fraction.
  EXPECT_EQ(column("SELECT started_at FROM task_runs"), "2023-11-14T22:13:20.000000000Z");
  EXPECT_EQ(column("SELECT state FROM task_runs"), "preparing");

  // The checkpoint carries the whole contract again together with its hash and the run's state. It
  // can thus be compared with the run row member by member.
  const std::string checkpoint = R"({"checkpointVersion":1,"run":{"contract":)" + contract +
                                 R"(,"contractHash":")" + core::sha256_hex_of_str(contract) +
                                 R"(","state":"preparing","modelTurns":0,"toolCalls":0,)"
                                 R"("startedAt":"2023-11-14T22:13:20Z",)"
                                 R"("updatedAt":"2023-11-14T22:13:20Z"},"eventSequence":0,)"
                                 R"("payload":{"step":0}})";
  EXPECT_EQ(column("SELECT checkpoint_json FROM task_run_checkpoints"), checkpoint);
  EXPECT_EQ(column("SELECT checkpoint_hash FROM task_run_checkpoints"),
            core::sha256_hex_of_str(checkpoint));
  // A missing payload is stored as the JSON text null, not as an SQL NULL.
  EXPECT_EQ(column("SELECT payload_json FROM task_run_events"), "null");

  // Read back whole, and as the task's latest run.
  EXPECT_EQ(must(get_task_run(repo(), "run-1")), stored);
  auto latest = must(get_latest_task_run(repo(), "t1"));
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, stored);
  // A task without runs is no error: the call succeeds with an empty optional. get_task_run, in
  // contrast, is asked for one particular run.
  EXPECT_FALSE(must(get_latest_task_run(repo(), "nope")));
}

// Goes through the reasons a new attempt is turned down: no such task, a task of another execution
// mode, an attempt count without its run, and a latest run that is only paused.
TEST_F(AgentRunTest, BeginRefusals) {
  create(agent_task("t1"));
  auto begin_on = [&](const std::string& task, const std::string& run) {
    return outcome(begin_agent_run_without_resources(repo(), task, run, {"finish"}, budget(),
                                                     JsonValue(nullptr)));
  };
  EXPECT_EQ(begin_on("missing", "r0"), "task missing was not found");
  // This task is Queued like an agent task, so the refusal comes from its settings and not from
  // its state, although the message names the state.
  create(edit_task("fast"));
  EXPECT_EQ(begin_on("fast", "r0"),
            "task fast cannot begin a Document Agent attempt while it is "
            "Queued");
  // A task that already counts an attempt must have its run.
  sql("UPDATE tasks SET attempt = 2 WHERE task_id = 't1'");
  EXPECT_EQ(begin_on("t1", "r0"), "Document Agent task attempt history has no matching Run");
  // Puts the count back to what the task's empty run history supports, so the next begin is
  // accepted as the first attempt.
  sql("UPDATE tasks SET attempt = 0 WHERE task_id = 't1'");
  ASSERT_EQ(begin_on("t1", "run-1"), "ok");
  // An interrupted latest run is not replaced by a new attempt; nothing is written.
  StoredAgentRun stored = must(get_task_run(repo(), "run-1"));
  // The cursor names the event that will record the interruption. run_created has sequence 0, so
  // that event gets 1; no model call has been made, so the call sequence is 0.
  core::ResumeCursor cursor{core::ResumeState::Preparing, 1, 0, std::nullopt, std::nullopt};
  AgentRun paused = moved(stored, [&](AgentRun& r, core::Timestamp now) {
    return core::run_interrupt(r, core::AgentRunInterruptionReason::ManualPause, cursor, now);
  });
  ASSERT_EQ(outcome(transition(paused, Type::StateChanged, JsonValue(nullptr))), "ok");
  EXPECT_EQ(task_row().pause_reason, std::optional<std::string>("manual_pause"));
  EXPECT_EQ(begin_on("t1", "run-2"),
            "task t1 cannot replace an interrupted or scope-blocked Run with a new attempt while "
            "it is Paused");
  // The refused begin has left neither a second run nor a changed task status.
  EXPECT_EQ(count("SELECT count(*) FROM task_runs"), 1);
  EXPECT_EQ(task_row().status, core::TaskState::Paused);
}

// Damages one stored value at a time and checks that the reader notices. A run is only given out
// if its row, ledger and checkpoint tell the same story.
TEST_F(AgentRunTest, ReaderRefusesRowsLedgersAndCheckpointsThatDisagree) {
  StoredAgentRun stored = begin();
  // Makes the target of the case that moves the run to t2 a real task, so the mismatch with the
  // contract is what gets noticed.
  create(agent_task("t2"));
  struct Case {
    const char* sql;
    const char* refusal;
  };
  // Two cases need a closer look. An event_sequence of 3 disagrees with the 0 inside the
  // checkpoint's own JSON, so it counts as a bad checkpoint and not as a ledger mismatch. In the
  // last one, hex() of 262144 zero bytes gives 524288 characters, and the two JSON quotes make
  // 524290, just over the payload bound of 524288.
  const Case cases[] = {
      {"DELETE FROM task_run_checkpoints", "Document Agent Run has no checkpoint"},
      {"DELETE FROM task_run_events", "Document Agent Run, event ledger, and checkpoint disagree"},
      {"UPDATE task_run_events SET sequence = 1", "Document Agent Run event sequence has a gap"},
      {"UPDATE task_run_checkpoints SET checkpoint_hash = "
       "'0000000000000000000000000000000000000000000000000000000000000000'",
       "Document Agent checkpoint identity or Hash is invalid"},
      {"UPDATE task_run_checkpoints SET event_sequence = 3",
       "Document Agent checkpoint identity or Hash is invalid"},
      {"UPDATE task_runs SET task_id = 't2'",
       "Document Agent Run row has inconsistent immutable identity"},
      {"UPDATE task_runs SET model_turns = 0, state = 'model_waiting'",
       "Document Agent Run, event ledger, and checkpoint disagree"},
      {"UPDATE task_runs SET started_at = 'yesterday'", "invalid timestamp: "},
      {"UPDATE task_run_events SET event_type = 'state_changed'",
       "Document Agent Run, event ledger, and checkpoint disagree"},
      {"UPDATE task_run_events SET payload_json = '\"' || hex(zeroblob(262144)) || '\"'",
       "Document Agent Run event ledger exceeds its persistence bound"},
  };
  for (const Case& c : cases) {
    // The savepoint lets every case start from the same intact run without building a new
    // database.
    exec("SAVEPOINT tamper");
    exec(c.sql);
    auto read = read_task_run(conn(), "run-1");
    // Only the start of the text is compared, because some messages, like the timestamp one, go on
    // with details.
    EXPECT_EQ(outcome(read).substr(0, std::string(c.refusal).size()), c.refusal) << c.sql;
    // ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE after it closes
    // it, so the name can be used again in the next round.
    exec("ROLLBACK TO tamper");
    exec("RELEASE tamper");
  }
  EXPECT_EQ(must(read_task_run(conn(), "run-1")), stored);
  EXPECT_EQ(outcome(read_task_run(conn(), "nope")), "task run nope was not found");

  // A second run_created, even with the checkpoint moved to it, breaks the ledger.
  must(append_task_run_event(conn(), must(new_agent_run_record("run-1", 1, Type::RunCreated,
                                                               JsonValue(nullptr), clock_.now()))));
  // With the checkpoint moved to the new event, the sequences are complete and the checkpoint
  // points at the newest one. What remains to object to is the second creation event itself.
  core::AgentRunCheckpoint cp = stored.checkpoint;
  cp.event_sequence = 1;
  must(upsert_task_run_checkpoint(conn(), cp));
  EXPECT_EQ(outcome(read_task_run(conn(), "run-1")),
            "Document Agent Run, event ledger, and checkpoint disagree");

  // Deleting the task removes the run, its ledger and its checkpoint.
  exec("DELETE FROM tasks WHERE task_id = 't1'");
  // Adds the three row counts in one query, so a single zero shows that nothing is left behind.
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM task_runs) + (SELECT count(*) FROM "
                  "task_run_events) + (SELECT count(*) FROM task_run_checkpoints)"),
            0);
}

// Exercises the row-level functions below the run transactions: payload size, sequence numbers,
// contract identity and time formats.
TEST_F(AgentRunTest, RowWritersKeepTheirBounds) {
  StoredAgentRun stored = begin();
  EXPECT_EQ(must(next_run_event_sequence(conn(), "run-1")), 1);
  EXPECT_EQ(must(next_run_event_sequence(conn(), "none")), 0);
  // A payload of exactly 524288 bytes is written and read; one byte more is refused.
  const std::size_t quotes = 2;
  // A JSON string gains two quote bytes when written, so the text is made that much shorter: for
  // 524288 bytes it holds 524286 letters.
  auto payload = [&](std::size_t bytes) { return JsonValue(std::string(bytes - quotes, 'x')); };
  auto append = [&](std::int64_t seq, std::size_t bytes) {
    auto event = must(
        new_agent_run_record("run-1", seq, Type::CheckpointUpdated, payload(bytes), clock_.now()));
    return status_of(append_task_run_event(conn(), event));
  };
  // The oversized payload is tried first at sequence 1. It is refused without writing, so the
  // payload of allowed size can take the same sequence next.
  EXPECT_EQ(append(1, kRunEventPayloadMaxBytes + 1),
            "Document Agent Run event payload exceeds its persistence bound");
  EXPECT_EQ(append(1, kRunEventPayloadMaxBytes), "ok");
  // Event 1 exists by now, so this appends nothing and only moves the checkpoint onto it; without
  // that the read would be refused.
  fill_ledger(stored, 1);
  EXPECT_EQ(outcome(read_task_run(conn(), "run-1")), "ok");
  // The update refuses a run whose stored contract hash differs, and changes nothing.
  exec("UPDATE task_runs SET contract_hash = '" + kHashA + "'");
  // The update matches the run by its contract hash as well as its id, so a run loaded under
  // another contract cannot overwrite this row.
  EXPECT_EQ(status_of(update_task_run(conn(), stored.run)),
            "Document Agent Run identity changed during update");
  // next sequence 511 when 510 is the newest; exhausted once 511 is taken.
  fill_ledger(stored, 510);
  // Sequences run from 0 to 511, which makes 512 events in a full ledger.
  EXPECT_EQ(must(next_run_event_sequence(conn(), "run-1")), 511);
  fill_ledger(stored, 511);
  EXPECT_EQ(outcome(next_run_event_sequence(conn(), "run-1")),
            "Document Agent Run event count is exhausted");
  EXPECT_EQ(format_run_column_time(clock_.now()), "2023-11-14T22:13:20.000000000Z");
  // 06:13:20 at eight hours ahead of UTC is 22:13:20 on the day before, the fixture clock's time.
  // Offsets are converted on reading and not required to be UTC.
  EXPECT_EQ(must(parse_stored_timestamp("2023-11-15T06:13:20+08:00")), clock_.now());
}

// Follows one model call through its life and tries a wrong step at each stage. Refusals write
// nothing, so the test can go on from the same stored run after each one.
TEST_F(AgentRunTest, ModelCallLedgerFromPrepareToToolBatch) {
  StoredAgentRun stored = begin();
  // One character short. The next check has the right length but a letter outside the hex digits,
  // so length and alphabet are both examined.
  EXPECT_EQ(outcome(prepare_model_call(repo(), "run-1", std::string(63, 'a'), JsonValue())),
            "Document Agent model request Hash is invalid");
  EXPECT_EQ(outcome(prepare_model_call(repo(), "run-1", std::string(63, 'a') + "g", JsonValue())),
            "Document Agent model request Hash is invalid");
  // The hash is fine this time; the run is still in preparing, where no model call may be made.
  EXPECT_EQ(outcome(prepare_model_call(repo(), "run-1", kHashA, JsonValue())),
            "Document Agent can prepare only one model call at a model boundary");
  stored = must(transition(moved(stored, core::run_enter_model_waiting), Type::StateChanged,
                           JsonValue(nullptr)));
  // Prepare: sequence 1, the identity in the checkpoint, the run row untouched.
  stored = must(prepare_model_call(repo(), "run-1", kHashB, JsonValue(nullptr)));
  ASSERT_TRUE(stored.checkpoint.prepared_model_call);
  const core::PreparedModelCallIdentity prepared = *stored.checkpoint.prepared_model_call;
  EXPECT_EQ(prepared.sequence, 1);
  EXPECT_EQ(prepared.request_hash, kHashB);  // stored as given, upper case kept
  EXPECT_EQ(stored.events.back().event_type, Type::ModelCallPrepared);
  EXPECT_EQ(core::json_value_to_string(stored.events.back().payload),
            R"({"idempotencyKey":")" + prepared.idempotency_key +
                R"(","modelCallSequence":1,"requestHash":")" + kHashB + R"("})");
  // Preparing does not use up a model turn. The counter rises at dispatch, so a call that was
  // never sent costs nothing.
  EXPECT_EQ(stored.run.model_turns, 0u);
  // The run is in the right state now, but a prepared call is outstanding and a second one would
  // replace its identity.
  EXPECT_EQ(outcome(prepare_model_call(repo(), "run-1", kHashB, JsonValue())),
            "Document Agent can prepare only one model call at a model boundary");

  // Dispatch: identity must match; then modelTurns is the sequence and the identity stays.
  EXPECT_EQ(outcome(mark_model_call_dispatched(repo(), "run-1", 2, prepared.idempotency_key, kHashB,
                                               JsonValue())),
            "Document Agent dispatched model identity does not match its checkpoint");
  // Completing a call that was never dispatched breaks the step rule.
  EXPECT_EQ(
      outcome(transition(stored.run, Type::ModelCallCompleted, JsonValue(identity(prepared)))),
      "Document Agent Run event does not match its state-machine step");
  // The sequence 1 has to be one more than the turns counted so far, and the key and hash have to
  // match the checkpoint.
  stored = must(mark_model_call_dispatched(repo(), "run-1", 1, prepared.idempotency_key, kHashB,
                                           JsonValue(nullptr)));
  EXPECT_EQ(stored.run.model_turns, 1u);
  // The identity outlives the dispatch. Recovery needs it to name the call whose answer may have
  // been lost.
  EXPECT_EQ(stored.checkpoint.prepared_model_call, prepared);
  // Repeating the dispatch is refused although the identity is unchanged, because the turn for
  // call 1 has been counted already.
  EXPECT_EQ(outcome(mark_model_call_dispatched(repo(), "run-1", 1, prepared.idempotency_key, kHashB,
                                               JsonValue())),
            "Document Agent dispatched model identity does not match its checkpoint");

  // An interruption after the dispatch must be recorded as uncertain.
  core::ResumeCursor cursor{core::ResumeState::ModelWaiting, stored.checkpoint.event_sequence + 1,
                            1, std::nullopt, std::nullopt};
  AgentRun paused = moved(stored, [&](AgentRun& r, core::Timestamp now) {
    return core::run_interrupt(r, core::AgentRunInterruptionReason::ClientRestarted, cursor, now);
  });
  // The cursor names no uncertain call, so this interruption would hide that a request is out.
  // Recovery records the same situation as model_call_uncertain, with the call's id.
  EXPECT_EQ(outcome(transition(paused, Type::StateChanged, JsonValue(nullptr))),
            "Document Agent Run event does not match its state-machine step");
  // Failing with a dispatched call is refused even when it is marked abandoned.
  JsonObject abandoned = identity(prepared);
  // This flag does let a run fail while its call is only prepared; once the call has been
  // dispatched, it no longer helps.
  abandoned.insert_or_assign("preparedCallAbandoned", true);
  EXPECT_EQ(
      outcome(transition(moved(stored, core::run_fail), Type::StateChanged, JsonValue(abandoned))),
      "Document Agent Run event does not match its state-machine step");

  // The completed call clears the identity; the tool batch starts once, at index 0.
  stored = must(transition(stored.run, Type::ModelCallCompleted, JsonValue(identity(prepared))));
  EXPECT_FALSE(stored.checkpoint.prepared_model_call);
  // One candidate run is used for the next four attempts, which differ only in their event type
  // and payload.
  AgentRun tools = moved(stored, core::run_enter_tool_executing);
  // The identity alone is not enough to open a tool batch; the payload also has to say that the
  // batch starts.
  EXPECT_EQ(outcome(transition(tools, Type::StateChanged, JsonValue(identity(prepared)))),
            "Document Agent Run event does not match its state-machine step");
  JsonObject batch = identity(prepared);
  batch.insert_or_assign("toolBatchStarted", false);
  // The flag is present but false, so its value counts and not merely its presence.
  EXPECT_EQ(outcome(transition(tools, Type::StateChanged, JsonValue(batch))),
            "Document Agent Run event does not match its state-machine step");
  batch.insert_or_assign("toolBatchStarted", true);
  // The payload is right now and the event type is wrong: a change of state has to be recorded by
  // a state event.
  EXPECT_EQ(outcome(transition(tools, Type::ToolCallCompleted, JsonValue(batch))),
            "Document Agent state transitions require an explicit state event");
  stored = must(transition(tools, Type::StateChanged, JsonValue(batch)));
  // The index gives the position of the next tool call in the batch. It is empty outside a batch,
  // so zero here means a batch that has just begun.
  EXPECT_EQ(stored.checkpoint.next_tool_call_index, std::optional<std::uint64_t>(0));

  // Tool calls count up one at a time, to the per-turn budget of 2 and not beyond.
  for (std::uint64_t index = 1; index <= 2; ++index) {
    stored = must(transition(moved(stored, core::run_record_tool_call), Type::ToolCallCompleted,
                             JsonValue(nullptr)));
    // The index moves with each recorded call, from 0 to 1 and from 1 to 2.
    EXPECT_EQ(stored.checkpoint.next_tool_call_index, std::optional<std::uint64_t>(index));
  }
  // The core step accepts a third call, since the whole run may make 8. It is the transaction that
  // holds the turn to its limit of 2.
  EXPECT_EQ(outcome(transition(moved(stored, core::run_record_tool_call), Type::ToolCallCompleted,
                               JsonValue(nullptr))),
            "Document Agent exhausted the per-turn tool-call budget");
  // Two steps on one copy would raise the tool calls from 2 to 4 with a single event. One event
  // may stand for one call only; the check leaves open which rule objects first.
  AgentRun twice = moved(stored, core::run_record_tool_call);
  ASSERT_TRUE(core::run_record_tool_call(twice, clock_.now()));
  EXPECT_NE(outcome(transition(twice, Type::ToolCallCompleted, JsonValue(nullptr))), "ok");
  // A checkpoint_updated that keeps state and counters passes; one that moves the state not.
  EXPECT_EQ(outcome(transition(stored.run, Type::CheckpointUpdated, JsonValue(nullptr))), "ok");
  // The accepted checkpoint event is not in the local copy, so the run is read again before going
  // on.
  stored = must(get_task_run(repo(), "run-1"));
  EXPECT_EQ(outcome(transition(moved(stored, core::run_enter_model_waiting),
                               Type::CheckpointUpdated, JsonValue(nullptr))),
            "Document Agent state transitions require an explicit state event");
  // A batch may not end claiming to start one; back in modelWaiting the next call is number 2.
  EXPECT_EQ(outcome(transition(moved(stored, core::run_enter_model_waiting), Type::StateChanged,
                               JsonValue(batch))),
            "Document Agent Run event does not match its state-machine step");
  stored = must(transition(moved(stored, core::run_enter_model_waiting), Type::StateChanged,
                           JsonValue(nullptr)));
  // Leaving the tool batch drops the index, so the next batch starts from 0 again.
  EXPECT_FALSE(stored.checkpoint.next_tool_call_index);
  EXPECT_EQ(must(next_model_call_sequence(stored)), 2);
  // Call 1 was completed, but its batch has been used. Without a newly completed call the run
  // cannot go from modelWaiting to tools, and offering the old identity again does not help.
  EXPECT_EQ(outcome(transition(moved(stored, core::run_enter_tool_executing), Type::StateChanged,
                               JsonValue(batch))),
            "Document Agent Run event does not match its state-machine step");
  // A review state never goes through a transition.
  EXPECT_EQ(task_row().status, core::TaskState::Running);
}

// The run a transaction wrote stands for the stored one only while nothing else wrote: a write
// beside the run transactions (here rows written straight through the connection) is seen by the
// next read and the next transaction, and it ends the generation a caller's checks hold under.
TEST_F(AgentRunTest, AWriteBesideTheRunTransactionsEndsTheKeptRun) {
  StoredAgentRun stored = begin();
  stored = must(transition(moved(stored, core::run_enter_model_waiting), Type::StateChanged,
                           JsonValue(nullptr)));
  // The generation stands for an unbroken line of run transactions. A caller can remember it and
  // later compare, to learn whether its earlier checks still hold.
  const auto first = must(kept_agent_run_generation(repo(), "run-1"));
  ASSERT_TRUE(first);
  // A run the repository does not keep has no generation; that is an empty answer and not an
  // error.
  EXPECT_FALSE(must(kept_agent_run_generation(repo(), "run-2")));
  // A transaction that starts from the kept run keeps the generation, and answers what a read
  // answers.
  stored = must(prepare_model_call(repo(), "run-1", kHashA, JsonValue(nullptr)));
  EXPECT_EQ(must(kept_agent_run_generation(repo(), "run-1")), first);
  // read_task_run goes to the rows, so this compares the transaction's answer with what was really
  // stored.
  EXPECT_EQ(stored, must(read_task_run(conn(), "run-1")));

  // Writes two events and the checkpoint without a run transaction, so the repository's kept run
  // is two events behind the database.
  fill_ledger(stored, stored.checkpoint.event_sequence + 2);
  EXPECT_FALSE(must(kept_agent_run_generation(repo(), "run-1")));
  // Reading through the repository loads the run anew and keeps it, which is why a generation
  // exists again afterwards.
  const StoredAgentRun read = must(get_task_run(repo(), "run-1"));
  EXPECT_EQ(read.events.size(), stored.events.size() + 2);
  EXPECT_EQ(read, must(read_task_run(conn(), "run-1")));
  const auto second = must(kept_agent_run_generation(repo(), "run-1"));
  ASSERT_TRUE(second);
  // The new generation has to differ. If the old value came back, a caller would take its checks
  // from before the outside write as still valid.
  EXPECT_NE(second, first);
  // The next transaction starts from the run as it now stands: its event follows the new ones.
  const auto prepared = *read.checkpoint.prepared_model_call;
  stored = must(mark_model_call_dispatched(repo(), "run-1", prepared.sequence,
                                           prepared.idempotency_key, kHashA, JsonValue(nullptr)));
  // Had the transaction started from the outdated kept run, its event would have taken a sequence
  // that one of the two added events already uses.
  EXPECT_EQ(stored.events.back().sequence, read.events.back().sequence + 1);
  EXPECT_EQ(stored, must(read_task_run(conn(), "run-1")));
}

// The task row the run transactions keep stands only while nothing else wrote: a transaction
// that starts from it writes and keeps the task as it changed it, and a task row changed beside
// them (here straight through the connection) is the one the next transaction reads and holds
// the run to.
TEST_F(AgentRunTest, ATaskRowWrittenBesideTheRunTransactionsIsReadAgain) {
  StoredAgentRun stored = begin();
  stored = must(transition(moved(stored, core::run_enter_model_waiting), Type::StateChanged,
                           JsonValue(nullptr)));
  // Kept across a transaction that does not write the task, then changed by one that does.
  stored = must(prepare_model_call(repo(), "run-1", kHashA, JsonValue(nullptr)));
  // The call is prepared but not dispatched, so the run may fail as long as the event names the
  // call and declares it abandoned.
  JsonObject abandoned = identity(*stored.checkpoint.prepared_model_call);
  abandoned.insert_or_assign("preparedCallAbandoned", true);
  stored = must(transition_agent_run_with_failure_reason(
      repo(), moved(stored, core::run_fail), JsonValue(std::move(abandoned)), JsonValue(nullptr),
      TaskFailureReason::DocumentAgentResourceStale));
  core::TaskRecord task = task_row();
  EXPECT_EQ(task.status, core::TaskState::Failed);
  // The given reason is stored on the task as its upper-case code, in place of the general failure
  // text a plain transition leaves.
  EXPECT_EQ(task.last_error, std::optional<std::string>("DOCUMENT_AGENT_RESOURCE_STALE"));
  EXPECT_EQ(task.updated_at, stored.run.updated_at);

  // A second run, its task paused beside the run transactions after they kept it running.
  stored = begin("t2", "run-2");
  stored = must(transition(moved(stored, core::run_enter_model_waiting), Type::StateChanged,
                           JsonValue(nullptr)));
  ASSERT_TRUE(must(kept_agent_run_generation(repo(), "run-2")));
  EXPECT_EQ(must(get_task_detail(repo(), "t2")).task, task_row("t2"));
  // Changes only the task row. The run's own rows stay as they were, so the read below still gives
  // an equal run.
  exec("UPDATE tasks SET status = 'paused', pause_reason = 'manual_pause' WHERE task_id = 't2'");
  // A read keeps the run again, not the task it kept before.
  EXPECT_EQ(must(get_task_run(repo(), "run-2")), stored);
  EXPECT_EQ(must(get_task_detail(repo(), "t2")).task.status, core::TaskState::Paused);
  // The run itself could take this step. It is refused because the task, read again, is Paused,
  // and an active run needs a running task.
  EXPECT_EQ(outcome(transition(stored.run, Type::CheckpointUpdated, JsonValue(nullptr))),
            "task t2 cannot persist active Document Agent work while it is Paused");
  EXPECT_EQ(task_row("t2").status, core::TaskState::Paused);
}

TEST_F(AgentRunTest, EachRunTransactionStoresAndAnswersThePayloadItIsGiven) {
  // The payload moves through the transaction instead of being copied: the run it answers, the
  // run it keeps and the run a read finds all carry it, and a refused transaction leaves the
  // last one stored.
  const auto payload = [](int step) {
    // The step number tells one payload from another, while the 200 blocks make sure that a large
    // nested value arrives whole.
    core::JsonArray blocks;
    for (int i = 0; i < 200; ++i) blocks.push_back(JsonValue("block " + std::to_string(i)));
    return JsonValue(JsonObject{{"blocks", JsonValue(std::move(blocks))}, {"step", step}});
  };
  // Compares the answer with the repository's view and with the rows, so a payload lost on either
  // way would show up. The step is passed apart from the answer, or a wrong payload present
  // everywhere would go unnoticed.
  const auto expect_stored = [&](const StoredAgentRun& answered, int step) {
    EXPECT_EQ(answered.checkpoint.payload, payload(step));
    EXPECT_EQ(must(get_task_run(repo(), "run-1")), answered);
    EXPECT_EQ(must(read_task_run(conn(), "run-1")), answered);
    // The first checkpoint's row is the one each later write replaces in place.
    EXPECT_EQ(count("SELECT count(*) FROM task_run_checkpoints WHERE run_id = 'run-1' AND "
                    "event_sequence = " +
                    std::to_string(answered.checkpoint.event_sequence)),
              1);
  };
  StoredAgentRun stored = begin();
  stored = must(transition_agent_run(repo(), moved(stored, core::run_enter_model_waiting),
                                     Type::StateChanged, JsonValue(nullptr), payload(1)));
  expect_stored(stored, 1);
  stored = must(prepare_model_call(repo(), "run-1", kHashA, payload(2)));
  expect_stored(stored, 2);
  const auto prepared = *stored.checkpoint.prepared_model_call;
  stored = must(mark_model_call_dispatched(repo(), "run-1", prepared.sequence,
                                           prepared.idempotency_key, kHashA, payload(3)));
  expect_stored(stored, 3);
  // Refused because call 1 is dispatched and still open. Payload 4 has been handed over by then,
  // and the next check shows that payload 3 is still the stored one.
  EXPECT_EQ(outcome(prepare_model_call(repo(), "run-1", kHashB, payload(4))),
            "Document Agent can prepare only one model call at a model boundary");
  expect_stored(stored, 3);
}

// The run a transaction answers is shared with the repository's kept copy, never changed after:
// the next transaction starts from it and writes a new one, and the caller's stays as written.
TEST_F(AgentRunTest, TheNextTransactionLeavesTheAnsweredRunAsItWasWritten) {
  const StoredAgentRun started = begin();
  // must() is left out on purpose of this test, since it would copy the run. Keeping the result
  // keeps the shared object itself, which is what a later transaction could disturb.
  auto waiting = transition_agent_run(repo(), moved(started, core::run_enter_model_waiting),
                                      Type::StateChanged, JsonValue(nullptr), JsonValue(1));
  ASSERT_TRUE(waiting && *waiting);
  // A deep copy for comparison; the shared pointer alone would follow a change and hide it.
  const StoredAgentRun as_written = **waiting;
  auto prepared = prepare_model_call(repo(), "run-1", kHashA, JsonValue(2));
  ASSERT_TRUE(prepared && *prepared);
  EXPECT_EQ(**waiting, as_written);
  EXPECT_EQ((*prepared)->events.size(), as_written.events.size() + 1);
  EXPECT_EQ((*prepared)->checkpoint.payload, JsonValue(2));
  EXPECT_EQ(**prepared, must(read_task_run(conn(), "run-1")));
  // A refused transaction leaves both, and the stored run, as they were.
  EXPECT_EQ(outcome(prepare_model_call(repo(), "run-1", kHashB, JsonValue(3))),
            "Document Agent can prepare only one model call at a model boundary");
  EXPECT_EQ(**waiting, as_written);
  EXPECT_EQ(must(get_task_run(repo(), "run-1")), **prepared);
}

TEST_F(AgentRunTest, TerminalCompletionLeavesItsReasonOnTheTask) {
  StoredAgentRun stored = dispatched_call(begin());
  // Running out of context ends the run in another state than failed, and a failure reason is
  // accepted only together with a failed run. The refusal leaves the call open for the attempt
  // below.
  EXPECT_EQ(outcome(complete_model_call_with_failure_reason(
                repo(), moved(stored, core::run_exhaust_context), JsonValue(),
                TaskFailureReason::ByokRateLimited)),
            "a Document Agent task failure reason requires a failed Run");
  stored = must(complete_model_call_with_failure_reason(repo(), moved(stored, core::run_fail),
                                                        JsonValue(nullptr),
                                                        TaskFailureReason::ByokRateLimited));
  ASSERT_GE(stored.events.size(), 2u);
  // Completing a call and ending the run are stored as two events of one transaction: first the
  // completion, then the terminal state with its reason.
  EXPECT_EQ(stored.events[stored.events.size() - 2].event_type, Type::ModelCallCompleted);
  // The event writes the reason in lower case; the task's last_error below holds the same reason
  // in upper case.
  EXPECT_EQ(core::json_value_to_string(stored.events.back().payload),
            R"({"terminalReason":"byok_rate_limited"})");
  EXPECT_FALSE(stored.checkpoint.prepared_model_call);
  EXPECT_EQ(stored.run.state, AgentRunState::Failed);
  const core::TaskRecord task = task_row();
  EXPECT_EQ(task.status, core::TaskState::Failed);
  EXPECT_EQ(task.last_error, std::optional<std::string>("BYOK_RATE_LIMITED"));
}

TEST_F(AgentRunTest, TwoEventStepsNeedTwoFreeSequences) {
  StoredAgentRun stored = dispatched_call(begin());
  fill_ledger(stored, 510);  // next 511: one free sequence
  stored = must(get_task_run(repo(), "run-1"));
  // The completion event could take 511, but the terminal event would need 512, which is past the
  // end. The step is refused as a whole, without storing half of it.
  EXPECT_EQ(outcome(complete_model_call_without_failure_reason(
                repo(), moved(stored, core::run_exhaust_context), JsonValue())),
            "Document Agent Run event count is exhausted");
}

TEST_F(AgentRunTest, ActiveStepsKeepHeadroomSoARunCanAlwaysBeEnded) {
  StoredAgentRun stored = begin();
  stored = must(transition(moved(stored, core::run_enter_model_waiting), Type::StateChanged,
                           JsonValue(nullptr)));
  fill_ledger(stored, 508);  // next 509: an active step would leave only two free
  stored = must(get_task_run(repo(), "run-1"));
  // Event 509 would fit, but only 510 and 511 would be left after it. Active steps stop here, so
  // the run cannot use up the room that ending it needs.
  EXPECT_EQ(outcome(transition(stored.run, Type::CheckpointUpdated, JsonValue(nullptr))),
            "Document Agent Run event count is exhausted");
  EXPECT_EQ(outcome(prepare_model_call(repo(), "run-1", kHashA, JsonValue())),
            "Document Agent Run event count is exhausted");
  // Ending the run still fits, with room to spare.
  stored = must(transition(moved(stored, core::run_fail), Type::StateChanged, JsonValue(nullptr)));
  // The ending step is not held to that reserve and takes the sequence just denied to the active
  // ones.
  EXPECT_EQ(stored.events.back().sequence, 509);
  // Without an explicit reason, a failed run leaves this general text on the task.
  EXPECT_EQ(task_row().last_error, std::optional<std::string>("document_agent_run_failed"));
}

// A dispatched call may or may not have been answered when the application stopped. Opening the
// database must mark it uncertain, so that it is neither repeated nor dropped without a decision.
TEST_F(AgentRunTest, RecoveryMarksADispatchedCallUncertainWhenTheDatabaseOpens) {
  StoredAgentRun stored = dispatched_call(begin());
  const core::PreparedModelCallIdentity prepared = *stored.checkpoint.prepared_model_call;
  orbel::testing::TempDir dir;
  const std::string path = dir.path() + "/workspace.sqlite3";
  // The database is copied to a file so that it can be opened like a stored workspace; opening
  // runs the recovery.
  ASSERT_TRUE(conn().backup_to(path));
  auto reopened = open_workspace_database(path, true, clock_);
  ASSERT_TRUE(reopened) << reopened.error().debug_string();
  StoredAgentRun recovered = must(get_task_run(*reopened, "run-1"));
  ASSERT_EQ(recovered.run.state, AgentRunState::Interrupted);
  const core::AgentRunInterruption& interruption = *recovered.run.interruption;
  EXPECT_EQ(interruption.reason, core::AgentRunInterruptionReason::ModelCallUncertain);
  // The cursor keeps the call's key, which is how a later resume knows which call to retry or
  // abandon.
  EXPECT_EQ(interruption.cursor.uncertain_model_call_id,
            std::optional<std::string>(prepared.idempotency_key));
  EXPECT_EQ(interruption.cursor.model_call_sequence, 1);
  // The cursor points at the very event that records the interruption, as it does for a manual
  // pause.
  EXPECT_EQ(interruption.cursor.checkpoint_sequence, recovered.events.back().sequence);
  EXPECT_EQ(recovered.events.back().event_type, Type::ModelCallUncertain);
  EXPECT_EQ(core::json_value_to_string(recovered.events.back().payload),
            R"({"modelCallId":")" + prepared.idempotency_key +
                R"(","modelCallSequence":1,"requestHash":")" + kHashA +
                R"(","uncertainModelCallId":")" + prepared.idempotency_key + R"("})");
  EXPECT_EQ(recovered.checkpoint.prepared_model_call, prepared);
  const core::TaskRecord task = must(require_task(reopened->connection(), "t1"));
  EXPECT_EQ(task.status, core::TaskState::Paused);
  EXPECT_EQ(task.pause_reason, std::optional<std::string>("model_call_uncertain"));

  // Retrying keeps the identity; a normal-resume hash is refused.
  EXPECT_EQ(outcome(resume_agent_run(*reopened, "run-1", false, kHashB, JsonValue())),
            "an idempotent uncertain-response retry cannot replace the request");
  // Without abandoning, the same call is put back in place: state modelWaiting with an unchanged
  // key, so the repeated request can be recognised as the same one.
  StoredAgentRun retried =
      must(resume_agent_run(*reopened, "run-1", false, std::nullopt, JsonValue()));
  EXPECT_EQ(retried.run.state, AgentRunState::ModelWaiting);
  EXPECT_EQ(retried.checkpoint.prepared_model_call, prepared);
  EXPECT_EQ(core::json_value_to_string(retried.events.back().payload),
            R"({"modelCallId":")" + prepared.idempotency_key +
                R"(","resumed":true,"retryUncertainModelCall":true})");
}

TEST_F(AgentRunTest, AbandoningAnUncertainCallPreparesTheNextOne) {
  StoredAgentRun stored = dispatched_call(begin());
  // Calls the recovery directly on the open repository, which gives the same interruption without
  // a copy of the database.
  ASSERT_TRUE(recover_active_agent_runs(repo()));
  // A hash of 63 characters is treated like a missing one. Abandoning starts another request at
  // once, so it cannot go ahead without a usable hash.
  EXPECT_EQ(outcome(resume_agent_run(repo(), "run-1", true, std::string(63, 'a'), JsonValue())),
            "abandoning an uncertain model response requires the replacement request Hash");
  stored = must(resume_agent_run(repo(), "run-1", true, kHashB, JsonValue(nullptr)));
  ASSERT_TRUE(stored.checkpoint.prepared_model_call);
  const core::PreparedModelCallIdentity& next = *stored.checkpoint.prepared_model_call;
  // Number 1 was used up by the abandoned call and is not given out again, so late news of it
  // cannot be mistaken for the new call.
  EXPECT_EQ(next.sequence, 2);
  EXPECT_EQ(next.request_hash, kHashB);
  EXPECT_EQ(stored.events.back().event_type, Type::UncertainResponseAbandoned);
  // The new call is dispatched under its own identity.
  stored = must(mark_model_call_dispatched(repo(), "run-1", 2, next.idempotency_key, kHashB,
                                           JsonValue(nullptr)));
  // The turns follow the dispatched sequence, so the abandoned call still counts against the model
  // budget.
  EXPECT_EQ(stored.run.model_turns, 2u);
}

// With no call in flight, recovery records a plain restart. Running it on an idle database, or a
// second time, must change nothing.
TEST_F(AgentRunTest, RecoveryInterruptsAPreparingRunAndAnIdleDatabaseStaysAsItIs) {
  ASSERT_TRUE(recover_active_agent_runs(repo()));  // nothing to do
  StoredAgentRun stored = begin();
  ASSERT_TRUE(recover_active_agent_runs(repo()));
  stored = must(get_task_run(repo(), "run-1"));
  ASSERT_EQ(stored.run.state, AgentRunState::Interrupted);
  EXPECT_EQ(stored.run.interruption->reason, core::AgentRunInterruptionReason::ClientRestarted);
  // The creation event has sequence 0, so the recovery's own event is number 1.
  EXPECT_EQ(stored.run.interruption->cursor.checkpoint_sequence, 1);
  EXPECT_EQ(core::json_value_to_string(stored.events.back().payload),
            R"({"interruptionReason":"client_restarted"})");
  EXPECT_EQ(task_row().pause_reason, std::optional<std::string>("client_restarted"));
  // The count is taken after the first recovery and compared after the second, which would show a
  // repeated interruption event.
  const auto events = count("SELECT count(*) FROM task_run_events");
  ASSERT_TRUE(recover_active_agent_runs(repo()));  // the interrupted run is left alone
  EXPECT_EQ(count("SELECT count(*) FROM task_run_events"), events);

  // Guidance only resumes an input interruption.
  EXPECT_EQ(outcome(resume_agent_run_with_guidance(repo(), "run-1", "go on", JsonValue())),
            "user guidance can only resume an input interruption");
  // Settling it as stale ends it failed and records why on the task.
  stored = must(settle_stale_run_recovery(repo(), "run-1", JsonValue(nullptr)));
  EXPECT_EQ(stored.run.state, AgentRunState::Failed);
  // preparedCallAbandoned is false because this run never prepared a call, and recoveryState names
  // the state it was settled from.
  EXPECT_EQ(
      core::json_value_to_string(stored.events.back().payload),
      R"({"preparedCallAbandoned":false,"recoveryState":"interrupted",)"
      R"("staleRuntimeInputs":true,"terminalReason":"stale_runtime_inputs_during_recovery"})");
  EXPECT_EQ(task_row().last_error, std::optional<std::string>("DOCUMENT_AGENT_RESOURCE_STALE"));
}

TEST_F(AgentRunTest, GuidanceResumesAnInputInterruptionIntoModelWaiting) {
  StoredAgentRun stored = dispatched_call(begin());
  const core::PreparedModelCallIdentity prepared = *stored.checkpoint.prepared_model_call;
  stored = must(transition(stored.run, Type::ModelCallCompleted, JsonValue(identity(prepared))));
  JsonObject batch = identity(prepared);
  batch.insert_or_assign("toolBatchStarted", true);
  stored = must(transition(moved(stored, core::run_enter_tool_executing), Type::StateChanged,
                           JsonValue(batch)));
  // The interruption must keep the checkpoint's tool index.
  auto interrupt_at = [&](std::uint64_t index) {
    // Builds an interruption at a chosen tool index, with call 1 as the current model call. Only
    // the index differs between the refused and the accepted attempt.
    core::ResumeCursor cursor{core::ResumeState::ToolExecuting,
                              stored.checkpoint.event_sequence + 1, 1, index, std::nullopt};
    return moved(stored, [&](AgentRun& r, core::Timestamp now) {
      return core::run_interrupt(r, core::AgentRunInterruptionReason::UserInputRequired, cursor,
                                 now);
    });
  };
  // The batch has just started and no tool has run, so the checkpoint stands at 0. A cursor at 1
  // would skip the first tool call on resume.
  EXPECT_EQ(outcome(transition(interrupt_at(1), Type::StateChanged, JsonValue(nullptr))),
            "Document Agent interruption changed its tool checkpoint index");
  stored = must(transition(interrupt_at(0), Type::StateChanged, JsonValue(nullptr)));
  EXPECT_EQ(task_row().pause_reason, std::optional<std::string>("user_input_required"));
  // A transition cannot bring it back; the resume with guidance does.
  EXPECT_EQ(
      outcome(transition(moved(stored, core::run_resume), Type::StateChanged, JsonValue(nullptr))),
      "interrupted Document Agent Runs must use the dedicated resume command");
  // The sequence the first event of the resume will get. Sequences start at 0, so it also serves
  // as an index into the events.
  const std::int64_t s = stored.events.back().sequence + 1;
  stored = must(
      resume_agent_run_with_guidance(repo(), "run-1", "use the second table", JsonValue(nullptr)));
  EXPECT_EQ(stored.run.state, AgentRunState::ModelWaiting);
  // Guidance goes back to the model and not into the interrupted batch, so the tool index is
  // dropped.
  EXPECT_FALSE(stored.checkpoint.next_tool_call_index);
  // The resume adds two events, s for the queued guidance and s + 1 for the change of state, which
  // makes s + 2 in all.
  ASSERT_EQ(stored.events.size(), static_cast<std::size_t>(s + 2));
  EXPECT_EQ(stored.events[s].event_type, Type::UserGuidanceQueued);
  EXPECT_EQ(core::json_value_to_string(stored.events[s + 1].payload),
            R"({"resumed":true,"resumedWithGuidance":true})");
  const TaskDetail detail = must(get_task_detail(repo(), "t1"));
  EXPECT_EQ(detail.task.status, core::TaskState::Running);
  // The guidance text itself is stored as a message of the task; the event refers to it by id and
  // sequence and does not repeat it.
  ASSERT_FALSE(detail.messages.empty());
  EXPECT_EQ(detail.messages.back().content, "use the second table");
  EXPECT_EQ(core::json_value_to_string(stored.events[s].payload),
            R"({"messageId":")" + detail.messages.back().message_id + R"(","messageSequence":1})");
}

TEST_F(AgentRunTest, ADatabaseWithAFullLedgerOpensAndTheRunIsFailed) {
  StoredAgentRun stored = begin();
  stored = must(transition(moved(stored, core::run_enter_model_waiting), Type::StateChanged,
                           JsonValue(nullptr)));
  // A run written before the headroom rule, active with all 512 sequences used.
  fill_ledger(stored, 511);
  // The full ledger goes through a real open, because a run that cannot take another event must
  // not keep the whole workspace from opening.
  orbel::testing::TempDir dir;
  const std::string path = dir.path() + "/workspace.sqlite3";
  ASSERT_TRUE(conn().backup_to(path));
  auto reopened = open_workspace_database(path, true, clock_);
  ASSERT_TRUE(reopened) << reopened.error().debug_string();
  StoredAgentRun failed = must(get_task_run(*reopened, "run-1"));
  EXPECT_EQ(failed.run.state, AgentRunState::Failed);
  // The count stays at 512: the run is failed without an event of its own, since there is no
  // sequence left to record one.
  EXPECT_EQ(failed.events.size(), 512u);
  EXPECT_EQ(failed.checkpoint.event_sequence, 511);
  const core::TaskRecord task = must(require_task(reopened->connection(), "t1"));
  EXPECT_EQ(task.status, core::TaskState::Failed);
  // With no event to carry the reason, the task's last_error is where it is found.
  EXPECT_EQ(task.last_error, std::optional<std::string>(kRunLedgerExhaustedError));
  // The task can begin a new attempt.
  EXPECT_EQ(outcome(begin_agent_run_without_resources(*reopened, "t1", "run-2", {"finish"},
                                                      budget(), JsonValue(nullptr))),
            "ok");
}

TEST_F(AgentRunTest, ProposalFinalizationAndItsReplay) {
  // Not stored here, since begin() creates its own t1 from the same settings. This copy serves to
  // build the proposal further down.
  const core::TaskRecord task = agent_task("t1");
  StoredAgentRun stored = begin();
  stored = must(transition(moved(stored, core::run_enter_model_waiting), Type::StateChanged,
                           JsonValue(nullptr)));
  // A normal resume after a manual pause.
  core::ResumeCursor cursor{core::ResumeState::ModelWaiting, stored.checkpoint.event_sequence + 1,
                            0, std::nullopt, std::nullopt};
  stored =
      must(transition(moved(stored,
                            [&](AgentRun& r, core::Timestamp now) {
                              return core::run_interrupt(
                                  r, core::AgentRunInterruptionReason::ManualPause, cursor, now);
                            }),
                      Type::StateChanged, JsonValue(nullptr)));
  // The third argument is false, so this is a normal resume, and such a resume continues with what
  // was there and takes no new request hash.
  EXPECT_EQ(outcome(resume_agent_run(repo(), "run-1", false, kHashA, JsonValue())),
            "a normal Document Agent resume cannot replace the model request");
  // Abandoning needs an interruption that left a call uncertain; after a manual pause there is
  // none.
  EXPECT_EQ(outcome(resume_agent_run(repo(), "run-1", true, kHashA, JsonValue())),
            "only an uncertain model response can be explicitly abandoned");
  stored = must(resume_agent_run(repo(), "run-1", false, std::nullopt, JsonValue()));
  EXPECT_EQ(stored.run.state, AgentRunState::ModelWaiting);
  EXPECT_EQ(task_row().status, core::TaskState::Running);
  // The run is already active again, so a repeated resume is reported and not silently accepted.
  EXPECT_EQ(outcome(resume_agent_run(repo(), "run-1", false, std::nullopt, JsonValue())),
            "only an interrupted Document Agent Run can resume");

  // modelWaiting cannot finalize directly: one model turn, one tool batch, then finalizing.
  stored = dispatched_call(stored);
  const auto prepared = *stored.checkpoint.prepared_model_call;
  stored = must(transition(stored.run, Type::ModelCallCompleted, JsonValue(identity(prepared))));
  JsonObject batch = identity(prepared);
  batch.insert_or_assign("toolBatchStarted", true);
  stored = must(transition(moved(stored, core::run_enter_tool_executing), Type::StateChanged,
                           JsonValue(batch)));
  stored = must(transition(moved(stored, core::run_enter_finalizing), Type::StateChanged,
                           JsonValue(nullptr)));

  const core::PatchProposal proposal = replace_first_block(task, "p1", "final text");
  core::PatchProposal moved_base = proposal;
  // The base is one revision past the one in the run's contract, so the proposal no longer belongs
  // to the document state the run worked on.
  moved_base.base_revision += 1;
  const JsonValue payload(JsonObject{{"final", true}});
  EXPECT_EQ(outcome(finalize_agent_proposal(repo(), "run-1", moved_base, "done", {}, payload)),
            "Document Agent finalization identity or state is invalid");
  // This run cannot end with an answer. Both refusals leave it in finalizing, from where the next
  // call succeeds.
  EXPECT_EQ(outcome(finalize_agent_answer(repo(), "run-1", "answer", {}, payload)),
            "Document Agent answer finalization identity or state is invalid");
  FinalizedAgentRun first =
      must(finalize_agent_proposal(repo(), "run-1", proposal, "done", {}, payload));
  // Run, task and proposal move together: the run awaits review, and so does the task, which now
  // names the proposal.
  EXPECT_EQ(first.run.run.state, AgentRunState::AwaitingReview);
  EXPECT_EQ(first.detail.task.status, core::TaskState::AwaitingReview);
  EXPECT_EQ(first.detail.task.current_proposal_id, std::optional<std::string>("p1"));
  EXPECT_TRUE(first.run.events.back().payload.is_null());

  // Taken before the replay, to show that a repeated finalization adds no event.
  const auto events = count("SELECT count(*) FROM task_run_events");
  FinalizedAgentRun replay =
      must(finalize_agent_proposal(repo(), "run-1", proposal, "done", {}, payload));
  // A caller that lost the first answer can send the same call again and gets an equal run and
  // detail.
  EXPECT_EQ(replay.run, first.run);
  EXPECT_EQ(replay.detail, first.detail);
  EXPECT_EQ(count("SELECT count(*) FROM task_run_events"), events);
  // A replay has to repeat everything. Here the text "done" has become "other", and in the next
  // check the checkpoint payload differs; both are refused.
  EXPECT_EQ(outcome(finalize_agent_proposal(repo(), "run-1", proposal, "other", {}, payload)),
            "Document Agent Proposal replay does not match the pending review item");
  EXPECT_EQ(outcome(finalize_agent_proposal(repo(), "run-1", proposal, "done", {}, JsonValue())),
            "Document Agent Proposal replay does not match the pending review item");
  // The review states stay out of plain transitions.
  EXPECT_EQ(outcome(transition(first.run.run, Type::CheckpointUpdated, JsonValue(nullptr))),
            "Document Agent review transitions must share the Proposal transaction");
}

// Two payloads name the same model call only if both carry id, sequence and hash and all three
// agree.
TEST(RunLedgerRules, ModelCallIdentityNeedsAllThreeMembers) {
  const JsonValue full(
      JsonObject{{"modelCallId", "k"}, {"modelCallSequence", 1}, {"requestHash", "h"}});
  const JsonValue no_hash(JsonObject{{"modelCallId", "k"}, {"modelCallSequence", 1}});
  EXPECT_TRUE(payload_model_call_identity_eq(full, full));
  // A payload without its hash does not even match itself, so two incomplete payloads are never
  // taken for one call.
  EXPECT_FALSE(payload_model_call_identity_eq(no_hash, no_hash));
  EXPECT_FALSE(payload_model_call_identity_eq(full, no_hash));
  EXPECT_FALSE(payload_model_call_identity_eq(
      full,
      JsonValue(JsonObject{{"modelCallId", "k"}, {"modelCallSequence", 2}, {"requestHash", "h"}})));
  // A sequence of the wrong JSON type counts as absent.
  EXPECT_FALSE(payload_model_call_identity_eq(
      full, JsonValue(JsonObject{
                {"modelCallId", "k"}, {"modelCallSequence", "1"}, {"requestHash", "h"}})));
}

// The next number comes from the events as well as the run, and a number that cannot be right is
// an error and not skipped.
TEST(RunLedgerRules, NextModelCallSequenceRisesAboveEveryUsedNumber) {
  StoredAgentRun stored;
  EXPECT_EQ(*next_model_call_sequence(stored), 1);
  AgentRunEvent abandoned;
  abandoned.event_type = Type::UncertainResponseAbandoned;
  abandoned.payload = JsonValue(JsonObject{{"nextModelCallSequence", 5}});
  stored.events.push_back(abandoned);
  // The run has counted no turns, but the event has given out number 5, so the next one is 6.
  EXPECT_EQ(*next_model_call_sequence(stored), 6);
  AgentRunEvent zero;
  zero.event_type = Type::ModelCallPrepared;
  zero.payload = JsonValue(JsonObject{{"modelCallSequence", 0}});
  stored.events.push_back(zero);
  // Call numbers start at 1, so a 0 in the ledger is invalid, even though the 5 before it would
  // have given a usable answer.
  EXPECT_EQ(text_of(next_model_call_sequence(stored).error()),
            "Document Agent event has an invalid model call sequence");
  // The reason for an interruption is worked out from the ledger, which has to start with
  // run_created; an empty ledger gives an error and no default reason.
  EXPECT_EQ(text_of(startup_interruption_reason(StoredAgentRun{}).error()),
            "Document Agent Run has no creation event");
}

}  // namespace
}  // namespace orbel::storage
