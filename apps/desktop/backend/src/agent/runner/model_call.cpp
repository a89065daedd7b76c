#include "agent/runner/document_loop.hpp"

// Placeholder until this file is written: every operation refuses.

namespace orbel::desktop::agent {
namespace {
DocumentAgentRunnerError pending() {
  return DocumentAgentRunnerError::runtime_invariant("not built");
}
}  // namespace

RunnerResult<storage::StoredAgentRun> run_model_call(RunnerContext&, const storage::StoredAgentRun&,
                                                     core::DocumentAgentRuntimeCheckpoint&,
                                                     AgentModelClient&) {
  return std::unexpected(pending());
}

}  // namespace orbel::desktop::agent
