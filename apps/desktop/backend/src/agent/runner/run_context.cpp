/*
 * Checks that what storage holds for a run still agrees with the checkpoint it would continue
 * from, and settles a run whose frozen inputs have changed. The public checks obtain a tool state
 * and lead to one internal check, which compares task, document, selection, manifest and coverage
 * ledger and stops at the first disagreement. Callers that pass a `RunInputChecks` skip that work
 * when the storage generation and the compared inputs equal those of the last check that passed.
 * Settling depends on whether the prepared model call was already dispatched: if so the run is
 * interrupted and its response abandoned, otherwise the run is failed.
 */
#include <optional>
#include <string>
#include <utility>

#include "agent/runner/document_loop_internal.hpp"
#include "agent/runner/runtime_checkpoint_internal.hpp"
#include "agent/runner/tool_state_checks_internal.hpp"
#include "agent/tools/resource_reader_internal.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"
#include "orbel/storage/tasks/run_resources.hpp"
#include "orbel/storage/tasks/task_detail.hpp"

namespace orbel::desktop::agent {
namespace {

using Kind = DocumentAgentRunnerError::Kind;

// A value that is not an object and an object without the key both give null, so callers need a
// single test. The pointer refers into `value` and lives no longer than it.
const core::JsonValue* member(const core::JsonValue& value, std::string_view key) {
  const core::JsonObject* object = value.if_object();
  return object == nullptr ? nullptr : object->find(key);
}

// A missing member or one of another type is a mismatch, not an error; the type test has to come
// before `as_string`.
bool string_member_is(const core::JsonValue& payload, std::string_view key,
                      std::string_view expected) {
  const core::JsonValue* value = member(payload, key);
  return value != nullptr && value->is_string() && value->as_string() == expected;
}

// The dispatch record of exactly this identity: the sequence as a JSON integer and the key and
// hash byte for byte. A dispatch of another request under the same sequence does not count.
bool records_dispatch_of(const storage::AgentRunEvent& event,
                         const core::PreparedModelCallIdentity& identity) {
  if (event.event_type != storage::AgentRunEventType::ModelCallDispatched) return false;
  const core::JsonValue* sequence = member(event.payload, "modelCallSequence");
  const core::JsonNumber* number = sequence == nullptr ? nullptr : sequence->if_number();
  // A sequence stored as a string, or a number that gives no `as_i64` value, never matches. For an
  // identity with sequence 3, an event with sequence 3 but another request hash is also refused by
  // the last comparison below.
  if (number == nullptr || !number->is_integer()) return false;
  auto value = number->as_i64();
  return value && *value == identity.sequence &&
         string_member_is(event.payload, "modelCallId", identity.idempotency_key) &&
         string_member_is(event.payload, "requestHash", identity.request_hash);
}

bool call_was_dispatched(const storage::StoredAgentRun& stored,
                         const core::PreparedModelCallIdentity& identity) {
  // Walks from the newest event back, so a recent dispatch is found without reading the whole
  // history; a miss reads every event.
  for (auto it = stored.events.rbegin(); it != stored.events.rend(); ++it) {
    if (records_dispatch_of(*it, identity)) return true;
  }
  return false;
}

// The answer is compared for equality with the presence of a stored selection, so a false here
// does not mean "optional": under any other protocol a selection is refused.
bool requires_selection(std::string_view protocol) {
  return protocol == core::kDocumentLoopV1_2 || protocol == core::kDocumentLoopV1_1;
}

// Whether `checks` holds a context check that passed on these inputs under this generation.
bool context_known(const RunInputChecks& checks, std::optional<std::uint64_t> generation,
                   const storage::StoredAgentRun& stored,
                   const core::DocumentAgentRuntimeCheckpoint& checkpoint,
                   const core::DocumentAgentToolState& tool_state) {
  // Without a generation nothing counts as known, and the full check runs each time. The
  // checkpoint's hashes may be absent, so a run without resources can be recognised as well.
  if (!generation || checks.context_generation != generation ||
      checks.context_run_id != stored.run.contract.run_id ||
      checks.context_selection_hash != checkpoint.resource_selection_hash ||
      checks.context_manifest_hash != checkpoint.resource_manifest_hash ||
      checks.context_ledger_hash != checkpoint.coverage_ledger_hash) {
    return false;
  }
  // The very state the check was made on has the same scope and base; another one is compared.
  if (&tool_state == &checks.tool_state &&
      checks.context_tool_state_count == checks.tool_state_count) {
    return true;
  }
  // Reached when the state is another object or its count has moved on, for example from 4 at the
  // check to 5 now. Changes to the tool state outside these four fields do not call for a new
  // check.
  return checks.context_document_id == tool_state.document_id &&
         checks.context_base_revision == tool_state.base_revision &&
         checks.context_scope == tool_state.scope &&
         checks.context_base_blocks == tool_state.base_blocks;
}

// Holds one passed check at a time, overwriting the one before. Call it only after `check_context`
// succeeded on these same arguments, because `context_known` takes the record as proof.
void remember_context(RunInputChecks& checks, std::uint64_t generation,
                      const storage::StoredAgentRun& stored,
                      const core::DocumentAgentRuntimeCheckpoint& checkpoint,
                      const core::DocumentAgentToolState& tool_state) {
  checks.context_generation = generation;
  checks.context_run_id = stored.run.contract.run_id;
  checks.context_selection_hash = checkpoint.resource_selection_hash;
  checks.context_manifest_hash = checkpoint.resource_manifest_hash;
  checks.context_ledger_hash = checkpoint.coverage_ledger_hash;
  checks.context_document_id = tool_state.document_id;
  checks.context_base_revision = tool_state.base_revision;
  checks.context_scope = tool_state.scope;
  checks.context_base_blocks = tool_state.base_blocks;
  // Cleared first so that a count from an earlier check cannot vouch for a state that lives
  // outside `checks`; only the state held inside it gets a count and with it the shortcut by
  // address.
  checks.context_tool_state_count.reset();
  if (&tool_state == &checks.tool_state) checks.context_tool_state_count = checks.tool_state_count;
}

// Declared ahead because the public functions below call it. Both unnamed namespaces in this file
// are the same one, so the later definition matches this declaration.
RunnerResult<void> check_context(RunnerContext& context, const storage::StoredAgentRun& stored,
                                 const core::DocumentAgentRuntimeCheckpoint& checkpoint,
                                 const core::DocumentAgentToolState& tool_state);

}  // namespace

// Without a `RunInputChecks` there is nothing to compare with or to remember, so this overload
// makes the full check on every call.
RunnerResult<void> check_run_context(RunnerContext& context, const storage::StoredAgentRun& stored,
                                     const core::DocumentAgentRuntimeCheckpoint& checkpoint) {
  // Declared in this scope so that a state placed in it outlives the pointer used below.
  std::optional<core::DocumentAgentToolState> holder;
  const core::DocumentAgentToolState* tool_state = tool_state_of(checkpoint, nullptr, holder);
  if (!tool_state)
    return runner_failure(Kind::RuntimeInvariant, "the checkpoint's tool state does not read");
  return check_context(context, stored, checkpoint, *tool_state);
}

RunnerResult<void> check_run_context(RunnerContext& context, const storage::StoredAgentRun& stored,
                                     const core::DocumentAgentRuntimeCheckpoint& checkpoint,
                                     RunInputChecks& checks) {
  // Taken before the check reads anything: the generation its answer holds under.
  auto generation =
      storage::kept_agent_run_generation(context.repository, stored.run.contract.run_id);
  // Two levels are told apart: a failed read is returned as an error, while a successful read may
  // still hold no generation. In the latter case the check runs but its result is not remembered.
  if (!generation) return runner_storage_failure(std::move(generation).error());
  std::optional<core::DocumentAgentToolState> holder;
  const core::DocumentAgentToolState* tool_state = tool_state_of(checkpoint, &checks, holder);
  if (!tool_state)
    return runner_failure(Kind::RuntimeInvariant, "the checkpoint's tool state does not read");
  if (context_known(checks, *generation, stored, checkpoint, *tool_state)) return {};
  ORBEL_TRY(check_context(context, stored, checkpoint, *tool_state));
  // Stores the generation read at the start, not a fresh one. If it was 7 and a write during the
  // check moved it to 8, the result is kept under 7, and the next call sees 8 and checks again.
  if (*generation) remember_context(checks, **generation, stored, checkpoint, *tool_state);
  return {};
}

// Works on the tool state already held in `checks` and does not read the checkpoint's own. The
// caller must have filled it from this very checkpoint; nothing here compares the two. As the
// state is the one inside `checks`, a repeated call can be answered by address and count alone.
RunnerResult<void> check_validated_run_context(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint, RunInputChecks& checks) {
  auto generation =
      storage::kept_agent_run_generation(context.repository, stored.run.contract.run_id);
  if (!generation) return runner_storage_failure(std::move(generation).error());
  const core::DocumentAgentToolState& tool_state = checks.tool_state;
  if (context_known(checks, *generation, stored, checkpoint, tool_state)) return {};
  ORBEL_TRY(check_context(context, stored, checkpoint, tool_state));
  if (*generation) remember_context(checks, **generation, stored, checkpoint, tool_state);
  return {};
}

namespace {

// Goes from the task to the document and then the resources, each step relying on the ones before.
// The error kind tells the cases apart: a changed task is a refused transition, changed content is
// stale, and records that contradict each other break a runtime invariant.
RunnerResult<void> check_context(RunnerContext& context, const storage::StoredAgentRun& stored,
                                 const core::DocumentAgentRuntimeCheckpoint& checkpoint,
                                 const core::DocumentAgentToolState& state) {
  const core::DocumentAgentRunContract& contract = stored.run.contract;
  auto detail = storage::get_task_detail(context.repository, contract.task_id);
  if (!detail) return runner_storage_failure(std::move(detail).error());
  const core::TaskRecord& task = detail->task;
  const core::DocumentAgentToolState* tool_state = &state;

  // A task that changed under the run is refused, not stale: the run was never meant for it.
  if (task.execution_mode != core::TaskExecutionMode::DocumentLoopV1) {
    return runner_failure(Kind::RunTransitionRefused, "the task no longer runs the document loop");
  }
  if (!(task.scope == tool_state->scope)) {
    return runner_failure(Kind::RunTransitionRefused, "the task's scope differs from the run's");
  }
  // The stored hash and one computed from the stored scope must both equal the contract's. The
  // second comparison catches a record whose hash no longer describes the scope beside it.
  if (task.scope_hash != contract.scope_hash ||
      core::task_scope_hash(task.scope) != contract.scope_hash) {
    return runner_failure(Kind::RunTransitionRefused,
                          "the task's scope hash differs from the run's");
  }

  auto document = storage::require_document(context.repository, tool_state->document_id);
  // A document that cannot be loaded is reported as a storage failure; stale is kept for one that
  // loads but no longer fits the tool state.
  if (!document) return runner_storage_failure(std::move(document).error());
  if (!verify_tool_state_against_document(*tool_state, *document)) {
    return runner_failure(Kind::ResourceStale, "the target document changed since the run started");
  }

  storage::Connection& conn = context.repository.connection();
  auto selection = storage::load_task_resource_selection(conn, contract.task_id);
  if (!selection) return runner_storage_failure(std::move(selection).error());
  // Refuses both directions: a 1.1 or 1.2 run without a selection, and a run of another protocol
  // that has one.
  if (requires_selection(contract.protocol_version) != selection->has_value()) {
    return runner_failure(Kind::RuntimeInvariant,
                          "the task's resource selection does not fit the protocol");
  }

  // A run without resources must show no trace of them: no manifest or ledger hash in the
  // checkpoint, no stored selection and no stored manifest. It then returns early, since the
  // reader and ledger steps need a selection.
  if (!checkpoint.resource_selection_hash) {
    if (checkpoint.resource_manifest_hash || checkpoint.coverage_ledger_hash || *selection) {
      return runner_failure(Kind::RuntimeInvariant, "resources recorded without a selection hash");
    }
    auto manifest = storage::load_run_resource_manifest(conn, contract.run_id);
    if (!manifest) return runner_storage_failure(std::move(manifest).error());
    if (*manifest)
      return runner_failure(Kind::RuntimeInvariant, "a run without resources has a manifest");
    return {};
  }

  // One star opens the storage result, the second the optional inside it. The presence tests come
  // first because the hash comparison dereferences both optionals.
  if (!checkpoint.resource_manifest_hash || !*selection ||
      (*selection)->selection_hash != *checkpoint.resource_selection_hash) {
    return runner_failure(Kind::RuntimeInvariant,
                          "the stored selection differs from the checkpoint's");
  }
  auto manifest = storage::load_run_resource_manifest(conn, contract.run_id);
  if (!manifest) return runner_storage_failure(std::move(manifest).error());
  if (!*manifest || (*manifest)->manifest_hash != *checkpoint.resource_manifest_hash) {
    return runner_failure(Kind::RuntimeInvariant,
                          "the stored manifest differs from the checkpoint's");
  }
  // A reference into `selection`, which like `manifest` stays alive until the function returns and
  // so covers every use by the reader and the ledger load.
  const core::ResourceSelection& frozen = **selection;
  auto reader =
      load_frozen_resource_context(context.repository, contract.task_id, frozen, &**manifest);
  // Every reader error becomes stale, whatever its kind; the kind survives only as the name at the
  // front of the message.
  if (!reader) {
    return runner_failure(
        Kind::ResourceStale,
        std::string(resource_read_error_name(reader.error().kind)) + ": " + reader.error().detail);
  }

  // The ledger is loaded against the resources the reader has just opened, so this cannot move
  // ahead of the reader's success.
  auto ledger =
      storage::load_run_coverage_ledger(conn, contract.run_id, reader->frozen_resources(), frozen);
  if (!ledger) return runner_storage_failure(std::move(ledger).error());
  // A coverage-first run keeps its ledger, the checkpoint its hash and the selection its
  // schema; any other run has none of the three.
  if (frozen.retrieval_policy == core::ResourceRetrievalPolicy::CoverageFirst) {
    if (!*ledger || !checkpoint.coverage_ledger_hash || !frozen.coverage_schema ||
        (*ledger)->ledger_hash != *checkpoint.coverage_ledger_hash) {
      return runner_failure(Kind::RuntimeInvariant,
                            "the coverage ledger differs from the checkpoint's");
    }
  } else if (*ledger || checkpoint.coverage_ledger_hash || frozen.coverage_schema) {
    return runner_failure(Kind::RuntimeInvariant,
                          "coverage records on a run that is not coverage-first");
  }
  return {};
}

}  // namespace

// Returns an error even when all goes well: `ResourceStale` says the run has been settled, while
// another error comes from a settling step that failed.
DocumentAgentRunnerError settle_stale_run(RunnerContext& context,
                                          const storage::StoredAgentRun& stored,
                                          const core::DocumentAgentRuntimeCheckpoint& checkpoint) {
  const auto stale = [] {
    return DocumentAgentRunnerError::of(Kind::ResourceStale,
                                        "the frozen inputs of the run changed");
  };
  const std::optional<core::PreparedModelCallIdentity>& prepared =
      stored.checkpoint.prepared_model_call;
  // A call that was prepared but never dispatched takes the failure path below, as no answer to it
  // can be outstanding.
  if (prepared && call_was_dispatched(stored, *prepared)) {
    // The call went out: its answer is uncertain and can no longer be used on changed inputs.
    auto interrupted = interrupt_uncertain_model_call(context, stored, checkpoint, *prepared);
    // The interruption comes first, and if it fails the abandonment is not tried and its error
    // replaces the stale one.
    if (!interrupted) return std::move(interrupted).error();
    auto payload = write_runtime_checkpoint(checkpoint);
    if (!payload) return std::move(payload).error();
    auto abandoned = storage::abandon_stale_uncertain_response(
        context.repository, stored.run.contract.run_id, std::move(*payload));
    if (!abandoned) return DocumentAgentRunnerError::from_storage(std::move(abandoned).error());
    return stale();
  }
  // With no call in flight there is nothing to wait for, so the run is failed at once with the
  // stale reason left on the task.
  auto failed = fail_document_loop_run(context, stored, checkpoint,
                                       storage::TaskFailureReason::DocumentAgentResourceStale);
  if (!failed) return std::move(failed).error();
  return stale();
}

// Moves the run to interrupted with a cursor naming the call in doubt, and records the matching
// event together with the unchanged runtime checkpoint. Used here for stale runs before their
// response is abandoned.
RunnerResult<storage::SharedAgentRun> interrupt_uncertain_model_call(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint,
    const core::PreparedModelCallIdentity& identity) {
  core::ResumeCursor cursor;
  cursor.resume_state = core::ResumeState::ModelWaiting;
  // One past the stored sequence, to allow for the event this transition records: a stored 12
  // gives 13.
  cursor.checkpoint_sequence = stored.checkpoint.event_sequence + 1;
  cursor.model_call_sequence = identity.sequence;
  // The idempotency key identifies the very request whose outcome is unknown; the sequence alone
  // could also belong to a different request.
  cursor.uncertain_model_call_id = identity.idempotency_key;
  // The transition is applied to a copy, so a refused interruption leaves the caller's stored run
  // as it was.
  core::AgentRun next = stored.run;
  if (auto moved = core::run_interrupt(next, core::AgentRunInterruptionReason::ModelCallUncertain,
                                       std::move(cursor), context.clock.now());
      !moved) {
    return runner_failure(Kind::RunTransitionRefused, moved.error().debug_string());
  }
  // Written out before storage is touched, so a checkpoint that cannot be serialised ends the call
  // with no transition made.
  auto payload = ORBEL_TRY(write_runtime_checkpoint(checkpoint));
  auto result = storage::transition_agent_run(
      context.repository, next, storage::AgentRunEventType::ModelCallUncertain,
      model_call_event_payload(identity, true), std::move(payload));
  if (!result) return runner_storage_failure(std::move(result).error());
  return std::move(*result);
}

}  // namespace orbel::desktop::agent
