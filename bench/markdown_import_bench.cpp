// The Markdown import commands on a 10 MB Markdown text: `import_markdown` (parse, then one
// document with all its blocks stored in a workspace database on disk), and the import of an
// opened file (`import_pending_markdown_files`: read, check, parse, store). Each reports the
// blocks made and the peak heap: the rise of live heap bytes during one untimed import, the input
// text not counted.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "markdown_import/pending_markdown.hpp"
#include "command/app_state.hpp"
#include "markdown_import/markdown_import.hpp"
#include "orbel/storage/workspace/repository.hpp"
#include "support/heap_peak.hpp"
#include "support/markdown_corpus.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace {

// The clock the benchmark databases are opened with.
const orbel::core::SystemClock kBenchClock{};

using namespace orbel;
using namespace orbel::desktop;

const std::string& ten_megabytes() {
  static const std::string text = bench::ordinary_markdown(10u << 20);
  return text;
}

// A workspace database in a temporary directory, removed at the end.
class Workspace {
 public:
  Workspace() {
    auto repository =
        storage::open_workspace_database(dir_ + "/workspace.sqlite3", false, kBenchClock);
    if (!repository) std::abort();
    state_ = std::make_unique<commands::AppState>(
        commands::AppStateParts{std::move(*repository), dir_ + "/sources"});
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace() {
    state_.reset();
  }
  commands::AppState& state() { return *state_; }
  const std::string& dir() const { return dir_; }
  std::string workspace_id() {
    return state_->document_repository.lock_ignoring_poison()->default_workspace_id();
  }

 private:
  orbel::testing::TempDir temp_{"kez-import-bench"};
  std::string dir_ = temp_.path();
  std::unique_ptr<commands::AppState> state_;
};

using bench::peak_heap_mb;

// Argument 1: the connection keeps its temporary files in memory (PRAGMA temp_store = MEMORY);
// 0: as the database opens. Each block row written inside the import's one transaction fires
// the full-text triggers, and the statement journal that guards each such statement goes to a
// temporary file once it passes 64 KiB: millions of small writes to it dominate the import.
void BM_ImportMarkdown(benchmark::State& state) {
  const std::string& text = ten_megabytes();
  Workspace workspace;
  if (state.range(0) == 1) {
    auto repository = workspace.state().document_repository.lock_ignoring_poison();
    if (!repository->connection().execute("PRAGMA temp_store = MEMORY")) std::abort();
  }
  std::size_t blocks = 0;
  const double peak = peak_heap_mb([&] {
    auto document = markdown_import::import_markdown(workspace.state(), "Bench", text);
    if (!document) std::abort();
    blocks = document->blocks.size();
  });
  for (auto _ : state) {
    auto document = markdown_import::import_markdown(workspace.state(), "Bench", text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["peak_heap_MB"] = peak;
}
BENCHMARK(BM_ImportMarkdown)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ImportOpenedFile(benchmark::State& state) {
  const std::string& text = ten_megabytes();
  Workspace workspace;
  const std::string path = workspace.dir() + "/opened.md";
  std::ofstream(path, std::ios::binary) << text;
  markdown_import::PendingMarkdownOpenState opens;
  const std::string workspace_id = workspace.workspace_id();
  const auto import_once = [&] {
    if (!markdown_import::enqueue_pending_markdown_opens(opens, {path})) std::abort();
    auto batch = markdown_import::import_pending_markdown_files(workspace.state(), opens,
                                                                workspace_id);
    if (!batch || !*batch || !(*batch)->results[0].document) std::abort();
    return std::move(**batch);
  };
  markdown_import::PendingMarkdownImportResult first;
  const double peak = peak_heap_mb([&] { first = import_once(); });
  const std::size_t blocks = first.results[0].document->blocks.size();
  std::string batch_id = first.batch_id;
  for (auto _ : state) {
    state.PauseTiming();
    (void)markdown_import::acknowledge_pending_markdown_files(workspace.state(), opens, batch_id,
                                                              workspace_id);
    state.ResumeTiming();
    auto batch = import_once();
    batch_id = batch.batch_id;
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["peak_heap_MB"] = peak;
}
BENCHMARK(BM_ImportOpenedFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
