#pragma once
// The local half of pushing a workspace: this device's sync position (table sync_device_state),
// the outbox of local changes waiting to be pushed (sync_outbox), and the receipts of changes the
// server has sequenced (sync_receipts).
//
// Outbox entries and what they hold:
//   changeset  object id = a change set id;      payload = that changesets row's payload_json
//   snapshot   object id = a document id;        payload = a PulledDocumentSnapshot made at staging
//   notebook   object id = a notebook mutation id; payload = that row's payload_json
//   tombstone  object id = a purge id;           payload = the PurgeDocument (purges.hpp stages it)
//   blob       accepted by the table; nothing stages it and no reader takes it
// Every entry gets the next device sequence; sequences are drawn and written back inside one
// write transaction, so they never repeat. An object with an entry is never staged again, so
// each local change set, notebook mutation and never-synced document is pushed once: a synced
// document edited locally stays 'synced' and travels as change sets, never as a new snapshot.
//
// Times written here are RFC 3339 UTC with exactly three fraction digits and "Z", taken once per
// operation from the repository's clock; the due rule compares them as text.
//
// REQUIRES for everything here: the caller holds the repository exclusively (the "document
// repository" lock); the repository forms open and end their own transactions, the Connection
// forms run inside the caller's and never commit or roll back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/notebook_mutations.hpp"
#include "orbel/storage/documents/purges.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"
#include "orbel/storage/sync/sync_storage.hpp"

namespace orbel::storage {

// This device's position; 1, 0, 0 while the row does not exist.
struct SyncDeviceState {
  std::int64_t next_device_sequence = 1;
  std::int64_t last_pulled_server_seq = 0;
  std::int64_t last_acked_server_seq = 0;
  friend bool operator==(const SyncDeviceState&, const SyncDeviceState&) = default;
};

// The stored object_kind texts.
inline constexpr std::string_view kOutboxChangeSet = "changeset";
inline constexpr std::string_view kOutboxSnapshot = "snapshot";
inline constexpr std::string_view kOutboxNotebook = "notebook";
inline constexpr std::string_view kOutboxBlob = "blob";
inline constexpr std::string_view kOutboxTombstone = "tombstone";

// The last_error_code of an entry the push found too large for any request.
inline constexpr std::string_view kOutboxTooLargeCode = "sync_push_change_too_large";

// One listed outbox entry; `payload` is the stored payload_json parsed.
struct SyncOutboxEntry {
  std::string outbox_id;
  std::string workspace_id;
  std::string object_kind;  // compared exactly
  std::string object_id;
  std::int64_t device_sequence = 0;
  core::JsonValue payload;
  std::int64_t attempt_count = 0;
  friend bool operator==(const SyncOutboxEntry&, const SyncOutboxEntry&) = default;
};

// One read; a missing row is 1, 0, 0. Sqlite on failure.
StorageResult<SyncDeviceState> get_sync_device_state(DocumentRepository& repository);

// Stages at most `limit` (1 to 1000, else InvalidData "invalid outbox stage limit" before any
// database access) local objects without an entry, in one BEGIN IMMEDIATE transaction, in this
// order and with consecutive device sequences:
//  1. notebook mutations other than document moves ('local'), by created_at, then id;
//  2. documents still 'local' (never synced) as snapshots, the Inbox first, then by created_at,
//     then id: each loaded whole, given a new snapshot id, its blocks hash, the repository's
//     device id and now, wrapped with its is_inbox flag; the document's local change sets up to
//     its revision become 'synced' (the snapshot holds them) and get no entry;
//  3. local notebook document moves, as 1 (after the snapshots of the documents they move);
//  4. local change sets, by applied_at, then id.
// next_device_sequence is written back (also when nothing was staged). Any failure inside rolls
// the whole call back (NotFound "document" for a snapshot whose document vanished, Sqlite) and
// leaves outbox and counter as they were. Then answers `list_due_outbox_entries(limit)`, after
// the commit: a failure there leaves the staged entries in place.
StorageResult<std::vector<SyncOutboxEntry>> stage_sync_outbox(DocumentRepository& repository,
                                                              std::uint64_t limit);

// The push's form of `stage_sync_outbox`: when `limit` entries are already due it stages nothing
// and answers them, else it is `stage_sync_outbox(limit)`. Entries staged now would take device
// sequences after every entry in the outbox, so with `limit` due none of them could be listed;
// staging them would only walk every local object already waiting in the outbox, on each call.
StorageResult<std::vector<SyncOutboxEntry>> stage_sync_outbox_batch(DocumentRepository& repository,
                                                                    std::uint64_t limit);

// The due entries, at most `limit`, by device sequence: status 'pending' or 'failed', a
// next_attempt_at absent or not later than now, not set aside as too large, and no 'failed'
// entry still waiting (a next_attempt_at later than now) with a smaller device sequence. One
// read; a payload that does not parse fails with Serialization.
StorageResult<std::vector<SyncOutboxEntry>> list_due_outbox_entries(DocumentRepository& repository,
                                                                    std::uint64_t limit);

// Whether a sync round has work: a share journal row of kind 'publish_cleanup' or 'revoke', a
// 'local' document without a snapshot entry, a 'local' change set or notebook mutation without
// an entry, or a due entry (so not one set aside as too large). One read; every probe but the one of the share journal (a handful
// of rows at most) runs on an index. Sqlite on failure.
StorageResult<bool> has_pending_sync_work(DocumentRepository& repository);

// Sets an entry aside once the push found that no request can carry it: status 'failed' with
// last_error_code kOutboxTooLargeCode, no next attempt, one more attempt counted. It is then
// neither due nor pending work and holds back no entry behind it; its payload stays as staged,
// and it stays until it leaves the outbox as any entry does (a purge, the same object pulled).
// Answers whether this call set it aside (false when it already was, or there is no such entry).
StorageResult<bool> set_aside_oversized_outbox_entry(DocumentRepository& repository,
                                                     std::string_view outbox_id);

// An entry turned back into its record for the push. No database access. An entry of another
// kind is InvalidData "outbox item is not a ChangeSet" / "... not a document snapshot" / "... not
// a notebook mutation" / "... not a purge"; a payload that does not decode is Serialization. The
// notebook mutation must pass `validate_notebook_mutation`, the purge `validate_purge_document`
// and name the entry's object id as its purge id ("purge outbox identity mismatch").
StorageResult<core::ChangeSet> read_outbox_change_set(const SyncOutboxEntry& entry);
StorageResult<PulledDocumentSnapshot> read_outbox_document_snapshot(const SyncOutboxEntry& entry);
StorageResult<NotebookMutation> read_outbox_notebook_mutation(const SyncOutboxEntry& entry);
StorageResult<PurgeDocument> read_outbox_purge(const SyncOutboxEntry& entry);

// Helpers of the operations that apply pushed and pulled changes, inside their transaction;
// `now` stamps what they write.
//
// Stores the receipt of `change_id` unless it is there; succeeds when the stored receipt then
// carries exactly `server_seq` and `source_device_id`, else InvalidData "sync receipt
// collision". Another change already holding `server_seq` is a Sqlite UNIQUE failure.
StorageStatus insert_sync_receipt(Connection& conn, std::string_view change_id,
                                  std::int64_t server_seq, std::string_view source_device_id,
                                  core::Timestamp now);
// False without a receipt of `change_id`; true when it carries both values; "sync receipt
// collision" when it differs in either.
StorageResult<bool> sync_receipt_exists(Connection& conn, std::string_view change_id,
                                        std::int64_t server_seq,
                                        std::string_view source_device_id);
// Gives each local change set of `document_id` without an entry its entry now, in the order they
// were applied, with the next device sequences: before those rows are taken back, so that what
// the push sends stays what this device committed. Change sets of other documents keep waiting
// for `stage_sync_outbox` (no order between documents is relied upon). Only the change sets
// applied at `from_revision` or later are looked at, when the caller knows none before is local.
StorageStatus stage_document_change_sets(Connection& conn, std::string_view document_id,
                                         core::Timestamp now, std::int64_t from_revision = 0);
// Creates the device-state row if needed; moves last_pulled_server_seq to `server_seq` when that
// is the next one, leaves it for one already applied, and refuses a gap with InvalidData
// "pulled sync sequence contains a gap".
StorageStatus advance_last_pulled_server_seq(Connection& conn, std::int64_t server_seq,
                                             core::Timestamp now);
// A devices row for a remote sync device ('Synced Device', not default, 'synced') unless a row
// with that id exists (this installation's own included), which is left as it is.
StorageStatus ensure_synced_device(Connection& conn, std::string_view device_id,
                                   core::Timestamp now);

}  // namespace orbel::storage
