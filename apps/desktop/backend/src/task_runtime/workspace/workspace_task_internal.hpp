#pragma once
// Workspace draft tasks: the model writes a new document from up to 16 documents of the active
// workspace. The start creates the empty output document and the task in one storage transaction
// (nothing is stored when any check fails), then runs the task's first fast-edit attempt at once
// and answers the new document with the task as that attempt left it. The output document stays
// whatever the attempt gives; it keeps its one empty block until a proposal is accepted.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "task_runtime/fast_edit/fast_edit_task_internal.hpp"
#include "task_runtime/gate/progress_events_internal.hpp"
#include "task_runtime/scheduler/agent_task_scheduler.hpp"
#include "task_runtime/workspace/workspace_discovery_internal.hpp"

namespace orbel::storage {
class DocumentRepository;
}

namespace orbel::desktop::task_runtime {

inline constexpr std::string_view kWorkspaceInstructionLabel = "Agent 指令";
inline constexpr std::size_t kMaxWorkspaceInstructionChars = 4000;
inline constexpr std::string_view kWorkspaceOutputTitleLabel = "输出标题";
inline constexpr std::size_t kMaxWorkspaceOutputTitleChars = 200;

// The arguments of `start_workspace_task`.
struct WorkspaceTaskStartArguments {
  std::string instruction;
  std::vector<std::string> source_document_ids;  // the final read set
  std::string output_title;
  WorkspaceTaskDiscoveryInput discovery;
};

// The answer: the output document as created (revision 0, not re-read after the attempt) and the
// task's detail after its first attempt.
struct WorkspaceTaskStartResult {
  core::Document document;
  storage::TaskDetail task;
};

// {"document":...,"task":...}, document first, each in its own JSON form.
void serialize_workspace_task_start(std::string& out, const WorkspaceTaskStartResult& result);

// The trimmed text. INVALID_WORKSPACE_TASK "{label}不能为空" when blank; "{label}包含无效字符或超过
// {max} 字符" when it holds NUL or has more than `max_chars` characters (scalar values).
commands::Result<std::string> validate_workspace_task_text(std::string_view text,
                                                           std::string_view label,
                                                           std::size_t max_chars);

// The ids without repeats, untrimmed, in first-occurrence order. INVALID_WORKSPACE_TASK "来源文档
// ID 无效" for a blank id or one with NUL, "请至少选择一篇来源文档" for none;
// WORKSPACE_CONTEXT_TOO_LARGE "工作区任务最多读取 16 篇文档" for more than 16.
commands::Result<std::vector<std::string>> validate_workspace_source_ids(
    std::vector<std::string> ids);

// The source documents with their blocks, in the order of `ids`, read in one transaction. Too
// large for storage (512 blocks, 1,024,000 stored bytes): `workspace_context_too_large_error`
// (fast_edit/fast_edit_context.hpp); other storage
// refusals (a missing, inactive, foreign, empty or malformed document) through
// `map_storage_error`. The caller holds "document repository".
commands::Result<std::vector<core::Document>> load_workspace_source_document(
    storage::DocumentRepository& repository, std::string_view workspace_id,
    std::span<const std::string> ids);

// Starts a workspace draft task. In this order, each refusal ending it with nothing stored:
// instruction, output title, source ids; discovery over the stored workspace, its searches on a
// search connection (`lease_search_connection`); then under "document repository": the source
// documents loaded and checked (1 to 16, unique, active, of this workspace, every block readable
// with its version and hash intact, at most 512 blocks and 256000 characters of titles and
// contents), the output document with one empty paragraph, the
// scope (workspace draft with the discovery frozen in) and the task with its first message,
// stored with the document in one transaction. The lock is released, then `run_first_attempt`
// (the fast edit) runs the task; its error is answered unchanged, but a task it leaves running is
// failed with that error's message first, so it does not stay running until a restart. A run
// that throws or panics answers AGENT_RUNTIME_ERROR "Agent 执行线程暂时不可用，请重试。", with
// the same care for its task.
//
// The caller holds an agent slot and the read lock of "workspace profile transition" and must not
// hold "document repository". Times come from the repository's clock.
commands::Result<WorkspaceTaskStartResult> start_workspace_task_body(
    commands::AppState& state, WorkspaceTaskStartArguments arguments,
    const AgentTaskRun& run_first_attempt);

// The start with its first attempt run by `run_edit_task`, its model client built by
// `build_model_client` (bound by the caller to the checked account session).
commands::Result<WorkspaceTaskStartResult> start_workspace_task_body(
    commands::AppState& state, WorkspaceTaskStartArguments arguments, const AgentTaskEvents& events,
    const EditModelClientFactory& build_model_client);

}  // namespace orbel::desktop::task_runtime
