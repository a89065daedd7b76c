#include "agent/runner/document_loop.hpp"

// Placeholder until this file is written: every operation refuses.

namespace orbel::desktop::agent {
namespace {
DocumentAgentRunnerError pending() {
  return DocumentAgentRunnerError::runtime_invariant("not built");
}
}  // namespace

RunnerResult<storage::StoredAgentRun> settle_stale_run_before_continue(
    RunnerContext&, storage::StoredAgentRun, const core::DocumentAgentRuntimeCheckpoint&) {
  return std::unexpected(pending());
}

}  // namespace orbel::desktop::agent
