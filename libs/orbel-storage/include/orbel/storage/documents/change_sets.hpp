#pragma once
// The change-set log: every change of a document is stored as one change set together with the
// document's new state and the operations that take it back. Storing the same change set again
// is harmless (it is answered from the log); a different change under a stored id is refused.
// The latest undoable change of a document can be undone; the lifecycle changes (status and
// favourite) are one-operation change sets of the repository's own device.
//
// `changesets` rows written here: the change set's fields; applied_revision = base + 1; actor as
// its JSON text ("\"human\"", quotation marks included); operations_json and
// inverse_operations_json as compact JSON arrays; payload_json the whole change set as JSON
// (what sync pushes); created_at; applied_at, strictly increasing over the whole table;
// undone_at / undo_revision NULL until the change is undone; undoes_change_id; sync_status
// 'local'. Every timestamp has nine fraction digits, so the text maximum of applied_at is its
// latest instant. A row is undoable while undone_at and undoes_change_id are both NULL and its
// actor is not "undo": undo change sets are never undone (a pulled undo of a change this log
// never held has no link to store, and its actor alone marks it), an undone change stays undone
// (there is no redo).
//
// Transactions: `store_change_set` and the functions marked inner run inside the caller's
// transaction or savepoint and open none; the caller must roll back after a failure, since rows
// may have been written before it. The repository operations run in a write transaction of
// their own (BEGIN IMMEDIATE, retried while another connection holds the database) and leave
// either the whole change or nothing of it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/document/patch.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// The result of storing one change set.
struct CommittedChange {
  // The document after the change; for a replayed change, the document as stored now (which
  // may be at a later revision).
  core::Document document;
  // A copy of the change set that was given.
  core::ChangeSet change_set;
  // The operations that take the change back, in the order to apply them; for a replayed
  // change, as read back from the log.
  std::vector<core::PatchOperation> inverse_operations;
  // True when this very change set was already stored and nothing was written.
  bool replayed = false;

  friend bool operator==(const CommittedChange&, const CommittedChange&) = default;
};

// Inner. Stores `change_set`: when its id is already stored, the stored change set (whose
// missing undoesChangeId the row's column stands in for) must equal it in all ten fields, else
// ChangeIdCollision; equal, it answers the document as stored now and the stored inverse with
// `replayed` true, writing nothing and checking nothing more. Otherwise, in this order: blank
// change / workspace / document / device / task ids (InvalidData "{} ID cannot be empty"); the
// undo link (an undo change set must name the change it undoes, which must not be blank, and no
// other may name one); a negative base revision; the workspace and the device must exist and
// the document be stored (NotFound); the stored revision must be the base revision
// (RevisionConflict); an undo of a change stored here must take back the document's latest
// undoable change (NothingToUndo, NotLatestChange, NotFound "change") with exactly its stored
// inverse (InvalidData "Undo ChangeSet {} does not match the persisted inverse of {}"); the
// document
// rules (`validate_document_change`); the patch engine's guards (Domain). Then writes the
// document row, its blocks and the change row (applied_at = now, or the stored maximum plus
// 1 ns when the clock is not past it), and marks an undone change (undone_at = now).
StorageResult<CommittedChange> store_change_set(Connection& conn, const core::ChangeSet& change_set,
                                                const core::Clock& clock);

// Inner. `store_change_set` for a change another device made (pulled, or this device's own met
// again after one): an undo of a change this log never held (a snapshot installed here folded
// it in; its base revision pins the document it was made against) is stored with an empty
// undoes_change_id column (the column links rows of this log) and marks nothing; its actor
// keeps it from being undone in turn. An undo of a change this device's own snapshot folded in
// (synced, with neither receipt nor outbox entry), which the other devices never held either,
// is not checked against the latest change either; it marks the change undone.
StorageResult<CommittedChange> store_pulled_change_set(Connection& conn,
                                                       const core::ChangeSet& change_set,
                                                       const core::Clock& clock);

// `store_change_set` in a write transaction of its own. The document the repository keeps from
// `require_document` (or from the previous commit) stands for reading it again while nothing
// else has written; the document as stored by this change is kept for the next one.
StorageResult<CommittedChange> commit_change_set(DocumentRepository& repository,
                                                 const core::ChangeSet& change_set);

// `commit_change_set` whose answer carries the kept document itself rather than a copy: the
// repository keeps only its rows until `give_back_document` returns it (for an edit that writes
// the document out as its answer and is done with it).
StorageResult<CommittedChange> commit_change_set_lending(DocumentRepository& repository,
                                                         const core::ChangeSet& change_set);

// Undoes change `change_id` of document `document_id`, which must be the document's latest
// undoable change (NothingToUndo when it has none, NotLatestChange naming the latest one
// otherwise), in a write transaction of its own: stores an undo change set (a new id, the
// document's workspace and current revision, the undone change's device and task, the stored
// inverse as its operations, created now) and answers its CommittedChange. Undoing again takes
// back the change before.
StorageResult<CommittedChange> undo_latest_change(DocumentRepository& repository,
                                                  std::string_view document_id,
                                                  std::string_view change_id);

// Inner (one statement). The id of the document's latest undoable change (highest applied
// revision), or none.
StorageResult<std::optional<std::string>> latest_undoable_change_id(Connection& conn,
                                                                    std::string_view document_id);

// Inner (one statement). Whether the stored change sets of the document, applied one by one
// from `from`, lead to exactly `to` (every field, blocks included). False at once for another
// document or workspace, or when `from` is not at a lower revision; false for a gap in the
// stored revisions or a change the patch engine refuses. The document rules are not checked.
// Fails only for a database failure (Sqlite) or an unreadable payload (Serialization).
StorageResult<bool> history_replays_to_document(Connection& conn, const core::Document& from,
                                                const core::Document& to);

// Inner. Takes back every stored change set of the document above `to_revision`, newest first,
// by their stored inverses: the document's blocks, title and status as they stood at that
// revision, its revision set to it, the change rows deleted, and the change an undo among them
// took back made undoable again. InvalidData when the stored rows are not exactly the revisions
// above `to_revision` up to the document's; NotFound "document" when it is missing; Domain when
// an inverse no longer applies. Answers the document as written.
StorageResult<core::Document> rewind_latest_change_sets(Connection& conn,
                                                        std::string_view document_id,
                                                        std::int64_t to_revision,
                                                        const core::Clock& clock);

// ---------------------------------------------------------------------------------------------
// Lifecycle changes: one-operation change sets of a human on the repository's default device,
// made against the document as loaded (its revision is the base revision, so a document that
// changed in between is refused with RevisionConflict).

// Builds the change set (new id, the document's workspace and id, the default device, the
// document's revision, actor human, `operation` alone, created now) and commits it.
StorageResult<CommittedChange> commit_single_operation(DocumentRepository& repository,
                                                       const core::Document& document,
                                                       core::PatchOperation operation);

// Each loads the document (NotFound "document" when missing), builds `set_document_status`
// (expected: the loaded status) or `set_document_favorite` (expected: the loaded flag) and
// commits it. Transitions are not checked here: the document rules and the patch engine refuse
// what is not allowed, a change to the value the document already has included.
StorageResult<CommittedChange> delete_document_by_id(DocumentRepository& repository,
                                                     std::string_view document_id);
StorageResult<CommittedChange> archive_document_by_id(DocumentRepository& repository,
                                                      std::string_view document_id);
StorageResult<CommittedChange> restore_document_by_id(DocumentRepository& repository,
                                                      std::string_view document_id);
StorageResult<CommittedChange> set_document_favorite_by_id(DocumentRepository& repository,
                                                           std::string_view document_id,
                                                           bool favorite);

// Moves every listed document to `new_status` in one write transaction: all or nothing. Before
// the transaction, id by id in the given order: an empty list is InvalidData "document
// lifecycle batch must not be empty"; an id seen before "document lifecycle batch contains
// duplicate id {}"; a missing document NotFound "document"; a status not among `allowed`
// "document {} has an invalid lifecycle state for this batch". Then one `set_document_status`
// change set per document is stored; the first refusal rolls the whole batch back. Answers the
// committed changes in the order of the ids. No bound on the number of ids.
StorageResult<std::vector<CommittedChange>> apply_document_lifecycle_batch(
    DocumentRepository& repository, std::span<const std::string> document_ids,
    std::span<const core::DocumentStatus> allowed, core::DocumentStatus new_status);

// The batch forms: active or archived -> deleted; active -> archived; archived or deleted ->
// active.
StorageResult<std::vector<CommittedChange>> delete_documents_by_ids(
    DocumentRepository& repository, std::span<const std::string> document_ids);
StorageResult<std::vector<CommittedChange>> archive_documents_by_ids(
    DocumentRepository& repository, std::span<const std::string> document_ids);
StorageResult<std::vector<CommittedChange>> restore_documents_by_ids(
    DocumentRepository& repository, std::span<const std::string> document_ids);

}  // namespace orbel::storage
