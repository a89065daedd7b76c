#include "agent/runner/document_loop.hpp"

// Placeholder until this file is written: every operation refuses.

namespace orbel::desktop::agent {
namespace {
DocumentAgentRunnerError pending() {
  return DocumentAgentRunnerError::runtime_invariant("not built");
}
}  // namespace

RunnerResult<DocumentLoopStepOutcome> run_document_agent_loop_step(RunnerContext&, std::string_view,
                                                                   AgentModelClient&,
                                                                   DocumentLoopProgressSink&) {
  return std::unexpected(pending());
}
bool run_active_time_exhausted(const storage::StoredAgentRun&, core::Timestamp) { return false; }
RunnerResult<DocumentLoopStepOutcome> exhaust_document_loop_budget(
    RunnerContext&, const storage::StoredAgentRun&, const core::DocumentAgentRuntimeCheckpoint&) {
  return std::unexpected(pending());
}
RunnerResult<storage::StoredAgentRun> fail_document_loop_run(
    RunnerContext&, const storage::StoredAgentRun&, const core::DocumentAgentRuntimeCheckpoint&,
    std::optional<storage::TaskFailureReason>) {
  return std::unexpected(pending());
}

}  // namespace orbel::desktop::agent
