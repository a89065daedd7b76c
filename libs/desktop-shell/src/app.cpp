/*
 * Builds the application, runs its event loop and carries commands from callers to their handlers.
 * The builder checks the window records, moves its parts into the app and initializes the plugins;
 * `run` then creates windows, calls the set-up hook, starts the IPC server and enters the loop.
 * Window changes go through that loop, while commands run on the caller's thread or the blocking
 * pool. Windows, injected failures and run state each have their own mutex, which is released
 * before handlers or the IPC server are called. Shutdown goes in a fixed order, so that running
 * calls keep what they use.
 */
#include "orbel/shell/app.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "app_internal.hpp"
#include "ipc_server.hpp"
#include "json_bridge.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/shell/paths.hpp"
#include "orbel/shell/process.hpp"
#include "orbel/shell/single_instance.hpp"
#include "window_impl.hpp"

namespace orbel::shell {

// --- managed states ---

namespace detail {

struct StateRegistry::Impl {
  mutable std::mutex mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values;
};

StateRegistry::StateRegistry() : impl_(std::make_unique<Impl>()) {}
StateRegistry::~StateRegistry() = default;
// A moved-from registry has no Impl left, so `put` and `get` must not be called on it.
StateRegistry::StateRegistry(StateRegistry&&) noexcept = default;
StateRegistry& StateRegistry::operator=(StateRegistry&&) noexcept = default;

bool StateRegistry::put(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(impl_->mutex);
  // `emplace` keeps the value already there: a second one of the same type is refused with false,
  // and pointers handed out earlier stay good.
  return impl_->values.emplace(type, std::move(value)).second;
}

// The pointer is used after the lock is gone. That works because entries are never replaced or
// removed while the registry lives.
void* StateRegistry::get(std::type_index type) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->values.find(type);
  return it == impl_->values.end() ? nullptr : it->second.get();
}

}  // namespace detail

// --- the app ---

struct App::Impl final : detail::WindowHost {
  // A start goes from Built through Starting to Running, or to Ended when it fails. The phase
  // stays Running after the loop has finished normally.
  enum class Phase { Built, Starting, Running, Ended };

  App* self = nullptr;
  Context context;
  detail::StateRegistry states;
  std::vector<std::unique_ptr<Plugin>> plugins;
  PageLoadHandler page_load;
  SetupHook setup;
  InvokeHandler invoke_handler;
  std::optional<IpcSocketOptions> ipc_options;
  EventLoop loop;
  std::unique_ptr<AsyncRuntime> runtime;
  EventBus events;
  // Null until `run` starts the server, and for good when no socket was asked for, so each use
  // tests it first.
  std::unique_ptr<detail::IpcServer> ipc;

  mutable std::mutex windows_mutex;
  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;

  struct Failure {
    WindowOp op;
    std::string label;
    // Above zero it counts the failures still to come; below zero the entry stays until the
    // failures are cleared.
    int remaining;
  };
  std::mutex failures_mutex;
  std::vector<Failure> failures;

  // Guards the phase, the flags and the exit code below. `run_handler` is not covered: it is set
  // once, before the loop runs.
  std::mutex run_mutex;
  std::condition_variable run_changed;
  Phase phase = Phase::Built;
  bool ready = false;
  bool exit_posted = false;
  bool restart = false;
  int exit_code = 0;
  RunEventHandler run_handler;

  EventLoop& window_loop() override { return loop; }

  bool take_window_failure(WindowOp op, const std::string& label) override {
    std::lock_guard lock(failures_mutex);
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      // An empty label in the entry stands for any window.
      if (it->op != op || (!it->label.empty() && it->label != label)) continue;
      // With `remaining` at 2, two attempts fail and the second erases the entry. A negative count
      // is never lowered. The erased iterator is not used again, since the function returns at
      // once.
      if (it->remaining > 0 && --it->remaining == 0) failures.erase(it);
      return true;
    }
    return false;
  }

  void window_destroyed(const std::string& label, const Window* window) override {
    {
      std::lock_guard lock(windows_mutex);
      auto it = windows.find(label);
      // The pointer is compared as well as the label, so that a late report about an old window
      // cannot remove a newer one that has taken the same label.
      if (it == windows.end() || it->second.get() != window) return;
      windows.erase(it);
    }
    events.unlisten_window(label);
    if (ipc) ipc->window_destroyed(label);
  }

  void deliver(const RunEvent& event) {
    if (run_handler) run_handler(*self, event);
  }

  // Publishes the outcome of the start and wakes the threads in `wait_until_ready`. Each failing
  // path in `run` has to come through here, or those threads would wait forever.
  void set_ready(bool ok) {
    std::lock_guard lock(run_mutex);
    ready = ok;
    phase = ok ? Phase::Running : Phase::Ended;
    run_changed.notify_all();
  }

  // Runs the invoke handler on one admitted application command.
  void dispatch(Invocation call) {
    // Copied because the error texts below need the key after the handler has had the call in its
    // hands.
    const std::string key = call.request.key;
    if (!invoke_handler) {
      call.resolver.reject(command_not_found(key));
      return;
    }
    bool handled = false;
    try {
      handled = invoke_handler(call);
    } catch (const orbel::Panic& p) {
      // The crash is recorded by the panic hook; the caller gets an answer all the same.
      if (call.resolver && !call.resolver.answered()) {
        call.resolver.reject(shell_error(ShellError::Kind::Protocol,
                                         fmt::format("Command {} panicked: {}", key, p.what())));
      }
      return;
    }
    // The resolver is tested because the handler may have moved it out of the call, and then there
    // is nothing left to answer with here.
    if (!handled && call.resolver) call.resolver.reject(command_not_found(key));
  }
};

App::App() : impl_(std::make_unique<Impl>()) { impl_->self = this; }

// Also runs for an app whose build failed in a plugin or that never ran, so it repeats the stops
// that `run` makes.
App::~App() {
  if (impl_->ipc) impl_->ipc->stop();
  // The windows are taken out under the lock but detached outside it. Others may still hold them
  // after the app is gone, so they must not keep using this host.
  std::vector<std::shared_ptr<Window>> windows;
  {
    std::lock_guard lock(impl_->windows_mutex);
    for (auto& [label, w] : impl_->windows) windows.push_back(w);
    impl_->windows.clear();
  }
  for (auto& w : windows) detail::WindowHost::detach(*w);
  // Waits for running jobs, which may still use plugins, before the plugins are destroyed.
  impl_->runtime->shutdown();
  // Plugins go before the rest of the app, in reverse order of their addition.
  while (!impl_->plugins.empty()) impl_->plugins.pop_back();
}

std::expected<int, ShellError> App::run(RunEventHandler handler) {
  {
    std::lock_guard lock(impl_->run_mutex);
    // A second call panics even when the first one failed to start.
    if (impl_->phase != Impl::Phase::Built) orbel::panic("App::run called twice");
    impl_->phase = Impl::Phase::Starting;
  }
  impl_->run_handler = std::move(handler);

  // Start-up happens on this thread before the loop takes any posted task, so the set-up hook
  // comes before every other event.
  for (const WindowConfig& config : impl_->context.windows) {
    if (!config.create) continue;
    auto built = build_window(config);
    if (!built) {
      impl_->set_ready(false);
      return std::unexpected(built.error());
    }
  }
  if (impl_->setup) {
    auto done = impl_->setup(*this);
    if (!done) {
      impl_->set_ready(false);
      return std::unexpected(shell_error(ShellError::Kind::SetupFailed, done.error()));
    }
  }
  if (impl_->ipc_options) {
    std::string dir = impl_->ipc_options->directory;
    if (dir.empty()) {
      auto found = runtime_dir(impl_->context.identifier);
      if (!found) {
        impl_->set_ready(false);
        return std::unexpected(found.error());
      }
      dir = *found;
    }
    // The windows built so far, by configuration or by the set-up hook, found no server to
    // register with; they are registered once it has started. `build_window` does this itself for
    // later ones.
    impl_->ipc = std::make_unique<detail::IpcServer>(*this, dir, *impl_->ipc_options);
    auto started = impl_->ipc->start();
    if (!started) {
      impl_->ipc.reset();
      impl_->set_ready(false);
      return std::unexpected(started.error());
    }
    for (const auto& label : window_labels()) impl_->ipc->window_created(label);
  }
  // From the moment anyone can see the app ready, window work from other threads must queue for
  // the loop rather than run on the caller's thread.
  impl_->loop.claim();
  impl_->set_ready(true);
  impl_->deliver({RunEventKind::Ready, 0});
  for (auto& p : impl_->plugins) p->on_ready(*this);

  impl_->loop.run();

  // Calls already received are answered before anything they use goes; window work they still
  // do runs inline now that the loop has ended.
  if (impl_->ipc && !impl_->ipc->drain()) {
    // A call that outlives the grace cannot be interrupted, and everything it uses would go
    // from under it. The drain has kept those that had not committed from ever doing so and
    // waited for the answers of those that had: the process ends here, with the code it was
    // asked to end with, leaving no file that names it.
    impl_->ipc->remove_token_files();
    if (auto* single = plugin<SingleInstancePlugin>()) single->remove_socket_file();
    int code;
    bool restart;
    {
      std::lock_guard lock(impl_->run_mutex);
      code = impl_->exit_code;
      restart = impl_->restart;
    }
    if (restart) {
      if (auto* process = plugin<ProcessPlugin>()) process->reexec(current_process_args());
    }
    // `_Exit` runs no destructors or exit handlers and need not flush streams, so buffered output
    // is written out first. This point is also reached when no process plugin exists or `reexec`
    // returns.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  // Plugins hear of the exit while the IPC server and the runtime still exist. The runtime is shut
  // down before a restart, so that no job is cut off halfway by the new process image.
  for (auto& p : impl_->plugins) p->on_exit(*this);
  if (impl_->ipc) impl_->ipc->stop();
  impl_->runtime->shutdown();
  int code;
  bool restart;
  {
    std::lock_guard lock(impl_->run_mutex);
    code = impl_->exit_code;
    restart = impl_->restart;
  }
  if (restart) {
    if (auto* process = plugin<ProcessPlugin>()) process->reexec(current_process_args());
  }
  return code;
}

void App::exit(int code) {
  {
    std::lock_guard lock(impl_->run_mutex);
    // The first exit wins: after `exit(3)`, a later `exit(0)` changes nothing and 3 is returned.
    if (impl_->exit_posted) return;
    impl_->exit_posted = true;
    impl_->exit_code = code;
  }
  // Posted so that both events reach the handler on the loop thread, before the loop stops. An
  // exit requested in the set-up hook therefore waits until Ready has been delivered.
  impl_->loop.post([this, code] {
    impl_->deliver({RunEventKind::ExitRequested, code});
    impl_->deliver({RunEventKind::Exit, code});
    impl_->loop.stop();
  });
}

void App::restart() {
  {
    std::lock_guard lock(impl_->run_mutex);
    // An exit already on its way is not turned into a restart.
    if (!impl_->exit_posted) impl_->restart = true;
  }
  exit(0);
}

// Blocks until `run` has started or failed, so it must not be called on the thread that is yet to
// call `run`.
bool App::wait_until_ready() {
  std::unique_lock lock(impl_->run_mutex);
  impl_->run_changed.wait(lock, [&] {
    return impl_->phase == Impl::Phase::Running || impl_->phase == Impl::Phase::Ended;
  });
  return impl_->ready;
}

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  return impl_->states.put(type, std::move(value));
}

void* App::state_erased(std::type_index type) const { return impl_->states.get(type); }

const std::vector<std::unique_ptr<Plugin>>& App::plugins() const { return impl_->plugins; }
const Context& App::context() const { return impl_->context; }

// Searches the configured records, not the live windows; the pointer is good as long as the app.
const WindowConfig* App::window_config(std::string_view label) const {
  for (const auto& config : impl_->context.windows) {
    if (config.label == label) return &config;
  }
  return nullptr;
}

EventLoop& App::loop() { return impl_->loop; }
AsyncRuntime& App::runtime() { return *impl_->runtime; }
EventBus& App::events() { return impl_->events; }

std::expected<std::shared_ptr<Window>, ShellError> App::build_window(const WindowConfig& config) {
  if (!valid_window_label(config.label)) {
    return std::unexpected(shell_error(ShellError::Kind::InvalidLabel,
                                       fmt::format("invalid window label `{}`", config.label)));
  }
  std::expected<std::shared_ptr<Window>, ShellError> result;
  // `run_sync` must finish before this function goes on, as the closure writes `result` by
  // reference.
  impl_->loop.run_sync([&] {
    if (impl_->take_window_failure(WindowOp::Build, config.label)) {
      result =
          std::unexpected(shell_error(ShellError::Kind::WindowOperation,
                                      fmt::format("window {}: build was refused", config.label)));
      return;
    }
    // Held from the duplicate test to the insertion, so no other thread can take the label in
    // between. The mutex is not recursive: making a window must not call back into code that locks
    // it.
    std::lock_guard lock(impl_->windows_mutex);
    if (impl_->windows.contains(config.label)) {
      result = std::unexpected(
          shell_error(ShellError::Kind::WindowOperation,
                      fmt::format("a window labelled {} already exists", config.label)));
      return;
    }
    auto window = detail::WindowHost::make_window(impl_.get(), config);
    impl_->windows.emplace(config.label, window);
    result = window;
  });
  if (result && impl_->ipc) impl_->ipc->window_created(config.label);
  return result;
}

// The caller shares ownership, so the window object outlives its removal from the map.
std::shared_ptr<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(impl_->windows_mutex);
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second;
}

// A snapshot in sorted order; windows may come and go once the lock is released.
std::vector<std::string> App::window_labels() const {
  std::lock_guard lock(impl_->windows_mutex);
  std::vector<std::string> labels;
  for (const auto& [label, w] : impl_->windows) labels.push_back(label);
  return labels;
}

// A `times` of 3 fails the next three matching operations, a negative one fails them until
// `clear_window_failures`, and 0 adds nothing.
void App::fail_window_op(WindowOp op, std::string label, int times) {
  if (times == 0) return;
  std::lock_guard lock(impl_->failures_mutex);
  impl_->failures.push_back({op, std::move(label), times});
}

void App::clear_window_failures() {
  std::lock_guard lock(impl_->failures_mutex);
  impl_->failures.clear();
}

void App::report_page_load(std::string_view label, PageLoadEvent event) {
  // The label is copied because the caller's text may be gone when the task runs. The window is
  // looked up only then, so one closed in the meantime is skipped.
  impl_->loop.post([this, label = std::string(label), event = std::move(event)] {
    auto window = get_window(label);
    if (window && impl_->page_load) impl_->page_load(*window, event);
  });
}

void App::invoke(InvokeRequest request, std::function<void(InvokeAnswer)> on_answer) {
  Invocation call;
  // Set up before any test, so that each refusal below has a way to answer.
  call.resolver = InvokeResolver(request.key, std::move(on_answer));
  call.app = this;
  // Access is decided before the window is looked up, so a refused caller does not learn whether
  // that window exists.
  auto admitted = impl_->context.access.check(request.key, request.window_label,
                                              request.webview_label, request.origin);
  if (!admitted) {
    call.resolver.reject(admitted.error());
    return;
  }
  call.grants = std::move(*admitted);
  call.window = get_window(request.window_label);
  if (!call.window) {
    call.resolver.reject(shell_error(ShellError::Kind::WindowNotFound,
                                     fmt::format("window {} not found", request.window_label)));
    return;
  }
  // Arguments that are already an object are kept; otherwise the text is parsed. `json` points
  // into `request`, so this has to come before the request is moved.
  if (auto* json = std::get_if<JsonArgs>(&request.payload); json && !json->value.is_object()) {
    auto parsed = detail::parse_json_object(json->text);
    if (!parsed) {
      call.resolver.reject(invalid_argument(request.key, "(arguments)", parsed.error()));
      return;
    }
    json->value = std::move(*parsed);
  }
  call.request = std::move(request);
  const bool shell_command = call.request.key.starts_with("plugin:");
  // Captures by value, since the job may run after `invoke` has returned.
  auto run = [this, shell_command](Invocation c) {
    if (shell_command) {
      detail::handle_shell_command(*this, c);
    } else {
      impl_->dispatch(std::move(c));
    }
  };
  if (impl_->loop.is_loop_thread()) {
    // Commands never run on the loop thread: they may wait for window work done there.
    auto shared = std::make_shared<Invocation>(std::move(call));
    (void)impl_->runtime->spawn_blocking([run, shared] { run(std::move(*shared)); });
  } else {
    // Off the loop thread the command runs right here, so `invoke` returns only when the handler
    // does.
    run(std::move(call));
  }
}

// Waiting on this future on the loop thread can deadlock, as the command may itself need that
// thread. The promise takes one value only, so the answer callback must not be called twice.
std::future<InvokeAnswer> App::invoke(InvokeRequest request) {
  auto promise = std::make_shared<std::promise<InvokeAnswer>>();
  auto future = promise->get_future();
  invoke(std::move(request),
         [promise](InvokeAnswer answer) { promise->set_value(std::move(answer)); });
  return future;
}

std::optional<std::string> App::ipc_socket_path() const {
  if (!impl_->ipc) return std::nullopt;
  return impl_->ipc->socket_path();
}

// Nothing until the server has been started by `run`, even when a socket was configured.
std::optional<std::string> App::ipc_token(std::string_view label) const {
  if (!impl_->ipc) return std::nullopt;
  return impl_->ipc->token_for(std::string(label));
}

// --- the builder ---

Builder::Builder() = default;
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// The order of addition is also the order in which plugins are initialized and told of ready and
// exit.
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::on_page_load(PageLoadHandler handler) {
  page_load_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

Builder& Builder::ipc_socket(IpcSocketOptions options) {
  ipc_ = std::move(options);
  return *this;
}

Builder& Builder::runtime_options(RuntimeOptions options) {
  runtime_ = std::move(options);
  return *this;
}

// On success the builder is spent: its states, plugins and handlers have moved into the app.
std::expected<std::unique_ptr<App>, ShellError> Builder::build(Context context) {
  std::set<std::string, std::less<>> labels;
  for (const auto& w : context.windows) {
    // `insert` reports false for a label seen before. All records are tested before anything is
    // moved, so a bad one leaves the builder as it was.
    if (!valid_window_label(w.label) || !labels.insert(w.label).second) {
      return std::unexpected(
          shell_error(ShellError::Kind::InvalidConfig,
                      fmt::format("window record `{}`: invalid or repeated label", w.label)));
    }
  }
  std::unique_ptr<App> app(new App());
  App::Impl& impl = *app->impl_;
  impl.context = std::move(context);
  impl.states = std::move(states_);
  impl.plugins = std::move(plugins_);
  impl.page_load = std::move(page_load_);
  impl.setup = std::move(setup_);
  impl.invoke_handler = std::move(invoke_);
  impl.ipc_options = std::move(ipc_);
  impl.runtime = std::make_unique<AsyncRuntime>(runtime_);
  // States, plugins and runtime are in place by now, so a plugin can use them while it
  // initializes; no window exists yet. The first failure ends the build and destroys the app,
  // including plugins already initialized.
  for (auto& p : impl.plugins) {
    ORBEL_TRY(p->initialize(*app));
  }
  return app;
}

}  // namespace orbel::shell
