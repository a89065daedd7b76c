#pragma once
// The rules a new change set must keep about a document's place and life in the workspace, as
// opposed to its content: the Inbox stays where it is, an archived or deleted document only
// changes its status, statuses change along the allowed transitions, and a document moves only
// under an active parent of its own workspace without closing a cycle. The operations' own
// guards (expected titles, statuses, parents and hashes) are the patch engine's to check.

#include "orbel/core/document/change_set.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// Checks `change_set` against `document` as just loaded, in the caller's transaction; writes
// nothing. The operations are taken in order with a working status that starts at the stored
// one and follows each `set_document_status` whose expected status matches it:
//   - the Inbox flag is read first (Sqlite when the row is missing; InvalidData "document {} has
//     invalid Inbox state {}" for a stored value other than 0 or 1);
//   - while the working status is archived or deleted, any operation but `set_document_status`
//     is InvalidData "inactive document {} can only change lifecycle status";
//   - active -> archived/deleted, archived -> active/deleted and deleted -> active are allowed,
//     deleted -> archived only for an undo change set; anything else is InvalidData "document
//     {} cannot transition from {} to {}" (statuses named "Active", "Archived", "Deleted");
//   - `move_document` of the Inbox is InvalidData "the bootstrap Inbox cannot be moved"; to the
//     top level it passes; a blank parent id is "parent document ID cannot be empty"; then the
//     chain from the new parent up is walked: a repeated id is "parent chain for document {}
//     already contains a cycle", the document itself "moving document {} would create a
//     hierarchy cycle", a missing new parent NotFound ("parent document", its id) while a
//     missing higher ancestor ends the walk, an ancestor of another workspace "parent document
//     {} does not belong to workspace {}", a new parent that is not active "parent document {}
//     is not active" (higher ancestors' statuses are read, not judged; an unreadable one is
//     Serialization).
// The first failing rule is returned.
StorageStatus validate_document_change(Connection& conn, const core::Document& document,
                                       const core::ChangeSet& change_set);

}  // namespace orbel::storage
