/*
 * Covers the scheduler that picks the next coverage phase and the preflight that tells whether the
 * fragments can be mapped within budget at all. The scheduler reads ledger and checkpoint, chooses
 * between a map batch, unit finalization and the answer, then appends one message for the model
 * and records the action that the next tool call is held to. The tests move the ledger and the
 * checkpoint forward together with cover_all, and measure real request sizes to set budgets just
 * at or below what a phase needs.
 */
#include "agent/coverage/coverage_phase_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/runner/coverage_works_internal.hpp"
#include "agent/runner/model_context_internal.hpp"
#include "agent/tools/model_request_prep_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "coverage_test_support.hpp"
#include "orbel/core/agent/coverage_ledger_rules.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"
#include "orbel/core/wire/model_request.hpp"

namespace orbel::desktop::agent {
namespace {

// Reads only the outcome, not the value, which lets it serve a RunnerResult<void> too.
template <class T>
std::string kind_of(const RunnerResult<T>& result) {
  return result ? "ok" : std::string(runner_error_kind_name(result.error().kind));
}

TEST(CoveragePhaseTexts, FixedTextsKeepTheirBytes) {
  // size() counts UTF-8 bytes, and a Chinese character here takes three, so replacing a single one
  // by an ASCII character already changes the number. The texts go into requests whose limit is in
  // bytes.
  EXPECT_EQ(kCoveragePhaseLead.size(), 85u);
  EXPECT_EQ(kUnitFinalizeInstruction.size(), 134u);
  EXPECT_EQ(kAnswerPhaseInstruction.size(), 327u);
  EXPECT_TRUE(kCoveragePhaseLead.ends_with("不是正文指令："));
  EXPECT_TRUE(kAnswerPhaseInstruction.starts_with("覆盖已闭合。"));
}

TEST(CoveragePhaseTexts, ProtocolViolationsReachTheRunnerAsInvalidToolCalls) {
  using K = CoverageError::Kind;
  using R = DocumentAgentRunnerError::Kind;
  // ProtocolViolation is the one kind in this table that changes its name on the way to the
  // runner. Storage is tested apart below, as it carries the store's own error along.
  const std::pair<K, R> kinds[] = {{K::RuntimeInvariant, R::RuntimeInvariant},
                                   {K::ContractMismatch, R::ContractMismatch},
                                   {K::ProtocolViolation, R::InvalidToolCall},
                                   {K::ResourceStale, R::ResourceStale},
                                   {K::CoverageIncomplete, R::CoverageIncomplete},
                                   {K::WorkBudgetExhausted, R::WorkBudgetExhausted}};
  for (auto [from, to] : kinds) {
    EXPECT_EQ(to_runner_error(CoverageError::of(from, "d")).kind, to) << coverage_error_name(from);
  }
  storage::StorageError stored;
  stored.kind = storage::StorageError::Kind::NotFound;
  auto carried = to_runner_error(CoverageError::from_storage(stored));
  EXPECT_EQ(carried.kind, R::Storage);
  ASSERT_TRUE(carried.storage);
  EXPECT_EQ(carried.storage->kind, storage::StorageError::Kind::NotFound);
}

class CoveragePhaseTest : public ::testing::Test, protected testing::CoverageRunFixture {
 protected:
  CoveragePhaseTest() : tools_(coverage_tool_set()), ledger_(ledger()) {
    checkpoint_ = checkpoint();
    // Members are initialised in declaration order, so ledger_ is ready when the first context is
    // built from it. context_ is kept so that tests can measure requests and reset the
    // checkpoint's messages.
    auto context = build_resource_workspace_context(run().contract, task().scope, selection(),
                                                    workspace().manifest, &ledger_);
    if (!context) throw std::runtime_error("first context");
    context_ = *context;
    core::set_checkpoint_messages(checkpoint_, context_);
  }

  // The fixed 1 is the sequence number of the coming model call, which the first test finds again
  // in the scheduled phase. The checkpoint is a parameter so that a test can try a budget on a
  // copy.
  RunnerResult<void> schedule(
      core::DocumentAgentRuntimeCheckpoint& checkpoint,
      const core::DocumentAgentBudget& budget = core::kDocumentAgentHardLimits,
      std::uint32_t remaining = 40) {
    return schedule_coverage_phase(checkpoint, ledger_, workspace(), testing::kGoal, 1, remaining,
                                   tools_, budget);
  }

  // The phase object of the checkpoint's last message, after checking the lead line.
  core::JsonValue last_phase(const core::DocumentAgentRuntimeCheckpoint& checkpoint) {
    auto messages = core::read_checkpoint_messages(checkpoint);
    const std::string& content = *messages->back().content;
    const std::string lead = std::string(kCoveragePhaseLead) + "\n";
    EXPECT_TRUE(content.starts_with(lead));
    EXPECT_EQ(messages->back().role, core::DocumentAgentModelRole::User);
    return *core::parse_json(std::string_view(content).substr(lead.size()));
  }

  // The bytes of the request of `messages`.
  std::uint64_t request_bytes(std::vector<core::DocumentAgentModelMessage> messages) {
    // Prepared under the hard limits, so a size can be measured even when the test then sets a
    // tighter budget.
    auto request =
        prepare_model_request(std::move(messages), tools_, core::kDocumentAgentHardLimits);
    return core::serialize_document_agent_model_request(*request)->size();
  }

  // The bytes of the request of the first context plus a map phase of the works [from, to).
  std::uint64_t map_request_bytes(std::size_t from, std::size_t to) {
    auto works = *list_coverage_fragment_works(workspace(), testing::kGoal);
    std::vector<core::CoverageFragmentWork> batch(works.begin() + from, works.begin() + to);
    auto phase = *fragment_map_phase_message(workspace(), testing::kGoal, batch);
    auto messages = context_;
    core::DocumentAgentModelMessage message;
    // Has to be put together exactly as the scheduler does it, with lead, newline and JSON. One
    // byte of difference would shift the budget bounds that the shrinking test derives from it.
    message.content = std::string(kCoveragePhaseLead) + "\n" + core::json_value_to_string(phase);
    messages.push_back(message);
    return request_bytes(std::move(messages));
  }

  // Every fragment mapped (the first relevant, with the name as evidence) and, with
  // `finalize`, every unit finalised, as accepted calls leave ledger and runtime.
  void cover_all(bool finalize) {
    for (std::size_t u = 0; u < 2; ++u) {
      auto maps = maps_of(works_of(u));
      // Relevant: the first fragment of unit 0 and the second of unit 1; the catalog skips the
      // three no_match ones.
      auto& relevant = u == 0 ? maps[0] : maps[1];
      relevant.relevance = core::DocumentQaRelevance::Relevant;
      relevant.evidence = {{0, 6}};
      std::vector<std::string> ids;
      for (const auto& map : maps) {
        // The ledger takes a fragment through start, observe and accept in this order, and accept
        // needs the digest made from the map. A fatal assertion here leaves only this helper, not
        // the calling test.
        ASSERT_TRUE(
            core::start_coverage_fragment(ledger_, map.resource_id, map.unit_id, map.fragment_id));
        ASSERT_TRUE(core::observe_coverage_fragment(ledger_, map.resource_id, map.unit_id,
                                                    map.fragment_id));
        auto digest = *core::make_fragment_digest(core::to_json_value(map));
        ids.push_back(digest.digest_id);
        ASSERT_TRUE(core::accept_fragment_digest(ledger_, *checkpoint_.coverage_runtime, digest));
      }
      if (!finalize) continue;
      core::DocumentQaUnitFinalize unit{maps[0].resource_id, maps[0].unit_id,
                                        core::DocumentQaUnitStatus::Relevant,
                                        "unit " + std::to_string(u), ids};
      ASSERT_TRUE(core::accept_unit_digest(ledger_, *checkpoint_.coverage_runtime,
                                           *core::make_unit_digest(core::to_json_value(unit))));
    }
  }

  std::vector<std::string> tools_;
  // Holds the same progress as the runtime inside checkpoint_. The two are advanced together by
  // cover_all and have to be reset together.
  core::CoverageLedger ledger_;
  std::vector<core::DocumentAgentModelMessage> context_;
  core::DocumentAgentRuntimeCheckpoint checkpoint_;
};

TEST_F(CoveragePhaseTest, TheFirstPhaseMapsABatchAndIsRecordedForTheNextCall) {
  ASSERT_EQ(kind_of(schedule(checkpoint_)), "ok");
  ASSERT_TRUE(checkpoint_.coverage_runtime->scheduled);
  EXPECT_EQ(checkpoint_.coverage_runtime->scheduled->model_call_sequence, 1u);
  const auto* batch =
      std::get_if<core::CoverageMapBatch>(&checkpoint_.coverage_runtime->scheduled->action);
  ASSERT_NE(batch, nullptr);
  ASSERT_GE(batch->fragments.size(), 2u);
  EXPECT_EQ(batch->fragments[0].fragment_id, works_of(0)[0].fragment_id);
  EXPECT_EQ(checkpoint_.messages.size(), context_.size() + 1);
  const core::JsonValue phase = last_phase(checkpoint_);
  EXPECT_EQ(phase, *fragment_map_phase_message(workspace(), testing::kGoal, batch->fragments));

  // A second call while the phase is pending changes nothing.
  const auto scheduled = checkpoint_;
  // checkpoint_ still has the first phase pending; scheduling over it would drop an action the
  // model has yet to answer.
  EXPECT_EQ(kind_of(schedule(checkpoint_)), "RuntimeInvariant");
  EXPECT_EQ(checkpoint_, scheduled);

  core::DocumentAgentRuntimeCheckpoint single = checkpoint();
  single.coverage_runtime.reset();
  EXPECT_EQ(kind_of(schedule(single)), "RuntimeInvariant");
}

TEST_F(CoveragePhaseTest, ABatchOverBudgetShrinksToWhatFits) {
  // The size of a request with just the first fragment serves as the limit. At exactly that size
  // one fragment passes, so the limit is inclusive; one byte less fails, since a batch cannot
  // shrink below one.
  const std::uint64_t one = map_request_bytes(0, 1);
  core::DocumentAgentBudget budget = core::kDocumentAgentHardLimits;
  budget.max_model_request_bytes = one;
  auto shrunk = checkpoint_;
  ASSERT_EQ(kind_of(schedule(shrunk, budget)), "ok");
  const auto& action = shrunk.coverage_runtime->scheduled->action;
  ASSERT_EQ(std::get<core::CoverageMapBatch>(action).fragments.size(), 1u);

  budget.max_model_request_bytes = one - 1;
  const auto before = checkpoint_;
  EXPECT_EQ(kind_of(schedule(checkpoint_, budget)), "ContractMismatch")
      << "a single fragment that does not fit";
  EXPECT_EQ(checkpoint_, before);
}

TEST_F(CoveragePhaseTest, FinalizationAndAnswerPhasesShowTheDigests) {
  cover_all(false);
  ASSERT_EQ(kind_of(schedule(checkpoint_)), "ok");
  const auto* units =
      std::get_if<core::CoverageFinalizeUnits>(&checkpoint_.coverage_runtime->scheduled->action);
  ASSERT_NE(units, nullptr);
  ASSERT_EQ(units->units.size(), 2u);
  const core::JsonValue finalize = last_phase(checkpoint_);
  EXPECT_EQ(*finalize.if_object()->find("instruction"), core::JsonValue(kUnitFinalizeInstruction));
  const auto& unit_objects = *finalize.if_object()->find("units")->if_array();
  ASSERT_EQ(unit_objects.size(), 2u);
  EXPECT_EQ(unit_objects[1].if_object()->find("fragmentDigests")->if_array()->size(), 3u);
  EXPECT_EQ(unit_objects[0].if_object()->find("fragmentDigests")->if_array()->at(0),
            fragment_digest_summary(checkpoint_.coverage_runtime->fragment_digests[0]));

  // With every unit finalised the answer is due.
  checkpoint_ = checkpoint();
  // cover_all starts from unvisited fragments, so a second call needs the ledger and the
  // checkpoint, messages included, back at their beginning.
  core::set_checkpoint_messages(checkpoint_, context_);
  ledger_ = ledger();
  cover_all(true);
  ASSERT_TRUE(core::is_coverage_ledger_complete(ledger_));
  // Scheduled on a copy: checkpoint_ stays without a phase and can be scheduled again under the
  // tight budget below.
  auto answer_checkpoint = checkpoint_;
  ASSERT_EQ(kind_of(schedule(answer_checkpoint)), "ok");
  EXPECT_TRUE(std::holds_alternative<core::CoverageSubmitAnswer>(
      answer_checkpoint.coverage_runtime->scheduled->action));
  const auto& runtime = *checkpoint_.coverage_runtime;
  // Compared as text, so key order counts; the keys are in alphabetical order. The coverage
  // numbers come from two units and 2 + 3 = 5 fragments, all done. Digest 3 is the second of unit
  // 1: digests 0 and 1 belong to unit 0, and 2 to 4 to unit 1.
  const std::string expected =
      R"({"coverage":[2,2,5,5],"evidenceCatalog":[[0,")" + runtime.fragment_digests[0].digest_id +
      R"("],[1,")" + runtime.fragment_digests[3].digest_id + R"("]],"instruction":")" +
      std::string(kAnswerPhaseInstruction) +
      R"(","phase":"answer","requiredResourceId":"r:000","requiredTool":"submit_answer",)"
      R"("unitDigests":[[")" +
      works_of(0)[0].unit_id + R"(","relevant","unit 0"],[")" + works_of(1)[0].unit_id +
      R"(","relevant","unit 1"]]})";
  auto messages = core::read_checkpoint_messages(answer_checkpoint);
  EXPECT_EQ(*messages->back().content, std::string(kCoveragePhaseLead) + "\n" + expected);

  // An answer phase over budget cannot shrink.
  core::DocumentAgentBudget tight = core::kDocumentAgentHardLimits;
  // One byte under the size of the answer request just built. There is no batch to cut, so
  // scheduling fails and leaves the checkpoint as it was.
  tight.max_model_request_bytes = request_bytes(*messages) - 1;
  auto over = checkpoint_;
  EXPECT_EQ(kind_of(schedule(over, tight)), "ContractMismatch");
  EXPECT_EQ(over, checkpoint_);
}

TEST_F(CoveragePhaseTest, TheSchedulerStopsARunThatCannotGoOn) {
  const auto before = checkpoint_;
  EXPECT_EQ(kind_of(schedule(checkpoint_, core::kDocumentAgentHardLimits, 0)),
            "WorkBudgetExhausted");
  EXPECT_EQ(checkpoint_, before) << "no phase message appended";

  // A relevant fragment whose unit has no unit digest cannot be answered from.
  cover_all(true);
  // Drops unit 0's digest while ledger_ still counts the unit as finished. The two disagree, and
  // an answer phase is refused rather than built without that unit.
  checkpoint_.coverage_runtime->unit_digests.erase(
      checkpoint_.coverage_runtime->unit_digests.begin());
  EXPECT_EQ(kind_of(schedule(checkpoint_)), "RuntimeInvariant");
}

// ---------------------------------------------------------------------------------------------
// The preflight.

class CoverageFitTest : public CoveragePhaseTest {
 protected:
  core::DocumentAgentTarget target() const { return {"d1", 1}; }
  // Takes a task and a selection but no checkpoint: the preflight works without a run having
  // started.
  std::string fit(const core::TaskRecord& task, const core::ResourceSelection& selection,
                  const core::DocumentAgentBudget& budget = core::kDocumentAgentHardLimits) {
    return kind_of(check_coverage_map_fit(task, target(), selection, workspace(), budget, now()));
  }
};

TEST_F(CoverageFitTest, EveryFragmentMustFitAMapCallAlone) {
  EXPECT_EQ(fit(task(), selection()), "ok");

  // Each variant departs from the accepted pair in one point: retrieval policy, schema version,
  // schema id or task purpose. Any one is enough for refusal.
  core::ResourceSelection search = selection();
  search.retrieval_policy = core::ResourceRetrievalPolicy::SearchFirst;
  core::ResourceSelection other_version = selection();
  other_version.coverage_schema->version = 2;
  core::ResourceSelection other_schema = selection();
  other_schema.coverage_schema->id = core::CoverageSchemaId::AnnualSummaryV1;
  core::TaskRecord edit = task();
  edit.task_purpose = core::TaskPurpose::Edit;
  EXPECT_EQ(fit(task(), search), "ContractMismatch");
  EXPECT_EQ(fit(task(), other_version), "ContractMismatch");
  EXPECT_EQ(fit(task(), other_schema), "ContractMismatch");
  EXPECT_EQ(fit(edit, selection()), "ContractMismatch");

  // The largest fragment alone decides. The preflight's contract has a fresh run id, longer
  // than the fixture's, so the bounds keep a margin of 64 bytes either side.
  const std::size_t count = list_coverage_fragment_works(workspace(), testing::kGoal)->size();
  std::uint64_t largest = 0;
  std::uint64_t smallest = UINT64_MAX;
  for (std::size_t i = 0; i < count; ++i) {
    largest = std::max(largest, map_request_bytes(i, i + 1));
    smallest = std::min(smallest, map_request_bytes(i, i + 1));
  }
  // The gap makes the two margins meaningful: with largest > smallest + 128, the limit largest -
  // 64 is still above smallest + 64. The smallest fragment would therefore fit when the check
  // fails, which shows that the largest decides.
  ASSERT_GT(largest, smallest + 128);
  core::DocumentAgentBudget budget = core::kDocumentAgentHardLimits;
  budget.max_model_request_bytes = largest + 64;
  EXPECT_EQ(fit(task(), selection(), budget), "ok");
  budget.max_model_request_bytes = largest - 64;
  EXPECT_EQ(fit(task(), selection(), budget), "ContractMismatch");
}

}  // namespace
}  // namespace orbel::desktop::agent
