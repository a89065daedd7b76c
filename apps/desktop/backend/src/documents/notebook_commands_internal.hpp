#pragma once
// The notebook commands: create, rename and delete notebooks of the repository's workspace and
// move documents into or out of them. They run in the document command frame (see
// document_commands.hpp); every change is stored together with one notebook mutation (sync
// status local) under the repository's device, in one write transaction, so a refusal leaves
// nothing behind. Name rules: trimmed, 1 to 200 characters, no NUL; refusals are INVALID_CHANGE,
// rows that do not exist NOT_FOUND.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command/app_state.hpp"
#include "documents/document_commands_internal.hpp"
#include "documents/results.hpp"
#include "orbel/storage/documents/notebook_record.hpp"

namespace orbel::desktop::documents {

// A new live notebook named `name` (stored trimmed).
CommandResult<storage::Notebook> create_notebook(commands::AppState& state, std::string_view name);

// Renames a live notebook of the workspace (the same name again is fine and still recorded). A
// blank id or a refused name is INVALID_CHANGE before the notebook is looked up; a deleted
// notebook, or one of another workspace, INVALID_CHANGE.
CommandResult<storage::Notebook> rename_notebook(commands::AppState& state,
                                                 std::string_view notebook_id,
                                                 std::string_view name);

// Deletes a live notebook of the workspace: its documents (of any status) leave it unchanged
// otherwise, and the tombstone is answered with how many they were. Deleting it again is
// INVALID_CHANGE.
CommandResult<DeleteNotebookResult> delete_notebook(commands::AppState& state,
                                                    std::string_view notebook_id);

// Moves 1 to 1000 distinct active documents of the workspace into `notebook_id`, or out of every
// notebook when it is absent, all or none; answers their summaries in ascending id order.
// Imported (Murlo) documents cannot move.
CommandResult<MoveDocumentsResult> move_documents_to_notebook(
    commands::AppState& state, std::span<const std::string> document_ids,
    std::optional<std::string_view> notebook_id);

}  // namespace orbel::desktop::documents
