/*
 * Turns a document agent request into a gated preflight and, for start and resume, into a loop
 * run. A preflight answers with an id, an instant and hashes; the start computes it again from the
 * same id and instant, compares the two and stores the task before handing it to the loop. Both
 * paths, and the recheck of a stopped task, meet in gated_preflight, which must run under the
 * repository lock. That lock is a scoped guard, so the extent of a block decides what happens
 * under one hold.
 */
#include "task_runtime/commands/document_agent_commands_internal.hpp"

#include <utility>

#include "account/errors.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "task_runtime/document_agent/capability_internal.hpp"
#include "task_runtime/errors/task_errors_internal.hpp"
#include "task_runtime/rules/input_rules_internal.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using commands::map_storage_error;
using commands::Result;

// The account's gateway overview, fetched before "document repository" is locked: it is a
// network call.
Result<account::GatewayOverview> fetch(const FetchAgentOverview& fetch_overview) {
  // Failures become command errors here, so the bodies can pass them on unchanged.
  auto overview = ORBEL_TRY_AS(fetch_overview(), account::account_command_error);
  return overview;
}

// The same, for the commands that run the loop: the service must offer the agent protocol.
Result<account::GatewayOverview> fetch_with_capabilities(const FetchAgentOverview& fetch_overview) {
  auto overview = fetch(fetch_overview);
  // Must come before the capability test, which dereferences the result.
  if (!overview) return overview;
  // The start dereferences agent_capabilities without a test of its own and relies on this one.
  if (!overview->agent_capabilities) return std::unexpected(capability_unavailable_error());
  return overview;
}

// The current time of the repository's clock, read under a short hold of its lock.
Result<core::Timestamp> repository_now(commands::AppState& state) {
  // The guard ends with the return, so the caller can go on to its network fetch without holding
  // the lock.
  auto guard = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  return guard->clock().now();
}

// The preflight and the service gate over it; the caller holds "document repository".
Result<DocumentAgentPreflight> gated_preflight(storage::DocumentRepository& repository,
                                               const DocumentAgentPreflightRequest& request,
                                               const account::GatewayOverview& overview) {
  // The preflight and the gate both take an optional overview; here it is filled, since the fetch
  // has already succeeded.
  const std::optional<account::GatewayOverview> known(overview);
  auto preflight = preflight_document_agent(repository, request, known, repository.clock());
  if (!preflight) return preflight;
  // The gate judges a finished preflight, so a failure of the preflight itself is answered first.
  ORBEL_TRY(check_document_agent_run_gate(*preflight, known));
  return preflight;
}

// Error, status and execution mode must all fit. A failed DocumentLoopV1 task with
// DOCUMENT_AGENT_RESOURCE_STALE passes; the same error in a state other than paused or failed does
// not. The codes are compared as text, so they must stay in step with whatever writes last_error.
bool may_be_rechecked(const core::TaskRecord& task) {
  const bool stopped_on_resources = task.last_error == "DOCUMENT_AGENT_COVERAGE_INCOMPLETE" ||
                                    task.last_error == "DOCUMENT_AGENT_RESOURCE_STALE";
  const bool stopped =
      task.status == core::TaskState::Paused || task.status == core::TaskState::Failed;
  return stopped_on_resources && stopped &&
         task.execution_mode == core::TaskExecutionMode::DocumentLoopV1;
}

}  // namespace

Result<DocumentAgentPreflight> preflight_document_agent_task_body(
    commands::AppState& state, PreflightDocumentAgentArguments arguments,
    const FetchAgentOverview& fetch_overview) {
  auto document_id = ORBEL_TRY(validate_document_id(std::move(arguments.document_id)));
  auto instruction =
      ORBEL_TRY(validate_document_task_instruction(std::move(arguments.instruction)));
  // Input is checked before the clock, the network and the preflight, so a malformed request costs
  // none of them.
  ORBEL_TRY(validate_document_agent_inputs(arguments.source_file_ids, arguments.retrieval_policy,
                                           arguments.coverage_schema));
  DocumentAgentPreflightRequest request;
  request.document_id = std::move(document_id);
  request.instruction = std::move(instruction);
  request.preferred_anchor_block_id = std::move(arguments.preferred_anchor_block_id);
  request.source_file_ids = std::move(arguments.source_file_ids);
  request.retrieval_policy = arguments.retrieval_policy;
  request.coverage_schema = std::move(arguments.coverage_schema);
  // An absent mode leaves the request's own default in place.
  request.delivery_mode = arguments.delivery_mode.value_or(request.delivery_mode);
  request.proposed_task_id = core::new_uuid_v7_string();
  // The lock is taken here for the clock and again below for the data, with the fetch between. A
  // document changed in that gap is read in its newer state under this earlier instant.
  auto now = ORBEL_TRY(repository_now(state));
  request.frozen_at = now;

  auto overview = ORBEL_TRY(fetch(fetch_overview));
  auto guard = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  // The proposed task the preflight built stays in memory: only the start stores it.
  return gated_preflight(*guard, request, overview);
}

Result<DocumentAgentStepResult> start_document_agent_resource_task_body(
    commands::AppState& state, StartDocumentAgentResourceTaskArguments arguments,
    const FetchAgentOverview& fetch_overview, const RunDocumentAgentLoop& run_loop) {
  ORBEL_TRY(check_proposed_task_id(arguments.proposed_task_id));
  auto document_id = ORBEL_TRY(validate_document_id(std::move(arguments.document_id)));
  auto instruction =
      ORBEL_TRY(validate_document_task_instruction(std::move(arguments.instruction)));
  ORBEL_TRY(validate_document_agent_inputs(arguments.source_file_ids, arguments.retrieval_policy,
                                           arguments.coverage_schema));
  // A malformed hash is refused for its format here, before the fetch, rather than later as a
  // mismatch.
  ORBEL_TRY(check_preflight_hash_formats(arguments.expected_scope_hash,
                                         arguments.expected_selection_hash,
                                         arguments.expected_manifest_hash));
  auto overview = ORBEL_TRY(fetch_with_capabilities(fetch_overview));

  DocumentAgentPreflightRequest request;
  request.document_id = std::move(document_id);
  request.instruction = std::move(instruction);
  // Copied, not moved: the anchor is compared again after the preflight, and the task id below
  // names the run at the end.
  request.preferred_anchor_block_id = arguments.anchor_block_id;
  request.source_file_ids = std::move(arguments.source_file_ids);
  request.retrieval_policy = arguments.retrieval_policy;
  request.coverage_schema = std::move(arguments.coverage_schema);
  request.delivery_mode = arguments.delivery_mode.value_or(request.delivery_mode);
  request.proposed_task_id = arguments.proposed_task_id;
  // The confirmed instant, not the current time; a new one could change the hashes even though the
  // data had not changed.
  request.frozen_at = arguments.frozen_at;
  {
    // Recomputing, comparing and storing share one hold, so the document cannot change through
    // this repository between the comparison and the save. The block closes before the loop is
    // started.
    auto guard = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
    storage::DocumentRepository& repository = *guard;
    // Unchanged data under the confirmed id and instant gives the confirmed hashes again.
    auto preflight = ORBEL_TRY(gated_preflight(repository, request, overview));
    // The cast wraps a negative revision: -1 is compared as 18446744073709551615.
    ORBEL_TRY(check_preflight_expectations(
        preflight, static_cast<std::uint64_t>(arguments.expected_revision),
        arguments.anchor_block_id, arguments.expected_anchor_hash, arguments.expected_scope_hash,
        arguments.expected_selection_hash, arguments.expected_manifest_hash));
    const ProposedDocumentAgentTask& proposed = preflight.proposed;
    const bool proposal = proposed.delivery_mode == core::DocumentAgentDeliveryMode::Proposal;
    // Built here for its size, which the capability check needs, and to learn before storing
    // whether the scope and selection yield a tool set at all.
    auto tools = agent::document_agent_tool_set(proposed.task.scope, proposed.selection, proposal);
    if (!tools) return std::unexpected(document_agent_runtime_failed_error());
    // Comes before the save, so a service that cannot carry this run leaves no task behind.
    ORBEL_TRY(check_document_agent_capability(
        *overview.agent_capabilities, core::kDocumentLoopV1_2, tools->size(),
        preflight.strategy == DocumentAgentStrategy::CoverageFirst));
    // From here on the task exists, and a failure of the loop no longer undoes it.
    ORBEL_TRY_AS(storage::save_task_resource_selection(repository, proposed.task, proposed.message,
                                                       proposed.selection),
                 map_storage_error);
  }
  return run_loop(overview, BeginDocumentAgentRun{arguments.proposed_task_id});
}

Result<DocumentAgentStepResult> resume_document_agent_task_body(
    commands::AppState& state, std::string task_id, const FetchAgentOverview& fetch_overview,
    const RunDocumentAgentLoop& run_loop) {
  // Fetched before the task is looked up, so a missing capability is answered ahead of an unknown
  // task.
  auto overview = ORBEL_TRY(fetch_with_capabilities(fetch_overview));
  std::string run_id;
  {
    auto guard = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
    const std::string trimmed(core::trim_white_space(task_id));
    auto latest = ORBEL_TRY_AS(storage::get_latest_task_run(*guard, trimmed), map_storage_error);
    // A run is accepted when its contract names this very task; a missing run and a foreign one
    // get the same answer.
    if (!latest || latest->run.contract.task_id != trimmed) {
      return std::unexpected(document_agent_internal_error("recoverable_run_missing"));
    }
    // Copied out because the loaded run and the lock both end with this block.
    run_id = latest->run.contract.run_id;
  }
  // Whether the run can be taken up again is the driver's decision.
  return run_loop(overview, ResumeDocumentAgentRun{std::move(run_id)});
}

Result<DocumentAgentPreflight> preflight_failed_document_agent_task_body(
    commands::AppState& state, std::string task_id, const FetchAgentOverview& fetch_overview) {
  const std::string trimmed(core::trim_white_space(task_id));
  // An id of blanks trims to nothing and is refused before the network call.
  if (trimmed.empty()) return std::unexpected(invalid_task_error());
  auto overview = ORBEL_TRY(fetch(fetch_overview));

  auto guard = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repository = *guard;
  auto detail = ORBEL_TRY_AS(storage::get_task_detail(repository, trimmed), map_storage_error);
  const core::TaskRecord& task = detail.task;
  // Tested before the selection and the run are loaded, so an unsuitable task gets this answer
  // rather than an internal error about records it may lack.
  if (!may_be_rechecked(task)) {
    return std::unexpected(
        commands::command_error("INVALID_DOCUMENT_TASK", "当前任务不能基于最新内容重新检查。"));
  }
  // The request below dereferences the document id.
  if (!task.primary_document_id) return std::unexpected(invalid_task_error());
  auto selection = ORBEL_TRY_AS(
      storage::load_task_resource_selection(repository.connection(), trimmed), map_storage_error);
  // A lookup can succeed and still find nothing, which the storage error mapping above does not
  // cover.
  if (!selection)
    return std::unexpected(document_agent_internal_error("resource_selection_missing"));
  auto latest = ORBEL_TRY_AS(storage::get_latest_task_run(repository, trimmed), map_storage_error);
  if (!latest) return std::unexpected(document_agent_internal_error("document_agent_run_missing"));

  // The inputs come from the stored task, while the preflight reads the document as it is now. No
  // preferred anchor is carried over.
  DocumentAgentPreflightRequest request;
  request.document_id = *task.primary_document_id;
  request.instruction = task.scope.instruction;
  for (const storage::TaskSourceFile& bound : detail.source_files) {
    request.source_file_ids.push_back(bound.source.id);
  }
  request.retrieval_policy = selection->retrieval_policy;
  request.coverage_schema = selection->coverage_schema;
  // The mode is taken from the latest run's contract, which is why that run is loaded at all.
  request.delivery_mode = latest->run.contract.delivery_mode;
  // A new task: the failed one keeps its state.
  request.proposed_task_id = core::new_uuid_v7_string();
  // Read straight from the repository because the lock is already held; repository_now would try
  // to take it a second time.
  request.frozen_at = repository.clock().now();
  return gated_preflight(repository, request, overview);
}

}  // namespace orbel::desktop::task_runtime
