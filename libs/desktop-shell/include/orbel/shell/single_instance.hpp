#pragma once
// The "single-instance" plugin: only one application runs at a time. The first start holds a lock
// file and listens on a 0600 Unix-domain socket in the runtime directory; a later start sends its
// arguments and working directory there and exits 0. A socket file that nothing of this user
// answers on is an earlier run's leftover, replaced by the start that holds the lock. A start that
// finds no running instance to hand over to runs `before_listening` (the application takes its
// data directory there) and listens only when that succeeds.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orbel/shell/plugin.hpp"

namespace orbel::shell {

struct SingleInstanceOptions {
  std::string directory;                  // "": the runtime directory of the app's identifier
  std::vector<std::string> args;          // empty: this process's arguments
  std::string cwd;                        // "": this process's working directory
  std::function<void(int)> exit_process;  // empty: std::exit; called with 0 after a hand-over
  std::chrono::milliseconds connect_timeout{5'000};  // waiting for a first start still binding
  // Runs once no running instance took this start, before it listens; never for a start that
  // hands over. Its failure fails the build with that error, and nothing listens. Empty: none.
  std::function<std::expected<void, ShellError>()> before_listening;
};

class SingleInstancePlugin : public Plugin {
 public:
  // Receives a later start's arguments (program path first) and working directory, on one of the
  // plugin's threads and one hand-over at a time, never before the set-up hook has succeeded.
  using Callback = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

  explicit SingleInstancePlugin(Callback callback, SingleInstanceOptions options = {});
  ~SingleInstancePlugin() override;

  std::string_view name() const override { return "single-instance"; }
  // The first start takes the lock, runs `before_listening` and listens. A later start hands
  // over, calls `exit_process(0)` and, should that return, fails the build with SecondInstance.
  std::expected<void, ShellError> initialize(App& app) override;
  void on_ready(App& app) override;
  void on_exit(App& app) override;

  const std::string& socket_path() const { return socket_path_; }

  // For a process that ends without the loop's exit (calls outlived the exit grace): removes
  // the socket file of a first start, so that no file is left naming it; the lock goes with the
  // process.
  void remove_socket_file();

 private:
  // Sends this start to the running instance and ends the process.
  std::expected<void, ShellError> hand_over();
  void listen_loop();
  // Reads one hand-over from `conn` (several at once, each by its own deadline) and closes it.
  void serve(int conn);
  void stop();

  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Callback callback_;
  SingleInstanceOptions options_;
  App* app_ = nullptr;
  std::string socket_path_;
  std::string lock_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread listener_;
  std::vector<Reader> readers_;  // the listener's alone until it is joined
  std::mutex callback_mutex_;
  std::mutex mutex_;
  std::condition_variable ready_changed_;
  bool ready_ = false;
  bool stopping_ = false;
};

// Sends `args` and `cwd` to the instance listening at `socket_path` and waits for its receipt.
std::expected<void, ShellError> hand_over_to_running_instance(const std::string& socket_path,
                                                              const std::vector<std::string>& args,
                                                              const std::string& cwd,
                                                              std::chrono::milliseconds timeout);

}  // namespace orbel::shell
