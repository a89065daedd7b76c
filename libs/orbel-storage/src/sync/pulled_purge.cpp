// Pulled purges: the document's rows removed, a copy kept where this device still holds
// content of its own, the share revoke queued.

#include "orbel/storage/sync/pulled_purge.hpp"

#include <string>

#include "orbel/core/base/text.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sync/conflict_copies.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/sync/sync_records.hpp"
#include "sync/pulled_shares_internal.hpp"

namespace orbel::storage {

namespace {

StorageResult<bool> has_unpushed_changes(Connection& conn, std::string_view document_id) {
  return ORBEL_TRY_AS(
      conn.query_one("SELECT EXISTS(SELECT 1 FROM changesets WHERE document_id=?1 AND "
                     "sync_status='local')",
                     {document_id}, [](const Row& row) { return row.column_bool(0); }),
      StorageError);
}

// Keeps what the purge would take from this device: a copy of a document that is live here or
// carries changes not pushed yet. A copy recorded by an earlier application stays the one.
StorageStatus keep_local_content(Connection& conn, const PurgeDocument& purge,
                                 const core::Document& local, const std::string& payload,
                                 std::int64_t server_seq, const core::Clock& clock) {
  const bool live = local.status != core::DocumentStatus::Deleted;
  if (!live && !ORBEL_TRY(has_unpushed_changes(conn, local.id))) return {};
  if (ORBEL_TRY(find_resolved_sync_conflict(conn, purge.purge_id, server_seq, payload))) return {};
  ORBEL_TRY(record_purge_conflict_copy(conn, purge, local, payload, server_seq, clock));
  return {};
}

}  // namespace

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
    ORBEL_TRY(insert_sync_receipt(conn, purge.purge_id, server_seq, source_device_id, now));
    return advance_last_pulled_server_seq(conn, server_seq, now);
  });
}

}  // namespace orbel::storage
