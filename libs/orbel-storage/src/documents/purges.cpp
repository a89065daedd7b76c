#include "orbel/storage/documents/purges.hpp"

#include <set>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/documents/shares.hpp"

namespace orbel::storage {
namespace {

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
};

// The instant of a batch: whole milliseconds, the precision of its stored text.
core::Timestamp batch_instant(const core::Clock& clock) {
  const core::Timestamp now = clock.now();
  const std::uint32_t millis_nanos = now.subsec_nanos() / 1'000'000 * 1'000'000;
  auto truncated = core::Timestamp::from_unix(now.unix_seconds(), millis_nanos);
  return truncated ? *truncated : now;
}

StorageResult<PurgeDocument> purge_one(Connection& conn, const std::string& document_id,
                                       core::Timestamp now, const std::string& now_text,
                                       std::int64_t& sequence) {
  auto target = conn.query_optional(
      "SELECT workspace_id,status_json FROM documents WHERE id=?1", {document_id},
      [](const Row& row) -> std::expected<PurgeTarget, SqliteError> {
        auto workspace = row.column_text(0);
        if (!workspace) return std::unexpected(std::move(workspace).error());
        auto status = row.column_text(1);
        if (!status) return std::unexpected(std::move(status).error());
        return PurgeTarget{std::move(*workspace), std::move(*status)};
      });
  if (!target) return std::unexpected(StorageError(std::move(target).error()));
  if (!*target) return std::unexpected(StorageError::not_found("document", document_id));
  auto status = core::read_json<core::DocumentStatus>((*target)->status_json);
  if (!status) return std::unexpected(StorageError(std::move(status).error()));
  if (*status != core::DocumentStatus::Deleted) {
    return std::unexpected(StorageError::invalid_data(
        "document " + document_id + " is not eligible for permanent deletion"));
  }
  // The same rows the bootstrap lists as shared: what it shows as shared is never purged.
  auto shared = document_has_share_state(conn, document_id);
  if (!shared) return std::unexpected(std::move(shared).error());
  if (*shared) {
    return std::unexpected(StorageError::invalid_data(
        "document " + document_id + " must be unshared before permanent deletion"));
  }

  PurgeDocument record{1, core::new_uuid_v7_string(), document_id, now};
  if (auto deleted = delete_document_rows(conn, document_id); !deleted) {
    return std::unexpected(std::move(deleted).error());
  }
  auto recorded = conn.execute(
      "INSERT INTO purged_documents (document_id,workspace_id,purge_id,purged_at,sync_status) "
      "VALUES(?1,?2,?3,?4,'local')",
      {document_id, (*target)->workspace_id, record.purge_id, now_text});
  if (!recorded) return std::unexpected(StorageError(std::move(recorded).error()));
  auto staged = conn.execute(
      "INSERT INTO sync_outbox (outbox_id,workspace_id,object_kind,object_id,device_sequence,"
      "payload_json,status,created_at,updated_at) "
      "VALUES(?1,?2,'tombstone',?3,?4,?5,'pending',?6,?6)",
      {core::new_uuid_v7_string(), (*target)->workspace_id, record.purge_id, sequence,
       core::to_json_string(record), now_text});
  if (!staged) return std::unexpected(StorageError(std::move(staged).error()));
  ++sequence;
  return record;
}

}  // namespace

StorageStatus delete_document_rows(Connection& conn, std::string_view document_id) {
  for (std::string_view sql : kDeleteDocumentRows) {
    auto done = conn.execute(sql, {document_id});
    if (!done) return std::unexpected(StorageError(std::move(done).error()));
  }
  return {};
}

StorageStatus delete_document_rows_keeping_share_state(Connection& conn,
                                                       std::string_view document_id) {
  for (std::string_view sql : kDeleteDocumentRows) {
    if (sql.starts_with("DELETE FROM document_shares ") ||
        sql.starts_with("DELETE FROM pending_share_revokes ")) {
      continue;
    }
    auto done = conn.execute(sql, {document_id});
    if (!done) return std::unexpected(StorageError(std::move(done).error()));
  }
  return {};
}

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
        auto ensured = conn.execute(
            "INSERT INTO sync_device_state(singleton_id,updated_at) VALUES(1,?1) "
            "ON CONFLICT(singleton_id) DO NOTHING",
            {now_text});
        if (!ensured) return std::unexpected(StorageError(std::move(ensured).error()));
        auto next = conn.query_one(
            "SELECT next_device_sequence FROM sync_device_state WHERE singleton_id=1", {},
            [](const Row& row) { return row.column_i64(0); });
        if (!next) return std::unexpected(StorageError(std::move(next).error()));
        std::int64_t sequence = *next;

        std::vector<PurgeDocument> records;
        records.reserve(document_ids.size());
        std::set<std::string_view> seen;
        for (const std::string& id : document_ids) {
          if (core::is_blank(id)) return std::unexpected(StorageError::empty_id("document"));
          if (!seen.insert(id).second) {
            return std::unexpected(
                StorageError::invalid_data("purge document batch contains duplicate ids"));
          }
          auto record = purge_one(conn, id, now, now_text, sequence);
          if (!record) return std::unexpected(std::move(record).error());
          records.push_back(std::move(*record));
        }
        auto stored = conn.execute(
            "UPDATE sync_device_state SET next_device_sequence=?1,updated_at=?2 "
            "WHERE singleton_id=1",
            {sequence, now_text});
        if (!stored) return std::unexpected(StorageError(std::move(stored).error()));
        return records;
      });
}

StorageResult<std::vector<std::string>> list_document_attachment_paths(
    Connection& conn, std::string_view document_id) {
  auto paths =
      conn.query_all("SELECT local_path FROM attachments WHERE document_id = ?1 ORDER BY id",
                     {document_id}, [](const Row& row) { return row.column_text(0); });
  if (!paths) return std::unexpected(StorageError(std::move(paths).error()));
  return std::move(*paths);
}

StorageResult<core::Document> mark_document_opened(DocumentRepository& repository,
                                                   std::string_view document_id) {
  auto document = require_document(repository, document_id);
  if (!document) return document;
  auto cleared = repository.connection().execute(
      "DELETE FROM document_unread_markers WHERE document_id = ?1", {document_id});
  if (!cleared) return std::unexpected(StorageError(std::move(cleared).error()));
  return document;
}

}  // namespace orbel::storage

namespace orbel::core {

namespace {

using storage::PurgeDocument;

const JsonRecord<PurgeDocument>& purge_document_record() {
  using namespace json;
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
