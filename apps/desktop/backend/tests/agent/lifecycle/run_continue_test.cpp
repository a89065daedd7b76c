/*
 * Checks how continue_document_loop_run turns a coverage answer run that has used up its budget
 * into a new run of the next attempt, and which runs it refuses. exhausted_coverage_run prepares
 * the old run for three of the tests, with recognizable work in its checkpoint; the refusal table
 * sets up its own runs. The tests look at both sides: what the new run takes over, and that the
 * old run or the task is left as expected.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "agent/lifecycle/lifecycle_test_support.hpp"
#include "agent/runner/model_context_internal.hpp"
#include "agent/runner/run_continue_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "orbel/core/agent/coverage_runtime.hpp"

namespace orbel::desktop::agent {
namespace {

using core::AgentRunState;
using core::ResourceRetrievalPolicy;
using testing::LifecycleWorld;

// Seeds the checkpoint with a prior call count, a digest and an old message, completes one model
// call so the run has one turn of its own, then ends it through the budget path. Returns the id of
// the exhausted run.
std::string exhausted_coverage_run(LifecycleWorld& world, std::uint32_t prior) {
  world.add_task(testing::answer_task(ResourceRetrievalPolicy::CoverageFirst));
  const std::string run_id = world.start();
  const storage::StoredAgentRun stored = world.run(run_id);
  core::DocumentAgentRuntimeCheckpoint runtime = world.runtime(run_id);
  runtime.coverage_runtime->prior_model_calls = prior;
  // Ensures there is at least one digest, so comparing the old and new lists can't pass on two
  // empty ones.
  runtime.coverage_runtime->fragment_digests.push_back(
      *core::make_fragment_digest(core::JsonValue(core::JsonObject{{"relevance", "no_match"}})));
  auto messages = *core::read_checkpoint_messages(runtime);
  // A marker message: the new run must not contain this text.
  messages.push_back(
      {core::DocumentAgentModelRole::User, std::string("旧的对话"), {}, std::nullopt});
  core::set_checkpoint_messages(runtime, messages);
  // The seeded checkpoint has to be stored before the dispatch, because dispatch passes on
  // whatever payload storage holds.
  testing::must(storage::transition_agent_run(
      world.repository(), stored.run, storage::AgentRunEventType::CheckpointUpdated,
      core::JsonValue(), core::runtime_checkpoint_payload(runtime)));
  const core::PreparedModelCallIdentity identity = world.dispatch(run_id);
  // Dispatching changed the stored run, so the completion must start from a fresh read instead of
  // `stored`.
  const storage::StoredAgentRun dispatched = world.run(run_id);
  const storage::StoredAgentRun completed = testing::must(storage::transition_agent_run(
      world.repository(), dispatched.run, storage::AgentRunEventType::ModelCallCompleted,
      model_call_event_payload(identity), dispatched.checkpoint.payload));
  // Receives the seeded `runtime` held here, not one read back from storage.
  auto ended = exhaust_document_loop_budget(world.context(), completed, runtime);
  if (!ended) throw std::runtime_error("exhaust: " + ended.error().detail);
  return run_id;
}

TEST(RunContinue, WorkCarriesOverIntoAFreshRunOfTheNextAttempt) {
  LifecycleWorld world;
  const std::string old_id = exhausted_coverage_run(world, 30);
  // The old run, its runtime and its ledger are read before continuing, so the comparisons below
  // use the state the new run was made from.
  const storage::StoredAgentRun old_run = world.run(old_id);
  const core::DocumentAgentRuntimeCheckpoint old_runtime = world.runtime(old_id);
  const auto old_ledger = world.stored_ledger(old_id);

  const core::DocumentAgentBudget budget = core::kDocumentAgentHardLimits;
  auto continued = continue_document_loop_run(world.context(), old_id, budget);
  ASSERT_TRUE(continued) << continued.error().detail;
  const std::string& new_id = *continued;
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(new_id.size(), 36u);
  // Continuing doesn't reopen the old run; it stays exhausted and the work moves to another id.
  EXPECT_EQ(world.run(old_id).run.state, AgentRunState::BudgetExhausted);

  const storage::StoredAgentRun stored = world.run(new_id);
  const core::DocumentAgentRunContract& contract = stored.run.contract;
  EXPECT_EQ(stored.run.state, AgentRunState::ModelWaiting);
  EXPECT_EQ(contract.attempt, old_run.run.contract.attempt + 1);
  EXPECT_EQ(contract.budget, budget);
  EXPECT_EQ(contract.protocol_version, core::kDocumentLoopV1_2);
  EXPECT_EQ(contract.delivery_mode, core::DocumentAgentDeliveryMode::Answer);
  EXPECT_EQ(contract.available_tools, old_run.run.contract.available_tools);
  EXPECT_EQ(contract.target, old_run.run.contract.target);
  // The new run's last event links it to the run it continues.
  EXPECT_EQ(stored.events.back().payload,
            core::JsonValue(core::JsonObject{{"continuedFromRunId", old_id},
                                             {"reason", "budget_extension_confirmed"}}));

  const core::DocumentAgentRuntimeCheckpoint runtime = world.runtime(new_id);
  // The checkpoint is bound to the new contract, while the ledger, tool state and manifest hash
  // checked next are carried over unchanged.
  EXPECT_EQ(runtime.contract_hash, stored.run.contract_hash);
  EXPECT_EQ(runtime.coverage_ledger_hash, old_ledger->ledger_hash);
  EXPECT_EQ(world.stored_ledger(new_id), old_ledger);
  EXPECT_EQ(runtime.tool_state, old_runtime.tool_state);
  EXPECT_EQ(runtime.resource_manifest_hash, old_runtime.resource_manifest_hash);
  EXPECT_FALSE(runtime.pending_exchange.has_value());
  EXPECT_EQ(runtime.consecutive_tool_failures, 0);
  ASSERT_TRUE(runtime.coverage_runtime.has_value());
  const core::CoverageRuntimeCheckpoint& coverage = *runtime.coverage_runtime;
  EXPECT_EQ(coverage.prior_model_calls, 31u);  // 30 before, plus the exhausted run's one turn
  EXPECT_EQ(coverage.fragment_digests, old_runtime.coverage_runtime->fragment_digests);
  EXPECT_EQ(coverage.planned_model_calls, old_runtime.coverage_runtime->planned_model_calls);
  ASSERT_TRUE(coverage.scheduled.has_value());
  // Call numbering starts again at 1 in the new run; the earlier calls survive only in
  // prior_model_calls.
  EXPECT_EQ(coverage.scheduled->model_call_sequence, 1u);

  // A fresh conversation: the new contract's context and the new phase, nothing of the old.
  auto messages = *core::read_checkpoint_messages(runtime);
  // Rebuilds the expected opening messages from the new contract and the old ledger, so the
  // carried-over coverage must be visible to the model as well.
  auto context = *build_resource_workspace_context(
      contract, world.task().scope, *world.selection(),
      [&] {
        auto reader =
            load_frozen_resource_context(world.repository(), "t1", *world.selection(), nullptr);
        return reader->frozen_resources().manifest;
      }(),
      &*old_ledger);
  // The extra message is the phase prompt that follows the context. This must stay an assertion
  // that stops the test, because std::equal below reads context.size() messages.
  ASSERT_EQ(messages.size(), context.size() + 1);
  EXPECT_TRUE(std::equal(context.begin(), context.end(), messages.begin()));
  for (const core::DocumentAgentModelMessage& message : messages) {
    EXPECT_NE(message.content, std::optional<std::string>("旧的对话"));
  }
  EXPECT_TRUE(validate_runtime_checkpoint(runtime, stored));
}

TEST(RunContinue, PriorModelCallsAddUpAndSaturate) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::uint32_t prior, turns, sum;
  };
  // The cases cover a plain sum, zero, a sum that just reaches the maximum and two beyond it. In
  // plain 32-bit arithmetic kMax - 1 plus 12 would wrap round to 10.
  for (const Case& c : {Case{30, 12, 42}, Case{0, 0, 0}, Case{kMax - 1, 1, kMax},
                        Case{kMax - 1, 12, kMax}, Case{kMax, kMax, kMax}}) {
    EXPECT_EQ(add_prior_model_calls(c.prior, c.turns), c.sum) << c.prior << " + " << c.turns;
  }
  // The same limit through a whole continuation: the old run adds one turn to kMax, which would
  // wrap to 0 without saturation.
  LifecycleWorld world;
  const std::string old_id = exhausted_coverage_run(world, kMax);
  const std::string new_id = testing::must_ok(
      continue_document_loop_run(world.context(), old_id, core::kDocumentAgentHardLimits));
  EXPECT_EQ(world.runtime(new_id).coverage_runtime->prior_model_calls, kMax);
}

// Each row lacks one of the conditions. The proposal runs and the still active run are refused as
// transitions; the search-first answer run is exhausted but was started without coverage-first,
// and is reported as a broken invariant instead.
TEST(RunContinue, OnlyABudgetExhaustedCoverageAnswerRunContinues) {
  struct Case {
    const char* name;
    testing::TaskShape shape;
    bool exhaust;
    const char* kind;
  };
  const Case cases[] = {
      {"single-document proposal run", {}, true, "RunTransitionRefused"},
      {"resource proposal run",
       testing::task_shape(core::TaskPurpose::Edit, true, ResourceRetrievalPolicy::SearchFirst),
       true, "RunTransitionRefused"},
      {"active coverage run", testing::answer_task(ResourceRetrievalPolicy::CoverageFirst), false,
       "RunTransitionRefused"},
      {"search-first answer run", testing::answer_task(ResourceRetrievalPolicy::SearchFirst), true,
       "RuntimeInvariant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per row, since the task id is fixed.
    LifecycleWorld world;
    world.add_task(c.shape);
    const std::string run_id = world.start();
    // Ends the run straight after its start, with no model call made; rows without the flag stay
    // active.
    if (c.exhaust) {
      ASSERT_TRUE(
          exhaust_document_loop_budget(world.context(), world.run(run_id), world.runtime(run_id)));
    }
    const storage::StoredAgentRun before = world.run(run_id);
    EXPECT_EQ(testing::error_kind(continue_document_loop_run(world.context(), run_id,
                                                             core::kDocumentAgentHardLimits)),
              c.kind);
    // Compares the whole stored run, so a refusal that wrote even one event would fail here.
    EXPECT_EQ(world.run(run_id), before);
    EXPECT_EQ(world.latest_run()->run.contract.run_id, run_id);
  }
}

TEST(RunContinue, StaleInputsSettleTheExhaustedRunAndStartNothing) {
  LifecycleWorld world;
  const std::string old_id = exhausted_coverage_run(world, 0);
  // The edit comes after the run ended, so the frozen revision is out of date only when the
  // continuation looks at it.
  world.edit_document();
  EXPECT_EQ(testing::error_kind(continue_document_loop_run(world.context(), old_id,
                                                           core::kDocumentAgentHardLimits)),
            "ResourceStale");
  EXPECT_EQ(world.run(old_id).run.state, AgentRunState::BudgetExhausted);
  // The refusal is recorded on the task, while the run keeps its state and no newer run appears.
  EXPECT_EQ(world.detail().task.last_error, "DOCUMENT_AGENT_RESOURCE_STALE");
  EXPECT_EQ(world.latest_run()->run.contract.run_id, old_id);
}

}  // namespace
}  // namespace orbel::desktop::agent
