#include "orbel/shell/window.hpp"

#include <fmt/format.h>

#include "window_impl.hpp"

namespace orbel::shell {

std::string_view window_op_name(WindowOp op) {
  switch (op) {
    case WindowOp::Build:
      return "build";
    case WindowOp::Show:
      return "show";
    case WindowOp::Hide:
      return "hide";
    case WindowOp::Minimize:
      return "minimize";
    case WindowOp::Unminimize:
      return "unminimize";
    case WindowOp::Maximize:
      return "maximize";
    case WindowOp::Unmaximize:
      return "unmaximize";
    case WindowOp::SetFocus:
      return "set focus";
    case WindowOp::Close:
      return "close";
    case WindowOp::SetTitle:
      return "set title";
    case WindowOp::SetAlwaysOnTop:
      return "set always on top";
    case WindowOp::SetTheme:
      return "set theme";
    case WindowOp::SetZoom:
      return "set zoom";
    case WindowOp::StartDragging:
      return "start dragging";
    case WindowOp::SetTitlebarAttribute:
      return "set title-bar attribute";
  }
  return "unknown";
}

bool valid_window_label(std::string_view label) {
  if (label.empty() || label.size() > 128) return false;
  for (const char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

namespace detail {

std::shared_ptr<Window> WindowHost::make_window(WindowHost* host, WindowConfig config) {
  auto impl = std::make_unique<Window::Impl>();
  impl->host = host;
  impl->state.visible = config.visible;
  impl->state.focused = config.visible && config.focused;
  impl->state.always_on_top = config.always_on_top;
  impl->state.title = config.title;
  impl->config = std::move(config);
  return std::shared_ptr<Window>(new Window(std::move(impl)));
}

void WindowHost::detach(Window& window) {
  std::lock_guard lock(window.impl_->mutex);
  window.impl_->host = nullptr;
  window.impl_->state.destroyed = true;
}

}  // namespace detail

namespace {

ShellError gone(const std::string& label) {
  return shell_error(ShellError::Kind::WindowNotFound,
                     fmt::format("window {} has been destroyed", label));
}

// Runs one operation on the loop thread: refused when the window is gone or a failure is
// injected, else `apply` changes the state. Every attempt is recorded.
template <typename Apply>
std::expected<void, ShellError> run_op(Window::Impl& impl, WindowOp op, Apply apply) {
  detail::WindowHost* host = impl.host;
  std::expected<void, ShellError> result;
  auto body = [&] {
    std::lock_guard lock(impl.mutex);
    if (impl.state.destroyed || impl.host == nullptr) {
      impl.history.push_back({op, false});
      result = std::unexpected(gone(impl.config.label));
      return;
    }
    if (impl.host.load()->take_window_failure(op, impl.config.label)) {
      impl.history.push_back({op, false});
      result = std::unexpected(shell_error(
          ShellError::Kind::WindowOperation,
          fmt::format("window {}: {} was refused", impl.config.label, window_op_name(op))));
      return;
    }
    apply(impl.state);
    impl.history.push_back({op, true});
  };
  if (host == nullptr) {
    body();
  } else {
    host->window_loop().run_sync(body);
  }
  return result;
}

}  // namespace

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

const std::string& Window::label() const { return impl_->config.label; }
const WindowConfig& Window::config() const { return impl_->config; }

WindowState Window::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

std::vector<WindowOpRecord> Window::history() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->history;
}

std::expected<void, ShellError> Window::show() {
  return run_op(*impl_, WindowOp::Show, [](WindowState& s) { s.visible = true; });
}

std::expected<void, ShellError> Window::hide() {
  return run_op(*impl_, WindowOp::Hide, [](WindowState& s) {
    s.visible = false;
    s.focused = false;
  });
}

std::expected<void, ShellError> Window::minimize() {
  return run_op(*impl_, WindowOp::Minimize, [](WindowState& s) {
    s.minimized = true;
    s.focused = false;
  });
}

std::expected<void, ShellError> Window::unminimize() {
  return run_op(*impl_, WindowOp::Unminimize, [](WindowState& s) { s.minimized = false; });
}

std::expected<void, ShellError> Window::maximize() {
  return run_op(*impl_, WindowOp::Maximize, [](WindowState& s) { s.maximized = true; });
}

std::expected<void, ShellError> Window::unmaximize() {
  return run_op(*impl_, WindowOp::Unmaximize, [](WindowState& s) { s.maximized = false; });
}

std::expected<void, ShellError> Window::toggle_maximize() {
  bool maximized;
  {
    std::lock_guard lock(impl_->mutex);
    maximized = impl_->state.maximized;
  }
  return maximized ? unmaximize() : maximize();
}

std::expected<void, ShellError> Window::set_focus() {
  return run_op(*impl_, WindowOp::SetFocus, [](WindowState& s) { s.focused = true; });
}

std::expected<void, ShellError> Window::close() {
  detail::WindowHost* host = impl_->host;
  auto result = run_op(*impl_, WindowOp::Close, [](WindowState& s) {
    s.destroyed = true;
    s.visible = false;
    s.focused = false;
  });
  if (!result) return result;
  if (host != nullptr) host->window_destroyed(impl_->config.label, this);
  std::vector<std::shared_ptr<EventHandler>> handlers;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->host = nullptr;
    handlers = impl_->handlers;
  }
  const WindowEvent event{WindowEventKind::Destroyed};
  for (const auto& h : handlers) (*h)(*this, event);
  return result;
}

std::expected<void, ShellError> Window::set_title(std::string title) {
  return run_op(*impl_, WindowOp::SetTitle, [&](WindowState& s) { s.title = std::move(title); });
}

std::expected<void, ShellError> Window::set_always_on_top(bool on) {
  return run_op(*impl_, WindowOp::SetAlwaysOnTop, [&](WindowState& s) { s.always_on_top = on; });
}

std::expected<void, ShellError> Window::set_theme(std::string theme) {
  return run_op(*impl_, WindowOp::SetTheme, [&](WindowState& s) { s.theme = std::move(theme); });
}

std::expected<void, ShellError> Window::set_zoom(double factor) {
  if (!(factor > 0)) {
    return std::unexpected(
        shell_error(ShellError::Kind::WindowOperation, "zoom factor must be positive"));
  }
  return run_op(*impl_, WindowOp::SetZoom, [&](WindowState& s) { s.zoom = factor; });
}

std::expected<void, ShellError> Window::start_dragging() {
  return run_op(*impl_, WindowOp::StartDragging, [](WindowState&) {});
}

std::expected<void, ShellError> Window::set_titlebar_attribute(std::string name,
                                                               std::string value) {
  return run_op(*impl_, WindowOp::SetTitlebarAttribute, [&](WindowState& s) {
    s.titlebar_attributes.insert_or_assign(std::move(name), std::move(value));
  });
}

void Window::on_window_event(EventHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers.push_back(std::make_shared<EventHandler>(std::move(handler)));
}

void Window::report_event(WindowEventKind kind) {
  std::vector<std::shared_ptr<EventHandler>> handlers;
  bool closable;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state.destroyed) return;
    handlers = impl_->handlers;
    closable = impl_->config.closable;
    if (kind == WindowEventKind::Focused) impl_->state.focused = true;
    if (kind == WindowEventKind::Blurred) impl_->state.focused = false;
  }
  bool prevented = false;
  const WindowEvent event{kind, kind == WindowEventKind::CloseRequested ? &prevented : nullptr};
  for (const auto& h : handlers) (*h)(*this, event);
  if (kind == WindowEventKind::CloseRequested && closable && !prevented) (void)close();
}

}  // namespace orbel::shell
