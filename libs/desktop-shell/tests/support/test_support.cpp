/*
 * Runs an app on a background thread and bounds the waits on it by `kWait`. The result of `run`
 * travels through a future, which `finish` reads once and then keeps. Where a stuck thread would
 * block clean-up, the process is ended instead.
 */
#include "support/test_support.hpp"

#include "orbel/testing/wait.hpp"

#include <unistd.h>

#include <cstdlib>

namespace orbel::shell::testing {

RunningApp::RunningApp(std::unique_ptr<App> app, RunEventHandler handler) : app_(std::move(app)) {
  // The task captures `this`, so the object must stay where it is while the thread runs. The
  // future is taken before the task moves into the thread.
  std::packaged_task<std::expected<int, ShellError>()> task(
      [this, handler = std::move(handler)] { return app_->run(handler); });
  result_ = task.get_future();
  thread_ = std::thread(std::move(task));
}

RunningApp::~RunningApp() {
  if (!finished_) (void)finish(0);
  if (thread_.joinable()) thread_.join();
}

bool RunningApp::ready() {
  auto waiter = std::async(std::launch::async, [this] { return app_->wait_until_ready(); });
  // Returning early wouldn't help: the destructor of a future from `std::async` blocks until its
  // task ends.
  if (waiter.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "the app did not become ready";
    std::quick_exit(3);  // a hung shell must not hang the test run
  }
  return waiter.get();
}

std::expected<int, ShellError> RunningApp::finish(int code) {
  // A future can be read only once, so later calls return the stored result and ignore their code.
  if (finished_) return *finished_;
  app_->exit(code);
  if (result_.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "the app did not end";
    std::quick_exit(3);
  }
  thread_.join();
  finished_ = result_.get();
  return *finished_;
}

InvokeAnswer invoke_wait(App& app, InvokeRequest req) {
  auto future = app.invoke(std::move(req));
  if (future.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {InvokeAnswer::Kind::Rejection, "\"no answer\"", std::nullopt};
  }
  return future.get();
}

InvokeRequest request(std::string key, std::string label, std::string args) {
  InvokeRequest r;
  r.key = std::move(key);
  r.webview_label = label;
  r.window_label = std::move(label);
  JsonArgs json;
  json.text = std::move(args);
  r.payload = std::move(json);
  return r;
}

bool eventually(const std::function<bool()>& done) {
  return orbel::testing::eventually(done, kWait);
}

}  // namespace orbel::shell::testing
