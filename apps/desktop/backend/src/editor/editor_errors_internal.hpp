#pragma once
// The one vocabulary of errors that the block editor commands answer with.
//
// The front end matches on the codes and shows the messages, so both are fixed texts. Every error
// here is built with `command_error`: no diagnostic is recorded and none is named. Errors that
// come from the shared services (a poisoned lock, storage failures) keep the form those services
// give them and are not listed here.

#include <cstdint>
#include <string_view>

#include "command/command_error.hpp"

namespace orbel::desktop::editor {

// A fixed code and message. Both refer to string literals, so an error made from one may keep
// its code as a view for the whole run.
struct EditorError {
  std::string_view code;
  std::string_view message;
};

// The CommandError {code, message} of `error`, without a diagnostic.
commands::CommandError editor_error(const EditorError& error);

// REVISION_CONFLICT "文档已变化：预期 revision {expected}，当前为 {actual}": the stored revision
// of a document the editor loaded is not the one the caller last saw. No diagnostic.
commands::CommandError editor_revision_conflict(std::int64_t expected, std::int64_t actual);

namespace errors {

// New content that the block model or the content builders refuse.
inline constexpr EditorError kThematicBreakWithText{"INVALID_BLOCK", "分隔线不能包含正文"};
inline constexpr EditorError kTableNeedsTableCommand{"INVALID_BLOCK", "请通过表格命令创建表格"};
inline constexpr EditorError kInvalidBlockContent{"INVALID_BLOCK", "段落内容无效，请调整后重试"};
inline constexpr EditorError kCannotCreateBlock{"INVALID_BLOCK", "无法创建新段落，请重试"};
inline constexpr EditorError kCannotCreateDiagram{"INVALID_BLOCK", "无法创建流程图，请重试"};
inline constexpr EditorError kInvalidPastedTail{"INVALID_BLOCK", "粘贴后的段落内容无效，请重试"};
inline constexpr EditorError kInvalidBreakTail{"INVALID_BLOCK", "换段后的段落内容无效，请重试"};
inline constexpr EditorError kInvalidMarkdownTable{"INVALID_MARKDOWN_TABLE",
                                                   "表格结构不完整，请检查分隔行和列数"};

// Blocks that are not where the caller saw them.
inline constexpr EditorError kBlockNotFound{"BLOCK_NOT_FOUND", "目标段落不存在"};
inline constexpr EditorError kAnchorNotFound{"BLOCK_NOT_FOUND", "插入位置已不存在"};
inline constexpr EditorError kStaleAnchorHash{"STALE_BLOCK_HASH", "插入位置已变化，请重试"};
inline constexpr EditorError kStalePreviousHash{"STALE_BLOCK_HASH", "前一个段落已变化，请重试"};
inline constexpr EditorError kStalePreviousPosition{"STALE_BLOCK_POSITION",
                                                    "前一个段落已变化，请重试"};

// Moves.
inline constexpr EditorError kUnchangedPosition{"UNCHANGED_BLOCK_POSITION", "段落已位于目标位置"};
inline constexpr EditorError kPositionOutOfRange{"INVALID_BLOCK_POSITION", "目标位置超出文档范围"};

// Kinds.
inline constexpr EditorError kNotATodo{"INVALID_BLOCK_KIND", "只有待办段落可以切换完成状态"};
inline constexpr EditorError kKindNeedsInsertCommand{"INVALID_BLOCK_KIND",
                                                     "该 Markdown 类型只能通过插入命令创建"};

// Selections of the formatting command.
inline constexpr EditorError kEmptySelection{"INVALID_EDITOR_SELECTION", "没有可修改的所选内容"};
inline constexpr EditorError kSelectionPastEnd{"INVALID_EDITOR_SELECTION",
                                               "所选段落范围无效，请重新选择"};
inline constexpr EditorError kStaleSelection{"STALE_EDITOR_SELECTION",
                                             "所选段落已变化，未执行格式修改"};
inline constexpr EditorError kSelectionHasTable{"UNSUPPORTED_EDITOR_SELECTION",
                                                "表格与普通段落不能一起转换样式"};
inline constexpr EditorError kCannotMergeIntoCode{"UNSUPPORTED_EDITOR_SELECTION",
                                                  "表格或分隔线不能合并为代码块"};
inline constexpr EditorError kNoInlineFormatting{"UNSUPPORTED_EDITOR_SELECTION",
                                                 "代码块或分隔线不能应用行内格式"};
inline constexpr EditorError kNotAList{"INVALID_LIST_SELECTION", "只有列表内容可以调整层级"};
inline constexpr EditorError kInvalidImageLayout{"INVALID_IMAGE_LAYOUT", "图片布局参数无效"};
inline constexpr EditorError kUnchangedSelection{"UNCHANGED_EDITOR_SELECTION",
                                                 "所选内容已经是目标格式"};

// Pasted Markdown.
inline constexpr EditorError kEmptyMarkdown{"EMPTY_MARKDOWN", "没有可粘贴的 Markdown 内容"};
inline constexpr EditorError kMarkdownPasteFailed{"MARKDOWN_PASTE_FAILED",
                                                  "Markdown 内容无法粘贴，请检查格式后重试"};

// Ranges of the cut command.
inline constexpr EditorError kInvalidRange{"INVALID_BLOCK_RANGE", "文档选区无效，请重新选择"};
inline constexpr EditorError kRangeOrder{"INVALID_BLOCK_RANGE", "文档选区顺序无效，请重新选择"};
inline constexpr EditorError kStaleRange{"STALE_BLOCK_RANGE", "所选段落已变化，未执行剪切"};
inline constexpr EditorError kPartialAtomicBlock{"INVALID_ATOMIC_BLOCK_RANGE",
                                                 "表格、分隔线或附件必须作为完整内容选择"};

}  // namespace errors
}  // namespace orbel::desktop::editor
