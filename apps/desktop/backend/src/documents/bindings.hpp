#pragma once
// The bindings of the document and notebook commands. Each takes the managed AppState ("state"),
// decodes its arguments in the command's order (camelCase keys), runs the body of
// documents/document_commands_internal.hpp or documents/notebook_commands_internal.hpp and
// answers its record.

#include "command/command_call.hpp"

namespace orbel::desktop::documents {

using commands::CommandCall;

void bind_bootstrap_workspace(CommandCall& call);           // -> WorkspaceBootstrap
void bind_get_document(CommandCall& call);                  // documentId -> Document
void bind_open_document(CommandCall& call);                 // documentId -> Document
void bind_create_document(CommandCall& call);               // title, notebookId? -> Document
void bind_rename_document(CommandCall& call);               // documentId, title
void bind_set_document_favorite(CommandCall& call);         // documentId, favorite
void bind_archive_document(CommandCall& call);              // documentId
void bind_delete_document(CommandCall& call);               // documentId
void bind_restore_document(CommandCall& call);              // documentId
void bind_archive_documents(CommandCall& call);             // documentIds
void bind_delete_documents(CommandCall& call);              // documentIds
void bind_restore_documents(CommandCall& call);             // documentIds
void bind_purge_documents(CommandCall& call);               // documentIds -> [PurgeDocument]
void bind_search_workspace(CommandCall& call);              // query, limit? -> [hit]
void bind_undo_change(CommandCall& call);                   // documentId, changeId
void bind_move_documents_to_notebook(CommandCall& call);    // documentIds, notebookId?
void bind_create_notebook(CommandCall& call);               // name -> Notebook
void bind_rename_notebook(CommandCall& call);               // notebookId, name -> Notebook
void bind_delete_notebook(CommandCall& call);               // notebookId -> DeleteNotebookResult

}  // namespace orbel::desktop::documents
