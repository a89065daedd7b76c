#pragma once
// The records that carry operation lists: change sets (one group of operations on one document,
// with who made it, against which revision and when), patch proposals (an agent task's edit
// waiting for the user) and the block diffs that show a proposal.
//
// JSON text forms (compact, members in this order, the stored encoding's rules for strings,
// integers and timestamps):
//   ChangeSet     {"id":..,"workspaceId":..,"documentId":..,"deviceId":..,"baseRevision":3,
//                  "actor":"human"[,"taskId":..][,"undoesChangeId":..],"operations":[..],
//                  "createdAt":..}
//   BlockDiff     {"blockId":..,"before":..,"after":..,"beforeKind":..,"afterKind":..}
//   PatchProposal {"id":..,"documentId":..,"taskScope":{..},"baseRevision":3,"operations":[..],
//                  "diff":[..][,"citedDocumentIds":[..]],"createdAt":..}
// `taskId` and `undoesChangeId` are left out when absent, `citedDocumentIds` when empty; the
// lists `operations` and `diff` are always written.
//
// Readers: keyed form (members in any order, unknown keys skipped, a repeated key refused also
// when its first value was null, the first missing required key "missing field `x`";
// `taskId`/`undoesChangeId` missing or null are none; `citedDocumentIds` missing is empty but
// null is refused) or positional form ("invalid length N, expected struct ChangeSet with 10
// elements", "struct PatchProposal with 8 elements", "struct BlockDiff with 5 elements"; a long
// array "trailing characters" from text, "invalid length L, expected fewer elements in array"
// from a value). `baseRevision` is a signed 64-bit integer (no fraction or exponent). The actor
// is a name (byte for byte) or {"name":null} (also {"name":{}}); another name is "unknown variant
// `x`, expected one of `human`, `agent`, `undo`, `import`", another JSON type "invalid type: ...,
// expected string or map", an object of other than one key "invalid value: map, expected map
// with a single key". Text readers: only whitespace around the value, at most 127 levels of
// nesting, refusals end " at line L column C". No reader checks ids, that `taskId` goes with
// `agent`, or the proposal's scope rules.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/document/patch.hpp"
#include "orbel/core/base/time.hpp"

namespace orbel::core {

// Who made a change set, in this fixed order (the position is the variant index):
// a person's edit through the document and editor commands, an accepted agent proposal
// (`task_id` names the task), an undo (`undoes_change_id` names the undone change), an import.
enum class ChangeActor : std::uint8_t { Human, Agent, Undo, Import };

// "human", "agent", "undo", "import".
std::string_view change_actor_name(ChangeActor actor);
// The `actor` column text: the name with its quotation marks, e.g. "\"human\"".
std::string change_actor_json(ChangeActor actor);
// Reads an actor from the whole of `text`, or from a parsed value.
JsonResult<ChangeActor> deserialize_change_actor(std::string_view text);
JsonResult<ChangeActor> deserialize_change_actor_value(const JsonValue& value);

// One group of operations on one document. Made once; its JSON is never rewritten. Equality is
// field by field, the operations by `patch_operations_eq`.
struct ChangeSet {
  std::string id;
  std::string workspace_id;
  std::string document_id;
  std::string device_id;      // where the change was made
  std::int64_t base_revision = 0;  // applies only to a document at this revision
  ChangeActor actor = ChangeActor::Human;
  std::optional<std::string> task_id;           // the task whose proposal was accepted
  std::optional<std::string> undoes_change_id;  // the change set this one undoes
  std::vector<PatchOperation> operations;       // in order of application
  Timestamp created_at;

  friend bool operator==(const ChangeSet&, const ChangeSet&) = default;
};

// The text and kind of one block before and after a proposal's operations. A block the
// operations insert has "" as `before`, one they delete "" as `after`; a block on one side only
// has that side's kind in both kinds.
struct BlockDiff {
  std::string block_id;
  std::string before;
  std::string after;
  BlockKind before_kind = BlockKind::Paragraph;
  BlockKind after_kind = BlockKind::Paragraph;

  friend bool operator==(const BlockDiff&, const BlockDiff&) = default;
};

// The ids a proposal cites: a plain list of ids that, as a member of a proposal, is written only
// when it is not empty (`has_value` answers exactly that for the record writer).
struct CitedDocumentIds : std::vector<std::string> {
  CitedDocumentIds() = default;
  CitedDocumentIds(std::vector<std::string> ids) : std::vector<std::string>(std::move(ids)) {}
  CitedDocumentIds(std::initializer_list<std::string> ids) : std::vector<std::string>(ids) {}
  bool has_value() const { return !empty(); }
  friend bool operator==(const CitedDocumentIds&, const CitedDocumentIds&) = default;
};

// The edit an agent task proposes for one document. Its status (pending, accepted, ...) lives in
// storage, not here.
struct PatchProposal {
  std::string id;
  std::string document_id;
  // The proposing task's frozen scope, as the JSON object that the scope record writes. It is
  // carried, written and compared as it stands; its own rules are checked by the task code.
  JsonObject task_scope;
  std::int64_t base_revision = 0;
  std::vector<PatchOperation> operations;
  std::vector<BlockDiff> diff;  // one per changed block, in the order the patch reported them
  CitedDocumentIds cited_document_ids;
  Timestamp created_at;

  friend bool operator==(const PatchProposal&, const PatchProposal&) = default;
};

// Writers: each appends the compact JSON text of one record. None can fail.
void serialize_change_set(std::string& out, const ChangeSet& change_set);
void serialize_patch_proposal(std::string& out, const PatchProposal& proposal);
void serialize_block_diff(std::string& out, const BlockDiff& diff);

// Readers of the whole of `text` (or, for change sets, of a parsed value: an array is the
// positional form, an object the keyed form). Never return a partial record.
JsonResult<ChangeSet> deserialize_change_set(std::string_view text);
JsonResult<ChangeSet> deserialize_change_set_value(const JsonValue& value);
JsonResult<PatchProposal> deserialize_patch_proposal(std::string_view text);
JsonResult<PatchProposal> deserialize_patch_proposal_value(const JsonValue& value);
JsonResult<BlockDiff> deserialize_block_diff(std::string_view text);

// The block diffs of a patch: one per id of `changed_block_ids`, in that order, `before` and
// `before_kind` from the block of that id in `before`, `after` and `after_kind` from `after`
// (a side without the block gives "" and takes the other side's kind). An id found in neither
// document is refused as `BlockNotFound` with that id.
std::expected<std::vector<BlockDiff>, DomainError> block_diffs_of(
    const Document& before, const Document& after, std::span<const std::string> changed_block_ids);

ORBEL_DECLARE_JSON_CODEC(ChangeActor)
ORBEL_DECLARE_JSON_CODEC(ChangeSet)
ORBEL_DECLARE_JSON_CODEC(BlockDiff)
ORBEL_DECLARE_JSON_CODEC(CitedDocumentIds)
ORBEL_DECLARE_JSON_CODEC(PatchProposal)

}  // namespace orbel::core
