#include "agent/runner/document_loop.hpp"

// Placeholder until this file is written: every operation refuses.

namespace orbel::desktop::agent {
namespace {
DocumentAgentRunnerError pending() {
  return DocumentAgentRunnerError::runtime_invariant("not built");
}
}  // namespace

RunnerResult<void> check_run_context(RunnerContext&, const storage::StoredAgentRun&,
                                     const core::DocumentAgentRuntimeCheckpoint&) {
  return std::unexpected(pending());
}
DocumentAgentRunnerError settle_stale_run(RunnerContext&, const storage::StoredAgentRun&,
                                          const core::DocumentAgentRuntimeCheckpoint&) {
  return pending();
}
RunnerResult<storage::StoredAgentRun> interrupt_uncertain_model_call(
    RunnerContext&, const storage::StoredAgentRun&, const core::DocumentAgentRuntimeCheckpoint&,
    const core::PreparedModelCallIdentity&) {
  return std::unexpected(pending());
}

}  // namespace orbel::desktop::agent
