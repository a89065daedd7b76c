/*
 * Builds two fixed task errors from constant codes and texts, reading no state, so callers get
 * identical values every time.
 */
#include "task_runtime/errors/task_errors_internal.hpp"

namespace orbel::desktop::task_runtime {

commands::CommandError invalid_task_error() {
  return commands::command_error("INVALID_TASK", "任务内容无效，请调整后重试");
}

commands::CommandError agent_runtime_error() {
  return commands::command_error("AGENT_RUNTIME_ERROR", kAgentRuntimeUnavailableMessage);
}

}  // namespace orbel::desktop::task_runtime
