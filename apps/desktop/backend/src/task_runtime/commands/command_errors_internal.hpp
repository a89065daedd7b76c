#pragma once
// Fixed refusals of the task commands. None records a diagnostic: each is a rule of the command,
// not a failure worth reporting, and a core error it replaces is dropped with its detail.

#include "command/command_error.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/document/domain_error.hpp"

namespace orbel::desktop::task_runtime {

// PERMISSION_DENIED "外部 Agent 提案不能继续、重试或通过 AI Gateway 执行。": tasks of an external
// agent are settled through the local agent integration, never by the application's commands.
commands::CommandError external_agent_task_error();

// The refusal above for a task of an external agent; nothing for the application's own.
commands::Result<void> require_gateway_origin(const core::TaskRecord& task);

// INVALID_TASK_SCOPE "任务读取或修改范围无效，请重新创建任务".
commands::CommandError invalid_task_scope_error();

// STALE_TASK_SELECTION "所选内容已发生变化，请重新选择后发起任务。"; `error` is dropped.
commands::CommandError stale_task_selection_error(const core::DomainError& error);

// DOCUMENT_TASK_STALE "插入位置已经不存在".
commands::CommandError answer_anchor_missing_error();

// INVALID_CONVERSATION_SEED "回答无法转换为文档段落"; `error` is dropped.
commands::CommandError answer_not_convertible_error(const core::DomainError& error);

// STALE_TASK_RESULT "原文已经变化，无法保存这版改写，请重新生成"; `error` is dropped.
commands::CommandError stale_task_result_error(const core::DomainError& error);

// INVALID_TASK_RESULT "找不到要保存的 Agent 回答".
commands::CommandError missing_task_answer_error();

// INVALID_TASK_RESULT "找不到要保存的改写提案".
commands::CommandError missing_task_proposal_error();

}  // namespace orbel::desktop::task_runtime
