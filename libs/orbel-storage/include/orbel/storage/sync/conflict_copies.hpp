#pragma once
// Conflict copies: a pulled change that cannot be applied without overwriting local content
// keeps the remote content in a new document of its own (the conflict copy) and leaves a
// `sync_conflicts` row; the local document is never changed by a conflict.
//
// Every id of a conflict is derived from the remote object's id (`derive_sync_id`,
// sync_storage.hpp), so each device makes the same copy and applying the same object again
// finds its conflict and writes nothing new:
//   conflict id         "conflict"          remote id, "record"
//   copy document id    "conflict-document" remote id, "document"
//   copy block ids      "conflict-block"    remote id, "base:{local id}" (a local block),
//                       "insert:{id}" (a block the change inserts), "recovery:{position}",
//                       "snapshot:{position}:{id}"
// The remote id is the change set's id, the snapshot's snapshotId or the purge's purgeId.
//
// Copies are active, top-level, not favourites, not the Inbox, outside every notebook (but for
// a snapshot's copy, which keeps the snapshot's), stored 'synced' (they are never
// pushed: every device derives its own), and titled with the source title trimmed followed by
// "（同步冲突副本）". The rows written here are born 'resolved_copy' with created_at =
// resolved_at = the remote record's time (RFC 3339 UTC, three fraction digits, Z).
//
// Everything here runs inside the caller's transaction (one pulled object) and opens none; the
// caller rolls back on failure.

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
#include "orbel/storage/sync/sync_storage.hpp"

namespace orbel::storage {

inline constexpr std::string_view kConflictCopyTitleSuffix = "（同步冲突副本）";
// The first block of a recovery document (a quote), and its last when the change also held
// operations that a copy cannot show (a paragraph).
inline constexpr std::string_view kConflictRecoveryNotice =
    "此远端修改无法自动合并。已保留可恢复内容，原文稿未被覆盖。";
inline constexpr std::string_view kConflictUnshownOperationsNotice =
    "远端变更还包含删除、移动或文稿状态操作，请对照原文稿人工确认。";
// The title of a recovery document when neither the change nor a local document names one.
inline constexpr std::string_view kConflictFallbackTitle = "同步变更";
// The reason of a conflict copy kept when a pulled purge removes a document that is live here
// or has unpushed changes.
inline constexpr std::string_view kRemotePurgeConflictReason = "remote_purge_conflict";

// The conflict already recorded for `remote_id`, or none. A row that does not match (another
// conflict id or server sequence, another payload byte for byte, a status other than
// 'resolved_copy') is ChangeIdCollision with the remote id; the reason is not compared. A row
// whose copy document was purged since answers a document holding only the copy's id; one whose
// copy is gone without a purge is InvalidData "resolved sync conflict is missing its copy
// document".
StorageResult<std::optional<core::Document>> find_resolved_sync_conflict(Connection& conn,
                                                                         std::string_view remote_id,
                                                                         std::int64_t server_seq,
                                                                         std::string_view payload);

// Keeps a pulled change set (already rewritten into the local workspace) that could not be
// applied. When the local document exists and is not deleted, the copy is that document with the
// change applied to it under the copy's block ids; when it is missing or deleted (a device that
// purged it has none to copy), or the change does not apply to it, the
// copy is a recovery document: the notice quote, then the replaced and inserted contents in
// order, then the closing notice when any delete, move or status operation was left out.
// AlreadyExists "sync conflict copy" when a document already has the copy id. Answers the copy.
StorageResult<core::Document> record_change_set_conflict_copy(
    Connection& conn, const core::ChangeSet& change_set, std::string_view payload,
    std::int64_t server_seq, std::string_view reason, const core::Clock& clock);

// Keeps a pulled snapshot (already rewritten: local workspace, notebook kept only when live
// here) that differs from the local document or could not be installed: the snapshot's document
// under the copy id, its revision, notebook and times kept. Errors as above.
StorageResult<core::Document> record_snapshot_conflict_copy(
    Connection& conn, const PulledDocumentSnapshot& pulled, std::string_view payload,
    std::int64_t server_seq, std::string_view reason, const core::Clock& clock);

// Keeps `local` before a pulled purge removes it: the local document under the copy id of the
// purge, its revision and times kept, outside every notebook. Reason "remote_purge_conflict", created at the
// purge's purgedAt. Errors as above. Without a server sequence (this device's own purge, redone
// after a change ordered ahead of it) the row is 'pending' until the purge comes back.
StorageResult<core::Document> record_purge_conflict_copy(
    Connection& conn, const PurgeDocument& purge, const core::Document& local,
    std::string_view payload, std::optional<std::int64_t> server_seq, const core::Clock& clock);

// Keeps a change set applied here since its document's last deletion, before a pulled purge
// removes the document: the recovery document of the change (as above, made from the change
// alone, which is what a device that purged the document makes of it), reason
// "remote_purge_conflict", under the change's own server sequence. A change of this device that
// the service has not ordered yet has none: its row is 'pending' (as below) until the change
// comes back. Errors as above.
StorageResult<core::Document> record_change_set_conflict_copy_of_purged(
    Connection& conn, const core::ChangeSet& change_set, std::string_view payload,
    std::optional<std::int64_t> server_seq, const core::Clock& clock);

// A change set of this device that a change the service orders before it keeps from applying:
// the copy every peer makes of it when it pulls the change, made now from the same document
// (as `record_change_set_conflict_copy`), with its row 'pending' until the change comes back
// from the service. A pending row's remote_server_seq is the change's receipt sequence when
// one is stored, else 1; created_at is the change's time and resolved_at is NULL.
StorageResult<core::Document> record_own_change_conflict_copy(Connection& conn,
                                                              const core::ChangeSet& change_set,
                                                              std::string_view payload,
                                                              std::string_view reason,
                                                              const core::Clock& clock);

// The pending copy of this device's change `change_id` as it comes back at `server_seq`: the
// row becomes the one its peers write ('resolved_copy', that sequence, `payload`, created and
// resolved at `created_at`). Answers the copy, or none when there is no pending row.
StorageResult<std::optional<core::Document>> settle_own_change_conflict(
    Connection& conn, std::string_view change_id, std::int64_t server_seq,
    std::string_view payload, core::Timestamp created_at);

// A pending copy (above) of a change or of the purge of `document_id`. The user may have purged the copy: it is
// then not listed (its row stays pending, to be settled, and the copy is not made again).
struct PendingOwnCopy {
  std::string change_id;
  std::string copy_document_id;
  std::string payload;
  bool edited = false;  // the copy has change sets of its own
  std::optional<std::string> notebook_id;  // where the user has put the copy since
  // Left by this device's own purge, redone before it is back: the copy of the document, or of
  // a change still in the document's history; made again when the purge is met again.
  bool purge = false;
};

StorageResult<std::vector<PendingOwnCopy>> pending_own_copies_of(Connection& conn,
                                                                 std::string_view document_id);

// Removes a pending copy with its row and its own change sets (which the caller has taken back
// first), to be made again from the document as it stands after an earlier change arrived.
StorageStatus drop_pending_own_copy(Connection& conn, const PendingOwnCopy& copy);

// Writes the conflict row (ON CONFLICT(remote_change_id) DO NOTHING) and reads it back: all six
// stored values must be what was written, else ChangeIdCollision with the remote id.
StorageStatus insert_resolved_sync_conflict(Connection& conn, std::string_view remote_id,
                                            std::int64_t server_seq,
                                            std::string_view copy_document_id,
                                            std::string_view reason, std::string_view payload,
                                            core::Timestamp created_at);

// Appends a block of `content` to a recovery document under the id of its position; content
// that is not a valid block is skipped, and the next block takes that position.
void push_recovery_block(std::vector<core::Block>& blocks, std::string_view remote_id,
                         core::BlockContent content);

}  // namespace orbel::storage
