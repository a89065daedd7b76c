// The sync forms of document snapshots and purges, their readers, and the record checks of
// purges and notebook mutations.

#include "orbel/storage/sync/sync_records.hpp"

#include <set>
#include <variant>

#include "orbel/core/base/text.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/core/document/stored_encoding.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

using storage::DocumentSnapshot;
using storage::PulledDocumentSnapshot;

// Translates sync records between JSON and their C++ types, and checks purges and notebook
// mutations against the rules that their JSON shape cannot express. The record tables name the
// keys of the snapshot types, and the codecs built from them serve the readers and writers further
// down. Readers accept either text or an already parsed value and turn JSON errors into
// `StorageError`. Reading does not validate: a caller that reads a purge or a mutation has to call
// the matching validate function itself before relying on it.
const JsonRecord<DocumentSnapshot>& document_snapshot_record() {
  using namespace json;
  // Unknown keys are skipped: a newer writer may add some.
  static const JsonRecord<DocumentSnapshot> record{
      "DocumentSnapshot",
      required("snapshotId", &DocumentSnapshot::snapshot_id),
      required("documentId", &DocumentSnapshot::document_id),
      required("revision", &DocumentSnapshot::revision),
      required("document", &DocumentSnapshot::document),
      required("blocksHash", &DocumentSnapshot::blocks_hash),
      required("deviceId", &DocumentSnapshot::device_id),
      required("createdAt", &DocumentSnapshot::created_at)};
  return record;
}

const JsonRecord<PulledDocumentSnapshot>& pulled_document_snapshot_record() {
  using namespace json;
  // Strict, unlike the snapshot inside it: an extra key beside `snapshot` and `isInbox` makes the
  // read fail, while extra keys within the snapshot are still skipped. Adding a key to this
  // wrapper therefore breaks readers that use the present table.
  static const JsonRecord<PulledDocumentSnapshot> record{
      "PulledDocumentSnapshot", deny_unknown_fields,
      required("snapshot", &PulledDocumentSnapshot::snapshot),
      required("isInbox", &PulledDocumentSnapshot::is_inbox)};
  return record;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(DocumentSnapshot, document_snapshot_record)
ORBEL_DEFINE_JSON_CODEC(PulledDocumentSnapshot, pulled_document_snapshot_record)

}  // namespace orbel::core

namespace orbel::storage {

namespace {

// `T` appears only in the return type, so callers must name it.
template <class T>
StorageResult<T> from_text(std::string_view text) {
  return ORBEL_TRY_AS(core::read_json<T>(text), StorageError);
}

// The counterpart for a value that is already parsed, such as a part of a larger message, which
// need not be turned back into text.
template <class T>
StorageResult<T> from_value(const core::JsonValue& value) {
  return ORBEL_TRY_AS(core::read_json_value<T>(value), StorageError);
}

StorageError invalid(std::string_view message) {
  return StorageError::invalid_data(std::string(message));
}

// Inclusive limit: 1000 documents pass, 1001 do not.
constexpr std::size_t kMaxMovedDocuments = 1000;
// Counted in Unicode scalars, not bytes: 200 letters "é" take 400 bytes in UTF-8 and still fit.
constexpr std::size_t kMaxNotebookNameScalars = 200;

StorageStatus validate_move(const MoveNotebookDocuments& move) {
  if (move.document_ids.empty() || move.document_ids.size() > kMaxMovedDocuments) {
    return std::unexpected(invalid("notebook move document count is invalid"));
  }
  // The views borrow from `move.document_ids`, which outlives the set. Ids are compared byte for
  // byte, so ids differing only in case count as two.
  std::set<std::string_view> seen;
  for (const std::string& id : move.document_ids) {
    ORBEL_TRY(require_non_blank_field("document", id));
    if (!seen.insert(id).second) {
      return std::unexpected(invalid("notebook mutation repeats a document ID"));
    }
  }
  // A move without a notebook id is valid; one that is given must not be blank.
  if (move.notebook_id) ORBEL_TRY(require_non_blank_field("notebook", *move.notebook_id));
  return {};
}

StorageStatus validate_carried_notebook(const Notebook& notebook, std::string_view workspace_id,
                                        bool is_delete) {
  ORBEL_TRY(require_non_blank_field("notebook", notebook.id));
  // A `std::string` can hold a NUL in its middle, so that is tested for explicitly.
  const bool name_ok = core::is_non_blank(notebook.name) &&
                       core::utf8_scalar_count(notebook.name) <= kMaxNotebookNameScalars &&
                       notebook.name.find('\0') == std::string::npos;
  if (notebook.workspace_id != workspace_id || !name_ok) {
    return std::unexpected(invalid("notebook mutation metadata is invalid"));
  }
  // The timestamp and the operation must agree both ways: a delete without `deleted_at` fails, and
  // so does any other carried notebook that has one.
  if (notebook.deleted_at.has_value() != is_delete) {
    return std::unexpected(invalid("notebook mutation tombstone state is invalid"));
  }
  return {};
}

}  // namespace

void write_document_snapshot_json(const DocumentSnapshot& snapshot, std::string& out) {
  core::write_json(out, snapshot);
}

std::string write_pulled_document_snapshot_json(const PulledDocumentSnapshot& pulled) {
  return core::to_json_string(pulled);
}

std::string write_purge_document_json(const PurgeDocument& purge) {
  return core::to_json_string(purge);
}

StorageResult<DocumentSnapshot> read_document_snapshot_json(std::string_view text) {
  return from_text<DocumentSnapshot>(text);
}

StorageResult<PulledDocumentSnapshot> read_pulled_document_snapshot_json(std::string_view text) {
  return from_text<PulledDocumentSnapshot>(text);
}

StorageResult<PurgeDocument> read_purge_document_json(std::string_view text) {
  return from_text<PurgeDocument>(text);
}

StorageResult<DocumentSnapshot> read_document_snapshot_value(const core::JsonValue& value) {
  return from_value<DocumentSnapshot>(value);
}

StorageResult<PulledDocumentSnapshot> read_pulled_document_snapshot_value(
    const core::JsonValue& value) {
  return from_value<PulledDocumentSnapshot>(value);
}

StorageResult<PurgeDocument> read_purge_document_value(const core::JsonValue& value) {
  return from_value<PurgeDocument>(value);
}

StorageResult<core::Document> read_document_value(const core::JsonValue& value) {
  return ORBEL_TRY_AS(core::deserialize_document_value(value), StorageError);
}

StorageResult<core::ChangeSet> read_change_set_value(const core::JsonValue& value) {
  return ORBEL_TRY_AS(core::deserialize_change_set_value(value), StorageError);
}

StorageResult<NotebookMutation> read_notebook_mutation_value(const core::JsonValue& value) {
  return from_value<NotebookMutation>(value);
}

// Checks the schema version and the two ids only. Both the pulled purge and the purge receipt
// paths call it before they change any row.
StorageStatus validate_purge_document(const PurgeDocument& purge) {
  if (purge.schema_version != 1) return std::unexpected(invalid("unsupported purge schema"));
  ORBEL_TRY(require_non_blank_field("purge", purge.purge_id));
  ORBEL_TRY(require_non_blank_field("document", purge.document_id));
  return {};
}

// The version comes first, since the remaining checks assume the layout of that version.
StorageStatus validate_notebook_mutation(const NotebookMutation& mutation) {
  if (mutation.schema_version != kNotebookMutationSchemaVersion) {
    return std::unexpected(invalid("unsupported notebook mutation schema"));
  }
  ORBEL_TRY(require_non_blank_field("notebook mutation", mutation.mutation_id));
  ORBEL_TRY(require_non_blank_field("workspace", mutation.workspace_id));
  ORBEL_TRY(require_non_blank_field("device", mutation.device_id));
  if (const auto* move = std::get_if<MoveNotebookDocuments>(&mutation.operation)) {
    return validate_move(*move);
  }
  return std::visit(
      [&](const auto& carried) -> StorageStatus {
        // `std::visit` instantiates this lambda for every alternative, the move included, so the
        // choice has to be made at compile time. An operation added without a `notebook` member
        // would land in the else branch and pass unchecked.
        if constexpr (requires { carried.notebook; }) {
          // `decltype(carried)` is a const reference, so without `remove_cvref_t` the comparison
          // would be false even for a delete.
          return validate_carried_notebook(
              carried.notebook, mutation.workspace_id,
              std::is_same_v<std::remove_cvref_t<decltype(carried)>, DeleteNotebook>);
        } else {
          return {};  // moveDocuments is checked above
        }
      },
      mutation.operation);
}

}  // namespace orbel::storage
