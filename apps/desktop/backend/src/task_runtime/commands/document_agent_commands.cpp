#include "task_runtime/commands/document_agent_commands.hpp"

namespace orbel::desktop::task_runtime {
namespace {
commands::CommandError not_built() {
  return commands::command_error("AGENT_RUNTIME_ERROR", "Agent 执行线程暂时不可用，请重试。");
}
}  // namespace

// Placeholders until the bodies land.
commands::Result<DocumentAgentPreflight> preflight_document_agent_task_body(
    commands::AppState&, PreflightDocumentAgentArguments, const FetchAgentOverview&) {
  return std::unexpected(not_built());
}
commands::Result<DocumentAgentStepResult> start_document_agent_resource_task_body(
    commands::AppState&, StartDocumentAgentResourceTaskArguments, const FetchAgentOverview&,
    const RunDocumentAgentLoop&) {
  return std::unexpected(not_built());
}
commands::Result<DocumentAgentStepResult> resume_document_agent_task_body(
    commands::AppState&, std::string, const FetchAgentOverview&, const RunDocumentAgentLoop&) {
  return std::unexpected(not_built());
}
commands::Result<DocumentAgentPreflight> preflight_failed_document_agent_task_body(
    commands::AppState&, std::string, const FetchAgentOverview&) {
  return std::unexpected(not_built());
}

}  // namespace orbel::desktop::task_runtime
