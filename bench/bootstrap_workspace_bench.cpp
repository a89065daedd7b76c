// bootstrap_workspace on a workspace of 2,000 documents of 100 blocks each: the command body
// (under its lock) and the writing of its answer, as the main window's first call pays them.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "command/app_state.hpp"
#include "documents/document_commands_internal.hpp"
#include "documents/results.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace {

// The clock the benchmark databases are opened with.
const orbel::core::SystemClock kBenchClock{};

using namespace orbel;

constexpr int kDocuments = 2000;
constexpr int kBlocksPerDocument = 100;

// Failure to build a block ends the process, since timings over a partly filled workspace would
// mean nothing.
core::Block paragraph(int n) {
  core::BlockContent content;
  content.content = "Paragraph " + std::to_string(n) + " of a benchmark document with some text.";
  auto block = core::new_block(std::move(content));
  if (!block) std::abort();
  return std::move(*block);
}

// A workspace database on disk, filled once per process.
class Workspace {
 public:
  Workspace() {
    auto repository =
        storage::open_workspace_database(dir_ + "/workspace.sqlite3", false, kBenchClock);
    if (!repository) std::abort();
    fill(*repository);
    // Filling has to come before this: the repository is moved into the state here, and the local
    // one must not be used afterwards.
    state_ = std::make_unique<desktop::commands::AppState>(
        desktop::commands::AppStateParts{std::move(*repository), dir_ + "/sources"});
  }
  ~Workspace() {
    // Drops the state, and the repository it took over, while temp_ and the directory path still
    // exist.
    state_.reset();
  }
  desktop::commands::AppState& state() { return *state_; }

 private:
  static void fill(storage::DocumentRepository& repository) {
    const core::Timestamp now = kBenchClock.now();
    // One transaction covers all 2,000 documents and their 200,000 blocks, rather than one per
    // document. The first status that reports an error leaves both loops and reaches the abort
    // below.
    auto filled = storage::run_write_transaction(
        repository.connection(), [&](storage::Connection& conn) -> storage::StorageStatus {
          for (int d = 0; d < kDocuments; ++d) {
            core::Document document;
            document.id = core::new_uuid_v7_string();
            document.workspace_id = repository.default_workspace_id();
            document.title = "Document " + std::to_string(d);
            // True for d = 0, 50, 100 and so on up to 1950, which makes 40 favorites.
            document.is_favorite = d % 50 == 0;
            document.created_at = now;
            document.updated_at = now;
            for (int b = 0; b < kBlocksPerDocument; ++b) document.blocks.push_back(paragraph(b));
            if (auto row = storage::insert_document_row(conn, document, false); !row) return row;
            if (auto blocks = storage::write_document_blocks(conn, document, kBenchClock);
                !blocks) {
              return blocks;
            }
          }
          return {};
        });
    if (!filled) std::abort();
  }

  // Declaration order matters: dir_ is initialized from temp_, and the constructor body needs
  // both. Members are destroyed in reverse, so temp_ goes last.
  orbel::testing::TempDir temp_{"kez-bootstrap-bench"};
  std::string dir_ = temp_.path();
  std::unique_ptr<desktop::commands::AppState> state_;
};

Workspace& workspace() {
  // Built on the first call and then shared, so repeated runs of the benchmark function reuse the
  // same database.
  static Workspace instance;
  return instance;
}

void BM_BootstrapWorkspace(benchmark::State& state) {
  // Fetched before the loop, which keeps the filling out of the measured time.
  Workspace& ws = workspace();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto bootstrap = desktop::documents::bootstrap_workspace(ws.state());
    if (!bootstrap) {
      state.SkipWithError("bootstrap_workspace failed");
      return;
    }
    std::string answer = core::to_json_string(*bootstrap);
    // Assigned, not summed, so the counter gives the size of one answer whatever the number of
    // iterations.
    bytes = answer.size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BootstrapWorkspace)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
