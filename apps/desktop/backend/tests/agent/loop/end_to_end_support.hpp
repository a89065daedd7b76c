#pragma once
// Whole document agent runs for the end-to-end tests: a stored task of one of three kinds, begun
// with `begin_document_loop_run` and driven the way the task runtime drives it (loop step, then
// the finalisation the step asks for), with a model that answers from a script or, for a
// coverage-first run, from the phase the stored checkpoint schedules. A run can be made to crash
// at a chosen point: the sink or the model throws `SimulatedCrash`, which stands for the process
// dying there; what the crash leaves behind is what the store holds, and `recover_after_crash`
// does what the next start of the application does before the task runtime resumes the run.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/model/model_client_internal.hpp"
#include "agent/runner/document_loop_internal.hpp"
#include "agent/runner/finalization_internal.hpp"
#include "agent/runner/run_continue_internal.hpp"
#include "agent/runner/run_resume_internal.hpp"
#include "agent/runner/run_start_internal.hpp"
#include "agent/runner/runtime_checkpoint_internal.hpp"
#include "agent/stored_workspace.hpp"
#include "agent/tools/resource_reader_internal.hpp"
#include "orbel/core/agent/coverage_runtime.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/patch.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"
#include "orbel/storage/tasks/document_answer.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/storage/workspace/startup_recovery.hpp"

namespace orbel::desktop::agent::testing {

// The process dies here.
struct SimulatedCrash {};

enum class RunKind {
  Edit,            // rewrite d1-b0 and propose it
  SourceAnswer,    // search a parsed source, read the hit, answer with its evidence
  CoverageAnswer,  // map every fragment, finalise every unit, answer from a digest
};

inline std::string run_kind_name(RunKind kind) {
  switch (kind) {
    case RunKind::Edit:
      return "Edit";
    case RunKind::SourceAnswer:
      return "SourceAnswer";
    case RunKind::CoverageAnswer:
      return "CoverageAnswer";
  }
  return "?";
}

// The text the answers cite; only the source's chunk 1 holds it.
inline constexpr std::string_view kEvidence = "launch moves to May";

// A chunk whose 240th character, counted after trimming, is a blank: an excerpt cut there must
// not end on it.
inline const std::string kCutAfterBlank = std::string(239, 'x') + " and the rest of the chunk";

// A call of a model turn; `arguments` is the JSON text the model sends.
struct TurnCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// The gateway envelope of one turn of tool calls.
inline std::string turn_reply(const std::vector<TurnCall>& calls) {
  std::string out = R"({"requestId":"gw-1","model":"m-1","finishReason":"tool_calls","message":{)"
                    R"("role":"assistant","tool_calls":[)";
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
  out += R"(]},"usage":{"inputTokens":100,"outputTokens":10}})";
  return out;
}

// Answers each call with `reply(delivered)`, where `delivered` counts the replies handed out
// before; `crash_at_call` (1-based, over all calls) throws instead of answering, after the
// request reached the model. Notes every idempotency key.
class EndToEndModel : public AgentModelClient {
 public:
  std::function<std::string(std::size_t delivered)> reply;
  std::optional<std::size_t> crash_at_call;
  // The call (1-based) that the model's side refuses, and how.
  std::optional<std::pair<std::size_t, AccountErrorKind>> fail_call;
  std::vector<std::string> keys;
  std::size_t delivered = 0;

  ModelCallResult request_model_json(std::string_view key, const core::JsonValue&,
                                     std::chrono::nanoseconds) override {
    keys.emplace_back(key);
    if (crash_at_call && keys.size() == *crash_at_call) throw SimulatedCrash{};
    if (fail_call && keys.size() == fail_call->first) {
      return std::unexpected(ModelCallError{fail_call->second, std::nullopt});
    }
    return ModelReply{reply(delivered++), "srv-1"};
  }
  ModelCallResult stream_model_turn(std::string_view, const core::JsonValue&,
                                    const ModelProgress&) override {
    ADD_FAILURE() << "the loop streams";
    return std::unexpected(ModelCallError{});
  }
  ModelCallResult stream_model_turn_until(std::string_view, const core::JsonValue&,
                                          std::chrono::nanoseconds, const ModelProgress&) override {
    ADD_FAILURE() << "the loop streams";
    return std::unexpected(ModelCallError{});
  }
  AccountResult<account::GatewayOverview> resolve_route_overview() override {
    return std::unexpected(AccountErrorKind::GatewayUnavailable);
  }
};

// Never stops; counts the loop's passes (one ask before each action) and throws at ask
// `crash_at_ask` (1-based), right after the previous action was stored.
class CrashingSink : public DocumentLoopProgressSink {
 public:
  std::optional<std::size_t> crash_at_ask;
  std::function<void(std::size_t ask)> on_ask;  // sees the store as the ask finds it
  std::size_t asks = 0;
  std::vector<CoverageLedgerCounts> reports;

  bool stop_requested() override {
    ++asks;
    if (on_ask) on_ask(asks);
    if (crash_at_ask && asks == *crash_at_ask) throw SimulatedCrash{};
    return false;
  }
  void report_progress(const CoverageLedgerCounts& counts) override { reports.push_back(counts); }
};

template <class T>
T must_run(RunnerResult<T> result) {
  if (!result) {
    throw std::runtime_error(std::string(runner_error_kind_name(result.error().kind)) + ": " +
                             result.error().detail);
  }
  return std::move(*result);
}

inline core::JsonValue parse(std::string_view text) {
  auto value = core::parse_json(text);
  if (!value) throw std::runtime_error("bad test JSON: " + std::string(text));
  return std::move(*value);
}

class EndToEndWorld {
 public:
  // `edit_sources`: an edit run may also read the parsed source.
  explicit EndToEndWorld(RunKind kind, bool edit_sources = false)
      : kind_(kind),
        clock_(*core::Timestamp::from_unix(1'700'000'000, 0)),
        repository_(must(storage::open_memory_database(clock_))),
        context_{repository_, clock_} {
    document_ = store_paragraph_document(
        repository_, clock_, "d1", repository_.default_workspace_id(),
        {"The plan is draft.", "The budget is pending.", "Owners are the design team."});
    const bool answer = kind != RunKind::Edit;
    if (answer || edit_sources) {
      source_ = store_chunked_source(repository_, clock_, "s1", 6, [](core::SourceChunk& c) {
        if (c.ordinal == 1) c.text = "Update: the " + std::string(kEvidence) + " this year.";
        if (c.ordinal == 2) c.text = kCutAfterBlank;
      });
    }
    core::TaskRecord task;
    task.task_id = "t1";
    task.workspace_id = repository_.default_workspace_id();
    task.primary_document_id = "d1";
    core::TaskScope& scope = task.scope;
    scope.task_id = "t1";
    scope.instruction = answer ? "When does the launch happen?" : "Make the first line clearer.";
    scope.read_scope.note_ids = {"d1"};
    for (const core::Block& b : document_.blocks) {
      scope.read_scope.block_ids.push_back(b.id);
      scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    scope.read_scope.frozen_documents = {{"d1", document_.revision}};
    scope.read_scope.frozen_at = clock_.now();
    if (source_) {
      scope.read_scope.source_file_ids = {"s1"};
      scope.read_scope.frozen_source_files = {{source_->id, source_->content_hash,
                                               source_->chunk_count, source_->chunk_set_hash,
                                               source_->parse_status}};
    }
    if (answer) {
      scope.level = core::ScopeLevel::Document;
      task.task_purpose = core::TaskPurpose::Conversation;
    } else {
      scope.level = core::ScopeLevel::Blocks;
      scope.write_scope.note_ids = {"d1"};
      scope.write_scope.block_ids = {"d1-b0"};
      scope.document_write_mode = core::DocumentWriteMode::EditBlocks;
      task.task_purpose = core::TaskPurpose::Edit;
    }
    task.scope_hash = core::task_scope_hash(scope);
    task.entry_point = core::TaskEntryPoint::Document;
    task.execution_mode = core::TaskExecutionMode::DocumentLoopV1;
    task.created_at = task.updated_at = clock_.now();
    must(storage::create_task(repository_, task,
                              core::TaskMessage{"m1", "t1", 0, core::TaskMessageRole::User,
                                                scope.instruction, clock_.now()}));
    if (answer) {
      const bool coverage = kind == RunKind::CoverageAnswer;
      auto selection = core::build_resource_selection(
          scope, "d1",
          coverage ? core::ResourceRetrievalPolicy::CoverageFirst
                   : core::ResourceRetrievalPolicy::SearchFirst,
          coverage ? std::optional(core::CoverageSchemaRef{core::CoverageSchemaId::DocumentQaV1, 1})
                   : std::nullopt,
          {{core::SourceFileObject{"s1"}, core::ResourceRequirement::Required}});
      if (!selection) throw std::runtime_error(selection.error().debug_string());
      must(storage::insert_task_resource_selection(
          repository_.connection(),
          storage::ResourceTaskSubject{task.task_id, task.execution_mode, scope, task.scope_hash},
          *selection, "2023-11-14T22:13:20Z"));
      selection_ = std::move(*selection);
      auto reader = load_frozen_resource_context(repository_, "t1", *selection_, nullptr);
      if (!reader) throw std::runtime_error("frozen resources: " + reader.error().detail);
      workspace_ = reader->frozen_resources();
    }
    model_.reply = [this](std::size_t delivered) { return reply_for(delivered); };
  }

  RunKind kind() const { return kind_; }
  storage::DocumentRepository& repository() { return repository_; }
  RunnerContext& context() { return context_; }
  core::FakeClock& clock() { return clock_; }
  EndToEndModel& model() { return model_; }
  CrashingSink& sink() { return sink_; }
  const std::string& run_id() const { return run_id_; }
  // The run the world drives from now on (a continuation's new run).
  void follow_run(std::string run_id) { run_id_ = std::move(run_id); }
  // The phase each reply of a coverage run answered ("map 3", "finalize 2", "answer").
  const std::vector<std::string>& coverage_phases() const { return coverage_phases_; }

  std::string begin(const core::DocumentAgentBudget& budget = core::kDocumentAgentHardLimits) {
    run_id_ = must_run(begin_document_loop_run(context_, "t1", budget));
    first_tool_state_ = *core::read_checkpoint_tool_state(runtime());
    return run_id_;
  }

  // The edit run's rewrite of d1-b0, against the draft the run starts with.
  TurnCall patch_call() const {
    const core::DocumentAgentDraft& draft = first_tool_state_.draft;
    std::string hash;
    for (const core::DocumentAgentDraftBlock& b : draft.blocks) {
      if (b.block.id == "d1-b0") hash = b.block.content_hash;
    }
    return {
        "call_patch", "apply_draft_patch",
        R"({"draftRevision":)" + std::to_string(draft.revision) +
            R"(,"operations":[{"operation":"replace_block","blockId":"d1-b0","expectedHash":")" +
            hash +
            R"(","kind":"paragraph","markdown":"The plan is a draft for review.",)"
            R"("properties":{}}]})"};
  }

  storage::StoredAgentRun stored() { return must(storage::get_task_run(repository_, run_id_)); }
  core::DocumentAgentRuntimeCheckpoint runtime() {
    return must_run(read_runtime_checkpoint(stored()));
  }
  storage::TaskDetail detail() { return must(storage::get_task_detail(repository_, "t1")); }

  // One loop step and the finalisation it asks for, as the task runtime runs them.
  RunnerResult<DocumentLoopStepOutcome> drive() {
    auto outcome = run_document_agent_loop_step(context_, run_id_, model_, sink_);
    if (!outcome) return outcome;
    if (crash_before_finalization_ &&
        (outcome->kind == DocumentLoopStepOutcome::Kind::ProposalReady ||
         outcome->kind == DocumentLoopStepOutcome::Kind::AnswerReady)) {
      crash_before_finalization_ = false;
      throw SimulatedCrash{};
    }
    if (outcome->kind == DocumentLoopStepOutcome::Kind::ProposalReady) {
      ORBEL_TRY(finalize_document_agent_run(context_, run_id_));
    } else if (outcome->kind == DocumentLoopStepOutcome::Kind::AnswerReady) {
      ORBEL_TRY(finalize_document_agent_answer(context_, run_id_));
    }
    return outcome;
  }
  void crash_before_finalization() { crash_before_finalization_ = true; }

  // Drives the run and reports whether it crashed.
  bool drive_until_crash(RunnerResult<DocumentLoopStepOutcome>* outcome = nullptr) {
    try {
      auto result = drive();
      if (outcome) *outcome = std::move(result);
      return false;
    } catch (const SimulatedCrash&) {
      return true;
    }
  }

  // What the next start of the application does: active runs are interrupted and their tasks
  // paused. No crash is armed any more.
  void recover_after_crash() {
    model_.crash_at_call.reset();
    sink_.crash_at_ask.reset();
    must(storage::recover_active_agent_runs(repository_));
  }

  // The request hash of each model call the run prepared, in sequence order.
  std::vector<std::string> prepared_request_hashes() {
    std::vector<std::string> hashes;
    for (const storage::AgentRunEvent& event : stored().events) {
      if (event.event_type != storage::AgentRunEventType::ModelCallPrepared) continue;
      const core::JsonObject* payload = event.payload.if_object();
      const core::JsonValue* hash = payload ? payload->find("requestHash") : nullptr;
      if (hash == nullptr || !hash->is_string())
        throw std::runtime_error("a prepared call without hash");
      hashes.push_back(hash->as_string());
    }
    return hashes;
  }

  // Whether the run's next action is a model call that has not been prepared yet.
  bool waits_for_an_unprepared_model_call() {
    const storage::StoredAgentRun run = stored();
    return run.run.state == core::AgentRunState::ModelWaiting &&
           !run.checkpoint.prepared_model_call && !runtime().pending_exchange;
  }

  // The first of the model call's transactions, as the loop stores it: the call of `hash` is
  // prepared, and the process dies before it is marked as sent.
  void prepare_then_crash(std::string_view hash) {
    must(storage::prepare_model_call(repository_, run_id_, hash, stored().checkpoint.payload));
  }

  // The entry point the task runtime picks for an interrupted run.
  RunnerResult<storage::StoredAgentRun> resume() {
    const storage::StoredAgentRun run = stored();
    if (run.run.interruption &&
        run.run.interruption->reason == core::AgentRunInterruptionReason::ModelCallUncertain) {
      return retry_uncertain_model_call(context_, run_id_);
    }
    return resume_document_agent_run(context_, run_id_);
  }

  // What the run left in the store, without the ids and times that differ between runs.
  std::string stored_outcome() {
    const storage::StoredAgentRun run = stored();
    const storage::TaskDetail task = detail();
    std::string out =
        "run " + std::string(core::agent_run_state_debug_name(run.run.state)) + " turns " +
        std::to_string(run.run.model_turns) + " calls " + std::to_string(run.run.tool_calls) +
        "; task " + std::string(core::task_state_debug_name(task.task.status)) + " " +
        task.task.pause_reason.value_or("-") + " " + task.task.last_error.value_or("-");
    for (const storage::TaskProposal& p : task.proposals) {
      out += "; proposal " + std::to_string(p.proposal.base_revision) + " ";
      for (const core::PatchOperation& op : p.proposal.operations) out += core::to_json_string(op);
    }
    for (const core::TaskMessage& m : task.messages) out += "; message " + m.content;
    auto answer = must(storage::read_document_answer_json(repository_.connection(), "t1"));
    out += "; answer " + answer.value_or("-");
    return out;
  }

 private:
  std::string reply_for(std::size_t delivered) {
    switch (kind_) {
      case RunKind::Edit:
        return edit_reply(delivered);
      case RunKind::SourceAnswer:
        return source_reply(delivered);
      case RunKind::CoverageAnswer:
        return coverage_reply();
    }
    return {};
  }

  // Read the block and rewrite it in one turn, then propose.
  std::string edit_reply(std::size_t delivered) {
    if (delivered == 0) {
      return turn_reply({{"call_read", "read_blocks", R"({"blockIds":["d1-b0"]})"}, patch_call()});
    }
    return turn_reply({{"call_submit", "submit_proposal",
                        R"({"summary":"Clarified the plan.","citationIds":[]})"}});
  }

  // The frozen fragment of the source that holds the evidence, and its locator members.
  struct Hit {
    const core::ResourceContent* content = nullptr;
    const core::ResourceUnit* unit = nullptr;
    const core::ResourceFragment* fragment = nullptr;
    std::size_t at = 0;
    std::string locator() const {
      return R"("resourceId":")" + content->resource_id + R"(","unitId":")" + unit->unit_id +
             R"(","fragmentId":")" + fragment->fragment_id + R"(","expectedFragmentHash":")" +
             fragment->fragment_hash + R"(")";
    }
  };
  Hit evidence_hit() const {
    for (const core::ResourceContent& content : workspace_->contents) {
      for (const core::ResourceUnit& unit : content.units) {
        for (const core::ResourceFragment& fragment : unit.fragments) {
          const std::size_t at = fragment.text.find(kEvidence);
          if (at != std::string::npos) return {&content, &unit, &fragment, at};
        }
      }
    }
    throw std::runtime_error("no fragment holds the evidence");
  }

  std::string source_reply(std::size_t delivered) {
    const Hit hit = evidence_hit();
    if (delivered == 0) {
      return turn_reply({{"call_search", "search_resources", R"({"query":"May"})"}});
    }
    if (delivered == 1) {
      return turn_reply(
          {{"call_read", "read_resource_fragments", R"({"fragments":[{)" + hit.locator() + "}]}"}});
    }
    return turn_reply({{"call_answer", "submit_answer",
                        R"({"answer":"The launch is in May.","citations":[{)" + hit.locator() +
                            R"(,"byteStart":)" + std::to_string(hit.at) + R"(,"byteEnd":)" +
                            std::to_string(hit.at + kEvidence.size()) + "}]}"}});
  }

  // The map a fragment gets: relevant with the evidence where it holds it, else no_match.
  std::string fragment_map(const core::CoverageFragmentWork& work) const {
    std::string map = R"({"resourceId":")" + work.resource_id + R"(","unitId":")" + work.unit_id +
                      R"(","fragmentId":")" + work.fragment_id + R"(","expectedFragmentHash":")" +
                      work.fragment_hash + R"(")";
    const Hit hit = evidence_hit();
    if (hit.fragment->fragment_id == work.fragment_id &&
        hit.content->resource_id == work.resource_id) {
      map +=
          R"(,"relevance":"relevant","claims":["The launch is in May."],"evidence":[{"byteStart":)" +
          std::to_string(hit.at) + R"(,"byteEnd":)" + std::to_string(hit.at + kEvidence.size()) +
          "}]}";
    } else {
      map += R"(,"relevance":"no_match"})";
    }
    return map;
  }

  // Whatever phase the stored checkpoint schedules for this call.
  std::string coverage_reply() {
    const core::DocumentAgentRuntimeCheckpoint cp = runtime();
    if (!cp.coverage_runtime || !cp.coverage_runtime->scheduled) {
      throw std::runtime_error("a coverage call without a scheduled phase");
    }
    const core::CoverageRuntimeCheckpoint& coverage = *cp.coverage_runtime;
    const core::CoverageScheduleAction& action = coverage.scheduled->action;
    if (const auto* batch = std::get_if<core::CoverageMapBatch>(&action)) {
      std::string args = R"({"results":[)";
      for (std::size_t i = 0; i < batch->fragments.size(); ++i) {
        if (i > 0) args += ',';
        args += fragment_map(batch->fragments[i]);
      }
      coverage_phases_.push_back("map " + std::to_string(batch->fragments.size()));
      return turn_reply({{"call_map_" + std::to_string(coverage.fragment_digests.size()),
                          "submit_fragment_maps", args + "]}"}});
    }
    if (const auto* units = std::get_if<core::CoverageFinalizeUnits>(&action)) {
      std::string args = R"({"results":[)";
      for (std::size_t i = 0; i < units->units.size(); ++i) {
        const core::CoverageUnitWork& unit = units->units[i];
        std::string ids;
        bool relevant = false;
        for (const core::StoredFragmentDigest& d : coverage.fragment_digests) {
          const core::JsonObject& map = d.map.as_object();
          if (map.find("resourceId")->as_string() != unit.resource_id ||
              map.find("unitId")->as_string() != unit.unit_id) {
            continue;
          }
          if (!ids.empty()) ids += ',';
          ids += '"' + d.digest_id + '"';
          relevant = relevant || map.find("relevance")->as_string() == "relevant";
        }
        if (i > 0) args += ',';
        args += R"({"resourceId":")" + unit.resource_id + R"(","unitId":")" + unit.unit_id +
                R"(","status":")" + (relevant ? "relevant" : "no_match") + R"(","summary":")" +
                (relevant ? "Names the launch month." : "Nothing on it.") +
                R"(","fragmentDigestIds":[)" + ids + "]}";
      }
      coverage_phases_.push_back("finalize " + std::to_string(units->units.size()));
      return turn_reply({{"call_units_" + std::to_string(coverage.unit_digests.size()),
                          "finalize_coverage_units", args + "]}"}});
    }
    coverage_phases_.push_back("answer");
    std::string cited;
    for (const core::StoredFragmentDigest& d : coverage.fragment_digests) {
      if (d.map.as_object().find("relevance")->as_string() == "relevant") cited = d.digest_id;
    }
    return turn_reply({{"call_answer", "submit_answer",
                        R"({"answer":"The launch is in May.","citations":[{"fragmentDigestId":")" +
                            cited + R"("}]})"}});
  }

  RunKind kind_;
  core::FakeClock clock_;
  storage::DocumentRepository repository_;
  RunnerContext context_;
  core::Document document_;
  std::optional<storage::SourceFile> source_;
  std::optional<core::ResourceSelection> selection_;
  std::optional<core::ResourceWorkspace> workspace_;
  EndToEndModel model_;
  CrashingSink sink_;
  std::string run_id_;
  core::DocumentAgentToolState first_tool_state_;
  bool crash_before_finalization_ = false;
  std::vector<std::string> coverage_phases_;
};

}  // namespace orbel::desktop::agent::testing
