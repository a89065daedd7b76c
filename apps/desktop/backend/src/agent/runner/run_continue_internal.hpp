#pragma once
// The continuation of a coverage-first answer run that used up its work budget, once the user
// confirmed more: the work carries over into a new run of the task's next attempt under the new
// budget (same target, tools, selection, manifest and ledger, the coverage progress and the
// digests gathered so far), with a fresh conversation and no pending turn. The exhausted run
// keeps its state; the new run names it in the payload of its move to modelWaiting.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/runner/document_loop_internal.hpp"
#include "orbel/core/agent/agent_run.hpp"

namespace orbel::desktop::agent {

// `prior` plus `turns`, held at the largest 32-bit value.
std::uint32_t add_prior_model_calls(std::uint32_t prior, std::uint32_t turns);

// Answers the new run's id. Errors: RunTransitionRefused (the run is not budget exhausted, not a
// "document-loop-v1.2" answer run, attempt overflow, the move to modelWaiting refused);
// RuntimeInvariant (the checkpoint does not fit the run; no coverage-first selection, resource
// context, ledger or coverage runtime; a ledger of another question); ContractMismatch (the
// contract, its hash, the first context, the tool set); ResourceStale once a run whose inputs
// went stale is settled; Storage and the phase planner's own passed through. The new run's
// first checkpoint is checked before it is stored, so a refusal leaves no run behind.
RunnerResult<std::string> continue_document_loop_run(RunnerContext& context,
                                                     std::string_view run_id,
                                                     const core::DocumentAgentBudget& budget);

}  // namespace orbel::desktop::agent
