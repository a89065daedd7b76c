#include "task_runtime/commands/task_start.hpp"

namespace orbel::desktop::task_runtime {
namespace {
commands::CommandError not_built() {
  return commands::command_error("AGENT_RUNTIME_ERROR", "Agent 执行线程暂时不可用，请重试。");
}
}  // namespace

// Placeholders until the bodies land.
commands::Result<storage::TaskDetail> start_block_task_body(commands::AppState&,
                                                            StartBlockTaskArguments,
                                                            const AgentTaskEvents&,
                                                            const EditModelClientFactory&) {
  return std::unexpected(not_built());
}
commands::Result<storage::TaskDetail> start_document_task_body(commands::AppState&,
                                                               StartDocumentTaskArguments,
                                                               const AgentTaskEvents&,
                                                               const EditModelClientFactory&) {
  return std::unexpected(not_built());
}
commands::Result<storage::TaskDetail> start_intent_task_body(commands::AppState&,
                                                             StartConversationTaskArguments) {
  return std::unexpected(not_built());
}
commands::Result<storage::TaskDetail> start_conversation_task_body(
    commands::AppState&, StartConversationTaskArguments) {
  return std::unexpected(not_built());
}

}  // namespace orbel::desktop::task_runtime
