// Pulled change sets and document snapshots: one transaction per object, with its receipt and
// the pull cursor; conflicts kept as copies.

#include "orbel/storage/sync/pulled_changes.hpp"

#include <string>
#include <utility>
#include <variant>

#include "documents/document_rows_internal.hpp"
#include "documents/kept_purges_internal.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/documents/inbox.hpp"
#include "orbel/storage/documents/notebooks.hpp"
#include "orbel/storage/documents/shares.hpp"
#include "orbel/storage/sync/conflict_copies.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/sync/sync_records.hpp"
#include "sync/pulled_shares_internal.hpp"
#include "sync/unconfirmed_changes_internal.hpp"

namespace orbel::storage {

namespace {

StorageError invalid(std::string_view message) {
  return StorageError::invalid_data(std::string(message));
}

StorageStatus execute(Connection& conn, std::string_view sql, std::initializer_list<Param> params) {
  ORBEL_TRY_AS(conn.execute(sql, params), StorageError);
  return {};
}

// The receipt and the cursor, the last two writes of every pulled object.
StorageStatus settle(Connection& conn, std::string_view object_id, std::int64_t server_seq,
                     std::string_view source_device_id, core::Timestamp now) {
  ORBEL_TRY(insert_sync_receipt(conn, object_id, server_seq, source_device_id, now));
  return advance_last_pulled_server_seq(conn, server_seq, now);
}

StorageStatus mark_change_synced(Connection& conn, const std::string& change_id) {
  ORBEL_TRY(
      execute(conn, "UPDATE changesets SET sync_status='synced' WHERE change_id=?1", {change_id}));
  return execute(conn, "DELETE FROM sync_outbox WHERE object_kind='changeset' AND object_id=?1",
                 {change_id});
}

bool deletes_document(const core::ChangeSet& change_set) {
  for (const core::PatchOperation& operation : change_set.operations) {
    const auto* status = std::get_if<core::SetDocumentStatus>(&operation);
    if (status != nullptr && status->status == core::DocumentStatus::Deleted) return true;
  }
  return false;
}

bool same_pulled_change(const core::ChangeSet& stored, const core::ChangeSet& pulled) {
  return stored.id == pulled.id && stored.workspace_id == pulled.workspace_id &&
         stored.document_id == pulled.document_id && stored.device_id == pulled.device_id &&
         stored.base_revision == pulled.base_revision && stored.actor == pulled.actor &&
         stored.task_id == pulled.task_id && stored.undoes_change_id == pulled.undoes_change_id &&
         stored.operations.size() == pulled.operations.size() &&
         core::patch_operations_eq(stored.operations, pulled.operations) &&
         stored.created_at == pulled.created_at;
}

// The change as this database already stores it (pushed from here and pulled back, or applied
// by an earlier pull), or none.
StorageResult<std::optional<CommittedChange>> load_stored_pulled_change_set(
    Connection& conn, const core::ChangeSet& pulled) {
  struct StoredRow {
    std::string payload_json;
    std::string inverse_json;
  };
  auto row = ORBEL_TRY_AS(
      conn.query_optional(
          "SELECT payload_json,inverse_operations_json FROM changesets WHERE change_id=?1",
          {pulled.id},
          [](const Row& r) -> std::expected<StoredRow, SqliteError> {
            StoredRow out;
            out.payload_json = ORBEL_TRY(r.column_text(0));
            out.inverse_json = ORBEL_TRY(r.column_text(1));
            return out;
          }),
      StorageError);
  if (!row) return std::optional<CommittedChange>();
  auto stored = ORBEL_TRY_AS(core::deserialize_change_set(row->payload_json), StorageError);
  // Each device stores a change under its own workspace; the pushing device is the pulled one.
  stored.workspace_id = pulled.workspace_id;
  stored.device_id = pulled.device_id;
  if (!same_pulled_change(stored, pulled)) {
    return std::unexpected(StorageError::change_id_collision(pulled.id));
  }
  auto document = ORBEL_TRY(load_document(conn, pulled.document_id));
  if (!document) {
    return std::unexpected(
        StorageError::not_found("pulled ChangeSet document", pulled.document_id));
  }
  auto inverse = ORBEL_TRY_AS(core::deserialize_patch_operations(row->inverse_json), StorageError);
  return std::optional<CommittedChange>(
      CommittedChange{std::move(*document), pulled, std::move(inverse), true});
}

StorageResult<bool> document_purged_here(Connection& conn, std::string_view document_id) {
  return ORBEL_TRY_AS(conn.query_one("SELECT EXISTS(SELECT 1 FROM purged_documents WHERE "
                                     "document_id=?1)",
                                     {document_id}, [](const Row& row) { return row.column_bool(0); }),
                      StorageError);
}

StorageResult<bool> in_outbox(Connection& conn, std::string_view change_id) {
  return ORBEL_TRY_AS(conn.query_one("SELECT EXISTS(SELECT 1 FROM sync_outbox WHERE "
                                     "object_kind='changeset' AND object_id=?1)",
                                     {change_id}, [](const Row& row) { return row.column_bool(0); }),
                      StorageError);
}

// When `snapshot` is this device's own, still staged: its entry leaves the outbox and the
// document counts as synced, as a push receipt would leave them. Matched by the snapshot id the
// entry carries, which this device drew (the device id in it is the local one, sent under the
// sync device id), so a peer's snapshot of the same document is never taken for ours.
StorageResult<bool> settle_own_snapshot(Connection& conn, const DocumentSnapshot& snapshot) {
  const std::int64_t removed = ORBEL_TRY_AS(
      conn.execute("DELETE FROM sync_outbox WHERE object_kind='snapshot' AND object_id=?1 AND "
                   "json_extract(payload_json,'$.snapshot.snapshotId')=?2",
                   {snapshot.document_id, snapshot.snapshot_id}),
      StorageError);
  if (removed == 0) return false;
  ORBEL_TRY(execute(conn, "UPDATE documents SET sync_status='synced' WHERE id=?1",
                    {snapshot.document_id}));
  return true;
}

// Runs `apply` under a savepoint; its failure is rolled back to the savepoint and answered as
// the error, or as the rollback's own failure when that fails too.
template <class Apply>
auto under_savepoint(Connection& conn, Apply&& apply)
    -> StorageResult<typename std::invoke_result_t<Apply&>::value_type> {
  auto savepoint = ORBEL_TRY_AS(conn.savepoint(), StorageError);
  auto result = apply();
  if (result) {
    ORBEL_TRY_AS(savepoint.release(), StorageError);
    return result;
  }
  ORBEL_TRY_AS(savepoint.rollback(), StorageError);
  return result;
}

// A failure that the object survives as a conflict copy: one of the conflict kinds, and the
// transaction still open (SQLite ends it by itself on some failures, and a copy written after
// that would be committed piecemeal).
bool keeps_as_conflict(const Connection& conn, const StorageError& error) {
  return is_pulled_conflict_error(error) && conn.in_transaction();
}

}  // namespace

bool notebook_unavailable(const StorageError& error) {
  return error.kind == StorageError::Kind::NotFound ||
         error.kind == StorageError::Kind::InvalidData;
}

bool is_pulled_conflict_error(const StorageError& error) {
  switch (error.kind) {
    case StorageError::Kind::NotFound:
    case StorageError::Kind::AlreadyExists:
    case StorageError::Kind::RevisionConflict:
    case StorageError::Kind::InvalidData:
    case StorageError::Kind::Domain:
    // A pulled undo whose target is not this device's latest change (the histories differ
    // after a conflict): refusing it would stop every later pull.
    case StorageError::Kind::NotLatestChange:
    case StorageError::Kind::NothingToUndo:
      return true;
    case StorageError::Kind::Sqlite:
      return error.sqlite.is_constraint();
    default:
      return false;
  }
}

StorageResult<std::optional<std::int64_t>> find_sync_receipt_server_seq(
    DocumentRepository& repository, std::string_view object_id) {
  if (core::is_blank(object_id)) return std::unexpected(StorageError::empty_id("sync object"));
  return ORBEL_TRY_AS(repository.connection().query_optional(
                          "SELECT server_seq FROM sync_receipts WHERE change_id=?1", {object_id},
                          [](const Row& row) { return row.column_i64(0); }),
                      StorageError);
}

StorageResult<bool> is_document_purged(DocumentRepository& repository,
                                       std::string_view document_id) {
  if (core::is_blank(document_id)) return std::unexpected(StorageError::empty_id("document"));
  return ORBEL_TRY_AS(repository.connection().query_one(
                          "SELECT EXISTS(SELECT 1 FROM purged_documents WHERE document_id=?1)",
                          {document_id}, [](const Row& row) { return row.column_bool(0); }),
                      StorageError);
}

StorageStatus record_pulled_receipt(DocumentRepository& repository, std::string_view object_id,
                                    std::int64_t server_seq, std::string_view source_device_id) {
  if (core::is_blank(object_id)) return std::unexpected(StorageError::empty_id("sync object"));
  if (core::is_blank(source_device_id)) {
    return std::unexpected(StorageError::empty_id("sync source device"));
  }
  if (server_seq < 1) return std::unexpected(invalid("invalid sync receipt"));
  const core::Clock& clock = repository.clock();
  return run_write_transaction(repository.connection(), [&](Connection& conn) -> StorageStatus {
    return settle(conn, object_id, server_seq, source_device_id, clock.now());
  });
}

StorageResult<CommittedChange> apply_pulled_change_set(DocumentRepository& repository,
                                                       core::ChangeSet change_set,
                                                       std::int64_t server_seq,
                                                       std::string_view source_device_id) {
  if (server_seq <= 0 || core::is_blank(source_device_id) ||
      source_device_id != change_set.device_id) {
    return std::unexpected(invalid("pulled ChangeSet metadata is invalid"));
  }
  change_set.workspace_id = repository.default_workspace_id();
  std::string payload;
  core::serialize_change_set(payload, change_set);
  const core::Clock& clock = repository.clock();
  // The document as this change leaves it, kept for the next one as a local commit keeps it.
  std::optional<detail::LoadedDocument> after;

  auto outcome = run_write_transaction(
      repository.connection(), [&](Connection& conn) -> StorageResult<CommittedChange> {
        after.reset();
        const core::Timestamp now = clock.now();
        ORBEL_TRY(ensure_synced_device(conn, source_device_id, now));
        const bool received =
            ORBEL_TRY(sync_receipt_exists(conn, change_set.id, server_seq, source_device_id));

        // A change of this device that came back after a change it could not follow: the
        // copy it made then is the one its peers make now.
        if (auto copy = ORBEL_TRY(settle_own_change_conflict(conn, change_set.id, server_seq,
                                                              payload, change_set.created_at))) {
          ORBEL_TRY(settle(conn, change_set.id, server_seq, source_device_id, now));
          return CommittedChange{std::move(*copy), change_set, {}, true};
        }
        if (auto copy =
                ORBEL_TRY(find_resolved_sync_conflict(conn, change_set.id, server_seq, payload))) {
          ORBEL_TRY(settle(conn, change_set.id, server_seq, source_device_id, now));
          return CommittedChange{std::move(*copy), change_set, {}, true};
        }
        // A change of a document purged here: this device's own (pushed before the purge came
        // back) and a bare deletion are done; any other change is kept as its copy below, as
        // on every device, since the document is gone everywhere. Until this device's purge
        // comes back, another device's change meets the document as its peers hold it (below:
        // the rows are kept, and brought back).
        if (ORBEL_TRY(document_purged_here(conn, change_set.document_id)) &&
            (received || ORBEL_TRY(in_outbox(conn, change_set.id)) ||
             (detail::only_deletes(change_set) &&
              !ORBEL_TRY(detail::kept_purge_of(conn, change_set.document_id))))) {
          ORBEL_TRY(execute(conn,
                            "DELETE FROM sync_outbox WHERE object_kind='changeset' AND "
                            "object_id=?1",
                            {change_set.id}));
          ORBEL_TRY(settle(conn, change_set.id, server_seq, source_device_id, now));
          core::Document gone;
          gone.id = change_set.document_id;
          return CommittedChange{std::move(gone), change_set, {}, true};
        }
        if (auto stored = ORBEL_TRY(load_stored_pulled_change_set(conn, change_set))) {
          ORBEL_TRY(mark_change_synced(conn, change_set.id));
          ORBEL_TRY(settle(conn, change_set.id, server_seq, source_device_id, now));
          return std::move(*stored);
        }
        if (received) {
          return std::unexpected(
              invalid("sync receipt exists without its pulled ChangeSet projection"));
        }

        // The service ordered this change before this device's own unordered ones: the
        // document goes back to what every peer holds here, and they follow it as on a peer.
        const bool kept_here =
            ORBEL_TRY(detail::cached_document(repository, change_set.document_id)) != nullptr;
        const auto own = ORBEL_TRY(detail::take_back_unconfirmed_changes(
            conn, change_set.document_id, server_seq, clock, kept_here));
        // The repository's copy of the document, while nothing has changed since it was kept
        // (a take-back that wrote anything leaves it stale), stands for reading it again. The
        // document as stored is kept for the next change unless own changes are met after it.
        std::optional<detail::LoadedDocument> kept;
        if (auto* cached = ORBEL_TRY(detail::cached_document(repository, change_set.document_id))) {
          kept = std::move(*cached);
          repository.document_cache().entry.reset();
        }
        auto applied = under_savepoint(conn, [&]() -> StorageResult<CommittedChange> {
          return detail::store_pulled_change_set_over(conn, change_set, std::move(kept), clock,
                                                      own.empty() ? &after : nullptr);
        });
        if (!applied) {
          after.reset();
          if (!keeps_as_conflict(conn, applied.error())) {
            return std::unexpected(std::move(applied).error());
          }
          auto copy = ORBEL_TRY(record_change_set_conflict_copy(
              conn, change_set, payload, server_seq, storage_error_code(applied.error()), clock));
          ORBEL_TRY(insert_sync_receipt(conn, change_set.id, server_seq, source_device_id, now));
          ORBEL_TRY(detail::replay_unconfirmed_changes(conn, own, clock));
          ORBEL_TRY(advance_last_pulled_server_seq(conn, server_seq, now));
          return CommittedChange{std::move(copy), change_set, {}, false};
        }
        // Received before the own changes are met again: a purge of this device redone among
        // them meets the change as ordered, as its peers do.
        ORBEL_TRY(mark_change_synced(conn, change_set.id));
        ORBEL_TRY(insert_sync_receipt(conn, change_set.id, server_seq, source_device_id, now));
        ORBEL_TRY(detail::replay_unconfirmed_changes(conn, own, clock));
        // Only a deletion that took effect here revokes: the share goes at the service through
        // the share recovery, which alone may mark the local row revoked.
        if (deletes_document(change_set)) {
          ORBEL_TRY(detail::queue_share_revoke_of_removed_document(
              repository, change_set.document_id, applied->document.workspace_id));
        }
        ORBEL_TRY(advance_last_pulled_server_seq(conn, server_seq, now));
        return std::move(*applied);
      });
  if (!outcome) {
    repository.document_cache().entry.reset();
    return outcome;
  }
  // The change is committed; a failure to keep the copy only loses it.
  if (after) (void)detail::keep_document(repository, std::move(*after));
  return outcome;
}

StorageResult<core::Document> apply_pulled_document_snapshot(DocumentRepository& repository,
                                                             PulledDocumentSnapshot pulled,
                                                             std::int64_t server_seq,
                                                             std::string_view source_device_id) {
  if (server_seq <= 0 || core::is_blank(source_device_id) ||
      source_device_id != pulled.snapshot.device_id) {
    return std::unexpected(invalid("pulled document snapshot metadata is invalid"));
  }
  ORBEL_TRY(validate_document_snapshot(pulled.snapshot));
  const std::string& workspace_id = repository.default_workspace_id();
  core::Document& document = pulled.snapshot.document;
  document.workspace_id = workspace_id;
  const std::string& snapshot_id = pulled.snapshot.snapshot_id;
  const core::Clock& clock = repository.clock();

  auto applied = run_write_transaction(
      repository.connection(), [&](Connection& conn) -> StorageResult<core::Document> {
        const core::Timestamp now = clock.now();
        // A notebook this workspace cannot hold leaves the document outside any notebook. A
        // failure to read it is not such an answer: dropping the notebook then would keep the
        // document out of it for good, so it fails the object for the next round. The rule
        // gives the same answer on every attempt, so the record may keep its outcome.
        if (document.notebook_id) {
          auto available = load_workspace_notebook(conn, workspace_id, *document.notebook_id);
          if (!available) {
            if (!notebook_unavailable(available.error())) {
              return std::unexpected(std::move(available).error());
            }
            document.notebook_id.reset();
          }
        }
        const std::string payload = write_pulled_document_snapshot_json(pulled);
        ORBEL_TRY(ensure_synced_device(conn, source_device_id, now));
        const bool received =
            ORBEL_TRY(sync_receipt_exists(conn, snapshot_id, server_seq, source_device_id));
        if (auto copy =
                ORBEL_TRY(find_resolved_sync_conflict(conn, snapshot_id, server_seq, payload))) {
          ORBEL_TRY(settle(conn, snapshot_id, server_seq, source_device_id, now));
          return std::move(*copy);
        }
        auto local = ORBEL_TRY(load_document(conn, pulled.snapshot.document_id));
        // This device's own snapshot, stored by the service before its receipt was recorded
        // here: the pull confirms it as the receipt would have. The document may have been
        // edited since; those changes stand behind it in the outbox as usual.
        if (!received && local && ORBEL_TRY(settle_own_snapshot(conn, pulled.snapshot))) {
          ORBEL_TRY(settle(conn, snapshot_id, server_seq, source_device_id, now));
          return std::move(*local);
        }
        if (received) {
          if (!local) {
            return std::unexpected(invalid(kSyncReceiptWithoutSnapshot));
          }
          ORBEL_TRY(advance_last_pulled_server_seq(conn, server_seq, now));
          return std::move(*local);
        }
        if (local && document_eq(*local, document)) {
          if (pulled.is_inbox) {
            ORBEL_TRY(retire_previous_quick_capture_target(conn, workspace_id, document.id));
            const std::int64_t changed = ORBEL_TRY_AS(
                conn.execute("UPDATE documents SET is_inbox=1 WHERE id=?1 AND workspace_id=?2",
                             {document.id, workspace_id}),
                StorageError);
            if (changed != 1) {
              return std::unexpected(invalid("pulled Quick Capture target could not be installed"));
            }
          }
          ORBEL_TRY(settle(conn, snapshot_id, server_seq, source_device_id, now));
          return std::move(*local);
        }
        if (local) {
          auto copy = ORBEL_TRY(record_snapshot_conflict_copy(
              conn, pulled, payload, server_seq, "remote_snapshot_document_collision", clock));
          ORBEL_TRY(settle(conn, snapshot_id, server_seq, source_device_id, now));
          return copy;
        }
        auto installed = under_savepoint(conn, [&]() -> StorageStatus {
          return insert_pulled_snapshot_document(conn, pulled, workspace_id, clock);
        });
        if (!installed) {
          if (!keeps_as_conflict(conn, installed.error())) {
            return std::unexpected(std::move(installed).error());
          }
          auto copy = ORBEL_TRY(record_snapshot_conflict_copy(
              conn, pulled, payload, server_seq, storage_error_code(installed.error()), clock));
          ORBEL_TRY(settle(conn, snapshot_id, server_seq, source_device_id, now));
          return copy;
        }
        ORBEL_TRY(settle(conn, snapshot_id, server_seq, source_device_id, now));
        return document_clone(document);
      });
  // A pulled Inbox may have taken the role (the retired one perhaps deleted): the repository
  // names the Inbox the database now holds, so that the workspace never opens a stale one. The
  // change is committed; a failed read only leaves the name as it was until the next open.
  if (applied && pulled.is_inbox) {
    if (auto inbox = find_inbox_document_id(repository.connection(), workspace_id);
        inbox && *inbox) {
      repository.set_inbox_document_id(std::move(**inbox));
    }
  }
  return applied;
}

namespace detail {

StorageStatus queue_share_revoke_of_removed_document(DocumentRepository& repository,
                                                     std::string_view document_id,
                                                     std::string_view workspace_id) {
  const bool shared = ORBEL_TRY(document_has_share_state(repository.connection(), document_id));
  if (!shared) return {};
  auto pending = ORBEL_TRY(load_pending_share_operation(repository, document_id));
  if (pending && pending->kind == PendingShareOperationKind::Revoke) return {};
  // The recovery reads the service's share and rewrites the generation and operation id of a
  // revoke row before it calls the service, so these stand only for "some share of this
  // document"; they are the smallest values the journal's rules accept.
  return record_share_revoke_intent(repository, document_id, workspace_id, 1,
                                    core::new_uuid_v7_string());
}

}  // namespace detail

}  // namespace orbel::storage
