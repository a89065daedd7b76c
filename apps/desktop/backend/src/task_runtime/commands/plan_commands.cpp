#include "task_runtime/commands/plan_commands.hpp"

namespace orbel::desktop::task_runtime {
namespace {
commands::CommandError not_built() {
  return commands::command_error("AGENT_RUNTIME_ERROR", "Agent 执行线程暂时不可用，请重试。");
}
}  // namespace

// Placeholders until the bodies land.
std::string serialize_document_task_plan(const DocumentTaskPlan&) { return "null"; }
commands::Result<DocumentTaskPlan> plan_document_task_body(commands::AppState&, std::string,
                                                           std::string,
                                                           const std::optional<std::string>&) {
  return std::unexpected(not_built());
}
commands::Result<QueuedTaskAttempt> continue_task_body(commands::AppState&, std::string,
                                                       std::string) {
  return std::unexpected(not_built());
}
commands::Result<QueuedTaskAttempt> retry_task_body(commands::AppState&, std::string) {
  return std::unexpected(not_built());
}

}  // namespace orbel::desktop::task_runtime
