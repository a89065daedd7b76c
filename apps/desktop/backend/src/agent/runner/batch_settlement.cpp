#include "agent/runner/document_loop.hpp"

// Placeholder until this file is written: every operation refuses.

namespace orbel::desktop::agent {
namespace {
DocumentAgentRunnerError pending() {
  return DocumentAgentRunnerError::runtime_invariant("not built");
}
}  // namespace

RunnerResult<LoopAction> settle_tool_batch(RunnerContext&, const storage::StoredAgentRun&,
                                           core::DocumentAgentRuntimeCheckpoint&) {
  return std::unexpected(pending());
}
RunnerResult<void> append_tool_exchange_messages(std::vector<core::DocumentAgentModelMessage>&,
                                                 const core::PendingToolExchange&) {
  return std::unexpected(pending());
}
RunnerResult<DocumentLoopStepOutcome> cancel_document_loop_run(
    RunnerContext&, const storage::StoredAgentRun&, const core::DocumentAgentRuntimeCheckpoint&) {
  return std::unexpected(pending());
}
RunnerResult<std::optional<DocumentLoopStepOutcome>> settled_run_outcome(
    const storage::StoredAgentRun&, const core::DocumentAgentRuntimeCheckpoint&) {
  return std::unexpected(pending());
}

}  // namespace orbel::desktop::agent
