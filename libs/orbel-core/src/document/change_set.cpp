// Change sets, block diffs and patch proposals: their one declaration each, and block diffs.

#include "orbel/core/document/change_set.hpp"

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

// Read by the value-tree rules from text too, so that an actor of the wrong JSON type is refused
// naming the type found ("invalid type: integer `1`, expected string or map") rather than with a
// bare "expected value". Inside a one-key object only null stands for "no data".
const JsonEnum<ChangeActor>& change_actor_enum() {
  // The names are matched to ChangeActor by position, so a new actor must be added at the same
  // place in both.
  static const JsonEnum<ChangeActor> actors({"human", "agent", "undo", "import"},
                                            JsonEnumOptions{.text_by_value_rules = true});
  return actors;
}

const JsonRecord<ChangeSet>& change_set_record() {
  using namespace json;
  // Only taskId and undoesChangeId may be missing. Each member name is tied to its field here for
  // both reading and writing, so renaming one changes the stored form and stops older text from
  // being read.
  static const JsonRecord<ChangeSet> record{
      "ChangeSet",
      required("id", &ChangeSet::id),
      required("workspaceId", &ChangeSet::workspace_id),
      required("documentId", &ChangeSet::document_id),
      required("deviceId", &ChangeSet::device_id),
      required("baseRevision", &ChangeSet::base_revision),
      required("actor", &ChangeSet::actor),
      optional("taskId", &ChangeSet::task_id),
      optional("undoesChangeId", &ChangeSet::undoes_change_id),
      required("operations", &ChangeSet::operations),
      required("createdAt", &ChangeSet::created_at)};
  return record;
}

const JsonRecord<BlockDiff>& block_diff_record() {
  using namespace json;
  // All five members are required, even for a block that exists on one side only. block_diffs_of
  // meets this by filling in an empty text and a kind for the missing side.
  static const JsonRecord<BlockDiff> record{"BlockDiff",
                                            required("blockId", &BlockDiff::block_id),
                                            required("before", &BlockDiff::before),
                                            required("after", &BlockDiff::after),
                                            required("beforeKind", &BlockDiff::before_kind),
                                            required("afterKind", &BlockDiff::after_kind)};
  return record;
}

const JsonRecord<PatchProposal>& patch_proposal_record() {
  using namespace json;
  // Carries the diffs along with the operations they belong to. Nothing in this record checks that
  // the two agree, so whoever builds a proposal has to keep them in step.
  static const JsonRecord<PatchProposal> record{
      "PatchProposal",
      required("id", &PatchProposal::id),
      required("documentId", &PatchProposal::document_id),
      required("taskScope", &PatchProposal::task_scope),
      required("baseRevision", &PatchProposal::base_revision),
      required("operations", &PatchProposal::operations),
      required("diff", &PatchProposal::diff),
      // Missing reads as the empty list (the codec refuses null), and an empty list is left out
      // when writing: an optional member whose "absent" is "empty".
      JsonField<PatchProposal>("citedDocumentIds", JsonFieldKind::Optional,
                               &PatchProposal::cited_document_ids),
      required("createdAt", &PatchProposal::created_at)};
  return record;
}

}  // namespace

// Gives the bare name, such as agent, while change_actor_json below gives the JSON form with its
// quotes.
std::string_view change_actor_name(ChangeActor actor) { return change_actor_enum().name_of(actor); }

std::string change_actor_json(ChangeActor actor) {
  std::string out;
  change_actor_enum().write(out, actor);
  return out;
}

// Reads an actor from JSON text, so the bare result of change_actor_name is not valid input here
// but that of change_actor_json is.
JsonResult<ChangeActor> deserialize_change_actor(std::string_view text) {
  return read_json<ChangeActor>(text);
}
JsonResult<ChangeActor> deserialize_change_actor_value(const JsonValue& value) {
  return read_json_value<ChangeActor>(value);
}

// The three serializers write through the same records that the codecs at the end of the file are
// tied to, so each type keeps a single JSON form.
void serialize_change_set(std::string& out, const ChangeSet& change_set) {
  change_set_record().write(out, change_set);
}
void serialize_patch_proposal(std::string& out, const PatchProposal& proposal) {
  patch_proposal_record().write(out, proposal);
}
void serialize_block_diff(std::string& out, const BlockDiff& diff) {
  block_diff_record().write(out, diff);
}

// Checks the JSON shape only. Whether the ids exist or the base revision is current is for the
// caller to find out.
JsonResult<ChangeSet> deserialize_change_set(std::string_view text) {
  return read_json<ChangeSet>(text);
}
JsonResult<ChangeSet> deserialize_change_set_value(const JsonValue& value) {
  return read_json_value<ChangeSet>(value);
}
JsonResult<PatchProposal> deserialize_patch_proposal(std::string_view text) {
  return read_json<PatchProposal>(text);
}
JsonResult<PatchProposal> deserialize_patch_proposal_value(const JsonValue& value) {
  return read_json_value<PatchProposal>(value);
}
JsonResult<BlockDiff> deserialize_block_diff(std::string_view text) {
  return read_json<BlockDiff>(text);
}

// Builds one diff for each id, in the order given. An id listed twice gives two diffs, and a block
// that did not change still gets one, so the caller decides what counts as changed. An empty list
// gives an empty result.
std::expected<std::vector<BlockDiff>, DomainError> block_diffs_of(
    const Document& before, const Document& after, std::span<const std::string> changed_block_ids) {
  std::vector<BlockDiff> diffs;
  diffs.reserve(changed_block_ids.size());
  for (const std::string& id : changed_block_ids) {
    // Both pointers refer to blocks inside the two documents, so they are used only while the
    // documents are at hand, and the text that goes into a diff is copied.
    const Block* old_block = find_block(before, id);
    const Block* new_block = find_block(after, id);
    // An id found in neither document fails the whole call, and the diffs gathered so far are
    // dropped.
    if (old_block == nullptr && new_block == nullptr) {
      return std::unexpected(DomainError::with_text(DomainError::Kind::BlockNotFound, id));
    }
    // At least one pointer is set after the check above, so this dereference is valid. It supplies
    // the kind for whichever side is missing.
    const Block& either = old_block != nullptr ? *old_block : *new_block;
    diffs.push_back(BlockDiff{id, old_block != nullptr ? old_block->content : std::string(),
                              new_block != nullptr ? new_block->content : std::string(),
                              old_block != nullptr ? old_block->kind : either.kind,
                              new_block != nullptr ? new_block->kind : either.kind});
  }
  return diffs;
}

// Ties each type to the accessor of its own declaration. The accessors are functions, so a record
// is built when first needed and not while the program loads.
ORBEL_DEFINE_JSON_CODEC(ChangeActor, change_actor_enum)
ORBEL_DEFINE_JSON_CODEC(ChangeSet, change_set_record)
ORBEL_DEFINE_JSON_CODEC(BlockDiff, block_diff_record)
ORBEL_DEFINE_JSON_CODEC(PatchProposal, patch_proposal_record)

JsonStatus JsonCodec<CitedDocumentIds>::read(JsonIn& in, CitedDocumentIds& out) {
  // Codecs are chosen by exact type, so CitedDocumentIds needs its own even though it reads like a
  // plain list of strings. All three functions forward to the string list's codec, which keeps the
  // two forms identical.
  return JsonCodec<std::vector<std::string>>::read(in, out);
}
void JsonCodec<CitedDocumentIds>::write(std::string& out, const CitedDocumentIds& value) {
  JsonCodec<std::vector<std::string>>::write(out, value);
}
JsonValue JsonCodec<CitedDocumentIds>::to_value(const CitedDocumentIds& value) {
  return JsonCodec<std::vector<std::string>>::to_value(value);
}

}  // namespace orbel::core
