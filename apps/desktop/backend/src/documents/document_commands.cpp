/*
 * Carries out the document commands against the shared repository and turns storage results into
 * command results. Most commands pass a lambda to `in_repository`, which locks the repository,
 * runs the lambda and maps its error; those that change an existing document also reshape the
 * committed change into the answer the window expects. Purging and searching manage their own
 * locks: a purge mixes database work with file removal that must follow it, and a search uses a
 * leased connection instead of the repository. Text and id parameters are borrowed, so whatever
 * outlives the call is copied into strings first.
 */
#include "documents/document_commands_internal.hpp"

#include <utility>

#include "diagnostics/recording.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/base/fs.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/path.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/patch.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/documents/notebooks.hpp"
#include "orbel/storage/documents/purges.hpp"
#include "orbel/storage/documents/search.hpp"
#include "orbel/storage/workspace/workspaces.hpp"
#include "sources/source_files.hpp"

namespace orbel::desktop::documents {
namespace {

using commands::AppState;
using commands::CommandError;

// Used both to recognise the end of a file name and to cut it off, so the stem left for the UUID
// check always matches the suffix that was tested.
constexpr std::string_view kAttachmentSuffix = ".attachment";

// The document command frame: "document repository" held for the whole of `body`, which
// answers a StorageResult; its failure goes through `map_storage_error`.
template <class Body>
auto in_repository(AppState& state, Body&& body)
    -> CommandResult<
        typename std::invoke_result_t<Body&, storage::DocumentRepository&>::value_type> {
  // `repository` is the lock guard and lives until the return, so the body and the mapping of its
  // error both run under the lock. The result type comes from the body: one that returns
  // `StorageResult<core::Document>` makes this a `CommandResult<core::Document>`. A body must
  // therefore return a StorageResult, not a bare value.
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  auto result = ORBEL_TRY_AS(body(*repository), commands::map_storage_error);
  return result;
}

// Takes the commit by value so the document and the id can be moved out; the rest of the change
// set is dropped. The empty last member is the focus block.
DocumentChangeResult change_result(storage::CommittedChange committed) {
  return DocumentChangeResult{std::move(committed.document), std::move(committed.change_set.id),
                              std::nullopt};
}

storage::StorageResult<DocumentChangeResult> as_change(
    storage::StorageResult<storage::CommittedChange> committed) {
  // The storage error passes through unmapped, because `in_repository` does the mapping for the
  // whole body.
  if (!committed) return std::unexpected(std::move(committed).error());
  return change_result(std::move(*committed));
}

CommandResult<DocumentChangeResult> single_change(
    AppState& state,
    storage::StorageResult<storage::CommittedChange> (*operation)(storage::DocumentRepository&,
                                                                  std::string_view),
    std::string_view document_id) {
  // Archive, delete and restore differ only in the storage function passed as `operation`;
  // locking, error mapping and the shape of the answer are the same for the three.
  return in_repository(state, [&](storage::DocumentRepository& repository) {
    return as_change(operation(repository, document_id));
  });
}

CommandResult<DocumentBatchChangeResult> batch_change(
    AppState& state,
    storage::StorageResult<std::vector<storage::CommittedChange>> (*operation)(
        storage::DocumentRepository&, std::span<const std::string>),
    std::span<const std::string> document_ids) {
  return in_repository(state, [&](storage::DocumentRepository& repository) {
    auto changes = operation(repository, document_ids);
    // Both returns name the full StorageResult type, since a lambda without a declared return type
    // needs them to agree and `in_repository` reads its value type from it.
    if (!changes) return storage::StorageResult<DocumentBatchChangeResult>(
        std::unexpected(std::move(changes).error()));
    DocumentBatchChangeResult batch;
    batch.results.reserve(changes->size());
    // Reached only when the whole operation succeeded, so no partial batch is answered. Results
    // keep the order of `changes`: commits A, B, C become results A, B, C.
    for (auto& change : *changes) batch.results.push_back(change_result(std::move(change)));
    return storage::StorageResult<DocumentBatchChangeResult>(std::move(batch));
  });
}

// The clean-up of knowledge-source files removed from the library whose retention has ended
// (a purged document may have been the last task binding of one).
std::expected<void, CommandError> purge_source_file(storage::DocumentRepository& repository,
                                                    std::string_view source_root) {
  // Discards the success value and keeps only the error, which needs no storage mapping. The
  // `sources::` qualifier matters: without it the name would refer to this function.
  ORBEL_TRY(sources::purge_source_file(repository, source_root));
  return {};
}

void remove_purged_attachments(const std::vector<std::string>& paths,
                               std::string_view source_root) {
  // Best effort: a path that is not removable is skipped, and a failed unlink is recorded while
  // the loop goes on to the remaining files.
  for (const std::string& path : paths) {
    if (!is_removable_attachment_path(path, source_root)) continue;
    if (!core::default_fs().unlink(path)) {
      diagnostics::record_background_diagnostic("attachment_cleanup", "attachment_remove_failed");
    }
  }
}

}  // namespace

bool is_removable_attachment_path(std::string_view path, std::string_view source_root) {
  // The directory test comes first, so a well-named file in a subfolder of the source root is
  // refused as well.
  if (!core::paths_equal(core::parent_of(path), source_root)) return false;
  const std::string_view name = core::file_name_of(path);
  // The size test keeps the subtraction below from wrapping around. A file named just
  // ".attachment" passes it with an empty stem, which is then left to the UUID parser.
  if (!core::is_valid_utf8(name) || name.size() < kAttachmentSuffix.size() ||
      !name.ends_with(kAttachmentSuffix)) {
    return false;
  }
  return core::parse_uuid(name.substr(0, name.size() - kAttachmentSuffix.size())).has_value();
}

CommandResult<WorkspaceBootstrap> bootstrap_workspace(AppState& state) {
  return in_repository(state, [](storage::DocumentRepository& repository) {
    return storage::load_workspace_bootstrap(repository);
  });
}

CommandResult<core::Document> get_document(AppState& state, std::string_view document_id) {
  return in_repository(state, [&](storage::DocumentRepository& repository) {
    return storage::require_document(repository, document_id);
  });
}

CommandResult<core::Document> open_document(AppState& state, std::string_view document_id) {
  return in_repository(state, [&](storage::DocumentRepository& repository) {
    return storage::mark_document_opened(repository, document_id);
  });
}

CommandResult<core::Document> create_document(AppState& state, std::string_view title,
                                              std::optional<std::string_view> notebook_id) {
  return in_repository(state, [&](storage::DocumentRepository& repository)
                                  -> storage::StorageResult<core::Document> {
        // The checks run before the transaction opens, and the first failure decides the answer: a
        // blank title combined with an unknown notebook reports the title.
        const std::string workspace_id = repository.default_workspace_id();
        auto first_block =
            ORBEL_TRY_AS(core::new_block(core::BlockContent{}), storage::StorageError);
        auto trimmed = ORBEL_TRY(storage::normalize_document_title(std::string(title)));
        ORBEL_TRY(
            storage::ensure_record_exists(repository.connection(), "workspaces", workspace_id));
        // Tests presence, not content, so an empty id is still checked instead of being taken as
        // "no notebook".
        if (notebook_id) {
          ORBEL_TRY(storage::notebook_for_document_check(repository, workspace_id, *notebook_id));
        }
        // Read once so that both timestamps of the new document are identical.
        const core::Timestamp now = repository.clock().now();
        core::Document document;
        document.id = core::new_uuid_v7_string();
        document.workspace_id = workspace_id;
        if (notebook_id) document.notebook_id = std::string(*notebook_id);
        document.title = std::move(trimmed);
        document.blocks.push_back(std::move(first_block));
        document.created_at = now;
        document.updated_at = now;
        // Written under the house rule for every writing transaction (IMMEDIATE, retried while
        // the agent's connection holds the write lock), so a concurrent commit cannot fail it.
        ORBEL_TRY(storage::run_write_transaction(
            repository.connection(), [&](storage::Connection& conn) -> storage::StorageStatus {
              // The row and its blocks share one transaction, and a failed insert leaves the
              // lambda before the blocks are written. `document` is still needed after the commit,
              // as the command's answer.
              ORBEL_TRY(storage::insert_document_row(conn, document, /*is_inbox=*/false));
              return storage::write_document_blocks(conn, document, repository.clock());
            }));
        return document;
      });
}

CommandResult<DocumentChangeResult> rename_document(AppState& state, std::string_view document_id,
                                                    std::string_view title) {
  return in_repository(
      state,
      [&](storage::DocumentRepository& repository) -> storage::StorageResult<DocumentChangeResult> {
        auto trimmed = ORBEL_TRY(storage::normalize_document_title(std::string(title)));
        auto document = ORBEL_TRY(storage::require_document(repository, document_id));
        // The operation carries the old title as well as the new one. Taking the old one from the
        // document just loaded is what keeps the rename from being refused as stale: renaming
        // "Plan" to " Roadmap " builds the pair "Plan", "Roadmap".
        core::PatchOperation rename(core::RenameDocument{document.title, std::move(trimmed)});
        return as_change(storage::commit_single_operation(repository, document, std::move(rename)));
      });
}

CommandResult<DocumentChangeResult> set_document_favorite(AppState& state,
                                                          std::string_view document_id,
                                                          bool favorite) {
  return in_repository(state, [&](storage::DocumentRepository& repository) {
    return as_change(storage::set_document_favorite_by_id(repository, document_id, favorite));
  });
}

CommandResult<DocumentChangeResult> archive_document(AppState& state,
                                                     std::string_view document_id) {
  return single_change(state, &storage::archive_document_by_id, document_id);
}

CommandResult<DocumentChangeResult> delete_document(AppState& state,
                                                    std::string_view document_id) {
  return single_change(state, &storage::delete_document_by_id, document_id);
}

CommandResult<DocumentChangeResult> restore_document(AppState& state,
                                                     std::string_view document_id) {
  return single_change(state, &storage::restore_document_by_id, document_id);
}

CommandResult<DocumentBatchChangeResult> archive_documents(
    AppState& state, std::span<const std::string> document_ids) {
  return batch_change(state, &storage::archive_documents_by_ids, document_ids);
}

CommandResult<DocumentBatchChangeResult> delete_documents(
    AppState& state, std::span<const std::string> document_ids) {
  return batch_change(state, &storage::delete_documents_by_ids, document_ids);
}

CommandResult<DocumentBatchChangeResult> restore_documents(
    AppState& state, std::span<const std::string> document_ids) {
  return batch_change(state, &storage::restore_documents_by_ids, document_ids);
}

CommandResult<std::vector<storage::PurgeDocument>> purge_documents(
    AppState& state, std::span<const std::string> document_ids) {
  // Held to the end of the command, so the file removal and the source clean-up also run under the
  // repository lock. The source root lock is taken inside it, which fixes the order of the two.
  auto held = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repository = *held;

  std::vector<std::string> attachment_paths;
  // Collected while the documents still exist. A failure here returns before anything has been
  // changed.
  for (const std::string& id : document_ids) {
    auto paths = ORBEL_TRY_AS(storage::list_document_attachment_paths(repository.connection(), id),
                              commands::map_storage_error);
    for (std::string& path : paths) attachment_paths.push_back(std::move(path));
  }
  // A refused purge returns here, before any file is touched, so documents that survive keep their
  // attachments.
  auto purged = ORBEL_TRY_AS(storage::purge_deleted_documents(repository, document_ids),
                             commands::map_storage_error);

  std::string source_root;
  {
    // Copies the path out and releases this lock at the end of the block, so it is not held during
    // the file work below.
    auto root = ORBEL_TRY(commands::lock_state_mutex(state.source_root));
    source_root = *root;
  }
  remove_purged_attachments(attachment_paths, source_root);
  // The purge is already committed, so returning this error would report failure for documents
  // that are gone; it is only recorded.
  if (auto cleaned = purge_source_file(repository, source_root); !cleaned) {
    diagnostics::record_background_diagnostic("removed_source_cleanup", cleaned.error().code);
  }
  return purged;
}

CommandResult<std::vector<WorkspaceSearchHit>> search_workspace(
    AppState& state, std::string_view query, std::optional<std::uint64_t> limit,
    const storage::SearchOptions& options) {
  // Declared outside the block so the result outlives the lease and the profile lock. Both are
  // released, the lease first, before a storage error is mapped below.
  storage::StorageResult<std::vector<WorkspaceSearchHit>> hits;
  {
    auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));
    auto lease = ORBEL_TRY(commands::lease_search_connection(state));
    hits = storage::search_workspace_entries(lease.connection(), lease.workspace_id(), query,
                                             limit, options);
    // Its hits, or its failure, belong to the profile being left.
    if (lease.gave_way()) return std::unexpected(commands::search_gave_way_error());
  }
  if (!hits) return std::unexpected(commands::map_search_storage_error(std::move(hits).error()));
  return std::move(*hits);
}

CommandResult<DocumentChangeResult> undo_change(AppState& state, std::string_view document_id,
                                                std::string_view change_id) {
  return in_repository(state, [&](storage::DocumentRepository& repository) {
    return as_change(storage::undo_latest_change(repository, document_id, change_id));
  });
}

}  // namespace orbel::desktop::documents
