#pragma once
// The document commands of the main window: loading the workspace, reading, opening, creating,
// renaming, favouriting, archiving, deleting, restoring and permanently deleting documents,
// searching the workspace and undoing the latest change.
//
// Every command runs in the same frame: it takes "document repository" for its whole body (a
// poisoned lock answers LOCAL_STATE_UNAVAILABLE naming it), works in the repository's own
// workspace and stamps the repository's device on the change sets it stores. Storage failures
// reach the caller through `map_storage_error`: a missing row is NOT_FOUND, every storage
// validation refusal and every refused document operation (stale title, a status or favourite
// change to the value the document already has) INVALID_CHANGE, database failures
// LOCAL_STORAGE_ERROR with a diagnostic. A failed command leaves the workspace as it was, with
// the one exception documented at `purge_documents`.
//
// None of these takes "workspace profile transition" or looks at the account session.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "documents/results.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/documents/purges.hpp"
#include "orbel/storage/documents/search.hpp"

namespace orbel::desktop::documents {

template <class T>
using CommandResult = std::expected<T, commands::CommandError>;

// Everything the main window draws the workspace from (see `storage::load_workspace_bootstrap`
// for what each list holds). A workspace without any document is INVALID_CHANGE.
CommandResult<WorkspaceBootstrap> bootstrap_workspace(commands::AppState& state);

// The document with its blocks; NOT_FOUND when there is none.
CommandResult<core::Document> get_document(commands::AppState& state,
                                           std::string_view document_id);

// As `get_document`, and clears the document's unread marker afterwards (nothing is deleted
// for a missing document).
CommandResult<core::Document> open_document(commands::AppState& state,
                                            std::string_view document_id);

// A new active document of the repository's workspace titled `title` (trimmed; blank is
// INVALID_CHANGE), at revision 0 with one empty paragraph, in `notebook_id` when given (which
// must name a live notebook of this workspace: an empty id, a deleted notebook or another
// workspace's is INVALID_CHANGE, an unknown one NOT_FOUND). No change set is recorded.
CommandResult<core::Document> create_document(commands::AppState& state, std::string_view title,
                                              std::optional<std::string_view> notebook_id);

// Renames the document to `title`, trimmed. A blank title is INVALID_CHANGE before the
// document is looked up. The result carries no focus block (as every result here).
CommandResult<DocumentChangeResult> rename_document(commands::AppState& state,
                                                    std::string_view document_id,
                                                    std::string_view title);

// Sets the favourite flag; setting the value it already has is INVALID_CHANGE.
CommandResult<DocumentChangeResult> set_document_favorite(commands::AppState& state,
                                                          std::string_view document_id,
                                                          bool favorite);

// Status changes of one document: to archived, deleted or active, from any other status (the
// status it already has is INVALID_CHANGE).
CommandResult<DocumentChangeResult> archive_document(commands::AppState& state,
                                                     std::string_view document_id);
CommandResult<DocumentChangeResult> delete_document(commands::AppState& state,
                                                    std::string_view document_id);
CommandResult<DocumentChangeResult> restore_document(commands::AppState& state,
                                                     std::string_view document_id);

// Status changes of several documents, all or none, answered in request order: archive from
// active; delete from active or archived; restore from archived or deleted. An empty list, a
// repeated id or a document in another status is INVALID_CHANGE and changes nothing.
CommandResult<DocumentBatchChangeResult> archive_documents(
    commands::AppState& state, std::span<const std::string> document_ids);
CommandResult<DocumentBatchChangeResult> delete_documents(
    commands::AppState& state, std::span<const std::string> document_ids);
CommandResult<DocumentBatchChangeResult> restore_documents(
    commands::AppState& state, std::span<const std::string> document_ids);

// Permanently deletes deleted, unshared documents (`storage::purge_document_batch`: all or
// none) and answers their purge records in request order. Before the purge it lists the
// documents' attachment paths; after the commit it removes those that lie directly in the
// "source root" directory and are named "{uuid}.attachment" (any other path is left alone), each
// failed removal recorded as a background diagnostic ("attachment_cleanup" /
// "attachment_remove_failed") without failing the command. Then the clean-up of removed
// knowledge-source files runs; its failure is recorded ("removed_source_cleanup" with its code)
// and ignored.
// The exception to all-or-nothing: a poisoned "source root" lock answers LOCAL_STATE_UNAVAILABLE
// although the documents are already purged (their files then stay on disk).
CommandResult<std::vector<storage::PurgeDocument>> purge_documents(
    commands::AppState& state, std::span<const std::string> document_ids);

// The workspace search (`storage::search_workspace_entries`): a blank query answers no hits; a
// query above 512 bytes, with NUL or with more than 16 terms is INVALID_CHANGE; `limit` absent
// is 30, 0 counts as 1 and anything above 100 as 100. It runs on a search connection under the
// read side of "workspace profile transition" (`lease_search_connection`), so edits commit
// meanwhile and a profile switch waits for it. A search stopped at its CPU bound answers
// LOCAL_STORAGE_ERROR (`map_search_storage_error`). `options` for tests: the default is the
// product's.
CommandResult<std::vector<WorkspaceSearchHit>> search_workspace(
    commands::AppState& state, std::string_view query, std::optional<std::uint64_t> limit,
    const storage::SearchOptions& options = {});

// Undoes `change_id`, which must be the document's latest undoable change: NOT_LATEST_CHANGE
// otherwise, NOTHING_TO_UNDO when the document has none (also for a document that does not
// exist). The result's changeId is the new undo change set's.
CommandResult<DocumentChangeResult> undo_change(commands::AppState& state,
                                                std::string_view document_id,
                                                std::string_view change_id);

// Whether a purge removes the attachment file at `path`: its parent directory equals
// `source_root` component by component, and its file name is valid UTF-8 of at least 11 bytes
// made of a UUID and ".attachment".
bool is_removable_attachment_path(std::string_view path, std::string_view source_root);

}  // namespace orbel::desktop::documents
