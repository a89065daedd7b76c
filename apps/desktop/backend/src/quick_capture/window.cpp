/*
 * Builds, shows and hides the quick-capture window and keeps its life in step with the session.
 * The window flags hold a phase and a pending-show mark: while the page is not ready, presenting
 * only sets the mark and builds the window, and the page's ready report later shows it. The
 * shortcut and the open command start a session before presenting, and close it again when a
 * window they newly needed cannot appear. Destroying the window resets the flags and ends the
 * session. No flags or session lock is held across building, showing or focusing.
 */
#include "quick_capture/window.hpp"

#include <utility>

#include "orbel/core/base/panic.hpp"
#include "quick_capture/capture_internal.hpp"
#include "window_chrome/chrome_states.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::quick_capture {
namespace {

using commands::command_error;
using commands::CommandError;
using commands::Result;
using Phase = QuickCaptureWindowPhase;

constexpr std::string_view kMainWindow = "main";

CommandError unavailable(std::string_view message) {
  return command_error("QUICK_CAPTURE_UNAVAILABLE", message);
}

CommandError not_ready() { return unavailable("快速记录窗口尚未就绪，请重试"); }

// `fail` has reset the flags by the time a caller sees this, so the old mark travels along: it
// decides whether a session was waiting for the window and must end.
struct CreateError {
  CommandError error;
  bool show_pending = false;  // the flag's value before the failure cleared it
};

// Separates a window that never appeared from one that is visible without focus; in the second
// case the callers keep the session.
struct ShowError {
  CommandError error;
  bool shown = false;  // shown, but not focused
};

// The managed states quick capture works with; absent ones are a fault of assembly, answered
// as the window not being ready rather than by ending the process.
struct States {
  QuickCaptureRuntimeState* runtime = nullptr;
  commands::AppState* state = nullptr;
  workspace_profiles::ActiveProfileState* profiles = nullptr;
};

Result<States> states_of(shell::App& app) {
  States s{app.try_state<QuickCaptureRuntimeState>(), app.try_state<commands::AppState>(),
           app.try_state<workspace_profiles::ActiveProfileState>()};
  // Callers dereference all three pointers without testing them again.
  if (s.runtime == nullptr || s.state == nullptr || s.profiles == nullptr) {
    return std::unexpected(not_ready());
  }
  return s;
}

void clear_mark(shell::App& app) {
  // Without a sampler there is no mark to clear, and quick capture works the same.
  if (auto* sampler = app.try_state<window_chrome::PerformanceSamplerState>()) {
    window_chrome::clear_quick_capture_mark(*sampler);
  }
}

void set_show_pending(QuickCaptureRuntimeState& runtime, bool value) {
  runtime.window.lock_ignoring_poison()->show_pending = value;
}

// Remembers the phase and, unless the page is ready, asks for a show once it is.
Phase request_show(QuickCaptureRuntimeState& runtime) {
  // Phase and mark are handled under one lock. Otherwise the page could report ready after the
  // phase was read but before the mark was set, and the window would wait for a show that nobody
  // performs.
  auto flags = runtime.window.lock_ignoring_poison();
  const Phase phase = flags->phase;
  if (phase != Phase::RendererReady) flags->show_pending = true;
  return phase;
}

void abandon_quick_capture_session(shell::App& app, QuickCaptureRuntimeState& runtime,
                                   bool show_pending) {
  // False means no show was waiting, as with a plain preload, so any session is left alone.
  if (!show_pending) return;
  end_quick_capture_session(runtime);
  clear_mark(app);
}

// The window (found or built), or null when another call is building it.
std::expected<std::shared_ptr<shell::Window>, CreateError> create_quick_capture_window(
    shell::App& app, QuickCaptureRuntimeState& runtime) {
  if (auto window = app.get_window(kQuickCaptureWindow)) {
    auto flags = runtime.window.lock_ignoring_poison();
    // A ready page is not set back to Created, since later shows would then wait for a report that
    // was already given.
    if (flags->phase != Phase::RendererReady) flags->phase = Phase::Created;
    return window;
  }
  {
    auto flags = runtime.window.lock_ignoring_poison();
    // Claims the build. The first caller moves Absent to Creating and goes on; a second one
    // arriving meanwhile gets null instead of building a second window.
    if (flags->phase != Phase::Absent) return nullptr;
    flags->phase = Phase::Creating;
  }
  const auto fail = [&](std::string_view message) -> std::unexpected<CreateError> {
    auto flags = runtime.window.lock_ignoring_poison();
    // The mark is read before it is cleared, under the same lock, and the phase returns to Absent
    // so that a later call can try again.
    const bool show_pending = flags->show_pending;
    flags->show_pending = false;
    flags->phase = Phase::Absent;
    return std::unexpected(CreateError{unavailable(message), show_pending});
  };
  const shell::WindowConfig* config = app.window_config(kQuickCaptureWindow);
  if (config == nullptr) return fail("快速记录窗口配置不存在");
  auto built = app.build_window(*config);
  if (!built) return fail("无法创建快速记录窗口，请重试");
  {
    auto flags = runtime.window.lock_ignoring_poison();
    // The page may report ready before this line runs, so that phase must not be overwritten.
    if (flags->phase != Phase::RendererReady) flags->phase = Phase::Created;
  }
  (*built)->on_window_event([&app, &runtime](shell::Window&, const shell::WindowEvent& event) {
    // Both objects are captured by reference and have to outlive the window.
    on_quick_capture_window_event(app, runtime, event);
  });
  return std::move(*built);
}

std::expected<void, ShowError> show_quick_capture_window(shell::App& app,
                                                         QuickCaptureRuntimeState& runtime,
                                                         shell::Window& window) {
  if (!window.show()) {
    // The request stays recorded for a later ready report, unless the caller ends the session and
    // withdraws it.
    set_show_pending(runtime, true);
    clear_mark(app);
    return std::unexpected(ShowError{unavailable("无法显示快速记录窗口，请重试"), false});
  }
  if (!window.set_focus()) {
    // The window is already visible, so nothing is left pending even though the focus failed.
    set_show_pending(runtime, false);
    clear_mark(app);
    return std::unexpected(ShowError{unavailable("无法聚焦快速记录窗口，请重试"), true});
  }
  set_show_pending(runtime, false);
  return {};
}

Result<void> present_quick_capture_window(shell::App& app, QuickCaptureRuntimeState& runtime,
                                          bool newly_started) {
  // Has to precede the build, so that a page that becomes ready during it finds the mark. Starting
  // from Absent, the mark is set, the window is built and the call succeeds with nothing shown
  // yet. The phase from before the build is the one tested below; if the page got ready meanwhile,
  // its report has taken over the show.
  const Phase phase = request_show(runtime);
  auto window = create_quick_capture_window(app, runtime);
  if (!window) {
    abandon_quick_capture_session(app, runtime, window.error().show_pending);
    return std::unexpected(std::move(window.error().error));
  }
  // The page is not ready yet: quick_capture_renderer_ready shows the window.
  if (phase != Phase::RendererReady) return {};
  if (*window == nullptr) {
    // A session that was open before this call may carry a draft, so only one started by this very
    // call is closed.
    if (newly_started) {
      end_quick_capture_session(runtime);
      clear_mark(app);
    }
    return std::unexpected(not_ready());
  }
  auto shown = show_quick_capture_window(app, runtime, **window);
  if (shown) return {};
  if (!shown.error().shown && newly_started) {
    end_quick_capture_session(runtime);
    set_show_pending(runtime, false);
  }
  return std::unexpected(std::move(shown.error().error));
}

}  // namespace

void register_quick_capture_shortcut(shell::App& app) {
  // The state must be managed before it can be looked up on the next line.
  app.manage<QuickCaptureRuntimeState>();
  auto* runtime = app.try_state<QuickCaptureRuntimeState>();
  auto* shortcuts = app.plugin<shell::GlobalShortcutPlugin>();
  if (shortcuts == nullptr) orbel::panic("the global-shortcut plugin must be installed");
  auto accelerator = shell::parse_accelerator(kQuickCaptureShortcut);
  if (!accelerator) orbel::panic("the built-in Quick Capture shortcut must be valid");
  // A refused registration, for instance because another application holds the combination, does
  // not stop the program. The flag records it and the status command reports it.
  runtime->shortcut_registered.store(shortcuts->register_shortcut(*accelerator).has_value());
}

void on_quick_capture_shortcut_pressed(shell::App& app, const shell::Accelerator& accelerator,
                                       shell::ShortcutState state) {
  static const auto kBuiltIn = shell::parse_accelerator(kQuickCaptureShortcut);
  // Key releases and other accelerators are ignored, so one press starts one capture.
  if (state != shell::ShortcutState::Pressed || !kBuiltIn || accelerator != *kBuiltIn) return;
  auto states = states_of(app);
  if (!states) return;
  // The mark is set before the session starts, so each failure below has to clear it again.
  if (auto* sampler = app.try_state<window_chrome::PerformanceSamplerState>()) {
    window_chrome::mark_quick_capture_started(*sampler);
  }
  // Nobody receives an error from a key press, so failures end quietly. A press while a session is
  // open yields false here and still brings the window up.
  auto started = start_quick_capture_session(*states->runtime, *states->state, *states->profiles);
  if (!started) {
    clear_mark(app);
    return;
  }
  if (!present_quick_capture_window(app, *states->runtime, *started)) clear_mark(app);
}

Result<void> open_quick_capture(std::string_view window_label, shell::App& app) {
  if (window_label != kMainWindow) return std::unexpected(quick_capture_forbidden());
  auto states = ORBEL_TRY(states_of(app));
  auto started =
      ORBEL_TRY(start_quick_capture_session(*states.runtime, *states.state, *states.profiles));
  return present_quick_capture_window(app, *states.runtime, started);
}

// Brings the window back for a session that is already open and never starts one. While the page
// is not ready, it succeeds after recording the request.
Result<void> focus_quick_capture(std::string_view window_label, shell::App& app) {
  if (window_label != kMainWindow) return std::unexpected(quick_capture_forbidden());
  auto states = ORBEL_TRY(states_of(app));
  QuickCaptureRuntimeState& runtime = *states.runtime;
  // The session is checked under its lock, which is then released: the window work below waits
  // on the event loop, where the window's destruction handler may be waiting for that lock.
  if (!runtime.session.lock_ignoring_poison()->active) {
    return std::unexpected(command_error("QUICK_CAPTURE_SESSION_EXPIRED", "快速记录会话已结束"));
  }
  const Phase phase = request_show(runtime);
  auto window = create_quick_capture_window(app, runtime);
  if (!window) {
    if (window.error().show_pending) end_quick_capture_session(runtime);
    clear_mark(app);
    return std::unexpected(std::move(window.error().error));
  }
  if (phase != Phase::RendererReady) return {};
  if (*window == nullptr) {
    end_quick_capture_session(runtime);
    return std::unexpected(not_ready());
  }
  auto shown = show_quick_capture_window(app, runtime, **window);
  if (!shown) return std::unexpected(std::move(shown.error().error));
  return {};
}

// Builds the window ahead of time without asking for a show, so its ready report displays nothing
// by itself. A null window means another call is building it and counts as success.
Result<void> preload_quick_capture(std::string_view window_label, shell::App& app) {
  if (window_label != kMainWindow) return std::unexpected(quick_capture_forbidden());
  auto states = ORBEL_TRY(states_of(app));
  auto window = create_quick_capture_window(app, *states.runtime);
  if (!window) {
    // The mark can come from a shortcut press or an open that arrived during this build; its
    // session then ends because its window is not coming.
    abandon_quick_capture_session(app, *states.runtime, window.error().show_pending);
    return std::unexpected(std::move(window.error().error));
  }
  return {};
}

Result<void> dismiss_quick_capture(shell::Window& window, QuickCaptureRuntimeState& runtime,
                                   bool preserve_session) {
  if (window.label() != kQuickCaptureWindow) return std::unexpected(quick_capture_forbidden());
  // The session is dealt with before hiding, so a failed hide returns an error with the session
  // already closed, unless it was to be preserved.
  end_quick_capture_session(runtime, preserve_session);
  if (!window.hide()) return std::unexpected(unavailable("无法隐藏快速记录窗口，请重试"));
  return {};
}

Result<void> quick_capture_renderer_ready(shell::Window& window, shell::App& app) {
  if (window.label() != kQuickCaptureWindow) return std::unexpected(quick_capture_forbidden());
  auto states = ORBEL_TRY(states_of(app));
  QuickCaptureRuntimeState& runtime = *states.runtime;
  bool pending = false;
  {
    // The mark is taken and the phase set in one step. A concurrent `request_show` therefore
    // either left its mark in time to be seen here, or sees RendererReady and shows the window
    // itself.
    auto flags = runtime.window.lock_ignoring_poison();
    pending = flags->show_pending;
    flags->show_pending = false;
    flags->phase = Phase::RendererReady;
  }
  if (!pending) return {};
  auto shown = show_quick_capture_window(app, runtime, window);
  if (shown) return {};
  // With the window visible but unfocused, the user can still reach it, so the session stays open.
  if (!shown.error().shown) {
    end_quick_capture_session(runtime);
    set_show_pending(runtime, false);
  }
  return std::unexpected(std::move(shown.error().error));
}

void on_quick_capture_window_event(shell::App& app, QuickCaptureRuntimeState& runtime,
                                   const shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEventKind::CloseRequested:
      // The window disappears only by being hidden.
      event.prevent_close();
      return;
    case shell::WindowEventKind::Destroyed: {
      {
        // The flags are released before the session lock is taken, because the lock order puts the
        // session first. Absent lets the next request build a fresh window.
        auto flags = runtime.window.lock_ignoring_poison();
        flags->show_pending = false;
        flags->phase = Phase::Absent;
      }
      end_quick_capture_session(runtime);
      clear_mark(app);
      return;
    }
    default:
      return;
  }
}

}  // namespace orbel::desktop::quick_capture
