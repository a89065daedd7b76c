#include "diagnostics/recording.hpp"

#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include "diagnostics/line_files_internal.hpp"
#include "diagnostics/store.hpp"

namespace orbel::desktop::diagnostics {
namespace {

thread_local bool on_uploader_thread = false;

// Appends `bytes` to the file at `path`, creating it when missing. Never follows a final link
// and refuses what is not a regular file.
std::expected<void, core::FsError> append_line(core::Fs& fs, const std::string& path,
                                               std::string_view bytes) {
  auto file = ORBEL_TRY(fs.open_append(path, 0600));
  ORBEL_TRY(file->append(bytes));
  return file->close();
}

}  // namespace

std::string record_diagnostic(std::string_view category, std::string_view event_code,
                              DiagnosticSource source, DiagnosticSeverity severity,
                              DiagnosticContext context) {
  if (auto runtime = published_diagnostics_runtime()) {
    return record_diagnostic_in(*runtime, category, event_code, source, severity,
                                std::move(context));
  }
  DiagnosticEvent event = build_diagnostic_event(diagnostics_system_clock(), category, event_code,
                                                 source, severity, std::move(context));
  std::string line = serialize_diagnostic_event(event);
  line.push_back('\n');
  // One call per line, so lines of concurrent callers do not interleave.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  return std::move(event.diagnostic_id);
}

std::string record_background_diagnostic(std::string_view category, std::string_view event_code) {
  return record_diagnostic(category, event_code, DiagnosticSource::NativeBackground,
                           DiagnosticSeverity::Error);
}

std::string record_diagnostic_in(const DiagnosticsRuntime& runtime, std::string_view category,
                                 std::string_view event_code, DiagnosticSource source,
                                 DiagnosticSeverity severity, DiagnosticContext context) {
  DiagnosticEvent event =
      build_diagnostic_event(runtime.clock(), category, event_code, source, severity,
                             std::move(context));
  // The outbox first and the wake-up last, so the uploader never wakes before the row exists.
  (void)insert_diagnostic_outbox(runtime, event);
  (void)append_diagnostics_jsonl(runtime, event);
  if (!on_uploader_thread) runtime.wake_uploader();
  return std::move(event.diagnostic_id);
}

UploaderThreadScope::UploaderThreadScope() noexcept : outer_(on_uploader_thread) {
  on_uploader_thread = true;
}
UploaderThreadScope::~UploaderThreadScope() { on_uploader_thread = outer_; }

std::expected<void, core::FsError> append_diagnostics_jsonl(const DiagnosticsRuntime& runtime,
                                                            const DiagnosticEvent& event) {
  return append_diagnostics_jsonl(runtime, event, core::default_fs());
}

std::expected<void, core::FsError> append_diagnostics_jsonl(const DiagnosticsRuntime& runtime,
                                                            const DiagnosticEvent& event,
                                                            core::Fs& fs) {
  std::lock_guard lock(runtime.line_file_mutex());
  // Room for the "\n" that may have to end a cut line first.
  std::string line(1, '\n');
  line.reserve(128);
  append_diagnostic_event_json(line, event);
  line.push_back('\n');

  const std::string& current = runtime.line_file_path();
  auto info = ORBEL_TRY(core::inspect_path(current));
  const std::uint64_t size = info.kind == core::FileKind::Missing ? 0 : info.size;
  // The leading "\n" stays only when the file ends in a line without its end: an earlier
  // append stopped half way (a full disk) or the process ended during it.
  std::string_view bytes(line);
  if (info.kind != core::FileKind::Regular || !ends_in_unfinished_line(current, size)) {
    bytes.remove_prefix(1);
  }
  if (size + bytes.size() > kLineFileMaxBytes) {
    const std::string& previous = runtime.previous_line_file_path();
    if (auto removed = fs.unlink(previous);
        !removed && removed.error().kind != core::FsErrorKind::NotFound) {
      return std::unexpected(std::move(removed.error()));
    }
    ORBEL_TRY(fs.rename(current, previous));
    // The cut line went with the old file; the new one starts with this line.
    bytes = std::string_view(line).substr(1);
  }
  return append_line(fs, current, bytes);
}

}  // namespace orbel::desktop::diagnostics
