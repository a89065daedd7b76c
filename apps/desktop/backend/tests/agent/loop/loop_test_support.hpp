#pragma once
// A stored world for the document loop's tests: document d1 of three paragraphs (d1-b0, d1-b1,
// d1-b2), a documentLoopV1 edit task t1 that reads the whole document and writes d1-b0, and its
// run "run-1" begun in storage with the first checkpoint a run start builds (the task's tool
// state, the document-loop context and the offered single-document tools). A variant asks the
// same of d1 as a conversation over a frozen resource workspace. The clock is fake;
// the model is the scripted client of the gateway agents' tests, answering `request_model_json`
// from its queue and noting every key and request; the sink records what the loop asks of it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/gateway_agents/gateway_agents_test_support.hpp"
#include "agent/runner/document_loop_internal.hpp"
#include "agent/runner/model_context_internal.hpp"
#include "agent/runner/runtime_checkpoint_internal.hpp"
#include "agent/stored_workspace.hpp"
#include "agent/tools/resource_reader_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "orbel/core/agent/coverage_ledger_rules.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/run_checkpoint.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"
#include "orbel/core/wire/tool_state.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace orbel::desktop::agent::testing {

// Answers stop_requested with false for its first `stop_after` asks (never stops when unset)
// and notes every progress report.
class RecordingSink : public DocumentLoopProgressSink {
 public:
  std::optional<int> stop_after;
  int asks = 0;
  std::vector<CoverageLedgerCounts> reports;

  bool stop_requested() override {
    ++asks;
    return stop_after && asks > *stop_after;
  }
  void report_progress(const CoverageLedgerCounts& counts) override { reports.push_back(counts); }
};

// A budget within the hard limits, small enough that tests reach its edges.
inline core::DocumentAgentBudget loop_test_budget() {
  core::DocumentAgentBudget budget = core::kDocumentAgentHardLimits;
  budget.max_model_turns = 8;
  budget.max_tool_calls = 16;
  budget.max_active_ms = 600'000;
  return budget;
}

// One call of a gateway reply: `arguments` is the JSON text the model sends.
struct ReplyCall {
  std::string id;
  std::string name;
  std::string arguments = "{}";
};

// The gateway envelope of one turn of tool calls with its usage counts.
inline std::string tool_turn_reply(const std::vector<ReplyCall>& calls,
                                   std::uint64_t input_tokens = 100,
                                   std::uint64_t output_tokens = 10,
                                   std::string_view request_id = "gw-1") {
  std::string out = R"({"requestId":)";
  core::write_json_string(out, request_id);
  out +=
      R"(,"model":"m-1","finishReason":"tool_calls","message":{"role":"assistant","tool_calls":[)";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"id":)";
    core::write_json_string(out, calls[i].id);
    out += R"(,"type":"function","function":{"name":)";
    core::write_json_string(out, calls[i].name);
    out += R"(,"arguments":)";
    core::write_json_string(out, calls[i].arguments);
    out += "}}";
  }
  out += R"(]},"usage":{"inputTokens":)" + std::to_string(input_tokens) + R"(,"outputTokens":)" +
         std::to_string(output_tokens) + "}}";
  return out;
}

// A reply of one read_draft call, which every single-document run offers.
inline std::string read_draft_reply(std::uint64_t input_tokens = 100,
                                    std::uint64_t output_tokens = 10) {
  return tool_turn_reply({{"call-1", "read_draft", "{}"}}, input_tokens, output_tokens);
}

class LoopFixture {
 public:
  explicit LoopFixture(core::DocumentAgentBudget budget = loop_test_budget())
      : LoopFixture(std::nullopt, budget) {}

  // With a retrieval policy: a conversation task t1 about d1 with a resource selection of that
  // policy, and its run "run-1" on the frozen workspace ("document-loop-v1.2", an answer run);
  // a coverage-first run has its question ledger and a fresh coverage runtime.
  explicit LoopFixture(std::optional<core::ResourceRetrievalPolicy> resources,
                       core::DocumentAgentBudget budget = loop_test_budget())
      : clock_(*core::Timestamp::from_unix(1'700'000'000, 0)),
        repository_(must(storage::open_memory_database(clock_))),
        context_{repository_, clock_},
        budget_(budget) {
    document_ =
        store_paragraph_document(repository_, clock_, "d1", repository_.default_workspace_id(),
                                 {"First paragraph.", "Second paragraph.", "Third."});
    task_.task_id = "t1";
    task_.workspace_id = repository_.default_workspace_id();
    task_.primary_document_id = "d1";
    core::TaskScope& scope = task_.scope;
    scope.task_id = "t1";
    scope.instruction = "Tidy the notes.";
    scope.read_scope.note_ids = {"d1"};
    for (const core::Block& b : document_.blocks) {
      scope.read_scope.block_ids.push_back(b.id);
      scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    scope.read_scope.frozen_documents = {{"d1", document_.revision}};
    scope.read_scope.frozen_at = clock_.now();
    if (resources) {
      scope.level = core::ScopeLevel::Document;
      task_.task_purpose = core::TaskPurpose::Conversation;
    } else {
      scope.write_scope.note_ids = {"d1"};
      scope.write_scope.block_ids = {document_.blocks[0].id};
      scope.document_write_mode = core::DocumentWriteMode::EditBlocks;
    }
    task_.scope_hash = core::task_scope_hash(scope);
    task_.entry_point = core::TaskEntryPoint::Document;
    task_.execution_mode = core::TaskExecutionMode::DocumentLoopV1;
    task_.created_at = task_.updated_at = clock_.now();
    must(storage::create_task(repository_, task_,
                              core::TaskMessage{"m-t1", "t1", 0, core::TaskMessageRole::User,
                                                scope.instruction, clock_.now()}));
    if (resources) freeze_resources(*resources);

    auto tools = selection_ ? document_agent_tool_set(scope, *selection_, false)
                            : document_loop_tool_set(scope);
    if (!tools) throw std::runtime_error("no tool set for the task");
    tools_ = *tools;
    auto contract = storage::build_agent_run_contract(
        resources ? core::kDocumentLoopV1_2 : core::kDocumentLoopV1, "run-1", "t1", 1, scope,
        {"d1", document_.revision}, tools_, budget_,
        resources ? core::DocumentAgentDeliveryMode::Answer
                  : core::DocumentAgentDeliveryMode::Proposal,
        clock_.now());
    if (!contract) throw std::runtime_error(contract.error().debug_string());
    const core::CoverageLedger* ledger = ledger_ ? &*ledger_ : nullptr;
    auto messages = selection_ ? build_resource_workspace_context(*contract, scope, *selection_,
                                                                  workspace_->manifest, ledger)
                               : build_document_loop_context(*contract, scope);
    auto state = core::build_document_agent_tool_state("t1", scope, document_,
                                                       budget_.max_draft_bytes, clock_.now());
    if (!messages || !state) throw std::runtime_error("no first checkpoint for the run");
    first_.contract_hash = *core::hash_run_contract(*contract);
    core::set_checkpoint_messages(first_, *messages);
    core::set_checkpoint_tool_state(first_, *state);
    if (selection_) {
      first_.resource_selection_hash = selection_->selection_hash;
      first_.resource_manifest_hash = workspace_->manifest.manifest_hash;
    }
    if (ledger_) {
      first_.coverage_ledger_hash = ledger_->ledger_hash;
      first_.coverage_runtime = core::CoverageRuntimeCheckpoint{3, 5, 0, {}, {}, {}};
    }
    const core::JsonValue payload = core::runtime_checkpoint_payload(first_);
    begun_ = selection_ ? must(storage::begin_agent_run(
                              repository_, "t1", "run-1", tools_, budget_, payload,
                              storage::RunResources{*selection_, *workspace_, ledger}))
                        : must(storage::begin_agent_run_without_resources(
                              repository_, "t1", "run-1", tools_, budget_, payload));
    if (begun_.run.contract_hash != first_.contract_hash) {
      throw std::runtime_error("the stored contract differs from the fixture's");
    }
  }

  storage::DocumentRepository& repository() { return repository_; }
  core::FakeClock& clock() { return clock_; }
  RunnerContext& context() { return context_; }
  const core::Document& document() const { return document_; }
  const core::TaskRecord& task() const { return task_; }
  const std::vector<std::string>& tools() const { return tools_; }
  const core::DocumentAgentBudget& budget() const { return budget_; }
  // The frozen resources of a resource run.
  const core::ResourceSelection& selection() const { return *selection_; }
  const core::ResourceWorkspace& workspace() const { return *workspace_; }
  const std::optional<core::CoverageLedger>& ledger() const { return ledger_; }
  // The run as begun, in preparing, and its first runtime checkpoint.
  const storage::StoredAgentRun& begun() const { return begun_; }
  const core::DocumentAgentRuntimeCheckpoint& first_checkpoint() const { return first_; }

  // The run as stored now, and its runtime checkpoint.
  storage::StoredAgentRun stored() { return must(storage::get_task_run(repository_, "run-1")); }
  core::DocumentAgentRuntimeCheckpoint checkpoint() {
    auto read = read_runtime_checkpoint(stored());
    if (!read) throw std::runtime_error(read.error().detail);
    return std::move(*read);
  }

  // The stored run moved from preparing to modelWaiting, as the loop's first action does.
  storage::StoredAgentRun enter_model_waiting() {
    core::AgentRun next = begun_.run;
    if (!core::run_enter_model_waiting(next, clock_.now())) {
      throw std::runtime_error("run_enter_model_waiting");
    }
    return transition(next, storage::AgentRunEventType::StateChanged, core::JsonValue(nullptr));
  }

  // One transition of the stored run with the current runtime checkpoint.
  storage::StoredAgentRun transition(const core::AgentRun& next, storage::AgentRunEventType type,
                                     core::JsonValue payload) {
    return must(storage::transition_agent_run(repository_, next, type, std::move(payload),
                                              stored().checkpoint.payload));
  }

  // A modelWaiting run with a prepared call of `hash` (64 hex digits), dispatched when asked.
  storage::StoredAgentRun prepared_call(const std::string& hash, bool dispatched) {
    storage::StoredAgentRun run = stored();
    if (run.run.state == core::AgentRunState::Preparing) run = enter_model_waiting();
    run = must(storage::prepare_model_call(repository_, "run-1", hash, run.checkpoint.payload));
    if (!dispatched) return run;
    const core::PreparedModelCallIdentity identity = *run.checkpoint.prepared_model_call;
    return must(storage::mark_model_call_dispatched(repository_, "run-1", identity.sequence,
                                                    identity.idempotency_key, hash,
                                                    run.checkpoint.payload));
  }

  // Stores `runtime` as the run's checkpoint payload (a checkpoint_updated event).
  storage::StoredAgentRun set_runtime(const core::DocumentAgentRuntimeCheckpoint& runtime) {
    return must(storage::transition_agent_run(
        repository_, stored().run, storage::AgentRunEventType::CheckpointUpdated,
        core::JsonValue(nullptr), core::runtime_checkpoint_payload(runtime)));
  }

  // The stored document moves past the run's frozen base.
  void edit_document() { exec("UPDATE documents SET revision = revision + 1 WHERE id = 'd1'"); }

  void exec(const std::string& sql) {
    if (!repository_.connection().execute(sql)) throw std::runtime_error("sql: " + sql);
  }

  // The types of the run's events in ledger order.
  std::vector<storage::AgentRunEventType> event_types() {
    std::vector<storage::AgentRunEventType> types;
    for (const storage::AgentRunEvent& event : stored().events) types.push_back(event.event_type);
    return types;
  }
  std::size_t event_count() { return stored().events.size(); }

 private:
  void freeze_resources(core::ResourceRetrievalPolicy policy) {
    const bool coverage = policy == core::ResourceRetrievalPolicy::CoverageFirst;
    auto selection = core::build_resource_selection(
        task_.scope, "d1", policy,
        coverage ? std::optional(core::CoverageSchemaRef{core::CoverageSchemaId::DocumentQaV1, 1})
                 : std::nullopt,
        {});
    if (!selection) throw std::runtime_error(selection.error().debug_string());
    selection_ = *selection;
    must(storage::insert_task_resource_selection(
        repository_.connection(),
        storage::ResourceTaskSubject{task_.task_id, task_.execution_mode, task_.scope,
                                     task_.scope_hash},
        *selection_, "2023-11-14T22:13:20Z"));
    auto reader = load_frozen_resource_context(repository_, "t1", *selection_, nullptr);
    if (!reader) throw std::runtime_error("frozen resources: " + reader.error().detail);
    workspace_ = reader->frozen_resources();
    if (coverage) {
      auto ledger =
          core::new_question_coverage_ledger(*workspace_, *selection_, task_.scope.instruction);
      if (!ledger) throw std::runtime_error(ledger.error().debug_string());
      ledger_ = *ledger;
    }
  }

  core::FakeClock clock_;
  storage::DocumentRepository repository_;
  RunnerContext context_;
  core::DocumentAgentBudget budget_;
  core::Document document_;
  core::TaskRecord task_;
  std::vector<std::string> tools_;
  std::optional<core::ResourceSelection> selection_;
  std::optional<core::ResourceWorkspace> workspace_;
  std::optional<core::CoverageLedger> ledger_;
  core::DocumentAgentRuntimeCheckpoint first_;
  storage::StoredAgentRun begun_;
};

inline std::string kind_of(const DocumentAgentRunnerError& error) {
  return std::string(runner_error_kind_name(error.kind));
}
// "ok" or the error kind's name, for one-line expectations.
template <class T>
std::string kind_of(const RunnerResult<T>& result) {
  return result ? "ok" : kind_of(result.error());
}

// The error's kind, detail and storage error, for failure messages.
inline std::string detail_of(const DocumentAgentRunnerError& error) {
  std::string out = kind_of(error) + ": " + error.detail;
  if (error.storage) out += " " + error.storage->debug_string();
  return out;
}
template <class T>
std::string detail_of(const RunnerResult<T>& result) {
  return result ? "ok" : detail_of(result.error());
}

inline std::string event_type_name(storage::AgentRunEventType type) {
  return std::string(storage::agent_run_event_type_text(type));
}

}  // namespace orbel::desktop::agent::testing
