/*
 * Drives real run storage in an in-memory database under a fake clock, so tests can put a run into
 * a chosen state and then call the code under test on it. A LifecycleWorld stores the document
 * when constructed, add_task adds the task and its optional selection, and start begins a run, so
 * they are called in that order. The helpers that move a run take its id and re-read it from
 * storage, so a StoredAgentRun held by a test is out of date once a helper has run. Setup failures
 * throw instead of being returned, which ends the test at the broken step.
 */
#pragma once
// A stored workspace for the run lifecycle tests: document d1 of two paragraphs (the first names
// 张三) and task t1 over it, shaped per test: an edit or a conversation, with or without a write
// scope and a resource selection. Helpers move a started run the way the loop would leave it
// (interrupted for a reason, paused on a finished turn, crashed after a dispatch), through the
// same storage operations the loop uses.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/runner/document_loop_internal.hpp"
#include "agent/runner/run_start_internal.hpp"
#include "agent/runner/runtime_checkpoint_internal.hpp"
#include "agent/stored_workspace.hpp"
#include "agent/tools/resource_reader_internal.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/run_checkpoint.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"
#include "orbel/core/wire/model_conversation.hpp"
#include "orbel/core/wire/terminal_actions.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"
#include "orbel/storage/tasks/run_resources.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace orbel::desktop::agent::testing {

inline constexpr const char* kQuestion = "姓名为张三，请核对";
// The same request hash goes to each call that prepare makes, so calls of one run can't be told
// apart by it; use the sequence or the idempotency key.
inline const std::string kHash(64, 'a');

// Takes results that carry no value; uses of must that unwrap one resolve to a different overload.
inline void must(std::expected<void, core::DomainError> result) {
  if (!result) throw std::runtime_error(result.error().debug_string());
}
// Moves the value out of the result, so pass a temporary or a result that is no longer needed.
template <class T>
T must_ok(RunnerResult<T> result) {
  if (!result) throw std::runtime_error("runner: " + result.error().detail);
  return std::move(*result);
}

inline std::string error_kind(const DocumentAgentRunnerError& error) {
  return std::string(runner_error_kind_name(error.kind));
}
// Success becomes "ok", so a test that expects a refusal fails with a readable mismatch if the
// call goes through.
template <class T>
std::string error_kind(const RunnerResult<T>& result) {
  return result ? "ok" : error_kind(result.error());
}

// The defaults describe a plain edit task that may write d1 and has no resource selection, which
// is what an empty initializer in a case table yields.
struct TaskShape {
  core::TaskPurpose purpose = core::TaskPurpose::Edit;
  core::TaskExecutionMode mode = core::TaskExecutionMode::DocumentLoopV1;
  bool writes_target = true;  // a write mode and a write scope of exactly d1
  // Left empty, no selection is stored, selection() stays empty and stored_ledger throws.
  std::optional<core::ResourceRetrievalPolicy> selection;
  std::function<void(core::TaskScope&)> shape_scope;  // last touches before the task is stored
};

inline TaskShape task_shape(core::TaskPurpose purpose, bool writes_target,
                            std::optional<core::ResourceRetrievalPolicy> selection = std::nullopt) {
  TaskShape shape;
  shape.purpose = purpose;
  shape.writes_target = writes_target;
  shape.selection = selection;
  return shape;
}
// A conversation over a selection of `policy`, granting no write.
inline TaskShape answer_task(core::ResourceRetrievalPolicy policy) {
  return task_shape(core::TaskPurpose::Conversation, false, policy);
}

// The hash is taken from the parsed arguments before they are moved into the call. Text that isn't
// valid JSON doesn't fail here: it becomes a default JsonValue, so a typo in a literal only shows
// later as unexpected arguments.
inline core::DocumentAgentModelToolCall model_tool_call(std::string id, std::string name,
                                                        std::string_view arguments) {
  auto value = core::parse_json(arguments);
  core::JsonValue args = value ? std::move(*value) : core::JsonValue();
  std::string hash = core::tool_call_argument_hash(args);
  return {std::move(id), std::move(name), std::move(args), std::move(hash)};
}

class LifecycleWorld {
 public:
  // The clock starts at 1700000000 seconds, which is 2023-11-14T22:13:20Z. The repository is built
  // on the clock and the context on both, so the initializers rely on the members being declared
  // in that order.
  LifecycleWorld()
      : clock_(*core::Timestamp::from_unix(1'700'000'000, 0)),
        repository_(must(storage::open_memory_database(clock_))),
        context_{repository_, clock_} {
    document_ =
        store_paragraph_document(repository_, clock_, "d1", repository_.default_workspace_id(),
                                 {"张三同意这个计划", "第二段写明了时间和地点"});
  }

  storage::DocumentRepository& repository() { return repository_; }
  RunnerContext& context() { return context_; }
  core::FakeClock& clock() { return clock_; }
  // The record as add_task built it, not re-read; changes that storage makes to the task later
  // show up in detail() only.
  const core::TaskRecord& task() const { return task_; }
  const std::optional<core::ResourceSelection>& selection() const { return selection_; }

  // Fills the scope, hashes it, stores the task with its first message and then stores the
  // selection, which refers to the stored task. The ids t1 and m1 are fixed, so use one world per
  // task.
  void add_task(const TaskShape& shape) {
    core::TaskRecord task;
    task.task_id = "t1";
    task.workspace_id = repository_.default_workspace_id();
    task.primary_document_id = "d1";
    task.scope.task_id = "t1";
    task.scope.instruction = kQuestion;
    task.scope.level = core::ScopeLevel::Document;
    task.scope.read_scope.note_ids = {"d1"};
    // Freezes the version and content hash of each block, and below the document's revision, so a
    // later change to the stored document can be told from what the task was given.
    for (const core::Block& b : document_.blocks) {
      task.scope.read_scope.block_ids.push_back(b.id);
      task.scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    task.scope.read_scope.frozen_documents = {{"d1", document_.revision}};
    task.scope.read_scope.frozen_at = clock_.now();
    // The write scope repeats the read scope's blocks, so a writing task may edit every block of
    // d1. Without it the write mode keeps its default.
    if (shape.writes_target) {
      task.scope.write_scope.note_ids = {"d1"};
      task.scope.write_scope.block_ids = task.scope.read_scope.block_ids;
      task.scope.document_write_mode = core::DocumentWriteMode::EditBlocks;
    }
    // Runs after the scopes are filled and before the hash is taken, so a test can override
    // anything set above except the level, which the next step sets to Blocks whenever a
    // shape_scope is present.
    if (shape.shape_scope) shape.shape_scope(task.scope);
    // Only a read-only scope may cover the whole document; a writing one names its blocks.
    if (shape.writes_target || shape.shape_scope) task.scope.level = core::ScopeLevel::Blocks;
    // Must come after the last scope change: the hash is stored with the task and handed on with
    // the selection, and a later edit would leave it describing another scope.
    task.scope_hash = core::task_scope_hash(task.scope);
    task.entry_point = core::TaskEntryPoint::Document;
    task.execution_mode = shape.mode;
    task.task_purpose = shape.purpose;
    task.created_at = task.updated_at = clock_.now();
    // The message takes its text from the scope, so an instruction changed by shape_scope appears
    // in both places.
    must(storage::create_task(repository_, task,
                              core::TaskMessage{"m1", "t1", 0, core::TaskMessageRole::User,
                                                task.scope.instruction, clock_.now()}));
    task_ = task;
    if (shape.selection) {
      std::optional<core::CoverageSchemaRef> schema;
      // Only the coverage-first policy gets a schema; for other policies the selection is built
      // with none.
      if (*shape.selection == core::ResourceRetrievalPolicy::CoverageFirst) {
        schema = core::CoverageSchemaRef{core::CoverageSchemaId::DocumentQaV1, 1};
      }
      auto built = core::build_resource_selection(task.scope, "d1", *shape.selection, schema, {});
      if (!built) throw std::runtime_error(built.error().debug_string());
      // The timestamp literal equals the clock's starting time, so change both together.
      must(storage::insert_task_resource_selection(
          repository_.connection(),
          storage::ResourceTaskSubject{task.task_id, task.execution_mode, task.scope,
                                       task.scope_hash},
          *built, "2023-11-14T22:13:20Z"));
      selection_ = std::move(*built);
    }
  }

  std::string start(const core::DocumentAgentBudget& budget = core::kDocumentAgentHardLimits) {
    return must_ok(begin_document_loop_run(context_, "t1", budget));
  }

  storage::StoredAgentRun run(const std::string& run_id) {
    return must(storage::get_task_run(repository_, run_id));
  }
  core::DocumentAgentRuntimeCheckpoint runtime(const std::string& run_id) {
    return must_ok(read_runtime_checkpoint(run(run_id)));
  }
  // Lets a test show that a refused operation started no new run: the latest id is still the old
  // one.
  std::optional<storage::StoredAgentRun> latest_run() {
    return must(storage::get_latest_task_run(repository_, "t1"));
  }
  // The run's stored coverage ledger, read against the task's workspace as built now.
  std::optional<core::CoverageLedger> stored_ledger(const std::string& run_id) {
    if (!selection_) throw std::runtime_error("stored ledger: no selection");
    auto reader = load_frozen_resource_context(repository_, "t1", *selection_, nullptr);
    if (!reader) throw std::runtime_error("stored ledger: " + reader.error().detail);
    return must(storage::load_run_coverage_ledger(repository_.connection(), run_id,
                                                  reader->frozen_resources(), *selection_));
  }
  storage::TaskDetail detail() { return must(storage::get_task_detail(repository_, "t1")); }

  // The stored document changes after the freeze: its revision moves on.
  void edit_document() {
    // Only the stored revision moves; block texts and versions stay. If d1 was frozen at revision
    // 1, the row now says 2 while the task's scope still says 1.
    if (!repository_.connection().execute(
            "UPDATE documents SET revision = revision + 1 WHERE id = 'd1'")) {
      throw std::runtime_error("edit document");
    }
  }

  // Interrupts an active run for `reason` at its stored checkpoint (no call in flight).
  storage::StoredAgentRun interrupt(const std::string& run_id,
                                    core::AgentRunInterruptionReason reason) {
    storage::StoredAgentRun stored = run(run_id);
    // A state to resume in exists only for an active run, so interrupting one that has already
    // ended throws here, before anything is written.
    auto state = core::resume_state_for(stored.run.state);
    if (!state) throw std::runtime_error("interrupt: not active");
    // The cursor names the event after the checkpoint's: with the checkpoint at event 7 it holds
    // 8. The turn count and the next tool call index come from the stored run, so a pause in the
    // middle of a tool batch keeps its place.
    core::ResumeCursor cursor{*state, stored.checkpoint.event_sequence + 1,
                              static_cast<std::int64_t>(stored.run.model_turns),
                              stored.checkpoint.next_tool_call_index, std::nullopt};
    core::AgentRun next = stored.run;
    must(core::run_interrupt(next, reason, cursor, clock_.now()));
    return must(storage::transition_agent_run(
        repository_, next, storage::AgentRunEventType::StateChanged,
        core::JsonValue(core::JsonObject{{"interruptionReason", "manual"}}),
        stored.checkpoint.payload));
  }

  // Prepares the run's next model call (request hash `kHash`) without sending it.
  core::PreparedModelCallIdentity prepare(const std::string& run_id) {
    storage::StoredAgentRun stored = run(run_id);
    stored =
        must(storage::prepare_model_call(repository_, run_id, kHash, stored.checkpoint.payload));
    // Reads the identity from the run that the storage call returned, since the copy loaded above
    // predates it.
    return *stored.checkpoint.prepared_model_call;
  }

  // Prepares and dispatches the run's next model call.
  core::PreparedModelCallIdentity dispatch(const std::string& run_id) {
    const core::PreparedModelCallIdentity identity = prepare(run_id);
    // Preparing has changed the stored run, so it is read again; the checkpoint payload passed on
    // must be the one written by that step.
    const storage::StoredAgentRun stored = run(run_id);
    must(storage::mark_model_call_dispatched(repository_, run_id, identity.sequence,
                                             identity.idempotency_key, identity.request_hash,
                                             stored.checkpoint.payload));
    return identity;
  }

  // A restart while the dispatched call was out: the run is interrupted as uncertain.
  void restart() {
    // Works on the active rows of the whole database rather than on one run id, as a process start
    // would.
    must(storage::recover_active_agent_run_rows(repository_.connection(), clock_.now()));
  }

  // The run's first model turn answered with `calls`; the first `recorded` of them executed with
  // a successful result; the turn's terminal action `terminal`; then interrupted for `reason`.
  storage::StoredAgentRun pause_in_turn(const std::string& run_id,
                                        std::vector<core::DocumentAgentModelToolCall> calls,
                                        std::size_t recorded,
                                        std::optional<core::DocumentAgentTerminalAction> terminal,
                                        core::AgentRunInterruptionReason reason) {
    // The steps mirror a turn: dispatch the call, store its answer as a pending exchange, enter
    // tool execution, store one result per event, then interrupt. Each transition starts from the
    // run returned by the one before it.
    const core::PreparedModelCallIdentity identity = dispatch(run_id);
    storage::StoredAgentRun stored = run(run_id);
    core::DocumentAgentRuntimeCheckpoint runtime = must_ok(read_runtime_checkpoint(stored));
    core::PendingToolExchange exchange;
    exchange.model_call_sequence = identity.sequence;
    exchange.model_call_id = identity.idempotency_key;
    exchange.request_hash = identity.request_hash;
    exchange.gateway_request_id = "gw-1";
    exchange.model = "model-1";
    core::set_pending_calls(exchange, calls);
    // One empty slot per call; a slot still empty at the interruption marks a call that has no
    // result. `recorded` must not exceed the number of calls, because the loop below indexes these
    // slots unchecked.
    exchange.results.assign(calls.size(), std::nullopt);
    // This is a copy, so later results have to be written through runtime.pending_exchange, not
    // through `exchange`.
    runtime.pending_exchange = exchange;
    const core::JsonValue identity_payload = model_call_event_payload(identity);
    stored = must(storage::transition_agent_run(
        repository_, stored.run, storage::AgentRunEventType::ModelCallCompleted, identity_payload,
        core::runtime_checkpoint_payload(runtime)));
    core::AgentRun next = stored.run;
    must(core::run_enter_tool_executing(next, clock_.now()));
    // The second event carries the same call identity plus a flag, so the start of the tool batch
    // can be tied to the model call that asked for it.
    core::JsonObject started = *identity_payload.if_object();
    started.insert_or_assign("toolBatchStarted", true);
    stored = must(storage::transition_agent_run(
        repository_, next, storage::AgentRunEventType::StateChanged,
        core::JsonValue(std::move(started)), core::runtime_checkpoint_payload(runtime)));
    for (std::size_t i = 0; i < recorded; ++i) {
      // The terminal action belongs to the last call and counts only once that call has run. With
      // two calls and `recorded` 1, only index 0 runs and no terminal is set; with `recorded` 2,
      // index 1 gets it.
      const bool last_terminal = terminal && i + 1 == calls.size();
      runtime.pending_exchange->results[i] =
          last_terminal ? R"({"ok":true,"result":{"status":"insufficient_context"}})"
                        : R"({"ok":true,"result":{"status":"read"}})";
      // Set before the transition below, so the result and the terminal action land in the same
      // checkpoint.
      if (last_terminal) core::set_pending_terminal(*runtime.pending_exchange, terminal);
      next = stored.run;
      must(core::run_record_tool_call(next, clock_.now()));
      stored = must(storage::transition_agent_run(
          repository_, next, storage::AgentRunEventType::ToolCallCompleted,
          core::JsonValue(core::JsonObject{{"toolCallIndex", i}}),
          core::runtime_checkpoint_payload(runtime)));
    }
    // Reads the run again by id, so the cursor follows the last event stored above.
    return interrupt(run_id, reason);
  }

 private:
  core::FakeClock clock_;
  // Keep this after clock_ and before context_, since members are constructed in declaration order
  // and each uses the earlier ones.
  storage::DocumentRepository repository_;
  RunnerContext context_;
  core::Document document_;
  core::TaskRecord task_;
  std::optional<core::ResourceSelection> selection_;
};

// finish_without_changes asking for more context, and the terminal action it records.
inline core::DocumentAgentModelToolCall pause_call(std::string id = "call_pause") {
  return model_tool_call(std::move(id), "finish_without_changes",
                         R"({"reason":"需要预算表","status":"insufficient_context"})");
}
// The reason must stay the same text as in pause_call, or the recorded action would no longer
// match the call's arguments.
inline core::DocumentAgentTerminalAction pause_action() {
  return core::PauseInsufficientContextAction{"需要预算表"};
}
inline core::DocumentAgentModelToolCall read_draft_call(std::string id = "call_read") {
  return model_tool_call(std::move(id), "read_draft", "{}");
}

}  // namespace orbel::desktop::agent::testing
