/*
 * Builds agent runs in an in-memory database and carries them to the finalizing state, so the
 * finalization tests start from rows the storage code wrote itself. The fixture holds a fake
 * clock, a repository opened on it and a context made from both. One checkpoint value is threaded
 * through a chain of transitions, each taking the stored run the previous one returned. Setup
 * failures are thrown as exceptions carrying the underlying message, while the result under test
 * is reduced to a short name that tests compare.
 */
#pragma once
// Stored runs waiting for finalisation. A run is begun through the agent-run repository and
// driven by its own transitions, as the loop drives it: modelWaiting, one prepared and
// dispatched model call whose reply is one terminal tool call, the call's recorded result with
// its terminal action, then finalizing. The conversation and the tool state before that turn
// are whatever the test puts in the checkpoint.

#include <gtest/gtest.h>

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/runner/document_loop_internal.hpp"
#include "agent/runner/finalization_internal.hpp"
#include "agent/runner/runner_error_internal.hpp"
#include "agent/stored_workspace.hpp"
#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/agent/run_checkpoint.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"
#include "orbel/core/wire/model_conversation.hpp"
#include "orbel/core/wire/terminal_actions.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/tasks/agent_run_rows.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"
#include "orbel/storage/tasks/task_records.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace orbel::desktop::agent::testing {

// Prepare, dispatch and the pending exchange are all given this one value, so they describe the
// same request.
inline const std::string kRequestHash(64, 'a');

// Throws rather than asserting, because gtest's ASSERT macros cannot be used in constructors or in
// functions that return a value. The value is moved out, so a T that cannot be copied works too.
template <class T>
T must(std::expected<T, core::DomainError> result) {
  if (!result) throw std::runtime_error(result.error().debug_string());
  return std::move(*result);
}

inline core::JsonValue json(std::string_view text) {
  auto value = core::parse_json(text);
  if (!value) throw std::runtime_error("bad test JSON: " + std::string(text));
  return std::move(*value);
}

inline core::DocumentAgentModelToolCall tool_call(std::string id, std::string name,
                                                  std::string_view arguments) {
  core::DocumentAgentModelToolCall call;
  call.id = std::move(id);
  call.name = std::move(name);
  call.arguments = json(arguments);
  // Hashed from the parsed value, so the arguments must be assigned first.
  call.argument_hash = core::tool_call_argument_hash(call.arguments);
  return call;
}

inline core::DocumentAgentModelMessage user_message(std::string text) {
  return {core::DocumentAgentModelRole::User, std::move(text), {}, std::nullopt};
}

// The checkpoint of a run before its final turn: the task's opening message and `state`.
inline core::DocumentAgentRuntimeCheckpoint opening(const core::DocumentAgentToolState& state) {
  core::DocumentAgentRuntimeCheckpoint runtime;
  core::set_checkpoint_messages(runtime, {user_message("Work on the document.")});
  core::set_checkpoint_tool_state(runtime, state);
  return runtime;
}

// "ok" or the runner error's kind name.
template <class T>
std::string outcome(const RunnerResult<T>& result) {
  // Only the kind is compared, so a test does not depend on the wording of the error's detail.
  return result ? "ok" : std::string(runner_error_kind_name(result.error().kind));
}

class FinalizationFixture : public ::testing::Test {
 protected:
  // The clock starts at a fixed instant, and a test that needs another time sets or advances it.
  FinalizationFixture()
      : clock_(*core::Timestamp::from_unix(1'700'000'000, 0)),
        repository_(must(storage::open_memory_database(clock_))),
        context_{repository_, clock_} {}

  // Moves the begun run to finalizing: its one model call answers `call`, whose recorded result
  // `result` carries `terminal`. `runtime` is the checkpoint before that turn (its contract hash
  // is set here).
  storage::StoredAgentRun drive_to_finalizing(const storage::StoredAgentRun& begun,
                                              core::DocumentAgentRuntimeCheckpoint runtime,
                                              const core::DocumentAgentModelToolCall& call,
                                              std::string result,
                                              const core::DocumentAgentTerminalAction& terminal) {
    using Type = storage::AgentRunEventType;
    const std::string run_id = begun.run.contract.run_id;
    runtime.contract_hash = begun.run.contract_hash;
    storage::StoredAgentRun stored =
        step(begun, core::run_enter_model_waiting, Type::StateChanged, {}, runtime);
    stored = must(storage::prepare_model_call(repository_, run_id, kRequestHash, payload(runtime)));
    // Copied, because `stored` is reassigned by the next statement while the identity is still
    // needed for the exchange and for two events.
    const core::PreparedModelCallIdentity prepared = *stored.checkpoint.prepared_model_call;
    stored = must(storage::mark_model_call_dispatched(repository_, run_id, prepared.sequence,
                                                      prepared.idempotency_key, kRequestHash,
                                                      payload(runtime)));
    core::PendingToolExchange exchange;
    exchange.model_call_sequence = prepared.sequence;
    exchange.model_call_id = prepared.idempotency_key;
    exchange.request_hash = kRequestHash;
    exchange.gateway_request_id = "gw-1";
    exchange.model = "test-model";
    core::set_pending_calls(exchange, {call});
    // One slot for the one call, still empty: the model has answered but the tool has no result
    // yet.
    exchange.results = {std::nullopt};
    runtime.pending_exchange = exchange;
    core::JsonObject identity{{"modelCallId", prepared.idempotency_key},
                              {"modelCallSequence", prepared.sequence},
                              {"requestHash", prepared.request_hash}};
    // Calls the repository directly instead of step(), since the run is passed on unchanged: the
    // reply adds an event and a new checkpoint but no move of the run.
    stored = must(storage::transition_agent_run(repository_, stored.run, Type::ModelCallCompleted,
                                                core::JsonValue(identity), payload(runtime)));
    // The second event carries the three identity keys again plus this one.
    identity.insert_or_assign("toolBatchStarted", true);
    stored = step(stored, core::run_enter_tool_executing, Type::StateChanged,
                  core::JsonValue(identity), runtime);
    // The checkpoint holds its own copy of `exchange`, so the result and the terminal action must
    // be set through `runtime`; changing the local would not reach the stored payload.
    runtime.pending_exchange->results = {std::move(result)};
    core::set_pending_terminal(*runtime.pending_exchange, terminal);
    stored = step(stored, core::run_record_tool_call, Type::ToolCallCompleted, {}, runtime);
    // Writes the same checkpoint once more, so the finalizing run still carries the tool result
    // and the terminal action.
    return step(stored, core::run_enter_finalizing, Type::StateChanged, {}, runtime);
  }

  // Reads the row again on each call, so assertions see what was stored and not a value returned
  // earlier.
  storage::StoredAgentRun run_row(std::string_view run_id = "run-1") {
    return must(storage::get_task_run(repository_, run_id));
  }
  core::TaskRecord task_row(std::string_view task_id = "t1") {
    return must(storage::require_task(repository_.connection(), task_id));
  }
  // Expects a query that yields a row with an integer first column, as count(*) does even on an
  // empty table; the result is dereferenced unchecked.
  std::int64_t count(std::string_view sql) {
    return *repository_.connection().query_one(
        sql, {}, [](const storage::Row& row) { return row.column_i64(0); });
  }
  // On failure the exception text is the statement itself. A statement that matches no row is not
  // a failure.
  void execute(std::string_view sql) {
    if (!repository_.connection().execute(sql)) throw std::runtime_error(std::string(sql));
  }

  // Members are initialised in declaration order, and the repository needs the clock while the
  // context needs both, so this order must stay.
  core::FakeClock clock_;
  storage::DocumentRepository repository_;
  RunnerContext context_;

 private:
  static core::JsonValue payload(const core::DocumentAgentRuntimeCheckpoint& runtime) {
    return core::runtime_checkpoint_payload(runtime);
  }

  // Applies `move` to a copy of the run at the clock's current time and stores the copy with the
  // event and checkpoint. A refused move throws before anything is written.
  template <class Step>
  storage::StoredAgentRun step(const storage::StoredAgentRun& stored, Step move,
                               storage::AgentRunEventType type, core::JsonValue event,
                               const core::DocumentAgentRuntimeCheckpoint& runtime) {
    core::AgentRun next = stored.run;
    if (auto moved = move(next, clock_.now()); !moved) {
      throw std::runtime_error("run step: " + moved.error().to_string());
    }
    return must(
        storage::transition_agent_run(repository_, next, type, std::move(event), payload(runtime)));
  }
};

}  // namespace orbel::desktop::agent::testing
