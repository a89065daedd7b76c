// Document lifecycle changes: renames, favourites and status changes as one-operation change
// sets of a human on the repository's own device, one at a time or as an all-or-nothing batch.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "orbel/core/base/ids.hpp"
#include "orbel/storage/documents/change_sets.hpp"

namespace orbel::storage {

namespace {

using core::DocumentStatus;

// Turns a rename, favourite or status change into a change set holding exactly one operation,
// whose base revision is that of the document as loaded. The by-id functions load the document,
// pair its old value with the new one and commit on their own. The batch functions differ only in
// which statuses they accept and which they set; they load and check every document first, then
// store all the change sets inside one write transaction. A caller that already holds a document
// can use commit_single_operation directly, and its copy's revision then becomes the base.
core::ChangeSet one_operation_change_set(const DocumentRepository& repository,
                                         const core::Document& document,
                                         core::PatchOperation operation) {
  core::ChangeSet change_set;
  change_set.id = core::new_uuid_v7_string();
  change_set.workspace_id = document.workspace_id;
  change_set.document_id = document.id;
  change_set.device_id = repository.default_device_id();
  change_set.base_revision = document.revision;
  change_set.actor = core::ChangeActor::Human;
  change_set.operations.push_back(std::move(operation));
  change_set.created_at = repository.clock().now();
  return change_set;
}

// Loads the document afresh, so the operation carries the status it has now next to the requested
// one. The current status is not compared with an allowed list here; that check belongs to the
// batch path.
StorageResult<CommittedChange> set_status_by_id(DocumentRepository& repository,
                                                std::string_view document_id,
                                                DocumentStatus status) {
  auto document = ORBEL_TRY(require_document(repository, document_id));
  return commit_single_operation(repository, document,
                                 core::SetDocumentStatus{document.status, status});
}

}  // namespace

// The operation's old value and the base revision should come from the same loaded document, as
// both by-id callers arrange, since the change set describes a step from that one state.
StorageResult<CommittedChange> commit_single_operation(DocumentRepository& repository,
                                                       const core::Document& document,
                                                       core::PatchOperation operation) {
  const core::ChangeSet change_set =
      one_operation_change_set(repository, document, std::move(operation));
  return commit_change_set(repository, change_set);
}

StorageResult<CommittedChange> delete_document_by_id(DocumentRepository& repository,
                                                     std::string_view document_id) {
  return set_status_by_id(repository, document_id, DocumentStatus::Deleted);
}

StorageResult<CommittedChange> archive_document_by_id(DocumentRepository& repository,
                                                      std::string_view document_id) {
  return set_status_by_id(repository, document_id, DocumentStatus::Archived);
}

StorageResult<CommittedChange> restore_document_by_id(DocumentRepository& repository,
                                                      std::string_view document_id) {
  return set_status_by_id(repository, document_id, DocumentStatus::Active);
}

// Reads the flag from the freshly loaded document, so the operation records the step itself, for
// example false to true, and not just the wanted value.
StorageResult<CommittedChange> set_document_favorite_by_id(DocumentRepository& repository,
                                                           std::string_view document_id,
                                                           bool favorite) {
  auto document = ORBEL_TRY(require_document(repository, document_id));
  return commit_single_operation(repository, document,
                                 core::SetDocumentFavorite{document.is_favorite, favorite});
}

// Results come back in the order of document_ids. One refused id fails the call: the checks below
// all run before the transaction opens, so a failure there has written nothing.
StorageResult<std::vector<CommittedChange>> apply_document_lifecycle_batch(
    DocumentRepository& repository, std::span<const std::string> document_ids,
    std::span<const DocumentStatus> allowed, DocumentStatus new_status) {
  const core::Clock& clock = repository.clock();
  if (document_ids.empty()) {
    return std::unexpected(
        StorageError::invalid_data("document lifecycle batch must not be empty"));
  }
  // Loaded before the transaction; each change set carries the revision seen here, so a
  // document changed in between is refused by the store (and the whole batch with it).
  std::vector<core::Document> documents;
  documents.reserve(document_ids.size());
  // Holds views into the caller's strings, which outlive this set, so no id is copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(document_ids.size());
  for (const std::string& id : document_ids) {
    // With ids a, b, a the third insert reports false and the batch is refused. Letting it through
    // would build two change sets on the same base revision of one document.
    if (!seen.insert(id).second) {
      return std::unexpected(StorageError::invalid_data(
          fmt::format("document lifecycle batch contains duplicate id {}", id)));
    }
    auto document = ORBEL_TRY(require_document(repository, id));
    // Tested against the status just loaded; the same value becomes the old status of the
    // operation further down.
    if (std::find(allowed.begin(), allowed.end(), document.status) == allowed.end()) {
      return std::unexpected(StorageError::invalid_data(
          fmt::format("document {} has an invalid lifecycle state for this batch", id)));
    }
    documents.push_back(std::move(document));
  }

  return run_write_transaction(
      repository.connection(),
      [&](Connection& conn) -> StorageResult<std::vector<CommittedChange>> {
        std::vector<CommittedChange> committed;
        committed.reserve(documents.size());
        for (const core::Document& document : documents) {
          // Each document gets a change set with its own id and creation time; they share only the
          // transaction.
          const core::ChangeSet change_set = one_operation_change_set(
              repository, document, core::SetDocumentStatus{document.status, new_status});
          // Stores through the transaction's own connection instead of calling commit_change_set
          // for each document, so that an error returned here ends the whole batch.
          auto stored = ORBEL_TRY(store_change_set(conn, change_set, clock));
          committed.push_back(std::move(stored));
        }
        return committed;
      });
}

StorageResult<std::vector<CommittedChange>> delete_documents_by_ids(
    DocumentRepository& repository, std::span<const std::string> document_ids) {
  // A document already deleted is refused, and so is the batch that names it.
  static constexpr DocumentStatus kAllowed[] = {DocumentStatus::Active, DocumentStatus::Archived};
  return apply_document_lifecycle_batch(repository, document_ids, kAllowed,
                                        DocumentStatus::Deleted);
}

StorageResult<std::vector<CommittedChange>> archive_documents_by_ids(
    DocumentRepository& repository, std::span<const std::string> document_ids) {
  // Only active documents qualify, so a deleted one has to be restored before a batch can archive
  // it.
  static constexpr DocumentStatus kAllowed[] = {DocumentStatus::Active};
  return apply_document_lifecycle_batch(repository, document_ids, kAllowed,
                                        DocumentStatus::Archived);
}

StorageResult<std::vector<CommittedChange>> restore_documents_by_ids(
    DocumentRepository& repository, std::span<const std::string> document_ids) {
  // Both archived and deleted documents go straight back to active; one that is active already
  // refuses the batch.
  static constexpr DocumentStatus kAllowed[] = {DocumentStatus::Archived, DocumentStatus::Deleted};
  return apply_document_lifecycle_batch(repository, document_ids, kAllowed, DocumentStatus::Active);
}

}  // namespace orbel::storage
