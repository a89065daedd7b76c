// The push side of sync on a workspace database file (WAL, as the application opens it), each
// beside its floor:
//
// - Staging 10,000 local change sets of 1,000 documents into the outbox and listing the due
//   entries (ten calls of the largest limit, 1,000, as a long-offline device catches up) beside
//   a bare INSERT of the same 10,000 outbox rows in one transaction.
// - `has_pending_sync_work`, which every device asks every two seconds, with 200,000 synced
//   change sets and 0 or 10 local ones, beside one indexed EXISTS probe of the local change sets.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sync/outbox.hpp"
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

void exec(Connection& conn, std::string_view sql) { must(conn.exec(sql)); }

// A workspace of `documents` synced documents with `per_document` change sets each, written
// straight into the tables (the committing path is measured elsewhere); `local` of the change
// sets, spread over the documents, are still to be pushed.
class SyncDatabase {
 public:
  SyncDatabase(std::size_t documents, std::size_t per_document, std::size_t local)
      : repo_(must(orbel::storage::open_workspace_database(dir_ / "workspace.sqlite3", false,
                                                           kBenchClock))) {
    Connection& conn = repo_.connection();
    exec(conn, "BEGIN IMMEDIATE");
    std::vector<std::string> ids;
    for (std::size_t d = 0; d < documents; ++d) {
      orbel::core::Document document;
      document.id = orbel::core::new_uuid_v7_string();
      document.workspace_id = repo_.default_workspace_id();
      document.title = "Notes " + std::to_string(d);
      document.revision = static_cast<std::int64_t>(per_document);
      document.created_at = kBenchClock.now();
      document.updated_at = document.created_at;
      orbel::core::BlockContent content;
      content.content = "text";
      document.blocks.push_back(*orbel::core::new_block(content));
      must(orbel::storage::insert_document_row(conn, document, false));
      must(orbel::storage::write_document_blocks(conn, document, kBenchClock));
      ids.push_back(document.id);
    }
    auto insert = must(conn.prepare(
        "INSERT INTO changesets (change_id, workspace_id, document_id, device_id, base_revision, "
        "applied_revision, actor, operations_json, inverse_operations_json, payload_json, "
        "created_at, applied_at, sync_status) VALUES (?1, ?2, ?3, ?4, ?5, ?5 + 1, '\"human\"', "
        "'[]', '[]', ?6, ?7, ?7, ?8)"));
    const std::size_t total = documents * per_document;
    const std::size_t every = local == 0 ? total + 1 : total / local;
    std::size_t n = 0;
    for (std::size_t r = 0; r < per_document; ++r) {
      for (std::size_t d = 0; d < documents; ++d, ++n) {
        const std::string id = orbel::core::new_uuid_v7_string();
        const std::string at = "2025-03-01T08:30:00." + std::to_string(100'000'000 + n) + "Z";
        const std::string payload =
            R"({"id":")" + id + R"(","workspaceId":")" + repo_.default_workspace_id() +
            R"(","documentId":")" + ids[d] + R"(","deviceId":")" + repo_.default_device_id() +
            R"(","baseRevision":)" + std::to_string(r) +
            R"(,"actor":"human","operations":[{"operation":"replaceBlock","blockId":"b",)"
            R"("expectedHash":"0000000000000000000000000000000000000000000000000000000000000000",)"
            R"("content":{"kind":"paragraph","content":"edited paragraph )" +
            std::to_string(n) + R"(","properties":{}}}],"createdAt":"2025-03-01T08:30:00Z"})";
        const bool is_local = local > 0 && n % every == 0 && n / every < local;
        must(insert.bind_all({id, repo_.default_workspace_id(), ids[d], repo_.default_device_id(),
                              static_cast<std::int64_t>(r), payload, at,
                              is_local ? "local" : "synced"}));
        must(insert.execute());
        insert.reset();
      }
    }
    exec(conn, "UPDATE documents SET sync_status='synced'");
    exec(conn, "COMMIT");
    exec(conn, "ANALYZE");
  }

  DocumentRepository& repo() { return repo_; }
  Connection& conn() { return repo_.connection(); }

 private:
  orbel::testing::TempDir dir_{"orbel-sync-outbox-bench"};
  DocumentRepository repo_;
};

// Puts the outbox back to empty and every change set back to local.
void reset_outbox(Connection& conn) {
  exec(conn, "BEGIN IMMEDIATE");
  exec(conn, "DELETE FROM sync_outbox");
  exec(conn, "DELETE FROM sync_device_state");
  exec(conn, "UPDATE changesets SET sync_status='local'");
  exec(conn, "COMMIT");
}

void BM_StageTenThousandChangeSets(benchmark::State& state) {
  SyncDatabase db(1'000, 10, 10'000);
  std::size_t due = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_outbox(db.conn());
    state.ResumeTiming();
    for (int call = 0; call < 10; ++call) {
      due = must(orbel::storage::stage_sync_outbox(db.repo(), 1'000)).size();
    }
  }
  if (must(db.conn().query_one("SELECT COUNT(*) FROM sync_outbox", {},
                               [](const Row& row) { return row.column_i64(0); })) != 10'000) {
    fail("staging left other than 10,000 entries");
  }
  state.counters["entries"] = 10'000;
  state.counters["last_listing"] = static_cast<double>(due);
}
BENCHMARK(BM_StageTenThousandChangeSets)->Unit(benchmark::kMillisecond);

// The floor: the same 10,000 rows (ids, workspaces, payloads read beforehand) inserted with one
// prepared statement in one transaction.
void BM_BareOutboxInsert(benchmark::State& state) {
  SyncDatabase db(1'000, 10, 10'000);
  struct Source {
    std::string change_id, workspace_id, payload;
  };
  const std::vector<Source> rows = must(db.conn().query_all(
      "SELECT change_id,workspace_id,payload_json FROM changesets ORDER BY applied_at,change_id",
      {}, [](const Row& row) -> std::expected<Source, orbel::storage::SqliteError> {
        return Source{*row.column_text(0), *row.column_text(1), *row.column_text(2)};
      }));
  const std::string now = orbel::core::format_rfc3339_millis(kBenchClock.now());
  for (auto _ : state) {
    state.PauseTiming();
    reset_outbox(db.conn());
    state.ResumeTiming();
    exec(db.conn(), "BEGIN IMMEDIATE");
    auto insert = must(db.conn().prepare(
        "INSERT INTO sync_outbox(outbox_id,workspace_id,object_kind,object_id,device_sequence,"
        "payload_json,status,created_at,updated_at) "
        "VALUES(?1,?2,'changeset',?3,?4,?5,'pending',?6,?6)"));
    std::int64_t sequence = 1;
    for (const Source& row : rows) {
      must(insert.bind_all({orbel::core::new_uuid_v7_string(), row.workspace_id, row.change_id,
                            sequence++, row.payload, now}));
      must(insert.execute());
      insert.reset();
    }
    exec(db.conn(), "COMMIT");
  }
  state.counters["entries"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_BareOutboxInsert)->Unit(benchmark::kMillisecond);

void BM_HasPendingSyncWork(benchmark::State& state) {
  const auto local = static_cast<std::size_t>(state.range(0));
  SyncDatabase db(1'000, 200, local);
  std::int64_t answered_yes = 0;
  for (auto _ : state) {
    answered_yes += must(orbel::storage::has_pending_sync_work(db.repo())) ? 1 : 0;
  }
  benchmark::DoNotOptimize(answered_yes);
  if (answered_yes != (local > 0 ? static_cast<std::int64_t>(state.iterations()) : 0)) {
    fail("has_pending_sync_work answered wrongly");
  }
  state.counters["local"] = static_cast<double>(local);
}
BENCHMARK(BM_HasPendingSyncWork)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);

// The floor: one EXISTS probe over the partial index of the local change sets.
void BM_OneIndexedExistsProbe(benchmark::State& state) {
  const auto local = static_cast<std::size_t>(state.range(0));
  SyncDatabase db(1'000, 200, local);
  std::int64_t answered_yes = 0;
  for (auto _ : state) {
    answered_yes += must(db.conn().query_one(
                        "SELECT EXISTS(SELECT 1 FROM changesets WHERE sync_status='local')", {},
                        [](const Row& row) { return row.column_bool(0); }))
                        ? 1
                        : 0;
  }
  benchmark::DoNotOptimize(answered_yes);
  if (answered_yes != (local > 0 ? static_cast<std::int64_t>(state.iterations()) : 0)) {
    fail("the probe answered wrongly");
  }
}
BENCHMARK(BM_OneIndexedExistsProbe)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
