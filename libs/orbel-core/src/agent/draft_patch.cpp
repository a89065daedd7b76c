// Applying a draft patch: idempotent replay, revision and limit checks, the journalled change.

#include "orbel/core/agent/draft_patch.hpp"

#include "agent/draft_internal.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"

namespace orbel::core {

namespace {

using Kind = DocumentAgentDraftError::Kind;

// Applies a patch to a copy of the draft and moves that copy over the caller's draft as the last
// step, so a call that fails leaves the draft as it was. Each call first looks for its tool call
// id in the journal, and a match ends the call there. Otherwise the operations run in order on the
// copy, each seeing the blocks as the earlier ones left them. Alongside, a journal entry collects
// forward and inverse operations, hashes and revisions, and the finished copy is validated with
// that entry in it.
std::unexpected<DocumentAgentDraftError> fail(Kind kind, std::string detail) {
  return std::unexpected(DocumentAgentDraftError{kind, std::move(detail)});
}

// Trimming only detects outer white space: such an id is refused, not cleaned, because the journal
// lookup compares ids exactly.
bool valid_tool_call_id(std::string_view id) {
  return !id.empty() && trim_white_space(id).size() == id.size() &&
         id.find('\0') == std::string_view::npos && id.size() <= kMaxToolCallIdBytes;
}

}  // namespace

DraftResult<DraftPatchOutcome> apply_document_agent_draft_patch(
    DocumentAgentDraft& draft, const TaskScope& scope, std::string_view tool_call_id,
    std::string_view argument_hash, std::uint64_t draft_revision,
    const std::vector<DraftPatchOperation>& operations, std::uint64_t max_draft_bytes) {
  ORBEL_TRY(validate_document_agent_draft_size(draft, scope, max_draft_bytes));
  if (!valid_tool_call_id(tool_call_id) || !is_hex64(argument_hash)) {
    return fail(Kind::InvalidPatch, "the tool call id or argument hash is malformed");
  }
  // A retried call is answered from the journal before the revision is looked at, so it
  // succeeds even after later patches.
  for (const DocumentAgentDraftJournalEntry& entry : draft.journal) {
    if (entry.tool_call_id != tool_call_id) continue;
    if (entry.argument_hash != argument_hash) {
      return fail(Kind::IdempotencyConflict, "the tool call was made with other arguments");
    }
    return DraftPatchOutcome{entry.output_hash, entry.created_block_ids, entry.output_revision,
                             true};
  }
  // The match must be exact, so a revision ahead of the draft fails as well as one behind it.
  if (draft_revision != draft.revision) {
    return fail(Kind::StaleRevision, "the draft is at revision " + std::to_string(draft.revision));
  }
  const auto inserts = std::count_if(operations.begin(), operations.end(), [](const auto& op) {
    return std::holds_alternative<DraftInsert>(op);
  });
  // A full journal stops new patches only; a retry of a recorded call has already returned above.
  if (operations.empty() || operations.size() > kMaxDraftPatchOperations ||
      draft.journal.size() >= kMaxDraftPatches || inserts > 1) {
    return fail(Kind::OperationLimitExceeded, "the patch exceeds its operation limits");
  }
  // The whole list is authorized against the blocks as they stand before the patch.
  ORBEL_TRY(authorize_draft_operations(draft.blocks, scope, operations));

  DocumentAgentDraft copy = draft;
  DocumentAgentDraftJournalEntry entry;
  entry.tool_call_id = std::string(tool_call_id);
  entry.argument_hash = std::string(argument_hash);
  entry.input_revision = copy.revision;
  // Taken before the loop changes any block, so it describes the input state.
  entry.input_hash = current_draft_hash(copy);
  std::unordered_set<std::string> replaced;
  // Searched anew for each operation, since an insert into the vector can invalidate earlier
  // iterators.
  auto find = [&copy](std::string_view id) {
    return std::find_if(copy.blocks.begin(), copy.blocks.end(),
                        [&](const DocumentAgentDraftBlock& b) { return b.block.id == id; });
  };
  for (const DraftPatchOperation& operation : operations) {
    if (const auto* replace = std::get_if<DraftReplace>(&operation)) {
      // The second replacement of a block fails here even if it names the hash the first one
      // produced.
      if (!replaced.insert(replace->block_id).second) {
        return fail(Kind::InvalidPatch, "block " + replace->block_id + " is replaced twice");
      }
      if (!validate_block_content(replace->content)) {
        return fail(Kind::InvalidPatch, "the replacement content is invalid");
      }
      auto it = find(replace->block_id);
      if (it == copy.blocks.end()) {
        return fail(Kind::ObjectNotInScope, "block " + replace->block_id + " is not in the draft");
      }
      if (it->block.content_hash != replace->expected_hash) {
        return fail(Kind::StaleHash, "block " + replace->block_id + " has changed");
      }
      auto next = new_block_with_id(replace->block_id, replace->content);
      if (!next) return fail(Kind::InvalidPatch, next.error().message);
      if (next->content_hash == it->block.content_hash) {
        return fail(Kind::NoChanges, "the replacement equals block " + replace->block_id);
      }
      // Checked before the addition, because signed overflow is undefined behaviour.
      if (it->block.version == std::numeric_limits<std::int64_t>::max()) {
        return fail(Kind::InvalidPatch, "the block version cannot grow");
      }
      next->version = it->block.version + 1;
      entry.forward_operations.push_back(
          ReplaceBlock{replace->block_id, it->block.content_hash, replace->content});
      // The inverse expects the new hash and restores the old content, so both entries must be
      // built before the block is overwritten below.
      entry.inverse_operations.push_back(
          ReplaceBlock{replace->block_id, next->content_hash, block_content_of(it->block)});
      it->block = std::move(*next);
    } else {
      const auto& insert = std::get<DraftInsert>(operation);
      if (!validate_block_content(insert.content)) {
        return fail(Kind::InvalidPatch, "the inserted content is invalid");
      }
      auto anchor = find(insert.after_block_id);
      if (anchor == copy.blocks.end()) {
        return fail(Kind::ObjectNotInScope,
                    "anchor " + insert.after_block_id + " is not in the draft");
      }
      // The hash is that of the copy. If an earlier operation took the anchor from h1 to h2, an
      // insert expecting h1 fails here and one expecting h2 passes.
      if (anchor->block.content_hash != insert.expected_after_hash) {
        return fail(Kind::StaleHash, "anchor " + insert.after_block_id + " has changed");
      }
      auto block = new_block(insert.content);
      if (!block) return fail(Kind::InvalidPatch, block.error().message);
      entry.forward_operations.push_back(
          InsertBlock{insert.after_block_id, insert.expected_after_hash, *block});
      // The id and hash are read here because the block is moved into the draft below.
      entry.inverse_operations.push_back(DeleteBlock{block->id, block->content_hash});
      entry.created_block_ids.push_back(block->id);
      copy.blocks.insert(anchor + 1,
                         DocumentAgentDraftBlock{std::move(*block), DraftBlockInserted{}});
    }
  }
  // An unsigned revision would wrap to 0 instead of failing.
  if (copy.revision == std::numeric_limits<std::uint64_t>::max()) {
    return fail(Kind::InvalidPatch, "the draft revision cannot grow");
  }
  copy.revision += 1;
  entry.output_revision = copy.revision;
  // Computed before the entry joins the journal, as the entry stores this hash itself.
  entry.output_hash = current_draft_hash(copy);
  // Undoing runs backwards: after "replace A, insert B" the inverse list is "delete B, restore A".
  std::reverse(entry.inverse_operations.begin(), entry.inverse_operations.end());
  DraftPatchOutcome outcome{entry.output_hash, entry.created_block_ids, copy.revision, false};
  copy.journal.push_back(std::move(entry));

  // The derivation and the size check each begin with the same full check of the same copy,
  // which is pure: it runs once, and its answer serves both.
  ORBEL_TRY(validate_document_agent_draft(copy, scope));
  // Only success matters here; the derived operations are dropped.
  ORBEL_TRY(draft_internal::patch_operations_of_valid_draft(copy, scope));
  ORBEL_TRY(draft_internal::check_valid_draft_size(copy, max_draft_bytes));
  draft = std::move(copy);
  return outcome;
}

}  // namespace orbel::core
