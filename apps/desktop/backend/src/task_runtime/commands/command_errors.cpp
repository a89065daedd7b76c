/*
 * Builds the fixed code-and-message pairs with which the task commands refuse a request, so one
 * refusal reads the same wherever it is raised. The functions keep no state and read no
 * repository.
 */
#include "task_runtime/commands/command_errors_internal.hpp"

namespace orbel::desktop::task_runtime {

using commands::command_error;
using commands::CommandError;

CommandError external_agent_task_error() {
  return command_error("PERMISSION_DENIED",
                       "外部 Agent 提案不能继续、重试或通过 AI Gateway 执行。");
}

commands::Result<void> require_gateway_origin(const core::TaskRecord& task) {
  // Looks at the origin alone; status and purpose stay for the caller to check.
  if (core::is_external_agent_origin(task.origin)) {
    return std::unexpected(external_agent_task_error());
  }
  return {};
}

CommandError invalid_task_scope_error() {
  return command_error("INVALID_TASK_SCOPE", "任务读取或修改范围无效，请重新创建任务");
}

CommandError stale_task_selection_error(const core::DomainError&) {
  return command_error("STALE_TASK_SELECTION", "所选内容已发生变化，请重新选择后发起任务。");
}

CommandError answer_anchor_missing_error() {
  return command_error("DOCUMENT_TASK_STALE", "插入位置已经不存在");
}

CommandError answer_not_convertible_error(const core::DomainError&) {
  return command_error("INVALID_CONVERSATION_SEED", "回答无法转换为文档段落");
}

CommandError stale_task_result_error(const core::DomainError&) {
  return command_error("STALE_TASK_RESULT", "原文已经变化，无法保存这版改写，请重新生成");
}

CommandError missing_task_answer_error() {
  return command_error("INVALID_TASK_RESULT", "找不到要保存的 Agent 回答");
}

// Shares its code with the missing answer above, so a caller that must tell the two apart has to
// go by the message.
CommandError missing_task_proposal_error() {
  return command_error("INVALID_TASK_RESULT", "找不到要保存的改写提案");
}

}  // namespace orbel::desktop::task_runtime
