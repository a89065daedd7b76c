#pragma once
// Draft patches: the one way the document agent changes its working draft (draft.hpp). One
// apply_draft_patch tool call is one patch of 1 to 16 replace or insert operations (at most one
// insert), tied to the tool call id and the hash of its arguments. A patch is applied to a deep
// copy that replaces the draft only after every check passed, so a refused call leaves the
// draft exactly as it was.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/draft.hpp"
#include "orbel/core/agent/task_scope.hpp"

namespace orbel::core {

struct DraftPatchOutcome {
  std::string draft_hash;  // the draft state hash after the patch
  std::vector<std::string> created_block_ids;
  std::uint64_t draft_revision = 0;
  bool replayed = false;  // answered from the journal
  friend bool operator==(const DraftPatchOutcome&, const DraftPatchOutcome&) = default;
};

// Applies one patch to `draft`, checks in this order: the current draft passes
// `validate_document_agent_draft_size`; the tool call id and argument hash are well formed
// (InvalidPatch); a journal entry of the same tool call answers the call again unchanged
// (`replayed`) when its argument hash is byte for byte the same, else IdempotencyConflict;
// `draft_revision` is the draft's (StaleRevision); 1 to 16 operations, at most one insert, at
// most 15 earlier patches (OperationLimitExceeded); `authorize_draft_operations`; each operation
// on the copy (a block replaced twice or invalid content InvalidPatch, a missing block or anchor
// ObjectNotInScope, an expected hash that no longer holds StaleHash, a replace that changes
// nothing NoChanges; an insert gets a fresh id and version 1); the journal entry with its
// forward and inverse operations; `draft_to_patch_operations` of the copy; and the copy's size.
DraftResult<DraftPatchOutcome> apply_document_agent_draft_patch(
    DocumentAgentDraft& draft, const TaskScope& scope, std::string_view tool_call_id,
    std::string_view argument_hash, std::uint64_t draft_revision,
    const std::vector<DraftPatchOperation>& operations, std::uint64_t max_draft_bytes);

}  // namespace orbel::core
