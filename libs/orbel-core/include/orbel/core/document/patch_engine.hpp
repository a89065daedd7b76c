#pragma once
// The patch engine: applies a list of guarded patch operations (or a change set carrying one)
// to a document, all or nothing, and returns the new document with the operations that undo it.
//
// Every operation names the state it was made against (a block's content hash, the anchor's
// hash, the old title, favourite flag, status or parent); the first mismatch refuses the whole
// patch. The engine is a pure computation: it keeps no state, touches no storage, and leaves its
// inputs as they were, whether it succeeds or not (but for `apply_change_set_in_place`, which
// changes the document it is given). It may run on any thread.
//
// Checks run in four stages, and the first failing check decides the error:
//  1. the list as a whole, operation by operation, before anything is applied: an empty list
//     (EmptyPatch); a block named twice (DuplicateTarget); anchors given by halves or blank
//     (InvalidBlockAnchor "anchor ID and expected Hash must either both be present or both be
//     absent"); a move after itself (InvalidBlockAnchor "a Block cannot be positioned after
//     itself"); an inserted block with a blank id, a version below 1, content that fails
//     `validate_block_content`, a hash that does not match its content (InvalidBlock) or an id
//     the document already has (BlockAlreadyExists); a second document-metadata operation
//     (DuplicateDocumentMetadata);
//  2. the source document: blocks sharing an id refuse every patch (NonTargetChanged "the
//     source document contains duplicate Block IDs");
//  3. the operations in list order on a copy, each against the state the earlier ones left:
//     stale guards (StaleBlockHash, StaleDocumentTitle/Favorite/Status/Parent), missing blocks
//     (BlockNotFound), invalid replacements (InvalidBlock), moves and metadata changes that
//     change nothing (NoOpBlockMove, NoOpDocumentFavorite/Status/Move), blank titles
//     (InvalidDocumentTitle), block versions past the int64 range (BlockVersionOverflow);
//  4. the result: a patch that inserts, deletes or moves blocks may not leave none
//     (EmptyDocument); non-target blocks keep their hashes, membership and relative order
//     (NonTargetChanged); the revision rises by exactly one (RevisionOverflow past int64).
// Texts are compared byte for byte and never normalised; only a new title is trimmed of
// Unicode White_Space before it is stored.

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
#include "orbel/core/base/time.hpp"

namespace orbel::core {

// The outcome of a patch that applied.
struct AppliedPatch {
  // The new document: revision one above the source's, the operations' changes made, and
  // `updated_at` the time of the change. `id`, `workspace_id`, `notebook_id` and `created_at`
  // are the source's.
  Document document;
  // The operations that turn `document` back into the source (blocks with their contents and
  // order, title without surrounding white space, favourite flag, status, parent), in the order
  // in which they are to be applied: the inverse of the last operation first. Replayed later as
  // a patch of their own, they raise block versions and the revision again. Kept by storage as
  // the undo record of a change set, so their exact form is fixed:
  //   replace_block  -> replace_block {same block_id, expected_hash = the new hash,
  //                                    replacement = the old content part}
  //   insert_block   -> delete_block {the inserted id, its hash}
  //   delete_block   -> insert_block {the removed block unchanged, anchored after its former
  //                                   predecessor's id and hash, no anchor when it was first}
  //   move_block     -> move_block {same id, its hash, the former predecessor as anchor, none
  //                                 when it was first}
  //   rename_document        -> {expected_title = the stored (trimmed) title, title = the old}
  //   set_document_favorite, set_document_status, move_document
  //                          -> {expected = the new value, value = the old value}
  std::vector<PatchOperation> inverse_operations;
  // The ids named by the block operations (replaced, deleted, moved and inserted blocks), each
  // once, in ascending byte order.
  std::vector<std::string> target_block_ids;

  friend bool operator==(const AppliedPatch&, const AppliedPatch&) = default;
};

// Applies the change set's operations to `document` and stamps the result with the change
// set's `created_at` as `updated_at`. Before anything else the change set must be for this
// document (same `document_id` and `workspace_id`, else ChangeSetDocumentMismatch) and made
// against its revision (`base_revision` equal to `revision`, else RevisionConflict with
// expected = base_revision, actual = the document's revision). Then as
// `apply_patch_operations`; its errors are returned unchanged. The change set's id, device,
// actor, task and undone change are not looked at.
std::expected<AppliedPatch, DomainError> apply_change_set(const Document& document,
                                                          const ChangeSet& change_set);

// What `apply_change_set_in_place` returns beside the document it changed: the inverse
// operations and target ids of `AppliedPatch`, in the same form.
struct AppliedInPlace {
  std::vector<PatchOperation> inverse_operations;
  std::vector<std::string> target_block_ids;
};

// `apply_change_set` on `document` itself instead of a copy, for a caller that owns the source
// and no longer needs it (a copy of a large document costs more than the change). Same checks,
// same errors in the same order, same result; but after a refusal `document` is in an
// unspecified state and must be dropped.
std::expected<AppliedInPlace, DomainError> apply_change_set_in_place(Document& document,
                                                                     const ChangeSet& change_set);

// Applies `operations` in order to a copy of `document` by the rules at the top of this file;
// the result's `updated_at` is `clock.now()`. Sets no limit on the number of operations (task
// patches have theirs checked before they get here).
std::expected<AppliedPatch, DomainError> apply_patch_operations(
    const Document& document, std::span<const PatchOperation> operations, const Clock& clock);

// The index of the first block of `blocks` whose id is `block_id`, when its content hash is
// `expected_hash`. No such block: BlockNotFound with the id; another hash: StaleBlockHash with
// the id, the expected hash and the block's hash.
std::expected<std::size_t, DomainError> find_guarded_block(std::span<const Block> blocks,
                                                           std::string_view block_id,
                                                           std::string_view expected_hash);

// The ids of existing blocks that `operation` names, in this order: replace_block and
// delete_block their `block_id`; insert_block its anchor when it has one (never the inserted
// block's own id); move_block its `block_id`, then its anchor when present and different; the
// document-metadata operations none.
std::vector<std::string> operation_referenced_block_ids(const PatchOperation& operation);

}  // namespace orbel::core
