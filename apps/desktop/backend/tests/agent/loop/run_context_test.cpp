/*
 * Checks that a run's frozen inputs still agree with what is stored, and how a run is settled when
 * they don't or when a model call has an unknown outcome. A test takes the fixture's run, changes
 * the database or the checkpoint, and then calls the check or one of the settling functions. The
 * check reports a kind of error and leaves the run alone, while settling writes events and a new
 * state. Whether a call was already dispatched decides which events a stale run gets before it
 * fails.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/loop/loop_test_support.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"
#include "orbel/storage/tasks/task_detail.hpp"

namespace orbel::desktop::agent::testing {
namespace {

using core::AgentRunState;
using storage::AgentRunEventType;

// Has the length of a SHA-256 hash in hex but stands for no real content, so it serves as a hash
// that disagrees with the stored one.
const std::string kHashA(64, 'a');

// A task without an error gives an empty string, so the tests can compare text directly.
std::string task_last_error(LoopFixture& f) {
  auto detail = storage::get_task_detail(f.repository(), "t1");
  if (!detail) return "unreadable";
  return detail->task.last_error.value_or("");
}

TEST(RunContextTest, AFreshRunPassesAndTheCheckWritesNothing) {
  LoopFixture f;
  const storage::StoredAgentRun stored = f.enter_model_waiting();
  EXPECT_EQ(kind_of(check_run_context(f.context(), stored, f.first_checkpoint())), "ok");
  // Compares the whole stored run, events and checkpoint included, so even one extra event would
  // show.
  EXPECT_EQ(f.stored(), stored);
}

TEST(RunContextTest, EachChangeOfTheFrozenInputsHasItsKind) {
  struct Case {
    const char* name;
    // Receives both the fixture and the checkpoint, because a mismatch can come from either side:
    // the database may have moved on, or the checkpoint may claim something else.
    std::function<void(LoopFixture&, core::DocumentAgentRuntimeCheckpoint&)> change;
    const char* kind;
  };
  const std::vector<Case> cases = {
      // The store already refuses a fast-edit row with an agent's scope; the run stops on it
      // unchanged either way.
      {"task switched to fast edit",
       [](LoopFixture& f, core::DocumentAgentRuntimeCheckpoint&) {
         // The trigger forbids changing a task's scope columns, so it has to go before the update
         // can succeed.
         f.exec("DROP TRIGGER tasks_scope_is_immutable");
         f.exec("UPDATE tasks SET execution_mode = 'fast-edit' WHERE task_id = 't1'");
       },
       "Storage"},
      {"checkpoint scope differs from the task's",
       [](LoopFixture&, core::DocumentAgentRuntimeCheckpoint& checkpoint) {
         auto state = core::read_checkpoint_tool_state(checkpoint);
         state->scope.instruction = "Something else.";
         // The edited state must be written back, as changing the value that was read does not by
         // itself change the checkpoint.
         core::set_checkpoint_tool_state(checkpoint, *state);
       },
       "RunTransitionRefused"},
      {"target document edited",
       [](LoopFixture& f, core::DocumentAgentRuntimeCheckpoint&) { f.edit_document(); },
       "ResourceStale"},
      {"single-document run whose task has a selection",
       [](LoopFixture& f, core::DocumentAgentRuntimeCheckpoint&) {
         // A selection is only stored with a queued task; put the task back for a moment.
         f.exec("UPDATE tasks SET status = 'queued', attempt = 0 WHERE task_id = 't1'");
         const core::TaskRecord& task = f.task();
         auto selection = core::build_resource_selection(
             task.scope, "d1", core::ResourceRetrievalPolicy::SearchFirst, std::nullopt, {});
         must(storage::insert_task_resource_selection(
             f.repository().connection(),
             storage::ResourceTaskSubject{task.task_id, task.execution_mode, task.scope,
                                          task.scope_hash},
             *selection, "2023-11-14T22:13:20Z"));
         // Puts status and attempt back to those of a running task, so the added selection is the
         // only difference left for the check to find.
         f.exec("UPDATE tasks SET status = 'running', attempt = 1 WHERE task_id = 't1'");
       },
       "RuntimeInvariant"},
      {"manifest hash without a selection hash",
       [](LoopFixture&, core::DocumentAgentRuntimeCheckpoint& checkpoint) {
         checkpoint.resource_manifest_hash = kHashA;
       },
       "RuntimeInvariant"},
      {"selection hash the task does not have",
       [](LoopFixture&, core::DocumentAgentRuntimeCheckpoint& checkpoint) {
         // Both hashes are set so that the pair is complete. The refusal then comes from the task
         // having no selection, not from a missing half as in the case before.
         checkpoint.resource_selection_hash = kHashA;
         checkpoint.resource_manifest_hash = kHashA;
       },
       "RuntimeInvariant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    // Taken before the change, so the check gets the run as a runner would hold it while the
    // inputs change underneath.
    const storage::StoredAgentRun stored = f.enter_model_waiting();
    core::DocumentAgentRuntimeCheckpoint checkpoint = f.first_checkpoint();
    c.change(f, checkpoint);
    auto checked = check_run_context(f.context(), stored, checkpoint);
    EXPECT_EQ(kind_of(checked), c.kind) << detail_of(checked);
    // Only the run is compared here, since some of the changes alter the task or the document on
    // purpose.
    EXPECT_EQ(f.stored().run, stored.run);
  }
}

TEST(RunContextTest, AResourceRunMustAgreeWithItsStoredSelectionManifestAndLedger) {
  using Policy = core::ResourceRetrievalPolicy;
  struct Case {
    const char* name;
    Policy policy;
    std::function<void(core::DocumentAgentRuntimeCheckpoint&)> change;
    const char* kind;
  };
  // The ledger hash belongs to coverage-first runs alone: there it must be present and equal to
  // the stored one, while a search-first run must have none. Selection and manifest hashes must
  // match under both policies.
  const std::vector<Case> cases = {
      {"search-first as begun", Policy::SearchFirst, [](auto&) {}, "ok"},
      {"coverage-first as begun", Policy::CoverageFirst, [](auto&) {}, "ok"},
      {"search-first with a ledger hash", Policy::SearchFirst,
       [](auto& c) { c.coverage_ledger_hash = kHashA; }, "RuntimeInvariant"},
      {"coverage-first with another ledger hash", Policy::CoverageFirst,
       [](auto& c) { c.coverage_ledger_hash = kHashA; }, "RuntimeInvariant"},
      {"coverage-first without its ledger hash", Policy::CoverageFirst,
       [](auto& c) { c.coverage_ledger_hash.reset(); }, "RuntimeInvariant"},
      {"another manifest hash", Policy::SearchFirst,
       [](auto& c) { c.resource_manifest_hash = kHashA; }, "RuntimeInvariant"},
      {"another selection hash", Policy::CoverageFirst,
       [](auto& c) { c.resource_selection_hash = kHashA; }, "RuntimeInvariant"},
      {"no resource hashes at all", Policy::SearchFirst,
       [](auto& c) {
         c.resource_selection_hash.reset();
         c.resource_manifest_hash.reset();
       },
       "RuntimeInvariant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The policy given to the fixture makes this a resource run, with its selection and manifest
    // stored from the beginning.
    LoopFixture f(c.policy);
    const storage::StoredAgentRun stored = f.enter_model_waiting();
    core::DocumentAgentRuntimeCheckpoint checkpoint = f.first_checkpoint();
    c.change(checkpoint);
    auto checked = check_run_context(f.context(), stored, checkpoint);
    EXPECT_EQ(kind_of(checked), c.kind) << detail_of(checked);
  }
}

TEST(RunContextTest, AResourceRunWhoseFrozenDocumentChangedIsStale) {
  LoopFixture f(core::ResourceRetrievalPolicy::CoverageFirst);
  const storage::StoredAgentRun stored = f.enter_model_waiting();
  f.edit_document();
  EXPECT_EQ(kind_of(check_run_context(f.context(), stored, f.first_checkpoint())), "ResourceStale");
}

TEST(RunContextTest, AStaleRunWithoutADispatchedCallEndsFailedAsResourceStale) {
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared, not dispatched" : "no prepared call");
    LoopFixture f;
    // The hash need not match a real request, because settling a stale run never sends one. What
    // counts is that a call is prepared but not dispatched.
    const storage::StoredAgentRun stored =
        prepared ? f.prepared_call(kHashA, false) : f.enter_model_waiting();
    f.edit_document();
    // Settling returns the stale error even when it succeeds, so the caller stops; the new state
    // has to be read from the store.
    EXPECT_EQ(kind_of(settle_stale_run(f.context(), stored, f.first_checkpoint())),
              "ResourceStale");
    const storage::StoredAgentRun after = f.stored();
    EXPECT_EQ(after.run.state, AgentRunState::Failed);
    EXPECT_EQ(task_last_error(f), "DOCUMENT_AGENT_RESOURCE_STALE");
    const core::JsonObject* payload = after.events.back().payload.if_object();
    // The final event mentions an abandoned call exactly when one was prepared. Without one, the
    // member must be absent and not merely false.
    EXPECT_EQ(payload != nullptr && payload->contains("preparedCallAbandoned"), prepared);
  }
}

TEST(RunContextTest, AStaleRunWithADispatchedCallIsInterruptedAndItsResponseAbandoned) {
  LoopFixture f;
  const storage::StoredAgentRun stored = f.prepared_call(kHashA, true);
  // Counted before settling, so the indexes below point at the events that settling added.
  const std::size_t before = stored.events.size();
  f.edit_document();
  const DocumentAgentRunnerError settled =
      settle_stale_run(f.context(), stored, f.first_checkpoint());
  EXPECT_EQ(kind_of(settled), "ResourceStale") << detail_of(settled);
  const std::vector<AgentRunEventType> types = f.event_types();
  // Settling a dispatched call adds exactly three events. The call is first marked uncertain and
  // its response then given up, as the run can't fail while a sent request is still open.
  ASSERT_EQ(types.size(), before + 3);
  EXPECT_EQ(types[before], AgentRunEventType::ModelCallUncertain);
  EXPECT_EQ(types[before + 1], AgentRunEventType::UncertainResponseAbandoned);
  EXPECT_EQ(f.stored().run.state, AgentRunState::Failed);
  EXPECT_EQ(task_last_error(f), "DOCUMENT_AGENT_RESOURCE_STALE");
}

TEST(RunContextTest, ADispatchRecordOfAnotherRequestDoesNotCountAsDispatched) {
  LoopFixture f;
  f.prepared_call(kHashA, true);
  // The dispatch record names the prepared sequence and key, but another request.
  f.exec("UPDATE task_run_events SET payload_json = json_set(payload_json, '$.requestHash', '" +
         std::string(64, 'b') + "') WHERE event_type = 'model_call_dispatched'");
  // Read again after the update, so the run passed on contains the altered event.
  const storage::StoredAgentRun stored = f.stored();
  f.edit_document();
  const DocumentAgentRunnerError settled =
      settle_stale_run(f.context(), stored, f.first_checkpoint());
  EXPECT_EQ(kind_of(settled), "ResourceStale") << detail_of(settled);
  EXPECT_EQ(f.stored().run.state, AgentRunState::Failed);
  EXPECT_EQ(task_last_error(f), "DOCUMENT_AGENT_RESOURCE_STALE");
}

TEST(RunContextTest, AnUncertainCallInterruptsTheRunToResumeInModelWaiting) {
  LoopFixture f;
  const storage::StoredAgentRun stored = f.prepared_call(kHashA, true);
  // Copied out before the interruption, to have the expected sequence and key at hand for the
  // cursor and the event.
  const core::PreparedModelCallIdentity identity = *stored.checkpoint.prepared_model_call;
  auto interrupted =
      interrupt_uncertain_model_call(f.context(), stored, f.first_checkpoint(), identity);
  ASSERT_TRUE(interrupted) << interrupted.error().detail;
  ASSERT_EQ((*interrupted)->run.state, AgentRunState::Interrupted);
  const core::AgentRunInterruption& interruption = *(*interrupted)->run.interruption;
  EXPECT_EQ(interruption.reason, core::AgentRunInterruptionReason::ModelCallUncertain);
  EXPECT_EQ(interruption.cursor.resume_state, core::ResumeState::ModelWaiting);
  // The interruption adds one event after the last checkpoint, and the cursor points at that
  // event, hence one more than the old sequence.
  EXPECT_EQ(interruption.cursor.checkpoint_sequence, stored.checkpoint.event_sequence + 1);
  EXPECT_EQ(interruption.cursor.model_call_sequence, identity.sequence);
  // The call brought back no turn, so there is no tool to continue with. The cursor names the
  // uncertain call instead, which a retry needs in order to reuse its key.
  EXPECT_FALSE(interruption.cursor.next_tool_call_index);
  EXPECT_EQ(interruption.cursor.uncertain_model_call_id, identity.idempotency_key);
  const storage::AgentRunEvent& event = (*interrupted)->events.back();
  EXPECT_EQ(event.event_type, AgentRunEventType::ModelCallUncertain);
  EXPECT_EQ(event.payload, model_call_event_payload(identity, true));
}

}  // namespace
}  // namespace orbel::desktop::agent::testing
