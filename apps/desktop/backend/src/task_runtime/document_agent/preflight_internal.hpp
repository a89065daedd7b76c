#pragma once
// The document agent preflight: before a document agent task is started, everything it would
// read is frozen in memory (the current document, the chosen source files, the resource
// selection and the resource workspace built from them), the way the agent will work is chosen
// (one direct answer call, search first, or cover every fragment), the model calls and the
// duration are estimated, the remaining quota is checked where it can be known, and the hashes
// that identify the frozen state are returned. Nothing is stored: the start command persists the
// proposed task the preflight carries once the service gate and the freshness checks passed.
//
// The preflight is a pure function of the stored document, the stored sources and its request:
// the same proposed task id and freezing instant over unchanged data give the same hashes, which
// is how the start command sees that nothing moved since the user confirmed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/gateway.hpp"
#include "agent/rules/task_preparation_internal.hpp"
#include "command/command_error.hpp"
#include "orbel/core/agent/agent_records.hpp"
#include "orbel/core/agent/coverage_ledger.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/resource_workspace.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/base/time.hpp"
#include "task_runtime/rules/input_rules_internal.hpp"

namespace orbel::storage {
class DocumentRepository;
}

namespace orbel::desktop::task_runtime {

inline constexpr std::string_view kPreflightStaleMessage =
    "文档、参考资料或执行范围已经变化，请重新检查后开始。";
inline constexpr std::string_view kPreflightTooLargeMessage =
    "所选文档与资料超过全文检查上限，请重新选择范围。";

// How the agent works: "direct", "search_first", "coverage_first".
enum class DocumentAgentStrategy : std::uint8_t { Direct, SearchFirst, CoverageFirst };
std::string_view document_agent_strategy_text(DocumentAgentStrategy strategy);

struct DocumentAgentPreflightRequest {
  std::string document_id;  // validated by the caller
  std::string instruction;  // validated by the caller
  std::optional<std::string> preferred_anchor_block_id;
  std::vector<std::string> source_file_ids;
  core::ResourceRetrievalPolicy retrieval_policy = core::ResourceRetrievalPolicy::SearchFirst;
  std::optional<core::CoverageSchemaRef> coverage_schema;
  // A request that names no delivery mode asks for an answer: the read-only choice, which
  // freezes no write scope and is the only mode full coverage allows.
  core::DocumentAgentDeliveryMode delivery_mode = core::DocumentAgentDeliveryMode::Answer;
  std::string proposed_task_id;  // a fresh version 7 UUID, or the one the client sends back
  core::Timestamp frozen_at;     // written into the frozen scope
};

// What the start command persists, exactly as the preflight built it.
struct ProposedDocumentAgentTask {
  core::TaskRecord task;
  core::TaskMessage message;  // the initial user message
  core::ResourceSelection selection;
  core::ResourceWorkspace workspace;
  core::DocumentAgentDeliveryMode delivery_mode = core::DocumentAgentDeliveryMode::Answer;
};

struct DocumentAgentPreflight {
  std::string proposed_task_id;
  core::Timestamp frozen_at;
  std::string scope_hash;      // 64 lowercase hex digits
  std::string selection_hash;  // "sha256:" and 64 hex digits
  std::string manifest_hash;   // "sha256:" and 64 hex digits
  std::uint64_t expected_revision = 0;
  std::uint64_t read_block_count = 0;
  DocumentTaskAnchor anchor;  // its excerpt is not part of the public record
  std::vector<DocumentTaskAnchor> anchors;
  DocumentAgentStrategy strategy = DocumentAgentStrategy::SearchFirst;
  core::DocumentAgentDeliveryMode delivery_mode = core::DocumentAgentDeliveryMode::Answer;
  bool requires_confirmation = false;
  core::ResourceRetrievalPolicy retrieval_policy = core::ResourceRetrievalPolicy::SearchFirst;
  std::optional<core::CoverageSchemaRef> coverage_schema;
  std::vector<agent::PreflightResourceEntry> resources;  // in workspace order
  std::uint64_t total_unit_count = 0;
  std::uint64_t total_fragment_count = 0;
  std::uint64_t total_text_utf8_bytes = 0;
  std::uint32_t planned_model_calls = 0;
  std::uint32_t worst_case_model_calls = 0;
  std::uint32_t estimated_duration_seconds = 0;
  std::uint32_t worst_case_duration_seconds = 0;
  std::optional<bool> quota_sufficient;  // none: cannot be known
  std::uint32_t max_model_calls = 0;
  std::uint32_t max_tool_calls = 0;
  bool runtime_enabled = true;

  ProposedDocumentAgentTask proposed;  // never sent to the front end
};

// The public record as the front end reads it: compact JSON, members in the order of the
// struct (the proposed task left out), "operation":"insertAfter" after the anchors, the anchor
// without its excerpt, "quotaSufficient" null when unknown, "coverageSchema" left out when
// absent, and "frozenAt" with every fraction digit it has, so that the start command can send it
// back unchanged.
std::string serialize_document_agent_preflight(const DocumentAgentPreflight& preflight);

// The source ids, policy and schema: at most 16 ids (SOURCE_CONTEXT_TOO_LARGE), each non-blank,
// NUL-free and not repeated byte for byte (INVALID_DOCUMENT_TASK); coverageFirst only with
// document-qa-v1 version 1, searchFirst only without a schema (INVALID_DOCUMENT_TASK).
commands::Result<void> validate_document_agent_inputs(
    std::span<const std::string> source_file_ids, core::ResourceRetrievalPolicy retrieval_policy,
    const std::optional<core::CoverageSchemaRef>& coverage_schema);

// The preflight. The caller holds "document repository" for the whole call; only reads.
// `clock` is the current time of the validations and of the proposed records' stamps.
commands::Result<DocumentAgentPreflight> preflight_document_agent(
    storage::DocumentRepository& repository, const DocumentAgentPreflightRequest& request,
    const std::optional<account::GatewayOverview>& overview, const core::Clock& clock);

// Whether the service lets the preflight's task run now: a direct answer always; otherwise the
// service must offer the resource protocol (and, for coverage, the coverage execution within its
// limits) and the quota must not be known to fall short.
commands::Result<void> check_document_agent_run_gate(
    const DocumentAgentPreflight& preflight,
    const std::optional<account::GatewayOverview>& overview);

// The freshness checks of the start command, each DOCUMENT_AGENT_PREFLIGHT_STALE:
// the id the client sends back must be a version 7 UUID in its lowercase hyphenated form;
commands::Result<void> check_proposed_task_id(std::string_view proposed_task_id);
// the hashes must have their forms (scope: 64 lowercase hex; selection and manifest: content
// hashes with the "sha256:" prefix);
commands::Result<void> check_preflight_hash_formats(std::string_view expected_scope_hash,
                                                    std::string_view expected_selection_hash,
                                                    std::string_view expected_manifest_hash);
// and the fresh preflight must match what the client confirmed, byte for byte.
commands::Result<void> check_preflight_expectations(const DocumentAgentPreflight& preflight,
                                                    std::uint64_t expected_revision,
                                                    std::string_view anchor_block_id,
                                                    std::string_view expected_anchor_hash,
                                                    std::string_view expected_scope_hash,
                                                    std::string_view expected_selection_hash,
                                                    std::string_view expected_manifest_hash);

}  // namespace orbel::desktop::task_runtime
