#pragma once
// What the sync storage relies on where its work touches documents and blocks: the check of a
// pulled document snapshot, the hash that ties a snapshot to its blocks, the storing of a
// pulled document that is new locally, stable ids for the blocks of a conflict copy, single-row
// lookups, and the fixed texts of broken sync bookkeeping.
//
// Nothing here opens a transaction: each operation runs inside its caller's transaction or
// savepoint (the sync round or the guest claim), which the caller rolls back on failure.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/document/change_set.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// A whole document as sync moves it. Valid when it names its own document: `document_id` and
// `revision` are the document's, and `blocks_hash` is `document_blocks_sha256_hex` of it.
struct DocumentSnapshot {
  std::string snapshot_id;
  std::string document_id;
  std::int64_t revision = 0;
  core::Document document;
  std::string blocks_hash;  // 64 lowercase hexadecimal digits
  std::string device_id;
  core::Timestamp created_at;
  friend bool operator==(const DocumentSnapshot&, const DocumentSnapshot&) = default;
};

// A snapshot as pulled: `is_inbox` is true when the remote document is its workspace's Inbox.
struct PulledDocumentSnapshot {
  DocumentSnapshot snapshot;
  bool is_inbox = false;
  friend bool operator==(const PulledDocumentSnapshot&, const PulledDocumentSnapshot&) = default;
};

// The blocks hash of a document: SHA-256 of its blocks written as one compact JSON array in the
// stored block form, as 64 lowercase hexadecimal digits. Only the blocks count: a title change
// leaves it as it is, a reordering changes it. (Writing cannot fail, so neither can this.)
std::string document_blocks_sha256_hex(const core::Document& document);

// Checks a pulled snapshot before anything of it is stored; reads and writes nothing. The first
// failure, all InvalidData: a blank snapshot id, document id or device id ("{} ID cannot be
// empty" with "snapshot", "document", "device"); "snapshot metadata does not match its document"
// when the document id or revision differs from the document's; a blank workspace id
// ("workspace"); a present but blank parent id ("parent document") or notebook id
// ("notebook"); a title blank after trimming ("document title cannot be empty"; the title is
// stored as sent); the block rules of `validate_blocks_for_write`; "snapshot Block hash does not
// match its document" unless the blocks hash is exactly `document_blocks_sha256_hex` (upper-case
// digits or a prefix fail). `created_at` is not checked.
StorageStatus validate_document_snapshot(const DocumentSnapshot& snapshot);

// Removes the Inbox role from the workspace's local Inbox before a pulled Inbox takes it, so
// that afterwards no other document of `workspace_id` has is_inbox 1. Runs inside the caller's
// transaction.
using RetireLocalInbox = StorageStatus (*)(Connection& conn, std::string_view workspace_id,
                                           std::string_view pulled_inbox_id);

// The local Inbox (the Quick Capture target) gives up its role to `new_target_id`, inside the
// caller's transaction or savepoint and before the new target's is_inbox is set. Nothing to do
// when the workspace has no Inbox or the Inbox is the new target itself. An Inbox that is still
// exactly what the default records made is deleted with its blocks, whatever else the database
// holds: sync status 'local', no outbox entry for it, no child document, no change set, task,
// proposal, attachment, Murlo source or share of it, revision 0, active, not a favourite, no
// parent or notebook, and one paragraph block of version 1 whose content is blank, with no
// properties and no original Markdown. Any other Inbox stays as an ordinary document with
// everything it holds. Fails with the database's error; NotFound entity "Quick Capture target"
// when the Inbox cannot be read back; InvalidData "previous Quick Capture target could not be
// retired" when the delete or update does not change exactly one row. The caller rolls back on
// failure.
StorageStatus retire_previous_quick_capture_target(Connection& conn,
                                                   std::string_view workspace_id,
                                                   std::string_view new_target_id);

// Stores a pulled document that has no local row yet (the caller has looked): when `is_inbox`,
// first `retire` with `default_workspace_id` and the document's id; then the document row
// (is_inbox as pulled, the title as sent), its blocks, and sync_status 'synced' so that it is not
// staged for pushing again. `clock` stamps the block rows. Any failure is returned (Sqlite for
// the update); what was written before it stays until the caller rolls back its savepoint.
StorageStatus insert_pulled_snapshot_document(Connection& conn,
                                              const PulledDocumentSnapshot& pulled,
                                              std::string_view default_workspace_id,
                                              const core::Clock& clock,
                                              RetireLocalInbox retire = retire_previous_quick_capture_target);

// "sync-" + `ns` + "-" + 64 lowercase hexadecimal digits of SHA-256 over the bytes of `ns`, a
// zero byte, `a`, a zero byte and `b`: an id every device derives alike.
std::string derive_sync_id(std::string_view ns, std::string_view a, std::string_view b);

// The ids that the blocks inserted by a remote change get in a conflict copy: keyed by the
// inserted block's id. Lives as long as the building of one conflict copy.
using ConflictCopyIds = std::map<std::string, std::string, std::less<>>;

// The copy id of `inserted_block_id` of `remote_change`: the one already in `copy_ids`, else
// `derive_sync_id("conflict-block", remote_change.id, "insert:" + inserted_block_id)`, which is
// stored in `copy_ids` and returned. Cannot fail.
std::string conflict_block_copy_id(ConflictCopyIds& copy_ids, const core::ChangeSet& remote_change,
                                   std::string_view inserted_block_id);

// The copy document of a resolved conflict, or InvalidData "resolved sync conflict is missing
// its copy document" when there is none.
StorageResult<core::Document> require_conflict_copy_document(std::optional<core::Document> copy);

// Single-row lookups by one text. No row is a Sqlite error of kind NoRows (the caller turns it
// into absence or its own error); any other failure is Sqlite.
//   find_block_document_id        the document that holds block `block_id`
//   find_chunk_source_file_id     the source file of chunk `chunk_id`
//   find_pending_scope_request_id the pending write-scope request of task `task_id`
StorageResult<std::string> find_block_document_id(Connection& conn, std::string_view block_id);
StorageResult<std::string> find_chunk_source_file_id(Connection& conn, std::string_view chunk_id);
StorageResult<std::string> find_pending_scope_request_id(Connection& conn,
                                                         std::string_view task_id);

// How far a guest claim has come, in this order; stored as "prepared", "remote_claimed",
// "local_committed", "synced".
enum class ClaimStatus : std::uint8_t { Prepared, RemoteClaimed, LocalCommitted, Synced };
std::string_view claim_status_text(ClaimStatus status);

// One row of the guest-claim journal (claim_journal.hpp has the operations on it). The first
// three members are what the merge of a guest workspace compares.
struct ClaimJournalEntry {
  std::string guest_workspace_id;
  std::string account_user_id;
  std::string manifest_hash;
  std::string claim_id;
  std::optional<std::string> remote_workspace_id;  // absent until the remote claim answered
  ClaimStatus status = ClaimStatus::Prepared;
  core::Timestamp created_at;
  core::Timestamp updated_at;
  friend bool operator==(const ClaimJournalEntry&, const ClaimJournalEntry&) = default;
};
// The journal entry of `claim_id`; no row is NoRows, as above. A stored status other than the
// four is InvalidData "unknown claim status"; a time that is not RFC 3339 is InvalidData
// "invalid timestamp".
StorageResult<ClaimJournalEntry> read_claim_journal_entry(Connection& conn,
                                                          std::string_view claim_id);

// The InvalidData texts with which the sync storage reports inconsistent records of its own.
inline constexpr std::string_view kMurloReceiptWithoutProjection =
    "Murlo import receipt exists without a source projection";
inline constexpr std::string_view kMurloSourceWithoutRevision =
    "Murlo source is missing its imported revision";
inline constexpr std::string_view kSyncReceiptWithoutSnapshot =
    "sync receipt exists without its pulled snapshot projection";
inline constexpr std::string_view kResolvedConflictWithoutCopy =
    "resolved sync conflict is missing its copy document";

}  // namespace orbel::storage
