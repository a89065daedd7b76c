/*
 * Turns a budget-exhausted answer run into a new run of the same task without repeating the
 * coverage work already done. The old run and its checkpoint are loaded and checked first,
 * followed by the selection, the frozen workspace, the ledger and the task. The checkpoint is then
 * edited in memory and becomes the first checkpoint of the new run. Until begin_agent_run the only
 * write is the settlement of a run whose inputs went stale. Once stored, the new run moves to
 * model waiting and passes the stale check again before its id is returned.
 */
#include "agent/runner/run_continue_internal.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "agent/coverage/coverage_calls_internal.hpp"
#include "agent/coverage/coverage_phase_internal.hpp"
#include "agent/runner/coverage_works_internal.hpp"
#include "agent/runner/model_context_internal.hpp"
#include "agent/runner/run_start_internal.hpp"
#include "agent/runner/runtime_checkpoint_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "orbel/core/agent/coverage_ledger_rules.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"
#include "orbel/storage/tasks/run_resources.hpp"
#include "orbel/storage/tasks/task_detail.hpp"

namespace orbel::desktop::agent {
namespace {

using Kind = DocumentAgentRunnerError::Kind;

}  // namespace

// Compares turns with the room left above prior, because prior + turns would wrap before it could
// be tested. With prior 4294967290 and turns 10 the room is 5, so the result is 4294967295; with 3
// and 4 it is plainly 7.
std::uint32_t add_prior_model_calls(std::uint32_t prior, std::uint32_t turns) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  return turns > kMax - prior ? kMax : prior + turns;
}

// old_run, tools and task are references into exhausted and detail, so those two results must stay
// unmoved until the function ends. The checkpoint is a local copy, and an early return drops the
// edits made to it.
RunnerResult<std::string> continue_document_loop_run(RunnerContext& context,
                                                     std::string_view run_id,
                                                     const core::DocumentAgentBudget& budget) {
  storage::DocumentRepository& repository = context.repository;
  auto exhausted = storage::get_task_run(repository, run_id);
  if (!exhausted) return runner_storage_failure(std::move(exhausted).error());
  const core::AgentRun& old_run = exhausted->run;
  if (old_run.state != core::AgentRunState::BudgetExhausted ||
      old_run.contract.protocol_version != core::kDocumentLoopV1_2 ||
      old_run.contract.delivery_mode != core::DocumentAgentDeliveryMode::Answer) {
    return runner_failure(Kind::RunTransitionRefused,
                          "only a budget-exhausted answer run continues");
  }
  // The checkpoint has to fit the old run before it is edited: further down its contract hash is
  // replaced, and it could no longer be checked against that run.
  auto checkpoint = ORBEL_TRY(read_runtime_checkpoint(*exhausted));
  ORBEL_TRY(validate_runtime_checkpoint(checkpoint, *exhausted));
  if (auto current = check_run_context(context, *exhausted, checkpoint); !current) {
    // Stale inputs are the one failure that changes the old run; other errors go straight back to
    // the caller.
    if (current.error().kind != Kind::ResourceStale) {
      return std::unexpected(std::move(current).error());
    }
    // The payload is the checkpoint as it was read, since no edit has happened yet. A successful
    // settlement still ends in the stale error, so the caller learns that no new run was made; a
    // failed one reports the storage error instead.
    auto payload = ORBEL_TRY(write_runtime_checkpoint(checkpoint));
    auto settled = storage::settle_stale_run_recovery(repository, run_id, std::move(payload));
    if (!settled) return runner_storage_failure(std::move(settled).error());
    return std::unexpected(std::move(current).error());
  }

  const std::string& task_id = old_run.contract.task_id;
  auto loaded = storage::load_task_resource_selection(repository.connection(), task_id);
  if (!loaded) return runner_storage_failure(std::move(loaded).error());
  std::optional<core::ResourceSelection> selection =
      keep_coverage_first_selection(std::move(*loaded));
  if (!selection) {
    return runner_failure(Kind::RuntimeInvariant,
                          "the task has no coverage-first document-qa selection");
  }
  auto reader =
      ORBEL_TRY_AS(load_run_resource_reader(repository, old_run, checkpoint), to_runner_error);
  // An empty reader is a separate outcome from a failed load, which the line above has already
  // turned into a runner error.
  if (!reader)
    return runner_failure(Kind::RuntimeInvariant, "the run has no frozen resource context");
  const core::ResourceWorkspace& workspace = reader->frozen_resources();
  // The ledger is looked up under the old run's id and handed to the new run below, so both runs
  // answer from the same ledger. The result is an optional inside an expected, hence one test for
  // a storage failure and another for a missing ledger.
  auto ledger =
      storage::load_run_coverage_ledger(repository.connection(), run_id, workspace, *selection);
  if (!ledger) return runner_storage_failure(std::move(ledger).error());
  if (!*ledger) return runner_failure(Kind::RuntimeInvariant, "the run has no coverage ledger");

  auto detail = storage::get_task_detail(repository, task_id);
  if (!detail) return runner_storage_failure(std::move(detail).error());
  const core::TaskRecord& task = detail->task;
  // The comparison can itself fail, and a failure is refused just like a plain mismatch.
  // Carried-over progress counts only for the question the ledger was built from.
  auto same_question = core::coverage_ledger_matches_question(**ledger, task.scope.instruction);
  if (!same_question || !*same_question) {
    return runner_failure(Kind::RuntimeInvariant, "the ledger answers another question");
  }
  if (!task.primary_document_id) {
    return runner_failure(Kind::RuntimeInvariant, "the task names no primary document");
  }
  auto document = storage::require_document(repository, *task.primary_document_id);
  if (!document) return runner_storage_failure(std::move(document).error());

  const std::string new_run_id = core::new_uuid_v7_string();
  // Guards the task.attempt + 1 below, which would overflow a signed 64-bit integer at the
  // maximum.
  if (task.attempt == std::numeric_limits<std::int64_t>::max()) {
    return runner_failure(Kind::RunTransitionRefused, "the task has no attempt number left");
  }
  const core::Timestamp now = context.clock.now();
  const std::vector<std::string>& tools = old_run.contract.available_tools;
  // The new contract takes the document's id and revision as loaded just now, and the old run's
  // tool list as it stands. Only the budget comes from the caller.
  auto contract = validate_run_against_scope(
      core::kDocumentLoopV1_2, new_run_id, task.task_id, task.attempt + 1, task.scope,
      core::DocumentAgentTarget{document->id, document->revision}, tools, budget,
      core::DocumentAgentDeliveryMode::Answer, now);
  if (!contract) return runner_failure(Kind::ContractMismatch, contract.error().message);
  auto contract_hash = core::hash_run_contract(*contract);
  if (!contract_hash)
    return runner_failure(Kind::ContractMismatch, contract_hash.error().debug_string());
  // The opening messages are built from the new contract, so they cannot be copied from the old
  // checkpoint.
  auto messages = build_resource_workspace_context(*contract, task.scope, *selection,
                                                   workspace.manifest, &**ledger);
  if (!messages)
    return runner_failure(Kind::ContractMismatch, "the first model context cannot be built");

  // The work done so far carries over; the conversation that did it does not.
  checkpoint.contract_hash = *contract_hash;
  // Fields not touched from here on, such as the selection and manifest hashes and the tool state,
  // go into the new run unchanged.
  checkpoint.coverage_ledger_hash = (*ledger)->ledger_hash;
  core::set_checkpoint_messages(checkpoint, *messages);
  // A pending exchange belongs to the conversation just replaced; kept, it would later append
  // results to messages that never asked for them.
  checkpoint.pending_exchange.reset();
  checkpoint.consecutive_tool_failures = 0;
  if (!checkpoint.coverage_runtime) {
    return runner_failure(Kind::RuntimeInvariant, "the exhausted run has no coverage runtime");
  }
  core::CoverageRuntimeCheckpoint& coverage = *checkpoint.coverage_runtime;
  // Sums the calls over a chain of continuations. If the first run made 20 turns and its successor
  // 10, the successor stores 20 and a third run stores 30.
  coverage.prior_model_calls =
      add_prior_model_calls(coverage.prior_model_calls, old_run.model_turns);
  // The old phase is tied to a call number of the old run, so it is cleared before a phase is
  // planned for the new one.
  coverage.scheduled.reset();

  auto tool_set = document_agent_tool_set(task.scope, *selection, false);
  if (!tool_set)
    return runner_failure(Kind::ContractMismatch, "the run's tool set cannot be formed");
  // Planning needs the new messages and the cleared phase in place, and must come before the
  // payload is written so that the stored checkpoint includes its outcome. The 1 and the full turn
  // budget are the values a first start passes too.
  ORBEL_TRY(schedule_coverage_phase(checkpoint, **ledger, workspace, task.scope.instruction, 1,
                                    budget.max_model_turns, *tool_set, budget));
  auto payload = ORBEL_TRY(write_runtime_checkpoint(checkpoint));

  // As at a run start: check the first checkpoint before the new run exists.
  auto would_be = core::new_agent_run(*contract, now);
  if (!would_be) return runner_failure(Kind::ContractMismatch, would_be.error().debug_string());
  ORBEL_TRY(validate_new_run_checkpoint(checkpoint, *would_be));
  auto stored = storage::begin_agent_run(repository, task.task_id, new_run_id, tools, budget,
                                         std::move(payload),
                                         storage::RunResources{*selection, workspace, &**ledger});
  if (!stored) return runner_storage_failure(std::move(stored).error());
  // begin_agent_run received the parts of the contract and not the contract itself, so the
  // checkpoint is checked again against the run it actually stored.
  ORBEL_TRY(validate_runtime_checkpoint(checkpoint, *stored));

  core::AgentRun next = stored->run;
  if (auto moved = core::run_enter_model_waiting(next, context.clock.now()); !moved) {
    return runner_failure(Kind::RunTransitionRefused, moved.error().debug_string());
  }
  // The first payload was moved into the store, so the transition needs one of its own.
  auto again = ORBEL_TRY(write_runtime_checkpoint(checkpoint));
  core::JsonValue event(core::JsonObject{{"continuedFromRunId", std::string(run_id)},
                                         {"reason", "budget_extension_confirmed"}});
  auto waiting =
      storage::transition_agent_run(repository, next, storage::AgentRunEventType::StateChanged,
                                    std::move(event), std::move(again));
  if (!waiting) return runner_storage_failure(std::move(waiting).error());

  // Time has passed since the first stale check, so the stored run is checked again from its own
  // checkpoint. It is no longer budget exhausted, so stale inputs now take the last branch of
  // settle_stale_run_before_continue.
  auto reread = ORBEL_TRY(read_runtime_checkpoint(**waiting));
  auto settled = ORBEL_TRY(settle_stale_run_before_continue(context, std::move(*waiting), reread));
  ORBEL_TRY(validate_runtime_checkpoint(reread, *settled));
  return new_run_id;
}

}  // namespace orbel::desktop::agent
