#pragma once
// The JSON forms in which sync moves whole documents, permanent deletions and notebook changes,
// and the record checks that a record passes before it is pushed or applied.
//
//   DocumentSnapshot       {"snapshotId":..,"documentId":..,"revision":3,"document":{Document},
//                           "blocksHash":..,"deviceId":..,"createdAt":..}
//   PulledDocumentSnapshot {"snapshot":{DocumentSnapshot},"isInbox":false}
//   PurgeDocument          {"schemaVersion":1,"purgeId":..,"documentId":..,"purgedAt":..}
//
// Written compact, keys in that order, every key every time, the document in its stored form
// (orbel/core/document/stored_encoding.hpp), timestamps in UTC with the fewest of 0/3/6/9
// fraction digits. These texts are compared byte for byte across devices (a conflict is
// recognised by its payload text, a snapshot's blocks hash is compared as text), so the bytes
// never change.
//
// Readers (from text and from a parsed value alike): every key required, null refused; a
// repeated key is "duplicate field `x`"; an unknown key is skipped in a DocumentSnapshot and
// refused in the other two ("unknown field `x`, expected ..."); `revision` is an i64 integer
// (no fraction or exponent), `schemaVersion` a u32 integer (not compared with 1 here),
// `isInbox` true or false, timestamps RFC 3339 with any offset, converted to UTC. The record
// toolkit also takes the positional array form; no writer produces it. A value tree cannot hold
// a repeated key (the later value wins when the text is parsed), so only text readers see one.
// Every refusal is Serialization; the readers check no relation between the values (see
// `validate_document_snapshot` in sync_storage.hpp and `validate_purge_document` below).
//
// Everything here is pure: no database, no lock, any thread.

#include <string>
#include <string_view>

#include "orbel/core/document/change_set.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/storage/documents/notebook_mutations.hpp"
#include "orbel/storage/documents/purges.hpp"
#include "orbel/storage/storage_error.hpp"
#include "orbel/storage/sync/sync_storage.hpp"

namespace orbel::storage {

// Writers. They cannot fail: every value of the records has a JSON form.
// Appends the snapshot's JSON to `out`.
void write_document_snapshot_json(const DocumentSnapshot& snapshot, std::string& out);
std::string write_pulled_document_snapshot_json(const PulledDocumentSnapshot& pulled);
std::string write_purge_document_json(const PurgeDocument& purge);

// Text readers: the whole text is one record, with only white space around it.
StorageResult<DocumentSnapshot> read_document_snapshot_json(std::string_view text);
StorageResult<PulledDocumentSnapshot> read_pulled_document_snapshot_json(std::string_view text);
StorageResult<PurgeDocument> read_purge_document_json(std::string_view text);

// Value readers, for payloads parsed before (outbox entries, decrypted pulls).
StorageResult<DocumentSnapshot> read_document_snapshot_value(const core::JsonValue& value);
StorageResult<PulledDocumentSnapshot> read_pulled_document_snapshot_value(
    const core::JsonValue& value);
StorageResult<PurgeDocument> read_purge_document_value(const core::JsonValue& value);
// A document in its stored form (unknown keys skipped).
StorageResult<core::Document> read_document_value(const core::JsonValue& value);
// A change set: `taskId` and `undoesChangeId` may be missing or null, unknown keys skipped, the
// other eight keys required; each operation's "operation" tag must be a string naming a known
// operation.
StorageResult<core::ChangeSet> read_change_set_value(const core::JsonValue& value);
// A notebook mutation by the strict rules of notebook_mutations.hpp (unknown keys refused).
StorageResult<NotebookMutation> read_notebook_mutation_value(const core::JsonValue& value);

// The acceptance of a purge wherever one is read (push, push receipt, pull), first failure
// only, all InvalidData: schemaVersion other than 1 "unsupported purge schema"; a blank purge
// id "purge ID cannot be empty"; a blank document id "document ID cannot be empty". Blank:
// empty once Unicode white space is trimmed from both ends.
StorageStatus validate_purge_document(const PurgeDocument& purge);

// The record check of a notebook mutation before it is pushed or applied; reads nothing. First
// failure only, all InvalidData:
//  1. schemaVersion other than 1: "unsupported notebook mutation schema";
//  2. a blank mutation id, workspace id, device id: "{} ID cannot be empty" with "notebook
//     mutation", "workspace", "device";
//  3. moveDocuments: 1 to 1000 ids, else "notebook move document count is invalid"; then per id
//     in order a blank one ("document") or one seen before ("notebook mutation repeats a
//     document ID"); then a present but blank notebook id ("notebook");
//  4. create, rename, delete: a blank notebook id ("notebook"); a notebook of another workspace
//     (byte comparison with the mutation's), a blank name, a name of more than 200 scalar
//     values (counted untrimmed) or holding a NUL: "notebook mutation metadata is invalid"; a
//     deletedAt present on other than delete, or absent on delete: "notebook mutation tombstone
//     state is invalid".
StorageStatus validate_notebook_mutation(const NotebookMutation& mutation);

}  // namespace orbel::storage

namespace orbel::core {
ORBEL_DECLARE_JSON_CODEC(storage::DocumentSnapshot)
ORBEL_DECLARE_JSON_CODEC(storage::PulledDocumentSnapshot)
}  // namespace orbel::core
