#pragma once
// A coverage ledger against its run's resource workspace: the check of a whole ledger, its
// construction for a question, and the forward-only moves of its entries as the run works
// through Fragments and Units. Every change leaves the ledger hash current.
//
// All failures are `InvalidResourceWorkspace` with the rule's text, unless a called rule gives
// its own error.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/coverage_ledger.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/resource_workspace.hpp"
#include "orbel/core/document/domain_error.hpp"

namespace orbel::core {

inline constexpr std::string_view kDocumentQuestionDomain = "kez-document-question-v1";

// The whole ledger against the workspace and the selection, first failure wins: identity
// (coverageFirst, version and question hash, manifest hash, schema, hash form), the hash, the
// manifest's rules, the manifest projection (the workspace must pair every manifest item with
// its content: lists of unequal length are refused rather than walked to the shorter), the
// failures and the entry count, each entry's identity and shape, the Unit states.
std::expected<void, DomainError> validate_coverage_ledger(const CoverageLedger& ledger,
                                                          const ResourceWorkspace& workspace,
                                                          const ResourceSelection& selection);

// A ledger from its stored payload and hash, returned only when `validate_coverage_ledger`
// passes.
std::expected<CoverageLedger, DomainError> restore_coverage_ledger(
    const ResourceWorkspace& workspace, const ResourceSelection& selection,
    CoverageLedgerPayload payload, std::string ledger_hash);

// The hash of the question with CR LF and lone CR made LF and white space trimmed; "Coverage
// question is invalid" when nothing remains or a NUL does.
std::expected<std::string, DomainError> coverage_question_hash(std::string_view question);

// A version-2 ledger for `question`, every entry unvisited.
std::expected<CoverageLedger, DomainError> new_question_coverage_ledger(
    const ResourceWorkspace& workspace, const ResourceSelection& selection,
    std::string_view question);
std::expected<CoverageLedger, DomainError> build_coverage_ledger(
    const ResourceWorkspace& workspace, const ResourceSelection& selection,
    std::uint32_t ledger_version, std::optional<std::string> question_hash);

// Positions of entries by identity (the first match in order).
std::expected<std::size_t, DomainError> find_coverage_unit_entry(const CoverageLedger& ledger,
                                                                 std::string_view resource_id,
                                                                 std::string_view unit_id);
std::expected<std::size_t, DomainError> find_coverage_fragment_entry(const CoverageLedger& ledger,
                                                                     std::string_view resource_id,
                                                                     std::string_view unit_id,
                                                                     std::string_view fragment_id);
std::vector<std::size_t> coverage_unit_fragment_entries(const CoverageLedger& ledger,
                                                        std::string_view resource_id,
                                                        std::string_view unit_id);

// Entry moves: unvisited -> in_progress (with its Unit), in_progress -> observed, observed ->
// covered with its digest (the Unit becomes observed with its last Fragment), and the Unit's own
// digest. A refused move changes nothing.
std::expected<void, DomainError> start_coverage_fragment(CoverageLedger& ledger,
                                                         std::string_view resource_id,
                                                         std::string_view unit_id,
                                                         std::string_view fragment_id);
std::expected<void, DomainError> observe_coverage_fragment(CoverageLedger& ledger,
                                                           std::string_view resource_id,
                                                           std::string_view unit_id,
                                                           std::string_view fragment_id);
std::expected<void, DomainError> record_coverage_fragment_digest(
    CoverageLedger& ledger, std::string_view resource_id, std::string_view unit_id,
    std::string_view fragment_id, std::string_view digest_id, std::string_view digest_payload_hash);
std::expected<void, DomainError> record_coverage_unit_digest(CoverageLedger& ledger,
                                                             std::string_view resource_id,
                                                             std::string_view unit_id,
                                                             std::string_view digest_id,
                                                             std::string_view digest_payload_hash);

// False for a ledger other than version 2; else whether its question hash is that of
// `question` (an invalid question is an error).
std::expected<bool, DomainError> coverage_ledger_matches_question(const CoverageLedger& ledger,
                                                                  std::string_view question);

}  // namespace orbel::core
