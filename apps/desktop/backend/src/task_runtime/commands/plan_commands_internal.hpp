#pragma once
// plan_document_task, continue_task and retry_task: the plan of a document task before it
// starts, and the next attempt of an existing task queued for the scheduler with the job kind
// its purpose (and, for a retry, its write-scope request) calls for.

#include <optional>
#include <string>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "task_runtime/rules/input_rules_internal.hpp"
#include "task_runtime/scheduler/agent_task_scheduler.hpp"

namespace orbel::desktop::task_runtime {

// The plan as the front end reads it: {"kind":"ready","expectedRevision","readBlockCount",
// "anchor","anchors","operation":"insertAfter"} or {"kind":"requiresBlockSelection","reason"};
// anchors {"blockId","version","hash","kind","excerpt"}.
std::string serialize_document_task_plan(const DocumentTaskPlan& plan);

commands::Result<DocumentTaskPlan> plan_document_task_body(
    commands::AppState& state, std::string document_id, std::string instruction,
    const std::optional<std::string>& preferred_anchor_block_id);

// A task queued again, with the run the scheduler must give it.
struct QueuedTaskAttempt {
  storage::TaskDetail detail;
  AgentTaskJobKind kind = AgentTaskJobKind::Edit;
};

commands::Result<QueuedTaskAttempt> continue_task_body(commands::AppState& state,
                                                       std::string task_id,
                                                       std::string instruction);
commands::Result<QueuedTaskAttempt> retry_task_body(commands::AppState& state,
                                                    std::string task_id);

}  // namespace orbel::desktop::task_runtime
