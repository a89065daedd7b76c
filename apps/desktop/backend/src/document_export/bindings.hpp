#pragma once
// The IPC bindings of the export commands.

#include "command/command_call.hpp"

namespace orbel::desktop::document_export {

// Async; documentId, expectedRevision (i64), format ("pdf" | "docx"), diagramAssets (optional
// list); the calling window, the events, the dialogs and the managed states come with the call.
void bind_export_document(commands::CommandCall& call);
// operationId, with PdfExportState under `state`.
void bind_get_document_export_snapshot(commands::CommandCall& call);
void bind_complete_pdf_export(commands::CommandCall& call);

}  // namespace orbel::desktop::document_export
