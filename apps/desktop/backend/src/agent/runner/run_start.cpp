/*
 * Starts a document loop run for a task: it gathers the inputs, builds the contract and the first
 * checkpoint in memory, stores both as a new run and moves that run to model waiting. A task with
 * a resource selection gets a frozen workspace, and a coverage-first selection also gets a
 * question ledger and a call plan; a task without one takes the plain path. Refusals over the
 * inputs come before the first write. The contract builder and the schedule limits have external
 * linkage, and the budget continuation builds its contract through the same builder.
 */
#include "agent/runner/run_start_internal.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "agent/coverage/coverage_phase_internal.hpp"
#include "agent/runner/coverage_works_internal.hpp"
#include "agent/runner/model_context_internal.hpp"
#include "agent/runner/runtime_checkpoint_internal.hpp"
#include "agent/runner/tool_state_checks_internal.hpp"
#include "agent/tools/resource_reader_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "orbel/core/agent/coverage_ledger_rules.hpp"
#include "orbel/core/agent/coverage_runtime.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"
#include "orbel/storage/tasks/task_detail.hpp"

namespace orbel::desktop::agent {
namespace {

using Kind = DocumentAgentRunnerError::Kind;

// A selection without a coverage schema gives false, as does the right id with another version.
bool is_document_qa_v1(const core::ResourceSelection& selection) {
  return selection.coverage_schema &&
         selection.coverage_schema->id == core::CoverageSchemaId::DocumentQaV1 &&
         selection.coverage_schema->version == 1;
}

// Keeps the manifest's order and leaves out resources that are not required; with none required
// the list is empty.
std::vector<std::string> required_resource_ids(const core::ResourceManifest& manifest) {
  std::vector<std::string> ids;
  for (const core::ResourceManifestItem& item : manifest.resources) {
    if (item.requirement == core::ResourceRequirement::Required) ids.push_back(item.resource_id);
  }
  return ids;
}

}  // namespace

// The limits for planning a whole question. Map and finalize calls share the same item limit.
core::CoverageSchedulerLimits run_coverage_schedule_limits() {
  core::CoverageSchedulerLimits limits;
  limits.max_map_call_bytes = kMaxMapWireBytes;
  limits.max_fragments_per_map_call = kMaxBatchItems;
  limits.max_units_per_finalize_call = kMaxBatchItems;
  // The plan counts the calls the work needs, without a cap from the run's budget. The budget
  // comes in later, when schedule_coverage_phase is given max_model_turns.
  limits.remaining_model_calls = std::numeric_limits<std::uint32_t>::max();
  limits.version = 1;
  return limits;
}

// Builds the contract as well as checking it, through the storage layer's own builder, and stores
// nothing. The error is a domain error, which callers here turn into ContractMismatch.
std::expected<core::DocumentAgentRunContract, core::DomainError> validate_run_against_scope(
    std::string_view protocol_version, std::string run_id, std::string task_id,
    std::int64_t attempt, const core::TaskScope& scope, core::DocumentAgentTarget target,
    std::vector<std::string> tool_names, const core::DocumentAgentBudget& budget,
    core::DocumentAgentDeliveryMode delivery, core::Timestamp now) {
  return storage::build_agent_run_contract(protocol_version, std::move(run_id), std::move(task_id),
                                           attempt, scope, std::move(target), std::move(tool_names),
                                           budget, delivery, now);
}

// Returns the new run's id. The task is reread here, so its mode, document and attempt are those
// in storage at the call. Resources, ledger and tools are settled first because the contract, the
// messages and the checkpoint are all derived from them.
RunnerResult<std::string> begin_document_loop_run(RunnerContext& context, std::string_view task_id,
                                                  const core::DocumentAgentBudget& budget) {
  storage::DocumentRepository& repository = context.repository;
  // One reading of the clock serves the contract, the tool state and the trial run, so they agree
  // on the time; the later move to model waiting takes a fresh one.
  const core::Timestamp now = context.clock.now();

  auto detail = storage::get_task_detail(repository, task_id);
  if (!detail) return runner_storage_failure(std::move(detail).error());
  const core::TaskRecord& task = detail->task;
  if (task.execution_mode != core::TaskExecutionMode::DocumentLoopV1) {
    return runner_failure(Kind::RunTransitionRefused, "the task is not a document loop task");
  }
  if (!task.primary_document_id) {
    return runner_failure(Kind::RunTransitionRefused, "the task names no primary document");
  }
  auto document = storage::require_document(repository, *task.primary_document_id);
  if (!document) return runner_storage_failure(std::move(document).error());
  auto selection = storage::load_task_resource_selection(repository.connection(), task.task_id);
  if (!selection) return runner_storage_failure(std::move(selection).error());

  // The resource side of the run: the frozen workspace, and for a coverage-first answer its
  // question ledger. A search-first selection gets no ledger: the run context check and the
  // checkpoint rules admit a ledger only where a coverage schema drives scheduled phases.
  std::optional<DocumentAgentResourceReader> resources;
  std::optional<core::CoverageLedger> ledger;
  ToolSet tools;
  // Storage answers an optional inside an expected: a task without a selection is a normal case
  // that leads to the plain tool set, not an error.
  if (*selection) {
    auto reader = load_frozen_resource_context(repository, task.task_id, **selection, nullptr);
    if (!reader) {
      return runner_failure(Kind::ContractMismatch,
                            "the frozen resource context does not load: " + reader.error().detail);
    }
    resources.emplace(std::move(*reader));
    if ((*selection)->retrieval_policy == core::ResourceRetrievalPolicy::CoverageFirst) {
      // These two refusals are what let the code below treat a ledger as proof of a conversation
      // task with the document-qa schema.
      if (task.task_purpose != core::TaskPurpose::Conversation) {
        return runner_failure(Kind::ContractMismatch, "a coverage-first selection on an edit task");
      }
      if (!is_document_qa_v1(**selection)) {
        return runner_failure(Kind::ContractMismatch,
                              "a coverage schema other than document-qa-v1 1");
      }
      // The ledger is built from the task's instruction, the text a budget continuation later
      // compares it with.
      auto built = core::new_question_coverage_ledger(resources->frozen_resources(), **selection,
                                                      task.scope.instruction);
      if (!built) return runner_failure(Kind::ContractMismatch, built.error().debug_string());
      ledger = std::move(*built);
    }
    // The last argument is true for edit tasks. A coverage-first selection gives false here, the
    // same value the continuation passes for its answer runs.
    auto set = document_agent_tool_set(task.scope, **selection,
                                       task.task_purpose == core::TaskPurpose::Edit);
    if (!set) return runner_failure(Kind::ContractMismatch, "the run's tool set cannot be formed");
    tools = std::move(*set);
  } else {
    auto set = document_loop_tool_set(task.scope);
    if (!set) return runner_failure(Kind::ContractMismatch, "the run's tool set cannot be formed");
    tools = std::move(*set);
  }

  const std::string run_id = core::new_uuid_v7_string();
  // The attempt is raised by one below, which would overflow at the largest 64-bit value.
  if (task.attempt == std::numeric_limits<std::int64_t>::max()) {
    return runner_failure(Kind::RunTransitionRefused, "the task has no attempt number left");
  }
  // Delivery depends on both resources and purpose. A conversation with resources gets the 1.2
  // protocol and Answer; an edit task with resources gets 1.2 and Proposal; without resources the
  // run gets the v1 protocol and Proposal, whatever the purpose.
  const bool answer = resources && task.task_purpose == core::TaskPurpose::Conversation;
  auto contract = validate_run_against_scope(
      resources ? core::kDocumentLoopV1_2 : core::kDocumentLoopV1, run_id, task.task_id,
      task.attempt + 1, task.scope, core::DocumentAgentTarget{document->id, document->revision},
      tools, budget,
      answer ? core::DocumentAgentDeliveryMode::Answer : core::DocumentAgentDeliveryMode::Proposal,
      now);
  if (!contract) return runner_failure(Kind::ContractMismatch, contract.error().message);

  // The draft limit comes from the budget, so the tool state and the contract are formed under the
  // same one.
  auto tool_state = build_document_agent_tool_state(task.task_id, task.scope, *document,
                                                    budget.max_draft_bytes, now);
  if (!tool_state)
    return runner_failure(Kind::InvalidToolCall, "the run's first tool state is refused");

  std::optional<core::CoverageRuntimeCheckpoint> coverage;
  // A ledger exists only where resources were loaded, so the dereference below is valid.
  if (ledger) {
    const core::ResourceWorkspace& workspace = resources->frozen_resources();
    auto works = ORBEL_TRY(list_coverage_fragment_works(workspace, task.scope.instruction));
    const std::vector<std::string> required = required_resource_ids(workspace.manifest);
    // Lays out the required resources and the fragment works under the limits above. The planned
    // and worst-case call counts are kept in the checkpoint; they are not compared with the budget
    // here.
    auto plan = core::plan_coverage_schedule(required, works, run_coverage_schedule_limits());
    if (!plan) return runner_failure(Kind::ContractMismatch, plan.error().debug_string());
    coverage = core::CoverageRuntimeCheckpoint{
        plan->planned_model_calls, plan->worst_case_model_calls, 0, std::nullopt, {}, {}};
  }

  auto contract_hash = core::hash_run_contract(*contract);
  if (!contract_hash)
    return runner_failure(Kind::ContractMismatch, contract_hash.error().debug_string());

  // Stays empty when the builder cannot form a context, and both branches share the refusal below.
  // The ledger is passed as a pointer that is null for selections that are not coverage-first.
  std::optional<std::vector<core::DocumentAgentModelMessage>> messages;
  if (resources) {
    messages = build_resource_workspace_context(*contract, task.scope, **selection,
                                                resources->frozen_resources().manifest,
                                                ledger ? &*ledger : nullptr);
  } else {
    messages = build_document_loop_context(*contract, task.scope);
  }
  if (!messages)
    return runner_failure(Kind::ContractMismatch, "the first model context cannot be built");

  core::DocumentAgentRuntimeCheckpoint checkpoint;
  checkpoint.contract_hash = *contract_hash;
  // The hashes tie the checkpoint to the selection and manifest the run starts from; a run without
  // resources leaves them unset.
  if (resources) {
    checkpoint.resource_selection_hash = (*selection)->selection_hash;
    checkpoint.resource_manifest_hash = resources->frozen_resources().manifest.manifest_hash;
  }
  if (ledger) checkpoint.coverage_ledger_hash = ledger->ledger_hash;
  // The local value is moved from here, so later code has to look at the checkpoint's own field.
  checkpoint.coverage_runtime = std::move(coverage);
  core::set_checkpoint_messages(checkpoint, *messages);
  core::set_checkpoint_tool_state(checkpoint, *tool_state);
  // Planning works on a checkpoint that already holds its messages, tool state and coverage
  // counts, and it comes before the payload is written so that the planned phase is stored with
  // it.
  if (checkpoint.coverage_runtime) {
    ORBEL_TRY(schedule_coverage_phase(checkpoint, *ledger, resources->frozen_resources(),
                                      task.scope.instruction, 1, budget.max_model_turns, tools,
                                      budget));
  }
  auto payload = ORBEL_TRY(write_runtime_checkpoint(checkpoint));

  // The checkpoint is checked against the run as it will be stored before anything is written:
  // a start refused after the store would leave a run in preparing that no step can take up.
  auto would_be = core::new_agent_run(*contract, now);
  if (!would_be) return runner_failure(Kind::ContractMismatch, would_be.error().debug_string());
  ORBEL_TRY(validate_new_run_checkpoint(checkpoint, *would_be));

  // The two storage calls differ only in the resources handed over. The ledger goes by pointer
  // into a local that outlives the call.
  auto stored = resources ? storage::begin_agent_run(
                                repository, task.task_id, run_id, tools, budget, payload,
                                storage::RunResources{**selection, resources->frozen_resources(),
                                                      ledger ? &*ledger : nullptr})
                          : storage::begin_agent_run_without_resources(
                                repository, task.task_id, run_id, tools, budget, payload);
  if (!stored) return runner_storage_failure(std::move(stored).error());
  // The trial run was built from the contract made here, while storage was given its parts, so the
  // checkpoint is checked once more against the stored run.
  ORBEL_TRY(validate_runtime_checkpoint(checkpoint, *stored));

  // The move is made on a copy; the stored run changes only when transition_agent_run writes it.
  core::AgentRun next = stored->run;
  if (auto moved = core::run_enter_model_waiting(next, context.clock.now()); !moved) {
    return runner_failure(Kind::RunTransitionRefused, moved.error().debug_string());
  }
  auto again = ORBEL_TRY(write_runtime_checkpoint(checkpoint));
  // The event carries an empty value, since a first start has no earlier run to name as a
  // continuation does.
  auto waiting =
      storage::transition_agent_run(repository, next, storage::AgentRunEventType::StateChanged,
                                    core::JsonValue(), std::move(again));
  if (!waiting) return runner_storage_failure(std::move(waiting).error());
  return run_id;
}

}  // namespace orbel::desktop::agent
