// Push receipts per outbox kind and the acknowledgement cursor.

#include "orbel/storage/sync/push_receipts.hpp"

#include <optional>
#include <utility>

#include "orbel/core/base/text.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/storage/sync/sync_records.hpp"

namespace orbel::storage {

namespace {

// Settles outbox entries after the service has acknowledged a push, and moves the cursor of
// acknowledged sequences. The receipt functions reject malformed receipts before a write
// transaction opens. Inside it they match the entry with the receipt, delete it, record the
// receipt and update the row the entry came from, so these steps belong together. They differ in
// how an entry is matched and in what a missing one means. The cursor is moved apart from them, by
// one conditional UPDATE.
StorageError invalid(std::string_view message) {
  return StorageError::invalid_data(std::string(message));
}

// Sequences start at 1 here, so 0 and negative values are refused, as is a blank source device. It
// needs no connection and runs before the transaction, so a bad receipt touches no row.
StorageStatus check_receipt(const PushReceipt& receipt) {
  if (receipt.server_seq <= 0 || core::is_blank(receipt.source_device_id)) {
    return std::unexpected(invalid("invalid sync receipt"));
  }
  return {};
}

// The common frame, in one write transaction: `settle(conn, store)` checks the entry against the
// receipt, takes it out of the outbox, calls `store` to record the receipt and marks the source
// row synced.
template <class Settle>
StorageStatus apply_receipt(DocumentRepository& repository, const PushReceipt& receipt,
                            Settle&& settle) {
  const core::Clock& clock = repository.clock();
  return run_write_transaction(repository.connection(), [&](Connection& conn) -> StorageStatus {
    // Read once per receipt and captured by reference in the closure below, which is therefore
    // usable only while `settle` runs.
    const core::Timestamp now = clock.now();
    return settle(conn, [&]() -> StorageStatus {
      return insert_sync_receipt(conn, receipt.change_id, receipt.server_seq,
                                 receipt.source_device_id, now);
    });
  });
}

// Drops the row count, so a statement that matches no row still succeeds. Callers that must tell 0
// rows from 1 use `conn.execute` directly.
StorageStatus execute(Connection& conn, std::string_view sql, std::initializer_list<Param> params) {
  ORBEL_TRY_AS(conn.execute(sql, params), StorageError);
  return {};
}

// Matches by id alone, without looking at the kind. Both callers have already found the entry
// under its expected kind in the same transaction.
StorageStatus delete_entry(Connection& conn, std::string_view outbox_id) {
  return execute(conn, "DELETE FROM sync_outbox WHERE outbox_id=?1", {outbox_id});
}

// For a snapshot entry `object_id` is the document's id; the snapshot's own id is found only
// inside `payload_json`.
struct EntryPayload {
  std::string object_id;
  std::string payload_json;
};

}  // namespace

StorageStatus apply_changeset_receipt(DocumentRepository& repository, const PushReceipt& receipt) {
  ORBEL_TRY(check_receipt(receipt));
  return apply_receipt(repository, receipt, [&](Connection& conn, auto store) -> StorageStatus {
    // The entry goes unless it is a change set entry of another change set; only when nothing
    // went is it looked up, to tell that apart from an entry already gone.
    const std::int64_t deleted = ORBEL_TRY_AS(
        conn.execute("DELETE FROM sync_outbox WHERE outbox_id=?1 AND "
                     "(object_kind<>'changeset' OR object_id=?2)",
                     {receipt.outbox_id, receipt.change_id}),
        StorageError);
    if (deleted == 0) {
      auto object_id = ORBEL_TRY_AS(
          conn.query_optional("SELECT object_id FROM sync_outbox WHERE outbox_id=?1 AND "
                              "object_kind='changeset'",
                              {receipt.outbox_id},
                              [](const Row& row) { return row.column_text(0); }),
          StorageError);
      // With entry o1 staged for change c1, a receipt (o1, c2) deletes nothing, finds c1 here and
      // fails. If o1 is already gone the lookup is empty, and the receipt is still recorded below.
      if (object_id && *object_id != receipt.change_id) {
        return std::unexpected(invalid("outbox receipt mismatch"));
      }
    }
    ORBEL_TRY(store());
    // The row may be missing: a pulled purge can delete a change set from the document while its
    // outbox entry stays staged. The update then matches nothing, which is no error.
    return execute(conn, "UPDATE changesets SET sync_status='synced' WHERE change_id=?1",
                   {receipt.change_id});
  });
}

// Unlike a change set receipt, this one needs its entry to be present, because the payload is what
// shows which snapshot was pushed.
StorageStatus apply_snapshot_receipt(DocumentRepository& repository, const PushReceipt& receipt) {
  ORBEL_TRY(check_receipt(receipt));
  return apply_receipt(repository, receipt, [&](Connection& conn, auto store) -> StorageStatus {
    auto entry = ORBEL_TRY_AS(
        conn.query_optional("SELECT object_id,payload_json FROM sync_outbox WHERE outbox_id=?1 "
                            "AND object_kind='snapshot'",
                            {receipt.outbox_id},
                            [](const Row& row) -> std::expected<EntryPayload, SqliteError> {
                              EntryPayload read;
                              read.object_id = ORBEL_TRY(row.column_text(0));
                              read.payload_json = ORBEL_TRY(row.column_text(1));
                              return read;
                            }),
        StorageError);
    if (!entry) return std::unexpected(StorageError::not_found("sync_outbox", receipt.outbox_id));
    auto pulled = ORBEL_TRY(read_pulled_document_snapshot_json(entry->payload_json));
    // The receipt names the snapshot and the entry names the document, so both are compared with
    // the payload. A receipt for s1 against an entry whose payload holds s2 is refused.
    if (pulled.snapshot.snapshot_id != receipt.change_id ||
        pulled.snapshot.document_id != entry->object_id) {
      return std::unexpected(invalid("snapshot outbox receipt mismatch"));
    }
    ORBEL_TRY(delete_entry(conn, receipt.outbox_id));
    ORBEL_TRY(store());
    // The synced state belongs to the document, hence the entry's object id and not the receipt's
    // change id. `entry` is a copy read earlier and outlives the deleted row.
    return execute(conn, "UPDATE documents SET sync_status='synced' WHERE id=?1",
                   {entry->object_id});
  });
}

// Stricter than the change set case: id, kind and mutation must all match in one DELETE, so a
// receipt whose entry is already gone fails instead of passing.
StorageStatus apply_notebook_receipt(DocumentRepository& repository, const PushReceipt& receipt) {
  ORBEL_TRY(check_receipt(receipt));
  return apply_receipt(repository, receipt, [&](Connection& conn, auto store) -> StorageStatus {
    // Only the entry of this very mutation goes; none going is the mismatch.
    const std::int64_t deleted = ORBEL_TRY_AS(
        conn.execute("DELETE FROM sync_outbox WHERE outbox_id=?1 AND object_kind='notebook' AND "
                     "object_id=?2",
                     {receipt.outbox_id, receipt.change_id}),
        StorageError);
    if (deleted == 0) return std::unexpected(invalid("notebook outbox receipt mismatch"));
    ORBEL_TRY(store());
    return execute(conn, "UPDATE notebook_mutations SET sync_status='synced' WHERE mutation_id=?1",
                   {receipt.change_id});
  });
}

// The entry is found by purge id, but the row to update is keyed by document id. The payload links
// the two, so it is read and checked before the entry is deleted.
StorageStatus apply_purge_receipt(DocumentRepository& repository, const PushReceipt& receipt) {
  if (receipt.server_seq < 1) return std::unexpected(invalid("invalid purge receipt"));
  return apply_receipt(repository, receipt, [&](Connection& conn, auto store) -> StorageStatus {
    auto payload = ORBEL_TRY_AS(
        conn.query_optional("SELECT payload_json FROM sync_outbox WHERE outbox_id=?1 AND "
                            "object_kind='tombstone' AND object_id=?2",
                            {receipt.outbox_id, receipt.change_id},
                            [](const Row& row) { return row.column_text(0); }),
        StorageError);
    if (!payload) {
      return std::unexpected(StorageError::not_found("sync_outbox", receipt.outbox_id));
    }
    auto purge = ORBEL_TRY(read_purge_document_json(*payload));
    ORBEL_TRY(validate_purge_document(purge));
    ORBEL_TRY(delete_entry(conn, receipt.outbox_id));
    ORBEL_TRY(store());
    return execute(conn,
                   "UPDATE purged_documents SET sync_status='synced',server_seq=?2 "
                   "WHERE document_id=?1",
                   {purge.document_id, receipt.server_seq});
  });
}

// Moves the cursor forward within what has been pulled. With 5 acknowledged and 9 pulled, 5 to 9
// are accepted, 5 again changing only `updated_at`, while 4 and 10 match no row and fail.
StorageResult<SyncDeviceState> record_sync_ack(DocumentRepository& repository,
                                               std::int64_t server_seq) {
  const std::string now = core::format_rfc3339_millis(repository.clock().now());
  // The WHERE is the range check, so checking and moving are one step.
  const std::int64_t changed = ORBEL_TRY_AS(
      repository.connection().execute(
          "UPDATE sync_device_state SET last_acked_server_seq=?1,updated_at=?2 "
          "WHERE singleton_id=1 AND last_acked_server_seq<=?1 AND last_pulled_server_seq>=?1",
          {server_seq, now}),
      StorageError);
  if (changed == 0) {
    return std::unexpected(invalid("sync acknowledgement is outside the pulled range"));
  }
  return get_sync_device_state(repository);
}

}  // namespace orbel::storage
