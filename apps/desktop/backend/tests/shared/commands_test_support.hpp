#pragma once
// Fixtures of the command-layer tests: calls built by hand with a captured answer, diagnostics
// read back from standard error (where recording goes while no diagnostics store is published,
// which no in-process test does), and a headless application assembled as start-up does, running
// on a thread of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/run.hpp"
#include "diagnostics/event.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/shell/invoke.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "orbel/testing/wait.hpp"

namespace orbel::desktop::testing {

inline constexpr auto kWait = std::chrono::seconds(10);

// The answer a call received, if any.
struct Answer {
  std::optional<shell::InvokeAnswer> value;

  bool ok() const { return value && value->ok(); }
  const std::string& json() const { return value->json; }
};

// A call of `key` with the JSON object `args` (text), answered into `answer`.
inline shell::Invocation make_invocation(std::string key, std::string_view args,
                                         std::shared_ptr<Answer> answer,
                                         std::shared_ptr<shell::Window> window = nullptr,
                                         shell::App* app = nullptr) {
  shell::Invocation call;
  call.request.key = key;
  call.request.window_label = window ? window->label() : "main";
  call.request.webview_label = call.request.window_label;
  auto value = core::parse_json(args);
  EXPECT_TRUE(value.has_value()) << args;
  call.request.payload =
      shell::JsonArgs{std::string(args), value ? std::move(*value) : core::JsonValue()};
  call.window = std::move(window);
  call.app = app;
  call.resolver = shell::InvokeResolver(
      std::move(key), [answer](shell::InvokeAnswer a) { answer->value = std::move(a); });
  return call;
}

// Runs `fn` and answers the diagnostic events it recorded (written to standard error).
inline std::vector<diagnostics::DiagnosticEvent> recorded_diagnostics(
    const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  const std::string text = ::testing::internal::GetCapturedStderr();
  std::vector<diagnostics::DiagnosticEvent> events;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (auto event = diagnostics::read_diagnostic_event(line)) events.push_back(std::move(*event));
  }
  return events;
}

// A fresh directory, removed with its content.
using TempDir = orbel::testing::TempDir;

// The window records of the application: "main" created hidden, "quick-capture" built on demand.
inline app::ApplicationContext test_context() {
  app::ApplicationContext context;
  context.shell.identifier = "com.kez.orbel.test";
  context.shell.product_name = "Kez Orbel";
  context.shell.version = "0.1.64";
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.width = 1320;
  main.height = 860;
  main.visible = false;
  shell::WindowConfig quick;
  quick.label = "quick-capture";
  quick.url = "index.html?window=quick-capture";
  quick.create = false;
  quick.visible = false;
  context.shell.windows = {main, quick};
  // Application commands pass; the tests here are about what happens after the access list.
  context.shell.access.set_check_app_commands(false);
  return context;
}

// An application assembled as start-up does (test context, no IPC socket, a no-op set-up hook,
// the single-instance lock in a temporary directory, no data directory held), running on its own
// thread until destroyed.
class RunningTestApp {
 public:
  explicit RunningTestApp(std::vector<std::string> args = {"kez-orbel"}, std::string cwd = "/") {
    app::RunOptions options;
    options.generate_context = test_context;
    options.args = std::move(args);
    options.cwd = std::move(cwd);
    options.env = [](const char*) -> const char* { return nullptr; };
    options.single_instance.directory = dir_.path();
    options.single_instance.exit_process = [](int) {};
    options.hold_data_directory = false;
    options.ipc_socket.reset();
    options.setup = [](shell::App&) -> std::expected<void, app::StartupError> { return {}; };
    options.runtime.workers = 2;
    auto built = app::assemble_application(std::move(options));
    if (!built) {
      ADD_FAILURE() << built.error().text;
      return;
    }
    app_ = std::move(*built);
    result_ = std::async(std::launch::async, [this] { return app_->run(); });
    EXPECT_TRUE(app_->wait_until_ready());
  }
  RunningTestApp(const RunningTestApp&) = delete;
  RunningTestApp& operator=(const RunningTestApp&) = delete;
  ~RunningTestApp() {
    if (!app_) return;
    app_->exit(0);
    if (result_.wait_for(kWait) != std::future_status::ready) std::abort();
  }

  shell::App& app() { return *app_; }

  // Waits until the event loop has handled everything posted before. (Posted, not run_sync: that
  // runs inline while the loop has not started yet, which it may not have just after set-up.)
  void settle() {
    auto done = std::make_shared<std::promise<void>>();
    auto handled = done->get_future();
    if (!app_->loop().post([done] { done->set_value(); })) return;
    if (handled.wait_for(kWait) != std::future_status::ready) ADD_FAILURE() << "loop stuck";
  }

 private:
  TempDir dir_;
  std::unique_ptr<shell::App> app_;
  std::future<std::expected<int, shell::ShellError>> result_;
};

// Polls until a condition holds, for at most kWait.
using orbel::testing::eventually;

}  // namespace orbel::desktop::testing
