// The notebook mutation record, its JSON form and its writer.

#include "orbel/storage/documents/notebook_mutations.hpp"

#include <utility>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::core {

// The operation is only ever read and written as a member of the record, so its codec stays in
// this file.
ORBEL_DECLARE_JSON_CODEC(storage::NotebookMutationOperation)

namespace {

using storage::CreateNotebook;
using storage::DeleteNotebook;
using storage::MoveNotebookDocuments;
using storage::NotebookMutation;
using storage::NotebookMutationOperation;
using storage::RenameNotebook;

// Maps the four operations to JSON objects told apart by their "kind" member. The records are
// function-local statics, built once on first use and kept until the program ends, so the returned
// reference stays valid. A new alternative of the variant needs its own record and a tag_case
// here. The tags and member names are part of the stored payload, so changing one affects how rows
// already written are read.
const JsonTaggedUnion<NotebookMutationOperation>& operation_union() {
  using namespace json;
  static const JsonRecord<CreateNotebook> create{
      "CreateNotebook", deny_unknown_fields,
      expecting("struct variant NotebookMutationOperation::Create"),
      required("notebook", &CreateNotebook::notebook)};
  static const JsonRecord<RenameNotebook> rename{
      "RenameNotebook", deny_unknown_fields,
      expecting("struct variant NotebookMutationOperation::Rename"),
      required("notebook", &RenameNotebook::notebook)};
  static const JsonRecord<DeleteNotebook> remove{
      "DeleteNotebook", deny_unknown_fields,
      expecting("struct variant NotebookMutationOperation::Delete"),
      required("notebook", &DeleteNotebook::notebook)};
  // A move carries ids and a time, not a notebook. Its notebookId may be null, which stands for
  // taking the documents out of their notebook.
  static const JsonRecord<MoveNotebookDocuments> move{
      "MoveNotebookDocuments",
      deny_unknown_fields,
      expecting("struct variant NotebookMutationOperation::MoveDocuments"),
      required("documentIds", &MoveNotebookDocuments::document_ids),
      optional_null("notebookId", &MoveNotebookDocuments::notebook_id),
      required("movedAt", &MoveNotebookDocuments::moved_at)};
  static const JsonTaggedUnion<NotebookMutationOperation> operations{
      "kind",
      "internally tagged enum NotebookMutationOperation",
      tag_case("create", create),
      tag_case("rename", rename),
      tag_case("delete", remove),
      tag_case("moveDocuments", move)};
  return operations;
}

// The outer record around an operation. Its operation member goes through the codec defined below,
// which is why that codec is declared ahead of this function.
const JsonRecord<NotebookMutation>& mutation_record() {
  using namespace json;
  static const JsonRecord<NotebookMutation> record{
      "NotebookMutation",
      deny_unknown_fields,
      required("schemaVersion", &NotebookMutation::schema_version),
      required("mutationId", &NotebookMutation::mutation_id),
      required("workspaceId", &NotebookMutation::workspace_id),
      required("deviceId", &NotebookMutation::device_id),
      required("createdAt", &NotebookMutation::created_at),
      required("operation", &NotebookMutation::operation)};
  return record;
}

}  // namespace

// The three codec functions all delegate to the one union, so reading, writing and conversion to a
// value agree on tags and members.
JsonStatus JsonCodec<NotebookMutationOperation>::read(JsonIn& in, NotebookMutationOperation& out) {
  return operation_union().read(in, out);
}
void JsonCodec<NotebookMutationOperation>::write(std::string& out,
                                                 const NotebookMutationOperation& value) {
  operation_union().write(out, value);
}
JsonValue JsonCodec<NotebookMutationOperation>::to_value(const NotebookMutationOperation& value) {
  return operation_union().to_value(value);
}

ORBEL_DEFINE_JSON_CODEC(NotebookMutation, mutation_record)

}  // namespace orbel::core

namespace orbel::storage {

// Produces the text that record_notebook_mutation stores in payload_json;
// deserialize_notebook_mutation reads the same form.
std::string serialize_notebook_mutation(const NotebookMutation& mutation) {
  return core::to_json_string(mutation);
}

// Malformed text comes back as an error in the result, so the caller must check it before using
// the mutation.
core::JsonResult<NotebookMutation> deserialize_notebook_mutation(std::string_view text) {
  return core::read_json<NotebookMutation>(text);
}

namespace {

// Finds the workspace a mutation belongs to. Create, rename and delete carry a notebook that names
// it; a move carries only document ids, so the workspace is looked up from a document row.
StorageResult<std::string> mutation_workspace_id(Connection& conn,
                                                 const NotebookMutationOperation& operation) {
  if (const auto* move = std::get_if<MoveNotebookDocuments>(&operation)) {
    // Guards the front() below, which is undefined on an empty vector.
    if (move->document_ids.empty()) {
      return std::unexpected(StorageError::invalid_data("at least one document is required"));
    }
    // Only the first document is asked. That answers for the whole move because
    // move_documents_to_notebook_tx has by then checked that every document is in the same
    // workspace.
    auto workspace = ORBEL_TRY_AS(conn.query_one("SELECT workspace_id FROM documents WHERE id = ?1",
                                                 {move->document_ids.front()},
                                                 [](const Row& row) { return row.column_text(0); }),
                                  StorageError);
    return workspace;
  }
  return std::visit(
      [](const auto& carried) -> std::string {
        // The visitor is instantiated for every alternative, including the move, which has no
        // notebook member; without this compile-time test it would not compile.
        if constexpr (requires { carried.notebook; }) {
          return carried.notebook.workspace_id;
        } else {
          return {};  // unreachable: moveDocuments is handled above
        }
      },
      operation);
}

}  // namespace

// Writes on the connection it is given and opens no transaction, so a caller that passes its
// transaction's connection gets the mutation row and the change it describes committed together.
StorageResult<NotebookMutation> record_notebook_mutation(Connection& conn,
                                                         std::string_view device_id,
                                                         NotebookMutationOperation operation,
                                                         core::Timestamp created_at) {
  // Must run before the operation is moved into the mutation below.
  auto workspace_id = ORBEL_TRY(mutation_workspace_id(conn, operation));

  NotebookMutation mutation;
  mutation.mutation_id = core::new_uuid_v7_string();
  mutation.workspace_id = std::move(workspace_id);
  mutation.device_id = std::string(device_id);
  mutation.created_at = created_at;
  mutation.operation = std::move(operation);

  // Serialized only once every member is set, so the payload repeats the ids and time that also go
  // into the row's own columns.
  const std::string payload = serialize_notebook_mutation(mutation);
  const std::string created_text = core::format_rfc3339_nanos(created_at);
  ORBEL_TRY_AS(
      conn.execute(
          "INSERT INTO notebook_mutations (mutation_id, workspace_id, device_id, payload_json, "
          "sync_status, created_at) VALUES (?1, ?2, ?3, ?4, 'local', ?5)",
          {mutation.mutation_id, mutation.workspace_id, mutation.device_id, payload, created_text}),
      StorageError);
  return mutation;
}

}  // namespace orbel::storage
