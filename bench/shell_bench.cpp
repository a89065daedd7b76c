// The cost of one IPC call to a trivial command: in process (access list, dispatcher, one-shot
// answer) and over the Unix socket (HTTP on a kept-alive connection). Each benchmark also
// reports the median latency of its calls, in microseconds. Beside them: how long a stop takes,
// from the exit request until the run returns, with nothing in flight and with a client that
// sent half a request.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orbel/shell/app.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace {

using namespace orbel::shell;
using Clock = std::chrono::steady_clock;

// One app with the socket on, started on first use and ended at exit.
class BenchApp {
 public:
  // A function-local static is initialised once even when the 8 benchmark threads arrive together:
  // one runs the constructor and the others wait until it returns.
  static BenchApp& get() {
    static BenchApp instance;
    return instance;
  }

  App& app() { return *app_; }
  const std::string& socket() const { return socket_; }
  const std::string& token() const { return token_; }

  // The order matters: exit() lets run() return, join() waits for that, and only then is the app
  // freed, because the thread reaches it through app_.
  ~BenchApp() {
    app_->exit(0);
    thread_.join();
    app_.reset();
  }

 private:
  BenchApp() {
    Context context;
    context.identifier = "com.example.shellbench";
    WindowConfig main;
    main.label = "main";
    context.windows = {main};
    // The grant covers one command for one window, so both benchmarks have to call as "main": in
    // process through the labels, over the socket through that window's token.
    context.access.allow("ping", local_window_grant("main"));
    Builder builder;
    builder.invoke_handler([](Invocation& call) {
      call.resolver.resolve("\"pong\"");
      return true;
    });
    IpcSocketOptions ipc;
    ipc.directory = dir_ + "/run";
    builder.ipc_socket(ipc);
    app_ = std::move(*builder.build(std::move(context)));
    thread_ = std::thread([this] { (void)app_->run(); });
    // The socket path and token are read only after the app reports ready, then kept as strings so
    // that the timed loops need not ask for them.
    app_->wait_until_ready();
    socket_ = *app_->ipc_socket_path();
    token_ = *app_->ipc_token("main");
  }

  // Declared before dir_, which is initialised from it, and before app_. Members are destroyed in
  // reverse, so the directory outlasts the app.
  orbel::testing::TempDir temp_{"orbel-shell-bench"};
  std::string dir_ = temp_.path();
  std::unique_ptr<App> app_;
  std::thread thread_;
  std::string socket_;
  std::string token_;
};

// Reorders the samples and takes the upper middle for an even count: {4, 1, 3, 2} gives index 2,
// so 3. The result has the unit of the samples, whatever the name says; no samples give 0.
double median_us(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  return *mid;
}

void BM_InvokeInProcess(benchmark::State& state) {
  App& app = BenchApp::get().app();
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    InvokeRequest r;
    r.key = "ping";
    r.window_label = "main";
    r.webview_label = "main";
    // The request is built before this clock starts, so the median leaves that out, while the
    // benchmark's own time per iteration includes it.
    const auto start = Clock::now();
    auto answer = app.invoke(std::move(r)).get();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
  // Counters are summed over threads; kAvgThreads divides by their number. Eight threads with a
  // median of 10 each report 10 instead of 80. This is the mean of the threads' medians, not the
  // median of all samples.
  state.counters["median_us"] =
      benchmark::Counter(median_us(samples), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_InvokeInProcess)->UseRealTime()->Threads(1)->Threads(8);

void BM_InvokeOverSocket(benchmark::State& state) {
  BenchApp& bench = BenchApp::get();
  // Each benchmark thread has its own handle, since an easy handle must not be used by two threads
  // at once. Reusing it across iterations is what keeps the connection alive.
  CURL* curl = curl_easy_init();
  const std::string token_header = "X-Orbel-Window: " + bench.token();
  curl_slist* headers = curl_slist_append(nullptr, token_header.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string body;
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, bench.socket().c_str());
  curl_easy_setopt(curl, CURLOPT_URL, "http://localhost/ipc/ping");
  // libcurl keeps the pointer to this list without copying it, so the list is freed only after the
  // last request.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning the full size discards the answer; a smaller count would
  // make the transfer fail.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    const CURLcode rc = curl_easy_perform(curl);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      // Leaves the loop instead of returning, so that the list and the handle are still released.
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
  state.counters["median_us"] =
      benchmark::Counter(median_us(samples), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_InvokeOverSocket)->UseRealTime()->Threads(1)->Threads(8);

// A fresh app with its socket for each stop, so that each one stops from the same state.
void BM_Stop(benchmark::State& state) {
  const bool half_sent = state.range(0) != 0;
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    orbel::testing::TempDir temp{"orbel-shell-stop-bench"};
    Context context;
    context.identifier = "com.example.shellstopbench";
    WindowConfig main;
    main.label = "main";
    context.windows = {main};
    Builder builder;
    builder.invoke_handler([](Invocation&) { return false; });
    IpcSocketOptions ipc;
    ipc.directory = temp.path() + "/run";
    builder.ipc_socket(ipc);
    auto app = std::move(*builder.build(std::move(context)));
    // Marks the moment run() returns, so the measured time need not include the end of the thread.
    std::promise<void> ended;
    std::thread runner([&] {
      (void)app->run();
      ended.set_value();
    });
    app->wait_until_ready();
    int client = -1;
    if (half_sent) {
      client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string path = *app->ipc_socket_path();
      std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
      (void)::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      // Announces 10 body bytes but sends one, so the request stays incomplete by 9 bytes.
      const std::string head = "POST /ipc/ping HTTP/1.1\r\nHost: x\r\nX-Orbel-Window: " +
                               *app->ipc_token("main") + "\r\nContent-Length: 10\r\n\r\n{";
      (void)::send(client, head.data(), head.size(), MSG_NOSIGNAL);
      // Gives the app time to take in the partial request before the stop begins.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    state.ResumeTiming();
    const auto start = Clock::now();
    app->exit(0);
    ended.get_future().wait();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    state.PauseTiming();
    // The runner uses app and ended by reference, so it is joined before either goes away. The
    // client closes only after run() has returned, so its hang-up cannot shorten the stop.
    runner.join();
    if (client >= 0) ::close(client);
    app.reset();
    state.ResumeTiming();
  }
  // The samples are in milliseconds here; with 10 iterations this is the sixth smallest.
  state.counters["median_ms"] = median_us(samples);
}
BENCHMARK(BM_Stop)->ArgName("half_sent")->Arg(0)->Arg(1)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
