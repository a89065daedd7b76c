#pragma once
// The bindings of the Markdown import commands.

#include "command/command_call.hpp"

namespace orbel::desktop::markdown_import {

// import_markdown: "title", "markdown" (texts); AppState. Answers the new Document.
void bind_import_markdown(commands::CommandCall& call);

// import_pending_markdown_files: "expectedWorkspaceId" (text); AppState;
// PendingMarkdownOpenState. Answers PendingMarkdownImportResult or null.
void bind_import_pending_markdown_files(commands::CommandCall& call);

// acknowledge_pending_markdown_files: "batchId", "expectedWorkspaceId" (texts); AppState;
// PendingMarkdownOpenState. Answers a boolean.
void bind_acknowledge_pending_markdown_files(commands::CommandCall& call);

}  // namespace orbel::desktop::markdown_import
