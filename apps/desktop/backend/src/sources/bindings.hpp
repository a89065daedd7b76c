#pragma once
// The bindings of the knowledge-source commands. Each takes AppState; the arguments are listed
// with each.
#include "command/command_call.hpp"

namespace orbel::desktop::sources {

// create_source_file: no argument key; the raw request body is the upload envelope.
void bind_create_source_file(commands::CommandCall& call);
void bind_list_unbound_source_files(commands::CommandCall& call);
void bind_list_workspace_knowledge_sources(commands::CommandCall& call);
// "documentId" (text).
void bind_list_document_source_files(commands::CommandCall& call);
// "sourceFileId" (text), "sourceChunkId" (optional text).
void bind_get_source_locator(commands::CommandCall& call);
// "sourceFileId" (text) for the four below; delete answers null.
void bind_promote_source_file(commands::CommandCall& call);
void bind_delete_source_file(commands::CommandCall& call);
void bind_remove_workspace_knowledge_source(commands::CommandCall& call);
// Asynchronous: the extraction runs on the shell's blocking pool.
void bind_parse_source_file(commands::CommandCall& call);

}  // namespace orbel::desktop::sources
