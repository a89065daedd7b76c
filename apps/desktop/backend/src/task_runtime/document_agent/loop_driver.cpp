/*
 * Takes one action on a document agent run from the service overview to a reported step. The
 * overview must carry agent capabilities. A connection is then opened, and the action either
 * begins a run or brings a stored one forward, with the service's limits checked before the runner
 * changes anything. The run id answered there, not the one in the action, is used from then on for
 * coverage progress, the single runner step, finalization and the closing read. An error in
 * progress, step or finalization first fails a run still marked active and then goes back to the
 * caller.
 */
#include "task_runtime/document_agent/loop_driver_internal.hpp"

#include <utility>

#include "agent/runner/finalization_internal.hpp"
#include "agent/runner/run_continue_internal.hpp"
#include "agent/runner/run_resume_internal.hpp"
#include "agent/runner/run_start_internal.hpp"
#include "agent/runner/runtime_checkpoint_internal.hpp"
#include "agent/tools/resource_reader_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "diagnostics/diagnosed_error.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"
#include "orbel/storage/tasks/run_resources.hpp"
#include "task_runtime/document_agent/capability_internal.hpp"
#include "task_runtime/gate/progress_sink_internal.hpp"

namespace orbel::desktop::task_runtime {

namespace {

using agent::DocumentAgentRunnerError;
using agent::DocumentLoopStepOutcome;
using commands::command_error;
using commands::CommandError;
using commands::Result;
using OutcomeKind = DocumentLoopStepOutcome::Kind;

// Call this only on a result known to have failed, since it reads error() without looking. It
// takes the result as an rvalue so that the storage error is moved into the mapping, and the
// result must not be used afterwards.
template <class T>
std::unexpected<CommandError> storage_failure(storage::StorageResult<T>&& result) {
  return std::unexpected(commands::map_storage_error(std::move(result).error()));
}

// Also for failed results only. It sends runner errors through map_document_agent_runtime_error,
// so that the same kind of error carries the same code whichever runner call it came from.
template <class T>
std::unexpected<CommandError> runner_failure(const agent::RunnerResult<T>& result) {
  return std::unexpected(map_document_agent_runtime_error(result.error()));
}

// A sink for a driver without events: never stops the loop, reports nowhere.
class SilentSink final : public agent::DocumentLoopProgressSink {
 public:
  // Without events there is nobody to ask for a stop, so the loop ends only for reasons of its
  // own.
  bool stop_requested() override { return false; }
  void report_progress(const agent::CoverageLedgerCounts&) override {}
};

// One smaller limit is enough for a refusal, and equal limits pass. With a contract of 48 tool
// calls, a service allowing 40 does not cover it, even if the other eleven limits are larger. A
// limit added to the budget must be added here too, or it goes uncompared.
bool budget_covers(const core::DocumentAgentBudget& service,
                   const core::DocumentAgentBudget& contract) {
  return service.max_model_turns >= contract.max_model_turns &&
         service.max_tool_calls >= contract.max_tool_calls &&
         service.max_tool_calls_per_model_turn >= contract.max_tool_calls_per_model_turn &&
         service.max_active_ms >= contract.max_active_ms &&
         service.max_tool_result_bytes >= contract.max_tool_result_bytes &&
         service.max_tool_exchange_bytes >= contract.max_tool_exchange_bytes &&
         service.max_tool_content_bytes >= contract.max_tool_content_bytes &&
         service.max_draft_bytes >= contract.max_draft_bytes &&
         service.max_model_request_bytes >= contract.max_model_request_bytes &&
         service.max_model_messages >= contract.max_model_messages &&
         service.max_model_input_tokens >= contract.max_model_input_tokens &&
         service.max_model_output_tokens >= contract.max_model_output_tokens;
}

// Begins a run for the task and answers its id.
Result<std::string> begin_run(agent::RunnerContext& context,
                              const account::GatewayAgentCapabilities& capabilities,
                              std::string_view task_id) {
  // Reading the task, choosing the tools and checking the service all come before
  // begin_document_loop_run, so a refusal in any of them returns before a run is begun.
  auto detail = storage::get_task_detail(context.repository, task_id);
  if (!detail) return storage_failure(std::move(detail));
  // The result wraps an optional. The test on the next line is for a failed read, while
  // `*selection` further down asks whether the task has a resource selection at all.
  auto selection = storage::load_task_resource_selection(context.repository.connection(), task_id);
  if (!selection) return storage_failure(std::move(selection));
  const core::TaskRecord& task = detail->task;
  // The task's purpose records what it delivers: an edit proposes, a conversation answers.
  const bool proposal = task.task_purpose == core::TaskPurpose::Edit;
  // The purpose matters only with a selection. A task without one gets the plain loop tools for
  // its scope.
  auto tools = *selection ? agent::document_agent_tool_set(task.scope, **selection, proposal)
                          : agent::document_loop_tool_set(task.scope);
  if (!tools) return std::unexpected(document_agent_runtime_failed_error());
  const bool coverage =
      *selection && (*selection)->retrieval_policy == core::ResourceRetrievalPolicy::CoverageFirst;
  // The protocol follows the selection, as the tool set does: v1.2 with resources, v1 without. The
  // two choices must stay in step, because the count of the chosen tools is checked under the
  // chosen protocol.
  auto budget = ORBEL_TRY(check_document_agent_capability(
      capabilities, *selection ? core::kDocumentLoopV1_2 : core::kDocumentLoopV1, tools->size(),
      coverage));
  auto run_id = agent::begin_document_loop_run(context, task_id, budget);
  if (!run_id) return runner_failure(run_id);
  return std::move(*run_id);
}

// Brings a stored run forward by the action and answers the id of the run to drive (a budget
// continuation's new run).
Result<std::string> bring_run_forward(agent::RunnerContext& context,
                                      const account::GatewayAgentCapabilities& capabilities,
                                      const DocumentAgentLoopAction& action) {
  // The explicit return type keeps this a reference into `action` rather than a copy, so `action`
  // has to outlive it. The task id branch is there because a visitor must accept each alternative;
  // the driver sends a begin action to begin_run instead.
  const std::string& run_id = std::visit(
      [](const auto& a) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, BeginDocumentAgentRun>) {
          return a.task_id;
        } else {
          return a.run_id;
        }
      },
      action);
  auto stored = storage::get_task_run(context.repository, run_id);
  if (!stored) return storage_failure(std::move(stored));
  const core::AgentRun& run = stored->run;
  // This stands before all the branches, so a service that no longer covers the contract stops
  // guidance, abandoning, retrying and resuming alike, before the runner touches the run.
  ORBEL_TRY(check_run_contract_against_service(capabilities, run.contract));
  // The guidance and abandon actions are settled by what the user asked for. Only a plain resume
  // gets past them, and what it means then depends on the stored state of the run.
  if (const auto* guided = std::get_if<ResumeDocumentAgentRunWithGuidance>(&action)) {
    auto resumed =
        agent::resume_document_agent_run_with_guidance(context, run_id, guided->guidance);
    if (!resumed) return runner_failure(resumed);
    return run_id;
  }
  if (std::holds_alternative<AbandonUncertainDocumentAgentResponse>(action)) {
    auto abandoned = agent::abandon_uncertain_model_response(context, run_id);
    if (!abandoned) return runner_failure(abandoned);
    return run_id;
  }
  // A run whose budget is spent is not resumed but followed by another run with a budget derived
  // afresh from the service. Coverage is passed as true, so a service without coverage limits
  // refuses the continuation.
  if (run.state == core::AgentRunState::BudgetExhausted) {
    auto budget = ORBEL_TRY(check_document_agent_capability(
        capabilities, run.contract.protocol_version, run.contract.available_tools.size(), true));
    auto continued = agent::continue_document_loop_run(context, run_id, budget);
    if (!continued) return runner_failure(continued);
    // This is the one branch that answers a different id from the action's. A caller that went on
    // with the old id would drive the exhausted run.
    return std::move(*continued);
  }
  // The interruption is optional and is tested before its reason is read. A model call with an
  // unknown result is retried through its own runner function, not through the ordinary resume
  // below.
  if (run.state == core::AgentRunState::Interrupted && run.interruption &&
      run.interruption->reason == core::AgentRunInterruptionReason::ModelCallUncertain) {
    auto retried = agent::retry_uncertain_model_call(context, run_id);
    if (!retried) return runner_failure(retried);
    return run_id;
  }
  // What is left is a plain resume in any other state. If the runner refuses it, the refusal comes
  // back as a mapped error.
  auto resumed = agent::resume_document_agent_run(context, run_id);
  if (!resumed) return runner_failure(resumed);
  return run_id;
}

// The "analyzing" event of a coverage-first run, from its frozen resource context.
Result<void> report_coverage_progress(DocumentAgentLoopServices& services,
                                      storage::DocumentRepository& repository,
                                      const storage::TaskDetail& detail,
                                      const core::ResourceSelection& selection,
                                      const storage::StoredAgentRun& stored,
                                      std::string_view run_id) {
  // A failed read and a run without a manifest get the same answer, so the caller cannot tell them
  // apart by the code.
  auto manifest = storage::load_run_resource_manifest(repository.connection(), run_id);
  if (!manifest || !*manifest) return std::unexpected(document_agent_runtime_failed_error());
  // The context is frozen and counted even when no events are attached. A failure here therefore
  // ends the driver call with or without a listener; only the report below is optional.
  auto counts = agent::freeze_resource_context_for_task(repository, detail.task.task_id, run_id,
                                                        selection, &**manifest);
  if (!counts) return std::unexpected(document_agent_runtime_failed_error());
  if (services.events) {
    emit_resource_task_progress(*services.events, detail.task.task_id, detail.task.entry_point,
                                stored.run.contract.attempt, counts->unit_entries,
                                counts->covered_units);
  }
  return {};
}

// This decides which runs fail_document_agent_run_left_active may end. A new state that means work
// in progress has to be added here, or such a run would be passed over after an error.
bool is_active(core::AgentRunState state) {
  return state == core::AgentRunState::Preparing || state == core::AgentRunState::ModelWaiting ||
         state == core::AgentRunState::ToolExecuting || state == core::AgentRunState::Finalizing;
}

}  // namespace

// The state is read from storage again, because the runner may have settled the run before the
// error reached the driver. Failing a run also needs its checkpoint, so nothing is written when
// the run or its checkpoint cannot be read.
void fail_document_agent_run_left_active(agent::RunnerContext& context, std::string_view run_id) {
  auto stored = storage::get_task_run(context.repository, run_id);
  if (!stored || !is_active(stored->run.state)) return;
  auto checkpoint = agent::read_runtime_checkpoint(*stored);
  if (!checkpoint) return;
  (void)agent::fail_document_loop_run(context, *stored, *checkpoint, std::nullopt);
}

// These texts go out in the step result, so renaming an enumerator must not change them;
// NoChangesNeeded, for one, reads "completedNoChanges". The switch has no default, which lets a
// compiler warn about an unhandled kind, and the last return serves values outside the
// enumeration.
std::string_view document_loop_outcome_text(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::ProposalReady:
      return "proposalReady";
    case OutcomeKind::AnswerReady:
      return "answerReady";
    case OutcomeKind::NoChangesNeeded:
      return "completedNoChanges";
    case OutcomeKind::Interrupted:
      return "interrupted";
    case OutcomeKind::BudgetExhausted:
      return "budgetExhausted";
    case OutcomeKind::ContextExhausted:
      return "contextExhausted";
    case OutcomeKind::Failed:
      return "failed";
    case OutcomeKind::Cancelled:
      return "cancelled";
  }
  return "failed";
}

// Strings go through write_json_string for quoting and escaping, while counts are appended as bare
// numbers. Three model calls and seven tool calls give "modelCalls":3,"toolCalls":7. The task
// writes itself as a nested value.
std::string serialize_document_agent_step_result(const DocumentAgentStepResult& result) {
  std::string out = R"({"task":)";
  storage::serialize_task_detail(out, result.task);
  out += R"(,"runId":)";
  core::write_json_string(out, result.run_id);
  out += R"(,"runState":)";
  core::write_json_string(out, core::agent_run_state_name(result.run_state));
  out += R"(,"modelCalls":)" + std::to_string(result.model_calls);
  out += R"(,"toolCalls":)" + std::to_string(result.tool_calls);
  out += R"(,"outcome":)";
  core::write_json_string(out, result.outcome);
  out += '}';
  return out;
}

// Answers failures whose cause is not passed on: a tool set that cannot be built, a missing
// manifest, or a resource context that cannot be frozen.
CommandError document_agent_runtime_failed_error() {
  return command_error("DOCUMENT_AGENT_RUNTIME_FAILED",
                       "文档 Agent Loop 无法继续；本地文档未被修改");
}

// The message is the same for each reason, so the reason text is what tells two such failures
// apart. Keep it distinct at each call.
CommandError document_agent_internal_error(std::string_view reason) {
  return commands::command_error_with_diagnostic_text("DOCUMENT_AGENT_INTERNAL",
                                                      kDocumentAgentInternalMessage,
                                                      kDocumentAgentInternalComponent, reason);
}

CommandError map_document_agent_runtime_error(const DocumentAgentRunnerError& error) {
  using Kind = DocumentAgentRunnerError::Kind;
  switch (error.kind) {
    case Kind::Storage:
      // A storage kind that carries no storage error falls through to the internal error at the
      // end instead of reading an empty value.
      if (error.storage) return commands::map_storage_error(*error.storage);
      break;
    case Kind::ResourceStale:
      return command_error("DOCUMENT_AGENT_RESOURCE_STALE",
                           "文档或资料已发生变化，请基于最新内容重新检查。");
    case Kind::CoverageIncomplete:
      return command_error("DOCUMENT_AGENT_COVERAGE_INCOMPLETE",
                           "全文覆盖尚未闭合，请基于最新内容重新发起检查。");
    case Kind::WorkBudgetExhausted:
      return command_error("DOCUMENT_AGENT_WORK_BUDGET_EXHAUSTED",
                           "本次全文检查的工作预算已用完，请确认追加预算。");
    // These kinds are listed rather than left to a default, so that a new kind can draw a compiler
    // warning and be given a mapping on purpose.
    case Kind::RuntimeInvariant:
    case Kind::RunTransitionRefused:
    case Kind::ContractMismatch:
    case Kind::InvalidToolCall:
      break;
  }
  return document_agent_internal_error("document_agent_runtime_invariant_failure");
}

Result<void> check_run_contract_against_service(
    const account::GatewayAgentCapabilities& capabilities,
    const core::DocumentAgentRunContract& contract) {
  // Coverage is read from the tools stored in the contract, so the check needs no look at the task
  // or its selection.
  const bool coverage = agent::tool_set_contains(contract.available_tools, "submit_fragment_maps");
  auto budget = ORBEL_TRY(check_document_agent_capability(
      capabilities, contract.protocol_version, contract.available_tools.size(), coverage));
  // The service budget derived above is used only for this comparison. If a contract allows 24
  // model turns and the service now gives 16, the run is refused; if it gives 32, the run passes
  // and its contract still says 24.
  if (!budget_covers(budget, contract.budget)) {
    return std::unexpected(capability_unavailable_error());
  }
  return {};
}

Result<DocumentLoopStepOutcome> run_document_loop_once(DocumentAgentLoopServices& services,
                                                       storage::DocumentRepository& repository,
                                                       std::string_view run_id,
                                                       std::string_view task_id,
                                                       core::TaskEntryPoint entry_point,
                                                       std::int64_t attempt) {
  // Declared outside the locked block, because the route is needed after the lock is released.
  std::optional<storage::TaskModelRoute> route;
  {
    auto locked = ORBEL_TRY(commands::lock_state_mutex(services.state.document_repository));
    auto detail = storage::get_task_detail(*locked, task_id);
    if (!detail) return storage_failure(std::move(detail));
    // A route of another attempt is dropped. If the latest route belongs to attempt 1 and this run
    // is attempt 2, the client is chosen with no recorded route.
    if (detail->latest_model_route && detail->latest_model_route->attempt == attempt) {
      route = std::move(detail->latest_model_route);
    }
  }
  // This is a reference, so the client that model_for_route answers must stay alive until the loop
  // step has returned.
  agent::AgentModelClient& model =
      services.model_for_route ? services.model_for_route(task_id, attempt, route) : services.model;

  agent::RunnerContext context{repository, services.clock};
  SilentSink silent;
  std::optional<AgentTaskProgressSink> reporting;
  if (services.events) {
    reporting.emplace(*services.events, std::string(task_id), attempt, entry_point);
  }
  // The two sinks have different types, so one side is cast to the common base to give the
  // conditional a single type. Both sinks are locals declared before this reference and outlive
  // the step.
  agent::DocumentLoopProgressSink& sink =
      reporting ? static_cast<agent::DocumentLoopProgressSink&>(*reporting) : silent;
  auto outcome = agent::run_document_agent_loop_step(context, run_id, model, sink);
  if (!outcome) return runner_failure(outcome);
  return std::move(*outcome);
}

Result<DocumentAgentStepResult> run_document_agent_loop(DocumentAgentLoopServices& services,
                                                        const account::GatewayOverview& overview,
                                                        const DocumentAgentLoopAction& action) {
  // Checked here as well as in drive_document_agent_loop_v1_body, because this function can be
  // called directly with any overview, and the next line dereferences the optional.
  if (!overview.agent_capabilities) return std::unexpected(capability_unavailable_error());
  const account::GatewayAgentCapabilities& capabilities = *overview.agent_capabilities;
  auto repository = ORBEL_TRY(services.open_run_repository());
  agent::RunnerContext context{repository, services.clock};

  auto run_id =
      std::holds_alternative<BeginDocumentAgentRun>(action)
          ? begin_run(context, capabilities, std::get<BeginDocumentAgentRun>(action).task_id)
          : bring_run_forward(context, capabilities, action);
  if (!run_id) return std::unexpected(std::move(run_id).error());

  // This reads the run as it stands before the step. Its task id and attempt are used below, but
  // its state and counters are out of date once the runner has worked.
  auto stored = storage::get_task_run(repository, *run_id);
  if (!stored) return storage_failure(std::move(stored));
  const std::string task_id = stored->run.contract.task_id;
  auto detail = storage::get_task_detail(repository, task_id);
  if (!detail) return storage_failure(std::move(detail));
  auto selection = storage::load_task_resource_selection(repository.connection(), task_id);
  if (!selection) return storage_failure(std::move(selection));
  if (*selection &&
      (*selection)->retrieval_policy == core::ResourceRetrievalPolicy::CoverageFirst) {
    // Progress is reported before the step, so a coverage run shows its totals before the runner
    // goes on.
    if (auto reported =
            report_coverage_progress(services, repository, *detail, **selection, *stored, *run_id);
        !reported) {
      // The run is failed first and the original error returned after. The cleanup reports
      // nothing, so it cannot replace the error that caused it.
      fail_document_agent_run_left_active(context, *run_id);
      return std::unexpected(std::move(reported).error());
    }
  }

  auto outcome = run_document_loop_once(services, repository, *run_id, task_id,
                                        detail->task.entry_point, stored->run.contract.attempt);
  if (!outcome) {
    fail_document_agent_run_left_active(context, *run_id);
    return std::unexpected(std::move(outcome).error());
  }
  // Outcomes that break reach the step result at the end; the others return an error in its place.
  // An error here does not always mean the run is lost: a later resume that finds it in the
  // budget-exhausted state goes on through bring_run_forward.
  switch (outcome->kind) {
    case OutcomeKind::ProposalReady:
      // The runner has only produced the proposal at this point, and finalization is a separate
      // step. If it fails, a run still active is ended before the error is mapped.
      if (auto finalized = agent::finalize_document_agent_run(context, *run_id); !finalized) {
        fail_document_agent_run_left_active(context, *run_id);
        return runner_failure(finalized);
      }
      break;
    case OutcomeKind::AnswerReady:
      if (auto finalized = agent::finalize_document_agent_answer(context, *run_id); !finalized) {
        fail_document_agent_run_left_active(context, *run_id);
        return runner_failure(finalized);
      }
      break;
    case OutcomeKind::Interrupted:
      // Both stay interrupted and can be resumed by a later call.
      if (outcome->interruption == core::AgentRunInterruptionReason::QuotaInsufficient) {
        return std::unexpected(command_error("DOCUMENT_AGENT_QUOTA_INSUFFICIENT",
                                             "当前额度不足；额度可用后可继续原任务。"));
      }
      if (outcome->interruption == core::AgentRunInterruptionReason::ModelCallUncertain) {
        return std::unexpected(
            command_error("DOCUMENT_AGENT_NETWORK_UNCERTAIN", "网络结果不确定，请恢复原任务。"));
      }
      // Other interruptions are not errors: the caller gets a normal result with the outcome
      // "interrupted".
      break;
    case OutcomeKind::BudgetExhausted:
      return std::unexpected(command_error("DOCUMENT_AGENT_WORK_BUDGET_EXHAUSTED",
                                           "本次检查的工作预算已用完，请确认追加预算。"));
    case OutcomeKind::ContextExhausted:
      return std::unexpected(command_error("AGENT_CONTEXT_TOO_LARGE",
                                           "当前范围超过 Agent 的单次处理上限，请缩小范围。"));
    case OutcomeKind::Failed:
      return std::unexpected(document_agent_internal_error("runner_returned_failed_outcome"));
    case OutcomeKind::NoChangesNeeded:
    case OutcomeKind::Cancelled:
      break;
  }

  // Read again because the step and the finalization may have changed the state and counters since
  // `stored` was taken.
  auto settled = storage::get_task_run(repository, *run_id);
  if (!settled) return storage_failure(std::move(settled));
  auto task = storage::get_task_detail(repository, settled->run.contract.task_id);
  if (!task) return storage_failure(std::move(task));
  // The values are matched to the fields by position, so their order must follow the struct. The
  // run's model_turns fill model_calls: a run with 3 turns and 7 tool calls reports 3 and 7.
  return DocumentAgentStepResult{
      std::move(*task),        *run_id,
      settled->run.state,      settled->run.model_turns,
      settled->run.tool_calls, std::string(document_loop_outcome_text(outcome->kind))};
}

Result<DocumentAgentStepResult> drive_document_agent_loop_v1_body(
    DocumentAgentLoopServices& services, const FetchAgentOverview& fetch_overview,
    const DocumentAgentLoopAction& action) {
  // The fetch comes before open_run_repository, so an account error ends the call with no
  // connection opened.
  auto overview = ORBEL_TRY_AS(fetch_overview(), account::account_command_error);
  if (!overview.agent_capabilities) return std::unexpected(capability_unavailable_error());
  return run_document_agent_loop(services, overview, action);
}

}  // namespace orbel::desktop::task_runtime
