// Patch operations: the one declaration of their JSON forms, and list equality.

#include "orbel/core/document/patch.hpp"

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

// Maps patch operations to and from JSON, and compares two lists of them. Each kind of operation
// has a record that ties its JSON keys to struct members, and one tagged union gathers the eight
// records under the "operation" key. The writing functions and the codec at the end go through
// that union, so a key or tag is spelled in one place. Records and union are function-local
// statics: built on first use, initialised once even with concurrent callers, and alive for later
// calls, which makes returning them by reference valid.
const JsonRecord<ReplaceBlock>& replace_block_record() {
  using namespace json;
  static const JsonRecord<ReplaceBlock> record{
      "ReplaceBlock", expecting("struct variant PatchOperation::ReplaceBlock"),
      required("block_id", &ReplaceBlock::block_id),
      required("expected_hash", &ReplaceBlock::expected_hash),
      required("replacement", &ReplaceBlock::replacement)};
  return record;
}

// Both anchor keys are optional here, and the record does not tie them together: the patch
// engine's list check refuses one without the other as InvalidBlockAnchor. With both absent the
// block goes in at position 0, the front of the document.
const JsonRecord<InsertBlock>& insert_block_record() {
  using namespace json;
  static const JsonRecord<InsertBlock> record{
      "InsertBlock", expecting("struct variant PatchOperation::InsertBlock"),
      optional("after_block_id", &InsertBlock::after_block_id),
      optional("expected_after_hash", &InsertBlock::expected_after_hash),
      required("block", &InsertBlock::block)};
  return record;
}

const JsonRecord<DeleteBlock>& delete_block_record() {
  using namespace json;
  static const JsonRecord<DeleteBlock> record{
      "DeleteBlock", expecting("struct variant PatchOperation::DeleteBlock"),
      required("block_id", &DeleteBlock::block_id),
      required("expected_hash", &DeleteBlock::expected_hash)};
  return record;
}

// The block's own id and hash are required, while the anchor pair is optional. No anchor means a
// move to the front, which the engine refuses as NoOpBlockMove when the block already stands
// first.
const JsonRecord<MoveBlock>& move_block_record() {
  using namespace json;
  static const JsonRecord<MoveBlock> record{
      "MoveBlock", expecting("struct variant PatchOperation::MoveBlock"),
      required("block_id", &MoveBlock::block_id),
      required("expected_hash", &MoveBlock::expected_hash),
      optional("after_block_id", &MoveBlock::after_block_id),
      optional("expected_after_hash", &MoveBlock::expected_after_hash)};
  return record;
}

const JsonRecord<RenameDocument>& rename_document_record() {
  using namespace json;
  static const JsonRecord<RenameDocument> record{
      "RenameDocument", expecting("struct variant PatchOperation::RenameDocument"),
      required("expected_title", &RenameDocument::expected_title),
      required("title", &RenameDocument::title)};
  return record;
}

// The engine compares expected_favorite with the current flag before it sets favorite. Going from
// false to true is expected false, favorite true; its inverse carries the two values swapped.
const JsonRecord<SetDocumentFavorite>& set_document_favorite_record() {
  using namespace json;
  static const JsonRecord<SetDocumentFavorite> record{
      "SetDocumentFavorite", expecting("struct variant PatchOperation::SetDocumentFavorite"),
      required("expected_favorite", &SetDocumentFavorite::expected_favorite),
      required("favorite", &SetDocumentFavorite::favorite)};
  return record;
}

const JsonRecord<SetDocumentStatus>& set_document_status_record() {
  using namespace json;
  static const JsonRecord<SetDocumentStatus> record{
      "SetDocumentStatus", expecting("struct variant PatchOperation::SetDocumentStatus"),
      required("expected_status", &SetDocumentStatus::expected_status),
      required("status", &SetDocumentStatus::status)};
  return record;
}

// Both keys are optional because a document may have no parent. An absent expected parent is still
// checked: it matches only a document without one, and otherwise the engine reports
// StaleDocumentParent.
const JsonRecord<MoveDocument>& move_document_record() {
  using namespace json;
  static const JsonRecord<MoveDocument> record{
      "MoveDocument", expecting("struct variant PatchOperation::MoveDocument"),
      optional("expected_parent_document_id", &MoveDocument::expected_parent_document_id),
      optional("parent_document_id", &MoveDocument::parent_document_id)};
  return record;
}

// The first call also builds the eight records, since each case calls its record function. A new
// kind of operation needs its own record and a case here.
const JsonTaggedUnion<PatchOperation>& patch_operation_union() {
  using namespace json;
  static const JsonTaggedUnion<PatchOperation> declaration{
      "operation",
      "internally tagged enum PatchOperation",
      tag_case("replace_block", replace_block_record()),
      tag_case("insert_block", insert_block_record()),
      tag_case("delete_block", delete_block_record()),
      tag_case("move_block", move_block_record()),
      tag_case("rename_document", rename_document_record()),
      tag_case("set_document_favorite", set_document_favorite_record()),
      tag_case("set_document_status", set_document_status_record()),
      tag_case("move_document", move_document_record())};
  return declaration;
}

}  // namespace

// The lookup goes by the variant's zero-based alternative index, so reordering the alternatives of
// PatchOperation changes the number passed here.
std::string_view patch_operation_name(const PatchOperation& operation) {
  return patch_operation_union().name(operation.index());
}

void serialize_patch_operation(std::string& out, const PatchOperation& operation) {
  patch_operation_union().write(out, operation);
}

// Appends to `out` without clearing it, so text already there stays in front. An empty list gives
// [].
void serialize_patch_operations(std::string& out, std::span<const PatchOperation> operations) {
  out.push_back('[');
  for (std::size_t i = 0; i < operations.size(); ++i) {
    // The comma goes before every element but the first: three operations get two commas and none
    // trails.
    if (i != 0) out.push_back(',');
    patch_operation_union().write(out, operations[i]);
  }
  out.push_back(']');
}

JsonValue patch_operation_to_value(const PatchOperation& operation) {
  return patch_operation_union().to_value(operation);
}

JsonValue patch_operations_to_value(std::span<const PatchOperation> operations) {
  JsonArray items;
  items.reserve(operations.size());
  for (const PatchOperation& operation : operations) {
    items.push_back(patch_operation_union().to_value(operation));
  }
  return JsonValue(std::move(items));
}

JsonResult<PatchOperation> deserialize_patch_operation(std::string_view text) {
  return read_json<PatchOperation>(text);
}

JsonResult<PatchOperation> deserialize_patch_operation_value(const JsonValue& value) {
  return read_json_value<PatchOperation>(value);
}

JsonResult<std::vector<PatchOperation>> deserialize_patch_operations(std::string_view text) {
  return read_json<std::vector<PatchOperation>>(text);
}

JsonResult<std::vector<PatchOperation>> deserialize_patch_operations_value(
    const JsonValue& value) {
  return read_json_value<std::vector<PatchOperation>>(value);
}

// Order counts: the same two operations swapped make unequal lists, while two empty lists are
// equal.
bool patch_operations_eq(std::span<const PatchOperation> a, std::span<const PatchOperation> b) {
  // Must come before the loop, which indexes `b` by the length of `a`.
  if (a.size() != b.size()) return false;
  // The alternatives' own equality is member-wise: JsonObject compares members in key order
  // (so properties match whatever order they were given in), and bodies compare structurally.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

JsonStatus JsonCodec<PatchOperation>::read(JsonIn& in, PatchOperation& out) {
  return patch_operation_union().read(in, out);
}
void JsonCodec<PatchOperation>::write(std::string& out, const PatchOperation& value) {
  patch_operation_union().write(out, value);
}
JsonValue JsonCodec<PatchOperation>::to_value(const PatchOperation& value) {
  return patch_operation_union().to_value(value);
}

}  // namespace orbel::core
