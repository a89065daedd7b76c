#pragma once
// `apply_editor_command`: one formatting request applied to a run of selected blocks at once —
// a new block kind, the edited Markdown sources, a list indentation step, an image layout, or a
// merge into one code block.
//
// Block properties written here: "indent" (1..6 on list items and to-dos; level 0 is the
// absence of the key), "imageAlign" ("center", "left", "right") and "imageSize" ("full",
// "medium", "small", "large"), beside those of the content builders ("language", "checked",
// "ordinal").

#include <cstdint>
#include <string>
#include <vector>

#include "command/app_state.hpp"
#include "editor/arguments_internal.hpp"
#include "editor/change_framework_internal.hpp"

namespace orbel::desktop::editor {

// Applies `command` to the blocks of `selection`, which must name consecutive blocks in
// document order with their current hashes. Checks, in order, under the "document repository"
// lock: an empty selection INVALID_EDITOR_SELECTION "没有可修改的所选内容" (before the document is
// read); the revision; the first block absent BLOCK_NOT_FOUND; a selection running past the last
// block INVALID_EDITOR_SELECTION "所选段落范围无效，请重新选择"; a block not where the selection
// says or with another hash STALE_EDITOR_SELECTION; a table among them
// UNSUPPORTED_EDITOR_SELECTION "表格与普通段落不能一起转换样式"; then the variant's own checks,
// block by block in selection order (the first refusal ends the command). Blocks that would not
// change produce no operation; when none changes, UNCHANGED_EDITOR_SELECTION
// "所选内容已经是目标格式". Focus: the first selected block.
EditorResult<DocumentChangeResult> apply_editor_command(
    commands::AppState& state, const std::string& document_id,
    const std::vector<EditorSelectionBlockInput>& selection, const BlockEditorCommand& command,
    std::int64_t expected_revision);

}  // namespace orbel::desktop::editor
