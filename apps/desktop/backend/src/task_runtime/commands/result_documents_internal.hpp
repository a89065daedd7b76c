#pragma once
// Saving a task's outcome as a new document beside its source document, leaving the source and
// the task untouched: a discussion answer (its Markdown becomes the blocks) or a pending rewrite
// proposal (the patched text becomes a complete document; the proposal stays pending and can
// still be accepted or rejected).

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/tasks/task_proposals.hpp"

namespace orbel::desktop::task_runtime {

// Most characters of a result document's title before it is cut with "…".
inline constexpr std::size_t kResultTitleCharLimit = 80;
inline constexpr std::string_view kAnswerResultFallbackTitle = "Agent 结果";

// What to save: an assistant message of a discussion, or a proposal of an edit task.
struct TaskResultAnswer {
  std::string message_id;
  friend bool operator==(const TaskResultAnswer&, const TaskResultAnswer&) = default;
};
struct TaskResultProposal {
  std::string proposal_id;
  friend bool operator==(const TaskResultProposal&, const TaskResultProposal&) = default;
};
using TaskResultDocumentInput = std::variant<TaskResultAnswer, TaskResultProposal>;

// The new document before it is stored.
struct ResultDocumentDraft {
  std::string title;
  std::vector<core::Block> blocks;
};

// The text of the first heading with a non-blank content, else of the first block with one, else
// `fallback`; white-space runs collapsed to single spaces and cut to 80 characters plus "…". A
// text that collapses to nothing gives `fallback` unchanged.
std::string derive_result_document_title(std::span<const core::Block> blocks,
                                         std::string_view fallback);

// Field by field: both flags, both id lists in order, and the insert anchor (both absent or
// equal).
bool write_scope_eq(const core::WriteScope& a, const core::WriteScope& b);

// The answer's Markdown as new blocks: INVALID_TASK_RESULT "Agent 回答无法转换为文档段落" when
// it does not parse, "Agent 回答没有可保存的文档内容" when it gives no block.
commands::Result<ResultDocumentDraft> answer_to_result_blocks(std::string_view content);

// A pending proposal (INVALID_TASK_RESULT otherwise) that still fits its source and task: same
// document, a frozen scope equal to the task's, the source at the proposal's base revision and
// within the scope's snapshot, operations that still apply (STALE_TASK_RESULT otherwise), and
// only block replacements (INVALID_TASK_RESULT "只有改写提案可以另存为完整文档"). The patched
// blocks are rebuilt as new blocks; the fallback title is the source's with "（改写版）".
commands::Result<ResultDocumentDraft> proposal_to_result_document(
    const core::Document& source, const core::TaskScope& task_scope,
    const storage::TaskProposal& proposal, const core::Clock& clock);

// Under "document repository" for the whole call: the task (PERMISSION_DENIED for an external
// agent's), its active source document in the task's workspace (INVALID_TASK_RESULT otherwise),
// the outcome converted as above, then a new document in the source's workspace and notebook.
// Answers the new document.
commands::Result<core::Document> create_task_result_document_body(
    commands::AppState& state, std::string_view task_id, const TaskResultDocumentInput& result);

}  // namespace orbel::desktop::task_runtime
