/*
 * Keeps an on/off switch in a small settings file and, while it is on, appends model responses to
 * a size-limited record file, one JSON object per line. The switch is read from disk once into a
 * process-wide state object; until that has happened, recording does nothing and the settings
 * commands answer with an error. One mutex covers both changing the switch and appending, while
 * the switch itself is atomic so that it can be read without the lock. The settings commands check
 * the window label before they touch the state.
 */
#include "diagnostics/client_debug.hpp"

#include <utility>

#include "diagnostics/event.hpp"
#include "diagnostics/line_files_internal.hpp"
#include "diagnostics/recording.hpp"
#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/path.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::desktop::diagnostics {

namespace {

// Built on the first call and shared afterwards; initialisation of a local static is thread-safe.
// Both members are required, so a settings text that lacks one does not parse and the switch then
// counts as off.
const core::JsonRecord<PersistedClientDebugSettings>& persisted_settings_record() {
  using namespace core::json;
  static const core::JsonRecord<PersistedClientDebugSettings> record{
      "PersistedSettings", required("schemaVersion", &PersistedClientDebugSettings::schema_version),
      required("enabled", &PersistedClientDebugSettings::enabled), deny_unknown_fields};
  return record;
}

const core::JsonRecord<ClientDebugSettings>& settings_record() {
  using namespace core::json;
  static const core::JsonRecord<ClientDebugSettings> record{
      "ClientDebugSettings", required("enabled", &ClientDebugSettings::enabled),
      required("logPath", &ClientDebugSettings::log_path)};
  return record;
}

const core::JsonRecord<ModelDebugRecord>& model_debug_record() {
  using namespace core::json;
  static const core::JsonRecord<ModelDebugRecord> record{
      "ModelDebugRecord",
      required("timestamp", &ModelDebugRecord::timestamp),
      required("recordId", &ModelDebugRecord::record_id),
      required("operation", &ModelDebugRecord::operation),
      required("clientRequestId", &ModelDebugRecord::client_request_id),
      optional("serverRequestId", &ModelDebugRecord::server_request_id),
      required("responseEncoding", &ModelDebugRecord::response_encoding),
      required("responseBody", &ModelDebugRecord::response_body),
      deny_unknown_fields};
  return record;
}

// Reads one `record` from the whole of `text`: a JSON object or, when `form` allows it,
// the toolkit's positional array form (the members in declared order).
enum class Form { ObjectOnly, ObjectOrPositional };

// Parses text into a fresh T after checking its first significant character. With the positional
// form allowed, [1,true] gives the same settings as {"schemaVersion":1,"enabled":true}; without
// it, the array is refused before the parser runs.
template <class T>
core::JsonResult<T> read_with(const core::JsonRecord<T>& record, std::string_view text,
                              Form form = Form::ObjectOnly) {
  const auto first = text.find_first_not_of(" \t\r\n");
  const bool positional = form == Form::ObjectOrPositional && first != std::string_view::npos &&
                          text[first] == '[';
  // Empty or blank text gives npos, which must be tested before text[first] is read.
  if (!positional && (first == std::string_view::npos || text[first] != '{')) {
    return std::unexpected(core::JsonError::custom("expected a JSON object"));
  }
  // The reader takes a plain callback and an untyped pointer, so the lambda cannot capture
  // anything. The record description and the result travel through this struct instead.
  struct Context {
    const core::JsonRecord<T>* record;
    T value;
  } context{&record, {}};
  ORBEL_TRY(core::read_json_text(
      text, {},
      [](core::JsonIn& in, void* target) {
        auto& c = *static_cast<Context*>(target);
        return c.record->read(in, c.value);
      },
      &context));
  return std::move(context.value);
}

std::string sibling_path(const std::string& path, std::string_view name) {
  return core::join_path(core::parent_of(path), name);
}

// The user message of a refusal that recorded a diagnostic ends with its id.
commands::CommandError error_with_diagnostic(std::string_view code, std::string_view message,
                                             std::string_view event_code) {
  DiagnosticContext context;
  context.user_facing_code = std::string(code);
  std::string id = record_diagnostic("client_debug", event_code, DiagnosticSource::NativeCommand,
                                     DiagnosticSeverity::Error, std::move(context));
  // Must come before the return, which moves id into the error.
  std::string text = commands::message_with_diagnostic_suffix(message, id);
  return commands::CommandError{code, std::move(text), std::move(id)};
}

// Records no diagnostic, unlike the two errors built through error_with_diagnostic.
commands::CommandError forbidden() {
  return commands::command_error("CLIENT_DEBUG_FORBIDDEN", "当前窗口不能修改调试设置");
}

commands::CommandError unavailable() {
  return error_with_diagnostic("CLIENT_DEBUG_UNAVAILABLE", "客户端调试设置尚未就绪",
                               "runtime_unavailable");
}

// What lstat says of the entry at `path`: nothing when it is missing, the size of a regular
// file, or a refusal for anything else (a link is never followed).
std::expected<std::optional<std::uint64_t>, core::FsError> regular_file_size(
    const std::string& path) {
  // A missing entry and an empty file stay distinct: the first gives nullopt, the second gives 0.
  auto info = ORBEL_TRY(core::inspect_path(path));
  switch (info.kind) {
    case core::FileKind::Missing:
      return std::nullopt;
    case core::FileKind::Regular:
      return info.size;
    case core::FileKind::Symlink:
      return std::unexpected(
          core::fs_check_error(core::FsErrorKind::Symlink, "inspect", path, "a symbolic link"));
    case core::FileKind::Directory:
    case core::FileKind::Other:
      break;
  }
  return std::unexpected(core::fs_check_error(core::FsErrorKind::NotRegularFile, "inspect", path,
                                              "not a regular file"));
}

}  // namespace

std::string serialize_persisted_client_debug_settings(const PersistedClientDebugSettings& settings) {
  std::string out;
  persisted_settings_record().write(out, settings);
  return out;
}

core::JsonResult<PersistedClientDebugSettings> read_persisted_client_debug_settings(
    std::string_view text) {
  return read_with(persisted_settings_record(), text, Form::ObjectOrPositional);
}

// Every failure reads as off: a missing, unreadable, oversized or malformed file, or another
// schema version. For example, {"schemaVersion":2,"enabled":true} gives false.
bool read_client_debug_switch(const std::string& settings_path) {
  // read_file looks at the entry without following a link, refuses anything but a regular file
  // and checks the opened file again, so a swap between the two looks is refused too.
  auto text = core::read_file(settings_path, kMaxClientDebugSettingsBytes);
  if (!text) return false;
  auto settings = read_persisted_client_debug_settings(*text);
  return settings && settings->schema_version == 1 && settings->enabled;
}

std::string serialize_client_debug_settings(const ClientDebugSettings& settings) {
  std::string out;
  settings_record().write(out, settings);
  return out;
}

// Copies well-formed UTF-8 unchanged and replaces the rest with U+FFFD. The bytes F0 9F 98
// followed by "A" become one U+FFFD and "A", while E0 80 becomes two, because 80 may not follow
// E0. Each pass moves i forward by at least one byte, so the loop ends.
std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (auto scalar = core::decode_utf8_at(text, i)) {
      out.append(text.substr(i, scalar->length));
      i += scalar->length;
      continue;
    }
    // The longest start of a well-formed sequence at i (at least one byte) becomes one U+FFFD.
    const auto lead = static_cast<unsigned char>(text[i]);
    // Stays 0 for a byte that cannot start a sequence (80 to C1, F5 to FF). The inner loop then
    // does not run and that one byte is replaced.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // A smaller second byte after E0 would encode a value that fits in two bytes.
      if (lead == 0xE0) low = 0xA0;
      // A larger second byte after ED would encode a surrogate, D800 to DFFF.
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // Below 90 the value would fit in three bytes; after F4, above 8F it would pass U+10FFFF.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t taken = 1;
    while (taken < length && i + taken < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + taken]);
      if (next < low || next > high) break;
      // The narrowed range holds for the second byte only; later ones may be anything from 80 to
      // BF.
      low = 0x80;
      high = 0xBF;
      ++taken;
    }
    out.append("\xEF\xBF\xBD");
    i += taken;
  }
  return out;
}

std::string serialize_model_debug_record(const ModelDebugRecord& record) {
  std::string out;
  model_debug_record().write(out, record);
  return out;
}

core::JsonResult<ModelDebugRecord> read_model_debug_record(std::string_view text) {
  return read_with(model_debug_record(), text);
}

// ---------------------------------------------------------------------------------------------
// ClientDebugState

ClientDebugState::ClientDebugState(std::string settings_path, std::string record_path,
                                   bool enabled, core::Fs& fs, const core::Clock& clock)
    : settings_path_(std::move(settings_path)),
      record_path_(std::move(record_path)),
      previous_record_path_(sibling_path(record_path_, kPreviousModelDebugFileName)),
      fs_(fs),
      clock_(clock),
      enabled_(enabled) {}

// Only reads: no settings or record file is created here, so a first start without files gives a
// state that is switched off.
std::unique_ptr<ClientDebugState> ClientDebugState::load(const std::string& directory,
                                                         core::Fs& fs, const core::Clock& clock) {
  std::string settings_path = core::join_path(directory, kClientDebugSettingsFileName);
  const bool enabled = read_client_debug_switch(settings_path);
  return std::make_unique<ClientDebugState>(std::move(settings_path),
                                            core::join_path(directory, kModelDebugFileName),
                                            enabled, fs, clock);
}

// A path on Linux may hold bytes that are not UTF-8, which JSON text cannot carry. The converted
// path is for display; file operations use record_path_ itself.
ClientDebugSettings ClientDebugState::settings() const {
  return {enabled(), utf8_lossy(record_path_)};
}

// Replaces the settings file through a temporary one: create, write, sync, close, rename, then
// sync the directory. A reader of the settings path sees either the old content or the new, not a
// half-written file.
std::expected<void, core::FsError> ClientDebugState::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  const std::string text = serialize_persisted_client_debug_settings({1, enabled});
  // The temporary file sits beside the target because rename works only within one file system.
  // The fresh id keeps its name from clashing with a leftover, which create_exclusive would
  // refuse.
  const std::string temp_path = settings_path_ + "." + core::new_uuid_v7_string() + ".tmp";

  auto created = ORBEL_TRY(fs_.create_exclusive(temp_path, 0600));
  std::unique_ptr<core::WritableFile> file = std::move(created);
  // Serves failures while the file is still open; after close, the branches below remove the
  // temporary file themselves.
  auto fail = [&](core::FsError error) -> std::expected<void, core::FsError> {
    file.reset();  // closes the descriptor if it is still open
    (void)fs_.unlink(temp_path);
    return std::unexpected(std::move(error));
  };
  if (auto written = file->append(text); !written) return fail(std::move(written.error()));
  // The content must reach the disk before the rename, or a crash could leave an empty or partial
  // file under the final name.
  if (auto synced = file->sync(); !synced) return fail(std::move(synced.error()));
  auto closed = file->close();
  file.reset();
  if (!closed) {
    (void)fs_.unlink(temp_path);
    return std::unexpected(std::move(closed.error()));
  }
  if (auto renamed = fs_.rename(temp_path, settings_path_); !renamed) {
    (void)fs_.unlink(temp_path);
    return std::unexpected(std::move(renamed.error()));
  }
  // Makes the rename itself durable, since the new name is part of the directory's data.
  ORBEL_TRY(fs_.sync_dir(core::parent_of(settings_path_)));
  // Changed last, so each error return above leaves the running process with its former switch
  // value.
  enabled_.store(enabled, std::memory_order_release);
  return {};
}

std::optional<std::string> ClientDebugState::record_model_debug_response(
    std::string_view operation, std::string_view client_request_id,
    std::optional<std::string_view> server_request_id, std::string_view body) {
  // Tested without the lock first, so that a response costs almost nothing while recording is off.
  // It is tested again under the lock because set_enabled may have turned the switch off while
  // this thread waited.
  if (!enabled()) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!enabled()) return std::nullopt;

  ModelDebugRecord record;
  record.timestamp = core::format_rfc3339_millis(clock_.now());
  record.record_id = core::new_uuid_v7_string();
  record.operation = std::string(operation);
  record.client_request_id = std::string(client_request_id);
  if (server_request_id) record.server_request_id = std::string(*server_request_id);
  // JSON strings hold text, so a body with bytes such as FF FE goes in as base64. The encoding
  // field tells a reader which form it has.
  if (core::is_valid_utf8(body)) {
    record.response_encoding = "utf8";
    record.response_body = std::string(body);
  } else {
    record.response_encoding = "base64";
    record.response_body = core::base64_encode(core::byte_span(body));
  }
  std::string line = serialize_model_debug_record(record);
  line.push_back('\n');
  // The newline counts towards the limit, and a line of exactly the limit passes. Larger records
  // are dropped here, before any file is moved, so a line that gets through fits into an empty
  // file.
  if (line.size() > kMaxModelDebugFileBytes) return std::nullopt;
  // A file error becomes nullopt, the same answer as when recording is off; the caller gets an id
  // only for a line that was written.
  if (!append_record_line(std::move(line))) return std::nullopt;
  return std::move(record.record_id);
}

// Appends one line that already ends in a newline, moving the full file aside first when needed.
// The caller must hold mutex_, since the size check, the rename and the append have to act as one
// step.
std::expected<void, core::FsError> ClientDebugState::append_record_line(std::string line) {
  auto current = ORBEL_TRY(regular_file_size(record_path_));
  const std::uint64_t size = current.value_or(0);
  // Whether an earlier append stopped half way (a full disk) and left a line without its end.
  bool end_cut_line = current.has_value() && ends_in_unfinished_line(record_path_, size);
  // end_cut_line adds 1 for the newline that would close a cut line. With 10 bytes left and a line
  // of 20, the current file becomes the previous generation and the line starts a new file.
  if (size + end_cut_line + line.size() > kMaxModelDebugFileBytes) {
    end_cut_line = false;  // the cut line leaves with the file, moved or deleted below
    // Checked before the current file is touched: a link or directory under the previous name ends
    // the append with an error and leaves the current records in place.
    auto previous = ORBEL_TRY(regular_file_size(previous_record_path_));
    if (previous.has_value()) {
      ORBEL_TRY(fs_.unlink(previous_record_path_));
    }
    if (size > kMaxModelDebugFileBytes) {
      // A file already over the limit was not written by us; it is not kept as a generation.
      ORBEL_TRY(fs_.unlink(record_path_));
    } else if (size > 0) {
      ORBEL_TRY(fs_.rename(record_path_, previous_record_path_));
    }
  }

  // Closes the cut line, so the damage stays in that one line and the new record starts on its
  // own.
  if (end_cut_line) line.insert(0, 1, '\n');
  auto file = ORBEL_TRY(fs_.open_append(record_path_, 0600));
  ORBEL_TRY(file->append(line));
  // The result of close is passed on because a write error may show up only there.
  return file->close();
}

// ---------------------------------------------------------------------------------------------
// Process-wide

namespace {

std::atomic<ClientDebugState*>& process_state() {
  static std::atomic<ClientDebugState*> state{nullptr};
  return state;
}

}  // namespace

// Loads the switch and publishes the state once. Later calls return at the first test, so a
// settings file edited meanwhile is not read again.
void read_client_debug_settings(const std::string& app_data_directory) {
  if (process_state().load(std::memory_order_acquire) != nullptr) return;
  // Static, so that it lives as long as the state it is handed to.
  static core::SystemClock clock;
  auto state = ClientDebugState::load(app_data_directory, core::default_fs(), clock);
  // Two threads may both get this far, but the exchange lets one win. Only the winner gives up
  // ownership; the other's state is destroyed by its unique_ptr.
  ClientDebugState* expected = nullptr;
  // Kept until the process exits, like every other process-wide diagnostics value.
  if (process_state().compare_exchange_strong(expected, state.get(), std::memory_order_acq_rel)) {
    (void)state.release();
  }
}

ClientDebugState* client_debug_state() noexcept {
  return process_state().load(std::memory_order_acquire);
}

std::optional<std::string> record_model_debug_response(
    std::string_view operation, std::string_view client_request_id,
    std::optional<std::string_view> server_request_id, std::string_view body) {
  ClientDebugState* state = client_debug_state();
  if (state == nullptr) return std::nullopt;
  return state->record_model_debug_response(operation, client_request_id, server_request_id, body);
}

// The label is tested before the state, so a window that is not allowed gets the forbidden error
// even when no state exists, and no diagnostic is recorded for it.
commands::Result<ClientDebugSettings> get_client_debug_settings(
    ClientDebugState* state, std::string_view window_label) {
  if (window_label != kClientDebugWindowLabel) return std::unexpected(forbidden());
  if (state == nullptr) return std::unexpected(unavailable());
  return state->settings();
}

commands::Result<ClientDebugSettings> set_client_debug_enabled(
    ClientDebugState* state, std::string_view window_label, bool enabled) {
  if (window_label != kClientDebugWindowLabel) return std::unexpected(forbidden());
  if (state == nullptr) return std::unexpected(unavailable());
  if (!state->set_enabled(enabled)) {
    return std::unexpected(error_with_diagnostic(
        "CLIENT_DEBUG_SETTINGS_ERROR", "无法保存客户端调试设置", "settings_write_failed"));
  }
  // Answers the value just saved and does not read the switch again, which another thread may have
  // changed since.
  return ClientDebugSettings{enabled, utf8_lossy(state->record_path())};
}

commands::Result<ClientDebugSettings> get_client_debug_settings(
    std::string_view window_label) {
  return get_client_debug_settings(client_debug_state(), window_label);
}

// Uses the process-wide state, which is null until read_client_debug_settings has run; the call
// then ends in the unavailable error.
commands::Result<ClientDebugSettings> set_client_debug_enabled(
    std::string_view window_label, bool enabled) {
  return set_client_debug_enabled(client_debug_state(), window_label, enabled);
}

}  // namespace orbel::desktop::diagnostics
