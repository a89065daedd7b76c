/*
 * Reads the arguments of the two picture commands from a `CommandCall`, passes them with the
 * calling window's label and the shared `AppState` to the functions that do the work, and gives
 * their result back through the call. Each binding fetches its arguments first and then checks
 * once for failure.
 */
#include "images/bindings.hpp"

#include "command/app_state.hpp"
#include "images/document_images.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/shell/dialog.hpp"

namespace orbel::desktop::images {

using commands::AppState;
using commands::CommandCall;

void bind_insert_document_image(CommandCall& call) {
  images::InsertImageRequest request;
  auto document_id = call.text("documentId");
  auto after_block_id = call.text("afterBlockId");
  auto expected_after_hash = call.text("expectedAfterHash");
  auto expected_revision = call.i64("expectedRevision");
  auto* state = call.state<AppState>("state");
  // The arguments are dereferenced only past this check, so one that could not be read must end
  // the binding here; code that uses `*expected_revision` or `state` belongs below it.
  if (call.failed()) return;
  auto* dialogs = call.app().plugin<shell::DialogPlugin>();
  // The application always installs the dialog plugin; its absence is a fault of assembly.
  if (dialogs == nullptr) orbel::panic("insert_document_image needs the dialog plugin");
  request.document_id = std::move(*document_id);
  request.after_block_id = std::move(*after_block_id);
  request.expected_after_hash = std::move(*expected_after_hash);
  request.expected_revision = *expected_revision;
  call.answer(images::insert_document_image(call.window().label(), *dialogs, *state, request));
}

void bind_read_document_image(CommandCall& call) {
  auto document_id = call.text("documentId");
  auto attachment_id = call.text("attachmentId");
  auto* state = call.state<AppState>("state");
  if (call.failed()) return;
  call.answer(images::read_document_image(call.window().label(), *state, *document_id,
                                          *attachment_id));
}

}  // namespace orbel::desktop::images
