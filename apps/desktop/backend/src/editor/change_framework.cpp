/*
 * Provides the steps that editor commands share: borrowing a document at a known revision,
 * building block content for a kind, and committing operations as a change set. A command first
 * calls load_document_for_edit, then builds its operations from that document, and ends with
 * commit_editor_change_set, which bases the change set on the same document's revision. The
 * content builders only return values or errors and touch no storage. The small helpers at the end
 * classify kinds and search blocks without changing anything.
 */
#include "editor/change_framework_internal.hpp"

#include <utility>

#include "diagnostics/storage_error_mapping.hpp"
#include "editor/editor_errors_internal.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"

namespace orbel::desktop::editor {

using core::BlockKind;

EditorResult<storage::BorrowedDocument> load_document_for_edit(
    storage::DocumentRepository& repository, std::string_view document_id,
    std::int64_t expected_revision) {
  auto document =
      ORBEL_TRY_AS(storage::borrow_document(repository, document_id), commands::map_storage_error);
  // The revisions must be equal; a higher expected one is refused too. Expecting 4 while the
  // document is at 5 gives a conflict that carries both numbers.
  if (document->revision != expected_revision) {
    return std::unexpected(editor_revision_conflict(expected_revision, document->revision));
  }
  return document;
}

EditorResult<DocumentChangeResult> commit_editor_change_set(
    storage::DocumentRepository& repository, const core::Document& document,
    std::vector<core::PatchOperation> operations, std::optional<std::string> focus_block_id,
    const core::Clock& clock) {
  core::ChangeSet change_set;
  change_set.id = core::new_uuid_v7_string();
  change_set.workspace_id = document.workspace_id;
  change_set.document_id = document.id;
  change_set.device_id = repository.default_device_id();
  // Taken from the document the operations were built from, so the two must belong together.
  change_set.base_revision = document.revision;
  change_set.actor = core::ChangeActor::Human;
  change_set.operations = std::move(operations);
  change_set.created_at = clock.now();
  auto committed = ORBEL_TRY_AS(storage::commit_change_set_lending(repository, change_set),
                                commands::map_storage_error);
  // The id is moved out only here, after the commit has read the change set.
  return DocumentChangeResult{std::move(committed.document), std::move(change_set.id),
                              std::move(focus_block_id)};
}

// Takes created_at from the repository's own clock; the overload above lets a caller pass another
// one.
EditorResult<DocumentChangeResult> commit_editor_change_set(
    storage::DocumentRepository& repository, const core::Document& document,
    std::vector<core::PatchOperation> operations, std::optional<std::string> focus_block_id) {
  return commit_editor_change_set(repository, document, std::move(operations),
                                  std::move(focus_block_id), repository.clock());
}

// The same text is stored three times, as content, as Markdown source and in the code body, and
// the three must stay equal.
core::BlockContent code_block_content(std::string_view text, const core::JsonObject& properties) {
  core::BlockContent content;
  content.kind = BlockKind::CodeBlock;
  content.content = std::string(text);
  content.properties = properties;
  content.markdown_source = std::string(text);
  std::string language;
  // A missing or non-string language leaves the body's language empty, while the property itself
  // is kept as given.
  if (const core::JsonValue* value = properties.find("language")) {
    if (const std::string* name = value->if_string()) language = *name;
  }
  content.body = core::CodeContent{std::string(text), std::move(language)};
  return content;
}

EditorResult<core::BlockContent> block_content_for_kind(BlockKind kind, std::string_view text) {
  switch (kind) {
    case BlockKind::CodeBlock: {
      core::JsonObject properties;
      properties.insert_or_assign("language", core::JsonValue(""));
      return code_block_content(text, properties);
    }
    case BlockKind::ThematicBreak: {
      if (!text.empty()) return std::unexpected(editor_error(errors::kThematicBreakWithText));
      core::BlockContent content;
      content.kind = BlockKind::ThematicBreak;
      // Only the source holds the dashes; content stays empty, in line with the refusal of text
      // above.
      content.markdown_source = "---";
      return content;
    }
    case BlockKind::Table:
      return std::unexpected(editor_error(errors::kTableNeedsTableCommand));
    default:
      break;
  }
  auto content = core::inline_markdown_block_content(kind, text);
  if (!content) return std::unexpected(editor_error(errors::kInvalidBlockContent));
  if (kind == BlockKind::OrderedListItem) {
    // New items start at ordinal 1 whatever their neighbours are, as this function sees no
    // document.
    content->properties.insert_or_assign("ordinal", core::JsonValue(std::uint64_t{1}));
  } else if (kind == BlockKind::Todo) {
    content->properties.insert_or_assign("checked", core::JsonValue(false));
  }
  // Moves the value out of its wrapper; returning *content plainly would copy it.
  return std::move(*content);
}

// Goes through the same switch, so a thematic break succeeds with empty text and a table is still
// refused.
EditorResult<core::BlockContent> empty_block_content_for_kind(BlockKind kind) {
  return block_content_for_kind(kind, "");
}

// The kind is passed apart from the block, which supplies only its properties, so the result may
// have another kind than the block.
EditorResult<core::BlockContent> validate_edited_block(const core::Block& block, BlockKind kind,
                                                       std::string_view markdown_source) {
  // Code is text, not inline Markdown: the inline reading can never give a code block, so the
  // edited source becomes code content exactly as an update of the block would store it.
  if (kind == BlockKind::CodeBlock) {
    core::BlockContent content = code_block_content(markdown_source, block.properties);
    if (!core::validate_block_content(content)) {
      return std::unexpected(editor_error(errors::kInvalidBlockContent));
    }
    return content;
  }
  auto content = core::inline_markdown_block_content(kind, markdown_source);
  if (!content) return std::unexpected(editor_error(errors::kInvalidBlockContent));
  // Replaces the properties from the inline reading, so a caller that wants a changed one must set
  // it afterwards.
  content->properties = block.properties;
  return std::move(*content);
}

bool is_list_like(BlockKind kind) {
  return kind == BlockKind::UnorderedListItem || kind == BlockKind::OrderedListItem ||
         kind == BlockKind::Todo;
}

bool is_atomic(BlockKind kind) {
  return kind == BlockKind::Table || kind == BlockKind::ThematicBreak ||
         kind == BlockKind::Image || kind == BlockKind::FileReference;
}

// Presence decides, not length: an empty source is returned as it is. The reference points into
// the block and must not outlive it.
const std::string& markdown_source_or_content(const core::Block& block) {
  return block.markdown_source ? *block.markdown_source : block.content;
}

// Position 0 is a valid result, so callers test the optional itself and not its value. The index
// holds only while the block list is unchanged.
std::optional<std::size_t> block_index(const core::Document& document,
                                       std::string_view block_id) {
  for (std::size_t i = 0; i < document.blocks.size(); ++i) {
    if (document.blocks[i].id == block_id) return i;
  }
  return std::nullopt;
}

}  // namespace orbel::desktop::editor
