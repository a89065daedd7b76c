/*
 * Keeps the local record of published document shares together with a journal that holds at most
 * one pending share operation per document. Publish and revoke intents are checked, tied to a
 * document of the workspace and upserted into pending_share_revokes, where a newer intent replaces
 * the older one. A publish must record its intent first, because storing the published share
 * succeeds only while that exact intent is still in the journal, and it then removes the intent in
 * the same transaction. A revoke marks the share row revoked and clears the journal row when it
 * finishes. Rows read back from the journal pass the same validation as rows about to be written.
 */
#include "orbel/storage/documents/shares.hpp"

#include <array>
#include <utility>

#include "orbel/core/base/text.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/storage/documents/documents.hpp"

namespace orbel::storage {
namespace {

using Kind = PendingShareOperationKind;

// Counted in bytes, not characters, and inclusive: an id of 160 bytes passes and one of 161 is
// refused.
constexpr std::size_t kMaxOperationIdBytes = 160;

constexpr std::string_view kOutsideWorkspace =
    "pending share revoke document is outside the workspace";

// The column order is what read_pending_row indexes by number, 0 to 4, so both must change
// together. The trailing space matters too, since callers append their WHERE clause directly to
// this text.
constexpr std::string_view kSelectPending =
    "SELECT document_id,workspace_id,expected_generation,operation_kind,operation_id "
    "FROM pending_share_revokes ";

// Takes the time from the repository's clock rather than the system's, so journal and share
// timestamps follow whatever clock the repository was given.
std::string now_text(DocumentRepository& repository) {
  return core::format_rfc3339_millis(repository.clock().now());
}

// Turns a stored timestamp that doesn't parse into an invalid-data storage error, so a damaged row
// is reported instead of yielding a made-up time.
StorageResult<core::Timestamp> parse_time(std::string_view text) {
  auto parsed = core::parse_rfc3339(text);
  if (!parsed) return std::unexpected(StorageError::invalid_data("invalid timestamp"));
  return *parsed;
}

// A purged document keeps its share rows until the share is revoked at the service (a purge
// pulled from another device leaves them behind), so its tombstone in the workspace stands for
// it; without it the revoke of a purged document could never be written and would block every
// later journal row.
StorageStatus require_document_in_workspace(Connection& conn, std::string_view document_id,
                                            std::string_view workspace_id) {
  // The tombstone counts only when no live row with this id exists in any workspace. If the
  // document is live in workspace B and has a tombstone in A, a request for A fails both halves:
  // the first finds no row in A, and the second is stopped by the live row in B.
  const bool inside = ORBEL_TRY_AS(
      conn.query_one("SELECT EXISTS(SELECT 1 FROM documents WHERE id=?1 AND workspace_id=?2) OR "
                     "(NOT EXISTS(SELECT 1 FROM documents WHERE id=?1) AND EXISTS(SELECT 1 FROM "
                     "purged_documents WHERE document_id=?1 AND workspace_id=?2))",
                     {document_id, workspace_id},
                     [](const Row& row) { return row.column_bool(0); }),
      StorageError);
  if (!inside) return std::unexpected(StorageError::invalid_data(std::string(kOutsideWorkspace)));
  return {};
}

// Writes the document's single journal row, replacing workspace, kind, generation and operation id
// as a set, so no mix of two operations can remain. created_at is left out of the update on
// purpose to notice: a row first written at 10:00 and replaced at 10:05 keeps 10:00 and its place
// in list_pending_share_operations, while updated_at moves to 10:05. Callers validate the values
// beforehand, as nothing is checked here.
StorageStatus upsert_pending(Connection& conn, std::string_view document_id,
                             std::string_view workspace_id, Kind kind,
                             std::optional<std::int64_t> generation,
                             const std::optional<std::string>& operation_id,
                             const std::string& now) {
  ORBEL_TRY_AS(conn.execute(
                   "INSERT INTO pending_share_revokes (document_id,workspace_id,"
                   "expected_generation,operation_kind,operation_id,created_at,updated_at) "
                   "VALUES(?1,?2,?3,?4,?5,?6,?6) ON CONFLICT(document_id) DO UPDATE SET "
                   "workspace_id=excluded.workspace_id,"
                   "expected_generation=excluded.expected_generation,"
                   "operation_kind=excluded.operation_kind,operation_id=excluded.operation_id,"
                   "updated_at=excluded.updated_at",
                   {document_id, workspace_id, generation,
                    pending_share_operation_kind_text(kind), operation_id, now}),
               StorageError);
  return {};
}

// Rebuilds an operation from a row selected with kSelectPending. Generation and operation id may
// be null in the table, and whether that is acceptable depends on the kind, so it is judged only
// after the kind is known.
StorageResult<PendingShareOperation> read_pending_row(const Row& row) {
  PendingShareOperation op;
  op.document_id = ORBEL_TRY_AS(row.column_text(0), StorageError);
  op.workspace_id = ORBEL_TRY_AS(row.column_text(1), StorageError);
  op.expected_generation = ORBEL_TRY_AS(row.column_optional_i64(2), StorageError);
  const std::string kind = ORBEL_TRY_AS(row.column_text(3), StorageError);
  op.operation_id = ORBEL_TRY_AS(row.column_optional_text(4), StorageError);
  bool known = false;
  // Matches the stored text against the same function that writes it, so the two directions can't
  // drift apart. A new kind has to be added to this list as well, or its rows will be written but
  // refused on reading.
  for (Kind k : {Kind::Legacy, Kind::PublishCleanup, Kind::Revoke, Kind::RemoteUnknown}) {
    if (kind == pending_share_operation_kind_text(k)) {
      op.kind = k;
      known = true;
    }
  }
  if (!known) {
    return std::unexpected(StorageError::invalid_data("unknown pending document share operation"));
  }
  // Applies the write-time rules to stored data, so a row such as a revoke with a null generation
  // comes back as an error and not as an operation to act on.
  ORBEL_TRY(validate_pending_share_operation(op.kind, op.expected_generation, op.operation_id));
  return op;
}

// Reads columns by position, in the order of the SELECT in load_document_share_record. Both
// timestamps must parse for the row to be returned.
StorageResult<DocumentShareRecord> read_share_row(const Row& row) {
  DocumentShareRecord share;
  share.document_id = ORBEL_TRY_AS(row.column_text(0), StorageError);
  share.workspace_id = ORBEL_TRY_AS(row.column_text(1), StorageError);
  share.share_id = ORBEL_TRY_AS(row.column_text(2), StorageError);
  share.share_url = ORBEL_TRY_AS(row.column_text(3), StorageError);
  share.published_revision = ORBEL_TRY_AS(row.column_i64(4), StorageError);
  share.published_at = ORBEL_TRY(parse_time(ORBEL_TRY_AS(row.column_text(5), StorageError)));
  share.status = ORBEL_TRY_AS(row.column_text(6), StorageError);
  share.updated_at = ORBEL_TRY(parse_time(ORBEL_TRY_AS(row.column_text(7), StorageError)));
  return share;
}

StorageStatus validate_document_share_record(const DocumentShareRecord& record) {
  ORBEL_TRY(require_non_blank_field("document", record.document_id));
  ORBEL_TRY(require_non_blank_field("workspace", record.workspace_id));
  ORBEL_TRY(require_non_blank_field("share", record.share_id));
  // Revision 0 is accepted and -1 is not. The status must be one of these two exact words, because
  // the queries below compare against 'active' literally.
  if (record.share_url.empty() || record.published_revision < 0 ||
      (record.status != "active" && record.status != "revoked")) {
    return std::unexpected(StorageError::invalid_data("document share is invalid"));
  }
  return {};
}

// Succeeds even when the document has no share row, since the number of updated rows isn't looked
// at. That lets a revoke be queued or finished for a document whose share was never stored
// locally.
StorageStatus mark_share_revoked(Connection& conn, std::string_view document_id,
                                 const std::string& now) {
  ORBEL_TRY_AS(conn.execute("UPDATE document_shares SET status='revoked',updated_at=?2 "
                            "WHERE document_id=?1",
                            {document_id, now}),
               StorageError);
  return {};
}

}  // namespace

// These words are stored in operation_kind, so changing one would make existing rows unreadable.
// 'publish_cleanup' is also spelled out in the SQL of store_published_share and must stay the same
// there.
std::string_view pending_share_operation_kind_text(PendingShareOperationKind kind) {
  switch (kind) {
    case Kind::Legacy:
      return "legacy";
    case Kind::PublishCleanup:
      return "publish_cleanup";
    case Kind::Revoke:
      return "revoke";
    case Kind::RemoteUnknown:
      return "remote_unknown";
  }
  // Reached only if the value is none of the enumerators, for instance after a cast from an
  // integer.
  return "legacy";
}

// Decides which combinations of kind, generation and operation id may exist in the journal. It
// serves both writing and reading, so tightening a rule here also makes rows already stored under
// the old rule fail to load.
StorageStatus validate_pending_share_operation(PendingShareOperationKind kind,
                                               std::optional<std::int64_t> expected_generation,
                                               const std::optional<std::string>& operation_id) {
  // A legacy operation must come without an operation id, and its generation isn't checked: it may
  // be absent or hold any number.
  if (kind == Kind::Legacy) {
    if (operation_id) {
      return std::unexpected(StorageError::invalid_data(
          "legacy pending share operation must not claim an operation id"));
    }
    return {};
  }
  // Every other kind needs both a generation of at least 1 and an operation id, the pair by which
  // a later step recognises its own journal row. Generation 0 is refused just like a missing one.
  if (!expected_generation || *expected_generation <= 0) {
    return std::unexpected(
        StorageError::invalid_data("pending share operation generation is invalid"));
  }
  if (!operation_id) {
    return std::unexpected(StorageError::invalid_data("pending share operation id is missing"));
  }
  ORBEL_TRY(require_non_blank_field("share operation", *operation_id));
  if (operation_id->size() > kMaxOperationIdBytes) {
    return std::unexpected(StorageError::invalid_data("pending share operation id is too long"));
  }
  return {};
}

// A document without a share row gives an empty optional, not an error. A revoked share is still
// returned, so callers must look at the status.
StorageResult<std::optional<DocumentShareRecord>> load_document_share_record(
    DocumentRepository& repository, std::string_view document_id) {
  ORBEL_TRY(require_non_blank_field("document", document_id));
  return repository.connection().query_optional(
      "SELECT document_id,workspace_id,share_id,share_url,published_revision,published_at,"
      "status,updated_at FROM document_shares WHERE document_id=?1",
      {document_id}, read_share_row);
}

// Common path for writing one intent. The arguments are checked before the database is touched,
// and the document must belong to the workspace before the row is written. The share row itself
// isn't changed.
StorageStatus record_pending_share_operation(DocumentRepository& repository,
                                             std::string_view document_id,
                                             std::string_view workspace_id,
                                             PendingShareOperationKind kind,
                                             std::optional<std::int64_t> expected_generation,
                                             const std::optional<std::string>& operation_id) {
  ORBEL_TRY(require_non_blank_field("document", document_id));
  ORBEL_TRY(require_non_blank_field("workspace", workspace_id));
  ORBEL_TRY(validate_pending_share_operation(kind, expected_generation, operation_id));
  Connection& conn = repository.connection();
  ORBEL_TRY(require_document_in_workspace(conn, document_id, workspace_id));
  return upsert_pending(conn, document_id, workspace_id, kind, expected_generation, operation_id,
                        now_text(repository));
}

// Records that a publish is under way, under the kind that store_published_share later looks for.
// The same generation and operation id must be passed there.
StorageStatus record_share_publish_intent(DocumentRepository& repository,
                                          std::string_view document_id,
                                          std::string_view workspace_id,
                                          std::int64_t expected_generation,
                                          std::string_view operation_id) {
  return record_pending_share_operation(repository, document_id, workspace_id,
                                        Kind::PublishCleanup, expected_generation,
                                        std::string(operation_id));
}

// Notes the wish to revoke but leaves the share row active. The row becomes revoked through
// finish_share_revoke, or through queue_pending_share_revoke.
StorageStatus record_share_revoke_intent(DocumentRepository& repository,
                                         std::string_view document_id,
                                         std::string_view workspace_id,
                                         std::int64_t expected_generation,
                                         std::string_view operation_id) {
  return record_pending_share_operation(repository, document_id, workspace_id, Kind::Revoke,
                                        expected_generation, std::string(operation_id));
}

// Unlike record_share_revoke_intent, this marks the share revoked locally at once while the
// journal keeps a remote_unknown row. Until that row is removed, document_has_share_state still
// answers true.
StorageStatus queue_pending_share_revoke(DocumentRepository& repository,
                                         std::string_view document_id,
                                         std::string_view workspace_id,
                                         std::int64_t expected_generation,
                                         std::string_view operation_id) {
  const std::optional<std::string> id{std::string(operation_id)};
  ORBEL_TRY(validate_pending_share_operation(Kind::RemoteUnknown, expected_generation, id));
  ORBEL_TRY(require_non_blank_field("document", document_id));
  ORBEL_TRY(require_non_blank_field("workspace", workspace_id));
  // The journal row and the share status change in one transaction, so a failure between them
  // can't leave a share marked revoked with nothing pending.
  return run_write_transaction(repository.connection(), [&](Connection& conn) -> StorageStatus {
    ORBEL_TRY(require_document_in_workspace(conn, document_id, workspace_id));
    ORBEL_TRY(upsert_pending(conn, document_id, workspace_id, Kind::RemoteUnknown,
                             expected_generation, id, now_text(repository)));
    return mark_share_revoked(conn, document_id, now_text(repository));
  });
}

StorageResult<bool> delete_pending_share_operation(DocumentRepository& repository,
                                                   std::string_view document_id,
                                                   PendingShareOperationKind kind,
                                                   std::int64_t expected_generation,
                                                   const std::optional<std::string>& operation_id) {
  ORBEL_TRY(require_non_blank_field("document", document_id));
  ORBEL_TRY(validate_pending_share_operation(kind, expected_generation, operation_id));
  // Matching kind, generation and operation id protects a newer intent. If a caller finishes
  // generation 3 after the row was replaced by generation 4, nothing matches, the newer row stays
  // and the result is false.
  const std::int64_t deleted = ORBEL_TRY_AS(
      repository.connection().execute(
          "DELETE FROM pending_share_revokes WHERE document_id=?1 AND operation_kind=?2 AND "
          "expected_generation=?3 AND operation_id=?4",
          {document_id, pending_share_operation_kind_text(kind), expected_generation,
           operation_id}),
      StorageError);
  return deleted == 1;
}

// Turns a publish intent into a stored share. False means that the intent was gone or had been
// replaced, for example by a revoke recorded while the publish was running, and then neither table
// is changed.
StorageResult<bool> store_published_share(DocumentRepository& repository,
                                          const DocumentShareRecord& record,
                                          std::int64_t expected_generation,
                                          std::string_view operation_id) {
  ORBEL_TRY(validate_document_share_record(record));
  ORBEL_TRY(validate_pending_share_operation(Kind::PublishCleanup, expected_generation,
                                             std::string(operation_id)));
  // The intent that is missing is an answer, not an error, and must leave nothing written.
  struct Outcome {
    bool stored = false;
  };
  auto outcome = run_write_transaction(
      repository.connection(), [&](Connection& conn) -> StorageResult<Outcome> {
        // Checked inside the transaction that writes the share, so the answer still holds when the
        // insert runs.
        const bool intended = ORBEL_TRY_AS(
            conn.query_one("SELECT EXISTS(SELECT 1 FROM pending_share_revokes WHERE "
                           "document_id=?1 AND workspace_id=?2 AND expected_generation=?3 AND "
                           "operation_kind='publish_cleanup' AND operation_id=?4)",
                           {record.document_id, record.workspace_id, expected_generation,
                            operation_id},
                           [](const Row& row) { return row.column_bool(0); }),
            StorageError);
        if (!intended) return Outcome{false};
        ORBEL_TRY_AS(
            conn.execute(
                "INSERT INTO document_shares (document_id,workspace_id,share_id,share_url,"
                "published_revision,published_at,status,updated_at) "
                "VALUES(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(document_id) DO UPDATE SET "
                "workspace_id=excluded.workspace_id,share_id=excluded.share_id,"
                "share_url=excluded.share_url,published_revision=excluded.published_revision,"
                "published_at=excluded.published_at,status=excluded.status,"
                "updated_at=excluded.updated_at",
                {record.document_id, record.workspace_id, record.share_id, record.share_url,
                 record.published_revision, core::format_rfc3339_millis(record.published_at),
                 record.status, core::format_rfc3339_millis(record.updated_at)}),
            StorageError);
        // Consumes the intent together with the insert. If it stayed behind, the document would
        // still count as having a pending operation although its share is stored.
        ORBEL_TRY_AS(conn.execute("DELETE FROM pending_share_revokes WHERE document_id=?1 AND "
                                  "expected_generation=?2 AND operation_kind='publish_cleanup' "
                                  "AND operation_id=?3",
                                  {record.document_id, expected_generation, operation_id}),
                     StorageError);
        return Outcome{true};
      });
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return outcome->stored;
}

// Closes a revoke for the document as a whole: the journal row is removed whatever its kind,
// generation or operation id. Calling it again, or for a document with no rows, changes nothing
// more and succeeds.
StorageStatus finish_share_revoke(DocumentRepository& repository, std::string_view document_id) {
  ORBEL_TRY(require_non_blank_field("document", document_id));
  return run_write_transaction(repository.connection(), [&](Connection& conn) -> StorageStatus {
    ORBEL_TRY(mark_share_revoked(conn, document_id, now_text(repository)));
    ORBEL_TRY_AS(conn.execute("DELETE FROM pending_share_revokes WHERE document_id=?1",
                              {document_id}),
                 StorageError);
    return {};
  });
}

// Gives an empty optional when nothing is pending, and an error when the stored row breaks the
// journal's rules.
StorageResult<std::optional<PendingShareOperation>> load_pending_share_operation(
    DocumentRepository& repository, std::string_view document_id) {
  ORBEL_TRY(require_non_blank_field("document", document_id));
  return repository.connection().query_optional(
      std::string(kSelectPending) + "WHERE document_id=?1", {document_id}, read_pending_row);
}

StorageResult<std::vector<PendingShareOperation>> list_pending_share_operations(
    DocumentRepository& repository, std::string_view workspace_id) {
  ORBEL_TRY(require_non_blank_field("workspace", workspace_id));
  // Oldest first by the time a document's row was first created, with the document id settling
  // ties so that the order is repeatable.
  return repository.connection().query_all(
      std::string(kSelectPending) + "WHERE workspace_id=?1 ORDER BY created_at,document_id",
      {workspace_id}, read_pending_row);
}

// True for an active share or for a pending operation of any kind, even if the share row is
// already revoked. Taking the connection directly lets code that holds no repository ask, also
// within its own transaction.
StorageResult<bool> document_has_share_state(Connection& conn, std::string_view document_id) {
  ORBEL_TRY(require_non_blank_field("document", document_id));
  return ORBEL_TRY_AS(
      conn.query_one("SELECT EXISTS(SELECT 1 FROM document_shares WHERE document_id=?1 AND "
                     "status='active' UNION ALL SELECT 1 FROM pending_share_revokes WHERE "
                     "document_id=?1)",
                     {document_id}, [](const Row& row) { return row.column_bool(0); }),
      StorageError);
}

StorageResult<bool> document_has_share_state(DocumentRepository& repository,
                                             std::string_view document_id) {
  return document_has_share_state(repository.connection(), document_id);
}

StorageResult<std::vector<std::string>> list_shared_document_ids(DocumentRepository& repository,
                                                                 std::string_view workspace_id) {
  ORBEL_TRY(require_non_blank_field("workspace", workspace_id));
  // UNION drops duplicates, so a document with both an active share and a pending operation is
  // listed once, and ORDER BY 1 sorts the combined result by id. The joins require a live document
  // in the same workspace, so one that survives only as a tombstone is left out here, although
  // document_has_share_state can still be true for it.
  return ORBEL_TRY_AS(
      repository.connection().query_all(
          "SELECT s.document_id FROM document_shares s JOIN documents d "
          "ON d.id = s.document_id AND d.workspace_id = s.workspace_id "
          "WHERE s.workspace_id = ?1 AND s.status = 'active' "
          "UNION SELECT p.document_id FROM pending_share_revokes p JOIN documents d "
          "ON d.id = p.document_id AND d.workspace_id = p.workspace_id "
          "WHERE p.workspace_id = ?1 ORDER BY 1",
          {workspace_id}, [](const Row& row) { return row.column_text(0); }),
      StorageError);
}

}  // namespace orbel::storage
