#pragma once
// The bodies of the document agent task commands: preflight_document_agent_task (nothing
// stored), start_document_agent_resource_task (a fresh preflight must match the confirmed one;
// then the task is stored with its resource selection and the loop begins),
// resume_document_agent_task (the task's latest run taken up again) and
// preflight_failed_document_agent_task (a fresh preflight for a task that stopped on incomplete
// coverage or stale resources).
//
// Each body fetches the gateway overview before it locks "document repository" and releases the
// lock before the loop runs. The caller runs them under the account-checked workspace access;
// start and resume hold an agent slot.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/gateway.hpp"
#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/core/agent/agent_records.hpp"
#include "orbel/core/agent/coverage_ledger.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/base/time.hpp"
#include "task_runtime/document_agent/loop_driver_internal.hpp"
#include "task_runtime/document_agent/preflight_internal.hpp"

namespace orbel::desktop::task_runtime {

struct PreflightDocumentAgentArguments {
  std::string document_id;
  std::string instruction;
  std::optional<std::string> preferred_anchor_block_id;
  std::vector<std::string> source_file_ids;
  core::ResourceRetrievalPolicy retrieval_policy = core::ResourceRetrievalPolicy::SearchFirst;
  std::optional<core::CoverageSchemaRef> coverage_schema;
  std::optional<core::DocumentAgentDeliveryMode> delivery_mode;
};

struct StartDocumentAgentResourceTaskArguments {
  std::string proposed_task_id;
  core::Timestamp frozen_at;
  std::string document_id;
  std::string instruction;
  std::int64_t expected_revision = 0;
  std::string anchor_block_id;
  std::string expected_anchor_hash;
  std::vector<std::string> source_file_ids;
  core::ResourceRetrievalPolicy retrieval_policy = core::ResourceRetrievalPolicy::SearchFirst;
  std::optional<core::CoverageSchemaRef> coverage_schema;
  std::optional<core::DocumentAgentDeliveryMode> delivery_mode;
  std::string expected_scope_hash;
  std::string expected_selection_hash;
  std::string expected_manifest_hash;
};

// The loop run of the task, bound by the caller to the checked account session and the
// application (`run_document_agent_loop` over its services).
using RunDocumentAgentLoop = std::function<commands::Result<DocumentAgentStepResult>(
    const account::GatewayOverview& overview, const DocumentAgentLoopAction& action)>;

commands::Result<DocumentAgentPreflight> preflight_document_agent_task_body(
    commands::AppState& state, PreflightDocumentAgentArguments arguments,
    const FetchAgentOverview& fetch_overview);

commands::Result<DocumentAgentStepResult> start_document_agent_resource_task_body(
    commands::AppState& state, StartDocumentAgentResourceTaskArguments arguments,
    const FetchAgentOverview& fetch_overview, const RunDocumentAgentLoop& run_loop);

commands::Result<DocumentAgentStepResult> resume_document_agent_task_body(
    commands::AppState& state, std::string task_id, const FetchAgentOverview& fetch_overview,
    const RunDocumentAgentLoop& run_loop);

commands::Result<DocumentAgentPreflight> preflight_failed_document_agent_task_body(
    commands::AppState& state, std::string task_id, const FetchAgentOverview& fetch_overview);

}  // namespace orbel::desktop::task_runtime
