#pragma once
// The work that makes a coverage call count. After the executor has acknowledged a
// submit_fragment_maps or finalize_coverage_units call, and before the tool batch persists it,
// the call is held to the scheduled phase, to the frozen fragments and to the coverage
// protocol; each accepted map or finalization becomes a stored digest named by the hash of its
// content, and the run's ledger entries move towards covered. The tool batch stores the call,
// the new checkpoint and the changed ledger in one transaction (a compare-and-swap on the
// ledger hash kept here), so checkpoint and ledger never diverge.
//
// The same digests later turn the short {fragmentDigestId} citations of the final answer into
// full byte-range citations.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/coverage/coverage_error_internal.hpp"
#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/agent/coverage_ledger.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/resource_workspace.hpp"
#include "orbel/core/agent/run_checkpoint.hpp"
#include "orbel/core/wire/tool_arguments.hpp"

namespace orbel::storage {
class DocumentRepository;
}

namespace orbel::desktop::agent {

// What the tool batch persists with an accepted coverage call: the hash of the ledger as it was
// loaded (the stored ledger must still have it), the changed ledger with its new hash, and the
// selection and frozen workspace the ledger belongs to.
struct CoverageLedgerUpdate {
  std::string loaded_ledger_hash;
  core::CoverageLedger ledger;
  core::ResourceSelection selection;
  core::ResourceWorkspace workspace;
};

// Records a successfully executed call of a coverage run. Nothing for a run without a coverage
// runtime, and for a valid submit_answer (its citations pass `check_digest_citations`). For
// submit_fragment_maps and finalize_coverage_units: the changed ledger, with the checkpoint's
// coverage runtime holding the new digests and its ledger hash the new one.
//
// Errors: RuntimeInvariant without a scheduled phase, or when the run's reader, selection or
// ledger is missing; ProtocolViolation for a call other than the scheduled one, and for any map,
// finalization or citation that breaks the protocol; ContractMismatch when a digest cannot be
// made or the ledger refuses a move; Storage and ResourceStale from loading. The checkpoint is
// changed only on success.
//
// A map must name its frozen fragment exactly; its evidence ranges must lie in the fragment's
// text on character boundaries; every person name of the task's instruction found in the
// fragment must lie inside one range or be listed among the map's exclusions. A finalization
// must name its unit's stored fragment digest ids, all of them in stored order, and be no_match
// exactly when every one of those maps is.
std::expected<std::optional<CoverageLedgerUpdate>, CoverageError> record_coverage_digests(
    storage::DocumentRepository& repository, const core::AgentRun& run,
    core::DocumentAgentRuntimeCheckpoint& checkpoint, const core::DocumentAgentToolArguments& call);

// The full citations of an answer. Without a coverage runtime every citation must already be
// full (a digest citation is ProtocolViolation) and they are returned as they are. With one the
// citations must pass `check_digest_citations`; each digest citation then gives one full
// citation per evidence range of its digest's map, in range order. A stored map that no longer
// reads as a fragment map is RuntimeInvariant.
std::expected<std::vector<core::DocumentAgentAnswerCitation>, CoverageError>
expand_digest_citations(const core::DocumentAgentRuntimeCheckpoint& checkpoint,
                        std::span<const core::AnswerCitation> citations);

}  // namespace orbel::desktop::agent
