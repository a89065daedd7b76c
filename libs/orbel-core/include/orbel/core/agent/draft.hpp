#pragma once
// The document agent's working draft: a task-local copy of the one document an edit run may
// write, taken from the document as it stood when the task scope froze. The agent changes it
// only through draft patches (draft_patch.hpp), each journalled with the tool call that made it,
// its forward and inverse document operations and the draft state hash before and after. A
// stored draft is trusted only when its whole journal undoes back to the frozen base and
// replays forward to exactly the stored blocks.
//
// JSON form (compact, members in this order; unknown members refused):
//   DocumentAgentDraft {"draftVersion":1,"documentId":..,"baseRevision":3,"revision":1,
//     "blocks":[{"block":{Block},"origin":{"kind":"existing","base_hash":..,
//     "authorized_order":0}}],"journal":[..]}
//   DocumentAgentDraftJournalEntry {"toolCallId":..,"argumentHash":..,"inputRevision":0,
//     "outputRevision":1,"inputHash":..,"outputHash":..,"forwardOperations":[PatchOperation..],
//     "inverseOperations":[..][,"createdBlockIds":[..]]}
// "createdBlockIds" is left out while empty and reads as empty when missing.
//
// The draft state hash: SHA-256 (64 lowercase hexadecimal digits) of the compact JSON
// {"documentId":..,"baseRevision":..,"revision":..,"blocks":[..]} in exactly that order, the
// blocks as stored. It changes with the revision even when the blocks do not.
//
// Every operation is pure and answers a `DocumentAgentDraftError`; none changes its inputs.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orbel/core/agent/agent_records.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/document/patch.hpp"
#include "orbel/core/json/json_codec.hpp"

namespace orbel::core {

inline constexpr std::uint32_t kDraftVersion = 1;
inline constexpr std::uint64_t kMaxDraftPatches = 16;
inline constexpr std::size_t kMaxDraftPatchOperations = 16;
inline constexpr std::size_t kMaxDraftDocumentOperations = 32;
inline constexpr std::size_t kMaxToolCallIdBytes = 160;

struct DocumentAgentDraftBlock {
  Block block;  // in its stored form
  DocumentAgentDraftBlockOrigin origin;
  friend bool operator==(const DocumentAgentDraftBlock&, const DocumentAgentDraftBlock&) = default;
};

struct DocumentAgentDraftJournalEntry {
  std::string tool_call_id;
  std::string argument_hash;  // 64 hexadecimal digits, as the caller gave it
  std::uint64_t input_revision = 0;
  std::uint64_t output_revision = 0;
  std::string input_hash;                          // draft state hash before the patch
  std::string output_hash;                         // and after it
  std::vector<PatchOperation> forward_operations;  // replace_block and insert_block only
  std::vector<PatchOperation> inverse_operations;  // replace_block and delete_block, undo order
  SparseList<std::string> created_block_ids;
  friend bool operator==(const DocumentAgentDraftJournalEntry&,
                         const DocumentAgentDraftJournalEntry&) = default;
};

struct DocumentAgentDraft {
  std::uint32_t draft_version = kDraftVersion;
  std::string document_id;
  std::int64_t base_revision = 0;
  std::uint64_t revision = 0;  // patches applied, = journal entries, at most 16
  std::vector<DocumentAgentDraftBlock> blocks;
  std::vector<DocumentAgentDraftJournalEntry> journal;
  friend bool operator==(const DocumentAgentDraft&, const DocumentAgentDraft&) = default;
};

// One operation of an apply_draft_patch call, its Markdown already turned into content.
struct DraftReplace {
  std::string block_id;
  std::string expected_hash;  // the draft block's current content hash
  BlockContent content;
  friend bool operator==(const DraftReplace&, const DraftReplace&) = default;
};
struct DraftInsert {
  std::string after_block_id;
  std::string expected_after_hash;
  BlockContent content;
  friend bool operator==(const DraftInsert&, const DraftInsert&) = default;
};
using DraftPatchOperation = std::variant<DraftReplace, DraftInsert>;

struct DocumentAgentDraftError {
  enum class Kind : std::uint8_t {
    ObjectNotInScope,
    StaleRevision,
    StaleHash,
    IdempotencyConflict,
    InvalidPatch,
    TooLarge,
    OperationLimitExceeded,
    NoChanges,
  };
  Kind kind = Kind::InvalidPatch;
  std::string detail;  // which rule refused, for diagnostics; not shown to the model
  friend bool operator==(const DocumentAgentDraftError&, const DocumentAgentDraftError&) = default;
};

// The tool error code the executor answers a kind with: "OBJECT_NOT_IN_SCOPE",
// "STALE_DRAFT_REVISION", "STALE_DRAFT_HASH", "TOOL_IDEMPOTENCY_CONFLICT", "INVALID_DRAFT_PATCH",
// "DRAFT_TOO_LARGE", "DRAFT_OPERATION_LIMIT_EXCEEDED", "NO_DRAFT_CHANGES".
std::string_view draft_error_code(DocumentAgentDraftError::Kind kind);

template <class T>
using DraftResult = std::expected<T, DocumentAgentDraftError>;

// The draft state hash of `blocks` at `revision` in the draft's document.
std::string document_agent_draft_hash(std::string_view document_id, std::int64_t base_revision,
                                      std::uint64_t revision,
                                      const std::vector<DocumentAgentDraftBlock>& blocks);
// The hash of the draft's present state (read_draft reports it beside the revision).
std::string current_draft_hash(const DocumentAgentDraft& draft);

// A new draft of `document` at revision 0: the scope must suit a draft (InvalidPatch), the
// document be readable and unchanged since the scope froze at `now` (ObjectNotInScope), and its
// readable blocks, taken in document order with origin existing and their position among the
// taken blocks, must include every writable block (ObjectNotInScope); then
// `validate_document_agent_draft_size`.
DraftResult<DocumentAgentDraft> new_document_agent_draft(const TaskScope& scope,
                                                         const Document& document,
                                                         std::uint64_t max_draft_bytes,
                                                         Timestamp now);

// The whole check: the scope suits a draft; version, id, base revision and revision (= journal
// length, at most 16); a draft without write access stays at revision 0, else it is the one
// writable document; the frozen document snapshot; every block valid, hashed right, unique,
// readable (existing) or new (inserted) with its frozen base; every writable block present; each
// journal entry well formed; and the journal undone to the frozen base and replayed to exactly
// the stored blocks. Failures are InvalidPatch unless the replay's authorisation answers.
DraftResult<void> validate_document_agent_draft(const DocumentAgentDraft& draft,
                                                const TaskScope& scope);

// `validate_document_agent_draft`, then the size: a limit of 0 is always TooLarge, else the
// draft's compact JSON must take at most `max_draft_bytes` bytes (TooLarge).
DraftResult<void> validate_document_agent_draft_size(const DocumentAgentDraft& draft,
                                                     const TaskScope& scope,
                                                     std::uint64_t max_draft_bytes);

// The undo and replay passes over the journal alone (part of `validate_document_agent_draft`).
DraftResult<void> verify_draft_journal(const DocumentAgentDraft& draft, const TaskScope& scope);

// The write authorisation of one batch against the current draft blocks: each target a writable
// block or a block the draft inserted, inserts only with adjacent insertion, and in
// insertAfterAnchor mode inserts only, each after the end of the run of inserted blocks that
// follows the anchor (ObjectNotInScope; a missing anchor is InvalidPatch).
DraftResult<void> authorize_draft_operations(const std::vector<DocumentAgentDraftBlock>& blocks,
                                             const TaskScope& scope,
                                             const std::vector<DraftPatchOperation>& operations);

// The document operations that turn the frozen base into the draft, in draft order: a
// replace_block (expected hash = base hash) for each changed existing block, an insert_block
// after its draft predecessor (with that block's current hash) for each inserted block. The
// draft must validate; more than 32 operations is OperationLimitExceeded, an inserted first
// block InvalidPatch, anything but inserts in insertAfterAnchor mode ObjectNotInScope.
DraftResult<std::vector<PatchOperation>> draft_to_patch_operations(const DocumentAgentDraft& draft,
                                                                   const TaskScope& scope);
// The same for a draft known to validate under `scope`, the draft of a tool state that passed
// its rules: the draft is not validated again.
// REQUIRES: `validate_document_agent_draft(draft, scope)` passed.
DraftResult<std::vector<PatchOperation>> valid_draft_to_patch_operations(
    const DocumentAgentDraft& draft, const TaskScope& scope);

// The stored text of a draft and its strict reader.
std::string write_document_agent_draft(const DocumentAgentDraft& draft);
JsonResult<DocumentAgentDraft> read_document_agent_draft(std::string_view text);

ORBEL_DECLARE_JSON_CODEC(DocumentAgentDraftBlock)
ORBEL_DECLARE_JSON_CODEC(DocumentAgentDraftJournalEntry)
ORBEL_DECLARE_JSON_CODEC(DocumentAgentDraft)

}  // namespace orbel::core
