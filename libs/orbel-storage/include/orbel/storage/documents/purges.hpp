#pragma once
// Permanent deletion of documents: the document row and every row that refers to it leave the
// workspace database, and a durable `purged_documents` record remains, staged for other devices
// as a tombstone entry of the sync outbox.
//
// Only documents already in the deleted state, and no longer shared, are purged. Stored files
// (image attachments) are not touched here: the caller lists them before the purge and removes
// them once it has committed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// One permanent deletion of a document, as staged for other devices and answered to the front
// end: {"schemaVersion":1,"purgeId":..,"documentId":..,"purgedAt":..}, all four always written
// and required; a reader refuses any other member. purgedAt as in orbel/core/document/model.hpp.
struct PurgeDocument {
  std::uint32_t schema_version = 0;
  std::string purge_id;
  std::string document_id;
  core::Timestamp purged_at;
  friend bool operator==(const PurgeDocument&, const PurgeDocument&) = default;
};

// Inner: opens no transaction; the caller rolls back on failure. Deletes, in this order, the
// document's snapshot and change-set outbox entries (tombstones stay), its task proposals, the
// tasks whose primary document it is, its scope requests, its source versions and source links,
// its shares and pending share revokes, its change sets (undo links cleared first, since they
// refer to change sets with ON DELETE RESTRICT), its attachment rows and finally the document
// row; blocks, snapshots and the unread marker follow by cascade. Stops at the first failure
// (Sqlite). An id without a document changes nothing.
StorageStatus delete_document_rows(Connection& conn, std::string_view document_id);

// `delete_document_rows` without its first step: the document's outbox entries stay, for a
// local purge of a document that other devices may hold, whose staged changes must still
// reach them ahead of the tombstone (their receipts find no source row, and mark nothing).
StorageStatus delete_document_rows_keeping_outbox(Connection& conn,
                                                  std::string_view document_id);

// `delete_document_rows` without the share row and the share journal row: for a purge that
// arrives from another device, whose public share this device still has to revoke at the
// service (the journal holds the revoke until the recovery confirms it).
StorageStatus delete_document_rows_keeping_share_state(Connection& conn,
                                                       std::string_view document_id);

// Purges every listed document in one write transaction of its own ("BEGIN IMMEDIATE"), all or
// nothing, and answers one record per id in the order given: schemaVersion 1, a new purgeId,
// the document id and purgedAt = the batch's one instant (now, truncated to whole
// milliseconds so that the stored text and the record agree).
//
// Errors: an empty list is InvalidData "purge document batch must not be empty" before any
// database access. Then, id by id, each completely before the next: a blank id ("document ID
// cannot be empty"); an id seen before ("purge document batch contains duplicate ids"); no such
// document (NotFound "document"); a stored status that does not decode (Serialization); a status
// other than deleted ("document {id} is not eligible for permanent deletion"); an active share or
// a pending share revoke ("document {id} must be unshared before permanent deletion"). Any failure
// rolls the whole batch back: nothing is deleted, recorded or staged, and the device sequence
// stays as it was.
//
// For each purged document that other devices may hold (synced, or its snapshot staged): its
// local change sets not staged yet are staged, in revision order, with the next device
// sequences, and `delete_document_rows_keeping_outbox` leaves its staged entries in place, so
// that its changes (the deletion among them) go out before its tombstone. A document never
// pushed has `delete_document_rows` instead: its tombstone is all that leaves. Then a
// `purged_documents` row (its workspace, the purge id, the instant as RFC 3339 with
// milliseconds, sync status 'local') and a pending tombstone outbox entry (object id = the purge id, payload = the record as compact JSON) with
// the next device sequence; the sequence counter is stored once at the end.
StorageResult<std::vector<PurgeDocument>> purge_document_batch(
    DocumentRepository& repository, std::span<const std::string> document_ids);

// The name the document commands know the batch by.
inline StorageResult<std::vector<PurgeDocument>> purge_deleted_documents(
    DocumentRepository& repository, std::span<const std::string> document_ids) {
  return purge_document_batch(repository, document_ids);
}

// Inner (one statement): the stored `local_path` of every attachment row of the document, in
// attachment id order, unchecked (a purge takes them before the rows go, and removes only the
// files it recognises as its own). An id without a document gives an empty list.
StorageResult<std::vector<std::string>> list_document_attachment_paths(
    Connection& conn, std::string_view document_id);

// Opening a document: loads it (NotFound "document" when absent, and then nothing is deleted)
// and afterwards clears its unread marker ("DELETE FROM document_unread_markers WHERE
// document_id = ?1", outside any transaction; a failure there is Sqlite). Answers the document
// as loaded.
StorageResult<core::Document> mark_document_opened(DocumentRepository& repository,
                                                   std::string_view document_id);

}  // namespace orbel::storage

namespace orbel::core {
ORBEL_DECLARE_JSON_CODEC(storage::PurgeDocument)
}  // namespace orbel::core
