#pragma once
// The notebook mutation log: one append-only record per local change of a notebook or of
// notebook membership, written in the same transaction as the change, and the unit in which
// notebook changes travel between the user's devices.
//
// Record layout (compact JSON, keys in this order):
//   {"schemaVersion":1,"mutationId":..,"workspaceId":..,"deviceId":..,"createdAt":..,
//    "operation":{"kind":"create"|"rename"|"delete","notebook":{Notebook}}}
//   {..,"operation":{"kind":"moveDocuments","documentIds":[..],"notebookId":..|null,
//    "movedAt":..}}
// "notebookId" is always written (null when the documents leave every notebook); a notebook
// object carries "deletedAt" only when it is deleted (notebook_record.hpp).
// Timestamps in the JSON carry the fewest of 0/3/6/9 fraction digits; the created_at column
// always nine.
//
// The reader is strict: in the record, its operation and its notebook an unknown, repeated or
// missing key refuses the whole record; "kind" may stand anywhere in the operation; "deletedAt"
// and "notebookId" may be missing or null. It checks shape only, not the validity rules below.
//
// Valid records (what the writers guarantee and the sync storage checks on pulled ones):
// schemaVersion 1; mutationId, workspaceId and deviceId not blank; moveDocuments with 1 to 1000
// document ids, none blank, none repeated, and a notebookId that is absent or not blank;
// create, rename and delete with a notebook of non-blank id, of the record's workspace, with a
// valid name, and with deletedAt exactly for delete.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orbel/core/json/json_codec.hpp"
#include "orbel/storage/documents/notebook_record.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// A notebook was created; `notebook` as created.
struct CreateNotebook {
  Notebook notebook;
  friend bool operator==(const CreateNotebook&, const CreateNotebook&) = default;
};
// A notebook was renamed; `notebook` after the rename (new name, updated_at the rename instant).
struct RenameNotebook {
  Notebook notebook;
  friend bool operator==(const RenameNotebook&, const RenameNotebook&) = default;
};
// A notebook was deleted; `notebook` after the deletion (deleted_at = updated_at = that instant).
struct DeleteNotebook {
  Notebook notebook;
  friend bool operator==(const DeleteNotebook&, const DeleteNotebook&) = default;
};
// Documents were moved into `notebook_id`, or out of every notebook when it is absent.
struct MoveNotebookDocuments {
  std::vector<std::string> document_ids;
  std::optional<std::string> notebook_id;
  core::Timestamp moved_at;
  friend bool operator==(const MoveNotebookDocuments&, const MoveNotebookDocuments&) = default;
};

// Tag values "create", "rename", "delete", "moveDocuments", in this order.
using NotebookMutationOperation =
    std::variant<CreateNotebook, RenameNotebook, DeleteNotebook, MoveNotebookDocuments>;

inline constexpr std::uint32_t kNotebookMutationSchemaVersion = 1;

struct NotebookMutation {
  std::uint32_t schema_version = kNotebookMutationSchemaVersion;
  std::string mutation_id;
  std::string workspace_id;
  std::string device_id;
  core::Timestamp created_at;
  NotebookMutationOperation operation;
  friend bool operator==(const NotebookMutation&, const NotebookMutation&) = default;
};

// The record's JSON text as stored in notebook_mutations.payload_json and carried by sync.
std::string serialize_notebook_mutation(const NotebookMutation& mutation);
// Reads a record from JSON text by the strict rules above.
core::JsonResult<NotebookMutation> deserialize_notebook_mutation(std::string_view text);

// Appends one record to notebook_mutations (sync_status 'local') and returns it. Inner: `conn`
// must hold the caller's open write transaction; this neither commits nor rolls back, and on
// failure the caller rolls the whole change back.
//
// The record gets a new mutation id, `device_id` (which must name a devices row) and
// `created_at`. Its workspace is the carried notebook's, or for moveDocuments that of the first
// listed document. Errors: Sqlite when that document cannot be read (missing included) or the
// insert fails; InvalidData "at least one document is required" for a moveDocuments without
// documents, before anything is written.
StorageResult<NotebookMutation> record_notebook_mutation(Connection& conn,
                                                         std::string_view device_id,
                                                         NotebookMutationOperation operation,
                                                         core::Timestamp created_at);

}  // namespace orbel::storage

namespace orbel::core {
ORBEL_DECLARE_JSON_CODEC(storage::NotebookMutation)
}  // namespace orbel::core
