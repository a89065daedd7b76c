/*
 * Freezes documents or a text selection into a task scope that records what a task may read, at
 * which revisions, versions and hashes, and what it may write. The insertion builders and the
 * conversation builder start from one shared function; those that change its result validate it
 * again. The text selection builder checks its ranges first, then fills the scope through a
 * collector that does no final validation itself. The workspace draft builder reads several
 * documents and may write to the single block of one. Two closing helpers add up the fragments and
 * text bytes of a resource workspace.
 */
#include "task_runtime/rules/scope_builders_internal.hpp"

#include <unordered_set>
#include <utility>

#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "task_runtime/rules/input_rules_internal.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using core::DomainError;

DomainError invalid_scope(std::string text) {
  return DomainError::with_text(DomainError::Kind::InvalidTaskScope, std::move(text));
}

DomainError block_not_found(std::string_view id) {
  return DomainError::with_text(DomainError::Kind::BlockNotFound, std::string(id));
}

core::FrozenBlock frozen_block(const core::Block& block) {
  return core::FrozenBlock{block.id, block.version, block.content_hash};
}

// The block list of a document is frozen as it stands, so it must be what the editor would have
// stored: valid content, a real id and version, and a hash that still matches the content.
std::expected<void, DomainError> check_freezable_blocks(const core::Document& document) {
  std::unordered_set<std::string_view> seen;
  for (const core::Block& block : document.blocks) {
    ORBEL_TRY(core::validate_block_content(core::block_content_of(block)));
    // Recomputing the hash catches a block whose content and stored hash have drifted apart;
    // freezing it would record a hash that does not describe the text. `seen` holds views into the
    // document's own ids, so the document must not change during the loop.
    if (core::trim_white_space(block.id).empty() || block.version < 1 ||
        core::block_hash(block) != block.content_hash || !seen.insert(block.id).second) {
      return std::unexpected(
          invalid_scope("document insert tasks require unique, valid, Hash-consistent Blocks"));
    }
  }
  return {};
}

// Fills both block lists in one loop, so the same index names the same block in each. Blocks are
// appended, so `read` must start out empty. The read mode and the freeze time are left to the
// caller.
void read_whole_document(core::ReadScope& read, const core::Document& document) {
  read.note_ids = {document.id};
  read.frozen_documents = {core::FrozenDocument{document.id, document.revision}};
  read.block_ids.reserve(document.blocks.size());
  read.frozen_blocks.reserve(document.blocks.size());
  for (const core::Block& block : document.blocks) {
    read.block_ids.push_back(block.id);
    read.frozen_blocks.push_back(frozen_block(block));
  }
}

// The last step of a builder: the scope comes back only if the core rules accept it as it stands.
// A field changed afterwards has not been checked, which is why builders that adjust a finished
// scope call this again.
ScopeResult validated(core::TaskScope scope, core::Timestamp now) {
  ORBEL_TRY(core::validate_task_scope(scope, now));
  return scope;
}

ScopeResult insert_after_anchor_scope(std::string_view task_id, std::string_view instruction,
                                      const core::Document& document,
                                      std::string_view anchor_block_id, const core::Clock& clock) {
  if (document.status != core::DocumentStatus::Active) {
    return std::unexpected(invalid_scope("a document insert task requires an active document"));
  }
  if (core::find_block(document, anchor_block_id) == nullptr) {
    return std::unexpected(invalid_scope("a document insert task requires a current anchor Block"));
  }
  ORBEL_TRY(check_freezable_blocks(document));
  // Read once and used both as the freeze time and for the validation, so the two cannot differ
  // within this function.
  const core::Timestamp frozen_at = clock.now();
  core::TaskScope scope;
  scope.task_id = std::string(task_id);
  scope.instruction = std::string(instruction);
  scope.level = core::ScopeLevel::Document;
  read_whole_document(scope.read_scope, document);
  // Reading covers the whole document while writing is tied to one place. The anchor is named
  // twice below: as the block of the write scope and as the block the new content goes after.
  scope.read_scope.mode = core::ReadMode::FullCoverage;
  scope.read_scope.frozen_at = frozen_at;
  scope.write_scope.note_ids = {document.id};
  scope.write_scope.block_ids = {std::string(anchor_block_id)};
  scope.write_scope.allow_insert_adjacent = true;
  scope.write_scope.insert_after_block_id = std::string(anchor_block_id);
  return validated(std::move(scope), frozen_at);
}

// A character boundary of the source: its ends, or any byte that is not a continuation byte.
bool on_char_boundary(std::string_view source, std::uint64_t offset) {
  // The end offset must be answered before the index below, which would otherwise read past the
  // text. The caller has already ensured that `offset` is not beyond the size. In "é", bytes C3
  // A9, offset 1 lands on A9; A9 & C0 is 80, a continuation byte, so it is refused.
  if (offset == 0 || offset == source.size()) return true;
  return (static_cast<unsigned char>(source[offset]) & 0xC0) != 0x80;
}

}  // namespace

// This builder and the next two give the same scope for the same arguments. A change to the shared
// function reaches all three, and the loop and conversation builders as well.
ScopeResult build_document_edit_scope(std::string_view task_id, std::string_view instruction,
                                      const core::Document& document,
                                      std::string_view anchor_block_id, const core::Clock& clock) {
  return insert_after_anchor_scope(task_id, instruction, document, anchor_block_id, clock);
}

ScopeResult build_scope_request_edit_scope(std::string_view task_id, std::string_view instruction,
                                           const core::Document& document,
                                           std::string_view anchor_block_id,
                                           const core::Clock& clock) {
  return insert_after_anchor_scope(task_id, instruction, document, anchor_block_id, clock);
}

ScopeResult build_answer_insert_scope(std::string_view task_id, std::string_view instruction,
                                      const core::Document& document,
                                      std::string_view anchor_block_id, const core::Clock& clock) {
  return insert_after_anchor_scope(task_id, instruction, document, anchor_block_id, clock);
}

ScopeResult build_document_loop_insert_scope(std::string_view task_id, std::string_view instruction,
                                             const core::Document& document,
                                             std::string_view anchor_block_id,
                                             const core::Clock& clock) {
  auto scope =
      ORBEL_TRY(insert_after_anchor_scope(task_id, instruction, document, anchor_block_id, clock));
  scope.document_write_mode = core::DocumentWriteMode::InsertAfterAnchor;
  // The first validation ran before the write mode was set, so the scope is checked again in its
  // final form.
  return validated(std::move(scope), clock.now());
}

ScopeResult build_document_conversation_scope(std::string_view task_id,
                                              std::string_view instruction,
                                              const core::Document& document,
                                              const core::Clock& clock) {
  // The emptiness test must come first, since `back()` on an empty block list is undefined
  // behaviour.
  if (document.status != core::DocumentStatus::Active || document.blocks.empty()) {
    return std::unexpected(
        invalid_scope("a document conversation requires a non-empty active document"));
  }
  auto scope =
      insert_after_anchor_scope(task_id, instruction, document, document.blocks.back().id, clock);
  if (!scope) return scope;
  // Replaces the borrowed write scope with a default one, dropping the anchor set by the insertion
  // builder. The result then differs from what was validated, hence the second validation.
  scope->write_scope = core::WriteScope{};
  return validated(std::move(*scope), clock.now());
}

// Read and write scope name the same blocks, in the order given. The result is not validated, and
// neither the document status nor repeated or scattered ids are checked here, so a caller has to
// do that. The first id not found in the document ends the call with that id in the error.
ScopeResult collect_selection_blocks(std::string_view task_id, std::string_view instruction,
                                     const core::Document& document,
                                     std::vector<std::string> block_ids, const core::Clock& clock) {
  const core::Timestamp frozen_at = clock.now();
  core::TaskScope scope;
  scope.task_id = std::string(task_id);
  scope.instruction = std::string(instruction);
  scope.level = core::ScopeLevel::Blocks;
  core::ReadScope& read = scope.read_scope;
  read.note_ids = {document.id};
  read.frozen_documents = {core::FrozenDocument{document.id, document.revision}};
  read.frozen_blocks.reserve(block_ids.size());
  for (const std::string& id : block_ids) {
    const core::Block* block = core::find_block(document, id);
    if (block == nullptr) return std::unexpected(block_not_found(id));
    read.frozen_blocks.push_back(frozen_block(*block));
  }
  read.mode = core::ReadMode::Relevant;
  read.frozen_at = frozen_at;
  scope.write_scope.note_ids = {document.id};
  // This copy has to come before the move on the next line; in the reverse order the write scope
  // would be built from a moved-from list.
  scope.write_scope.block_ids = block_ids;
  read.block_ids = std::move(block_ids);
  return scope;
}

ScopeResult build_text_selection_scope(std::string_view task_id, std::string_view instruction,
                                       const core::Document& document,
                                       std::vector<SelectionRange> ranges,
                                       const core::Clock& clock) {
  if (document.status != core::DocumentStatus::Active || ranges.empty()) {
    return std::unexpected(
        invalid_scope("a text selection requires an active document and at least one Block"));
  }
  // The first range fixes where the selection starts, and the rest must follow block by block. In
  // a document A, B, C, D, the ranges B, C give `first` 1 and match positions 1 and 2. The ranges
  // B, D fail at position 2, which holds C. An unknown first id is reported as not found, an
  // unknown later one as not contiguous.
  std::size_t first = 0;
  while (first < document.blocks.size() && document.blocks[first].id != ranges.front().block_id) {
    ++first;
  }
  if (first == document.blocks.size()) {
    return std::unexpected(block_not_found(ranges.front().block_id));
  }
  const DomainError not_contiguous =
      invalid_scope("selected Blocks must be contiguous and ordered");
  // Keeps the index `first + k` inside the block list. Three ranges starting at the third of four
  // blocks give 2 + 3 = 5, more than 4, and are refused.
  if (first + ranges.size() > document.blocks.size()) return std::unexpected(not_contiguous);

  std::vector<core::FrozenSelectionBlock> selected;
  selected.reserve(ranges.size());
  bool has_content = false;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const SelectionRange& range = ranges[k];
    const core::Block& block = document.blocks[first + k];
    if (block.id != range.block_id) return std::unexpected(not_contiguous);
    const std::string_view source = core::block_source_text(block);
    // The order of the tests matters: once `start` is at most `end` and `end` at most the size,
    // both offsets may be passed to the boundary check, which indexes the text. Offsets count
    // bytes of the source text, not characters.
    if (range.start > range.end || range.end > source.size() ||
        !on_char_boundary(source, range.start) || !on_char_boundary(source, range.end)) {
      return std::unexpected(invalid_scope("selection range for Block " + block.id +
                                           " is not a valid UTF-8 source range"));
    }
    // One block with a non-empty range is enough. The ranges 5 to 5 and 0 to 3 pass together,
    // while a selection made up of empty ranges alone is refused after the loop.
    has_content = has_content || range.start < range.end;
    selected.push_back(core::FrozenSelectionBlock{block.id, block.content_hash,
                                                  core::sha256_hex_of_str(source), source.size(),
                                                  range.start, range.end});
  }
  if (!has_content) {
    return std::unexpected(invalid_scope("a text selection must contain source content"));
  }

  std::vector<std::string> block_ids;
  block_ids.reserve(ranges.size());
  // Moving the ids empties `ranges`, so this waits until the loop above has finished with them.
  // The snapshot entries took their ids from the document and are not affected.
  for (SelectionRange& range : ranges) block_ids.push_back(std::move(range.block_id));
  auto scope =
      collect_selection_blocks(task_id, instruction, document, std::move(block_ids), clock);
  if (!scope) return scope;
  // The snapshot is attached before the validation below, so the core rules see the scope together
  // with its selection.
  scope->selection_snapshot =
      core::TaskSelectionSnapshot{document.id, document.revision, std::move(selected)};
  return validated(std::move(*scope), clock.now());
}

ScopeResult build_workspace_draft_scope(std::string_view task_id, std::string_view instruction,
                                        std::span<const core::Document> source_documents,
                                        const core::Document& output_document,
                                        const core::Clock& clock) {
  if (source_documents.empty()) {
    return std::unexpected(
        invalid_scope("a workspace draft task requires at least one source document"));
  }
  if (output_document.blocks.size() != 1) {
    return std::unexpected(
        invalid_scope("a workspace draft task requires exactly one output Block"));
  }
  // Pointers avoid copying whole documents. Sources come first and the output document last, and
  // both loops below follow this order, so the frozen lists keep it too.
  std::vector<const core::Document*> walk;
  walk.reserve(source_documents.size() + 1);
  for (const core::Document& document : source_documents) walk.push_back(&document);
  walk.push_back(&output_document);

  // Ids must be unique across the whole group, because the read scope lists blocks flat, without
  // naming their document. Passing the output document as a source as well is refused here as a
  // repeated id.
  std::unordered_set<std::string_view> document_ids;
  std::unordered_set<std::string_view> block_ids;
  for (const core::Document* document : walk) {
    if (document->workspace_id != output_document.workspace_id ||
        !document_ids.insert(document->id).second) {
      return std::unexpected(invalid_scope(
          "workspace source and output documents must be unique and belong to one workspace"));
    }
    for (const core::Block& block : document->blocks) {
      if (!block_ids.insert(block.id).second) {
        return std::unexpected(
            invalid_scope("workspace source and output Block IDs must be unique"));
      }
    }
  }

  // The clock is read after the checks, and this one value serves as both freeze time and
  // validation time.
  const core::Timestamp frozen_at = clock.now();
  core::TaskScope scope;
  scope.task_id = std::string(task_id);
  scope.instruction = std::string(instruction);
  scope.level = core::ScopeLevel::Workspace;
  core::ReadScope& read = scope.read_scope;
  for (const core::Document* document : walk) {
    read.note_ids.push_back(document->id);
    read.frozen_documents.push_back(core::FrozenDocument{document->id, document->revision});
    for (const core::Block& block : document->blocks) {
      read.block_ids.push_back(block.id);
      read.frozen_blocks.push_back(frozen_block(block));
    }
  }
  read.mode = core::ReadMode::FullCoverage;
  read.frozen_at = frozen_at;
  // The sources stay read-only: of all the blocks frozen above, the write scope names just the
  // output document's single block. The size check at the top makes `front()` valid.
  scope.write_scope.note_ids = {output_document.id};
  scope.write_scope.block_ids = {output_document.blocks.front().id};
  return validated(std::move(scope), frozen_at);
}

// Adds up the fragment counts of the units without looking at the text; a workspace without
// contents gives 0.
std::uint64_t total_fragment_count(const core::ResourceWorkspace& workspace) {
  std::uint64_t total = 0;
  for (const core::ResourceContent& resource : workspace.contents) {
    for (const core::ResourceUnit& unit : resource.units) total += unit.fragments.size();
  }
  return total;
}

commands::Result<std::uint64_t> total_text_utf8_bytes(const core::ResourceWorkspace& workspace) {
  std::uint64_t total = 0;
  for (const core::ResourceContent& resource : workspace.contents) {
    for (const core::ResourceUnit& unit : resource.units) {
      for (const core::ResourceFragment& fragment : unit.fragments) {
        // `size()` counts bytes, so a Chinese character stored in three bytes adds 3. An overflow
        // is returned as an error, because a wrapped total would look small and could pass a later
        // limit check.
        if (__builtin_add_overflow(total, fragment.text.size(), &total)) {
          return std::unexpected(resource_too_large_error());
        }
      }
    }
  }
  return total;
}

}  // namespace orbel::desktop::task_runtime
