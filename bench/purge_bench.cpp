// Permanent deletion of deleted documents, each with 100 change sets, in one batch: 100 and
// 1,000 documents on a workspace database file. The time per document should stay flat as the
// batch and the history grow (every statement of a document's purge goes by index, the foreign
// key checks of each deleted change set included).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/storage/documents/purges.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"

#include "support/bench_checks.hpp"

namespace {

using orbel::bench::fail;

namespace storage = orbel::storage;

const orbel::core::SystemClock kBenchClock{};

// Serves both as the number of change rows per document and as each document's revision, so the
// stored history ends exactly at the revision the document claims.
constexpr int kChangeSetsPerDocument = 100;

// Callers carry on as if the statement had succeeded, so this relies on `fail` not returning.
void exec(storage::Connection& conn, std::string_view sql,
          std::initializer_list<storage::Param> params = {}) {
  if (auto done = conn.execute(sql, params); !done) fail(done.error().to_string());
}

// `count` deleted documents of one block and 100 change sets each, the ids of the documents.
std::vector<std::string> add_deleted_documents(storage::DocumentRepository& repo,
                                               std::int64_t count) {
  storage::Connection& conn = repo.connection();
  const std::string now = "2025-01-01T00:00:00.000000000Z";
  // One transaction around all three fills, so they share a single commit instead of paying for
  // one each.
  exec(conn, "BEGIN IMMEDIATE");
  // The counter runs from 0 to count - 1: a count of 100 gives purge-000000 to purge-000099. The
  // first row comes before the limit is tested, so a count of 0 would still insert one document.
  exec(conn,
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) "
       "INSERT INTO documents (id, workspace_id, title, revision, status_json, is_inbox, "
       "sync_status, created_at, updated_at) "
       "SELECT printf('purge-%06d', i), ?1, 'Gone ' || i, ?3, '\"deleted\"', 0, 'local', ?4, ?4 "
       "FROM n",
       {repo.default_workspace_id(), count, kChangeSetsPerDocument, now});
  exec(conn,
       "INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
       "content_hash, version, created_at, updated_at) "
       "SELECT id || '-b0', id, 0, '\"paragraph\"', 'text of ' || id, '{}', "
       "printf('%.64d', 0), 1, ?1, ?1 FROM documents WHERE id LIKE 'purge-%'",
       {now});
  // Pairs every purge document with every counter value, so 1,000 documents get 100,000 rows. Each
  // row steps the revision by one, from 0 to 1 up to 99 to 100, and its id extends the document's,
  // as in purge-000007-c42.
  exec(conn,
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) "
       "INSERT INTO changesets (change_id, workspace_id, document_id, device_id, base_revision, "
       "applied_revision, actor, operations_json, inverse_operations_json, payload_json, "
       "created_at, applied_at, sync_status) "
       "SELECT d.id || '-c' || n.i, d.workspace_id, d.id, ?1, n.i, n.i + 1, 'human', '[]', '[]', "
       "'{}', ?3, ?3, 'synced' FROM documents d, n WHERE d.id LIKE 'purge-%'",
       {repo.default_device_id(), kChangeSetsPerDocument, now});
  exec(conn, "COMMIT");
  std::vector<std::string> ids;
  // Rebuilds the ids instead of querying them, so this format must stay the same as the printf in
  // the documents insert.
  for (std::int64_t i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "purge-%06lld", static_cast<long long>(i));
    ids.emplace_back(id);
  }
  return ids;
}

void BM_PurgeBatch(benchmark::State& state) {
  const std::int64_t documents = state.range(0);
  std::optional<orbel::testing::TempDir> dir;
  for (auto _ : state) {
    // A purge uses up its documents, so each iteration needs a newly filled database, built off
    // the clock.
    state.PauseTiming();
    dir.reset();
    dir.emplace("orbel-purge-bench");
    auto opened =
        storage::open_workspace_database(dir->path() + "/workspace.sqlite3", false, kBenchClock);
    if (!opened) fail(opened.error().to_string());
    const std::vector<std::string> ids = add_deleted_documents(*opened, documents);
    state.ResumeTiming();
    auto purged = storage::purge_document_batch(*opened, ids);
    if (!purged) fail(purged.error().to_string());
    benchmark::DoNotOptimize(purged);
    state.PauseTiming();
    // Left to the end of the loop body, the close would run after timing resumes and count towards
    // the purge.
    opened = std::unexpected(storage::StorageError{});  // closes the database in the pause
    state.ResumeTiming();
  }
  state.counters["documents"] = static_cast<double>(documents);
  // The inverted rate is time per document: 3 iterations of 1,000 documents in 0.6 s give 0.0002
  // s, or 200 us.
  state.counters["us_per_document"] = benchmark::Counter(
      static_cast<double>(documents) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}


}  // namespace

// The fixed count also bounds the untimed fills, since each iteration repeats one.
BENCHMARK(BM_PurgeBatch)->Arg(100)->Arg(200)->Arg(1'000)->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
