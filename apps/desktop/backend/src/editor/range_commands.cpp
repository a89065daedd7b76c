/*
 * Cuts, replaces, splits and pastes text across block borders, each as one committed change. The
 * caller sends the text that stays before and after the affected part; the commands turn these
 * pieces into block content, and OperationList puts the resulting operations in an order where
 * each insertion can name the block before it. The first affected block normally survives with its
 * id and new content, the others are deleted, and new blocks follow it. Pasting at the caret and
 * pasting over a range share plan_paste. All content is built before the commit, so a piece that
 * is refused leaves the document untouched.
 */
#include "editor/range_commands_internal.hpp"

#include <utility>

#include "editor/editor_errors_internal.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/core/document/patch.hpp"

namespace orbel::desktop::editor {

using core::BlockKind;

// Keeps the block's kind and properties around a shorter or longer text. Code takes its own path,
// because its text must be stored literally and not read as inline Markdown.
EditorResult<core::BlockContent> retained_text_content(const core::Block& block,
                                                       std::string_view text) {
  if (block.kind == BlockKind::CodeBlock) return code_block_content(text, block.properties);
  return validate_edited_block(block, block.kind, text);
}

// Gives a plain paragraph without any properties, for text that takes the place of a block that
// cannot hold part of a text.
EditorResult<core::BlockContent> paragraph_from_text(std::string_view text) {
  auto content = core::inline_markdown_block_content(BlockKind::Paragraph, text);
  if (!content) return std::unexpected(editor_error(errors::kInvalidBlockContent));
  return std::move(*content);
}

// Content for the block that continues after a break. A heading is followed by a paragraph, other
// kinds repeat themselves, and the properties are copied, so a list item at "indent" 2 is followed
// by another at 2.
EditorResult<core::BlockContent> follow_on_block(const core::Block& block, std::string_view text) {
  // The range test relies on the six heading kinds standing next to each other, in order, in the
  // enumeration.
  const bool heading = block.kind >= BlockKind::Heading1 && block.kind <= BlockKind::Heading6;
  const BlockKind kind = heading ? BlockKind::Paragraph : block.kind;
  auto content = validate_edited_block(block, kind, text);
  if (!content) return content;
  // The copied properties may say the original to-do is done; the new one has to start open.
  if (kind == BlockKind::Todo) content->properties.insert_or_assign("checked", core::JsonValue(false));
  return content;
}

namespace {

// The part that stays in the first block. An atomic kind cannot hold typed text, so replacing an
// image with "x" leaves a paragraph "x" under the image's id.
EditorResult<core::BlockContent> first_piece(const core::Block& block, std::string_view text) {
  return is_atomic(block.kind) ? paragraph_from_text(text) : retained_text_content(block, text);
}

// The part that goes into a new block after the break. It differs from first_piece in its
// follow-on rules: the rest of a heading becomes a paragraph and a to-do is unchecked.
EditorResult<core::BlockContent> last_piece(const core::Block& block, std::string_view text) {
  return is_atomic(block.kind) ? paragraph_from_text(text) : follow_on_block(block, text);
}

// The blocks of pasted Markdown. A text without any non-blank line parses into one empty
// paragraph made for that case alone (the only parsed block without originalMarkdown); pasting
// it would put nothing in, so it counts as no blocks.
EditorResult<std::vector<core::Block>> parse_pasted_markdown(std::string_view markdown) {
  auto blocks = core::parse_markdown_blocks(markdown);
  if (!blocks) return std::unexpected(editor_error(errors::kMarkdownPasteFailed));
  if (blocks->empty() || (blocks->size() == 1 && !blocks->front().original_markdown)) {
    return std::unexpected(editor_error(errors::kEmptyMarkdown));
  }
  return std::move(*blocks);
}

// Builds the operation list in its fixed order: the replacement of the first block, the
// deletions, then insertions each chained after the block before it.
class OperationList {
 public:
  OperationList(const core::Block& first, const std::string& first_expected_hash,
                core::BlockContent head)
      : anchor_id_(first.id), anchor_hash_(core::block_hash(head)) {
    // The anchor hash was taken from the new content in the initializer list, before this move
    // empties it. The guard here is the old hash, while the first insertion is checked against the
    // new one.
    operations_.emplace_back(core::ReplaceBlock{first.id, first_expected_hash, std::move(head)});
  }

  // Callers pass 1 as `from`, since entry 0 is the block already replaced. A list with a single id
  // therefore deletes nothing. Both vectors must have the same length.
  void delete_blocks(const std::vector<std::string>& ids, const std::vector<std::string>& hashes,
                     std::size_t from) {
    for (std::size_t k = from; k < ids.size(); ++k) {
      operations_.emplace_back(core::DeleteBlock{ids[k], hashes[k]});
    }
  }

  void insert(core::Block block) {
    // The id and hash are copied out first, because the block is moved into the operation and they
    // become the next anchor. Inserting B and then C after A gives A, B, C; a fixed anchor would
    // give A, C, B.
    std::string id = block.id;
    std::string hash = block.content_hash;
    operations_.emplace_back(core::InsertBlock{anchor_id_, anchor_hash_, std::move(block)});
    anchor_id_ = std::move(id);
    anchor_hash_ = std::move(hash);
  }

  // Moves the list out, so the object is finished after this call.
  std::vector<core::PatchOperation> take() { return std::move(operations_); }

 private:
  std::vector<core::PatchOperation> operations_;
  // Id and content hash of the block that the next insertion goes behind, as it will be once the
  // earlier operations have been applied.
  std::string anchor_id_;
  std::string anchor_hash_;
};

// The Markdown blocks between `before_content` of `first` and `after_content` of `last`, shared
// by a paste at the caret and a paste over a range. Answers the operations and the focus.
struct PastePlan {
  std::vector<core::PatchOperation> operations;
  std::string focus;
};

// Plans the replacement of the blocks `ids` by kept text, pasted blocks and remaining text.
// `first` and `last` may be the same block, and `ids` and `hashes` must not be empty. With parsed
// blocks A and B and "x" before, the first block keeps "x" and A and B are inserted; with nothing
// before, it takes A's content and only B is inserted.
EditorResult<PastePlan> plan_paste(const core::Block& first, const core::Block& last,
                                   const std::vector<std::string>& ids,
                                   const std::vector<std::string>& hashes,
                                   const std::string& before_content, std::string_view markdown,
                                   const std::string& after_content) {
  auto parsed = ORBEL_TRY(parse_pasted_markdown(markdown));
  std::size_t next = 0;
  core::BlockContent head;
  if (!before_content.empty()) {
    auto kept = ORBEL_TRY(validate_edited_block(first, first.kind, before_content));
    head = std::move(kept);
  } else {
    // Using the first parsed block here avoids leaving an empty block above the paste. Only its
    // content is taken, so the document's block keeps its own id and `next` skips the parsed one.
    head = core::block_content_of(parsed.front());
    next = 1;
  }
  OperationList list(first, hashes.front(), std::move(head));
  list.delete_blocks(ids, hashes, 1);
  // Stands when the paste fits entirely into the first block; otherwise the loop moves the focus
  // to the last pasted block. The id has to be read before the block is moved.
  std::string focus = first.id;
  for (std::size_t k = next; k < parsed.size(); ++k) {
    focus = (parsed)[k].id;
    list.insert(std::move((parsed)[k]));
  }
  // The remaining text gets its own block in the style of `last`, even though that block may be
  // among the deleted ones. The focus stays at the end of the pasted part, not on this tail.
  if (!after_content.empty()) {
    auto tail_content = ORBEL_TRY(follow_on_block(last, after_content));
    auto tail = core::new_block(std::move(tail_content));
    if (!tail) return std::unexpected(editor_error(errors::kInvalidPastedTail));
    list.insert(std::move(*tail));
  }
  return PastePlan{list.take(), std::move(focus)};
}

}  // namespace

// Removes a run of whole or partly selected blocks and optionally puts text, a paragraph break or
// Markdown in its place. The ids and hashes must describe the complete run in document order; the
// two kept texts belong to its first and last block.
EditorResult<DocumentChangeResult> cut_blocks(
    commands::AppState& state, const std::string& document_id,
    const std::vector<std::string>& selected_block_ids,
    const std::vector<std::string>& selected_expected_hashes, const std::string& before_content,
    const std::string& after_content, const std::optional<DocumentRangeReplacement>& replacement,
    std::int64_t expected_revision) {
  return with_document_repository(
      state, [&](storage::DocumentRepository& repository) -> EditorResult<DocumentChangeResult> {
        const auto& ids = selected_block_ids;
        const auto& hashes = selected_expected_hashes;
        // Guards the calls to front() and back() below and the paired indexing of both vectors.
        if (ids.empty() || ids.size() != hashes.size()) {
          return std::unexpected(editor_error(errors::kInvalidRange));
        }
        auto loaded = ORBEL_TRY(load_document_for_edit(repository, document_id, expected_revision));
        const core::Document* document = &*loaded;
        const auto start = block_index(*document, ids.front());
        const auto end = block_index(*document, ids.back());
        if (!start || !end) return std::unexpected(editor_error(errors::kBlockNotFound));
        if (*end < *start) return std::unexpected(editor_error(errors::kRangeOrder));
        const auto& blocks = document->blocks;
        // Positions 2 to 4 need exactly 3 ids. Once this holds, the loop below stays inside the
        // document, and its comparison by position refuses gaps and repeated ids.
        if (*end - *start + 1 != ids.size()) {
          return std::unexpected(editor_error(errors::kStaleRange));
        }
        for (std::size_t k = 0; k < ids.size(); ++k) {
          const core::Block& block = blocks[*start + k];
          if (block.id != ids[k] || block.content_hash != hashes[k]) {
            return std::unexpected(editor_error(errors::kStaleRange));
          }
        }
        const core::Block& first = blocks[*start];
        const core::Block& last = blocks[*end];
        // Kept text on an atomic block would mean that only part of a table, divider, image or
        // file was selected. Only the two ends can be partial; blocks between them go entirely.
        if ((is_atomic(first.kind) && !before_content.empty()) ||
            (is_atomic(last.kind) && !after_content.empty())) {
          return std::unexpected(editor_error(errors::kPartialAtomicBlock));
        }

        if (replacement && std::holds_alternative<StructuredMarkdownReplacement>(*replacement)) {
          const auto& markdown = std::get<StructuredMarkdownReplacement>(*replacement).markdown;
          auto plan = ORBEL_TRY(
              plan_paste(first, last, ids, hashes, before_content, markdown, after_content));
          return commit_editor_change_set(repository, *document, std::move(plan.operations),
                                          std::move(plan.focus));
        }

        if (replacement && std::holds_alternative<ParagraphBreakReplacement>(*replacement)) {
          // Both pieces may be empty, which still gives two blocks: the first one replaced and a
          // new one after it that takes the focus.
          auto head = ORBEL_TRY(first_piece(first, before_content));
          auto tail_content = ORBEL_TRY(last_piece(last, after_content));
          auto tail = core::new_block(std::move(tail_content));
          if (!tail) return std::unexpected(editor_error(errors::kInvalidBreakTail));
          // Copied now, because the tail is moved into the list before the commit.
          std::string focus = tail->id;
          OperationList list(first, hashes.front(), std::move(head));
          list.delete_blocks(ids, hashes, 1);
          list.insert(std::move(*tail));
          return commit_editor_change_set(repository, *document, list.take(), std::move(focus));
        }

        // Placeholder only: every branch below either assigns `kept` or returns, so this blank
        // error does not reach the caller.
        EditorResult<core::BlockContent> kept = std::unexpected(CommandError{});
        if (replacement) {
          // The other two replacements have already returned, so only inline text can be held
          // here.
          const auto& text = std::get<InlineTextReplacement>(*replacement).text;
          // Everything lands in the first block under its kind: "Hel" before, "p" typed and "ld"
          // after give "Helpld", even if the last block was of another kind.
          kept = first_piece(first, before_content + text + after_content);
        } else if (!before_content.empty()) {
          // A plain cut joins both ends: cutting from within "Hello" to within "World" with "Hel"
          // and "ld" kept leaves "Helld" in the first block.
          kept = retained_text_content(first, before_content + after_content);
        } else if (!after_content.empty()) {
          // The survivor keeps the first block's id but takes the last block's kind and style.
          kept = retained_text_content(last, after_content);
        } else if (ids.size() == blocks.size()) {
          // The whole document was selected, so the first block stays as an empty paragraph and
          // the document does not end up without blocks.
          kept = empty_block_content_for_kind(BlockKind::Paragraph);
        } else {
          // Whole blocks go and others remain: the caret lands next to the gap.
          std::vector<core::PatchOperation> operations;
          for (std::size_t k = 0; k < ids.size(); ++k) {
            operations.emplace_back(core::DeleteBlock{ids[k], hashes[k]});
          }
          // Prefers the block above the gap. Of 4 blocks, cutting positions 1 and 2 focuses 0, and
          // cutting 0 and 1 focuses 2. A cut from the top has a block at `*end + 1`, because the
          // branch above took the case where everything is selected.
          std::string focus = *start > 0 ? blocks[*start - 1].id : blocks[*end + 1].id;
          return commit_editor_change_set(repository, *document, std::move(operations),
                                          std::move(focus));
        }
        if (!kept) return std::unexpected(std::move(kept.error()));
        OperationList list(first, hashes.front(), std::move(*kept));
        list.delete_blocks(ids, hashes, 1);
        return commit_editor_change_set(repository, *document, list.take(), first.id);
      });
}

// Divides one block at the caret: the block keeps its id, kind and the text before, and a new
// block with the text after takes the focus. Either text may be empty.
EditorResult<DocumentChangeResult> split_block(commands::AppState& state,
                                               const std::string& document_id,
                                               const std::string& block_id,
                                               const std::string& before_content,
                                               const std::string& after_content,
                                               const std::string& expected_hash,
                                               std::int64_t expected_revision) {
  return with_document_repository(
      state, [&](storage::DocumentRepository& repository) -> EditorResult<DocumentChangeResult> {
        auto loaded = ORBEL_TRY(load_document_for_edit(repository, document_id, expected_revision));
        const core::Document* document = &*loaded;
        const core::Block* block = core::find_block(*document, block_id);
        if (block == nullptr) return std::unexpected(editor_error(errors::kBlockNotFound));
        auto head = ORBEL_TRY(validate_edited_block(*block, block->kind, before_content));
        auto tail_content = ORBEL_TRY(follow_on_block(*block, after_content));
        auto tail = core::new_block(std::move(tail_content));
        if (!tail) return std::unexpected(editor_error(errors::kInvalidBlockContent));
        std::string focus = tail->id;
        // `expected_hash` is not compared in this function; it travels as the guard of the
        // replacement, so a stale hash is refused at the commit and nothing is stored.
        OperationList list(*block, expected_hash, std::move(head));
        list.insert(std::move(*tail));
        return commit_editor_change_set(repository, *document, list.take(), std::move(focus));
      });
}

// Treats the caret as a range of one block, so plan_paste replaces that block and finds nothing to
// delete. As with a split, the caller's hash is checked by the commit as the guard of the
// replacement.
EditorResult<DocumentChangeResult> paste_markdown(commands::AppState& state,
                                                  const std::string& document_id,
                                                  const std::string& block_id,
                                                  const std::string& before_content,
                                                  const std::string& markdown,
                                                  const std::string& after_content,
                                                  const std::string& expected_hash,
                                                  std::int64_t expected_revision) {
  return with_document_repository(
      state, [&](storage::DocumentRepository& repository) -> EditorResult<DocumentChangeResult> {
        auto loaded = ORBEL_TRY(load_document_for_edit(repository, document_id, expected_revision));
        const core::Document* document = &*loaded;
        const core::Block* block = core::find_block(*document, block_id);
        if (block == nullptr) return std::unexpected(editor_error(errors::kBlockNotFound));
        const std::vector<std::string> ids{block_id};
        const std::vector<std::string> hashes{expected_hash};
        auto plan = ORBEL_TRY(
            plan_paste(*block, *block, ids, hashes, before_content, markdown, after_content));
        return commit_editor_change_set(repository, *document, std::move(plan.operations),
                                        std::move(plan.focus));
      });
}

}  // namespace orbel::desktop::editor
