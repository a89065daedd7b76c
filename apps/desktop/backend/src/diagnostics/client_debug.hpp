#pragma once
// Client debug mode: an opt-in switch of the main window that makes the application keep the raw
// replies of its model calls in a local line file, for troubleshooting.
//
// Files, all in the application data directory:
// - "client-debug-settings.json": the switch, exactly {"schemaVersion":1,"enabled":true|false}
//   or its positional form [1,true|false]. Read once at start-up; any file that is missing,
//   larger than 1,024 bytes, not a regular file (a directory or a symbolic link included), not
//   exactly those two members, or of another schema version leaves the switch off. Written through a temporary sibling
//   "client-debug-settings.json.<uuid v7>.tmp" that is flushed and renamed over it, then the
//   directory is flushed.
// - "model-debug.jsonl": one record per model reply while the switch is on (see
//   `ModelDebugRecord`), at most 8,388,608 bytes; an append that would pass that first moves the
//   file to "model-debug.previous.jsonl" (replacing it), or deletes it when it is already over
//   the limit. Lines are never flushed: these are local troubleshooting notes, and writing them
//   must never slow down or disturb the model call. A record never continues a line that an
//   earlier write left without its end (see line_files_internal.hpp). Turning the switch off
//   keeps both files.
//
// Recording never reports a failure: it answers the new record's id, or nothing when no record
// was written, and nothing is logged or recorded as a diagnostic about it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "command/command_error.hpp"
#include "orbel/core/base/fs.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/base/time.hpp"

namespace orbel::desktop::diagnostics {

inline constexpr std::string_view kClientDebugSettingsFileName = "client-debug-settings.json";
inline constexpr std::string_view kModelDebugFileName = "model-debug.jsonl";
inline constexpr std::string_view kPreviousModelDebugFileName = "model-debug.previous.jsonl";
inline constexpr std::uint64_t kMaxClientDebugSettingsBytes = 1024;
inline constexpr std::uint64_t kMaxModelDebugFileBytes = 8'388'608;

// The content of "client-debug-settings.json". Read strictly: both members required, no other
// member, no member twice, any order; or the array [schemaVersion, enabled], exactly two
// elements. A `schema_version` other than 1 counts as switched off. Always written as the object.
struct PersistedClientDebugSettings {
  std::uint64_t schema_version = 1;
  bool enabled = false;

  friend bool operator==(const PersistedClientDebugSettings&,
                         const PersistedClientDebugSettings&) = default;
};

// {"schemaVersion":1,"enabled":...} without a line break.
std::string serialize_persisted_client_debug_settings(const PersistedClientDebugSettings& settings);
core::JsonResult<PersistedClientDebugSettings> read_persisted_client_debug_settings(
    std::string_view text);

// The switch a settings file holds: true only when the file at `settings_path` is a regular file
// (not followed through a link) of at most 1,024 bytes holding valid settings of schema version
// 1 with "enabled":true. Every failure answers false; nothing is reported.
bool read_client_debug_switch(const std::string& settings_path);

// The answer of both commands: {"enabled":...,"logPath":...}. `log_path` is the full path of
// "model-debug.jsonl", with bytes that are not valid UTF-8 replaced by U+FFFD.
struct ClientDebugSettings {
  bool enabled = false;
  std::string log_path;

  friend bool operator==(const ClientDebugSettings&, const ClientDebugSettings&) = default;
};

std::string serialize_client_debug_settings(const ClientDebugSettings& settings);

// `text` with every maximal ill-formed UTF-8 subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view text);

// One line of "model-debug.jsonl", members in this order. `response_encoding` is "utf8" when the
// reply body is valid UTF-8 (then `response_body` is the body itself) and "base64" otherwise
// (standard alphabet with padding). `server_request_id` is left out when absent.
struct ModelDebugRecord {
  std::string timestamp;  // UTC, RFC 3339 with milliseconds and "Z"
  std::string record_id;  // a new UUID v7
  std::string operation;
  std::string client_request_id;
  std::optional<std::string> server_request_id;
  std::string response_encoding;
  std::string response_body;

  friend bool operator==(const ModelDebugRecord&, const ModelDebugRecord&) = default;
};

// The compact JSON of a record, without the line feed, and its strict reader (for tools and
// tests that read the file back).
std::string serialize_model_debug_record(const ModelDebugRecord& record);
core::JsonResult<ModelDebugRecord> read_model_debug_record(std::string_view text);

// The state of client debug mode: where its files are, the switch, and the lock that makes
// record writing and settings changes one at a time. Safe to use from any thread. The process
// keeps one (see `read_client_debug_settings`); tests build their own.
class ClientDebugState {
 public:
  // `fs` does every mutating file step of settings changes, appends and rotation; `fs` and
  // `clock` must outlive the state.
  ClientDebugState(std::string settings_path, std::string record_path, bool enabled, core::Fs& fs,
                   const core::Clock& clock);
  ClientDebugState(const ClientDebugState&) = delete;
  ClientDebugState& operator=(const ClientDebugState&) = delete;

  // The state for the application data directory `directory`, its switch read from the
  // settings file there with `read_client_debug_switch`.
  static std::unique_ptr<ClientDebugState> load(const std::string& directory, core::Fs& fs,
                                                const core::Clock& clock);

  const std::string& settings_path() const noexcept { return settings_path_; }
  const std::string& record_path() const noexcept { return record_path_; }
  const std::string& previous_record_path() const noexcept { return previous_record_path_; }

  // The switch, read without the lock: a change running at the same time may or may not show.
  bool enabled() const noexcept { return enabled_.load(std::memory_order_acquire); }

  // The current switch and the record path.
  ClientDebugSettings settings() const;

  // Under the lock: writes the settings file with `enabled` through its temporary sibling,
  // flushes it, renames it over the settings file and flushes the directory; only then sets the
  // switch. On a failure the temporary file is removed (when it was made), the switch stays as
  // it was and the failed step is answered. When only the directory flush failed, the file
  // already holds the new value, which then takes effect at the next start.
  std::expected<void, core::FsError> set_enabled(bool enabled);

  // While the switch is on, appends one `ModelDebugRecord` of this reply and answers its id.
  // `body` is the reply's bytes. With the switch off this costs one flag test and takes no
  // lock. Answers nothing, writing nothing, when the line (with its line feed) would exceed
  // 8,388,608 bytes, when "model-debug.jsonl" or its previous generation is not a regular file,
  // or when any file step fails. When the file ends in a line without its "\n" (a write cut
  // short), the record is written after a "\n" of its own, counted in the size and left out
  // when the append rotates.
  std::optional<std::string> record_model_debug_response(
      std::string_view operation, std::string_view client_request_id,
      std::optional<std::string_view> server_request_id, std::string_view body);

 private:
  std::expected<void, core::FsError> append_record_line(std::string line);

  std::string settings_path_;
  std::string record_path_;
  std::string previous_record_path_;
  core::Fs& fs_;
  const core::Clock& clock_;
  std::atomic<bool> enabled_;
  // Guards no data: serialises appends, rotations and settings changes. A panic while it is
  // held leaves nothing half-done that the next holder could trip over, so it never poisons.
  std::mutex mutex_;
};

// ---------------------------------------------------------------------------------------------
// The process-wide state and the command bodies

// The set-up step, right after the diagnostics store is opened: builds the process's
// `ClientDebugState` for `app_data_directory` (real file system, system clock) unless one exists
// already (then the new one is dropped). Never fails.
void read_client_debug_settings(const std::string& app_data_directory);

// The process's state, or null before `read_client_debug_settings` ran.
ClientDebugState* client_debug_state() noexcept;

// `ClientDebugState::record_model_debug_response` on the process's state; nothing before it
// exists. For the model-access code.
std::optional<std::string> record_model_debug_response(
    std::string_view operation, std::string_view client_request_id,
    std::optional<std::string_view> server_request_id, std::string_view body);

inline constexpr std::string_view kClientDebugWindowLabel = "main";

// `get_client_debug_settings`: for the window labelled "main" only (else CLIENT_DEBUG_FORBIDDEN
// "当前窗口不能修改调试设置", no diagnostic); with no state, CLIENT_DEBUG_UNAVAILABLE
// "客户端调试设置尚未就绪" with a diagnostic (client_debug / runtime_unavailable); otherwise the
// current settings. `state` may be null.
commands::Result<ClientDebugSettings> get_client_debug_settings(
    ClientDebugState* state, std::string_view window_label);

// `set_client_debug_enabled`: the same checks, then `ClientDebugState::set_enabled`; a failure is
// CLIENT_DEBUG_SETTINGS_ERROR "无法保存客户端调试设置" with a diagnostic (client_debug /
// settings_write_failed). Answers the settings after the change.
commands::Result<ClientDebugSettings> set_client_debug_enabled(
    ClientDebugState* state, std::string_view window_label, bool enabled);

// The two commands on the process's state.
commands::Result<ClientDebugSettings> get_client_debug_settings(
    std::string_view window_label);
commands::Result<ClientDebugSettings> set_client_debug_enabled(
    std::string_view window_label, bool enabled);

}  // namespace orbel::desktop::diagnostics
