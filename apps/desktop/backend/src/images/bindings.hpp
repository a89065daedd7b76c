#pragma once
// The bindings of the document picture commands.

#include "command/command_call.hpp"

namespace orbel::desktop::images {

// insert_document_image: "documentId", "afterBlockId", "expectedAfterHash" (texts),
// "expectedRevision" (signed 64-bit); the calling window; AppState; the dialog plugin. Answers
// DocumentChangeResult, or null when the dialog was cancelled.
void bind_insert_document_image(commands::CommandCall& call);

// read_document_image: "documentId", "attachmentId" (texts); the calling window; AppState.
// Answers DocumentImageData.
void bind_read_document_image(commands::CommandCall& call);

}  // namespace orbel::desktop::images
