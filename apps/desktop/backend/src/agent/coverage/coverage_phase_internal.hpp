#pragma once
// The phases of a coverage-first answer. Before every model call of such a run the scheduler
// names the one legal next step (map a batch of fragments, finalise a batch of units, or
// answer); it is told to the model as a user message and recorded in the checkpoint, so the
// reply can be held to it. A batch whose request would exceed the run's budget is shrunk one
// item at a time; a single fragment or unit, or the answer, that does not fit fails the run.
//
// Before such a run starts, the preflight proves that every fragment fits a map call on its
// own, since the scheduler never splits a fragment.
//
// The texts below go into the model request and so into its hash: a changed byte changes the
// hash of every pending request rebuilt after an update.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "agent/coverage/coverage_error_internal.hpp"
#include "agent/runner/runner_error_internal.hpp"
#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/agent/coverage_ledger.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/resource_workspace.hpp"
#include "orbel/core/agent/run_checkpoint.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/base/time.hpp"

namespace orbel::desktop::agent {

// The first line of every phase message (85 bytes), followed by a line feed and the phase
// object as compact JSON.
extern const std::string_view kCoveragePhaseLead;
// The instructions of the unit_finalize (134 bytes) and answer (327 bytes) phases.
extern const std::string_view kUnitFinalizeInstruction;
extern const std::string_view kAnswerPhaseInstruction;

// Map calls carry at most this many wire bytes of fragments.
inline constexpr std::uint64_t kMaxMapWireBytes = 10'240;
inline constexpr std::uint64_t kMaxBatchItems = 4;

// The coverage error as the runner reports it: a protocol violation becomes InvalidToolCall.
// The loop should act on ProtocolViolation before converting (it ends the run); the other
// kinds keep their meaning.
DocumentAgentRunnerError to_runner_error(CoverageError error);

// Schedules the next coverage phase of a run whose coverage runtime has nothing scheduled: asks
// the scheduler, builds the phase object and its message, shrinks the batch while the request
// is over budget, then appends the message to the checkpoint's messages and records the phase
// for `next_model_call_sequence`. On failure the checkpoint is unchanged.
//
// Errors: the fragment works' and the map phase object's own; RuntimeInvariant without a
// coverage runtime, with a phase already scheduled, with checkpoint messages that do not read,
// with a unit to finalise that has no stored fragment digest, and for an answer without a
// required resource or with a relevant fragment digest whose unit has no unit digest;
// ContractMismatch when the scheduler refuses, for a request that cannot be built, and for one
// over budget with a single item or in the answer phase; CoverageIncomplete and
// WorkBudgetExhausted when the scheduler says so.
RunnerResult<void> schedule_coverage_phase(
    core::DocumentAgentRuntimeCheckpoint& checkpoint, const core::CoverageLedger& ledger,
    const core::ResourceWorkspace& workspace, std::string_view goal,
    std::uint32_t next_model_call_sequence, std::uint32_t remaining_model_calls,
    std::span<const std::string> tool_set, const core::DocumentAgentBudget& budget);

// The preflight of a coverage-first answer task: the run's first model context built as a
// start would build it, then, fragment by fragment, the request of a map phase holding that
// fragment alone must fit `budget`. Nothing is stored, no model is called. Every failure is
// ContractMismatch (the precondition of a coverage-first document-qa-v1 selection of version 1
// on a conversation task included), except the fragment works' own. `now` is the time the
// would-be run contract is checked at.
RunnerResult<void> check_coverage_map_fit(const core::TaskRecord& task,
                                          const core::DocumentAgentTarget& target,
                                          const core::ResourceSelection& selection,
                                          const core::ResourceWorkspace& workspace,
                                          const core::DocumentAgentBudget& budget,
                                          core::Timestamp now);

}  // namespace orbel::desktop::agent
