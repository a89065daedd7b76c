// Answer finalisation of resource-workspace answer runs: the evidence held to the frozen
// fragments, the model-call counts, the coverage ledger of coverage-first runs, the replay, and
// which failures end a finalizing run.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/coverage/coverage_digests_internal.hpp"
#include "agent/finalization/finalization_test_support.hpp"
#include "agent/tools/resource_reader_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "orbel/core/agent/coverage_ledger.hpp"
#include "orbel/core/agent/coverage_ledger_rules.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/resource_workspace.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/wire/tool_arguments.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"
#include "orbel/storage/tasks/run_resources.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"

namespace orbel::desktop::agent::testing {
namespace {

using core::AgentRunState;
using core::ResourceRetrievalPolicy;

constexpr const char* kQuestion = "张三同意了吗？";
constexpr std::uint64_t kDraftLimit = 1'048'576;

// Task t1 asks a question about document d1 (two paragraphs, the first opening with a
// three-byte character); run-1 answers it over the frozen workspace of d1.
class AnswerRun {
 public:
  AnswerRun(storage::DocumentRepository& repository, core::FakeClock& clock,
            ResourceRetrievalPolicy policy)
      : repository_(repository), clock_(clock) {
    d1_ = store_paragraph_document(repository_, clock_, "d1", repository_.default_workspace_id(),
                                   {"张三同意这个计划", "The plan starts in May."});
    core::TaskRecord task;
    task.task_id = "t1";
    task.workspace_id = repository_.default_workspace_id();
    task.primary_document_id = "d1";
    task.scope.task_id = "t1";
    task.scope.instruction = kQuestion;
    task.scope.level = core::ScopeLevel::Document;
    task.scope.read_scope.note_ids = {"d1"};
    for (const core::Block& b : d1_.blocks) {
      task.scope.read_scope.block_ids.push_back(b.id);
      task.scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    task.scope.read_scope.frozen_documents = {{"d1", d1_.revision}};
    task.scope.read_scope.frozen_at = clock_.now();
    task.scope_hash = core::task_scope_hash(task.scope);
    task.entry_point = core::TaskEntryPoint::Document;
    task.execution_mode = core::TaskExecutionMode::DocumentLoopV1;
    task.task_purpose = core::TaskPurpose::Conversation;
    task.created_at = task.updated_at = clock_.now();
    scope_ = task.scope;
    must(storage::create_task(
        repository_, task,
        core::TaskMessage{"m1", "t1", 0, core::TaskMessageRole::User, kQuestion, clock_.now()}));
    const bool coverage = policy == ResourceRetrievalPolicy::CoverageFirst;
    std::optional<core::CoverageSchemaRef> schema;
    if (coverage) schema = core::CoverageSchemaRef{core::CoverageSchemaId::DocumentQaV1, 1};
    selection_ = must(core::build_resource_selection(scope_, "d1", policy, schema, {}));
    must(storage::insert_task_resource_selection(
        repository_.connection(),
        storage::ResourceTaskSubject{task.task_id, task.execution_mode, scope_, task.scope_hash},
        selection_, "2023-11-14T22:13:20Z"));
    auto reader = load_frozen_resource_context(repository_, "t1", selection_, nullptr);
    if (!reader) throw std::runtime_error("frozen resources: " + reader.error().detail);
    workspace_ = reader->frozen_resources();
    if (coverage)
      ledger_ = must(core::new_question_coverage_ledger(workspace_, selection_, kQuestion));
    auto tools = document_agent_tool_set(scope_, selection_, false);
    if (!tools) throw std::runtime_error("tool set");
    tools_ = std::move(*tools);
    begun_ = must(storage::begin_agent_run(
        repository_, "t1", "run-1", tools_, core::kDocumentAgentHardLimits,
        core::JsonValue(core::JsonObject{}),
        storage::RunResources{selection_, workspace_, coverage ? &*ledger_ : nullptr}));
    auto state =
        core::build_document_agent_tool_state("t1", scope_, d1_, kDraftLimit, clock_.now());
    if (!state) throw std::runtime_error(std::string(state.error()));
    runtime_ = opening(*state);
    runtime_.resource_selection_hash = selection_.selection_hash;
    runtime_.resource_manifest_hash = workspace_.manifest.manifest_hash;
    if (coverage) {
      runtime_.coverage_ledger_hash = ledger_->ledger_hash;
      runtime_.coverage_runtime = core::CoverageRuntimeCheckpoint{3, 5, 4, {}, {}, {}};
    }
  }

  // The first fragment of d1 as frozen.
  const core::ResourceFragment& fragment() const {
    return workspace_.contents.at(0).units.at(0).fragments.at(0);
  }
  core::DocumentAgentAnswerCitation cite(std::uint64_t start, std::uint64_t end) const {
    const core::ResourceContent& content = workspace_.contents.at(0);
    return {content.resource_id,
            content.units.at(0).unit_id,
            fragment().fragment_id,
            fragment().fragment_hash,
            start,
            end};
  }

  // The submit_answer call citing `citations` (as the model writes them), decoded as the loop
  // decodes it.
  std::pair<core::DocumentAgentModelToolCall, core::SubmitAnswerAction> answer_call(
      core::JsonArray citations) const {
    core::DocumentAgentModelToolCall call;
    call.id = "call-answer";
    call.name = "submit_answer";
    call.arguments = core::JsonValue(
        core::JsonObject{{"answer", "Yes, he agreed."}, {"citations", core::JsonValue(citations)}});
    call.argument_hash = core::tool_call_argument_hash(call.arguments);
    auto decoded = core::parse_tool_call_arguments(tools_, call.name, call.arguments);
    if (!decoded) throw std::runtime_error("submit_answer does not decode");
    const auto& arguments = std::get<core::SubmitAnswerArguments>(*decoded);
    return {call, core::SubmitAnswerAction{arguments.answer, arguments.citations}};
  }

  storage::DocumentRepository& repository_;
  core::FakeClock& clock_;
  core::Document d1_;
  core::TaskScope scope_;
  core::ResourceSelection selection_;
  core::ResourceWorkspace workspace_;
  std::optional<core::CoverageLedger> ledger_;
  std::vector<std::string> tools_;
  storage::StoredAgentRun begun_;
  core::DocumentAgentRuntimeCheckpoint runtime_;
};

class AnswerFinalizationTest : public FinalizationFixture {
 protected:
  // The world of the test; the first call decides its retrieval policy.
  AnswerRun& world(ResourceRetrievalPolicy policy = ResourceRetrievalPolicy::SearchFirst) {
    if (!world_) world_.emplace(repository_, clock_, policy);
    return *world_;
  }

  // Drives run-1 to finalizing on an answer citing `citations` (model form), from the
  // checkpoint `runtime` (the world's own by default).
  void answer_with(core::JsonArray citations,
                   std::optional<core::DocumentAgentRuntimeCheckpoint> runtime = std::nullopt) {
    AnswerRun& w = world();
    auto [call, action] = w.answer_call(citations);
    const std::string result = R"({"ok":true,"result":{"citationCount":)" +
                               std::to_string(citations.size()) + R"(,"status":"answer_ready"}})";
    drive_to_finalizing(w.begun_, runtime ? *runtime : w.runtime_, call, result, action);
  }

  // The same with full citations.
  void answer(const std::vector<core::DocumentAgentAnswerCitation>& citations) {
    core::JsonArray list;
    for (const auto& c : citations) {
      list.push_back(
          core::JsonValue(core::JsonObject{{"byteEnd", c.byte_end},
                                           {"byteStart", c.byte_start},
                                           {"expectedFragmentHash", c.expected_fragment_hash},
                                           {"fragmentId", c.fragment_id},
                                           {"resourceId", c.resource_id},
                                           {"unitId", c.unit_id}}));
    }
    answer_with(std::move(list));
  }

  std::optional<AnswerRun> world_;
};

TEST_F(AnswerFinalizationTest, SearchFirstAnswerIsStoredWithItsEvidenceAndReplayed) {
  AnswerRun& w = world();
  const std::uint64_t length = w.fragment().text.size();
  // Two ranges of one fragment (the reader refuses a fragment named twice in one read), the
  // second ending exactly at the end of its text.
  const std::vector<core::DocumentAgentAnswerCitation> cited{w.cite(0, 6), w.cite(3, length)};
  answer(cited);

  auto first = finalize_document_agent_answer(context_, "run-1");
  ASSERT_EQ(outcome(first), "ok") << first.error().detail;
  EXPECT_EQ(first->run.run.state, AgentRunState::CompletedNoChange);
  ASSERT_TRUE(first->detail.document_answer);
  const storage::DocumentAgentAnswerResult& stored = *first->detail.document_answer;
  EXPECT_EQ(stored.citations, cited);
  EXPECT_EQ(stored.coverage, std::nullopt);
  // No coverage runtime: both counts are the run's model turns.
  EXPECT_EQ(stored.planned_model_calls, 1u);
  EXPECT_EQ(stored.actual_model_calls, 1u);
  EXPECT_EQ(first->detail.messages.back().content, "Yes, he agreed.");
  EXPECT_EQ(task_row().status, core::TaskState::Paused);

  const std::int64_t events = count("SELECT count(*) FROM task_run_events");
  clock_.advance(5'000'000'000);
  auto replay = finalize_document_agent_answer(context_, "run-1");
  ASSERT_EQ(outcome(replay), "ok") << replay.error().detail;
  EXPECT_EQ(replay->detail, first->detail);
  EXPECT_EQ(count("SELECT count(*) FROM task_run_events"), events);
}

TEST_F(AnswerFinalizationTest, AnswerWithoutCitationsIsStored) {
  answer({});
  auto finalized = finalize_document_agent_answer(context_, "run-1");
  ASSERT_EQ(outcome(finalized), "ok") << finalized.error().detail;
  EXPECT_TRUE(finalized->detail.document_answer->citations.empty());
}

struct EvidenceCase {
  std::string name;
  // Changes the valid citation (0, 6) of the first fragment.
  std::function<void(core::DocumentAgentAnswerCitation&, const AnswerRun&)> change;
};

void PrintTo(const EvidenceCase& c, std::ostream* os) { *os << c.name; }

class BadEvidenceTest : public AnswerFinalizationTest,
                        public ::testing::WithParamInterface<EvidenceCase> {};

TEST_P(BadEvidenceTest, FailsTheFinalizingRun) {
  AnswerRun& w = world();
  ASSERT_EQ(w.fragment().text.substr(0, 6), "张三");
  core::DocumentAgentAnswerCitation bad = w.cite(0, 6);
  GetParam().change(bad, w);
  answer({w.cite(0, 3), bad});
  auto finalized = finalize_document_agent_answer(context_, "run-1");
  EXPECT_EQ(outcome(finalized), "InvalidToolCall") << finalized.error().detail;
  EXPECT_EQ(run_row().run.state, AgentRunState::Failed);
  EXPECT_NE(task_row().last_error, std::optional<std::string>("DOCUMENT_AGENT_RESOURCE_STALE"));
  EXPECT_FALSE(must(storage::get_task_detail(repository_, "t1")).document_answer);
}

INSTANTIATE_TEST_SUITE_P(
    Citations, BadEvidenceTest,
    ::testing::Values(
        EvidenceCase{"StartInsideACharacter", [](auto& c, const AnswerRun&) { c.byte_start = 1; }},
        EvidenceCase{"EndInsideACharacter", [](auto& c, const AnswerRun&) { c.byte_end = 5; }},
        EvidenceCase{
            "EndBeyondTheText",
            [](auto& c, const AnswerRun& w) { c.byte_end = w.fragment().text.size() + 1; }},
        EvidenceCase{"OtherFragmentHash",
                     [](auto& c, const AnswerRun&) {
                       c.expected_fragment_hash = "sha256:" + std::string(64, '0');
                     }},
        EvidenceCase{"UnknownFragment", [](auto& c, const AnswerRun&) { c.fragment_id += "9"; }}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(AnswerFinalizationTest, StaleResourcesEndTheFinalizingRun) {
  answer({world().cite(0, 6)});
  execute("UPDATE documents SET revision = revision + 1 WHERE id = 'd1'");
  EXPECT_EQ(outcome(finalize_document_agent_answer(context_, "run-1")), "ResourceStale");
  EXPECT_EQ(run_row().run.state, AgentRunState::Failed);
  EXPECT_EQ(task_row().last_error, std::optional<std::string>("DOCUMENT_AGENT_RESOURCE_STALE"));
}

TEST_F(AnswerFinalizationTest, ProposalFinalisationRefusesAnAnswerAndLeavesTheRun) {
  answer({});
  EXPECT_EQ(outcome(finalize_document_agent_run(context_, "run-1")), "RuntimeInvariant");
  EXPECT_EQ(run_row().run.state, AgentRunState::Finalizing);
}

TEST_F(AnswerFinalizationTest, CoverageFirstAnswerNeedsACompleteLedger) {
  // The ledger as the run began: no fragment mapped yet.
  world(ResourceRetrievalPolicy::CoverageFirst);
  answer({});
  auto finalized = finalize_document_agent_answer(context_, "run-1");
  EXPECT_EQ(outcome(finalized), "ContractMismatch") << finalized.error().detail;
  EXPECT_EQ(run_row().run.state, AgentRunState::Finalizing);
  EXPECT_EQ(task_row().status, core::TaskState::Running);
}

TEST_F(AnswerFinalizationTest, CoverageFirstAnswerCarriesItsCoverageAndAllModelCalls) {
  AnswerRun& w = world(ResourceRetrievalPolicy::CoverageFirst);
  core::DocumentAgentRuntimeCheckpoint runtime = w.runtime_;
  const auto record = [&](core::CoverageScheduleAction action,
                          const core::DocumentAgentToolArguments& call) {
    runtime.coverage_runtime->scheduled = core::ScheduledCoveragePhase{1, std::move(action)};
    auto update = record_coverage_digests(repository_, w.begun_.run, runtime, call);
    ASSERT_TRUE(update) << update.error().detail;
    ASSERT_TRUE(*update);
    must(storage::update_run_coverage_ledger(
        repository_.connection(), "run-1", (*update)->workspace, (*update)->selection,
        (*update)->loaded_ledger_hash, (*update)->ledger, "2023-11-14T22:13:21Z"));
  };
  // Every fragment mapped (the first one relevant, its evidence the name), every unit finalised.
  const core::ResourceContent& content = w.workspace_.contents.at(0);
  core::FinalizeCoverageUnitsArguments units;
  core::CoverageFinalizeUnits finalize;
  for (const core::ResourceUnit& unit : content.units) {
    core::CoverageMapBatch batch;
    core::SubmitFragmentMapsArguments maps;
    for (const core::ResourceFragment& f : unit.fragments) {
      batch.fragments.push_back(
          {content.resource_id, unit.unit_id, f.fragment_id, f.fragment_hash, 100});
      core::DocumentQaFragmentMap map;
      map.resource_id = content.resource_id;
      map.unit_id = unit.unit_id;
      map.fragment_id = f.fragment_id;
      map.expected_fragment_hash = f.fragment_hash;
      map.relevance = core::DocumentQaRelevance::NoMatch;
      if (f.fragment_id == w.fragment().fragment_id) {
        map.relevance = core::DocumentQaRelevance::Relevant;
        map.claims = {"张三同意"};
        map.evidence = {{0, 6}};
      }
      maps.results.push_back(std::move(map));
    }
    ASSERT_NO_FATAL_FAILURE(record(batch, maps));
    std::vector<std::string> ids;
    for (const auto& d : runtime.coverage_runtime->fragment_digests) {
      if (*d.map.if_object()->find("unitId")->if_string() == unit.unit_id) {
        ids.push_back(d.digest_id);
      }
    }
    const bool first = &unit == &content.units.front();
    units.results.push_back(
        {content.resource_id, unit.unit_id,
         first ? core::DocumentQaUnitStatus::Relevant : core::DocumentQaUnitStatus::NoMatch,
         first ? "张三同意" : "无关", ids});
    finalize.units.push_back({content.resource_id, unit.unit_id});
  }
  ASSERT_NO_FATAL_FAILURE(record(finalize, units));
  runtime.coverage_runtime->scheduled =
      core::ScheduledCoveragePhase{1, core::CoverageSubmitAnswer{}};
  const std::string digest = runtime.coverage_runtime->fragment_digests.front().digest_id;
  answer_with({core::JsonValue(core::JsonObject{{"fragmentDigestId", digest}})}, runtime);

  auto finalized = finalize_document_agent_answer(context_, "run-1");
  ASSERT_EQ(outcome(finalized), "ok") << finalized.error().detail;
  const storage::DocumentAgentAnswerResult& stored = *finalized->detail.document_answer;
  // The digest citation stands for its map's evidence range.
  EXPECT_EQ(stored.citations, std::vector<core::DocumentAgentAnswerCitation>{w.cite(0, 6)});
  ASSERT_TRUE(stored.coverage);
  EXPECT_EQ(stored.coverage->manifest_hash, w.workspace_.manifest.manifest_hash);
  EXPECT_EQ(stored.coverage->selection_hash, w.selection_.selection_hash);
  EXPECT_EQ(stored.coverage->covered_units, content.units.size());
  EXPECT_EQ(stored.coverage->total_units, content.units.size());
  EXPECT_GE(stored.coverage->total_fragments, 1u);
  EXPECT_EQ(stored.coverage->covered_fragments, stored.coverage->total_fragments);
  EXPECT_EQ(stored.coverage->failed_entries + stored.coverage->skipped_entries, 0u);
  // Planned from the runtime; actual adds the earlier runs' calls to this run's one turn.
  EXPECT_EQ(stored.planned_model_calls, 3u);
  EXPECT_EQ(stored.actual_model_calls, 5u);
}

}  // namespace
}  // namespace orbel::desktop::agent::testing
