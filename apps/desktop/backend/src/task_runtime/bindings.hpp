#pragma once
// The task IPC commands.
//
// Synchronous: get_task, list_tasks and delete_agent_session run under the identity form of the
// account-checked workspace access, the other task commands that need the signed-in account under
// its context form; discover_workspace_task_candidates reads the open database alone.
//
// Asynchronous: the arguments are decoded in order (the first bad one answers the shell's
// argument error and nothing starts), then one blocking job runs the body under the context form
// of the access; start_block_task, start_document_task, start_workspace_task,
// start_document_agent_resource_task, resume_document_agent_task and
// drive_document_agent_loop_v1 hold an agent slot around it, taken before the access. After a
// successful body, continue_task, retry_task, start_intent_task, start_conversation_task,
// answer_agent_scope_request and approve_agent_scope_request announce the queued task
// ("agent-task-progress", stage queued) and hand it to the scheduler, both before they answer.

#include "command/command_call.hpp"

namespace orbel::desktop::task_runtime {

void bind_get_task(commands::CommandCall& call);
void bind_list_tasks(commands::CommandCall& call);
void bind_cancel_task(commands::CommandCall& call);
void bind_finish_conversation_task(commands::CommandCall& call);
void bind_delete_agent_session(commands::CommandCall& call);
void bind_plan_document_task(commands::CommandCall& call);
void bind_accept_task_proposal(commands::CommandCall& call);
void bind_reject_task_proposal(commands::CommandCall& call);
void bind_cancel_agent_scope_request(commands::CommandCall& call);
void bind_create_answer_insert_task(commands::CommandCall& call);
void bind_create_task_result_document(commands::CommandCall& call);
void bind_discover_workspace_task_candidates(commands::CommandCall& call);

void bind_continue_task(commands::CommandCall& call);
void bind_retry_task(commands::CommandCall& call);
void bind_resume_document_agent_task(commands::CommandCall& call);
void bind_answer_agent_scope_request(commands::CommandCall& call);
void bind_approve_agent_scope_request(commands::CommandCall& call);
void bind_start_document_task(commands::CommandCall& call);
void bind_start_block_task(commands::CommandCall& call);
void bind_start_intent_task(commands::CommandCall& call);
void bind_start_conversation_task(commands::CommandCall& call);
void bind_start_workspace_task(commands::CommandCall& call);
void bind_preflight_document_agent_task(commands::CommandCall& call);
void bind_preflight_failed_document_agent_task(commands::CommandCall& call);
void bind_start_document_agent_resource_task(commands::CommandCall& call);
void bind_drive_document_agent_loop_v1(commands::CommandCall& call);

void bind_get_gateway_overview(commands::CommandCall& call);

}  // namespace orbel::desktop::task_runtime
