#pragma once
// Export of one document of the active workspace: to a Word file at a place the user picks, one
// export at a time in the whole application. PDF export goes through a hidden renderer window
// ("document-export-{operationId}") that reads a prepared snapshot once and reports once that it
// has printed it; on this platform "pdf" is refused before any work, so no operation is ever
// made and the two renderer commands answer that their operation has expired.
//
// export_document, in order: the caller must be "main" (EXPORT_WINDOW_FORBIDDEN); one export at
// a time (EXPORT_ALREADY_RUNNING, the save dialog included); "pdf" is PDF_EXPORT_UNSUPPORTED;
// the document is loaded under the workspace locks and its revision checked; the stored images
// are collected; "document-export-snapshot-ready" {documentId, revision} goes to every window;
// the save dialog asks for the target; the Word file is written to a temporary sibling
// ".{name}.kez-export-{uuid}.tmp" and renamed over the target only once it is complete. No
// workspace lock is held while the dialog is open or the file is written.
//
// The target's extension is corrected to ".docx" when the chosen one differs; a corrected path
// that names a different entry which already exists is refused (EXPORT_PATH_INVALID), so that
// choosing "notes.txt" never replaces an unrelated "notes.docx" that nobody confirmed.

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "document_export/export_images_internal.hpp"
#include "documents/results.hpp"
#include "orbel/core/base/locks.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/shell/dialog.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::document_export {

// One prepared PDF export, keyed by the operation id in its renderer window's label.
struct PdfExportOperation {
  core::Document document;
  core::JsonObject image_data_urls;  // string values only
  bool snapshot_read = false;
  bool completed = false;
};

// The managed state of export, registered empty at start-up.
struct PdfExportState {
  core::NamedMutex<std::map<std::string, PdfExportOperation, std::less<>>> operations{
      std::string(commands::kPdfExportOperationsLock)};
  // Set for the length of one export_document.
  std::atomic<bool> export_active{false};
};

// The success answer of export_document: {"status":"saved","fileName":...} or
// {"status":"cancelled"}.
struct ExportDocumentResult {
  bool saved = false;
  std::string file_name;  // when saved
  friend bool operator==(const ExportDocumentResult&, const ExportDocumentResult&) = default;
};

// Its JSON text.
std::string export_document_result_json(const ExportDocumentResult& result);

// The answer of get_document_export_snapshot: {"document":..,"imageDataUrls":{..}}.
using DocumentExportSnapshot = documents::DocumentExportSnapshot;

// What export_document needs beyond its arguments: the calling window's label, the events to
// emit to, the dialog service and the two managed states it reads.
struct ExportContext {
  std::string_view window_label;
  shell::EventBus& events;
  shell::DialogPlugin& dialogs;
  commands::AppState& state;
  workspace_profiles::ActiveProfileState& profiles;
  PdfExportState& exports;
};

commands::Result<ExportDocumentResult> export_document(
    const ExportContext& context, std::string_view document_id, std::int64_t expected_revision,
    ExportFormat format, const std::vector<DiagramAssetInput>& diagram_assets);

// Loads the document under "workspace profile transition" (read) and "document repository":
// not found as storage maps it; EXPORT_DOCUMENT_OUT_OF_SCOPE when it belongs to another
// workspace; REVISION_CONFLICT "文档已发生变化，请重试导出。" when its revision is not
// `expected_revision`; ACCOUNT_SESSION_CHANGED "工作区已发生变化，请重试导出。" when the active
// profile's path changed during the load.
commands::Result<core::Document> load_export_document(
    commands::AppState& state, workspace_profiles::ActiveProfileState& profiles,
    std::string_view document_id, std::int64_t expected_revision);

// `sanitize_export_stem` of a title: controls (U+0000..U+001F, U+007F..U+009F) and
// " * / : < > ? \ | become "_"; white space, then "_" and "." trimmed at both ends; "未命名文档"
// when nothing is left; at most 100 characters, and at most 250 bytes so that "<stem>.docx"
// fits a file name on this platform (cut at a character boundary).
std::string sanitize_export_stem(std::string_view title);

// The default file name, the dialog's answer and the expected extension turned into the target
// path, or nothing when the user cancelled. EXPORT_PATH_INVALID "无法使用所选保存位置。" for a
// location that is not a local path, and for a corrected path (Report.DOCX -> Report.docx,
// notes.txt -> notes.docx) that names another entry which exists. The dialog belongs to
// `window_label`: only that window sees and answers it.
commands::Result<std::optional<std::string>> choose_export_path(shell::DialogPlugin& dialogs,
                                                                std::string_view window_label,
                                                                std::string_view title,
                                                                ExportFormat format);

// The temporary sibling of `target`: "." + the target's file name (shortened at a character
// boundary so the whole name stays within 255 bytes; "document" when it has none or it is not
// UTF-8) + ".kez-export-" + a new UUIDv7 + ".tmp". EXPORT_PATH_INVALID when the target has no
// parent directory.
commands::Result<std::string> validate_export_path(std::string_view target);

// The renderer-window handshake. The caller must be "document-export-{operationId}"
// (EXPORT_WINDOW_FORBIDDEN); an unknown operation is PDF_EXPORT_EXPIRED "PDF 导出任务已失效。".
// The snapshot is handed out once ("PDF 导出内容已读取。" afterwards); a completion before the
// snapshot was read, or a second one, is PDF_EXPORT_HANDSHAKE_INVALID; a valid completion is
// recorded and, on this platform, answered PDF_EXPORT_UNSUPPORTED.
commands::Result<DocumentExportSnapshot> get_document_export_snapshot(
    std::string_view window_label, PdfExportState& state, std::string_view operation_id);
commands::Result<void> complete_pdf_export(std::string_view window_label, PdfExportState& state,
                                           std::string_view operation_id);

}  // namespace orbel::desktop::document_export
