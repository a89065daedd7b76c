// The write-ahead log of a large workspace while searches overlap: two searchers back to back
// (the application's `search_workspace` command, common words, the second started half a search
// after the first, so that a read transaction is almost always open) and the editor's
// `update_block` beside them, for a while; then nothing, for a while. Per run: the log file's
// largest size while they run and its size at the end of the quiet time (goal: under 64 MiB),
// sampled every 50 ms, with the searches' and edits' times and what the workspace maintenance did.
//
// Two runs on the same database in one process: "reference", the application as it was before the
// log was bounded (no maintenance worker, no journal_size_limit on the repository's connection,
// FTS5's own merging in the edits), and "maintained", as the application runs now
// (`WorkspaceMaintenance` started with the index merge as its idle job, the limit set). The
// reference run leaves FTS5's merging on in the file; the next open of the repository turns it off.
// Between them the application state is closed, which checkpoints and removes the log.
//
// ORBEL_WAL_BENCH_DB names the workspace database (a copy: the edits change one block back and
// forth and leave it as found; search-corpus-bench builds such databases). ORBEL_WAL_BENCH_SECONDS
// (300) and ORBEL_WAL_BENCH_QUIET_SECONDS (10) set the two times, ORBEL_WAL_BENCH_RUNS
// ("reference,maintained") which runs, in order, and ORBEL_WAL_BENCH_SEARCHERS (2) how many
// searchers run beside the edits (0: the edits alone). The edits over 30 ms are counted, and of
// them those during which the maintenance ran a checkpoint of its own.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command/app_state.hpp"
#include "documents/document_commands_internal.hpp"
#include "editor/block_commands_internal.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace {

namespace commands = orbel::desktop::commands;
namespace core = orbel::core;
namespace storage = orbel::storage;
using Clock = std::chrono::steady_clock;

const core::SystemClock kClock{};

double env_seconds(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atof(value) : fallback;
}

std::int64_t file_size(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
}

double mib(std::int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// p-quantile of `v` (sorted here).
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

struct Times {
  std::mutex mutex;
  std::vector<double> seconds;
  std::size_t failed = 0;
  std::size_t slow = 0;                // over 30 ms
  std::size_t slow_on_checkpoint = 0;  // of them, during one of the maintenance's checkpoints
  void add(double s, bool ok, bool on_checkpoint = false) {
    std::lock_guard lock(mutex);
    seconds.push_back(s);
    if (!ok) ++failed;
    if (s > 0.030) {
      ++slow;
      if (on_checkpoint) ++slow_on_checkpoint;
    }
  }
};

void print_times(const char* name, Times& t) {
  std::lock_guard lock(t.mutex);
  std::printf("  %-8s %6zu calls (%zu failed): p50 %8.1f ms, p90 %8.1f ms, p99 %8.1f ms, max %8.1f ms\n",
              name, t.seconds.size(), t.failed, quantile(t.seconds, 0.5) * 1e3,
              quantile(t.seconds, 0.9) * 1e3, quantile(t.seconds, 0.99) * 1e3,
              t.seconds.empty() ? 0.0 : *std::max_element(t.seconds.begin(), t.seconds.end()) * 1e3);
  std::printf("  %-8s %6zu over 30 ms, %zu of them during a checkpoint of the maintenance\n", "",
              t.slow, t.slow_on_checkpoint);
}

// One run: the searchers and the editor for `busy` seconds, then `quiet` seconds of nothing.
bool run(const std::string& path, bool maintained, double busy, double quiet, int searchers) {
  const std::string wal = path + "-wal";
  auto opened = storage::open_workspace_database(path, false, kClock);
  if (!opened) {
    std::fprintf(stderr, "opening %s: %s\n", path.c_str(), opened.error().to_string().c_str());
    return false;
  }
  orbel::testing::TempDir sources("orbel-wal-bench-sources");
  commands::AppState state(commands::AppStateParts{std::move(*opened), sources.path()});

  // The block edited: the first paragraph of the first note, back and forth with the second's text.
  std::string document_id;
  std::string block_id;
  std::string texts[2];
  std::string hash;
  {
    auto repository = state.document_repository.lock_ignoring_poison();
    if (!maintained) {
      // As before: no limit on the log, and FTS5 merging its segments inside the edits.
      (void)repository->connection().set_journal_size_limit(-1);
      for (const char* table : {"workspace_search", "workspace_search_grams"}) {
        (void)repository->connection().exec(std::string("INSERT INTO ") + table + "(" + table +
                                            ", rank) VALUES('automerge', 4)");
      }
    }
    auto id = repository->connection().query_one(
        "SELECT id FROM documents WHERE is_inbox = 0 ORDER BY created_at, id LIMIT 1", {},
        [](const storage::Row& row) { return row.column_text(0); });
    if (!id) return false;
    auto document = storage::require_document(*repository, *id);
    if (!document) return false;
    const core::Block* first = nullptr;
    const core::Block* second = nullptr;
    for (const core::Block& block : document->blocks) {
      if (block.kind != core::BlockKind::Paragraph) continue;
      (first == nullptr ? first : second) = &block;
      if (second != nullptr) break;
    }
    if (second == nullptr) return false;
    document_id = *id;
    block_id = first->id;
    hash = first->content_hash;
    texts[0] = first->markdown_source.value_or(first->content);
    texts[1] = second->markdown_source.value_or(second->content);
  }
  if (maintained &&
      !state.maintenance.start(state.maintenance_host, storage::search_index_merge_job())) {
    std::fprintf(stderr, "the maintenance worker did not start\n");
    return false;
  }

  std::printf("\n%s: %.0f s of %d searchers and edits, then %.0f s quiet; log at start %.1f MiB\n",
              maintained ? "maintained" : "reference", busy, searchers, quiet, mib(file_size(wal)));
  std::fflush(stdout);

  std::atomic<bool> stop{false};
  Times searches;
  Times edits;
  const auto searcher = [&](const char* query) {
    while (!stop.load()) {
      const auto began = Clock::now();
      auto hits = orbel::desktop::documents::search_workspace(state, query, std::nullopt);
      searches.add(seconds_since(began), hits.has_value());
    }
  };
  std::int64_t largest = 0;
  double largest_at = 0;
  const auto start = Clock::now();
  std::vector<std::thread> searcher_threads;
  if (searchers > 0) searcher_threads.emplace_back(searcher, "the");
  // The second begins half a search later, so that one is always running.
  const auto first_search = Clock::now();
  while (searchers > 1 && !stop.load()) {
    std::lock_guard lock(searches.mutex);
    if (!searches.seconds.empty()) break;
    if (seconds_since(first_search) > 60) break;
  }
  if (searchers > 1) {
    double half = 0;
    {
      std::lock_guard lock(searches.mutex);
      half = searches.seconds.empty() ? 0.5 : searches.seconds.front() / 2;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(half));
    searcher_threads.emplace_back(searcher, "tion");
  }
  std::thread editor([&] {
    int i = 0;
    while (!stop.load()) {
      const auto checkpoints = state.maintenance.counts().checkpoints;
      const auto began = Clock::now();
      auto changed = orbel::desktop::editor::update_block(state, document_id, block_id,
                                                          texts[(i + 1) % 2], hash);
      const double took = seconds_since(began);
      edits.add(took, changed.has_value(), state.maintenance.counts().checkpoints != checkpoints);
      if (changed) {
        hash = core::find_block(changed->document, block_id)->content_hash;
        ++i;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The block's own text back.
    if (i % 2 == 1) {
      (void)orbel::desktop::editor::update_block(state, document_id, block_id, texts[0], hash);
    }
  });
  while (seconds_since(start) < busy) {
    const std::int64_t size = file_size(wal);
    if (size > largest) {
      largest = size;
      largest_at = seconds_since(start);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop.store(true);
  for (std::thread& searcher_thread : searcher_threads) searcher_thread.join();
  editor.join();
  const auto stopped = Clock::now();
  std::int64_t largest_quiet = 0;
  while (seconds_since(stopped) < quiet) {
    largest_quiet = std::max(largest_quiet, file_size(wal));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::int64_t at_end = file_size(wal);
  std::printf("  log: largest %.1f MiB (at %.0f s) while busy; %.1f MiB %.0f s after they stopped "
              "(goal < 64 MiB)\n",
              mib(largest), largest_at, mib(at_end), quiet);
  print_times("search", searches);
  print_times("edit", edits);
  if (maintained) {
    const auto c = state.maintenance.counts();
    std::printf(
        "  maintenance: %llu copies back, %llu truncating checkpoints, %llu restarts, %llu "
        "busy, %llu holds of new searches, longest checkpoint %.1f ms\n",
        static_cast<unsigned long long>(c.copies), static_cast<unsigned long long>(c.checkpoints),
        static_cast<unsigned long long>(c.restarts), static_cast<unsigned long long>(c.busy),
        static_cast<unsigned long long>(c.holds),
        static_cast<double>(c.longest_checkpoint_ns) / 1e6);
  }
  std::fflush(stdout);
  return true;
}

}  // namespace

int main() {
  const char* db = std::getenv("ORBEL_WAL_BENCH_DB");
  if (db == nullptr) {
    std::printf("ORBEL_WAL_BENCH_DB is not set: nothing to measure\n");
    return 0;
  }
  const double busy = env_seconds("ORBEL_WAL_BENCH_SECONDS", 300);
  const double quiet = env_seconds("ORBEL_WAL_BENCH_QUIET_SECONDS", 10);
  const int searchers = static_cast<int>(env_seconds("ORBEL_WAL_BENCH_SEARCHERS", 2));
  const char* runs_env = std::getenv("ORBEL_WAL_BENCH_RUNS");
  std::stringstream runs(runs_env != nullptr ? runs_env : "reference,maintained");
  std::string name;
  while (std::getline(runs, name, ',')) {
    if (name != "reference" && name != "maintained") continue;
    if (!run(db, name == "maintained", busy, quiet, searchers)) return 1;
  }
  return 0;
}
