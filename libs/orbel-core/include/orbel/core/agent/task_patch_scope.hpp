#pragma once
// Checking an AI task's patch against the task's frozen scope, then applying it.
//
// A task may change a document only inside the `TaskScope` frozen when it was created. Before a
// task's proposal is built, stored or used, its operations are checked here against that scope
// (their number, the frozen time, the write and action scope, the frozen text selection, the
// fixed insert anchor, large deletes), applied to the document by the patch engine and described
// block by block as `BlockDiff`s, which become the proposal's `diff`.
//
// A pure computation: no storage, no state, inputs untouched; safe on any thread. Every scope
// check comes before any guard of the patch engine, so an operation outside the scope is reported
// as such even when it is also stale.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/document/change_set.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/document/patch.hpp"
#include "orbel/core/document/patch_engine.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/time.hpp"

namespace orbel::core {

// Most operations in one task patch, and the bound of a whole-document rewrite.
inline constexpr std::size_t kTaskPatchOperationLimit = 32;
inline constexpr std::size_t kTaskRewriteOperationLimit = 512;
// Most blocks one patch may insert after a fixed insert anchor.
inline constexpr std::size_t kAnchoredInsertLimit = 16;

// A checked and applied task patch: the engine's result and one diff per target block, in the
// order of `applied.target_block_ids` (byte order of the ids).
struct CheckedPatch {
  AppliedPatch applied;
  std::vector<BlockDiff> diff;
};

// Checks `operations` against `scope` for `document` (as the caller loaded it) and applies them.
// `clock` gives the current UTC time for the frozen-time and selection checks and for the
// engine's `updatedAt`.
// The first failing step is returned:
//  1. more operations than the limit: `TooManyPatchOperations` with 32, or with 512 for a
//     whole-document rewrite (a "blocks" scope without selection whose write scope lists exactly
//     this document and exactly its block ids in document order, and whose operations replace
//     block i with its id and hash, keeping its kind and equal properties, for every i);
//  2. "frozenAt" after the current time: `ScopeNotFrozen`;
//  3. the document not among the write scope's documents: `DocumentOutOfScope`;
//  4. with a frozen text selection: `check_selection_snapshot_current`, then one
//     `replace_block` per selected block in selection order that changes only the selected
//     byte range of the block's canonical Markdown source and whose content and body agree
//     with its new source (`InvalidTaskScope` texts, `BlockNotFound`, or a Markdown error);
//  5. with a fixed insert anchor: one optional leading `rename_document` (needs allowRename)
//     and a chain of 1 to 16 `insert_block`s starting after the anchor with its frozen hash,
//     each further one after the block the previous one inserted (`InsertBlockOutOfScope`,
//     `RenameOutOfScope`, `InvalidTaskScope`); a "document" task without an anchor is refused;
//  6. each operation inside the write and action scope (`BlockOutOfScope`, the action
//     `...OutOfScope` kinds; `set_document_favorite` is never allowed);
//  7. more than 20% of the blocks deleted without allowLargeDelete:
//     `LargeDeleteRequiresConfirmation`;
//  8. the engine's own refusal (`apply_patch_operations`), unchanged;
//  9. a target block found in neither document: `BlockNotFound`.
std::expected<CheckedPatch, DomainError> validate_scoped_patch(
    const Document& document, const TaskScope& scope, std::span<const PatchOperation> operations,
    const Clock& clock);

// Succeeds when `block_id` is listed (byte for byte) in `block_ids`, else `BlockOutOfScope`
// with the id. An empty list holds no id.
std::expected<void, DomainError> require_block_in_write_scope(
    std::span<const std::string> block_ids, std::string_view block_id);

}  // namespace orbel::core
