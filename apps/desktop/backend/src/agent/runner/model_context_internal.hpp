#pragma once
// The opening of every document agent conversation: the fixed system prompt and one user
// message handing the model the task data as compact JSON (members in ascending byte order),
// behind a fixed preamble. Also the two coverage summaries the model is shown.
//
// The texts are fixed byte for byte: they go into the hash of every prepared model request, so
// a change of one byte makes a pending call of an older version uncertain instead of retried.

#include <optional>
#include <string_view>
#include <vector>

#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/agent/coverage_ledger.hpp"
#include "orbel/core/agent/coverage_runtime.hpp"
#include "orbel/core/agent/resource_manifest.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/wire/model_conversation.hpp"

namespace orbel::desktop::agent {

// Six lines joined by line feeds, none after the last: 569 bytes.
extern const std::string_view kDocumentAgentSystemPrompt;
// Each followed by one line feed and the task data: 54 and 120 bytes.
extern const std::string_view kDocumentLoopPreamble;
extern const std::string_view kResourceWorkspacePreamble;

// The system and user messages of a run over one document, or none: the contract must be the
// scope's task with the scope's hash, its target the write scope's first document, and the
// instruction not blank and free of NUL.
std::optional<std::vector<core::DocumentAgentModelMessage>> build_document_loop_context(
    const core::DocumentAgentRunContract& contract, const core::TaskScope& scope);

// The system and user messages of a run over a frozen resource workspace, or none: the
// selection valid under the scope and the manifest under the selection, the contract's task,
// scope hash and instruction as above, and a given ledger of the manifest and of the
// selection's coverage schema. No resource text is included; the model reads it through tools.
std::optional<std::vector<core::DocumentAgentModelMessage>> build_resource_workspace_context(
    const core::DocumentAgentRunContract& contract, const core::TaskScope& scope,
    const core::ResourceSelection& selection, const core::ResourceManifest& manifest,
    const core::CoverageLedger* ledger);

// {"coveredFragments","coveredUnits","failedResources","ledgerHash","schema":{"id","version"},
// "totalFragments","totalUnits"} of the ledger.
core::JsonValue build_coverage_summary(const core::CoverageLedger& ledger);

// What a unit finalisation shows of one fragment digest: its id and the findings of its map
// (classificationSignals, claims, counterEvidence, entities, exclusions, relevance, stances),
// never the fragment's identity or evidence ranges. A member the map lacks is left out.
core::JsonValue fragment_digest_summary(const core::StoredFragmentDigest& digest);

}  // namespace orbel::desktop::agent
