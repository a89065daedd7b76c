// The sync device state, staging into the outbox, due entries, pending-work probe, entry readers
// and the receipt and cursor helpers.

#include "orbel/storage/sync/outbox.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sync/sync_records.hpp"

namespace orbel::storage {

namespace {

// Moves local changes into sync_outbox and keeps the bookkeeping of what was sent and pulled.
// Staging runs in one write transaction: a Stager takes the next device sequence from
// sync_device_state, copies unsent rows under rising numbers and the counter is stored back.
// Entries are then listed in that order, and the typed readers check an entry's kind before they
// parse its payload. On the pull side, receipts recognise a change met before and the cursor moves
// forward one server sequence at a time.
constexpr std::uint64_t kMaxStageLimit = 1000;

// The row with singleton_id 1 must exist before the counter is read or updated. An existing row is
// left alone, so its counter and cursor survive.
constexpr std::string_view kEnsureDeviceState =
    "INSERT INTO sync_device_state(singleton_id,updated_at) VALUES(1,?1) "
    "ON CONFLICT(singleton_id) DO NOTHING";

// An entry starts as pending. No next attempt is set here, and one time serves for both created_at
// and updated_at.
constexpr std::string_view kInsertEntry =
    "INSERT INTO sync_outbox(outbox_id,workspace_id,object_kind,object_id,device_sequence,"
    "payload_json,status,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,'pending',?7,?7)";

// Non-move mutations (?2 = 0) or moves (?2 = 1); the kind is read from the stored record.
constexpr std::string_view kSelectMutations =
    "SELECT m.mutation_id,m.workspace_id,m.payload_json FROM notebook_mutations m "
    "WHERE m.sync_status='local' "
    "AND (json_extract(m.payload_json,'$.operation.kind') IS 'moveDocuments') = ?2 "
    "AND NOT EXISTS(SELECT 1 FROM sync_outbox o WHERE o.object_kind='notebook' "
    "AND o.object_id=m.mutation_id) "
    "ORDER BY m.created_at,m.mutation_id LIMIT ?1";

// The inbox comes first, then the oldest documents. A document that has a snapshot entry in the
// outbox is skipped whatever the state of that entry, so a failed upload does not lead to a second
// snapshot.
constexpr std::string_view kSelectSnapshotDocuments =
    "SELECT d.id,d.is_inbox FROM documents d WHERE d.sync_status='local' "
    "AND NOT EXISTS(SELECT 1 FROM sync_outbox o WHERE o.object_kind='snapshot' "
    "AND o.object_id=d.id) "
    "ORDER BY d.is_inbox DESC,d.created_at,d.id LIMIT ?1";

// Edits of a copy that this device made of its own change, while the service has not ordered
// that change yet, wait: the copy is made again wherever the order turns out to differ, and an
// edit that never left this device can still be fitted to it (peers build the copy only in its
// final form). Once the change comes back, the copy is final and its edits go out.
#define ORBEL_NOT_OF_PENDING_COPY                                                       \
  "c.document_id NOT IN (SELECT s.document_id FROM sync_conflicts s WHERE s.status='pending')"

// Only change sets without an entry are chosen, so repeated staging does not queue one twice. The
// id breaks ties between equal times and keeps the order stable.
constexpr std::string_view kSelectChangeSets =
    "SELECT c.change_id,c.workspace_id,c.payload_json FROM changesets c "
    "WHERE c.sync_status='local' AND " ORBEL_NOT_OF_PENDING_COPY " "
    "AND NOT EXISTS(SELECT 1 FROM sync_outbox o WHERE o.object_kind='changeset' "
    "AND o.object_id=c.change_id) "
    "ORDER BY c.applied_at,c.change_id LIMIT ?1";

// A snapshot already contains the edits up to its revision. With a snapshot at revision 5, change
// sets applied at 3 and 5 are marked as synced, while one at 6 stays local and is staged by
// itself.
constexpr std::string_view kMarkCoveredChangeSets =
    "UPDATE changesets SET sync_status='synced' "
    "WHERE document_id=?1 AND applied_revision<=?2 AND sync_status='local'";

// An entry is due unless it was set aside as too large, a failed entry before it still
// waits, or it belongs to a copy still pending (a purge of such a copy stages its edits and its
// tombstone at once; they wait with the copy's other edits). ?1 = now. A set-aside entry
// (kOutboxTooLargeCode) has no next attempt, so it holds back nothing.
#define ORBEL_DUE_ENTRY_CONDITION                                                         \
  "e.status IN ('pending','failed') AND (e.next_attempt_at IS NULL OR e.next_attempt_at<=?1) " \
  "AND e.last_error_code IS NOT 'sync_push_change_too_large' "                           \
  "AND NOT EXISTS(SELECT 1 FROM sync_outbox f WHERE f.status='failed' "                  \
  "AND f.next_attempt_at>?1 AND f.device_sequence<e.device_sequence) "                   \
  "AND (NOT EXISTS(SELECT 1 FROM sync_conflicts s WHERE s.status='pending') "            \
  "OR e.object_kind NOT IN ('changeset','tombstone') "                                    \
  "OR json_extract(e.payload_json,'$.documentId') NOT IN "                                \
  "(SELECT s.document_id FROM sync_conflicts s WHERE s.status='pending'))"

// Read in device order through UNIQUE(device_sequence), so that the first `limit` due entries
// end the scan: led by sync_outbox_ready instead, SQLite would sort every pending entry, payload
// and all, on each call. The unary + keeps it off that index.
constexpr std::string_view kListDue =
    "SELECT e.outbox_id,e.workspace_id,e.object_kind,e.object_id,e.device_sequence,"
    "e.payload_json,e.attempt_count FROM sync_outbox e WHERE +" ORBEL_DUE_ENTRY_CONDITION
    " ORDER BY e.device_sequence LIMIT ?2";

// Each probe is written so that an index answers it: the partial indexes on the local rows of
// documents and changesets, notebook_mutations_sync_order, the outbox's UNIQUE(object_kind,
// object_id) for the anti-joins and sync_outbox_ready for the due entries. Only the share
// journal, which holds the few unsettled share operations, is read whole, and the conflicts
// table once, only when a local change set is found.
constexpr std::string_view kPendingWork =
    "SELECT EXISTS(SELECT 1 FROM pending_share_revokes "
    "WHERE operation_kind IN ('publish_cleanup','revoke')) "
    "OR EXISTS(SELECT 1 FROM documents d WHERE d.sync_status='local' "
    "AND NOT EXISTS(SELECT 1 FROM sync_outbox o WHERE o.object_kind='snapshot' "
    "AND o.object_id=d.id)) "
    "OR EXISTS(SELECT 1 FROM changesets c WHERE c.sync_status='local' "
    "AND " ORBEL_NOT_OF_PENDING_COPY " "
    "AND NOT EXISTS(SELECT 1 FROM sync_outbox o WHERE o.object_kind='changeset' "
    "AND o.object_id=c.change_id)) "
    "OR EXISTS(SELECT 1 FROM notebook_mutations m WHERE m.sync_status='local' "
    "AND NOT EXISTS(SELECT 1 FROM sync_outbox o WHERE o.object_kind='notebook' "
    "AND o.object_id=m.mutation_id)) "
    "OR EXISTS(SELECT 1 FROM sync_outbox e WHERE " ORBEL_DUE_ENTRY_CONDITION ")";

#undef ORBEL_DUE_ENTRY_CONDITION
#undef ORBEL_NOT_OF_PENDING_COPY

// A row copied into the outbox as it is stored (notebook mutations, change sets).
struct CopiedRow {
  // For change sets and notebook mutations this is the id of the change itself, and the queries
  // above look for the same id in the outbox to see what is already staged.
  std::string object_id;
  std::string workspace_id;
  std::string payload_json;
};

// Just enough to choose the documents. Each one is loaded in full only when its snapshot is built,
// so the whole batch is not held in memory at once.
struct SnapshotCandidate {
  std::string document_id;
  bool is_inbox = false;
};

// One staging call: the counter of device sequences and the remaining budget.
struct Stager {
  // Takes one reading of the clock for the whole call, so the entries of a batch share their time.
  // next_sequence is not set here; the caller must load it from the database before the first
  // insert.
  Stager(Connection& c, const std::string& device, const std::string& workspace,
         core::Timestamp at, std::uint64_t most)
      : conn(c),
        device_id(device),
        workspace_id(workspace),
        now(at),
        now_text(core::format_rfc3339_millis(at)),
        limit(most) {}

  Connection& conn;
  // Both strings are references to values the caller owns, so a Stager must not outlive the call
  // that made it.
  const std::string& device_id;
  const std::string& workspace_id;
  core::Timestamp now;
  std::string now_text;
  // One budget for all four stages together, not for each: what the earlier ones use up is missing
  // for the later ones.
  std::uint64_t limit = 0;
  std::int64_t next_sequence = 1;
  std::uint64_t staged = 0;

  // Compares before subtracting, because the difference of unsigned values would wrap around to a
  // huge number. With limit 100 and 30 staged it gives 70, and 0 from 100 on.
  std::uint64_t remaining() const { return staged >= limit ? 0 : limit - staged; }

  // Gives the entry the current sequence and moves the counter on only after the row is in, so a
  // failed insert uses up no number. The new counter lives in memory until stage_sync_outbox saves
  // it.
  StorageStatus insert(std::string_view kind, std::string_view workspace,
                       std::string_view object_id, std::string_view payload) {
    ORBEL_TRY_AS(conn.execute(kInsertEntry, {core::new_uuid_v7_string(), workspace, kind,
                                             object_id, next_sequence, payload, now_text}),
                 StorageError);
    ++next_sequence;
    ++staged;
    return {};
  }

  StorageStatus copy_rows(std::string_view select, std::initializer_list<Param> params,
                          std::string_view kind) {
    // The whole selection is read before anything is inserted.
    auto rows = ORBEL_TRY_AS(
        conn.query_all(select, params,
                       [](const Row& row) -> std::expected<CopiedRow, SqliteError> {
                         CopiedRow copied;
                         copied.object_id = ORBEL_TRY(row.column_text(0));
                         copied.workspace_id = ORBEL_TRY(row.column_text(1));
                         copied.payload_json = ORBEL_TRY(row.column_text(2));
                         return copied;
                       }),
        StorageError);
    // The stored payload is copied as text, without parsing it, and each entry keeps the workspace
    // of its own row. The query's LIMIT, bound to remaining(), keeps the loop within the budget.
    for (const CopiedRow& row : rows) {
      ORBEL_TRY(insert(kind, row.workspace_id, row.object_id, row.payload_json));
    }
    return {};
  }

  // The flag is bound as 0 or 1 and compared with the result of an IS test. IS gives 0 for a
  // record without a kind, so such a record is staged with the non-moves; with = it would give
  // NULL and fall out of both passes.
  StorageStatus stage_mutations(bool moves) {
    if (remaining() == 0) return {};
    return copy_rows(kSelectMutations, {remaining(), moves}, kOutboxNotebook);
  }

  // Builds the payload from the document as it stands in this transaction, so the revision, the
  // hash and the blocks belong to the same state.
  StorageStatus stage_snapshots() {
    if (remaining() == 0) return {};
    auto candidates = ORBEL_TRY_AS(
        conn.query_all(kSelectSnapshotDocuments, {remaining()},
                       [](const Row& row) -> std::expected<SnapshotCandidate, SqliteError> {
                         SnapshotCandidate candidate;
                         candidate.document_id = ORBEL_TRY(row.column_text(0));
                         candidate.is_inbox = ORBEL_TRY(row.column_bool(1));
                         return candidate;
                       }),
        StorageError);
    for (const SnapshotCandidate& candidate : candidates) {
      PulledDocumentSnapshot pulled;
      pulled.is_inbox = candidate.is_inbox;
      DocumentSnapshot& snapshot = pulled.snapshot;
      // A document that cannot be loaded ends the staging with an error instead of being passed
      // over.
      snapshot.document = ORBEL_TRY(require_document(conn, candidate.document_id));
      snapshot.snapshot_id = core::new_uuid_v7_string();
      snapshot.document_id = snapshot.document.id;
      snapshot.revision = snapshot.document.revision;
      snapshot.blocks_hash = document_blocks_sha256_hex(snapshot.document);
      snapshot.device_id = device_id;
      snapshot.created_at = now;
      // The entry is filed under the document id, not under the new snapshot id, because
      // kSelectSnapshotDocuments looks for the document id. Filed under the other, the document
      // would be staged again on each call.
      ORBEL_TRY(insert(kOutboxSnapshot, workspace_id, snapshot.document_id,
                       write_pulled_document_snapshot_json(pulled)));
      // Has to happen before stage_change_sets runs, or the edits inside the snapshot would be
      // queued a second time as change sets.
      ORBEL_TRY_AS(
          conn.execute(kMarkCoveredChangeSets, {snapshot.document_id, snapshot.revision}),
          StorageError);
    }
    return {};
  }

  // Budget left at this point means that the snapshot query was not cut short by its limit.
  // Documents that needed a snapshot therefore have their entry before the first change set gets a
  // number.
  StorageStatus stage_change_sets() {
    if (remaining() == 0) return {};
    return copy_rows(kSelectChangeSets, {remaining()}, kOutboxChangeSet);
  }
};

// The positions follow the column list of kListDue. A payload that is not valid JSON is an error,
// not a skipped entry, as skipping it would break the device order.
StorageResult<SyncOutboxEntry> read_entry_row(const Row& row) {
  SyncOutboxEntry entry;
  entry.outbox_id = ORBEL_TRY_AS(row.column_text(0), StorageError);
  entry.workspace_id = ORBEL_TRY_AS(row.column_text(1), StorageError);
  entry.object_kind = ORBEL_TRY_AS(row.column_text(2), StorageError);
  entry.object_id = ORBEL_TRY_AS(row.column_text(3), StorageError);
  entry.device_sequence = ORBEL_TRY_AS(row.column_i64(4), StorageError);
  const std::string payload = ORBEL_TRY_AS(row.column_text(5), StorageError);
  entry.payload = ORBEL_TRY_AS(core::parse_json(payload), StorageError);
  entry.attempt_count = ORBEL_TRY_AS(row.column_i64(6), StorageError);
  return entry;
}

// Guards the typed readers, so that a payload of another kind is refused by name before its fields
// are read.
StorageStatus require_kind(const SyncOutboxEntry& entry, std::string_view kind,
                           std::string_view refusal) {
  if (entry.object_kind != kind) {
    return std::unexpected(StorageError::invalid_data(std::string(refusal)));
  }
  return {};
}

}  // namespace

// Only reads: before the first staging or pull there is no row, and the default state is returned
// without creating one.
StorageResult<SyncDeviceState> get_sync_device_state(DocumentRepository& repository) {
  auto state = ORBEL_TRY_AS(
      repository.connection().query_optional(
          "SELECT next_device_sequence,last_pulled_server_seq,last_acked_server_seq "
          "FROM sync_device_state WHERE singleton_id=1",
          {},
          [](const Row& row) -> std::expected<SyncDeviceState, SqliteError> {
            SyncDeviceState read;
            read.next_device_sequence = ORBEL_TRY(row.column_i64(0));
            read.last_pulled_server_seq = ORBEL_TRY(row.column_i64(1));
            read.last_acked_server_seq = ORBEL_TRY(row.column_i64(2));
            return read;
          }),
      StorageError);
  return state.value_or(SyncDeviceState{});
}

// Stages up to limit new entries and returns up to limit due ones. The two need not be the same:
// older entries have lower sequences and come first, and new ones may still be held back.
StorageResult<std::vector<SyncOutboxEntry>> stage_sync_outbox(DocumentRepository& repository,
                                                              std::uint64_t limit) {
  if (limit == 0 || limit > kMaxStageLimit) {
    return std::unexpected(StorageError::invalid_data("invalid outbox stage limit"));
  }
  const core::Clock& clock = repository.clock();
  const std::string& device_id = repository.default_device_id();
  const std::string& workspace_id = repository.default_workspace_id();
  ORBEL_TRY(run_write_transaction(
      repository.connection(), [&](Connection& conn) -> StorageStatus {
        Stager stager(conn, device_id, workspace_id, clock.now(), limit);
        ORBEL_TRY_AS(conn.execute(kEnsureDeviceState, {stager.now_text}), StorageError);
        // The counter is read inside the write transaction that also stores it, so two stagings
        // cannot hand out the same sequence.
        stager.next_sequence = ORBEL_TRY_AS(
            conn.query_one("SELECT next_device_sequence FROM sync_device_state "
                           "WHERE singleton_id=1",
                           {}, [](const Row& row) { return row.column_i64(0); }),
            StorageError);
        // The order decides the sequences. Notebook changes other than moves come first, then
        // documents, then the moves that refer to both, and edits last. Starting at 10 with two
        // mutations, one snapshot, one move and one change set, they get 10 to 14 and the counter
        // is saved as 15.
        ORBEL_TRY(stager.stage_mutations(false));
        ORBEL_TRY(stager.stage_snapshots());
        ORBEL_TRY(stager.stage_mutations(true));
        ORBEL_TRY(stager.stage_change_sets());
        // Saved together with the entries: if the transaction fails, both are undone and the
        // numbers are used by the next attempt.
        ORBEL_TRY_AS(conn.execute("UPDATE sync_device_state SET next_device_sequence=?1,"
                                  "updated_at=?2 WHERE singleton_id=1",
                                  {stager.next_sequence, stager.now_text}),
                     StorageError);
        return {};
      }));
  return list_due_outbox_entries(repository, limit);
}

// Spares the write transaction while enough is waiting. Only when fewer than limit entries are due
// is more staged, and the list is then read anew.
StorageResult<std::vector<SyncOutboxEntry>> stage_sync_outbox_batch(DocumentRepository& repository,
                                                                    std::uint64_t limit) {
  if (limit == 0 || limit > kMaxStageLimit) {
    return std::unexpected(StorageError::invalid_data("invalid outbox stage limit"));
  }
  auto due = ORBEL_TRY(list_due_outbox_entries(repository, limit));
  if (due.size() == limit) return due;
  return stage_sync_outbox(repository, limit);
}

// Stages the edits of a single document from a given revision on, within the caller's transaction
// and without a limit. Unlike stage_sync_outbox it does not leave out the edits of a pending copy;
// those get their entries here and are held back when due entries are listed.
StorageStatus stage_document_change_sets(Connection& conn, std::string_view document_id,
                                         core::Timestamp now, std::int64_t from_revision) {
  const std::string now_text = core::format_rfc3339_millis(now);
  ORBEL_TRY_AS(conn.execute(kEnsureDeviceState, {now_text}), StorageError);
  const std::int64_t first = ORBEL_TRY_AS(
      conn.query_one("SELECT next_device_sequence FROM sync_device_state WHERE singleton_id=1", {},
                     [](const Row& row) { return row.column_i64(0); }),
      StorageError);
  // Sorted by revision, not by time, so the device sequences follow the order in which the edits
  // were applied to the document.
  auto rows = ORBEL_TRY_AS(
      conn.query_all("SELECT c.change_id,c.workspace_id,c.payload_json FROM changesets c "
                     "WHERE c.document_id=?1 AND c.applied_revision>=?2 "
                     "AND c.sync_status='local' "
                     "AND NOT EXISTS(SELECT 1 FROM sync_outbox o WHERE o.object_kind='changeset' "
                     "AND o.object_id=c.change_id) ORDER BY c.applied_revision",
                     {document_id, from_revision},
                     [](const Row& row) -> std::expected<CopiedRow, SqliteError> {
                       CopiedRow copied;
                       copied.object_id = ORBEL_TRY(row.column_text(0));
                       copied.workspace_id = ORBEL_TRY(row.column_text(1));
                       copied.payload_json = ORBEL_TRY(row.column_text(2));
                       return copied;
                     }),
      StorageError);
  // The counter is kept in a local variable and written once at the end. With first at 20 and
  // three rows, the entries get 20, 21 and 22, and 23 is stored.
  std::int64_t next = first;
  for (const CopiedRow& row : rows) {
    ORBEL_TRY_AS(conn.execute(kInsertEntry, {core::new_uuid_v7_string(), row.workspace_id,
                                             kOutboxChangeSet, row.object_id, next,
                                             row.payload_json, now_text}),
                 StorageError);
    ++next;
  }
  // Nothing was staged, so the counter and its updated_at stay as they are.
  if (next == first) return {};
  ORBEL_TRY_AS(conn.execute("UPDATE sync_device_state SET next_device_sequence=?1,updated_at=?2 "
                            "WHERE singleton_id=1",
                            {next, now_text}),
               StorageError);
  return {};
}

StorageResult<std::vector<SyncOutboxEntry>> list_due_outbox_entries(DocumentRepository& repository,
                                                                    std::uint64_t limit) {
  // The time is compared with next_attempt_at as text, so both have to be written in the same
  // format for the comparison to follow the order in time.
  const std::string now = core::format_rfc3339_millis(repository.clock().now());
  // SQLite integers are signed and a negative LIMIT means no limit at all. Capping the value
  // before the cast keeps a huge unsigned limit from turning negative.
  const auto capped = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  return repository.connection().query_all(kListDue, {now, capped}, read_entry_row);
}

// Asks whether a sync run would have something to do, without staging or writing. Its conditions
// have to stay in step with the staging queries: a row that counts here but is not staged there
// would report work on every call. Entries that are waiting for a later attempt do not count.
StorageResult<bool> has_pending_sync_work(DocumentRepository& repository) {
  const std::string now = core::format_rfc3339_millis(repository.clock().now());
  return ORBEL_TRY_AS(repository.connection().query_one(
                          kPendingWork, {now}, [](const Row& row) { return row.column_bool(0); }),
                      StorageError);
}

// Takes an entry out of the queue without deleting it. The result is true only for the call that
// changed it; an unknown id or an entry already set aside gives false and does not raise the
// attempt count again.
StorageResult<bool> set_aside_oversized_outbox_entry(DocumentRepository& repository,
                                                     std::string_view outbox_id) {
  const std::string now = core::format_rfc3339_millis(repository.clock().now());
  // IS NOT also matches an entry whose error code is NULL, which <> would miss. With
  // next_attempt_at cleared, the error code alone keeps the entry from being due, so
  // kOutboxTooLargeCode must equal the literal in the due condition.
  const std::int64_t changed = ORBEL_TRY_AS(
      repository.connection().execute(
          "UPDATE sync_outbox SET status='failed',attempt_count=attempt_count+1,"
          "next_attempt_at=NULL,last_error_code=?2,updated_at=?3 "
          "WHERE outbox_id=?1 AND last_error_code IS NOT ?2",
          {outbox_id, kOutboxTooLargeCode, now}),
      StorageError);
  return changed > 0;
}

StorageResult<core::ChangeSet> read_outbox_change_set(const SyncOutboxEntry& entry) {
  ORBEL_TRY(require_kind(entry, kOutboxChangeSet, "outbox item is not a ChangeSet"));
  return read_change_set_value(entry.payload);
}

StorageResult<PulledDocumentSnapshot> read_outbox_document_snapshot(const SyncOutboxEntry& entry) {
  ORBEL_TRY(require_kind(entry, kOutboxSnapshot, "outbox item is not a document snapshot"));
  return read_pulled_document_snapshot_value(entry.payload);
}

// The mutation is validated after parsing, so a record that is well formed but breaks the rules
// for mutations is refused here and not passed on.
StorageResult<NotebookMutation> read_outbox_notebook_mutation(const SyncOutboxEntry& entry) {
  ORBEL_TRY(require_kind(entry, kOutboxNotebook, "outbox item is not a notebook mutation"));
  auto mutation = ORBEL_TRY(read_notebook_mutation_value(entry.payload));
  ORBEL_TRY(validate_notebook_mutation(mutation));
  return mutation;
}

StorageResult<PurgeDocument> read_outbox_purge(const SyncOutboxEntry& entry) {
  ORBEL_TRY(require_kind(entry, kOutboxTombstone, "outbox item is not a purge"));
  auto purge = ORBEL_TRY(read_purge_document_value(entry.payload));
  ORBEL_TRY(validate_purge_document(purge));
  // The purge names itself in its payload and in the entry. The two must agree, or an answer
  // recorded for the entry would be put down to another purge.
  if (purge.purge_id != entry.object_id) {
    return std::unexpected(StorageError::invalid_data("purge outbox identity mismatch"));
  }
  return purge;
}

namespace {

// The two values that must agree when a change id turns up again. The time of application is not
// read, as it may differ between attempts.
struct StoredReceipt {
  std::int64_t server_seq = 0;
  std::string source_device_id;
};

// None means that the change has no receipt yet, which is not an error. What a mismatch means is
// left to the two callers.
StorageResult<std::optional<StoredReceipt>> stored_receipt(Connection& conn,
                                                           std::string_view change_id) {
  return ORBEL_TRY_AS(
      conn.query_optional("SELECT server_seq,source_device_id FROM sync_receipts "
                          "WHERE change_id=?1",
                          {change_id},
                          [](const Row& row) -> std::expected<StoredReceipt, SqliteError> {
                            StoredReceipt receipt;
                            receipt.server_seq = ORBEL_TRY(row.column_i64(0));
                            receipt.source_device_id = ORBEL_TRY(row.column_text(1));
                            return receipt;
                          }),
      StorageError);
}

StorageError receipt_collision() { return StorageError::invalid_data("sync receipt collision"); }

}  // namespace

// May be called again with the same change: an identical receipt passes and keeps its first
// applied_at, while another sequence or source device for the same id is a collision.
StorageStatus insert_sync_receipt(Connection& conn, std::string_view change_id,
                                  std::int64_t server_seq, std::string_view source_device_id,
                                  core::Timestamp now) {
  const std::int64_t inserted = ORBEL_TRY_AS(
      conn.execute("INSERT INTO sync_receipts(change_id,server_seq,source_device_id,"
                   "applied_at) VALUES(?1,?2,?3,?4) ON CONFLICT(change_id) DO NOTHING",
                   {change_id, server_seq, source_device_id, core::format_rfc3339_millis(now)}),
      StorageError);
  // A row written now holds these values; only one that was there already is read back.
  if (inserted == 1) return {};
  auto stored = ORBEL_TRY(stored_receipt(conn, change_id));
  if (!stored || stored->server_seq != server_seq ||
      stored->source_device_id != source_device_id) {
    return std::unexpected(receipt_collision());
  }
  return {};
}

// Has three outcomes: false for an unknown change, true for one already received under the same
// sequence and device, and an error when the id is known with other values. The error must not be
// read as unknown, or the change would be applied on top of another.
StorageResult<bool> sync_receipt_exists(Connection& conn, std::string_view change_id,
                                        std::int64_t server_seq,
                                        std::string_view source_device_id) {
  auto stored = ORBEL_TRY(stored_receipt(conn, change_id));
  if (!stored) return false;
  if (stored->server_seq != server_seq || stored->source_device_id != source_device_id) {
    return std::unexpected(receipt_collision());
  }
  return true;
}

// Moves the cursor by one step at most. With the cursor at 7, sequence 8 advances it, 7 or lower
// is a repeat and changes nothing, and 9 is refused, because 8 would otherwise be skipped for
// good.
StorageStatus advance_last_pulled_server_seq(Connection& conn, std::int64_t server_seq,
                                             core::Timestamp now) {
  const std::string now_text = core::format_rfc3339_millis(now);
  ORBEL_TRY_AS(conn.execute("INSERT INTO sync_device_state(singleton_id,last_pulled_server_seq,"
                            "updated_at) VALUES(1,0,?1) ON CONFLICT(singleton_id) DO NOTHING",
                            {now_text}),
               StorageError);
  const std::int64_t last = ORBEL_TRY_AS(
      conn.query_one("SELECT last_pulled_server_seq FROM sync_device_state WHERE singleton_id=1",
                     {}, [](const Row& row) { return row.column_i64(0); }),
      StorageError);
  // At the largest value the sum would overflow, which is undefined for signed integers, so next
  // stays equal to last.
  const std::int64_t next =
      last == std::numeric_limits<std::int64_t>::max() ? last : last + 1;
  if (server_seq > next) {
    return std::unexpected(StorageError::invalid_data("pulled sync sequence contains a gap"));
  }
  // The second test matters only at that upper end, where next equals last and a repeat of the
  // last sequence would otherwise be written again.
  if (server_seq == next && server_seq > last) {
    ORBEL_TRY_AS(conn.execute("UPDATE sync_device_state SET last_pulled_server_seq=?1,"
                              "updated_at=?2 WHERE singleton_id=1",
                              {server_seq, now_text}),
                 StorageError);
  }
  return {};
}

// Adds a plain row for a device known only by its id. It is not the default device and counts as
// synced, and a device already present keeps its name and flags.
StorageStatus ensure_synced_device(Connection& conn, std::string_view device_id,
                                   core::Timestamp now) {
  ORBEL_TRY_AS(conn.execute("INSERT INTO devices(id,name,is_default,sync_status,created_at,"
                            "updated_at) VALUES(?1,'Synced Device',0,'synced',?2,?2) "
                            "ON CONFLICT(id) DO NOTHING",
                            {device_id, core::format_rfc3339_millis(now)}),
               StorageError);
  return {};
}

}  // namespace orbel::storage
