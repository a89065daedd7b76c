// The pull side of sync on a workspace database file (WAL, as the application opens it):
// applying change sets pulled from another device, each in a transaction of its own with its
// receipt and the pull cursor, beside committing the very same change sets through the ordinary
// commit path, also one transaction each. Three shapes: 1,000 and 10,000 on one document (ten
// times the history should cost about ten times the time), and 10,000 as 10 on each of 1,000
// documents (applied round-robin, as a long-offline device catches up).
//
// Each run starts from a fresh copy of the same database, so both sides meet the same file.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/sync/pulled_changes.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"

#include "support/bench_checks.hpp"

namespace {

using orbel::bench::fail;
using orbel::bench::must;

using orbel::storage::Connection;
using orbel::storage::DocumentRepository;
using orbel::storage::Row;

const orbel::core::SystemClock kBenchClock{};
constexpr std::string_view kRemoteDevice = "remote-device";

orbel::core::BlockContent paragraph(std::string text) {
  orbel::core::BlockContent content;
  content.content = std::move(text);
  return content;
}

// A database of `documents` synced documents of a few paragraphs each, and the change sets that
// another device made on them: `count` in all, each replacing one paragraph of its document
// at the document's next revision, in the order they are applied.
class PullFixture {
 public:
  PullFixture(std::size_t documents, std::size_t count) {
    DocumentRepository repo = open(template_path());
    Connection& conn = repo.connection();
    must(conn.exec("BEGIN IMMEDIATE"));
    must(orbel::storage::ensure_synced_device(conn, kRemoteDevice, kBenchClock.now()));
    std::vector<orbel::core::Document> heads;
    for (std::size_t d = 0; d < documents; ++d) {
      orbel::core::Document document;
      document.id = orbel::core::new_uuid_v7_string();
      document.workspace_id = repo.default_workspace_id();
      document.title = "Notes " + std::to_string(d);
      document.created_at = kBenchClock.now();
      document.updated_at = document.created_at;
      for (int b = 0; b < 8; ++b) {
        document.blocks.push_back(
            *orbel::core::new_block(paragraph("paragraph " + std::to_string(b) + " of the notes")));
      }
      must(orbel::storage::insert_document_row(conn, document, false));
      must(orbel::storage::write_document_blocks(conn, document, kBenchClock));
      heads.push_back(std::move(document));
    }
    must(conn.exec("UPDATE documents SET sync_status='synced'"));
    must(conn.exec("COMMIT"));
    workspace_id_ = repo.default_workspace_id();

    for (std::size_t n = 0; n < count; ++n) {
      orbel::core::Document& head = heads[n % documents];
      orbel::core::Block& block = head.blocks[n % head.blocks.size()];
      orbel::core::ChangeSet change;
      change.id = orbel::core::new_uuid_v7_string();
      change.workspace_id = workspace_id_;
      change.document_id = head.id;
      change.device_id = std::string(kRemoteDevice);
      change.base_revision = head.revision;
      change.actor = orbel::core::ChangeActor::Human;
      orbel::core::BlockContent replacement =
          paragraph("edited on the other device " + std::to_string(n));
      change.operations = {orbel::core::ReplaceBlock{block.id, block.content_hash, replacement}};
      change.created_at = kBenchClock.now();
      block = *orbel::core::new_block_with_id(block.id, std::move(replacement));
      ++head.revision;
      changes_.push_back(std::move(change));
    }
  }

  // A fresh copy of the database, opened as the application opens it.
  DocumentRepository fresh_copy() {
    const std::string path = dir_ / "run.sqlite3";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    std::filesystem::copy_file(template_path(), path);
    return open(path);
  }

  const std::vector<orbel::core::ChangeSet>& changes() const { return changes_; }

 private:
  std::string template_path() const { return dir_ / "template.sqlite3"; }
  // Closing the last connection folds the log back, so the template is one file to copy.
  static DocumentRepository open(const std::string& path) {
    return must(orbel::storage::open_workspace_database(path, false, kBenchClock));
  }

  orbel::testing::TempDir dir_{"orbel-sync-pull-bench"};
  std::string workspace_id_;
  std::vector<orbel::core::ChangeSet> changes_;
};

std::int64_t revision_sum(DocumentRepository& repo) {
  return must(repo.connection().query_one("SELECT SUM(revision) FROM documents", {},
                                          [](const Row& row) { return row.column_i64(0); }));
}

void BM_ApplyPulledChangeSets(benchmark::State& state) {
  const auto changes = static_cast<std::size_t>(state.range(1));
  PullFixture fixture(static_cast<std::size_t>(state.range(0)), changes);
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<DocumentRepository> repo(fixture.fresh_copy());
    state.ResumeTiming();
    std::int64_t seq = 0;
    for (const orbel::core::ChangeSet& change : fixture.changes()) {
      auto applied =
          must(orbel::storage::apply_pulled_change_set(*repo, change, ++seq, kRemoteDevice));
      benchmark::DoNotOptimize(applied);
    }
    state.PauseTiming();
    if (revision_sum(*repo) != static_cast<std::int64_t>(changes) ||
        must(orbel::storage::get_sync_device_state(*repo)).last_pulled_server_seq != seq) {
      fail("the pulled change sets did not all apply");
    }
    repo.reset();
    state.ResumeTiming();
  }
  state.counters["changes_per_s"] = benchmark::Counter(
      static_cast<double>(changes), benchmark::Counter::kIsIterationInvariantRate);
}

// The floor: the same change sets committed as local edits, one write transaction each.
void BM_CommitSameChangeSetsLocally(benchmark::State& state) {
  const auto changes = static_cast<std::size_t>(state.range(1));
  PullFixture fixture(static_cast<std::size_t>(state.range(0)), changes);
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<DocumentRepository> repo(fixture.fresh_copy());
    state.ResumeTiming();
    for (const orbel::core::ChangeSet& change : fixture.changes()) {
      auto committed = must(orbel::storage::commit_change_set(*repo, change));
      benchmark::DoNotOptimize(committed);
    }
    state.PauseTiming();
    if (revision_sum(*repo) != static_cast<std::int64_t>(changes)) {
      fail("the local commits did not all apply");
    }
    repo.reset();
    state.ResumeTiming();
  }
  state.counters["changes_per_s"] = benchmark::Counter(
      static_cast<double>(changes), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ApplyPulledChangeSets)
    ->ArgNames({"documents", "changes"})
    ->Args({1, 1'000})
    ->Args({1, 10'000})
    ->Args({1'000, 10'000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_CommitSameChangeSetsLocally)
    ->ArgNames({"documents", "changes"})
    ->Args({1, 1'000})
    ->Args({1, 10'000})
    ->Args({1'000, 10'000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
