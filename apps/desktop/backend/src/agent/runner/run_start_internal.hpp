#pragma once
// The start of a document agent run: the task's frozen scope, target document and optional
// resource selection fix the protocol, the tool set and the contract; the first conversation,
// tool state and (for a coverage-first answer) coverage ledger and first phase make the first
// checkpoint. The run is stored in preparing and moved to modelWaiting; from there it belongs
// to the loop step.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runner/document_loop_internal.hpp"
#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/agent/coverage_scheduler.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/domain_error.hpp"

namespace orbel::desktop::agent {

// The scheduler's limits for a whole run: 10,240 map bytes, 4 fragments per map call, 4 units
// per finalize call, no cap on the model calls (the budget's own turn limit applies later).
core::CoverageSchedulerLimits run_coverage_schedule_limits();

// The contract of a run under the task's frozen scope. Storage's `build_agent_run_contract` is
// the one implementation (storage checks the contract it stores with it, so the two can never
// disagree); the scope is checked at `now`. A write contract that does not fit the delivery, a
// task other than the scope's or a target not frozen at that revision is the DomainError
// "Document Agent Run target and revision must match its immutable Task Scope".
std::expected<core::DocumentAgentRunContract, core::DomainError> validate_run_against_scope(
    std::string_view protocol_version, std::string run_id, std::string task_id,
    std::int64_t attempt, const core::TaskScope& scope, core::DocumentAgentTarget target,
    std::vector<std::string> tool_names, const core::DocumentAgentBudget& budget,
    core::DocumentAgentDeliveryMode delivery, core::Timestamp now);

// Begins the task's next attempt and answers the new run's id (a version 7 UUID). A task
// without a resource selection runs "document-loop-v1" and delivers a proposal; one with a
// selection runs "document-loop-v1.2" and delivers what its purpose asks for. Only a
// coverage-first selection gets a coverage ledger and coverage runtime. The first checkpoint is
// checked before anything is written, so a refused start leaves no run behind.
//
// Errors: RunTransitionRefused (not a document loop task, no primary document, attempt overflow,
// the move to modelWaiting refused); ContractMismatch (the resources do not load, coverage-first
// on an edit task or with another schema, the ledger, tool set, contract, schedule, context);
// InvalidToolCall (the first tool state); Storage passed through; the coverage work list's, the
// phase planner's and the checkpoint check's own.
RunnerResult<std::string> begin_document_loop_run(RunnerContext& context, std::string_view task_id,
                                                  const core::DocumentAgentBudget& budget);

}  // namespace orbel::desktop::agent
