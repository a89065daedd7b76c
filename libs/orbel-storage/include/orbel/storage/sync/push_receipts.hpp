#pragma once
// Settling pushed outbox entries with the server's receipts, and recording how far this device
// has acknowledged what it pulled.
//
// Each receipt operation runs in one BEGIN IMMEDIATE transaction: it checks the arguments
// (before any database access), checks the outbox entry against the receipt and deletes it,
// stores the receipt (`insert_sync_receipt`, outbox.hpp) and marks the local source row
// 'synced'. Any failure rolls all of it back.
//
// REQUIRES: the caller holds the repository exclusively (the "document repository" lock) and
// no transaction is open on its connection.

#include <cstdint>
#include <string>

#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/storage_error.hpp"
#include "orbel/storage/sync/outbox.hpp"

namespace orbel::storage {

// The server's answer for one pushed entry.
struct PushReceipt {
  std::string outbox_id;         // the entry that was pushed
  std::string change_id;         // the id it was pushed under (change set, snapshot, mutation,
                                 // purge id)
  std::int64_t server_seq = 0;   // the server's sequence of the change
  std::string source_device_id;  // this installation's sync device id
};

// Kind changeset. "invalid sync receipt" for a server_seq below 1 or a blank source device;
// "outbox receipt mismatch" when the entry exists and names another change set. A missing entry
// is not an error (the receipt was applied before): the receipt is stored and the change set
// marked synced all the same.
StorageStatus apply_changeset_receipt(DocumentRepository& repository, const PushReceipt& receipt);

// Kind snapshot. "invalid sync receipt" as above; no entry is NotFound "sync_outbox" with the
// outbox id; "snapshot outbox receipt mismatch" unless the stored snapshot's id is the change id
// and its document the entry's object; a payload that does not decode is Serialization. Marks
// the document synced.
StorageStatus apply_snapshot_receipt(DocumentRepository& repository, const PushReceipt& receipt);

// Kind notebook. "invalid sync receipt" as above; "notebook outbox receipt mismatch" when the
// entry is missing or names another mutation. Marks the mutation synced.
StorageStatus apply_notebook_receipt(DocumentRepository& repository, const PushReceipt& receipt);

// Kind tombstone, looked up by outbox id and purge id together (no such entry: NotFound
// "sync_outbox"). "invalid purge receipt" for a server_seq below 1; the source device is not
// checked. The stored purge must pass `validate_purge_document`. Marks the purged_documents row
// of its document synced with the server sequence (a missing row is not an error).
StorageStatus apply_purge_receipt(DocumentRepository& repository, const PushReceipt& receipt);

// Moves last_acked_server_seq to `server_seq` when that lies between the current
// acknowledgement and last_pulled_server_seq (both included), in one statement; anything else,
// a missing device-state row included, is InvalidData "sync acknowledgement is outside the
// pulled range". Answers the state after the update.
StorageResult<SyncDeviceState> record_sync_ack(DocumentRepository& repository,
                                               std::int64_t server_seq);

}  // namespace orbel::storage
