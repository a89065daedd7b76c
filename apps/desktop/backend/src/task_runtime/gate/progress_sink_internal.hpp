#pragma once
// The task side of the document loop's progress sink: a run's coverage progress becomes
// "agent-task-progress" events of stage "analyzing".

#include <cstdint>
#include <string>
#include <utility>

#include "agent/runner/document_loop_internal.hpp"
#include "task_runtime/gate/progress_events_internal.hpp"

namespace orbel::desktop::task_runtime {

class AgentTaskProgressSink final : public agent::DocumentLoopProgressSink {
 public:
  // `events` must outlive the sink.
  AgentTaskProgressSink(AgentTaskEvents events, std::string task_id, std::int64_t attempt,
                        core::TaskEntryPoint entry_point)
      : events_(events),
        task_id_(std::move(task_id)),
        attempt_(attempt),
        entry_point_(entry_point) {}

  // The task never asks the loop to stop between actions: cancelling a task does not stop a
  // running attempt.
  bool stop_requested() override { return false; }
  // Emits "analyzing" with totalUnits = the unit entries and completedUnits = the covered ones.
  void report_progress(const agent::CoverageLedgerCounts& counts) override;

  // The same event for a pair of counts.
  void report_agent_task_progress(std::uint64_t total_units, std::uint64_t completed_units);

 private:
  AgentTaskEvents events_;
  std::string task_id_;
  std::int64_t attempt_;
  core::TaskEntryPoint entry_point_;
};

}  // namespace orbel::desktop::task_runtime
