/*
 * Exports one document to a Word file and answers the reads and completions of PDF export windows.
 * The Word path takes a shared flag so that a single export runs at a time, copies the document
 * out under the state locks, asks the user for a path, writes a temporary file beside the target
 * and renames it into place. Failures return early as command errors, and the flag is cleared on
 * every way out. The PDF calls work on a separate mutex-guarded table of operations, where a
 * snapshot must be read before its operation can be completed.
 */
#include "document_export/export_document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "document_export/docx_writer_internal.hpp"
#include "images/document_images.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/path.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/documents/documents.hpp"

namespace orbel::desktop::document_export {
namespace {

using commands::command_error;
using commands::CommandError;
using commands::Result;

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kRendererWindowPrefix = "document-export-";
constexpr std::string_view kSnapshotReadyEvent = "document-export-snapshot-ready";
// Counted in bytes, not characters: the usual file system limit for one path component. Both the
// suggested name and the temporary name are cut to fit it.
constexpr std::size_t kMaxFileNameBytes = 255;
constexpr std::size_t kMaxStemCharacters = 100;
// Room for "." and the longest extension ("docx").
constexpr std::size_t kMaxStemBytes = kMaxFileNameBytes - 5;

CommandError path_invalid() {
  return command_error("EXPORT_PATH_INVALID", "无法使用所选保存位置。");
}

CommandError expired() { return command_error("PDF_EXPORT_EXPIRED", "PDF 导出任务已失效。"); }

CommandError pdf_unsupported() {
  return command_error("PDF_EXPORT_UNSUPPORTED", "当前平台暂不支持 PDF 导出。");
}

std::string_view extension_of(ExportFormat format) {
  return format == ExportFormat::Docx ? "docx" : "pdf";
}

// Clears the export flag when the export ends, whatever the outcome.
class ActiveExport {
 public:
  // Expects the flag to be set already, since the constructor does not set it. Holds a reference,
  // so the flag must outlive this object; copying is deleted because a second destructor would
  // clear the flag a second time, possibly during a later export.
  explicit ActiveExport(std::atomic<bool>& flag) : flag_(flag) {}
  ActiveExport(const ActiveExport&) = delete;
  ActiveExport& operator=(const ActiveExport&) = delete;
  ~ActiveExport() { flag_.store(false); }

 private:
  std::atomic<bool>& flag_;
};

// Covers the C0 controls, DEL and the C1 controls, so a line break or tab inside a title counts
// too.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The file name's extension as a path library sees it: the text after its last ".", unless that
// dot is the name's first character.
std::optional<std::string_view> extension_of_name(std::string_view name) {
  // "a.tar.gz" gives "gz" and ".profile" gives nothing. "report." gives an empty extension rather
  // than none, which lets the caller remove the trailing dot.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// lstat does not follow symbolic links, so a link whose target is gone still counts as an existing
// entry.
bool entry_exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// A rename changes the directory, which flushing the file itself does not cover. Errors are
// ignored, because the file is already in place when this runs.
void sync_directory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  (void)::close(fd);
}

// Returns a copy and releases the profile mutex on return, so load_export_document can call it
// twice and compare the results.
Result<workspace_profiles::WorkspaceProfile> active_profile_snapshot(
    workspace_profiles::ActiveProfileState& profiles) {
  auto guard = ORBEL_TRY(commands::lock_state_mutex(profiles.active_profile));
  return *guard;
}

std::string snapshot_ready_payload(const core::Document& document) {
  std::string out = "{\"documentId\":";
  core::write_json_string(out, document.id);
  out += ",\"revision\":";
  core::write_json_i64(out, document.revision);
  out += '}';
  return out;
}

}  // namespace

std::string export_document_result_json(const ExportDocumentResult& result) {
  if (!result.saved) return "{\"status\":\"cancelled\"}";
  std::string out = "{\"status\":\"saved\",\"fileName\":";
  core::write_json_string(out, result.file_name);
  out += '}';
  return out;
}

// Builds a file name without extension from a title. Forbidden characters become "_", then outer
// white space and after it outer "_" and "." are stripped: "a/b: c?" maps to "a_b_ c_" and ends as
// "a_b_ c". Stripping leading dots also keeps the suggestion from being a hidden file. A title
// such as "..." leaves nothing and gets the fixed fallback name.
std::string sanitize_export_stem(std::string_view title) {
  std::string mapped;
  mapped.reserve(title.size());
  for (std::size_t i = 0; i < title.size();) {
    auto scalar = core::decode_utf8_at(title, i);
    if (!scalar) {  // titles are UTF-8; a stray byte is replaced like a forbidden character
      mapped.push_back('_');
      ++i;
      continue;
    }
    const char32_t c = scalar->scalar;
    const bool forbidden = is_control(c) || c == U'"' || c == U'*' || c == U'/' || c == U':' ||
                           c == U'<' || c == U'>' || c == U'?' || c == U'\\' || c == U'|';
    if (forbidden) {
      mapped.push_back('_');
    } else {
      mapped.append(title.substr(i, scalar->length));
    }
    i += scalar->length;
  }
  // The stem is a view into mapped, so trimming copies nothing, but mapped must stay alive and
  // unchanged until the final copy is returned.
  std::string_view stem = core::trim_white_space(mapped);
  while (!stem.empty() && (stem.front() == '_' || stem.front() == '.')) stem.remove_prefix(1);
  while (!stem.empty() && (stem.back() == '_' || stem.back() == '.')) stem.remove_suffix(1);
  if (stem.empty()) return "未命名文档";

  // At most 100 characters, and few enough bytes for "<stem>.docx" to be one file name.
  std::size_t end = 0;
  for (std::size_t count = 0; end < stem.size() && count < kMaxStemCharacters; ++count) {
    auto scalar = core::decode_utf8_at(stem, end);
    // The fallback step of one byte keeps the loop moving if decoding fails.
    end += scalar ? scalar->length : 1;
  }
  // The character limit alone is not enough: 100 characters of three bytes take 300 bytes. The cut
  // at 250 then moves back to 249, a character boundary, leaving 83 whole characters.
  if (end > kMaxStemBytes) end = core::floor_char_boundary(stem, kMaxStemBytes);
  return std::string(stem.substr(0, end));
}

// Three outcomes: a path, an empty optional when the user cancels, or an error when the answer
// cannot be used as a local path. A returned path ends in the extension of the format.
Result<std::optional<std::string>> choose_export_path(shell::DialogPlugin& dialogs,
                                                      std::string_view window_label,
                                                      std::string_view title, ExportFormat format) {
  const std::string_view extension = extension_of(format);
  shell::DialogRequest request;
  request.kind = shell::DialogRequest::Kind::SaveFile;
  request.filters.push_back(
      {format == ExportFormat::Docx ? "Word 文档" : "PDF 文档", {std::string(extension)}});
  request.default_path = sanitize_export_stem(title) + "." + std::string(extension);
  request.window_label = std::string(window_label);
  const shell::DialogAnswer answer = dialogs.save_file(std::move(request));
  if (answer.kind == shell::DialogAnswer::Kind::Cancelled) return std::nullopt;

  auto local = images::chosen_file_path(answer);
  if (!local) return std::unexpected(path_invalid());
  if (!*local || (*local)->empty()) return std::unexpected(path_invalid());
  const std::string chosen = std::move(**local);
  const std::string_view name = core::file_name_of(chosen);
  if (name.empty()) return std::unexpected(path_invalid());

  const auto current = extension_of_name(name);
  // The comparison is exact, so "Report.DOCX" is corrected to "Report.docx". A path returned
  // unchanged skips the existence check below, since it is the very name the dialog dealt with.
  if (current && core::is_valid_utf8(*current) && *current == extension) return chosen;
  // Works on a copy because name and current are views into chosen. For "report.pdf" the resize
  // drops three bytes plus the dot, then ".docx" is added; a name without an extension just gains
  // one.
  std::string corrected = chosen;
  if (current) corrected.resize(corrected.size() - current->size() - 1);
  corrected += ".";
  corrected += extension;
  // The dialog's overwrite question, if any, was about the chosen name: never replace a
  // different file that nobody confirmed.
  if (entry_exists(corrected)) return std::unexpected(path_invalid());
  return corrected;
}

// Derives the temporary path from the target by string work alone; the disk is not touched, so a
// missing or read-only directory shows up only when the file is written. For "a.docx" the name is
// ".a.docx.kez-export-", a fresh UUID and ".tmp". Keeping it in the target's directory lets the
// later rename stay within one file system.
Result<std::string> validate_export_path(std::string_view target) {
  const std::string_view name = core::file_name_of(target);
  if (name.empty()) return std::unexpected(path_invalid());
  const std::string parent = core::parent_of(target);

  const std::string uuid = core::new_uuid_v7_string();
  constexpr std::string_view kMiddle = ".kez-export-";
  constexpr std::string_view kSuffix = ".tmp";
  std::string_view shown = core::is_valid_utf8(name) ? name : std::string_view("document");
  // With a 36-character UUID this leaves 255 - 1 - 12 - 36 - 4 = 202 bytes for the visible part of
  // the name.
  const std::size_t room = kMaxFileNameBytes - 1 - kMiddle.size() - uuid.size() - kSuffix.size();
  if (shown.size() > room) shown = shown.substr(0, core::floor_char_boundary(shown, room));

  std::string temporary = ".";
  temporary += shown;
  temporary += kMiddle;
  temporary += uuid;
  temporary += kSuffix;
  // A bare name lives in the working directory, like the target it stands beside.
  if (target.find('/') == std::string_view::npos) return temporary;
  return core::join_path(parent, temporary);
}

// Lock order is profile transition (shared), then repository, then briefly the active profile
// inside it. Code that takes the profile mutex first and then waits for the repository could
// deadlock with this. The result is a private copy, so later edits do not reach the export.
Result<core::Document> load_export_document(commands::AppState& state,
                                            workspace_profiles::ActiveProfileState& profiles,
                                            std::string_view document_id,
                                            std::int64_t expected_revision) {
  auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));
  auto before = ORBEL_TRY(active_profile_snapshot(profiles));

  core::Document document;
  {
    auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
    auto loaded = ORBEL_TRY_AS(storage::require_document(*repository, document_id),
                               commands::map_storage_error);
    // Checked before the revision, so a document of another workspace is reported as out of scope
    // whatever its revision is.
    if (loaded.workspace_id != repository->default_workspace_id()) {
      return std::unexpected(
          command_error("EXPORT_DOCUMENT_OUT_OF_SCOPE", "文档不属于当前工作区。"));
    }
    if (loaded.revision != expected_revision) {
      return std::unexpected(command_error("REVISION_CONFLICT", "文档已发生变化，请重试导出。"));
    }
    // The profile is read again while the repository is still locked. A different directory means
    // the document may have come from another profile's data than the one the export began with.
    auto after = ORBEL_TRY(active_profile_snapshot(profiles));
    if (after.directory != before.directory) {
      return std::unexpected(
          command_error("ACCOUNT_SESSION_CHANGED", "工作区已发生变化，请重试导出。"));
    }
    document = std::move(loaded);
  }
  return document;
}

Result<ExportDocumentResult> export_document(const ExportContext& context,
                                             std::string_view document_id,
                                             std::int64_t expected_revision, ExportFormat format,
                                             const std::vector<DiagramAssetInput>& diagram_assets) {
  if (context.window_label != kMainWindow) {
    return std::unexpected(command_error("EXPORT_WINDOW_FORBIDDEN", "当前窗口不能导出文档。"));
  }
  bool idle = false;
  // Test and set are one atomic step, so of two simultaneous calls exactly one goes on. The
  // expected value has to be a variable because a failed exchange writes the current value into
  // it.
  if (!context.exports.export_active.compare_exchange_strong(idle, true)) {
    return std::unexpected(command_error("EXPORT_ALREADY_RUNNING", "已有文档正在导出，请稍候。"));
  }
  // Must come after the successful exchange: created earlier, a refused call would clear the flag
  // of the export still running.
  const ActiveExport active(context.exports.export_active);

  if (format == ExportFormat::Pdf) return std::unexpected(pdf_unsupported());

  auto document = ORBEL_TRY(
      load_export_document(context.state, context.profiles, document_id, expected_revision));
  const ExportImageAssets images = load_export_image_assets(context.state, document, format);
  (void)context.events.emit(kSnapshotReadyEvent, snapshot_ready_payload(document));

  auto target = ORBEL_TRY(choose_export_path(context.dialogs, context.window_label, document.title, format));
  // Cancelling is a success with a default result, not an error, and nothing has been written by
  // then.
  if (!target) return ExportDocumentResult{};
  auto temporary = ORBEL_TRY(validate_export_path(*target));

  const DiagramImages diagrams = load_diagram_images(document, diagram_assets);
  if (auto written = write_docx_document(document, temporary, diagrams, images); !written) {
    (void)::unlink(temporary.c_str());
    return std::unexpected(std::move(written.error()));
  }
  // Until this call an existing target keeps its old content; rename then replaces it in one step,
  // so a failed write never leaves a half-written document under the chosen name.
  if (::rename(temporary.c_str(), target->c_str()) != 0) {
    (void)::unlink(temporary.c_str());
    return std::unexpected(command_error("EXPORT_WRITE_FAILED", "Word 文件保存失败。"));
  }
  // The rename is made durable where the directory can be flushed; nothing depends on it.
  sync_directory(core::parent_of(*target));

  const std::string_view name = core::file_name_of(*target);
  // The name goes into a JSON string, so one that is not UTF-8 is reported as "document.docx"
  // although the file keeps its real name.
  return ExportDocumentResult{
      true, core::is_valid_utf8(name) && !name.empty() ? std::string(name) : "document.docx"};
}

Result<DocumentExportSnapshot> get_document_export_snapshot(std::string_view window_label,
                                                            PdfExportState& state,
                                                            std::string_view operation_id) {
  // Ties a window to its own operation: the label "document-export-42" may ask for "42" and
  // nothing else. This runs before the table is locked or searched.
  if (!window_label.starts_with(kRendererWindowPrefix) ||
      window_label.substr(kRendererWindowPrefix.size()) != operation_id) {
    return std::unexpected(command_error("EXPORT_WINDOW_FORBIDDEN", "当前窗口不能读取导出内容。"));
  }
  auto operations = ORBEL_TRY(commands::lock_state_mutex(state.operations));
  auto found = operations->find(operation_id);
  if (found == operations->end()) return std::unexpected(expired());
  PdfExportOperation& operation = found->second;
  if (operation.snapshot_read) {
    return std::unexpected(command_error("PDF_EXPORT_EXPIRED", "PDF 导出内容已读取。"));
  }
  // Set under the same lock as the test above, so two concurrent reads cannot both succeed. It
  // also opens the way for complete_pdf_export, which refuses an operation whose snapshot was not
  // read.
  operation.snapshot_read = true;
  return DocumentExportSnapshot{operation.document, operation.image_data_urls};
}

Result<void> complete_pdf_export(std::string_view window_label, PdfExportState& state,
                                 std::string_view operation_id) {
  if (!window_label.starts_with(kRendererWindowPrefix) ||
      window_label.substr(kRendererWindowPrefix.size()) != operation_id) {
    return std::unexpected(command_error("EXPORT_WINDOW_FORBIDDEN", "当前窗口不能完成导出。"));
  }
  {
    auto operations = ORBEL_TRY(commands::lock_state_mutex(state.operations));
    auto found = operations->find(operation_id);
    if (found == operations->end()) return std::unexpected(expired());
    PdfExportOperation& operation = found->second;
    // Accepts one order only: snapshot read, then completed once. A completion that comes too
    // early or a second time gets the handshake error and leaves the operation unchanged.
    if (!operation.snapshot_read || operation.completed) {
      return std::unexpected(command_error("PDF_EXPORT_HANDSHAKE_INVALID", "PDF 导出握手无效。"));
    }
    operation.completed = true;
  }
  return std::unexpected(pdf_unsupported());
}

}  // namespace orbel::desktop::document_export
