#pragma once
// Helpers for the shell's tests: a temporary directory and an app running on its own thread,
// with bounded waits so that a broken shell fails a test instead of hanging it.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "orbel/shell/app.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace orbel::shell::testing {

inline constexpr auto kWait = std::chrono::seconds(10);

using TempDir = orbel::testing::TempDir;

// Runs `app` on a thread of its own until destroyed (or `finish`).
class RunningApp {
 public:
  explicit RunningApp(std::unique_ptr<App> app, RunEventHandler handler = {});
  ~RunningApp();
  App& app() { return *app_; }
  // Asks the app to exit with `code` and waits (bounded) for `run` to return its result.
  std::expected<int, ShellError> finish(int code = 0);
  // True once set-up has succeeded, waiting at most kWait.
  bool ready();

 private:
  std::unique_ptr<App> app_;
  std::future<std::expected<int, ShellError>> result_;
  std::thread thread_;
  std::optional<std::expected<int, ShellError>> finished_;
};

// Invokes and waits at most kWait for the answer; a missing answer fails the test.
InvokeAnswer invoke_wait(App& app, InvokeRequest request);

// A request from the window `label` with JSON `args`.
InvokeRequest request(std::string key, std::string label, std::string args = "{}");

// Polls `done` every few milliseconds until it holds or kWait passes.
bool eventually(const std::function<bool()>& done);

}  // namespace orbel::shell::testing
