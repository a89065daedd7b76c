#pragma once
// The skeleton every block editor command shares, and the builders of block content for the
// editor.
//
// An editor command runs, in this order: take the "document repository" lock; checks that need
// no document; `load_document_for_edit` (the revision the caller last saw); locate the blocks it
// names (first block of that id in document order); its own guards; new block content; guarded
// patch operations; `commit_editor_change_set` (one human change set); release the lock. A step
// that fails ends the command with its error and nothing is written: the document, its blocks
// and its change history are exactly as before.
//
// Content properties written by the builders: "ordinal" (1) for a new ordered list item,
// "checked" (false) for a new to-do, "language" (a string) for a code block, whose code body
// carries the same language.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "diagnostics/state_locks.hpp"
#include "documents/results.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/document/patch.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"

namespace orbel::desktop::editor {

using commands::CommandError;
using documents::DocumentChangeResult;

template <class T>
using EditorResult = std::expected<T, CommandError>;

// Runs `body` with the open repository of `state` while holding its "document repository" lock
// (released on every path). A poisoned lock answers LOCAL_STATE_UNAVAILABLE with a diagnostic
// and `body` does not run.
template <class Body>
auto with_document_repository(commands::AppState& state, Body&& body)
    -> decltype(body(std::declval<storage::DocumentRepository&>())) {
  auto guard = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  return body(*guard);
}

// The stored document `document_id` with its blocks, when its revision is `expected_revision`.
// A missing document or a storage failure answers as `map_storage_error` maps it (NOT_FOUND,
// LOCAL_STORAGE_ERROR); another revision answers `editor_revision_conflict` with both numbers.
// Borrowed from the repository, not copied: it stands until the commit, so a command reads it
// only before `commit_editor_change_set`.
EditorResult<storage::BorrowedDocument> load_document_for_edit(
    storage::DocumentRepository& repository, std::string_view document_id,
    std::int64_t expected_revision);

// Commits `operations` (in this order) against `document` as loaded (read before the commit,
// so it may be the repository's borrowed copy): one change set with a new
// id, the document's workspace and id, the repository's device, base revision = the document's
// revision, actor human, no task, no undone change, created at `clock`'s now. Answers the
// document as stored after the change, the change set's id and `focus_block_id`. Refusals are
// mapped by `map_storage_error`: a moved revision REVISION_CONFLICT, a failed operation guard
// or an invalid block INVALID_CHANGE, a database failure LOCAL_STORAGE_ERROR; nothing is
// stored then. The answered document is the repository's kept copy, lent: once the answer is
// written, `commands::give_back_answered_document` returns it for the next edit.
EditorResult<DocumentChangeResult> commit_editor_change_set(
    storage::DocumentRepository& repository, const core::Document& document,
    std::vector<core::PatchOperation> operations, std::optional<std::string> focus_block_id,
    const core::Clock& clock);
EditorResult<DocumentChangeResult> commit_editor_change_set(
    storage::DocumentRepository& repository, const core::Document& document,
    std::vector<core::PatchOperation> operations, std::optional<std::string> focus_block_id);

// The content of a block of `kind` that the user chose, holding `text`:
//   codeBlock      content and markdownSource = text, "language" = "", code body (text, "")
//   thematicBreak  only for an empty text (else INVALID_BLOCK "分隔线不能包含正文"): empty
//                  content, markdownSource "---", no body, no properties
//   table          always INVALID_BLOCK "请通过表格命令创建表格"
//   other kinds    `text` read as inline Markdown and validated (refused: INVALID_BLOCK
//                  "段落内容无效，请调整后重试"); orderedListItem gets "ordinal" = 1, todo
//                  "checked" = false
// Never sets originalMarkdown. Code content is not validated here (the commit does that).
EditorResult<core::BlockContent> block_content_for_kind(core::BlockKind kind,
                                                        std::string_view text);

// `block_content_for_kind` with the empty text: the content of a new block.
EditorResult<core::BlockContent> empty_block_content_for_kind(core::BlockKind kind);

// The content of `block` after the user edited its Markdown source, possibly under another
// `kind`: `markdown_source` read as inline Markdown under `kind` and validated, then given a copy
// of the block's properties (so a to-do keeps "checked", a list item its "indent"). For `kind`
// codeBlock the source is code text instead: content and markdownSource are the text and the
// code body's language is the block's "language" property when it is a string (else empty), as
// typing the same text into the block stores it. No originalMarkdown. A refusal answers INVALID_BLOCK
// "段落内容无效，请调整后重试" (the model's error is dropped).
EditorResult<core::BlockContent> validate_edited_block(const core::Block& block,
                                                       core::BlockKind kind,
                                                       std::string_view markdown_source);

// The code content of `text` that keeps `properties` (copied) and takes its language from their
// "language" member when that is a string. Not validated.
core::BlockContent code_block_content(std::string_view text, const core::JsonObject& properties);

// The editor's notions of kinds: unorderedListItem, orderedListItem and todo are list-like;
// table, thematicBreak, image and fileReference are atomic (never keep part of their text).
bool is_list_like(core::BlockKind kind);
bool is_atomic(core::BlockKind kind);

// The block's Markdown source, or its content when it has none.
const std::string& markdown_source_or_content(const core::Block& block);

// The position of the first block whose id is `block_id`, or none.
std::optional<std::size_t> block_index(const core::Document& document, std::string_view block_id);

}  // namespace orbel::desktop::editor
