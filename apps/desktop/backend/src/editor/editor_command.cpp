/*
 * Turns one formatting request over a run of neighbouring blocks into patch operations and commits
 * them as a single change. apply_editor_command pairs each stored block with its selection entry,
 * so the builders can read the old kind, hash and properties beside the text the editor sent.
 * build_operations picks a builder by the command's variant. A builder returns an error, which
 * ends the command, or a list of operations, where an empty list means that nothing would change.
 * Writing waits for the commit at the end, so a refusal at the third block also drops the
 * operations built for the first two.
 */
#include "editor/editor_command_internal.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "editor/editor_errors_internal.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/patch.hpp"

namespace orbel::desktop::editor {

using core::BlockKind;

namespace {

// One selected block with what the editor sent for it.
struct Selected {
  // Both members refer into the loaded document and the caller's selection, so a Selected must not
  // outlive either of them.
  const core::Block& block;
  const EditorSelectionBlockInput& entry;
};

using Operations = std::vector<core::PatchOperation>;

// The block keeps its id and only its content is exchanged. The guard is the hash the caller sent,
// which apply_editor_command has already matched against the stored block.
void replace(Operations& operations, const Selected& selected, core::BlockContent content) {
  operations.emplace_back(
      core::ReplaceBlock{selected.block.id, selected.entry.expected_hash, std::move(content)});
}

// Joins the sent sources with one newline between neighbours and stores the result in the first
// block, then deletes the rest: "a", "b" and "c" become "a\nb\nc" under the first block's id. The
// content comes fresh from the builder, so old properties are dropped and the language is empty.
EditorResult<Operations> merge_as_code_block(std::span<const Selected> selected) {
  for (const Selected& s : selected) {
    if (s.block.kind == BlockKind::Table || s.block.kind == BlockKind::ThematicBreak) {
      return std::unexpected(editor_error(errors::kCannotMergeIntoCode));
    }
  }
  std::string joined;
  for (std::size_t k = 0; k < selected.size(); ++k) {
    if (k > 0) joined.push_back('\n');
    joined += selected[k].entry.markdown_source;
  }
  auto content = ORBEL_TRY(block_content_for_kind(BlockKind::CodeBlock, joined));
  Operations operations;
  // Only a lone block can come out unchanged, because a longer run has blocks to delete. The empty
  // list makes the caller answer with the unchanged-selection error.
  if (selected.size() == 1 && core::block_hash(content) == selected.front().block.content_hash) {
    return operations;
  }
  replace(operations, selected.front(), std::move(content));
  for (const Selected& s : selected.subspan(1)) {
    operations.emplace_back(core::DeleteBlock{s.block.id, s.entry.expected_hash});
  }
  return operations;
}

EditorResult<Operations> set_block_kind(std::span<const Selected> selected, BlockKind kind) {
  if (is_atomic(kind)) return std::unexpected(editor_error(errors::kKindNeedsInsertCommand));
  // Code is the one kind that folds the whole run into a single block; the other accepted kinds
  // convert block by block and keep the number of blocks.
  if (kind == BlockKind::CodeBlock) return merge_as_code_block(selected);
  Operations operations;
  for (const Selected& s : selected) {
    const core::Block& block = s.block;
    // Compares the kind and source before any content is built, so an untouched block is neither
    // parsed again nor able to fail validation.
    if (block.kind == kind && markdown_source_or_content(block) == s.entry.markdown_source) {
      continue;
    }
    // A divider's source is its marker, such as "---", which would turn up as text in the new
    // kind; the converted block starts empty instead.
    const std::string_view source =
        block.kind == BlockKind::ThematicBreak ? std::string_view("") : s.entry.markdown_source;
    // A block that keeps its kind also keeps its properties. A change of kind starts from the
    // builder's own, so a to-do turned into a paragraph loses "checked".
    auto content = ORBEL_TRY(block.kind == kind ? validate_edited_block(block, kind, source)
                                                : block_content_for_kind(kind, source));
    // Nesting survives a switch between list kinds: a bullet with "indent" 2 becomes a to-do with
    // "indent" 2. Without this copy the fresh content would fall back to level 0.
    if (is_list_like(block.kind) && is_list_like(kind)) {
      if (const core::JsonValue* indent = block.properties.find("indent")) {
        content.properties.insert_or_assign("indent", *indent);
      }
    }
    if (core::block_hash(content) == block.content_hash) continue;
    replace(operations, s, std::move(content));
  }
  return operations;
}

EditorResult<Operations> replace_markdown_sources(std::span<const Selected> selected) {
  Operations operations;
  for (const Selected& s : selected) {
    if (s.block.kind == BlockKind::CodeBlock || s.block.kind == BlockKind::ThematicBreak) {
      return std::unexpected(editor_error(errors::kNoInlineFormatting));
    }
    auto content = ORBEL_TRY(validate_edited_block(s.block, s.block.kind, s.entry.markdown_source));
    if (core::block_hash(content) == s.block.content_hash) continue;
    replace(operations, s, std::move(content));
  }
  return operations;
}

// The stored nesting level: a non-negative JSON integer, anything else counts as level 0.
std::int64_t indent_level(const core::Block& block) {
  const core::JsonValue* indent = block.properties.find("indent");
  if (indent == nullptr) return 0;
  const core::JsonNumber* number = indent->if_number();
  if (number == nullptr) return 0;
  const auto level = number->as_u64();
  if (!level) return 0;
  // The cap keeps a huge stored number within the signed type, so the cast and the later step of
  // one cannot overflow. It is far above the highest level written, so capping does not alter the
  // outcome.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*level, 1'000'000));
}

// Moves each list block one level in or out, within 0 to 6. The selection is refused as a whole if
// one block is not list-like, so a mixed run is never partly indented.
EditorResult<Operations> indent_list(std::span<const Selected> selected, std::int8_t delta) {
  const bool list_only = std::all_of(selected.begin(), selected.end(),
                                     [](const Selected& s) { return is_list_like(s.block.kind); });
  if ((delta != -1 && delta != 1) || !list_only) {
    return std::unexpected(editor_error(errors::kNotAList));
  }
  Operations operations;
  for (const Selected& s : selected) {
    const std::int64_t current = indent_level(s.block);
    const std::int64_t raw = current + delta;
    // At level 6 a step in gives raw 7, clamped to 6, so the block is skipped; at 0 a step out
    // gives -1, clamped to 0, likewise. A stored 9 stepped out gives 8, clamped to 6, and is
    // rewritten as 6.
    const std::int64_t level = std::clamp<std::int64_t>(raw, 0, 6);
    if (level == current) continue;
    // The content is rebuilt from the sent source, so text edits that come with the request are
    // stored together with the new level. Blocks skipped above do not get theirs.
    auto content = ORBEL_TRY(validate_edited_block(s.block, s.block.kind, s.entry.markdown_source));
    // Level 0 is stored as a missing key, so stepping out from 1 removes "indent" rather than
    // writing 0.
    if (raw < 1) {
      content.properties.erase("indent");
    } else {
      content.properties.insert_or_assign("indent", core::JsonValue(level));
    }
    replace(operations, s, std::move(content));
  }
  return operations;
}

bool is_one_of(std::string_view text, std::span<const std::string_view> accepted) {
  return std::find(accepted.begin(), accepted.end(), text) != accepted.end();
}

EditorResult<Operations> set_image_layout(std::span<const Selected> selected,
                                          const SetImageLayoutCommand& layout) {
  static constexpr std::array<std::string_view, 3> kAlignments = {"center", "left", "right"};
  static constexpr std::array<std::string_view, 4> kSizes = {"full", "medium", "small", "large"};
  // The layout applies to exactly one image, and both words must match the lists exactly,
  // including case. The one error covers all of these refusals.
  if (selected.size() != 1 || selected.front().block.kind != BlockKind::Image ||
      !is_one_of(layout.alignment, kAlignments) || !is_one_of(layout.size, kSizes)) {
    return std::unexpected(editor_error(errors::kInvalidImageLayout));
  }
  const Selected& s = selected.front();
  auto content =
      ORBEL_TRY(validate_edited_block(s.block, BlockKind::Image, s.entry.markdown_source));
  // The old properties were copied by validate_edited_block, so these two overwrite any earlier
  // layout while the others stay. No hash is compared here: setting the same layout again still
  // yields an operation.
  content.properties.insert_or_assign("imageAlign", core::JsonValue(layout.alignment));
  content.properties.insert_or_assign("imageSize", core::JsonValue(layout.size));
  Operations operations;
  replace(operations, s, std::move(content));
  return operations;
}

EditorResult<Operations> build_operations(std::span<const Selected> selected,
                                          const BlockEditorCommand& command) {
  if (const auto* kind = std::get_if<SetBlockKindCommand>(&command)) {
    return set_block_kind(selected, kind->block_kind);
  }
  if (std::holds_alternative<ReplaceMarkdownSourcesCommand>(command)) {
    return replace_markdown_sources(selected);
  }
  if (const auto* indent = std::get_if<IndentListCommand>(&command)) {
    return indent_list(selected, indent->delta.value);
  }
  if (const auto* layout = std::get_if<SetImageLayoutCommand>(&command)) {
    return set_image_layout(selected, *layout);
  }
  // Whatever variant is left counts as the merge request, so a new kind of command needs its own
  // branch above this line.
  return merge_as_code_block(selected);
}

}  // namespace

EditorResult<DocumentChangeResult> apply_editor_command(
    commands::AppState& state, const std::string& document_id,
    const std::vector<EditorSelectionBlockInput>& selection, const BlockEditorCommand& command,
    std::int64_t expected_revision) {
  return with_document_repository(
      state, [&](storage::DocumentRepository& repository) -> EditorResult<DocumentChangeResult> {
        if (selection.empty()) return std::unexpected(editor_error(errors::kEmptySelection));
        auto loaded = ORBEL_TRY(load_document_for_edit(repository, document_id, expected_revision));
        const core::Document* document = &*loaded;
        const auto first = block_index(*document, selection.front().block_id);
        if (!first) return std::unexpected(editor_error(errors::kBlockNotFound));
        const auto& blocks = document->blocks;
        // Must come before the loop, which indexes without a bounds check: with 5 blocks, a first
        // position of 3 and 3 selected, 6 exceeds 5 and the request is refused.
        if (*first + selection.size() > blocks.size()) {
          return std::unexpected(editor_error(errors::kSelectionPastEnd));
        }
        std::vector<Selected> selected;
        selected.reserve(selection.size());
        for (std::size_t k = 0; k < selection.size(); ++k) {
          const core::Block& block = blocks[*first + k];
          // Comparing by position catches gaps, reordering and repeated ids, while the hash
          // catches a block whose content differs from what the caller saw.
          if (block.id != selection[k].block_id ||
              block.content_hash != selection[k].expected_hash) {
            return std::unexpected(editor_error(errors::kStaleSelection));
          }
          selected.push_back(Selected{block, selection[k]});
        }
        if (std::any_of(selected.begin(), selected.end(),
                        [](const Selected& s) { return s.block.kind == BlockKind::Table; })) {
          return std::unexpected(editor_error(errors::kSelectionHasTable));
        }
        auto operations = ORBEL_TRY(build_operations(selected, command));
        // An empty list stops here, so a request without effect does not add an empty change set
        // to the history.
        if (operations.empty()) return std::unexpected(editor_error(errors::kUnchangedSelection));
        return commit_editor_change_set(repository, *document, std::move(operations),
                                        selection.front().block_id);
      });
}

}  // namespace orbel::desktop::editor
