// Recording latency while the uploader works the same store.
//
// `record_diagnostic` runs on the caller's thread (an IPC thread, a background worker) and opens
// its own connection for the outbox insert; the uploader reads, deletes and reschedules rows of
// the same database on its own thread. This measures how much a busy uploader slows recording:
// the median and 99th percentile of one call, idle against busy, in the same run.
//
// Busy: the outbox starts with a backlog and the uploader's service (an in-process transport,
// so the network takes no part) answers at once, so rounds follow one another without pause.
// It either accepts every event (receipts and deletes: the outbox shrinks), or acknowledges
// none (every batch is rescheduled: the outbox keeps the idle run's size, which isolates the
// cost of sharing the database from the cost of the outbox's size).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "diagnostics/event.hpp"
#include "diagnostics/recording.hpp"
#include "diagnostics/runtime.hpp"
#include "diagnostics/store.hpp"
#include "diagnostics/upload.hpp"
#include "orbel/core/json/json.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace {

namespace diag = orbel::desktop::diagnostics;
namespace net = orbel::net;

constexpr int kBacklog = 2000;

using TempDir = orbel::testing::TempDir;

class LocalAccount final : public diag::DiagnosticsAccount {
 public:
  std::optional<diag::ClientDiagnosticsTarget> post_client_diagnostics() const override {
    return diag::ClientDiagnosticsTarget{"https://diagnostics.invalid/v1/client-diagnostics",
                                         "token"};
  }
};

// A service that answers 202 at once, naming every event it was sent as accepted, or none.
class AcceptingTransport final : public net::HttpTransport {
 public:
  explicit AcceptingTransport(bool accept) : accept_(accept) {}

  std::expected<net::HttpResponse, net::HttpError> send(const net::HttpRequest& request,
                                                        std::stop_token) override {
    std::string body = R"({"acceptedDiagnosticIds":[)";
    auto value = orbel::core::parse_json(request.body);
    bool first = true;
    if (value && accept_) {
      for (const auto& event : value->as_object().find("events")->as_array()) {
        if (!first) body += ",";
        first = false;
        body += "\"" + event.as_object().find("diagnosticId")->as_string() + "\"";
      }
    }
    uploads_.fetch_add(1, std::memory_order_relaxed);
    return net::HttpResponse{202, {}, body + "]}"};
  }
  std::uint64_t uploads() const { return uploads_.load(std::memory_order_relaxed); }

 private:
  bool accept_;
  std::atomic<std::uint64_t> uploads_{0};
};

enum class Uploader { Idle, Accepting, Rescheduling };

void record_latency(benchmark::State& state, Uploader mode) {
  const bool busy = mode != Uploader::Idle;
  TempDir dir;
  auto channel = diag::DiagnosticsWakeChannel::make();
  diag::DiagnosticsRuntime runtime(dir.path(), std::move(channel.sender));
  {
    auto conn = diag::open_diagnostics_connection(runtime.database_path());
    if (!conn || !diag::create_diagnostics_schema(*conn)) {
      state.SkipWithError("no diagnostics store");
      return;
    }
    // A backlog for the uploader to work through while recording runs.
    auto transaction = conn->transaction(orbel::storage::TransactionMode::Immediate);
    for (int i = 0; i < kBacklog; ++i) {
      (void)diag::insert_diagnostic_outbox_row(
          *conn, diag::build_diagnostic_event("workspace_sync", "sync_remote_rejected",
                                              diag::DiagnosticSource::NativeBackground,
                                              diag::DiagnosticSeverity::Error));
    }
    if (transaction) (void)transaction->commit();
  }

  AcceptingTransport transport(mode == Uploader::Accepting);
  std::stop_source stop;
  std::thread uploader;
  if (busy) {
    diag::diagnostics_installation_key_in(runtime, "bench-device",
                                          std::make_shared<LocalAccount>());
    uploader = std::thread([&] {
      diag::run_diagnostics_uploader(channel.receiver, runtime, transport, stop.get_token());
    });
  }

  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(diag::record_diagnostic_in(
        runtime, "workspace_sync", "sync_remote_rejected", diag::DiagnosticSource::NativeCommand,
        diag::DiagnosticSeverity::Error));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }

  if (busy) {
    stop.request_stop();
    runtime.wake_uploader();
    uploader.join();
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.counters["uploads"] = static_cast<double>(transport.uploads());
  // Recorded events that reached the store (queued or already delivered): a recording whose
  // insert gave up on a busy database is fast for the wrong reason.
  if (auto conn = diag::open_diagnostics_connection(runtime.database_path())) {
    auto count = conn->query_one(
        "SELECT (SELECT COUNT(*) FROM diagnostic_outbox) + "
        "(SELECT COUNT(*) FROM diagnostic_receipts)",
        {}, [](const orbel::storage::Row& row) { return row.column_i64(0); });
    if (count) state.counters["stored"] = static_cast<double>(*count - kBacklog);
  }
}

void BM_RecordDiagnosticIdleUploader(benchmark::State& state) {
  record_latency(state, Uploader::Idle);
}
void BM_RecordDiagnosticBusyUploaderAccepting(benchmark::State& state) {
  record_latency(state, Uploader::Accepting);
}
void BM_RecordDiagnosticBusyUploaderRescheduling(benchmark::State& state) {
  record_latency(state, Uploader::Rescheduling);
}

BENCHMARK(BM_RecordDiagnosticIdleUploader)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_RecordDiagnosticBusyUploaderAccepting)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);
BENCHMARK(BM_RecordDiagnosticBusyUploaderRescheduling)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
