// `orbel-db check` (check_workspace_database) beside SQLite's `PRAGMA integrity_check` on the same
// workspace database of 10k, 100k and 400k blocks (documents of 50 paragraphs, indexed by the
// schema's triggers). The check runs the integrity check itself and then its own rules, so the
// ratio is at least 1; each rule is one pass, so it stays flat as the blocks grow.
//
// The databases are built once per run in a temporary directory (about a minute for all three).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "check.hpp"
#include "many_blocks_fixture.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace {

using orbel::storage::Connection;
using orbel::storage::OpenMode;

constexpr long kBlocksPerDocument = 50;
const orbel::core::SystemClock kBenchClock{};

class Databases {
 public:
  // The path of a database of `blocks` blocks, made on first use; empty on failure.
  const std::string& with_blocks(long blocks) {
    auto& path = paths_[blocks];
    if (!path.empty()) return path;
    const std::string file = dir_ / ("w" + std::to_string(blocks) + ".sqlite3");
    {
      auto repository = orbel::storage::open_workspace_database(file, true, kBenchClock);
      if (!repository) return path;
    }
    auto conn = Connection::open(file, OpenMode::ReadWriteCreate);
    if (!conn || !conn->exec(orbel::tools::many_blocks_sql(blocks / kBlocksPerDocument,
                                                           kBlocksPerDocument))) {
      return path;
    }
    path = file;
    return path;
  }

 private:
  orbel::testing::TempDir dir_{"orbel-db-check-bench"};
  std::map<long, std::string> paths_;
};

Databases& databases() {
  static Databases all;
  return all;
}

void open_or_skip(benchmark::State& state, std::optional<Connection>& conn) {
  const std::string& path = databases().with_blocks(state.range(0));
  if (path.empty()) {
    state.SkipWithError("cannot build the database");
    return;
  }
  auto opened = Connection::open(path, OpenMode::ReadOnly);
  if (!opened) {
    state.SkipWithError("cannot open the database");
    return;
  }
  conn.emplace(std::move(*opened));
}

void BM_OrbelDbCheck(benchmark::State& state) {
  std::optional<Connection> conn;
  open_or_skip(state, conn);
  if (!conn) return;
  for (auto _ : state) {
    auto problems = orbel::tools::check_workspace_database(*conn);
    if (!problems || !problems->empty()) {
      state.SkipWithError("the check failed or found a problem");
      return;
    }
  }
  state.counters["blocks"] = static_cast<double>(state.range(0));
}

void BM_IntegrityCheck(benchmark::State& state) {
  std::optional<Connection> conn;
  open_or_skip(state, conn);
  if (!conn) return;
  for (auto _ : state) {
    auto lines = conn->query_all("PRAGMA integrity_check", {},
                                 [](const orbel::storage::Row& row) { return row.column_text(0); });
    if (!lines || lines->size() != 1 || (*lines)[0] != "ok") {
      state.SkipWithError("integrity_check failed");
      return;
    }
  }
  state.counters["blocks"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_OrbelDbCheck)->Arg(10'000)->Arg(100'000)->Arg(400'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntegrityCheck)->Arg(10'000)->Arg(100'000)->Arg(400'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
