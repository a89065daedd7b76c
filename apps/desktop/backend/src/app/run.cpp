#include "app/run.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "app/command_table.hpp"
#include "app/main_window.hpp"
#include "diagnostics/build_info.hpp"
#include "diagnostics/recording.hpp"
#include "diagnostics/upload.hpp"
#include "markdown_import/pending_markdown.hpp"
#include "quick_capture/window.hpp"
#include "orbel/net/http_client.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/core/base/thread.hpp"
#include "orbel/shell/process.hpp"
#include "orbel/shell/shortcut.hpp"

namespace orbel::desktop::app {
namespace {

// The built app, for the handlers that the builder takes before the app exists. Filled right
// after the build, before the event loop can deliver anything.
struct AppSlot {
  shell::App* app = nullptr;
};

// Update manifests and packages come over the application's HTTP client.
shell::UpdaterPlugin::Fetcher updater_fetcher() {
  auto client = std::make_shared<net::HttpClient>(net::HttpClientOptions{
      .connect_timeout = std::chrono::milliseconds(10'000),
      .timeout = std::chrono::milliseconds(300'000),
      .max_response_bytes = std::size_t{512} << 20,
      .user_agent = fmt::format("kez-orbel/{}", app_version()),
      .ca_file = {},
  });
  return [client](const std::string& url) -> std::expected<std::string, shell::ShellError> {
    net::HttpRequest request;
    request.url = url;
    auto reply = client->send(request, {});
    if (!reply) return std::unexpected(shell::shell_error(shell::ShellError::Kind::Io,
                                                          reply.error().message));
    if (reply->status != 200) {
      return std::unexpected(shell::shell_error(shell::ShellError::Kind::Protocol,
                                                fmt::format("{} answered HTTP {}", url,
                                                            reply->status)));
    }
    return std::move(reply->body);
  };
}

// The global-shortcut plugin, bound to the built-in shortcut (which the set-up hook registers).
// Its handler acts on presses of that shortcut only.
std::unique_ptr<shell::GlobalShortcutPlugin> quick_capture_shortcut_plugin() {
  return std::make_unique<shell::GlobalShortcutPlugin>(
      [](shell::App& app, const shell::Accelerator& accelerator, shell::ShortcutState state) {
        quick_capture::on_quick_capture_shortcut_pressed(app, accelerator, state);
      });
}

// SIGINT and SIGTERM are taken by one thread and turned into an exit request. They are blocked
// before any other thread starts, so that none of them is interrupted instead.
class ExitSignals {
 public:
  ExitSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }

  // Starts the watcher for `app`. The answer lets go of `app` when it is destroyed, which must
  // happen before `app` goes away.
  [[nodiscard]] auto watch(shell::App& app) {
    {
      std::lock_guard lock(relay_->mutex);
      relay_->app = &app;
    }
    auto started = core::spawn_named_thread(
        {.name = "kez-orbel-exit-signals", .stack_size = 0}, [relay = relay_, set = set_] {
          for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            std::lock_guard lock(relay->mutex);
            if (relay->app != nullptr) relay->app->exit(0);
          }
        });
    // Without the watcher the signals stay blocked; the application still ends by its own exit.
    if (started) started->detach();
    struct Watching {
      std::shared_ptr<Relay> relay;
      ~Watching() {
        std::lock_guard lock(relay->mutex);
        relay->app = nullptr;
      }
    };
    return Watching{relay_};
  }

 private:
  struct Relay {
    std::mutex mutex;
    shell::App* app = nullptr;
  };
  sigset_t set_{};
  std::shared_ptr<Relay> relay_ = std::make_shared<Relay>();
};

}  // namespace

void on_exit_requested(commands::AppState& state) {
  state.search_connections.close();
  state.maintenance.request_stop();
}

void on_second_instance(shell::App& app, std::vector<std::string> args, std::string cwd) {
  // Queued first: the paths wait, and the front end has been told, when the window comes up.
  markdown_import::queue_system_markdown_open(app, args, cwd);
  auto* state = app.try_state<MainWindowStartupState>();
  if (state == nullptr || !find_or_recreate_main_window(app, *state)) {
    (void)diagnostics::record_background_diagnostic("app_instance", "main_window_restore_failed");
  }
}

std::expected<std::unique_ptr<shell::App>, StartupStop> assemble_application(RunOptions options) {
  // 1. The generated context, on a thread whose stack holds its large static tables.
  auto generated = core::run_on_thread_with_stack(
      "kez-orbel-generated-context", kContextThreadStackBytes, options.generate_context);
  if (!generated) {
    const auto& failure = generated.error();
    if (failure.kind == core::ThreadRunError::Kind::panicked) {
      return std::unexpected(StartupStop{
          "kez-orbel: the generated application context panicked while being created", true});
    }
    const core::ThreadStartError start{failure.thread_name, failure.error_code};
    return std::unexpected(StartupStop{
        fmt::format("unable to create thread with 8MiB stack: {}", start.os_error_text())});
  }
  ApplicationContext context = std::move(*generated);

  // 2. Performance sampling is refused on this platform.
  if (auto session = read_performance_session_env(options.env); !session) {
    return std::unexpected(StartupStop{
        fmt::format("invalid Kez Orbel performance sampling session: {}", session.error())});
  }

  // 3. The command line's Markdown files.
  const std::vector<std::string> args =
      options.args ? std::move(*options.args) : shell::current_process_args();
  const std::string cwd =
      options.cwd ? std::move(*options.cwd) : shell::current_working_directory();

  // 4. Managed states, in this order.
  shell::Builder builder;
  builder.manage<PerformanceSamplerState>();
  builder.manage<markdown_import::PendingMarkdownOpenState>(
      markdown_import::markdown_paths_from_args(args, cwd));
  builder.manage<PdfExportState>();
  builder.manage<MainWindowStartupState>();
  builder.manage<AppearanceSessionState>();
  builder.manage<TitlebarRuntimeState>();

  // 5. Plugins, in this order.
  if (!shell::parse_accelerator(kQuickCaptureShortcut)) {
    return std::unexpected(StartupStop{"the built-in Quick Capture shortcut must be valid"});
  }
  // The data directory is taken only by the start that becomes the running instance, after the
  // hand-over was ruled out and before anyone can hand over to it: a start that hands over never
  // holds it, and one that cannot have it never listens.
  auto held_stop = std::make_shared<std::optional<StartupStop>>();
  if (options.hold_data_directory) {
    options.single_instance.before_listening =
        [held_stop]() -> std::expected<void, shell::ShellError> {
      auto held = hold_app_data_directory();
      if (held) return {};
      *held_stop = StartupStop{held.error().text};
      return std::unexpected(shell::shell_error(shell::ShellError::Kind::Io, held.error().text));
    };
  }
  builder.plugin(std::make_unique<shell::SingleInstancePlugin>(
      [](shell::App& app, std::vector<std::string> later_args, std::string later_cwd) {
        on_second_instance(app, std::move(later_args), std::move(later_cwd));
      },
      std::move(options.single_instance)));
  builder.plugin(std::make_unique<shell::DialogPlugin>(std::move(options.dialogs)));
  builder.plugin(std::make_unique<shell::ProcessPlugin>());
  builder.plugin(std::make_unique<shell::UpdaterPlugin>(std::move(context.updater),
                                                        std::string(app_version()),
                                                        updater_fetcher()));
  builder.plugin(quick_capture_shortcut_plugin());

  // 6. Handlers, then the build.
  auto slot = std::make_shared<AppSlot>();
  builder.on_page_load([slot](shell::Window& webview, const shell::PageLoadEvent& event) {
    if (slot->app != nullptr) on_main_window_page_load(*slot->app, webview, event);
  });
  auto setup = options.setup ? std::move(options.setup) : setup_app;
  builder.setup([setup = std::move(setup)](shell::App& app) -> std::expected<void, std::string> {
    auto done = setup(app);
    if (!done) return std::unexpected(std::move(done.error().text));
    return {};
  });
  builder.invoke_handler(dispatch_invoke);
  if (options.ipc_socket) builder.ipc_socket(std::move(*options.ipc_socket));
  builder.runtime_options(std::move(options.runtime));

  auto app = builder.build(std::move(context.shell));
  if (!app && held_stop->has_value()) return std::unexpected(std::move(**held_stop));
  if (!app) {
    return std::unexpected(StartupStop{
        fmt::format("failed to build Kez Orbel desktop application: {}", app.error().message)});
  }
  slot->app = app->get();
  return std::move(*app);
}

namespace {

// A stop ends the process like a panic, so that the crash hook keeps its record once the
// diagnostics store is open; its text is also the one line the user gets on standard error.
[[noreturn]] void stop_start_up(const std::string& text) {
  std::fprintf(stderr, "kez-orbel: %s\n", text.c_str());
  orbel::panic(text);
}

}  // namespace

int run(RunOptions options) {
  // However the run ends (a return, or a panic on its way to main), the diagnostics uploader is
  // stopped first: exit destroys statics it reads.
  struct StopUploaderAtEnd {
    ~StopUploaderAtEnd() { (void)diagnostics::stop_diagnostics_uploader(); }
  } stop_uploader_at_end;
  ExitSignals signals;
  auto app = assemble_application(std::move(options));
  if (!app) {
    if (app.error().context_panicked) {
      std::fprintf(stderr, "%s\n", app.error().text.c_str());
      return 101;
    }
    stop_start_up(app.error().text);
  }
  const auto watching = signals.watch(**app);
  auto ended = (*app)->run([](shell::App& running, const shell::RunEvent& event) {
    if (event.kind != shell::RunEventKind::ExitRequested) return;
    if (auto* state = running.try_state<commands::AppState>()) on_exit_requested(*state);
  });
  // A window that could not be created or a failed set-up hook stops start-up the same way.
  if (!ended) stop_start_up(ended.error().message);
  return *ended;
}

}  // namespace orbel::desktop::app
