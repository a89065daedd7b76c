#pragma once
// This device's change sets of a document that the service has not ordered before a pulled
// change: taken back before the pulled change is applied, and handled again after it exactly as
// a peer handles them when it pulls them later, so that every device ends with the same
// document and the same conflict copies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/documents/purges.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage::detail {

struct UnconfirmedChange {
  // This device's purge of the document, not back yet: met again in its place (`change`
  // and `payload` are then unused).
  std::optional<PurgeDocument> purge;
  core::ChangeSet change;
  std::string payload;     // as pushed (and as its peers store it)
  bool receipted = false;  // the service answered its push: its row is 'synced'
  // For a change whose pending copy was taken down to be made again: the notebook the user had
  // put that copy in.
  std::optional<std::string> copy_notebook_id;
  // For such a change whose copy's edits never left this device: the revision its copy was
  // made at, which the copy made again may not share (it follows the document it is made from).
  // Carried by the copy's first edit instead when a purge met again makes the copy.
  std::optional<std::int64_t> copy_made_at;
  // And that copy as it was made, before the user's edits, whose guards were taken from it.
  std::optional<core::Document> copy_as_made;
  // An edit of such a copy, which never left this device: its base revision follows the copy
  // made again, as no peer holds it yet, and once stored again it is left unstaged as it was,
  // unless it `stays_staged` (a purge of the copy staged it ahead of its tombstone).
  bool follows_remade_copy = false;
  bool stays_staged = false;
};

// Inner. The document's change sets that are not confirmed ahead of `server_seq` (still local,
// in the outbox, or with a receipt after it), which must be the latest of its history, are
// staged when still local, taken back (`rewind_latest_change_sets`), and answered in the order
// the service orders them, together with the changes kept as pending copies of the document
// and, in turn, of those copies (the copies are removed, to be made again, and the copies' own
// change sets are taken with them). A copy whose own history holds a change confirmed at
// `server_seq` stays as it is. Nothing is taken when the history does not end with them all;
// an empty answer leaves the document untouched.
// A document this device purged, with its rows kept because the purge is not back yet, is
// brought back first, and the purge is answered in its place among the changes (with the
// pending copy it left taken down, to be made again). `known_present`: the caller knows the
// document is here (it is not read to find out).
StorageResult<std::vector<UnconfirmedChange>> take_back_unconfirmed_changes(
    Connection& conn, std::string_view document_id, std::int64_t server_seq,
    const core::Clock& clock, bool known_present = false);

// Whether every operation of the change sets its document's status to deleted: once the
// document is purged, such a change has nothing left to keep.
bool only_deletes(const core::ChangeSet& change);

// Inner. Stores each change again in order when it still applies (its base revision is the
// document's), else makes the copy its peers will make of it (a pending copy); the edits of a
// copy made again at another revision are rebased onto it (in the outbox too) when they never
// left this device, so a peer applies them as this device does (their guards on what the copy
// made again holds otherwise, as its document changed, expect what it holds now, and what they
// do to blocks it no longer holds is fitted to it); a bare deletion of a document purged
// meanwhile is dropped, as its peers drop it. A purge is redone as its peers meet it.
StorageStatus replay_unconfirmed_changes(Connection& conn,
                                         const std::vector<UnconfirmedChange>& changes,
                                         const core::Clock& clock);

}  // namespace orbel::storage::detail
