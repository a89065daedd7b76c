#pragma once
// Fixed errors of the task commands that carry no diagnostic.

#include <string_view>

#include "command/command_error.hpp"

namespace orbel::desktop::task_runtime {

inline constexpr std::string_view kAgentRuntimeUnavailableMessage =
    "Agent 执行线程暂时不可用，请重试。";

// INVALID_TASK "任务内容无效，请调整后重试".
commands::CommandError invalid_task_error();

// AGENT_RUNTIME_ERROR "Agent 执行线程暂时不可用，请重试。": the answer of a task job that could
// not run or ended abnormally (a poisoned gate, a body that panicked).
commands::CommandError agent_runtime_error();

}  // namespace orbel::desktop::task_runtime
