#pragma once
// The application on the headless shell: a builder collects managed states, plugins and handlers;
// the built `App` owns the event loop, the windows, the events, the async runtime and, when asked
// for, the IPC socket. The shell holds no product logic: the application brings its context, its
// set-up hook and its dispatcher.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "orbel/shell/acl.hpp"
#include "orbel/shell/assets.hpp"
#include "orbel/shell/error.hpp"
#include "orbel/shell/event_loop.hpp"
#include "orbel/shell/events.hpp"
#include "orbel/shell/invoke.hpp"
#include "orbel/shell/plugin.hpp"
#include "orbel/shell/runtime.hpp"
#include "orbel/shell/window.hpp"

namespace orbel::shell {

// What the application hands the shell when it is built; read-only afterwards.
struct Context {
  std::string identifier;  // e.g. "com.example.app": names the data and runtime directories
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;  // in configuration order
  std::string content_security_policy;
  CommandAccessList access;
  std::shared_ptr<const AssetProvider> assets;  // may be null: no assets are served
};

// The IPC socket (see ipc_server.hpp). Off unless the builder asks for it.
struct IpcSocketOptions {
  std::string directory;  // "": the runtime directory of the context's identifier
  std::size_t max_body = 50u * 1024 * 1024 + 16 * 1024 + 4;  // the largest command body
  // A connection that stays silent this long before its request is complete (or between two
  // requests) is closed, and so is one whose request (headers and body) has not arrived whole
  // this long after the connection was accepted or its previous answer was sent, however often
  // it sends a byte; a request being answered and an event stream are never timed out.
  std::chrono::seconds idle_timeout{10};
  // Connections held at once. The next ones, up to a quarter more, are answered 503 until one
  // closes; beyond that the server closes them unanswered.
  unsigned connection_limit = 512;
  // At exit the socket stops accepting and calls already running get this long to answer.
  std::chrono::milliseconds exit_grace{5'000};
  // Then no call commits any more unless it already has, and those that have get this much
  // longer to hand their answers to the socket: enough for a large answer to a client that
  // reads, while one that stops reading cannot hold the exit.
  std::chrono::milliseconds answer_grace{5'000};
};

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;  // for ExitRequested and Exit
};

class App;

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using PageLoadHandler = std::function<void(Window&, const PageLoadEvent&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

namespace detail {
// Managed states by type. Values live as long as the registry.
class StateRegistry {
 public:
  StateRegistry();
  ~StateRegistry();
  StateRegistry(StateRegistry&&) noexcept;
  StateRegistry& operator=(StateRegistry&&) noexcept;
  bool put(std::type_index type, std::shared_ptr<void> value);
  void* get(std::type_index type) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
}  // namespace detail

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Registers a state of type T, built in place from `args`. A type is managed once; a second
  // registration of it is ignored and answers false.
  template <typename T, typename... Args>
  bool manage(Args&&... args) {
    return states_.put(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
  }

  // Adds a plugin; plugins are initialised and notified in the order they were added.
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& on_page_load(PageLoadHandler handler);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& ipc_socket(IpcSocketOptions options);
  Builder& runtime_options(RuntimeOptions options);

  // Builds the application: validates the context's window records and initialises the plugins.
  std::expected<std::unique_ptr<App>, ShellError> build(Context context);

 private:
  friend class App;
  detail::StateRegistry states_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  PageLoadHandler page_load_;
  SetupHook setup_;
  InvokeHandler invoke_;
  std::optional<IpcSocketOptions> ipc_;
  RuntimeOptions runtime_;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop on the calling thread until `exit`. When the loop is ready the shell
  // creates the windows whose `create` is set, in configuration order, then calls the set-up hook
  // once, before any other event or posted task; then `handler` sees Ready, the plugins start and
  // the IPC socket opens. Answers the exit code, or the error that stopped start-up (a window that
  // could not be created, SetupFailed with the hook's text). At the end of the loop the IPC socket
  // stops accepting and the calls it has received are answered first; when some still run after
  // its exit grace, those that have committed get the answer grace to hand over their answers,
  // the others are kept from committing, and the process ends with the exit code. Call once.
  std::expected<int, ShellError> run(RunEventHandler handler = {});

  // Ends the loop: the handler sees ExitRequested then Exit with `code`. Any thread.
  void exit(int code);
  // Ends the loop like `exit(0)` and then re-executes the program (process plugin required).
  void restart();
  // Blocks until the set-up hook has run; false when start-up failed or the app ended first.
  bool wait_until_ready();

  // --- managed state ---
  template <typename T, typename... Args>
  bool manage(Args&&... args) {
    return manage_erased(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
  }
  // The state of type T, or null when it is not managed. Lives as long as the app.
  template <typename T>
  T* try_state() const {
    return static_cast<T*>(state_erased(typeid(T)));
  }
  // The state of type T for a command's parameter, or the shell's "state not managed" error.
  template <typename T>
  std::expected<T*, ShellError> state_for(std::string_view command,
                                          std::string_view parameter) const {
    if (T* value = try_state<T>()) return value;
    return std::unexpected(state_not_managed(command, parameter));
  }

  // --- plugins ---
  template <typename P>
  P* plugin() const {
    for (const auto& p : plugins()) {
      if (auto* typed = dynamic_cast<P*>(p.get())) return typed;
    }
    return nullptr;
  }
  const std::vector<std::unique_ptr<Plugin>>& plugins() const;

  const Context& context() const;
  // The configuration's window record with exactly this label, or null.
  const WindowConfig* window_config(std::string_view label) const;

  EventLoop& loop();
  AsyncRuntime& runtime();
  EventBus& events();

  // --- windows ---
  // Builds a window from a record (hidden or shown as the record says). Fails for a label of the
  // wrong shape or already live, or when Build is made to fail.
  std::expected<std::shared_ptr<Window>, ShellError> build_window(const WindowConfig& config);
  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  // Makes operation `op` fail for windows whose label is `label` ("" for any) for the next
  // `times` attempts (-1: until cleared).
  void fail_window_op(WindowOp op, std::string label = "", int times = 1);
  void clear_window_failures();
  // A page-load event of the window `label`, as its web view would report it; the page-load
  // handler sees it on the loop thread. Ignored for a label with no live window.
  void report_page_load(std::string_view label, PageLoadEvent event);

  // --- IPC ---
  // Checks the call against the access list, then routes it: "plugin:" keys to the shell's own
  // command groups, the others to the invoke handler. `on_answer` is called exactly once, on
  // whichever thread answers. The handler runs on the calling thread, except on the loop thread,
  // from which it is moved to the blocking pool.
  void invoke(InvokeRequest request, std::function<void(InvokeAnswer)> on_answer);
  std::future<InvokeAnswer> invoke(InvokeRequest request);

  // The IPC socket's path once it listens, else nothing.
  std::optional<std::string> ipc_socket_path() const;
  // The IPC token of the window `label`, while it lives and the socket is on.
  std::optional<std::string> ipc_token(std::string_view label) const;

  struct Impl;

 private:
  friend class Builder;
  App();
  bool manage_erased(std::type_index type, std::shared_ptr<void> value);
  void* state_erased(std::type_index type) const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace orbel::shell
