#pragma once
// Stored runs caught in the middle of a model turn, for the tool batch and its settlement: the
// run has made its first model call, whose reply is the pending exchange of the given calls,
// none of them executed yet.
//
// Two worlds. `EditRun`: a single-document edit task on d1 (blocks b1 "One", bx "Hidden",
// b2 "Two"); the task reads b1 and b2 and may write b1. `CoverageRun`: the coverage-first answer
// task of coverage_test_support.hpp with its real first model context, a tool state and a
// scheduled fragment-map phase.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/coverage/coverage_test_support.hpp"
#include "agent/runner/document_loop_internal.hpp"
#include "agent/runner/model_context_internal.hpp"
#include "agent/runner/runner_fixture.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"
#include "orbel/storage/tasks/run_resources.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace orbel::desktop::agent::testing {

inline const std::string kRequestHash(64, 'b');

// A sink that stops when told to and keeps every progress report.
class RecordingBatchSink final : public DocumentLoopProgressSink {
 public:
  bool stop = false;
  std::vector<CoverageLedgerCounts> reports;
  bool stop_requested() override { return stop; }
  void report_progress(const CoverageLedgerCounts& counts) override { reports.push_back(counts); }
};

inline void step(const std::expected<void, core::DomainError>& done) {
  if (!done) throw std::runtime_error(done.error().debug_string());
}

// The stored run moved on by its first model call: modelWaiting, a prepared and dispatched call
// whose reply is recorded, then toolExecuting with `calls` as the pending exchange of `runtime`.
inline storage::StoredAgentRun enter_tool_batch(
    storage::DocumentRepository& repository, storage::StoredAgentRun stored,
    core::DocumentAgentRuntimeCheckpoint& runtime,
    const std::vector<core::DocumentAgentModelToolCall>& calls) {
  using storage::AgentRunEventType;
  const std::string run_id = stored.run.contract.run_id;
  const auto payload = [&] { return core::runtime_checkpoint_payload(runtime); };
  const core::Timestamp now = repository.clock().now();
  if (stored.run.state == core::AgentRunState::Preparing) {
    core::AgentRun next = stored.run;
    step(core::run_enter_model_waiting(next, now));
    stored = must(storage::transition_agent_run(repository, next, AgentRunEventType::StateChanged,
                                                core::JsonValue(), payload()));
  }
  stored = must(storage::prepare_model_call(repository, run_id, kRequestHash, payload()));
  const core::PreparedModelCallIdentity prepared = *stored.checkpoint.prepared_model_call;
  stored = must(storage::mark_model_call_dispatched(
      repository, run_id, prepared.sequence, prepared.idempotency_key, kRequestHash, payload()));
  const core::JsonObject identity{{"modelCallId", prepared.idempotency_key},
                                  {"modelCallSequence", prepared.sequence},
                                  {"requestHash", prepared.request_hash}};
  stored = must(storage::transition_agent_run(repository, stored.run,
                                              AgentRunEventType::ModelCallCompleted,
                                              core::JsonValue(identity), payload()));
  core::PendingToolExchange exchange;
  exchange.model_call_sequence = prepared.sequence;
  exchange.model_call_id = prepared.idempotency_key;
  exchange.request_hash = prepared.request_hash;
  exchange.gateway_request_id = "gw-1";
  exchange.model = "model-a";
  core::set_pending_calls(exchange, calls);
  exchange.results.assign(calls.size(), std::nullopt);
  runtime.pending_exchange = std::move(exchange);
  core::AgentRun next = stored.run;
  step(core::run_enter_tool_executing(next, now));
  core::JsonObject started = identity;
  started.insert_or_assign("toolBatchStarted", core::JsonValue(true));
  return must(storage::transition_agent_run(repository, next, AgentRunEventType::StateChanged,
                                            core::JsonValue(started), payload()));
}

// The run as stored now, and its checkpoint read back.
inline storage::StoredAgentRun reload(storage::DocumentRepository& repository,
                                      const std::string& run_id) {
  return must(storage::get_task_run(repository, run_id));
}
inline core::DocumentAgentRuntimeCheckpoint runtime_of(const storage::StoredAgentRun& stored) {
  auto runtime = core::read_runtime_checkpoint_payload(stored.checkpoint.payload);
  if (!runtime) throw std::runtime_error("stored checkpoint does not read");
  return std::move(*runtime);
}

inline const storage::AgentRunEvent& last_event(const storage::StoredAgentRun& stored) {
  if (stored.events.empty()) throw std::runtime_error("a run without events");
  return stored.events.back();
}

class EditRun {
 public:
  explicit EditRun(core::DocumentAgentBudget budget = core::kDocumentAgentHardLimits)
      : clock_(*core::Timestamp::from_unix(1'700'000'000, 0)),
        repository_(must(storage::open_memory_database(clock_))),
        context_{repository_, clock_} {
    core::Document d;
    d.id = "d1";
    d.workspace_id = repository_.default_workspace_id();
    d.title = "Plan";
    d.revision = 1;
    d.created_at = d.updated_at = clock_.now();
    d.blocks = {make_block("b1", "One"), make_block("bx", "Hidden"), make_block("b2", "Two")};
    must(storage::insert_document_row(repository_.connection(), d, false));
    must(storage::write_document_blocks(repository_.connection(), d, clock_));
    document_ = d;

    core::TaskRecord task;
    task.task_id = "t1";
    task.workspace_id = repository_.default_workspace_id();
    task.primary_document_id = "d1";
    core::TaskScope& scope = task.scope;
    scope.task_id = "t1";
    scope.instruction = "tidy";
    scope.level = core::ScopeLevel::Blocks;
    scope.read_scope.note_ids = {"d1"};
    scope.read_scope.frozen_documents = {{"d1", d.revision}};
    for (const core::Block& b : d.blocks) {
      if (b.id == "bx") continue;
      scope.read_scope.block_ids.push_back(b.id);
      scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    scope.read_scope.frozen_at = clock_.now();
    scope.write_scope.note_ids = {"d1"};
    scope.write_scope.block_ids = {"b1"};
    scope.document_write_mode = core::DocumentWriteMode::EditBlocks;
    task.scope_hash = core::task_scope_hash(scope);
    task.entry_point = core::TaskEntryPoint::Document;
    task.execution_mode = core::TaskExecutionMode::DocumentLoopV1;
    task.task_purpose = core::TaskPurpose::Edit;
    task.created_at = task.updated_at = clock_.now();
    must(storage::create_task(repository_, task,
                              core::TaskMessage{"m1", "t1", 0, core::TaskMessageRole::User,
                                                scope.instruction, clock_.now()}));
    scope_ = scope;

    auto tools = document_loop_tool_set(scope_);
    if (!tools) throw std::runtime_error("no tool set for the edit scope");
    stored_ = must(storage::begin_agent_run_without_resources(
        repository_, "t1", "run-1", *tools, budget, core::JsonValue(core::JsonObject{})));
    runtime_.contract_hash = stored_.run.contract_hash;
    auto messages = build_document_loop_context(stored_.run.contract, scope_);
    if (!messages) throw std::runtime_error("no first model context");
    core::set_checkpoint_messages(runtime_, *messages);
    auto state = core::build_document_agent_tool_state("t1", scope_, d, budget.max_draft_bytes,
                                                       clock_.now());
    if (!state) throw std::runtime_error("no tool state");
    core::set_checkpoint_tool_state(runtime_, *state);
  }

  storage::DocumentRepository& repository() { return repository_; }
  RunnerContext& context() { return context_; }
  core::DocumentAgentRuntimeCheckpoint& runtime() { return runtime_; }
  storage::StoredAgentRun stored() { return reload(repository_, "run-1"); }

  // The run executing the first model turn's `calls`, after `failures` failed calls in a row.
  storage::StoredAgentRun executing(const std::vector<core::DocumentAgentModelToolCall>& calls,
                                    std::uint8_t failures = 0) {
    runtime_.consecutive_tool_failures = failures;
    return enter_tool_batch(repository_, stored(), runtime_, calls);
  }

  // The run waiting for its first model call, prepared but not dispatched.
  storage::StoredAgentRun prepared() {
    core::AgentRun next = stored().run;
    step(core::run_enter_model_waiting(next, clock_.now()));
    const core::JsonValue payload = core::runtime_checkpoint_payload(runtime_);
    must(storage::transition_agent_run(repository_, next, storage::AgentRunEventType::StateChanged,
                                       core::JsonValue(), payload));
    return must(storage::prepare_model_call(repository_, "run-1", kRequestHash, payload));
  }

 private:
  core::FakeClock clock_;
  storage::DocumentRepository repository_;
  RunnerContext context_;
  core::Document document_;
  core::TaskScope scope_;
  storage::StoredAgentRun stored_;
  core::DocumentAgentRuntimeCheckpoint runtime_;
};

// The coverage-first run of `CoverageRunFixture` with its first model context and a tool state,
// and the fragment-map phase of `works` scheduled for its first model call.
class CoverageRun : public CoverageRunFixture {
 public:
  CoverageRun() : context_{repository(), repository().clock()} {
    runtime_ = checkpoint();
    auto messages = build_resource_workspace_context(run().contract, task().scope, selection(),
                                                     workspace().manifest, &ledger());
    if (!messages) throw std::runtime_error("no first model context");
    core::set_checkpoint_messages(runtime_, *messages);
    auto document = must(storage::require_document(repository().connection(), "d1"));
    auto state = core::build_document_agent_tool_state(
        "t1", task().scope, document, run().contract.budget.max_draft_bytes, now());
    if (!state) throw std::runtime_error("no tool state");
    core::set_checkpoint_tool_state(runtime_, *state);
  }

  RunnerContext& context() { return context_; }
  core::DocumentAgentRuntimeCheckpoint& runtime() { return runtime_; }
  storage::StoredAgentRun stored() { return reload(repository(), run().contract.run_id); }

  storage::StoredAgentRun executing(core::CoverageScheduleAction action,
                                    const std::vector<core::DocumentAgentModelToolCall>& calls) {
    runtime_.coverage_runtime->scheduled = core::ScheduledCoveragePhase{1, std::move(action)};
    return enter_tool_batch(repository(), stored(), runtime_, calls);
  }

  core::CoverageLedger stored_ledger() {
    return *must(storage::load_run_coverage_ledger(repository().connection(), run().contract.run_id,
                                                   workspace(), selection()));
  }

  // The first fragment of unit 0, which holds the task's name ("张三", 6 bytes).
  std::vector<core::CoverageFragmentWork> first_fragment() const { return {works_of(0)[0]}; }

  // A submit_fragment_maps call of the first fragment, relevant, its evidence over the name.
  core::DocumentAgentModelToolCall name_map() const {
    const std::size_t at = workspace().contents[0].units[0].fragments[0].text.find("张三");
    return map_call(first_fragment(),
                    R"(,"relevance":"relevant","claims":["张三同意"],"evidence":[{"byteStart":)" +
                        std::to_string(at) + R"(,"byteEnd":)" + std::to_string(at + 6) + "}]");
  }

  // A submit_fragment_maps call with one map per work, as JSON text: no_match, or relevant with
  // the given evidence ranges over the first work's text.
  static core::DocumentAgentModelToolCall map_call(
      const std::vector<core::CoverageFragmentWork>& works, const std::string& first_map_extra) {
    std::string text = R"({"results":[)";
    for (std::size_t i = 0; i < works.size(); ++i) {
      const core::CoverageFragmentWork& w = works[i];
      if (i > 0) text += ",";
      text += R"({"resourceId":")" + w.resource_id + R"(","unitId":")" + w.unit_id +
              R"(","fragmentId":")" + w.fragment_id + R"(","expectedFragmentHash":")" +
              w.fragment_hash + R"(")" + (i == 0 ? first_map_extra : R"(,"relevance":"no_match")") +
              "}";
    }
    text += "]}";
    return tool_call("call-map", "submit_fragment_maps", text);
  }

 private:
  RunnerContext context_;
  core::DocumentAgentRuntimeCheckpoint runtime_;
};

}  // namespace orbel::desktop::agent::testing
