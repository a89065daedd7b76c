#pragma once
// The bindings of the Markdown import commands.

#include "commands/command_call.hpp"

namespace orbel::desktop::commands {

// import_markdown: "title", "markdown" (texts); AppState. Answers the new Document.
void bind_import_markdown(CommandCall& call);

// import_pending_markdown_files: "expectedWorkspaceId" (text); AppState;
// PendingMarkdownOpenState. Answers PendingMarkdownImportResult or null.
void bind_import_pending_markdown_files(CommandCall& call);

// acknowledge_pending_markdown_files: "batchId", "expectedWorkspaceId" (texts); AppState;
// PendingMarkdownOpenState. Answers a boolean.
void bind_acknowledge_pending_markdown_files(CommandCall& call);

}  // namespace orbel::desktop::commands
