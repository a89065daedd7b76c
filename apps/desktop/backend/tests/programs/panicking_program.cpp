// A small program for the crash tests: it runs the diagnostics start-up in the directory given
// on its command line, the way the application's set-up step does, and then acts:
//
//   panicking_program DIR panic          panics; the panic escapes main, which exits 101
//   panicking_program DIR take           prints the pending crash id (or "null") and exits 0
//   panicking_program DIR ack ID         acknowledges ID; prints "ok" or the refusal's code
//   panicking_program DIR early-record   records an event before the start-up, prints its id
//   panicking_program DIR uploader       starts with an uploader entry, records one event and
//                                        prints what the entry saw and how many uploader
//                                        threads the start-up, run twice, tried to start
//   panicking_program DIR exit-uploading starts with an uploader that runs rounds back to back
//                                        until it is stopped, hands it an account, and ends as
//                                        the application does: stops it, then returns from main
//
// Only the last two give the start-up an uploader.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "diagnostics/crash_internal.hpp"
#include "diagnostics/recording.hpp"
#include "diagnostics/store.hpp"
#include "diagnostics/upload.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/core/base/thread.hpp"

namespace diag = orbel::desktop::diagnostics;

namespace {

// The uploader entry reports the thread it runs on, whether it was handed the published
// runtime, and whether a recorded event wakes it.
int run_uploader(const std::string& directory) {
  std::atomic<int> spawns{0};
  orbel::core::set_thread_start_fault_for_testing([&spawns](std::string_view name) {
    if (name == diag::kUploaderThreadName) ++spawns;
    return 0;
  });
  std::promise<std::string> seen;
  diag::open_diagnostics_store(
      directory, [&seen](diag::DiagnosticsWakeReceiver receiver,
                         std::shared_ptr<diag::DiagnosticsRuntime> runtime) {
        std::string report(orbel::current_thread_name());
        report += runtime == diag::published_diagnostics_runtime() ? " published" : " other";
        auto woken = receiver.wait_for(std::chrono::seconds(60));
        report += woken == diag::WakeWait::Woken ? " woken" : " not-woken";
        seen.set_value(report);
      });
  diag::record_background_diagnostic("runtime", "wake_the_uploader");
  auto report = seen.get_future();
  if (report.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return 3;
  // A second start-up in the same process starts no second uploader.
  diag::open_diagnostics_store(directory, [](diag::DiagnosticsWakeReceiver,
                                             std::shared_ptr<diag::DiagnosticsRuntime>) {});
  std::printf("%s spawns=%d\n", report.get().c_str(), spawns.load());
  return 0;
}

// --- exit while the uploader runs ---

class UnreachableService final : public orbel::net::HttpTransport {
 public:
  std::expected<orbel::net::HttpResponse, orbel::net::HttpError> send(
      const orbel::net::HttpRequest&, std::stop_token) override {
    return std::unexpected(
        orbel::net::HttpError{orbel::net::HttpError::Kind::Connect, "no service in this test"});
  }
};

class LoopbackAccount final : public diag::DiagnosticsAccount {
 public:
  std::optional<diag::ClientDiagnosticsTarget> post_client_diagnostics() const override {
    return diag::ClientDiagnosticsTarget{"https://127.0.0.1:9/v1/client-diagnostics",
                                         std::string("token")};
  }
};

std::atomic<long> g_rounds{0};

int run_exit_uploading(const std::string& directory) {
  diag::open_diagnostics_store(directory, [](diag::DiagnosticsWakeReceiver,
                                             std::shared_ptr<diag::DiagnosticsRuntime> runtime) {
    // The real loop's shape without its waits: a round, then a look at the stop.
    UnreachableService transport;
    const std::stop_token stop = runtime->uploader_stop_token();
    while (!stop.stop_requested()) {
      (void)diag::upload_diagnostics_round(*runtime, transport, stop);
      g_rounds.fetch_add(1);
    }
  });
  diag::diagnostics_installation_key("device-1", std::make_shared<LoopbackAccount>());
  diag::record_background_diagnostic("runtime", "exit_while_uploading");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g_rounds.load() < 3) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::yield();
  }
  // Mid-round: the end of the application stops the uploader before exit destroys statics.
  if (!diag::stop_diagnostics_uploader()) return 4;
  std::puts("stopped");
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: panicking_program DIR panic|take|ack ID|early-record\n");
    return 2;
  }
  const std::string directory = argv[1];
  const std::string action = argv[2];

  std::string early_id;
  if (action == "early-record") {
    early_id = diag::record_background_diagnostic("startup_filesystem", "early_failure");
  }

  if (action == "uploader") return run_uploader(directory);
  if (action == "exit-uploading") return run_exit_uploading(directory);
  diag::open_diagnostics_store(directory, {});

  if (action == "panic") orbel::panic("the test program panics on purpose");
  if (action == "take") {
    auto pending = diag::take_last_crash_diagnostic();
    std::printf("%s\n", pending ? pending->c_str() : "null");
    return 0;
  }
  if (action == "ack" && argc >= 4) {
    auto acknowledged = diag::acknowledge_last_crash_diagnostic(argv[3]);
    std::printf("%s\n", acknowledged ? "ok"
                                     : std::string(acknowledged.error().code).c_str());
    return 0;
  }
  if (action == "early-record") {
    std::printf("%s\n", early_id.c_str());
    return 0;
  }
  std::fprintf(stderr, "unknown action %s\n", action.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const orbel::Panic&) {
    // A panic that escapes is a crash: the hook has written its record.
    return 101;
  }
}
