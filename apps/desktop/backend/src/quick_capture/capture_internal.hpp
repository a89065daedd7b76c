#pragma once
// Saving a quick capture and the commands that report on it. Every command checks the calling
// window's label itself (QUICK_CAPTURE_FORBIDDEN "当前窗口不能执行该快速记录操作"); the checks
// of a save run in the order of its steps, so an input with several faults gets the first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/shell/app.hpp"
#include "quick_capture/runtime.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::quick_capture {

inline constexpr std::size_t kMaxCaptureIdBytes = 128;
inline constexpr std::size_t kMaxSourceApplicationBytes = 256;
inline constexpr std::string_view kQuickCaptureSavedEvent = "quick-capture-saved";

// The argument `kind`: "paragraph" or "todo".
enum class QuickCaptureKind : std::uint8_t { Paragraph, Todo };
enum class QuickCaptureSaveStatus : std::uint8_t { Applied, Replayed };

struct QuickCaptureRequest {
  std::string capture_id;
  QuickCaptureKind kind = QuickCaptureKind::Paragraph;
  std::string content;
  std::string captured_at;
  std::optional<std::string> source_application;
};

// {document, changeId, [focusBlockId], status, latestUndoableChangeId (null when none)}.
struct QuickCaptureSaveResult {
  core::Document document;
  std::string change_id;
  std::optional<std::string> focus_block_id;
  QuickCaptureSaveStatus status = QuickCaptureSaveStatus::Applied;
  std::optional<std::string> latest_undoable_change_id;
};

// {shortcut, shortcutLabel, shortcutRegistered, sessionActive}.
struct QuickCaptureStatus {
  std::string shortcut;
  std::string shortcut_label;
  bool shortcut_registered = false;
  bool session_active = false;
};

// What a save needs of the running application: the calling window (hidden after the save),
// the events, and the states it reads.
struct CaptureContext {
  shell::Window& window;
  shell::App& app;
  commands::AppState& state;
  workspace_profiles::ActiveProfileState& profiles;
  QuickCaptureRuntimeState& runtime;
};

// From "quick-capture" only. The capture id must be at most 128 bytes, not blank and free of
// NUL; `captured_at` RFC 3339 with its offset; the context is the last capture's when its id is
// this one (a retry), else the open session's (else QUICK_CAPTURE_SESSION_EXPIRED); the source
// application is trimmed, the application's own names count as none, and at most 256 bytes
// without NUL remain; the active profile must be the context's (QUICK_CAPTURE_PROFILE_CHANGED,
// the session stays open). The append runs under the transition read lock and "document
// repository". After it: the session closes, the last capture and the pending update are
// replaced, "quick-capture-saved" goes to "main" and the calling window is hidden (failures of
// those two are not reported).
commands::Result<QuickCaptureSaveResult> save_quick_capture(const CaptureContext& context,
                                                            const QuickCaptureRequest& request);

// "quick-capture" or "main".
commands::Result<QuickCaptureStatus> quick_capture_status(std::string_view window_label,
                                                          QuickCaptureRuntimeState& runtime);
// "main": a copy of the pending update (it stays), or none.
commands::Result<std::optional<QuickCaptureUpdate>> peek_quick_capture_update(
    std::string_view window_label, QuickCaptureRuntimeState& runtime);
// "main": clears the pending update when it is exactly {document_id, document_revision};
// answers whether it did. The id is checked like a capture id.
commands::Result<bool> ack_quick_capture_update(std::string_view window_label,
                                                QuickCaptureRuntimeState& runtime,
                                                std::string_view document_id,
                                                std::int64_t document_revision);

// QUICK_CAPTURE_FORBIDDEN, for the window commands too.
commands::CommandError quick_capture_forbidden();

}  // namespace orbel::desktop::quick_capture

namespace orbel::core {
ORBEL_DECLARE_JSON_CODEC(desktop::quick_capture::QuickCaptureKind)
ORBEL_DECLARE_JSON_CODEC(desktop::quick_capture::QuickCaptureSaveStatus)
ORBEL_DECLARE_JSON_CODEC(desktop::quick_capture::QuickCaptureSaveResult)
ORBEL_DECLARE_JSON_CODEC(desktop::quick_capture::QuickCaptureStatus)
}  // namespace orbel::core
