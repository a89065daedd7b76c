#pragma once
// Applying the change sets and document snapshots that other devices pushed, as the sync round
// pulls them, and the two look-ups its dispatcher makes first.
//
// Each pulled object is applied in one write transaction of its own ("BEGIN IMMEDIATE") that
// also stores its receipt (`insert_sync_receipt`) and moves the pull cursor
// (`advance_last_pulled_server_seq`, which refuses a gap); a failure leaves nothing of the
// object, so the next round pulls it again. Applying an object twice writes nothing new.
// Records are rewritten into the repository's workspace before anything else, and everything
// they write is stored 'synced'.
//
// A pulled change never overwrites local content that moved on: a change set that does not
// apply (its document missing, another revision, a stale block, a rule refused, a constraint)
// or a snapshot that differs from the local document becomes a conflict copy with its
// `sync_conflicts` row (conflict_copies.hpp), committed with the receipt; the local document
// stays as it was. Only failures a later round may cure (busy, I/O, a broken record of this
// database) are returned.
//
// REQUIRES: the caller holds the repository exclusively (the "document repository" lock) and no
// transaction is open on its connection.

#include <cstdint>
#include <optional>
#include <string_view>

#include "orbel/core/document/change_set.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/storage_error.hpp"
#include "orbel/storage/sync/sync_storage.hpp"

namespace orbel::storage {

// The server sequence of the receipt of `object_id`, or none. A blank id is InvalidData "sync
// object ID cannot be empty".
StorageResult<std::optional<std::int64_t>> find_sync_receipt_server_seq(
    DocumentRepository& repository, std::string_view object_id);

// Whether `document_id` was purged (a purged_documents row). A blank id is InvalidData "document
// ID cannot be empty".
StorageResult<bool> is_document_purged(DocumentRepository& repository,
                                       std::string_view document_id);

// Takes note of a pulled object that is not applied (its document was purged): the receipt and
// the cursor only, in one transaction. Blank ids: "sync object ID cannot be empty", "sync source
// device ID cannot be empty"; a server sequence below 1: InvalidData "invalid sync receipt".
StorageStatus record_pulled_receipt(DocumentRepository& repository, std::string_view object_id,
                                    std::int64_t server_seq, std::string_view source_device_id);

// Applies a pulled change set. Refused before any transaction with InvalidData "pulled ChangeSet
// metadata is invalid" unless `server_seq` > 0 and `source_device_id` is not blank and is the
// change set's deviceId byte for byte. Then, in the transaction: the pushing device's row is
// ensured; an already recorded conflict of this change is answered again (its copy, no inverse,
// `replayed` true); a change already stored under this id (the same change in every field but
// workspace and device, else ChangeIdCollision; its document missing: NotFound "pulled ChangeSet
// document") is marked synced, its changeset outbox entry deleted, and answered `replayed`; a
// receipt without either is InvalidData "sync receipt exists without its pulled ChangeSet
// projection". Otherwise the change is stored (`store_change_set`) and marked synced; when it
// sets its document's status to deleted and the document still has a public share, a revoke is
// queued in the share journal for the share recovery (counted as pending sync work). A change
// that does not apply becomes a conflict copy, answered with no inverse and `replayed` false.
StorageResult<CommittedChange> apply_pulled_change_set(DocumentRepository& repository,
                                                       core::ChangeSet change_set,
                                                       std::int64_t server_seq,
                                                       std::string_view source_device_id);

// Installs or confirms a pulled snapshot. Refused before any transaction with InvalidData
// "pulled document snapshot metadata is invalid" (as above, against the snapshot's deviceId) and
// with the errors of `validate_document_snapshot`. A notebook that is not a live notebook of
// this workspace is dropped (the document arrives outside any notebook); a failure to read it
// fails the object. Then: a recorded
// conflict answers its copy; with a receipt the local document is answered unchanged (missing:
// InvalidData "sync receipt exists without its pulled snapshot projection"); a local document
// equal in every field is answered (and becomes the Inbox when pulled as one, the previous
// Inbox retired; InvalidData "pulled Quick Capture target could not be installed" unless exactly
// one row takes the flag); a different one keeps the snapshot as a conflict copy
// ("remote_snapshot_document_collision"); a document new here is installed 'synced' (a failure
// of a conflict kind becomes a conflict copy). After a pulled Inbox is applied the repository's
// Inbox id is the one the database then flags. Answers the document that now holds the
// snapshot's content.
StorageResult<core::Document> apply_pulled_document_snapshot(DocumentRepository& repository,
                                                             PulledDocumentSnapshot pulled,
                                                             std::int64_t server_seq,
                                                             std::string_view source_device_id);

// Whether `load_workspace_notebook` refused a notebook (missing, of another workspace, deleted)
// rather than failed to read it: only then does a pulled record arrive outside the notebook.
bool notebook_unavailable(const StorageError& error);

// Whether an error of storing a pulled change makes it a conflict rather than a failure: not
// found, already exists, revision conflict, invalid data, a document operation refused, an undo
// of a change that is not the document's latest here, or a constraint of the database.
bool is_pulled_conflict_error(const StorageError& error);

}  // namespace orbel::storage
