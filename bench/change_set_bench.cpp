// One-block edits through the change-set store: `commit_change_set` with a single
// `replace_block` in the middle of documents of 1k, 5k and 20k blocks, on a workspace database
// file (WAL, as the application opens it). Reports the median and 90th percentile of the
// per-edit latency beside Google Benchmark's mean.
//
// A second family runs the same edit in a 1k-block document while the workspace holds other
// documents: the full-text triggers reach the edited document's index rows by key, so the cost
// should not grow with the rest of the index.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"

#include "support/bench_checks.hpp"

namespace {

using orbel::bench::fail;

// The clock the benchmark databases are opened with.
const orbel::core::SystemClock kBenchClock{};

using orbel::core::Block;
using orbel::core::BlockContent;
using orbel::core::ChangeSet;
using orbel::core::Document;
using orbel::storage::CommittedChange;
using orbel::storage::DocumentRepository;

BlockContent paragraph(std::string text) {
  BlockContent content;
  content.content = std::move(text);
  return content;
}

// Latin and Chinese prose of about 80 bytes, different for every block.
std::string block_text(std::size_t i) {
  return "Block " + std::to_string(i) + " of the meeting notes: 讨论了季度计划与下一步的安排 item " +
         std::to_string(i * 7919 % 10007);
}

class TempDatabase {
 public:
  TempDatabase() = default;
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;
  std::string path() const { return dir_ / "workspace.sqlite3"; }

 private:
  orbel::testing::TempDir dir_{"orbel-change-set-bench"};
};

Document store_document(DocumentRepository& repo, std::size_t blocks, std::size_t salt) {
  Document document;
  document.id = orbel::core::new_uuid_v7_string();
  document.workspace_id = repo.default_workspace_id();
  document.title = "Notes " + std::to_string(salt);
  document.created_at = kBenchClock.now();
  document.updated_at = document.created_at;
  for (std::size_t i = 0; i < blocks; ++i) {
    auto block = orbel::core::new_block(paragraph(block_text(salt * 1'000'000 + i)));
    if (!block) fail(block.error().to_string());
    document.blocks.push_back(std::move(*block));
  }
  auto written = orbel::storage::run_write_transaction(
      repo.connection(), [&](orbel::storage::Connection& conn) -> orbel::storage::StorageStatus {
        if (auto row = orbel::storage::insert_document_row(conn, document, false); !row) {
          return row;
        }
        return orbel::storage::write_document_blocks(conn, document, kBenchClock);
      });
  if (!written) fail(written.error().to_string());
  auto loaded = orbel::storage::require_document(repo, document.id);
  if (!loaded) fail(loaded.error().to_string());
  return std::move(*loaded);
}

void run_edits(benchmark::State& state, std::size_t blocks, std::size_t other_documents) {
  TempDatabase file;
  auto opened = orbel::storage::open_workspace_database(file.path(), false, kBenchClock);
  if (!opened) fail(opened.error().to_string());
  DocumentRepository repo = std::move(*opened);
  for (std::size_t i = 0; i < other_documents; ++i) store_document(repo, 50, i + 1);
  Document document = store_document(repo, blocks, 0);
  const std::size_t target = blocks / 2;

  std::vector<double> micros;
  std::size_t edit = 0;
  for (auto _ : state) {
    const Block& block = document.blocks[target];
    ChangeSet change;
    change.id = orbel::core::new_uuid_v7_string();
    change.workspace_id = document.workspace_id;
    change.document_id = document.id;
    change.device_id = repo.default_device_id();
    change.base_revision = document.revision;
    change.operations.push_back(orbel::core::ReplaceBlock{
        block.id, block.content_hash, paragraph("edited " + std::to_string(++edit))});
    change.created_at = kBenchClock.now();

    const auto start = std::chrono::steady_clock::now();
    auto committed = orbel::storage::commit_change_set(repo, change);
    const auto stop = std::chrono::steady_clock::now();
    if (!committed) fail(committed.error().to_string());
    micros.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    document = std::move(committed->document);
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_ms"] = micros[micros.size() / 2] / 1000.0;
    state.counters["p90_ms"] = micros[micros.size() * 9 / 10] / 1000.0;
  }
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["index_rows"] = static_cast<double>(blocks + 1 + other_documents * 51);
}

void BM_OneBlockEdit(benchmark::State& state) {
  run_edits(state, static_cast<std::size_t>(state.range(0)), 0);
}
BENCHMARK(BM_OneBlockEdit)->Arg(1'000)->Arg(5'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

void BM_OneBlockEditAmongOtherDocuments(benchmark::State& state) {
  run_edits(state, 1'000, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_OneBlockEditAmongOtherDocuments)
    ->Arg(200)
    ->Arg(2'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
