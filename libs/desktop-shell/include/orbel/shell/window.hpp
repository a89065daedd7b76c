#pragma once
// Headless windows. A window is data: built from a configuration record, it keeps the state a real
// window would have (visible, minimized, focused, ...) and records every operation made on it.
// Operations run on the event-loop thread; tests can make any of them fail.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/shell/error.hpp"

namespace orbel::shell {

// A window record, as the application's configuration declares it. Sizes are logical pixels.
struct WindowConfig {
  std::string label;  // letters, digits, '-', '_' and ':'; unique among live windows
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool create = true;  // created by the shell when the loop is ready
  bool center = false;
  bool visible = true;  // visible when created
  bool focused = true;  // focused when created
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;  // the shell handles files dropped on the window
};

// Operations that tests can make fail.
enum class WindowOp {
  Build,
  Show,
  Hide,
  Minimize,
  Unminimize,
  Maximize,
  Unmaximize,
  SetFocus,
  Close,
  SetTitle,
  SetAlwaysOnTop,
  SetTheme,
  SetZoom,
  StartDragging,
  SetTitlebarAttribute,
};

std::string_view window_op_name(WindowOp op);

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool destroyed = false;
  bool always_on_top = false;
  std::string title;
  std::string theme;  // "" follows the system
  double zoom = 1.0;
  std::map<std::string, std::string> titlebar_attributes;
};

// One operation as it was attempted, in order.
struct WindowOpRecord {
  WindowOp op;
  bool ok;
};

enum class WindowEventKind {
  Moved,
  Resized,
  ScaleFactorChanged,
  Focused,
  Blurred,
  CloseRequested,
  Destroyed
};

struct WindowEvent {
  WindowEventKind kind;
  // For CloseRequested: a handler that calls `prevent_close()` keeps the window open, as a
  // real shell lets the application refuse a close request.
  bool* close_prevented = nullptr;
  void prevent_close() const {
    if (close_prevented != nullptr) *close_prevented = true;
  }
};

enum class PageLoadKind { Started, Finished };

struct PageLoadEvent {
  PageLoadKind kind;
  std::string url;
};

namespace detail {
class WindowHost;
}

// A live (or destroyed) window. Shared by the shell and everyone holding it; after `close` every
// operation fails with WindowNotFound. All members are safe from any thread.
class Window {
 public:
  using EventHandler = std::function<void(Window&, const WindowEvent&)>;

  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  const std::string& label() const;
  const WindowConfig& config() const;
  WindowState state() const;
  std::vector<WindowOpRecord> history() const;

  std::expected<void, ShellError> show();
  std::expected<void, ShellError> hide();
  std::expected<void, ShellError> minimize();
  std::expected<void, ShellError> unminimize();
  std::expected<void, ShellError> maximize();
  std::expected<void, ShellError> unmaximize();
  std::expected<void, ShellError> toggle_maximize();
  std::expected<void, ShellError> set_focus();
  // Destroys the window: it leaves the shell's registry, its handlers see Destroyed.
  std::expected<void, ShellError> close();
  std::expected<void, ShellError> set_title(std::string title);
  std::expected<void, ShellError> set_always_on_top(bool on);
  std::expected<void, ShellError> set_theme(std::string theme);
  std::expected<void, ShellError> set_zoom(double factor);
  std::expected<void, ShellError> start_dragging();
  std::expected<void, ShellError> set_titlebar_attribute(std::string name, std::string value);

  // Attaches a handler for this window's events (moved, resized, focus, close requested,
  // destroyed). Handlers run on the thread that reports the event.
  void on_window_event(EventHandler handler);

  // What the operating system would report: delivers `event` to the handlers. CloseRequested
  // also closes the window when it is closable and no handler prevented it.
  void report_event(WindowEventKind kind);

  struct Impl;  // internal

 private:
  friend class detail::WindowHost;
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when `label` has the shape the shell accepts for a window label.
bool valid_window_label(std::string_view label);

}  // namespace orbel::shell
