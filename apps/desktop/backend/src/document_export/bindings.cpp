/*
 * Turns the IPC calls of the document export into typed arguments, runs the export functions and
 * sends their results back. Each binding keeps one order: fetch the managed state and the
 * arguments, leave if `call.failed()`, and only then dereference what was fetched. The export
 * itself may be rejected with an error, while the snapshot and completion calls always answer,
 * passing the calling window's label along with the operation id.
 */
#include "document_export/bindings.hpp"

#include "command/app_state.hpp"
#include "document_export/export_document.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/shell/dialog.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::document_export {

using commands::CommandCall;

void bind_export_document(CommandCall& call) {
  auto* state = call.state<commands::AppState>("state");
  // The name `state` serves two lookups here, told apart by the type asked for.
  auto* profiles = call.state<workspace_profiles::ActiveProfileState>("state");
  auto* exports = call.state<PdfExportState>("pdfExportState");
  auto document_id = call.text("documentId");
  auto expected_revision = call.i64("expectedRevision");
  auto format = call.value<ExportFormat>("format");
  auto diagram_assets = call.optional_value<std::vector<DiagramAssetInput>>("diagramAssets");
  if (call.failed()) return;
  auto* dialogs = call.app().plugin<shell::DialogPlugin>();
  // The application always installs the dialog plugin; its absence is a fault of assembly.
  if (dialogs == nullptr) orbel::panic("export_document needs the dialog plugin");
  const ExportContext context{
      call.window().label(), call.app().events(), *dialogs, *state, *profiles, *exports};
  // Stands in for an absent `diagramAssets`: past the check above the outer optional is set, and
  // the inner one is empty when the caller sent no list.
  static const std::vector<DiagramAssetInput> kNone;
  auto result = export_document(context, *document_id, *expected_revision, *format,
                                *diagram_assets ? **diagram_assets : kNone);
  if (!result) return call.reject(result.error());
  call.answer_json(export_document_result_json(*result));
}

void bind_get_document_export_snapshot(CommandCall& call) {
  auto* state = call.state<PdfExportState>("state");
  auto operation_id = call.text("operationId");
  if (call.failed()) return;
  call.answer(get_document_export_snapshot(call.window().label(), *state, *operation_id));
}

void bind_complete_pdf_export(CommandCall& call) {
  auto* state = call.state<PdfExportState>("state");
  auto operation_id = call.text("operationId");
  if (call.failed()) return;
  call.answer(complete_pdf_export(call.window().label(), *state, *operation_id));
}

}  // namespace orbel::desktop::document_export
