// Pulled purges: the document's rows removed, a copy kept where this device still holds
// content of its own, the share revoke queued.

#include "orbel/storage/sync/pulled_purge.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "orbel/core/base/text.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/documents/purges.hpp"
#include "orbel/storage/sync/conflict_copies.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/sync/sync_records.hpp"
#include "sync/kept_purges_internal.hpp"
#include "sync/pulled_shares_internal.hpp"
#include "sync/unconfirmed_changes_internal.hpp"

namespace orbel::storage {

namespace {

StorageResult<bool> conflict_recorded(Connection& conn, std::string_view remote_id) {
  return ORBEL_TRY_AS(conn.query_one("SELECT EXISTS(SELECT 1 FROM sync_conflicts WHERE "
                                     "remote_change_id=?1)",
                                     {remote_id}, [](const Row& row) { return row.column_bool(0); }),
                      StorageError);
}

struct AppliedRow {
  std::string change_id;
  std::string payload_json;
  bool restores = false;
  std::optional<std::int64_t> server_seq;  // its receipt's
  bool unordered = false;                  // still local or staged, without a receipt
  bool deletes = false;                    // sets the document's status to deleted
  bool carries_text = false;               // writes a block or the title
  std::int64_t base_revision = 0;
  std::int64_t applied_revision = 0;
  std::string origin;  // the device that made it, as `Origins::of` names it
};

// Who made a change, named alike for every change of one device: its receipt's source device
// when it has one (a change pulled back names this device by its sync id), else the device id it
// was made with; this device is "" under either name.
class Origins {
 public:
  static StorageResult<Origins> read(Connection& conn) {
    Origins out;
    out.local_ = ORBEL_TRY_AS(conn.query_optional("SELECT id FROM devices WHERE is_default=1", {},
                                                  [](const Row& row) { return row.column_text(0); }),
                              StorageError)
                     .value_or(std::string());
    out.own_sync_ = ORBEL_TRY_AS(
        conn.query_optional(
            "SELECT r.source_device_id FROM sync_receipts r WHERE r.change_id IN (SELECT "
            "change_id FROM changesets WHERE device_id=?1 UNION ALL SELECT remote_change_id FROM "
            "sync_conflicts WHERE json_extract(remote_payload_json,'$.deviceId')=?1) LIMIT 1",
            {out.local_}, [](const Row& row) { return row.column_text(0); }),
        StorageError)
                        .value_or(std::string());
    return out;
  }

  std::string of(std::optional<std::string> receipt_source, std::string device_id) const {
    std::string id = receipt_source ? std::move(*receipt_source) : std::move(device_id);
    if (id == local_ || (!own_sync_.empty() && id == own_sync_)) return {};
    return id;
  }

 private:
  std::string local_;
  std::string own_sync_;
};

// The changes of a deleted document that the device which deleted it had not seen. Its deletion
// applied because its base revision matched, but a revision counts changes, it does not name
// them: when an earlier change of that device to the document was kept as a copy instead, the
// device counted that change where the document holds changes of other devices, and its deletion
// met content it never saw. Those changes, from the revision that earlier change was made on up
// to the deletion, are each kept as the copy of that change, as every device decides alike from
// the history they share. (It may keep a change that device did see, once it had met the copy;
// a copy too many loses nothing.)
StorageResult<std::vector<const AppliedRow*>> unseen_by_deletion(
    Connection& conn, const std::string& document_id, const std::vector<AppliedRow>& rows,
    const Origins& origins) {
  std::vector<const AppliedRow*> unseen;
  auto deletion = std::find_if(rows.rbegin(), rows.rend(),
                               [](const AppliedRow& row) { return row.deletes; });
  if (deletion == rows.rend()) return unseen;
  struct Copied {
    std::optional<std::string> receipt_source;
    std::string device_id;
    std::int64_t base_revision = 0;
  };
  auto copied = ORBEL_TRY_AS(
      conn.query_all(
          "SELECT (SELECT r.source_device_id FROM sync_receipts r WHERE "
          "r.change_id=s.remote_change_id),json_extract(s.remote_payload_json,'$.deviceId'),"
          "json_extract(s.remote_payload_json,'$.baseRevision') FROM sync_conflicts s WHERE "
          "json_extract(s.remote_payload_json,'$.documentId')=?1 AND "
          "json_type(s.remote_payload_json,'$.operations')='array' AND s.reason<>?2",
          {document_id, kRemotePurgeConflictReason},
          [](const Row& row) -> std::expected<Copied, SqliteError> {
            Copied out;
            out.receipt_source = ORBEL_TRY(row.column_optional_text(0));
            out.device_id = ORBEL_TRY(row.column_text(1));
            out.base_revision = ORBEL_TRY(row.column_i64(2));
            return out;
          }),
      StorageError);
  std::optional<std::int64_t> diverged_at;
  for (Copied& row : copied) {
    if (row.base_revision >= deletion->base_revision) continue;  // made after the deletion
    if (origins.of(std::move(row.receipt_source), std::move(row.device_id)) != deletion->origin) {
      continue;
    }
    if (!diverged_at || row.base_revision < *diverged_at) diverged_at = row.base_revision;
  }
  if (!diverged_at) return unseen;
  for (const AppliedRow& row : rows) {
    if (row.applied_revision > *diverged_at &&
        row.applied_revision < deletion->applied_revision && row.carries_text &&
        row.origin != deletion->origin) {
      unseen.push_back(&row);
    }
  }
  return unseen;
}

// What the purge would take from this device that its peers also hold: a document live here at
// the purge's place in the service's order. When it was restored from the deleted state, its
// last restore and the changes after it are what the purging device never saw (it purged the
// deleted document): each is kept as the copy of that change, which the purging device makes
// too when it pulls them. A live document never restored here is kept whole. A deleted one
// keeps the changes its deletion never saw (`unseen_by_deletion`). A copy recorded by an
// earlier application stays the one.
// Change sets a snapshot of this device carried (synced without a receipt) are not changes to
// its peers, which hold the snapshot. A change of this device the service has not ordered yet
// and that was not taken back is kept as a pending copy, settled when the change comes back
// with the sequence its peers write; its entry stays staged so that it does come back.
// Without a server sequence the purge is this device's own, redone after a change ordered
// ahead of it: a copy it leaves is pending until the purge comes back in a pull.
StorageStatus keep_local_content(Connection& conn, const PurgeDocument& purge,
                                 const core::Document& local, const std::string& payload,
                                 std::optional<std::int64_t> server_seq,
                                 const core::Clock& clock) {
  const bool deleted = local.status == core::DocumentStatus::Deleted;
  if (!deleted) {
    if (server_seq) {
      if (ORBEL_TRY(find_resolved_sync_conflict(conn, purge.purge_id, *server_seq, payload))) {
        return {};
      }
    } else if (ORBEL_TRY(conflict_recorded(conn, purge.purge_id))) {
      return {};
    }
  }
  struct Read {
    AppliedRow row;
    std::optional<std::string> receipt_source;
    std::string device_id;
  };
  auto read = ORBEL_TRY_AS(
      conn.query_all(
          "SELECT c.change_id,c.payload_json,EXISTS(SELECT 1 FROM json_each(c.operations_json) o "
          "WHERE json_extract(o.value,'$.operation')='set_document_status' AND "
          "json_extract(o.value,'$.expected_status')='deleted'),r.server_seq,"
          "r.server_seq IS NULL AND (c.sync_status='local' OR EXISTS(SELECT 1 FROM sync_outbox o "
          "WHERE o.object_kind='changeset' AND o.object_id=c.change_id)),"
          "EXISTS(SELECT 1 FROM json_each(c.operations_json) o WHERE "
          "json_extract(o.value,'$.operation')='set_document_status' AND "
          "json_extract(o.value,'$.status')='deleted'),"
          "EXISTS(SELECT 1 FROM json_each(c.operations_json) o WHERE "
          "json_extract(o.value,'$.operation') IN ('replace_block','insert_block',"
          "'rename_document')),c.base_revision,c.applied_revision,r.source_device_id,c.device_id "
          "FROM changesets c LEFT JOIN sync_receipts r ON r.change_id=c.change_id "
          "WHERE c.document_id=?1 AND (r.server_seq IS NOT NULL OR c.sync_status='local' OR "
          "EXISTS(SELECT 1 FROM sync_outbox o WHERE o.object_kind='changeset' AND "
          "o.object_id=c.change_id)) ORDER BY c.applied_revision",
          {local.id},
          [](const Row& row) -> std::expected<Read, SqliteError> {
            Read out;
            out.row.change_id = ORBEL_TRY(row.column_text(0));
            out.row.payload_json = ORBEL_TRY(row.column_text(1));
            out.row.restores = ORBEL_TRY(row.column_bool(2));
            out.row.server_seq = ORBEL_TRY(row.column_optional_i64(3));
            out.row.unordered = ORBEL_TRY(row.column_bool(4));
            out.row.deletes = ORBEL_TRY(row.column_bool(5));
            out.row.carries_text = ORBEL_TRY(row.column_bool(6));
            out.row.base_revision = ORBEL_TRY(row.column_i64(7));
            out.row.applied_revision = ORBEL_TRY(row.column_i64(8));
            out.receipt_source = ORBEL_TRY(row.column_optional_text(9));
            out.device_id = ORBEL_TRY(row.column_text(10));
            return out;
          }),
      StorageError);
  std::vector<AppliedRow> rows;
  rows.reserve(read.size());
  std::vector<const AppliedRow*> kept;
  if (deleted) {
    const Origins origins = ORBEL_TRY(Origins::read(conn));
    for (Read& item : read) {
      item.row.origin = origins.of(std::move(item.receipt_source), std::move(item.device_id));
      rows.push_back(std::move(item.row));
    }
    kept = ORBEL_TRY(unseen_by_deletion(conn, local.id, rows, origins));
  } else {
    for (Read& item : read) rows.push_back(std::move(item.row));
    auto last_restore = std::find_if(rows.rbegin(), rows.rend(),
                                     [](const AppliedRow& row) { return row.restores; });
    if (last_restore == rows.rend()) {
      ORBEL_TRY(record_purge_conflict_copy(conn, purge, local, payload, server_seq, clock));
      return {};
    }
    for (auto row = std::prev(last_restore.base()); row != rows.end(); ++row) {
      kept.push_back(&*row);
    }
  }
  if (std::any_of(kept.begin(), kept.end(), [](const AppliedRow* row) { return row->unordered; })) {
    ORBEL_TRY(stage_document_change_sets(conn, local.id, clock.now()));
  }
  for (const AppliedRow* row : kept) {
    if (!server_seq) {
      // Redone: a copy left by an earlier redo stays (it is taken down with the purge).
      if (ORBEL_TRY(conflict_recorded(conn, row->change_id))) continue;
    } else if (row->server_seq && ORBEL_TRY(find_resolved_sync_conflict(conn, row->change_id,
                                                                        *row->server_seq,
                                                                        row->payload_json))) {
      continue;
    }
    auto change = ORBEL_TRY_AS(core::deserialize_change_set(row->payload_json), StorageError);
    // This device's own purge redone: each copy stays pending until the purge is back, since a
    // change ordered ahead of the purge and not met yet may still change what it keeps.
    ORBEL_TRY(record_change_set_conflict_copy_of_purged(
        conn, change, row->payload_json, server_seq ? row->server_seq : std::nullopt, clock));
    if (row->unordered) {
      // Off the document, so that the purge's row removal leaves its outbox entry.
      ORBEL_TRY_AS(conn.execute("UPDATE changesets SET undoes_change_id=NULL WHERE "
                                "undoes_change_id=?1",
                                {row->change_id}),
                   StorageError);
      ORBEL_TRY_AS(conn.execute("DELETE FROM changesets WHERE change_id=?1", {row->change_id}),
                   StorageError);
    }
  }
  return {};
}

// This device's purge of the document, back in a pull at `server_seq`: every change ordered
// ahead of it has been met, so the pending copy it left settles as its peers write it, what the
// purge keeps of the kept rows is kept as its peers keep it, and the kept rows go.
StorageStatus settle_own_purge(Connection& conn, const PurgeDocument& purge,
                               const std::string& payload, std::int64_t server_seq,
                               const core::Clock& clock) {
  ORBEL_TRY(settle_own_change_conflict(conn, purge.purge_id, server_seq, payload, purge.purged_at));
  // The copies it left of changes ordered ahead of it (all pulled by now, so none of them is a
  // change of this device still to come back and settle its own row), as their peers made them
  // at the purge.
  ORBEL_TRY_AS(conn.execute("UPDATE sync_conflicts SET status='resolved_copy',"
                            "resolved_at=created_at WHERE status='pending' AND reason=?2 AND "
                            "json_extract(remote_payload_json,'$.documentId')=?1 AND "
                            "remote_server_seq<?3 AND remote_server_seq=(SELECT r.server_seq "
                            "FROM sync_receipts r WHERE r.change_id=remote_change_id)",
                            {purge.document_id, kRemotePurgeConflictReason, server_seq}),
               StorageError);
  // The document as it stood at the purge's place, kept since: what the purge keeps of it is
  // kept here too, as on every peer that meets the purge (a purge made here of a document
  // deleted elsewhere over changes the deleting device never saw keeps their copies there).
  if (!ORBEL_TRY(detail::kept_purge_of(conn, purge.document_id))) return {};
  ORBEL_TRY(detail::bring_back_purged_document_rows(conn, purge.document_id));
  if (auto local = ORBEL_TRY(load_document(conn, purge.document_id))) {
    ORBEL_TRY(keep_local_content(conn, purge, *local, payload, server_seq, clock));
  }
  return delete_document_rows_keeping_share_state(conn, purge.document_id);
}

}  // namespace

namespace detail {

StorageStatus redo_own_purge(Connection& conn, const PurgeDocument& purge,
                             const core::Clock& clock) {
  auto local = ORBEL_TRY(load_document(conn, purge.document_id));
  if (!local) return {};
  const std::string payload = write_purge_document_json(purge);
  ORBEL_TRY(keep_local_content(conn, purge, *local, payload, std::nullopt, clock));
  ORBEL_TRY(keep_purged_document_rows(conn, purge.document_id, payload));
  return delete_document_rows_keeping_outbox(conn, purge.document_id);
}

}  // namespace detail

StorageStatus apply_pulled_purge(DocumentRepository& repository, const PurgeDocument& purge,
                                 std::int64_t server_seq, std::string_view source_device_id) {
  ORBEL_TRY(validate_purge_document(purge));
  if (core::is_blank(source_device_id)) {
    return std::unexpected(StorageError::empty_id("sync source device"));
  }
  if (server_seq <= 0) return std::unexpected(StorageError::invalid_data("invalid purge receipt"));
  const std::string payload = write_purge_document_json(purge);
  const std::string purged_at = core::format_rfc3339_millis(purge.purged_at);
  const core::Clock& clock = repository.clock();
  const std::string& workspace_id = repository.default_workspace_id();

  return run_write_transaction(repository.connection(), [&](Connection& conn) -> StorageStatus {
    const core::Timestamp now = clock.now();
    ORBEL_TRY(ensure_synced_device(conn, source_device_id, now));
    ORBEL_TRY(sync_receipt_exists(conn, purge.purge_id, server_seq, source_device_id));
    // This device's own purge, back in a pull (with its receipt or without): nothing is taken
    // back for it, and what it kept goes.
    const bool own = ORBEL_TRY_AS(
        conn.query_one("SELECT EXISTS(SELECT 1 FROM purged_documents WHERE document_id=?1 AND "
                       "purge_id=?2)",
                       {purge.document_id, purge.purge_id},
                       [](const Row& row) { return row.column_bool(0); }),
        StorageError);
    if (own) ORBEL_TRY(settle_own_purge(conn, purge, payload, server_seq, clock));
    // This device's changes the service orders after the purge are taken back first and met
    // after it, as its peers will meet them.
    const auto taken =
        ORBEL_TRY(detail::take_back_unconfirmed_changes(conn, purge.document_id, server_seq, clock));
    if (auto local = ORBEL_TRY(load_document(conn, purge.document_id))) {
      ORBEL_TRY(keep_local_content(conn, purge, *local, payload, server_seq, clock));
      ORBEL_TRY(detail::queue_share_revoke_of_removed_document(repository, local->id,
                                                               local->workspace_id));
    }
    ORBEL_TRY(delete_document_rows_keeping_share_state(conn, purge.document_id));
    ORBEL_TRY_AS(
        conn.execute(
            "INSERT INTO purged_documents (document_id,workspace_id,purge_id,purged_at,"
            "server_seq,sync_status) VALUES(?1,?2,?3,?4,?5,'synced') ON CONFLICT(document_id) "
            "DO UPDATE SET server_seq=MAX(COALESCE(purged_documents.server_seq,0),"
            "excluded.server_seq),sync_status='synced'",
            {purge.document_id, workspace_id, purge.purge_id, purged_at, server_seq}),
        StorageError);
    ORBEL_TRY_AS(conn.execute("DELETE FROM sync_outbox WHERE object_kind='tombstone' AND "
                              "json_extract(payload_json,'$.documentId')=?1",
                              {purge.document_id}),
                 StorageError);
    ORBEL_TRY(detail::replay_unconfirmed_changes(conn, taken, clock));
    ORBEL_TRY(insert_sync_receipt(conn, purge.purge_id, server_seq, source_device_id, now));
    return advance_last_pulled_server_seq(conn, server_seq, now);
  });
}

}  // namespace orbel::storage
