#pragma once
// The block editor commands that change a document across block boundaries: replacing a
// selection that runs from a point in one block to a point in the same or a later block
// (`cut_blocks`), Enter inside a block (`split_block`) and pasting Markdown at the caret
// (`paste_markdown`).
//
// The front end cuts the text itself: it sends the inline Markdown that stays before the
// selection start or caret (`before_content`) and after its end (`after_content`); an empty text
// keeps nothing on that side. Each command runs the editor skeleton (change_framework.hpp) under
// the "document repository" lock and the revision check, and commits, in this order: the
// replacement of the first (or only) block, which keeps its id; deletions of the other selected
// blocks; insertions chained one after another, each naming the block it follows and that
// block's hash at that point. Nothing is stored when a command answers an error.
//
// Atomic kinds (table, thematicBreak, image, fileReference) keep no part of their text: a kept
// piece of such a block becomes a paragraph.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/app_state.hpp"
#include "editor/arguments_internal.hpp"
#include "editor/change_framework_internal.hpp"

namespace orbel::desktop::editor {

// The content `block` keeps holding `text`: a code block the text as code, its properties
// copied and its language from the "language" property when that is a string (not validated
// here); any other kind `validate_edited_block` under its own kind.
EditorResult<core::BlockContent> retained_text_content(const core::Block& block,
                                                       std::string_view text);

// A paragraph of `text` read as inline Markdown, without properties; refused: INVALID_BLOCK
// "段落内容无效，请调整后重试".
EditorResult<core::BlockContent> paragraph_from_text(std::string_view text);

// The content of a block that follows `block` and continues its style: a heading is followed by
// a paragraph, any other kind by its own kind, with `block`'s properties and a to-do unchecked.
EditorResult<core::BlockContent> follow_on_block(const core::Block& block, std::string_view text);

// Replaces the selected run of blocks. `selected_block_ids` and `selected_expected_hashes` name
// every block the selection touches, in document order, with the hashes the caller saw.
// Checks, in order: no ids or lists of different lengths INVALID_BLOCK_RANGE
// "文档选区无效，请重新选择" (before the document is read); the revision; first or last id absent
// BLOCK_NOT_FOUND; last before first INVALID_BLOCK_RANGE "文档选区顺序无效，请重新选择"; the
// blocks from first to last not exactly the selection with those hashes STALE_BLOCK_RANGE
// "所选段落已变化，未执行剪切"; an atomic first block with `before_content` or atomic last block
// with `after_content` INVALID_ATOMIC_BLOCK_RANGE. Then, by `replacement`:
//   inline text       the first block holds before + text + after; focus: the first block
//   structured Markdown  the Markdown's blocks stand between the kept pieces (with an empty
//                     `before_content` the first of them takes the first block's place and id);
//                     unparsable MARKDOWN_PASTE_FAILED, no blocks EMPTY_MARKDOWN; focus: the
//                     last inserted Markdown block, else the first block
//   paragraph break   the first block holds `before_content`, a new block after it
//                     `after_content`; focus: the new block
//   none (a cut)      the kept pieces join in the first block (which takes the last block's
//                     kind when nothing stays before the selection); a cut of every block that
//                     keeps nothing leaves one empty paragraph under the first block's id; a cut
//                     of whole blocks that leaves others deletes them all and focuses the block
//                     before the range (at the start of the document, the one after it)
EditorResult<DocumentChangeResult> cut_blocks(
    commands::AppState& state, const std::string& document_id,
    const std::vector<std::string>& selected_block_ids,
    const std::vector<std::string>& selected_expected_hashes, const std::string& before_content,
    const std::string& after_content, const std::optional<DocumentRangeReplacement>& replacement,
    std::int64_t expected_revision);

// Splits block `block_id` at the caret: it keeps `before_content` under its own kind and
// properties, and a new block after it (`follow_on_block`) holds `after_content`, also when that
// is empty. BLOCK_NOT_FOUND; refused pieces INVALID_BLOCK "段落内容无效，请调整后重试".
// `expected_hash` is checked when the change is applied. Focus: the new block.
EditorResult<DocumentChangeResult> split_block(commands::AppState& state,
                                               const std::string& document_id,
                                               const std::string& block_id,
                                               const std::string& before_content,
                                               const std::string& after_content,
                                               const std::string& expected_hash,
                                               std::int64_t expected_revision);

// Pastes `markdown` at the caret of block `block_id`: the Markdown's blocks stand between the
// kept pieces (with an empty `before_content` the first of them replaces the block, which keeps
// its id), and a non-empty `after_content` becomes a follow-on block after them. BLOCK_NOT_FOUND;
// MARKDOWN_PASTE_FAILED; EMPTY_MARKDOWN for Markdown without any non-blank line. Focus: the last
// inserted Markdown block, else `block_id`.
EditorResult<DocumentChangeResult> paste_markdown(commands::AppState& state,
                                                  const std::string& document_id,
                                                  const std::string& block_id,
                                                  const std::string& before_content,
                                                  const std::string& markdown,
                                                  const std::string& after_content,
                                                  const std::string& expected_hash,
                                                  std::int64_t expected_revision);

}  // namespace orbel::desktop::editor
