// Diagnostics: the latency of recording one event (outbox insert with synchronous FULL, a
// retention pass and a line-file append) with an idle uploader, beside its floor (one write and
// fdatasync of a file in the same directory: synchronous FULL waits for one per commit), and the
// start-up of the diagnostics store with 5,000 stored events and 10,000 lines in the older line
// files.
//
// Recording reports the median and the 99th percentile of single calls as counters. Start-up
// runs the work of `open_diagnostics_store` before publication (schema, retention, import of
// both line files, crash take-over) on a fresh copy of a prepared directory each iteration;
// "LineByLine" is the same import done one `insert_diagnostic_outbox` per line, for comparison.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/older_files_internal.hpp"
#include "diagnostics/recording.hpp"
#include "diagnostics/store.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace orbel::desktop::diagnostics {
namespace {

namespace fs = std::filesystem;

using TempDir = orbel::testing::TempDir;

std::shared_ptr<DiagnosticsRuntime> make_runtime(const std::string& directory) {
  auto channel = DiagnosticsWakeChannel::make();
  // The receiving end is dropped: an uploader that is not there is an idle one.
  return std::make_shared<DiagnosticsRuntime>(directory, std::move(channel.sender));
}

DiagnosticEvent sample_event(int n) {
  DiagnosticEvent event = build_diagnostic_event("workspace_sync", "sync_remote_rejected",
                                                 DiagnosticSource::NativeBackground,
                                                 DiagnosticSeverity::Error);
  event.event_code += "_" + std::to_string(n % 17);
  return event;
}

// Fills the outbox with `rows` events in one transaction.
void fill_outbox(const DiagnosticsRuntime& runtime, const std::vector<DiagnosticEvent>& events) {
  auto conn = open_diagnostics_connection(runtime.database_path());
  if (!conn || !create_diagnostics_schema(*conn)) std::abort();
  auto transaction = conn->transaction(storage::TransactionMode::Immediate);
  if (!transaction) std::abort();
  for (const DiagnosticEvent& event : events) {
    if (!insert_diagnostic_outbox_row(*conn, event)) std::abort();
  }
  if (!transaction->commit()) std::abort();
}

void record_latency(benchmark::State& state) {
  TempDir dir;
  auto runtime = make_runtime(dir.path());
  std::vector<DiagnosticEvent> stored;
  for (int n = 0; n < state.range(0); ++n) stored.push_back(sample_event(n));
  fill_outbox(*runtime, stored);

  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string id = record_diagnostic_in(*runtime, "runtime", "state_lock_poisoned",
                                          DiagnosticSource::NativeCommand,
                                          DiagnosticSeverity::Error,
                                          {.user_facing_code = "LOCAL_STATE_UNAVAILABLE"});
    benchmark::DoNotOptimize(id);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(record_latency)
    ->Name("record_diagnostic/idle_uploader/stored_events")
    ->Arg(0)
    ->Arg(5000)
    ->Iterations(400)
    ->Unit(benchmark::kMicrosecond);

// The floor of recording with synchronous FULL: one small write to a file in the same directory
// and its flush to stable storage (fdatasync), which every committed insert waits for.
void flush_floor(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir.path() + "/flush-probe";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  const int fd = fileno(file);
  const std::string page(4096, 'x');
  std::vector<double> micros;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (::pwrite(fd, page.data(), page.size(), (n++ % 16) * 4096) < 0 || ::fdatasync(fd) != 0) {
      std::abort();
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::fclose(file);
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(flush_floor)
    ->Name("floor/write_and_fdatasync")
    ->Iterations(400)
    ->Unit(benchmark::kMicrosecond);

// A prepared diagnostics directory: 5,000 events in the outbox and 10,000 lines in the two
// line files. `new_lines`: the lines name events the store has never seen (the outbox then runs
// over its limit and evicts), else they are the stored events and events with receipts, as at
// an ordinary restart.
class StartUpFixture {
 public:
  explicit StartUpFixture(bool new_lines) {
    auto runtime = make_runtime(template_.path());
    std::vector<DiagnosticEvent> stored;
    for (int n = 0; n < 5000; ++n) stored.push_back(sample_event(n));
    fill_outbox(*runtime, stored);

    std::vector<DiagnosticEvent> lines;
    if (new_lines) {
      for (int n = 0; n < 10'000; ++n) lines.push_back(sample_event(n));
    } else {
      lines = stored;
      auto conn = open_diagnostics_connection(runtime->database_path());
      if (!conn) std::abort();
      auto transaction = conn->transaction(storage::TransactionMode::Immediate);
      if (!transaction) std::abort();
      for (int n = 0; n < 5000; ++n) {
        lines.push_back(sample_event(n));
        if (!conn->execute("INSERT INTO diagnostic_receipts VALUES (?1, ?2)",
                           {lines.back().diagnostic_id,
                            diagnostics_unix_now(runtime->clock())})) {
          std::abort();
        }
      }
      if (!transaction->commit()) std::abort();
    }
    std::ofstream previous(runtime->previous_line_file_path(), std::ios::binary);
    std::ofstream current(runtime->line_file_path(), std::ios::binary);
    for (std::size_t n = 0; n < lines.size(); ++n) {
      (n < lines.size() / 2 ? previous : current) << serialize_diagnostic_event(lines[n]) << '\n';
    }
  }

  // A fresh copy of the prepared directory.
  std::unique_ptr<TempDir> copy() const {
    auto dir = std::make_unique<TempDir>();
    fs::copy(template_.path(), dir->path(), fs::copy_options::recursive);
    return dir;
  }

 private:
  TempDir template_;
};

void start_up(benchmark::State& state, bool new_lines) {
  StartUpFixture fixture(new_lines);
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = fixture.copy();
    state.ResumeTiming();
    std::optional<PreparedDiagnosticsStore> prepared;
    prepared.emplace(prepare_diagnostics_store(dir->path(), diagnostics_system_clock()));
    benchmark::DoNotOptimize(prepared->runtime.get());
    state.PauseTiming();
    prepared.reset();
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(start_up, restart_lines_already_known, false)
    ->Name("open_diagnostics_store/5000_stored/10000_lines_known")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(start_up, all_lines_new, true)
    ->Name("open_diagnostics_store/5000_stored/10000_lines_new")
    ->Unit(benchmark::kMillisecond);

// The import of the same directory, one insert (a connection, a retention pass) per line.
void line_by_line(benchmark::State& state, bool new_lines) {
  StartUpFixture fixture(new_lines);
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = fixture.copy();
    auto runtime = make_runtime(dir->path());
    state.ResumeTiming();
    for (const std::string* path :
         {&runtime->previous_line_file_path(), &runtime->line_file_path()}) {
      auto reader = DiagnosticsLineReader::open(*path);
      if (!reader || !*reader) std::abort();
      while (auto line = (*reader)->next_line()) {
        auto event = read_legacy_diagnostic_record(*line);
        if (event && is_storable_diagnostic_event(*event)) {
          benchmark::DoNotOptimize(insert_diagnostic_outbox(*runtime, *event));
        }
      }
    }
    state.PauseTiming();
    runtime.reset();
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(line_by_line, restart_lines_already_known, false)
    ->Name("import_line_by_line/5000_stored/10000_lines_known")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(line_by_line, all_lines_new, true)
    ->Name("import_line_by_line/5000_stored/10000_lines_new")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbel::desktop::diagnostics

BENCHMARK_MAIN();
