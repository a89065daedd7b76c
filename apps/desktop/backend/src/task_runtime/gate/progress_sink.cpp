/*
 * Turns a document loop's coverage counts into progress events that carry the task id, entry point
 * and attempt fixed at construction.
 */
#include "task_runtime/gate/progress_sink_internal.hpp"

namespace orbel::desktop::task_runtime {

void AgentTaskProgressSink::report_progress(const agent::CoverageLedgerCounts& counts) {
  // Total goes first; both are 64-bit counts, so a swap would still compile.
  report_agent_task_progress(counts.total_units, counts.covered_units);
}

void AgentTaskProgressSink::report_agent_task_progress(std::uint64_t total_units,
                                                       std::uint64_t completed_units) {
  emit_resource_task_progress(events_, task_id_, entry_point_, attempt_, total_units,
                              completed_units);
}

}  // namespace orbel::desktop::task_runtime
