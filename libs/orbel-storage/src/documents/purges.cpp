/*
 * Permanently removes documents already marked deleted and queues a tombstone for each, so that
 * the removal reaches other devices. A batch runs in one write transaction that takes a single
 * instant and the next device sequence, purges the ids one after another, then writes the advanced
 * sequence back. Every outbox entry takes its number from that shared counter, so the staging
 * order is the sending order. The row-deleting functions share one list of statements and differ
 * in which of them they skip. The JSON record at the end gives the tombstone payload its shape.
 */
#include "orbel/storage/documents/purges.hpp"

#include <set>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/documents/shares.hpp"
#include "documents/kept_purges_internal.hpp"

namespace orbel::storage {
namespace {

// The order matters: the outbox statement finds its entries through changesets, and the
// source_versions statement through document_sources, so each must run while those rows still
// exist. Undo links are cleared before the change sets go, so none points at another during the
// delete. Each statement takes the document id as its only parameter. The skipping variants below
// recognise statements by their opening text, so rewording a statement can silently change what
// they keep.
constexpr std::string_view kDeleteDocumentRows[] = {
    "DELETE FROM sync_outbox WHERE (object_kind='snapshot' AND object_id=?1) OR "
    "(object_kind='changeset' AND object_id IN (SELECT change_id FROM changesets WHERE "
    "document_id=?1))",
    "DELETE FROM task_proposals WHERE document_id=?1",
    "DELETE FROM tasks WHERE primary_document_id=?1",
    "DELETE FROM task_scope_requests WHERE document_id=?1",
    "DELETE FROM source_versions WHERE target_document_id=?1 OR source_id IN (SELECT source_id "
    "FROM document_sources WHERE document_id=?1)",
    "DELETE FROM document_sources WHERE document_id=?1",
    "DELETE FROM document_shares WHERE document_id=?1",
    "DELETE FROM pending_share_revokes WHERE document_id=?1",
    "UPDATE changesets SET undoes_change_id=NULL WHERE document_id=?1",
    "DELETE FROM changesets WHERE document_id=?1",
    "DELETE FROM attachments WHERE document_id=?1",
    "DELETE FROM documents WHERE id=?1",
};

struct PurgeTarget {
  std::string workspace_id;
  std::string status_json;
  // Other devices may hold the document: it was synced, or its snapshot is staged, which may
  // have reached the service already (a lost receipt leaves the entry in place).
  bool known_elsewhere = false;
};

// A local change set not staged yet, copied into the outbox as staging would copy it.
struct UnstagedChange {
  std::string change_id;
  std::string workspace_id;
  std::string payload_json;
};

// Shared by change sets and tombstones. The instant ?7 fills both created_at and updated_at, and a
// new entry starts as 'pending'.
constexpr std::string_view kInsertOutboxEntry =
    "INSERT INTO sync_outbox (outbox_id,workspace_id,object_kind,object_id,device_sequence,"
    "payload_json,status,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,'pending',?7,?7)";

// Stages the document's unstaged local change sets (the deletion among them) in revision order
// ahead of its tombstone, so that other devices meet them in the order they were made here;
// entries staged earlier already hold smaller sequences.
StorageStatus stage_changes_before_purge(Connection& conn, const std::string& document_id,
                                         const std::string& now_text, std::int64_t& sequence) {
  // The rows are collected in full before the first insert, because the query tests sync_outbox,
  // the very table the loop below writes to. The NOT EXISTS test keeps a change set that already
  // has an entry from being staged a second time.
  auto changes = ORBEL_TRY_AS(
      conn.query_all(
          "SELECT c.change_id,c.workspace_id,c.payload_json FROM changesets c "
          "WHERE c.document_id=?1 AND c.sync_status='local' "
          "AND NOT EXISTS(SELECT 1 FROM sync_outbox o WHERE o.object_kind='changeset' "
          "AND o.object_id=c.change_id) ORDER BY c.applied_revision",
          {document_id},
          [](const Row& row) -> std::expected<UnstagedChange, SqliteError> {
            UnstagedChange change;
            change.change_id = ORBEL_TRY(row.column_text(0));
            change.workspace_id = ORBEL_TRY(row.column_text(1));
            change.payload_json = ORBEL_TRY(row.column_text(2));
            return change;
          }),
      StorageError);
  for (const UnstagedChange& change : changes) {
    ORBEL_TRY_AS(conn.execute(kInsertOutboxEntry,
                              {core::new_uuid_v7_string(), change.workspace_id, "changeset",
                               change.change_id, sequence, change.payload_json, now_text}),
                 StorageError);
    // The counter belongs to the whole batch. Starting at 12 with two unstaged changes, they take
    // 12 and 13, the tombstone takes 14 and the next document starts at 15.
    ++sequence;
  }
  return {};
}

// The instant of a batch: whole milliseconds, the precision of its stored text.
core::Timestamp batch_instant(const core::Clock& clock) {
  const core::Timestamp now = clock.now();
  // Integer division drops the part below a millisecond: 123'456'789 becomes 123, then
  // 123'000'000. The record's purgedAt and the formatted text in the tables thus name the same
  // instant.
  const std::uint32_t millis_nanos = now.subsec_nanos() / 1'000'000 * 1'000'000;
  auto truncated = core::Timestamp::from_unix(now.unix_seconds(), millis_nanos);
  return truncated ? *truncated : now;
}

StorageResult<PurgeDocument> purge_one(Connection& conn, const std::string& document_id,
                                       core::Timestamp now, const std::string& now_text,
                                       std::int64_t& sequence) {
  // Everything needed from the documents row is read here, before it is deleted: the workspace id
  // is used again for the purge row and the tombstone.
  auto target = ORBEL_TRY_AS(
      conn.query_optional(
          "SELECT d.workspace_id,d.status_json,d.sync_status='synced' OR EXISTS(SELECT 1 FROM "
          "sync_outbox o WHERE o.object_kind='snapshot' AND o.object_id=d.id) FROM documents d "
          "WHERE d.id=?1",
          {document_id},
          [](const Row& row) -> std::expected<PurgeTarget, SqliteError> {
            auto workspace = ORBEL_TRY(row.column_text(0));
            auto status = ORBEL_TRY(row.column_text(1));
            auto known = ORBEL_TRY(row.column_bool(2));
            return PurgeTarget{std::move(workspace), std::move(status), known};
          }),
      StorageError);
  if (!target) return std::unexpected(StorageError::not_found("document", document_id));
  auto status =
      ORBEL_TRY_AS(core::read_json<core::DocumentStatus>(target->status_json), StorageError);
  // Purging is the second step of a removal: a document in any other status is refused before
  // anything is written for it.
  if (status != core::DocumentStatus::Deleted) {
    return std::unexpected(StorageError::invalid_data(
        "document " + document_id + " is not eligible for permanent deletion"));
  }
  // The same rows the bootstrap lists as shared: what it shows as shared is never purged.
  auto shared = ORBEL_TRY(document_has_share_state(conn, document_id));
  if (shared) {
    return std::unexpected(StorageError::invalid_data(
        "document " + document_id + " must be unshared before permanent deletion"));
  }

  // One record ties the purge together: its purge id goes into purged_documents, the outbox entry
  // and the payload, and the record is also what the caller gets back.
  PurgeDocument record{1, core::new_uuid_v7_string(), document_id, now};
  if (target->known_elsewhere) {
    // What this device did to the document goes out before the purge of it; a device that
    // met the purge first would still hold the document live and keep a copy of it.
    ORBEL_TRY(stage_changes_before_purge(conn, document_id, now_text, sequence));
    // Until the purge comes back, a change ordered ahead of it must still meet the document.
    ORBEL_TRY(detail::keep_purged_document_rows(conn, document_id, core::to_json_string(record)));
    // The full delete would also remove the change set entries staged just above, so the outbox
    // statement has to be left out here.
    ORBEL_TRY(delete_document_rows_keeping_outbox(conn, document_id));
  } else {
    // Never pushed: nothing of it left this device, and nothing but the tombstone will.
    ORBEL_TRY(delete_document_rows(conn, document_id));
  }
  ORBEL_TRY_AS(
      conn.execute(
          "INSERT INTO purged_documents (document_id,workspace_id,purge_id,purged_at,sync_status) "
          "VALUES(?1,?2,?3,?4,'local')",
          {document_id, target->workspace_id, record.purge_id, now_text}),
      StorageError);
  // The tombstone takes its sequence after the changes staged for this document. Its object_id is
  // the purge id, not the document id.
  ORBEL_TRY_AS(conn.execute(kInsertOutboxEntry,
                            {core::new_uuid_v7_string(), target->workspace_id, "tombstone",
                             record.purge_id, sequence, core::to_json_string(record), now_text}),
               StorageError);
  ++sequence;
  return record;
}

}  // namespace

// Stops at the first failing statement and opens no transaction itself, so the caller's
// transaction has to cover the whole list. For an id without rows the statements match nothing and
// the call succeeds.
StorageStatus delete_document_rows(Connection& conn, std::string_view document_id) {
  for (std::string_view sql : kDeleteDocumentRows) {
    ORBEL_TRY_AS(conn.execute(sql, {document_id}), StorageError);
  }
  return {};
}

StorageStatus delete_document_rows_keeping_outbox(Connection& conn,
                                                  std::string_view document_id) {
  for (std::string_view sql : kDeleteDocumentRows) {
    // The trailing space makes the whole table name match, not just the start of a longer one.
    if (sql.starts_with("DELETE FROM sync_outbox ")) continue;
    ORBEL_TRY_AS(conn.execute(sql, {document_id}), StorageError);
  }
  return {};
}

StorageStatus delete_document_rows_keeping_share_state(Connection& conn,
                                                       std::string_view document_id) {
  for (std::string_view sql : kDeleteDocumentRows) {
    // Only the share rows and pending revokes survive. The documents row and the outbox entries
    // still go.
    if (sql.starts_with("DELETE FROM document_shares ") ||
        sql.starts_with("DELETE FROM pending_share_revokes ")) {
      continue;
    }
    ORBEL_TRY_AS(conn.execute(sql, {document_id}), StorageError);
  }
  return {};
}

// The records come back in the order of the ids given. The first id that fails ends the batch with
// its error.
StorageResult<std::vector<PurgeDocument>> purge_document_batch(
    DocumentRepository& repository, std::span<const std::string> document_ids) {
  const core::Clock& clock = repository.clock();
  if (document_ids.empty()) {
    return std::unexpected(StorageError::invalid_data("purge document batch must not be empty"));
  }
  return run_write_transaction(
      repository.connection(), [&](Connection& conn) -> StorageResult<std::vector<PurgeDocument>> {
        const core::Timestamp now = batch_instant(clock);
        const std::string now_text = core::format_rfc3339_millis(now);
        // Creates the single state row on first use, so that the query below finds one. An
        // existing row, and with it its counter, is left untouched.
        ORBEL_TRY_AS(
            conn.execute("INSERT INTO sync_device_state(singleton_id,updated_at) VALUES(1,?1) "
                         "ON CONFLICT(singleton_id) DO NOTHING",
                         {now_text}),
            StorageError);
        auto next = ORBEL_TRY_AS(
            conn.query_one(
                "SELECT next_device_sequence FROM sync_device_state WHERE singleton_id=1", {},
                [](const Row& row) { return row.column_i64(0); }),
            StorageError);
        std::int64_t sequence = next;

        std::vector<PurgeDocument> records;
        records.reserve(document_ids.size());
        // The views point into the caller's strings, which outlive this set.
        std::set<std::string_view> seen;
        for (const std::string& id : document_ids) {
          if (core::is_blank(id)) return std::unexpected(StorageError::empty_id("document"));
          // Without this check a repeated id would find its document already gone and be reported
          // as not found.
          if (!seen.insert(id).second) {
            return std::unexpected(
                StorageError::invalid_data("purge document batch contains duplicate ids"));
          }
          auto record = ORBEL_TRY(purge_one(conn, id, now, now_text, sequence));
          records.push_back(std::move(record));
        }
        // Written once, after the last document: the counter now stands one past the last sequence
        // used.
        ORBEL_TRY_AS(
            conn.execute("UPDATE sync_device_state SET next_device_sequence=?1,updated_at=?2 "
                         "WHERE singleton_id=1",
                         {sequence, now_text}),
            StorageError);
        return records;
      });
}

// Purging deletes the attachments rows, so a caller that wants these paths must ask before it. A
// document without attachments gives an empty list.
StorageResult<std::vector<std::string>> list_document_attachment_paths(
    Connection& conn, std::string_view document_id) {
  auto paths =
      conn.query_all("SELECT local_path FROM attachments WHERE document_id = ?1 ORDER BY id",
                     {document_id}, [](const Row& row) { return row.column_text(0); });
  if (!paths) return std::unexpected(StorageError(std::move(paths).error()));
  return std::move(*paths);
}

// The document is looked up first, so an unknown id returns that error and no marker is touched.
// Opening a document that has no unread marker succeeds as well.
StorageResult<core::Document> mark_document_opened(DocumentRepository& repository,
                                                   std::string_view document_id) {
  auto document = require_document(repository, document_id);
  if (!document) return document;
  ORBEL_TRY_AS(repository.connection().execute(
                   "DELETE FROM document_unread_markers WHERE document_id = ?1", {document_id}),
               StorageError);
  return document;
}

}  // namespace orbel::storage

namespace orbel::core {

namespace {

using storage::PurgeDocument;

const JsonRecord<PurgeDocument>& purge_document_record() {
  using namespace json;
  // Built once, on first use. All four fields must be present and others are rejected, so a
  // changed name here changes which stored payloads can still be read.
  static const JsonRecord<PurgeDocument> record{
      "PurgeDocument",
      deny_unknown_fields,
      required("schemaVersion", &PurgeDocument::schema_version),
      required("purgeId", &PurgeDocument::purge_id),
      required("documentId", &PurgeDocument::document_id),
      required("purgedAt", &PurgeDocument::purged_at)};
  return record;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(PurgeDocument, purge_document_record)

}  // namespace orbel::core
