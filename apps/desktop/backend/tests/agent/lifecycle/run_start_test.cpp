/*
 * Checks what starting a run stores and which starts are refused. Most tests add a task to a
 * LifecycleWorld, start it through the world or begin_document_loop_run, and read back the
 * contract, events and runtime checkpoint. The task's purpose and its resource selection decide
 * the protocol version, delivery mode, tool set and coverage state, so these are checked for each
 * shape of task. Refusals are followed by a check that neither a run nor a changed task was left
 * behind. One test calls validate_run_against_scope directly to try its rules without the store.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "agent/lifecycle/lifecycle_test_support.hpp"
#include "agent/runner/model_context_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "orbel/storage/tasks/run_resources.hpp"

namespace orbel::desktop::agent {
namespace {

using core::ResourceRetrievalPolicy;
using core::TaskPurpose;
using testing::LifecycleWorld;
using testing::TaskShape;

// The one message for every mismatch of contract and scope. It is compared in full on a direct
// validation and searched for within the detail when a start fails.
constexpr std::string_view kScopeMessage =
    "Document Agent Run target and revision must match its immutable Task Scope";

// Refused starts store nothing: no run, and the task still queued at attempt 0.
void expect_nothing_stored(LifecycleWorld& world) {
  // Both sides are checked, because a start touches the run and the task: a task moved to Running
  // or to attempt 1 without a run would also be a half-finished start.
  EXPECT_FALSE(world.latest_run().has_value());
  const storage::TaskDetail detail = world.detail();
  EXPECT_EQ(detail.task.status, core::TaskState::Queued);
  EXPECT_EQ(detail.task.attempt, 0);
}

TEST(RunStart, SingleDocumentRunIsStoredWaitingForItsFirstModelCall) {
  LifecycleWorld world;
  world.add_task({});
  const std::string run_id = world.start();

  EXPECT_EQ(run_id.size(), 36u);
  const storage::StoredAgentRun stored = world.run(run_id);
  const core::DocumentAgentRunContract& contract = stored.run.contract;
  EXPECT_EQ(contract.run_id, run_id);
  EXPECT_EQ(contract.protocol_version, core::kDocumentLoopV1);
  EXPECT_EQ(contract.delivery_mode, core::DocumentAgentDeliveryMode::Proposal);
  EXPECT_EQ(contract.document_write_mode, core::DocumentWriteMode::EditBlocks);
  EXPECT_EQ(contract.attempt, 1);
  EXPECT_EQ(contract.scope_hash, world.task().scope_hash);
  // The target names the document together with its revision, here d1 at revision 1, and both must
  // match what the scope froze.
  EXPECT_EQ(contract.target, (core::DocumentAgentTarget{"d1", 1}));
  EXPECT_EQ(contract.available_tools, *document_loop_tool_set(world.task().scope));
  EXPECT_EQ(contract.budget, core::kDocumentAgentHardLimits);
  EXPECT_EQ(stored.run.state, core::AgentRunState::ModelWaiting);
  EXPECT_EQ(world.detail().task.status, core::TaskState::Running);

  // A start writes two events, the creation and the move to ModelWaiting. The second has a null
  // payload, unlike a resume, whose event carries a resumed flag.
  ASSERT_EQ(stored.events.size(), 2u);
  EXPECT_EQ(stored.events[0].event_type, storage::AgentRunEventType::RunCreated);
  EXPECT_EQ(stored.events[1].event_type, storage::AgentRunEventType::StateChanged);
  EXPECT_TRUE(stored.events[1].payload.is_null());

  const core::DocumentAgentRuntimeCheckpoint runtime = world.runtime(run_id);
  // Ties the checkpoint to this contract, so that it cannot be taken for the state of a run with
  // other terms.
  EXPECT_EQ(runtime.contract_hash, stored.run.contract_hash);
  // A task without a resource selection must carry no trace of one. The optionals are joined with
  // ||, so a single one that is set fails the check.
  EXPECT_FALSE(runtime.resource_selection_hash || runtime.resource_manifest_hash ||
               runtime.coverage_ledger_hash || runtime.coverage_runtime ||
               runtime.pending_exchange);
  EXPECT_EQ(runtime.consecutive_tool_failures, 0);
  // The conversation starts as exactly the context built from contract and scope; no message of a
  // phase or an earlier turn is mixed in.
  EXPECT_EQ(*core::read_checkpoint_messages(runtime),
            *build_document_loop_context(contract, world.task().scope));
  EXPECT_EQ(core::read_checkpoint_tool_state(runtime)->document_id, "d1");
  EXPECT_TRUE(validate_runtime_checkpoint(runtime, stored));
}

// Without a selection a run always delivers a proposal, so its scope must grant exactly the
// target for writing: a read-only conversation task cannot start one.
TEST(RunStart, SingleDocumentRunNeedsWritesOfExactlyTheTarget) {
  LifecycleWorld world;
  world.add_task(testing::task_shape(TaskPurpose::Conversation, false));
  EXPECT_EQ(testing::error_kind(
                begin_document_loop_run(world.context(), "t1", core::kDocumentAgentHardLimits)),
            "ContractMismatch");
  expect_nothing_stored(world);
}

TEST(RunStart, RevisionMovedSinceTheFreezeIsRefusedBeforeAnyWrite) {
  LifecycleWorld world;
  world.add_task({});
  // The task was frozen with d1 at revision 1 and the edit comes after that, so the start meets a
  // document that has moved on.
  world.edit_document();
  auto started = begin_document_loop_run(world.context(), "t1", core::kDocumentAgentHardLimits);
  ASSERT_EQ(testing::error_kind(started), "ContractMismatch");
  // The kind ContractMismatch covers several refusals, so the text is checked too, to show that it
  // was the scope that did not fit.
  EXPECT_NE(started.error().detail.find(kScopeMessage), std::string::npos)
      << started.error().detail;
  expect_nothing_stored(world);
}

// The write contract must fit the delivery, the task must be the scope's and the target frozen
// at its revision; every misfit is the one refusal.
TEST(RunStart, ContractMustFitTheFrozenScope) {
  LifecycleWorld world;
  world.add_task({});
  // The accepted edit scope is the base. The second base drops the grants and the write mode
  // together, so each answer row with a change puts back a single grant and the refusal can be
  // traced to it.
  const core::TaskScope edit = world.task().scope;
  core::TaskScope read_only = edit;
  read_only.write_scope = {};
  read_only.document_write_mode.reset();
  using Delivery = core::DocumentAgentDeliveryMode;
  // A row that leaves out its last fields gets task t1, target d1 at revision 1 and an expected
  // refusal, so it spells out only what differs.
  struct Case {
    const char* name;
    Delivery delivery;
    std::function<void(core::TaskScope&)> change;
    std::string task_id = "t1";
    core::DocumentAgentTarget target{"d1", 1};
    bool refused = true;
  };
  const std::vector<std::pair<core::TaskScope, Case>> cases = {
      {edit, {"proposal over the target", Delivery::Proposal, {}, "t1", {"d1", 1}, false}},
      {read_only, {"answer granting nothing", Delivery::Answer, {}, "t1", {"d1", 1}, false}},
      {edit, {"answer with a write mode", Delivery::Answer, {}}},
      {read_only,
       {"answer with a writable note", Delivery::Answer,
        [](core::TaskScope& s) { s.write_scope.note_ids = {"d1"}; }}},
      {read_only,
       {"answer with a writable block", Delivery::Answer,
        [](core::TaskScope& s) { s.write_scope.block_ids = {"d1-b0"}; }}},
      {read_only,
       {"answer creating drafts", Delivery::Answer,
        [](core::TaskScope& s) { s.write_scope.allow_create_draft = true; }}},
      {read_only,
       {"answer inserting adjacent", Delivery::Answer,
        [](core::TaskScope& s) { s.write_scope.allow_insert_adjacent = true; }}},
      {read_only, {"proposal without a write mode", Delivery::Proposal, {}}},
      {edit, {"another task", Delivery::Proposal, {}, "t2"}},
      {edit, {"target at another revision", Delivery::Proposal, {}, "t1", {"d1", 2}}},
      {edit, {"target not frozen", Delivery::Proposal, {}, "t1", {"d2", 1}}},
  };
  for (const auto& [base, c] : cases) {
    SCOPED_TRACE(c.name);
    // The row's change works on a copy, so a grant added for one case does not reach the next.
    core::TaskScope scope = base;
    if (c.change) c.change(scope);
    // Every row passes the same tool set, proposals included, so the rows differ only in scope,
    // delivery, task and target. The run need not exist, since nothing is stored.
    auto contract = validate_run_against_scope(
        core::kDocumentLoopV1_2, "run-1", c.task_id, 1, scope, c.target, resource_answer_tool_set(),
        core::kDocumentAgentHardLimits, c.delivery, world.clock().now());
    if (!c.refused) {
      ASSERT_TRUE(contract.has_value()) << contract.error().debug_string();
      // The accepted contract is bound to the hash of the scope it was checked against, so a scope
      // changed later no longer matches it.
      EXPECT_EQ(contract->scope_hash, core::task_scope_hash(scope));
      EXPECT_EQ(contract->attempt, 1);
      EXPECT_EQ(contract->runtime_version, 1u);
      continue;
    }
    ASSERT_FALSE(contract.has_value());
    EXPECT_EQ(contract.error().message, kScopeMessage);
  }
}

TEST(RunStart, UnknownTaskIsTheStoresFailure) {
  LifecycleWorld world;
  // The task lookup fails before any contract can be checked, so the store's own error kind comes
  // through instead of ContractMismatch.
  EXPECT_EQ(testing::error_kind(
                begin_document_loop_run(world.context(), "t9", core::kDocumentAgentHardLimits)),
            "Storage");
}

TEST(RunStart, CoverageFirstSelectionOnAnEditTaskIsRefusedBeforeAnyWrite) {
  LifecycleWorld world;
  world.add_task(
      testing::task_shape(TaskPurpose::Edit, true, ResourceRetrievalPolicy::CoverageFirst));
  // Coverage-first serves answers only. The mismatch is found before anything is written, so the
  // task stays queued and can still be started.
  EXPECT_EQ(testing::error_kind(
                begin_document_loop_run(world.context(), "t1", core::kDocumentAgentHardLimits)),
            "ContractMismatch");
  expect_nothing_stored(world);
}

TEST(RunStart, CoverageFirstAnswerRunStartsWithItsLedgerAndFirstMapPhase) {
  LifecycleWorld world;
  world.add_task(testing::answer_task(ResourceRetrievalPolicy::CoverageFirst));
  const std::string run_id = world.start();
  const storage::StoredAgentRun stored = world.run(run_id);
  EXPECT_EQ(stored.run.contract.protocol_version, core::kDocumentLoopV1_2);
  EXPECT_EQ(stored.run.contract.delivery_mode, core::DocumentAgentDeliveryMode::Answer);
  EXPECT_FALSE(stored.run.contract.document_write_mode.has_value());
  EXPECT_EQ(stored.run.contract.available_tools, coverage_tool_set());

  const core::DocumentAgentRuntimeCheckpoint runtime = world.runtime(run_id);
  // The checkpoint holds hashes of the selection and the ledger. They must equal those of the
  // stored objects, or the checkpoint would point at other resources than the run reads.
  EXPECT_EQ(runtime.resource_selection_hash, world.selection()->selection_hash);
  auto ledger = world.stored_ledger(run_id);
  ASSERT_TRUE(ledger.has_value());
  EXPECT_EQ(runtime.coverage_ledger_hash, ledger->ledger_hash);
  ASSERT_TRUE(runtime.coverage_runtime.has_value());
  const core::CoverageRuntimeCheckpoint& coverage = *runtime.coverage_runtime;
  EXPECT_EQ(coverage.prior_model_calls, 0u);
  EXPECT_GE(coverage.planned_model_calls, 2u);  // at least one map call and the answer
  // The worst case includes the planned calls, so it can equal the plan but never be smaller.
  EXPECT_GE(coverage.worst_case_model_calls, coverage.planned_model_calls);
  EXPECT_TRUE(coverage.fragment_digests.empty() && coverage.unit_digests.empty());
  ASSERT_TRUE(coverage.scheduled.has_value());
  // The first phase is scheduled for call 1 although no call has been made yet. The number ties
  // the phase to the call that will carry it out.
  EXPECT_EQ(coverage.scheduled->model_call_sequence, 1u);
  EXPECT_TRUE(std::holds_alternative<core::CoverageMapBatch>(coverage.scheduled->action));
  // The phase message follows the two context messages.
  EXPECT_EQ(core::read_checkpoint_messages(runtime)->size(), 3u);
  EXPECT_TRUE(validate_runtime_checkpoint(runtime, stored));
}

// Only a coverage-first selection drives scheduled phases, so only it gets a ledger: a
// search-first run carries none, as the checkpoint rules for its protocol require.
TEST(RunStart, SearchFirstRunsGetNoLedgerNorCoverageRuntime) {
  for (TaskPurpose purpose : {TaskPurpose::Conversation, TaskPurpose::Edit}) {
    SCOPED_TRACE(purpose == TaskPurpose::Edit ? "edit" : "conversation");
    LifecycleWorld world;
    // The second argument grants writing, so it is true for the edit task only. The edit run then
    // delivers a proposal and the conversation run an answer.
    world.add_task(testing::task_shape(purpose, purpose == TaskPurpose::Edit,
                                       ResourceRetrievalPolicy::SearchFirst));
    const std::string run_id = world.start();
    const storage::StoredAgentRun stored = world.run(run_id);
    EXPECT_EQ(stored.run.contract.protocol_version, core::kDocumentLoopV1_2);
    EXPECT_EQ(stored.run.contract.delivery_mode, purpose == TaskPurpose::Edit
                                                     ? core::DocumentAgentDeliveryMode::Proposal
                                                     : core::DocumentAgentDeliveryMode::Answer);
    EXPECT_EQ(stored.run.contract.available_tools, purpose == TaskPurpose::Edit
                                                       ? resource_proposal_tool_set()
                                                       : resource_answer_tool_set());
    const core::DocumentAgentRuntimeCheckpoint runtime = world.runtime(run_id);
    // Both runs have a selection, so its hash and the manifest's are present; only the coverage
    // fields stay empty.
    EXPECT_TRUE(runtime.resource_selection_hash && runtime.resource_manifest_hash);
    EXPECT_FALSE(runtime.coverage_ledger_hash || runtime.coverage_runtime);
    EXPECT_FALSE(world.stored_ledger(run_id).has_value());
    // Just the two context messages: without a scheduled phase there is no third message, as a
    // coverage-first run has.
    EXPECT_EQ(core::read_checkpoint_messages(runtime)->size(), 2u);
    EXPECT_TRUE(validate_runtime_checkpoint(runtime, stored));
    // The loop's first step would check the same: no ledger without coverage-first.
    auto current = check_run_context(world.context(), stored, runtime);
    EXPECT_TRUE(current) << current.error().detail;
  }
}

TEST(RunStart, EachStartTakesTheNextAttempt) {
  LifecycleWorld world;
  world.add_task({});
  // Three attempts end failed; the fourth start carries attempt 4.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Each pass has to end its run before the next start. The attempt in the contract is one more
    // than the task's count so far: 0 gives 1, and after three failures 3 gives 4.
    storage::StoredAgentRun stored = world.run(world.start());
    ASSERT_EQ(stored.run.contract.attempt, attempt);
    // The failure is applied to a copy of the run and then stored with the unchanged checkpoint
    // payload, so only the state moves.
    core::AgentRun failed = stored.run;
    testing::must(core::run_fail(failed, world.clock().now()));
    testing::must(storage::transition_agent_run(world.repository(), failed,
                                                storage::AgentRunEventType::StateChanged,
                                                core::JsonValue(), stored.checkpoint.payload));
  }
  ASSERT_EQ(world.detail().task.attempt, 3);
  EXPECT_EQ(world.run(world.start()).run.contract.attempt, 4);
}

// The first checkpoint is checked before the run is stored: a conversation the budget cannot
// carry at all (more messages than it allows) leaves nothing behind.
TEST(RunStart, FirstCheckpointRefusedLeavesNoHalfStartedRun) {
  LifecycleWorld world;
  world.add_task({});
  core::DocumentAgentBudget budget = core::kDocumentAgentHardLimits;
  // The opening context already has two messages, so a limit of 1 cannot hold even the first
  // request.
  budget.max_model_messages = 1;
  EXPECT_EQ(testing::error_kind(begin_document_loop_run(world.context(), "t1", budget)),
            "RuntimeInvariant");
  // The contract itself was acceptable and the refusal came from the checkpoint, so this shows
  // that the check runs before the run and the task are written.
  expect_nothing_stored(world);
}

}  // namespace
}  // namespace orbel::desktop::agent
