#pragma once
// Public shares of documents as this device knows them: per document, the share the share
// service created (document_shares), and a journal of share operations started against the
// service whose outcome is not settled here yet (pending_share_revokes, at most one row per
// document, whatever its kind).
//
// A publish writes a publish_cleanup row before it calls the service and turns it into an active
// share row after the service answered; a revoke writes a revoke row first and settles both rows
// after; an unknowable remote outcome leaves a remote_unknown row and marks the share revoked at
// once. A share row is never deleted here (only the purge of its document deletes it); it goes
// from active to revoked, and back to active only through a new publish.
//
// These rows decide two things elsewhere, which must agree with each other: the bootstrap's list
// of shared documents (`list_shared_document_ids`) and the purge's refusal of a document that is
// still shared (`document_has_share_state`).
//
// Times are written as RFC 3339 UTC with exactly three fraction digits and Z, one "now" per
// statement as noted; a stored time that does not parse reads as InvalidData "invalid timestamp".
// Every failure that is not a database failure (Sqlite) is InvalidData with the text quoted.
// Ids are checked first: blank ids fail with "{} ID cannot be empty" ("document", "workspace",
// "share").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// One document_shares row.
struct DocumentShareRecord {
  std::string document_id;
  std::string workspace_id;
  std::string share_id;
  std::string share_url;
  std::int64_t published_revision = 0;
  core::Timestamp published_at;
  std::string status;  // "active" or "revoked"; not interpreted when read
  core::Timestamp updated_at;
  friend bool operator==(const DocumentShareRecord&, const DocumentShareRecord&) = default;
};

// Stored as "legacy" (a row from before kinds existed; never carries an operation id),
// "publish_cleanup", "revoke", "remote_unknown".
enum class PendingShareOperationKind : std::uint8_t { Legacy, PublishCleanup, Revoke, RemoteUnknown };
std::string_view pending_share_operation_kind_text(PendingShareOperationKind kind);

// One pending_share_revokes row.
struct PendingShareOperation {
  std::string document_id;
  std::string workspace_id;
  std::optional<std::int64_t> expected_generation;
  PendingShareOperationKind kind = PendingShareOperationKind::Legacy;
  std::optional<std::string> operation_id;
  friend bool operator==(const PendingShareOperation&, const PendingShareOperation&) = default;
};

// The rules every written and read operation keeps, first failure reported: a legacy operation
// carries no operation id ("legacy pending share operation must not claim an operation id"; its
// generation is not looked at); any other kind needs a generation above 0 ("pending share
// operation generation is invalid"), an operation id ("pending share operation id is missing")
// that is not blank ("share operation ID cannot be empty") and at most 160 bytes ("pending share
// operation id is too long").
StorageStatus validate_pending_share_operation(PendingShareOperationKind kind,
                                               std::optional<std::int64_t> expected_generation,
                                               const std::optional<std::string>& operation_id);

// The share row of the document, or none.
StorageResult<std::optional<DocumentShareRecord>> load_document_share_record(
    DocumentRepository& repository, std::string_view document_id);

// Writes the document's journal row as an operation of `kind`: ids, then the operation rules,
// then "pending share revoke document is outside the workspace" unless the document exists in
// that workspace (or was purged from it: its share is still to be taken down). A row already there takes the new workspace, kind, generation and operation id
// and keeps its created_at (the recovery order follows a document's first entry). Two single
// statements, no transaction of its own.
StorageStatus record_pending_share_operation(DocumentRepository& repository,
                                             std::string_view document_id,
                                             std::string_view workspace_id,
                                             PendingShareOperationKind kind,
                                             std::optional<std::int64_t> expected_generation,
                                             const std::optional<std::string>& operation_id);
// `record_pending_share_operation` as publish_cleanup, and as revoke.
StorageStatus record_share_publish_intent(DocumentRepository& repository,
                                          std::string_view document_id,
                                          std::string_view workspace_id,
                                          std::int64_t expected_generation,
                                          std::string_view operation_id);
StorageStatus record_share_revoke_intent(DocumentRepository& repository,
                                         std::string_view document_id,
                                         std::string_view workspace_id,
                                         std::int64_t expected_generation,
                                         std::string_view operation_id);

// The remote state of the document's share is unknown: a remote_unknown journal row and the
// share row (if any) marked revoked, in one transaction of its own. The operation is checked
// before the ids; then the checks of `record_pending_share_operation`.
StorageStatus queue_pending_share_revoke(DocumentRepository& repository,
                                         std::string_view document_id,
                                         std::string_view workspace_id,
                                         std::int64_t expected_generation,
                                         std::string_view operation_id);

// Deletes the journal row that is exactly this operation (kind, generation and id); true when one
// row went, false when there was none such. Checks the document id and the operation first.
StorageResult<bool> delete_pending_share_operation(DocumentRepository& repository,
                                                   std::string_view document_id,
                                                   PendingShareOperationKind kind,
                                                   std::int64_t expected_generation,
                                                   const std::optional<std::string>& operation_id);

// The share service published `record`: when the document's journal still holds this publish
// intent (publish_cleanup with this generation and id, in the record's workspace) the share row
// is written (every column replaced) and the intent removed, in one transaction, answering true;
// otherwise nothing changes and the answer is false (the intent was replaced or cleared
// meanwhile). Before anything: ids, then "document share is invalid" for a blank URL, a negative
// revision or a status other than "active" / "revoked", then the operation rules.
StorageResult<bool> store_published_share(DocumentRepository& repository,
                                          const DocumentShareRecord& record,
                                          std::int64_t expected_generation,
                                          std::string_view operation_id);

// A revoke went through: the share row (if any) is marked revoked and the journal row (if any)
// removed, in one transaction.
StorageStatus finish_share_revoke(DocumentRepository& repository, std::string_view document_id);

// The document's journal row, or none. A row whose kind is not one of the four fails with
// "unknown pending document share operation"; one that breaks the operation rules fails with
// their message.
StorageResult<std::optional<PendingShareOperation>> load_pending_share_operation(
    DocumentRepository& repository, std::string_view document_id);

// The workspace's journal, oldest first (created_at, then document id); the first row that does
// not read fails the whole list.
StorageResult<std::vector<PendingShareOperation>> list_pending_share_operations(
    DocumentRepository& repository, std::string_view workspace_id);

// Whether the document still has something to revoke: an active share or any journal row.
// The purge refuses exactly such documents.
StorageResult<bool> document_has_share_state(Connection& conn, std::string_view document_id);
StorageResult<bool> document_has_share_state(DocumentRepository& repository,
                                             std::string_view document_id);

// Ids, ascending and each once, of the workspace's documents that exist in it and have an active
// share or any journal row: the bootstrap's shared documents.
StorageResult<std::vector<std::string>> list_shared_document_ids(DocumentRepository& repository,
                                                                 std::string_view workspace_id);

}  // namespace orbel::storage
