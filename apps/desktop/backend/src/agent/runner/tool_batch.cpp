#include "agent/runner/document_loop.hpp"

// Placeholder until this file is written: every operation refuses.

namespace orbel::desktop::agent {
namespace {
DocumentAgentRunnerError pending() {
  return DocumentAgentRunnerError::runtime_invariant("not built");
}
}  // namespace

RunnerResult<LoopAction> run_tool_batch(RunnerContext&, const storage::StoredAgentRun&,
                                        core::DocumentAgentRuntimeCheckpoint&,
                                        DocumentLoopProgressSink&) {
  return std::unexpected(pending());
}

}  // namespace orbel::desktop::agent
