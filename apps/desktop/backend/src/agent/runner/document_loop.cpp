/*
 * Supplies what the runner operations share: a one-pass tally of a coverage ledger, names for step
 * outcomes, and a builder for outcomes that carry only a kind and a run id.
 */
#include "agent/runner/document_loop_internal.hpp"

namespace orbel::desktop::agent {

// Kind and state are tallied independently, so a failed fragment raises both total_fragments and
// failed_entries. Two covered units and one failed fragment give units 2 of 2, fragments 0 of 1
// and one failed entry.
CoverageLedgerCounts summarize_coverage_ledger(const core::CoverageLedger& ledger) {
  CoverageLedgerCounts counts;
  for (const core::CoverageLedgerEntry& entry : ledger.payload.entries) {
    const bool covered = entry.state == core::CoverageEntryState::Covered;
    if (entry.kind == core::CoverageEntryKind::Unit) {
      ++counts.total_units;
      if (covered) ++counts.covered_units;
    } else {
      ++counts.total_fragments;
      if (covered) ++counts.covered_fragments;
    }
    if (entry.state == core::CoverageEntryState::Failed) ++counts.failed_entries;
    if (entry.state == core::CoverageEntryState::Skipped) ++counts.skipped_entries;
  }
  return counts;
}

std::string_view loop_outcome_kind_name(DocumentLoopStepOutcome::Kind kind) {
  using Kind = DocumentLoopStepOutcome::Kind;
  switch (kind) {
    case Kind::ProposalReady:
      return "ProposalReady";
    case Kind::AnswerReady:
      return "AnswerReady";
    case Kind::NoChangesNeeded:
      return "NoChangesNeeded";
    case Kind::Interrupted:
      return "Interrupted";
    case Kind::BudgetExhausted:
      return "BudgetExhausted";
    case Kind::ContextExhausted:
      return "ContextExhausted";
    case Kind::Failed:
      return "Failed";
    case Kind::Cancelled:
      return "Cancelled";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind lacks a name.
  return "Failed";
}

DocumentLoopStepOutcome loop_outcome(DocumentLoopStepOutcome::Kind kind,
                                     const storage::StoredAgentRun& stored) {
  DocumentLoopStepOutcome outcome;
  outcome.kind = kind;
  outcome.run_id = stored.run.contract.run_id;
  return outcome;
}

}  // namespace orbel::desktop::agent
