#pragma once
// The quick-capture window and its shortcut. The window is built on demand from its
// configuration entry "quick-capture", hidden rather than closed (a close request is refused),
// and shown only once its page has reported that it is ready, so that the user never sees an
// empty window. Its life is tracked by two flags under the flags lock: `phase` (Absent, Creating,
// Created, RendererReady; Creating makes sure only one call builds the window) and
// `show_pending` (show and focus the window as soon as its page is ready).
//
// The flags lock is never held while the shell builds, shows or hides the window; the session
// lock is never held while waiting on the event loop (window work runs there), so the window's
// own destruction handler, which closes the session, can always run.

#include <memory>
#include <string_view>

#include "command/command_error.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/shell/shortcut.hpp"
#include "quick_capture/runtime.hpp"

namespace orbel::desktop::quick_capture {

// The set-up step: makes a fresh QuickCaptureRuntimeState managed and registers the built-in
// shortcut with the global-shortcut plugin (which must be installed); `shortcut_registered`
// says whether the system accepted it. A refusal stops nothing: open_quick_capture still works.
void register_quick_capture_shortcut(shell::App& app);

// The global-shortcut handler: acts on the press (not the release) of the built-in shortcut
// only. Marks the latency start, opens a session and presents the window; failures are dropped.
void on_quick_capture_shortcut_pressed(shell::App& app, const shell::Accelerator& accelerator,
                                       shell::ShortcutState state);

// The window commands. Each needs the runtime, AppState and the active profile state managed in
// `app`; a call from another window is QUICK_CAPTURE_FORBIDDEN.
commands::Result<void> open_quick_capture(std::string_view window_label, shell::App& app);
commands::Result<void> focus_quick_capture(std::string_view window_label, shell::App& app);
commands::Result<void> preload_quick_capture(std::string_view window_label, shell::App& app);
commands::Result<void> dismiss_quick_capture(shell::Window& window,
                                             QuickCaptureRuntimeState& runtime,
                                             bool preserve_session);
commands::Result<void> quick_capture_renderer_ready(shell::Window& window, shell::App& app);

// The handler installed on the window when it is built: refuses close requests; on destruction
// resets the flags, closes the session and clears the latency mark.
void on_quick_capture_window_event(shell::App& app, QuickCaptureRuntimeState& runtime,
                                   const shell::WindowEvent& event);

}  // namespace orbel::desktop::quick_capture
