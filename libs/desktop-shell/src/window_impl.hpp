#pragma once
// The inside of a headless window, shared by window.cpp and the app that hosts it.

#include <atomic>
#include <mutex>
#include <vector>

#include "orbel/shell/event_loop.hpp"
#include "orbel/shell/window.hpp"

namespace orbel::shell::detail {

// What a window needs from the app that hosts it.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual EventLoop& window_loop() = 0;
  // True (and one injected failure used up) when `op` is to fail for `label`.
  virtual bool take_window_failure(WindowOp op, const std::string& label) = 0;
  // The window has been destroyed: forget it.
  virtual void window_destroyed(const std::string& label, const Window* window) = 0;

  static std::shared_ptr<Window> make_window(WindowHost* host, WindowConfig config);
  // Cuts the window off its host (the app ends); it then behaves as destroyed.
  static void detach(Window& window);
};

}  // namespace orbel::shell::detail

namespace orbel::shell {

struct Window::Impl {
  std::atomic<detail::WindowHost*> host{nullptr};
  WindowConfig config;
  mutable std::mutex mutex;
  WindowState state;
  std::vector<WindowOpRecord> history;
  std::vector<std::shared_ptr<EventHandler>> handlers;
};

}  // namespace orbel::shell
