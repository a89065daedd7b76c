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
  auto overview = fetch_overview();
  if (!overview) return std::unexpected(account::account_command_error(overview.error()));
  return std::move(*overview);
}

// The same, for the commands that run the loop: the service must offer the agent protocol.
Result<account::GatewayOverview> fetch_with_capabilities(const FetchAgentOverview& fetch_overview) {
  auto overview = fetch(fetch_overview);
  if (!overview) return overview;
  if (!overview->agent_capabilities) return std::unexpected(capability_unavailable_error());
  return overview;
}

// The current time of the repository's clock, read under a short hold of its lock.
Result<core::Timestamp> repository_now(commands::AppState& state) {
  auto guard = commands::lock_state_mutex(state.document_repository);
  if (!guard) return std::unexpected(std::move(guard).error());
  return (*guard)->clock().now();
}

// The preflight and the service gate over it; the caller holds "document repository".
Result<DocumentAgentPreflight> gated_preflight(storage::DocumentRepository& repository,
                                               const DocumentAgentPreflightRequest& request,
                                               const account::GatewayOverview& overview) {
  const std::optional<account::GatewayOverview> known(overview);
  auto preflight = preflight_document_agent(repository, request, known, repository.clock());
  if (!preflight) return preflight;
  if (auto gate = check_document_agent_run_gate(*preflight, known); !gate) {
    return std::unexpected(std::move(gate).error());
  }
  return preflight;
}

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
  auto document_id = validate_document_id(std::move(arguments.document_id));
  if (!document_id) return std::unexpected(std::move(document_id).error());
  auto instruction = validate_document_task_instruction(std::move(arguments.instruction));
  if (!instruction) return std::unexpected(std::move(instruction).error());
  if (auto inputs = validate_document_agent_inputs(
          arguments.source_file_ids, arguments.retrieval_policy, arguments.coverage_schema);
      !inputs) {
    return std::unexpected(std::move(inputs).error());
  }
  DocumentAgentPreflightRequest request;
  request.document_id = std::move(*document_id);
  request.instruction = std::move(*instruction);
  request.preferred_anchor_block_id = std::move(arguments.preferred_anchor_block_id);
  request.source_file_ids = std::move(arguments.source_file_ids);
  request.retrieval_policy = arguments.retrieval_policy;
  request.coverage_schema = std::move(arguments.coverage_schema);
  request.delivery_mode = arguments.delivery_mode.value_or(request.delivery_mode);
  request.proposed_task_id = core::new_uuid_v7_string();
  auto now = repository_now(state);
  if (!now) return std::unexpected(std::move(now).error());
  request.frozen_at = *now;

  auto overview = fetch(fetch_overview);
  if (!overview) return std::unexpected(std::move(overview).error());
  auto guard = commands::lock_state_mutex(state.document_repository);
  if (!guard) return std::unexpected(std::move(guard).error());
  // The proposed task the preflight built stays in memory: only the start stores it.
  return gated_preflight(**guard, request, *overview);
}

Result<DocumentAgentStepResult> start_document_agent_resource_task_body(
    commands::AppState& state, StartDocumentAgentResourceTaskArguments arguments,
    const FetchAgentOverview& fetch_overview, const RunDocumentAgentLoop& run_loop) {
  if (auto id = check_proposed_task_id(arguments.proposed_task_id); !id) {
    return std::unexpected(std::move(id).error());
  }
  auto document_id = validate_document_id(std::move(arguments.document_id));
  if (!document_id) return std::unexpected(std::move(document_id).error());
  auto instruction = validate_document_task_instruction(std::move(arguments.instruction));
  if (!instruction) return std::unexpected(std::move(instruction).error());
  if (auto inputs = validate_document_agent_inputs(
          arguments.source_file_ids, arguments.retrieval_policy, arguments.coverage_schema);
      !inputs) {
    return std::unexpected(std::move(inputs).error());
  }
  if (auto hashes = check_preflight_hash_formats(arguments.expected_scope_hash,
                                                 arguments.expected_selection_hash,
                                                 arguments.expected_manifest_hash);
      !hashes) {
    return std::unexpected(std::move(hashes).error());
  }
  auto overview = fetch_with_capabilities(fetch_overview);
  if (!overview) return std::unexpected(std::move(overview).error());

  DocumentAgentPreflightRequest request;
  request.document_id = std::move(*document_id);
  request.instruction = std::move(*instruction);
  request.preferred_anchor_block_id = arguments.anchor_block_id;
  request.source_file_ids = std::move(arguments.source_file_ids);
  request.retrieval_policy = arguments.retrieval_policy;
  request.coverage_schema = std::move(arguments.coverage_schema);
  request.delivery_mode = arguments.delivery_mode.value_or(request.delivery_mode);
  request.proposed_task_id = arguments.proposed_task_id;
  request.frozen_at = arguments.frozen_at;
  {
    auto guard = commands::lock_state_mutex(state.document_repository);
    if (!guard) return std::unexpected(std::move(guard).error());
    storage::DocumentRepository& repository = **guard;
    // Unchanged data under the confirmed id and instant gives the confirmed hashes again.
    auto preflight = gated_preflight(repository, request, *overview);
    if (!preflight) return std::unexpected(std::move(preflight).error());
    if (auto fresh = check_preflight_expectations(
            *preflight, static_cast<std::uint64_t>(arguments.expected_revision),
            arguments.anchor_block_id, arguments.expected_anchor_hash,
            arguments.expected_scope_hash, arguments.expected_selection_hash,
            arguments.expected_manifest_hash);
        !fresh) {
      return std::unexpected(std::move(fresh).error());
    }
    const ProposedDocumentAgentTask& proposed = preflight->proposed;
    const bool proposal = proposed.delivery_mode == core::DocumentAgentDeliveryMode::Proposal;
    auto tools = agent::document_agent_tool_set(proposed.task.scope, proposed.selection, proposal);
    if (!tools) return std::unexpected(document_agent_runtime_failed_error());
    if (auto budget = check_document_agent_capability(
            *overview->agent_capabilities, core::kDocumentLoopV1_2, tools->size(),
            preflight->strategy == DocumentAgentStrategy::CoverageFirst);
        !budget) {
      return std::unexpected(std::move(budget).error());
    }
    auto stored = storage::save_task_resource_selection(repository, proposed.task, proposed.message,
                                                        proposed.selection);
    if (!stored) return std::unexpected(map_storage_error(std::move(stored).error()));
  }
  return run_loop(*overview, BeginDocumentAgentRun{arguments.proposed_task_id});
}

Result<DocumentAgentStepResult> resume_document_agent_task_body(
    commands::AppState& state, std::string task_id, const FetchAgentOverview& fetch_overview,
    const RunDocumentAgentLoop& run_loop) {
  auto overview = fetch_with_capabilities(fetch_overview);
  if (!overview) return std::unexpected(std::move(overview).error());
  std::string run_id;
  {
    auto guard = commands::lock_state_mutex(state.document_repository);
    if (!guard) return std::unexpected(std::move(guard).error());
    const std::string trimmed(core::trim_white_space(task_id));
    auto latest = storage::get_latest_task_run(**guard, trimmed);
    if (!latest) return std::unexpected(map_storage_error(std::move(latest).error()));
    if (!*latest || (*latest)->run.contract.task_id != trimmed) {
      return std::unexpected(document_agent_internal_error("recoverable_run_missing"));
    }
    run_id = (*latest)->run.contract.run_id;
  }
  // Whether the run can be taken up again is the driver's decision.
  return run_loop(*overview, ResumeDocumentAgentRun{std::move(run_id)});
}

Result<DocumentAgentPreflight> preflight_failed_document_agent_task_body(
    commands::AppState& state, std::string task_id, const FetchAgentOverview& fetch_overview) {
  const std::string trimmed(core::trim_white_space(task_id));
  if (trimmed.empty()) return std::unexpected(invalid_task_error());
  auto overview = fetch(fetch_overview);
  if (!overview) return std::unexpected(std::move(overview).error());

  auto guard = commands::lock_state_mutex(state.document_repository);
  if (!guard) return std::unexpected(std::move(guard).error());
  storage::DocumentRepository& repository = **guard;
  auto detail = storage::get_task_detail(repository, trimmed);
  if (!detail) return std::unexpected(map_storage_error(std::move(detail).error()));
  const core::TaskRecord& task = detail->task;
  if (!may_be_rechecked(task)) {
    return std::unexpected(
        commands::command_error("INVALID_DOCUMENT_TASK", "当前任务不能基于最新内容重新检查。"));
  }
  if (!task.primary_document_id) return std::unexpected(invalid_task_error());
  auto selection = storage::load_task_resource_selection(repository.connection(), trimmed);
  if (!selection) return std::unexpected(map_storage_error(std::move(selection).error()));
  if (!*selection)
    return std::unexpected(document_agent_internal_error("resource_selection_missing"));
  auto latest = storage::get_latest_task_run(repository, trimmed);
  if (!latest) return std::unexpected(map_storage_error(std::move(latest).error()));
  if (!*latest) return std::unexpected(document_agent_internal_error("document_agent_run_missing"));

  DocumentAgentPreflightRequest request;
  request.document_id = *task.primary_document_id;
  request.instruction = task.scope.instruction;
  for (const storage::TaskSourceFile& bound : detail->source_files) {
    request.source_file_ids.push_back(bound.source.id);
  }
  request.retrieval_policy = (*selection)->retrieval_policy;
  request.coverage_schema = (*selection)->coverage_schema;
  request.delivery_mode = (*latest)->run.contract.delivery_mode;
  // A new task: the failed one keeps its state.
  request.proposed_task_id = core::new_uuid_v7_string();
  request.frozen_at = repository.clock().now();
  return gated_preflight(repository, request, *overview);
}

}  // namespace orbel::desktop::task_runtime
