/*
 * Builds the patch operations behind each single-block edit and commits them as one change set. A
 * command runs its lambda inside with_document_repository, borrows the document, finds and checks
 * the blocks it needs, and prepares the replacement or new block. The commit is the last step, so
 * an early return leaves the stored document as it was. Block pointers, references and indexes
 * refer to the borrowed document, so it has to stay alive and unchanged until the commit has been
 * made. Content comes either from the local update_block helper or from the builders shared with
 * other editor commands.
 */
#include "editor/block_commands_internal.hpp"

#include <utility>
#include <vector>

#include "diagnostics/storage_error_mapping.hpp"
#include "editor/editor_errors_internal.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/core/document/patch.hpp"
#include "orbel/storage/documents/documents.hpp"

namespace orbel::desktop::editor {

using core::BlockKind;

// The header's extern declaration gives this constant external linkage; a namespace-scope const
// would otherwise be private to this source file. Each of the eight Chinese characters takes three
// bytes in UTF-8, so the 92 bytes hold 76 characters. The view points at a string literal and
// stays valid for the whole run.
const std::string_view kMermaidStarter =
    "flowchart LR\n"
    "    A[\"主题\"]\n"
    "    B[\"分支一\"]\n"
    "    C[\"分支二\"]\n"
    "\n"
    "    A --> B\n"
    "    A --> C\n";

namespace {

// Gives ORBEL_TRY_AS a callable of one argument, and lets parser errors, once wrapped in a
// StorageError, take the same mapping as real storage errors. That is why refused content gets a
// different error from update_block than from the commands that use validate_edited_block.
CommandError storage_failure(storage::StorageError error) {
  return commands::map_storage_error(std::move(error));
}

// The replacement that `update_block` stores for `block` from its new source `content`.
EditorResult<core::BlockContent> updated_block_content(const core::Block& block,
                                                       const std::string& content) {
  core::BlockContent replacement;
  if (block.kind == BlockKind::CodeBlock) {
    // The text is not parsed, so Markdown markers inside code stay literal characters.
    replacement = code_block_content(content, block.properties);
  } else if (block.kind == BlockKind::Table) {
    // The whole source is parsed as blocks, not just as a table, so that extra content is noticed:
    // a table followed by a paragraph gives two blocks and is refused.
    auto parsed = core::parse_markdown_blocks(content);
    if (!parsed) return std::unexpected(storage_failure(storage::StorageError(parsed.error())));
    // The size is tested first because front() on an empty list is undefined behaviour.
    if (parsed->size() != 1 || parsed->front().kind != BlockKind::Table) {
      return std::unexpected(editor_error(errors::kInvalidMarkdownTable));
    }
    replacement = core::block_content_of(parsed->front());
    replacement.original_markdown.reset();
  } else {
    auto inline_content = core::inline_markdown_block_content(block.kind, content);
    if (!inline_content) {
      return std::unexpected(storage_failure(storage::StorageError(inline_content.error())));
    }
    replacement = std::move(*inline_content);
  }
  // This runs after every branch and replaces the properties that parsing produced. A to-do with
  // "checked" set to true therefore stays checked while its text is edited.
  replacement.properties = block.properties;
  return replacement;
}

}  // namespace

EditorResult<DocumentChangeResult> update_block(commands::AppState& state,
                                                const std::string& document_id,
                                                const std::string& block_id,
                                                const std::string& content,
                                                const std::string& expected_hash) {
  return with_document_repository(
      state, [&](storage::DocumentRepository& repository) -> EditorResult<DocumentChangeResult> {
        // Borrowed directly, as there is no expected revision to give load_document_for_edit. The
        // change set is then based on whatever revision is current: if an edit of another block
        // took the document from 7 to 8, this update is built on 8 and rests on the block's own
        // hash.
        auto loaded =
            ORBEL_TRY_AS(storage::borrow_document(repository, document_id), storage_failure);
        const core::Document* document = &*loaded;
        const core::Block* block = core::find_block(*document, block_id);
        if (block == nullptr) return std::unexpected(editor_error(errors::kBlockNotFound));
        // The stored block has to be found first, because its kind selects how the text is read
        // and its properties are carried over.
        auto replacement = ORBEL_TRY(updated_block_content(*block, content));
        std::vector<core::PatchOperation> operations;
        operations.emplace_back(
            core::ReplaceBlock{block_id, expected_hash, std::move(replacement)});
        return commit_editor_change_set(repository, *document, std::move(operations),
                                        std::nullopt);
      });
}

EditorResult<DocumentChangeResult> insert_block(commands::AppState& state,
                                                const std::string& document_id,
                                                const std::optional<std::string>& after_block_id,
                                                const std::optional<std::string>& expected_after_hash,
                                                std::int64_t expected_revision, BlockKind kind) {
  return with_document_repository(
      state, [&](storage::DocumentRepository& repository) -> EditorResult<DocumentChangeResult> {
        auto loaded = ORBEL_TRY(load_document_for_edit(repository, document_id, expected_revision));
        const core::Document* document = &*loaded;
        // The refusal of a table comes from this call, after the document was loaded, so a
        // revision conflict is reported ahead of it.
        auto content = ORBEL_TRY(empty_block_content_for_kind(kind));
        auto block = core::new_block(std::move(content));
        if (!block) return std::unexpected(editor_error(errors::kCannotCreateBlock));
        // The id is copied now because the block is moved into the operation below.
        std::string focus = block->id;
        std::vector<core::PatchOperation> operations;
        operations.emplace_back(
            core::InsertBlock{after_block_id, expected_after_hash, std::move(*block)});
        return commit_editor_change_set(repository, *document, std::move(operations),
                                        std::move(focus));
      });
}

EditorResult<DocumentChangeResult> insert_mermaid_block(commands::AppState& state,
                                                        const std::string& document_id,
                                                        const std::string& after_block_id,
                                                        const std::string& expected_after_hash,
                                                        std::int64_t expected_revision) {
  return with_document_repository(
      state, [&](storage::DocumentRepository& repository) -> EditorResult<DocumentChangeResult> {
        auto loaded = ORBEL_TRY(load_document_for_edit(repository, document_id, expected_revision));
        const core::Document* document = &*loaded;
        const core::Block* anchor = core::find_block(*document, after_block_id);
        if (anchor == nullptr) return std::unexpected(editor_error(errors::kAnchorNotFound));
        // Comparing here gives a stale anchor its own error instead of a failed commit. The same
        // hash still travels in the operation.
        if (anchor->content_hash != expected_after_hash) {
          return std::unexpected(editor_error(errors::kStaleAnchorHash));
        }
        // code_block_content copies the language from this property into the code body, so setting
        // it here is enough to mark both as mermaid.
        core::JsonObject properties;
        properties.insert_or_assign("language", core::JsonValue("mermaid"));
        auto block = core::new_block(code_block_content(kMermaidStarter, properties));
        if (!block) return std::unexpected(editor_error(errors::kCannotCreateDiagram));
        std::string focus = block->id;
        std::vector<core::PatchOperation> operations;
        operations.emplace_back(
            core::InsertBlock{after_block_id, expected_after_hash, std::move(*block)});
        return commit_editor_change_set(repository, *document, std::move(operations),
                                        std::move(focus));
      });
}

EditorResult<DocumentChangeResult> delete_block(commands::AppState& state,
                                                const std::string& document_id,
                                                const std::string& block_id,
                                                const std::string& expected_hash,
                                                std::int64_t expected_revision) {
  return with_document_repository(
      state, [&](storage::DocumentRepository& repository) -> EditorResult<DocumentChangeResult> {
        auto loaded = ORBEL_TRY(load_document_for_edit(repository, document_id, expected_revision));
        const core::Document* document = &*loaded;
        const auto index = block_index(*document, block_id);
        if (!index) return std::unexpected(editor_error(errors::kBlockNotFound));
        // The focus is chosen from the order before the deletion. With blocks a, b, c, deleting c
        // focuses b, and deleting a focuses b, which is still at index 1 here. A document holding
        // only a leaves the focus empty.
        std::optional<std::string> focus;
        if (*index > 0) {
          focus = document->blocks[*index - 1].id;
        } else if (document->blocks.size() > 1) {
          focus = document->blocks[1].id;
        }
        std::vector<core::PatchOperation> operations;
        operations.emplace_back(core::DeleteBlock{block_id, expected_hash});
        return commit_editor_change_set(repository, *document, std::move(operations),
                                        std::move(focus));
      });
}

EditorResult<DocumentChangeResult> move_block(commands::AppState& state,
                                              const std::string& document_id,
                                              const std::string& block_id,
                                              const std::string& expected_hash,
                                              std::uint64_t target_index,
                                              std::int64_t expected_revision) {
  return with_document_repository(
      state, [&](storage::DocumentRepository& repository) -> EditorResult<DocumentChangeResult> {
        auto loaded = ORBEL_TRY(load_document_for_edit(repository, document_id, expected_revision));
        const core::Document* document = &*loaded;
        const auto index = block_index(*document, block_id);
        if (!index) return std::unexpected(editor_error(errors::kBlockNotFound));
        const auto& blocks = document->blocks;
        // This bound also keeps the later cast to size_t lossless and the anchor lookup inside the
        // list.
        if (target_index >= blocks.size()) {
          return std::unexpected(editor_error(errors::kPositionOutOfRange));
        }
        if (target_index == *index) {
          return std::unexpected(editor_error(errors::kUnchangedPosition));
        }
        // For target 0 both anchor fields stay empty, since no block will precede the moved one.
        core::MoveBlock move{block_id, expected_hash, std::nullopt, std::nullopt};
        if (target_index > 0) {
          // The anchor is the block at target - 1 among the others: skipping the moved block
          // shifts every position at or after it by one.
          const std::size_t others_position = static_cast<std::size_t>(target_index) - 1;
          // With blocks a, b, c, d, moving b (index 1) to 2 gives others_position 1, which is not
          // below 1, so the anchor is position 2, c, and the result is a, c, b, d. Moving d (index
          // 3) to 1 gives others_position 0 and anchor a, for a, d, b, c. The result is never the
          // moved block's own index, and at most the last index of the list.
          const std::size_t position =
              others_position < *index ? others_position : others_position + 1;
          move.after_block_id = blocks[position].id;
          // The hash is read from the borrowed document, so the caller does not have to send one
          // for the anchor.
          move.expected_after_hash = blocks[position].content_hash;
        }
        std::vector<core::PatchOperation> operations;
        operations.emplace_back(std::move(move));
        return commit_editor_change_set(repository, *document, std::move(operations), block_id);
      });
}

EditorResult<DocumentChangeResult> set_todo_checked(commands::AppState& state,
                                                    const std::string& document_id,
                                                    const std::string& block_id,
                                                    const std::string& content, bool checked,
                                                    const std::string& expected_hash,
                                                    std::int64_t expected_revision) {
  return with_document_repository(
      state, [&](storage::DocumentRepository& repository) -> EditorResult<DocumentChangeResult> {
        auto loaded = ORBEL_TRY(load_document_for_edit(repository, document_id, expected_revision));
        const core::Document* document = &*loaded;
        const core::Block* block = core::find_block(*document, block_id);
        if (block == nullptr) return std::unexpected(editor_error(errors::kBlockNotFound));
        if (block->kind != BlockKind::Todo) return std::unexpected(editor_error(errors::kNotATodo));
        // The text sent by the caller replaces the stored one in the same change set as the
        // toggle, so the two cannot be stored apart.
        auto replacement = ORBEL_TRY(validate_edited_block(*block, BlockKind::Todo, content));
        // This has to follow validate_edited_block, which copies the block's old properties,
        // including the old "checked" value.
        replacement.properties.insert_or_assign("checked", core::JsonValue(checked));
        std::vector<core::PatchOperation> operations;
        operations.emplace_back(
            core::ReplaceBlock{block_id, expected_hash, std::move(replacement)});
        return commit_editor_change_set(repository, *document, std::move(operations), block_id);
      });
}

EditorResult<DocumentChangeResult> merge_block_backward(commands::AppState& state,
                                                        const std::string& document_id,
                                                        const std::string& block_id,
                                                        const std::string& previous_block_id,
                                                        const std::string& current_content,
                                                        const std::string& expected_hash,
                                                        const std::string& previous_expected_hash,
                                                        std::int64_t expected_revision) {
  return with_document_repository(
      state, [&](storage::DocumentRepository& repository) -> EditorResult<DocumentChangeResult> {
        auto loaded = ORBEL_TRY(load_document_for_edit(repository, document_id, expected_revision));
        const core::Document* document = &*loaded;
        const auto index = block_index(*document, block_id);
        if (!index) return std::unexpected(editor_error(errors::kBlockNotFound));
        // The test for zero must come first: the index is unsigned, so subtracting one from 0
        // would wrap to a huge position.
        if (*index == 0 || document->blocks[*index - 1].id != previous_block_id) {
          return std::unexpected(editor_error(errors::kStalePreviousPosition));
        }
        const core::Block& previous = document->blocks[*index - 1];
        if (previous.content_hash != previous_expected_hash) {
          return std::unexpected(editor_error(errors::kStalePreviousHash));
        }
        // A copy is needed because the helper returns a reference into the borrowed document.
        // Nothing is put between the two parts: "foo" and "bar" become "foobar".
        std::string merged = markdown_source_or_content(previous);
        merged += current_content;
        // The joined text is read again as a whole under the previous block's kind. A paragraph
        // merged into a code block becomes code text, and inline markers that were split over the
        // two blocks can now pair up.
        auto replacement = ORBEL_TRY(validate_edited_block(previous, previous.kind, merged));
        std::vector<core::PatchOperation> operations;
        operations.emplace_back(
            core::ReplaceBlock{previous_block_id, previous_expected_hash, std::move(replacement)});
        // Both operations travel in one change set, so the text cannot end up in both blocks or in
        // neither. The hash of the deleted block is not compared in this function.
        operations.emplace_back(core::DeleteBlock{block_id, expected_hash});
        return commit_editor_change_set(repository, *document, std::move(operations),
                                        previous_block_id);
      });
}

}  // namespace orbel::desktop::editor
