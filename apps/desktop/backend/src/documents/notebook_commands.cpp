/*
 * Runs the notebook operations on the repository held in the application state. Each function
 * first takes the repository's lock, then makes one storage transaction call and turns a storage
 * error into a command error. The guard is a local variable, so the lock lasts through the storage
 * call and until the result is built. If the lock cannot be had, the function returns that error
 * and storage is not called.
 */
#include "documents/notebook_commands_internal.hpp"

#include <utility>

#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/documents/notebooks.hpp"

namespace orbel::desktop::documents {
namespace {

// Takes the result by value so that both the error and the stored value can be moved out rather
// than copied.
template <class T>
CommandResult<T> mapped(storage::StorageResult<T> result) {
  if (!result) return std::unexpected(commands::map_storage_error(std::move(result).error()));
  return std::move(*result);
}

}  // namespace

CommandResult<storage::Notebook> create_notebook(commands::AppState& state, std::string_view name) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  return mapped(storage::create_notebook_tx(*repository, name));
}

CommandResult<storage::Notebook> rename_notebook(commands::AppState& state,
                                                 std::string_view notebook_id,
                                                 std::string_view name) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  return mapped(storage::rename_notebook_tx(*repository, notebook_id, name));
}

CommandResult<DeleteNotebookResult> delete_notebook(commands::AppState& state,
                                                    std::string_view notebook_id) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  // The call below needs the repository twice, as its target and for the workspace id; both uses
  // fall under the same lock.
  storage::DocumentRepository& held = *repository;
  return mapped(storage::delete_notebook_tx(held, held.default_workspace_id(), notebook_id));
}

CommandResult<MoveDocumentsResult> move_documents_to_notebook(
    commands::AppState& state, std::span<const std::string> document_ids,
    std::optional<std::string_view> notebook_id) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& held = *repository;
  // The stored summaries still have to be wrapped in MoveDocumentsResult, so the error is mapped
  // here instead of through mapped().
  auto moved = ORBEL_TRY_AS(storage::move_documents_to_notebook_tx(
                                held, held.default_workspace_id(), document_ids, notebook_id),
                            commands::map_storage_error);
  return MoveDocumentsResult{std::move(moved)};
}

}  // namespace orbel::desktop::documents
