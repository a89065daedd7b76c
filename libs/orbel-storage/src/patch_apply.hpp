#pragma once
// Private to the storage library: applying a change set to a loaded document. A stand-in for
// the core's patch engine until that module is in the tree; the change-set store is its only
// user, through `apply_change_set` below.

#include <expected>
#include <string>
#include <vector>

#include "orbel/core/change_set.hpp"
#include "orbel/core/domain_error.hpp"
#include "orbel/core/model.hpp"
#include "orbel/core/patch.hpp"

namespace orbel::storage::detail {

struct AppliedPatch {
  core::Document document;                          // revision + 1, updatedAt = createdAt
  std::vector<core::PatchOperation> inverse_operations;  // the last operation's inverse first
  std::vector<std::string> target_block_ids;        // each once, in byte order
};

// Checks the change set against `document` (same document and workspace, else
// ChangeSetDocumentMismatch; `baseRevision` equal to the revision, else RevisionConflict),
// checks every operation's guard and applies them in order to a copy. `document` is untouched;
// any refusal is the DomainError of the first failing check.
std::expected<AppliedPatch, core::DomainError> apply_change_set(const core::Document& document,
                                                                const core::ChangeSet& change_set);

}  // namespace orbel::storage::detail
