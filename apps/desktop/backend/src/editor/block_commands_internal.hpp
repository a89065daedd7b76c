#pragma once
// The block editor commands that change a document one block at a time, and `update_block`, the
// edit of one block's Markdown source that the editor sends as the user types.
//
// Each runs the editor skeleton (change_framework.hpp) under the "document repository" lock of
// `state` and answers the document after the change with the id of the one change set it stored
// and the block to focus, or a CommandError with nothing stored. Failures are answered in the
// order of the steps below, so a missing block is reported before a position or hash problem.
// Every command but `update_block` first requires the document to be at `expected_revision`
// (REVISION_CONFLICT "文档已变化：预期 revision {expected}，当前为 {actual}"); a document that
// does not exist is NOT_FOUND. Expected hashes that a command does not compare itself travel in
// its operations and are checked when the change set is applied: a stale one fails the commit
// with INVALID_CHANGE.

#include <cstdint>
#include <optional>
#include <string>

#include "command/app_state.hpp"
#include "editor/change_framework_internal.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::desktop::editor {

// The starter diagram of a new Mermaid block: seven lines of a flowchart, 92 bytes.
extern const std::string_view kMermaidStarter;

// Replaces block `block_id` by the content of `content` read as its Markdown source, guarded by
// `expected_hash` alone (no revision check; the document's status is not looked at). By the
// block's kind: a code block takes the text as code (language from its "language" property when
// that is a string); a table takes the one table `content` parses into (anything else:
// INVALID_MARKDOWN_TABLE "表格结构不完整，请检查分隔行和列数"), without originalMarkdown; any other
// kind reads it as inline Markdown. The block keeps its properties. BLOCK_NOT_FOUND "目标段落不存在"
// for a block the document does not hold; refused content INVALID_CHANGE. No focus block.
EditorResult<DocumentChangeResult> update_block(commands::AppState& state,
                                                const std::string& document_id,
                                                const std::string& block_id,
                                                const std::string& content,
                                                const std::string& expected_hash);

// Inserts a new empty block of `kind` after the anchor, or first when both anchors are absent
// (the anchor is not looked up here: a missing or stale anchor, or only one of the two, fails
// the commit). A table is INVALID_BLOCK "请通过表格命令创建表格"; a block the model refuses
// INVALID_BLOCK "无法创建新段落，请重试". Focus: the new block.
EditorResult<DocumentChangeResult> insert_block(commands::AppState& state,
                                                const std::string& document_id,
                                                const std::optional<std::string>& after_block_id,
                                                const std::optional<std::string>& expected_after_hash,
                                                std::int64_t expected_revision,
                                                core::BlockKind kind);

// Inserts a code block of language "mermaid" holding `kMermaidStarter` after the anchor, which
// must exist (BLOCK_NOT_FOUND "插入位置已不存在") and carry `expected_after_hash`
// (STALE_BLOCK_HASH "插入位置已变化，请重试"). Focus: the new block.
EditorResult<DocumentChangeResult> insert_mermaid_block(commands::AppState& state,
                                                        const std::string& document_id,
                                                        const std::string& after_block_id,
                                                        const std::string& expected_after_hash,
                                                        std::int64_t expected_revision);

// Deletes block `block_id` (BLOCK_NOT_FOUND when absent). Focus: the block before it; for the
// first block the one after it; for the only block none.
EditorResult<DocumentChangeResult> delete_block(commands::AppState& state,
                                                const std::string& document_id,
                                                const std::string& block_id,
                                                const std::string& expected_hash,
                                                std::int64_t expected_revision);

// Moves block `block_id` so that it stands at `target_index` of the resulting document.
// BLOCK_NOT_FOUND; INVALID_BLOCK_POSITION "目标位置超出文档范围" for an index at or past the block
// count; UNCHANGED_BLOCK_POSITION "段落已位于目标位置" for its own index. The operation's anchor
// is the block that will precede it, with that block's current hash. Focus: the moved block.
EditorResult<DocumentChangeResult> move_block(commands::AppState& state,
                                              const std::string& document_id,
                                              const std::string& block_id,
                                              const std::string& expected_hash,
                                              std::uint64_t target_index,
                                              std::int64_t expected_revision);

// Rebuilds to-do `block_id` from `content` (its Markdown source in the editor), keeping its
// properties, with "checked" set to `checked`. BLOCK_NOT_FOUND; INVALID_BLOCK_KIND
// "只有待办段落可以切换完成状态" for another kind; refused content INVALID_BLOCK. Focus: the block.
EditorResult<DocumentChangeResult> set_todo_checked(commands::AppState& state,
                                                    const std::string& document_id,
                                                    const std::string& block_id,
                                                    const std::string& content, bool checked,
                                                    const std::string& expected_hash,
                                                    std::int64_t expected_revision);

// Joins block `block_id` onto the block before it, which must be `previous_block_id`
// (STALE_BLOCK_POSITION "前一个段落已变化，请重试", also for the first block) and carry
// `previous_expected_hash` (STALE_BLOCK_HASH "前一个段落已变化，请重试"): the previous block's
// source (its content when it has none) directly followed by `current_content` becomes its new
// content under its own kind and properties, and block `block_id` is deleted. Focus: the
// previous block.
EditorResult<DocumentChangeResult> merge_block_backward(commands::AppState& state,
                                                        const std::string& document_id,
                                                        const std::string& block_id,
                                                        const std::string& previous_block_id,
                                                        const std::string& current_content,
                                                        const std::string& expected_hash,
                                                        const std::string& previous_expected_hash,
                                                        std::int64_t expected_revision);

}  // namespace orbel::desktop::editor
