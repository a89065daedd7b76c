// Document Agent run storage beside plain SQLite, in the same run:
// - `read_task_run` of a run whose ledger holds 64 to 512 events (payloads of about 1 KiB) and
//   whose checkpoint carries a 1 MiB payload: the whole stored run is read, decoded, re-encoded
//   and its checkpoint hash checked, as before and after every step of the document loop;
// - 64 checkpoint writes of a 1 MiB payload (`upsert_task_run_checkpoint`: validation, encoding,
//   SHA-256 and the row upsert) beside the reference, the same bytes written 64 times into a
//   SQLite blob column with a prepared statement, each in its own transaction, and the floor of
//   the stored form: the same texts into a text column checked with json_valid.
// Goals: reading linear in the ledger; checkpoint writes within 2x of the blob writes.
// The process tunes its allocator as the application does at start-up (large buffers stay
// mapped), so the figures are the application's.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/agent/run_checkpoint.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/tasks/agent_run_rows.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace {

using namespace orbel;

constexpr std::size_t kCheckpointPayloadBytes = 1 << 20;
constexpr int kCheckpointWrites = 64;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

core::DocumentAgentRunContract contract() {
  core::DocumentAgentRunContract c;
  c.protocol_version = std::string(core::kDocumentLoopV1);
  c.document_write_mode = core::DocumentWriteMode::EditBlocks;
  c.run_id = "run-1";
  c.task_id = "t1";
  c.attempt = 1;
  c.scope_hash = std::string(64, 'a');
  c.target = {"d1", 1};
  c.available_tools = {"read_block", "finish"};
  c.budget = core::kDocumentAgentHardLimits;
  c.runtime_version = 1;
  return c;
}

core::JsonValue checkpoint_payload(char fill) {
  return core::JsonValue(
      core::JsonObject{{"draft", std::string(kCheckpointPayloadBytes, fill)}, {"version", 1}});
}

struct RunStore {
  std::unique_ptr<core::FakeClock> clock;
  std::unique_ptr<storage::DocumentRepository> repository;
  core::AgentRun run;
  storage::Connection& conn() { return repository->connection(); }
};

// A workspace with one task and its run, the run's ledger holding `events` events.
std::unique_ptr<RunStore> make_store(int events) {
  auto store = std::make_unique<RunStore>();
  store->clock = std::make_unique<core::FakeClock>(*core::Timestamp::from_unix(1'740'787'200, 0));
  auto opened = storage::open_memory_database(*store->clock);
  check(opened.has_value(), "open");
  store->repository = std::make_unique<storage::DocumentRepository>(std::move(*opened));
  auto& conn = store->conn();
  check(conn.execute("INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, "
                     "entry_point, status, attempt, created_at, updated_at, execution_mode) "
                     "VALUES ('t1', ?1, '{}', ?2, 'document', 'running', 1, 'c', 'u', "
                     "'document-loop-v1')",
                     {store->repository->default_workspace_id(), std::string(64, 'a')})
            .has_value(),
        "task");
  auto run = core::new_agent_run(contract(), store->clock->now());
  check(run.has_value(), "run");
  store->run = *run;
  check(storage::insert_task_run(conn, store->run).has_value(), "insert run");
  const core::JsonValue event_payload(core::JsonObject{{"note", std::string(1000, 'e')}});
  for (int s = 0; s < events; ++s) {
    auto event = storage::new_agent_run_record(
        "run-1", s,
        s == 0 ? storage::AgentRunEventType::RunCreated
               : storage::AgentRunEventType::CheckpointUpdated,
        s == 0 ? core::JsonValue(nullptr) : event_payload, store->clock->now());
    check(event.has_value() && storage::append_task_run_event(conn, *event).has_value(), "event");
  }
  auto cp = core::new_run_checkpoint(store->run, events - 1, checkpoint_payload('c'));
  check(cp.has_value() && storage::upsert_task_run_checkpoint(conn, *cp).has_value(), "checkpoint");
  return store;
}

void BM_ReadTaskRun(benchmark::State& state) {
  auto store = make_store(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto read = storage::read_task_run(store->conn(), "run-1");
    check(read.has_value(), "read");
    benchmark::DoNotOptimize(read);
  }
  state.counters["events"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ReadTaskRun)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_CheckpointWrites(benchmark::State& state) {
  auto store = make_store(1);
  std::vector<core::AgentRunCheckpoint> checkpoints;
  for (int i = 0; i < kCheckpointWrites; ++i) {
    auto cp = core::new_run_checkpoint(store->run, 0,
                                       checkpoint_payload(static_cast<char>('a' + i % 26)));
    check(cp.has_value(), "checkpoint");
    checkpoints.push_back(std::move(*cp));
  }
  for (auto _ : state) {
    for (const core::AgentRunCheckpoint& cp : checkpoints) {
      auto done = storage::run_write_transaction(store->conn(), [&](storage::Connection& conn) {
        return storage::upsert_task_run_checkpoint(conn, cp);
      });
      check(done.has_value(), "upsert");
    }
  }
  state.SetBytesProcessed(state.iterations() * kCheckpointWrites *
                          static_cast<std::int64_t>(kCheckpointPayloadBytes));
}
BENCHMARK(BM_CheckpointWrites)->Unit(benchmark::kMillisecond);

// The floor: the same texts as blobs, with no validation, encoding or hashing.
void BM_BlobWritesReference(benchmark::State& state) {
  auto store = make_store(1);
  auto& conn = store->conn();
  check(
      conn.exec("CREATE TABLE blobs (id TEXT PRIMARY KEY, body BLOB NOT NULL) STRICT").has_value(),
      "table");
  std::vector<std::vector<std::uint8_t>> bodies;
  for (int i = 0; i < kCheckpointWrites; ++i) {
    auto cp = core::new_run_checkpoint(store->run, 0,
                                       checkpoint_payload(static_cast<char>('a' + i % 26)));
    check(cp.has_value(), "checkpoint");
    const std::string text = core::write_run_checkpoint(*cp);
    bodies.emplace_back(text.begin(), text.end());
  }
  for (auto _ : state) {
    for (const auto& body : bodies) {
      auto done = storage::run_write_transaction(conn, [&](storage::Connection& c) {
        return c.execute(
            "INSERT INTO blobs (id, body) VALUES ('run-1', ?1) ON CONFLICT(id) DO UPDATE SET "
            "body = excluded.body",
            {storage::Blob{body}});
      });
      check(done.has_value(), "blob");
    }
  }
  state.SetBytesProcessed(state.iterations() * kCheckpointWrites *
                          static_cast<std::int64_t>(kCheckpointPayloadBytes));
}
BENCHMARK(BM_BlobWritesReference)->Unit(benchmark::kMillisecond);

// The floor the stored form sets: the same texts into a text column that, like the checkpoint
// column, SQLite checks with json_valid on every write.
void BM_JsonTextWritesFloor(benchmark::State& state) {
  auto store = make_store(1);
  auto& conn = store->conn();
  check(conn.exec("CREATE TABLE texts (id TEXT PRIMARY KEY, body TEXT NOT NULL CHECK "
                  "(json_valid(body))) STRICT")
            .has_value(),
        "table");
  std::vector<std::string> bodies;
  for (int i = 0; i < kCheckpointWrites; ++i) {
    auto cp = core::new_run_checkpoint(store->run, 0,
                                       checkpoint_payload(static_cast<char>('a' + i % 26)));
    check(cp.has_value(), "checkpoint");
    bodies.push_back(core::write_run_checkpoint(*cp));
  }
  for (auto _ : state) {
    for (const std::string& body : bodies) {
      auto done = storage::run_write_transaction(conn, [&](storage::Connection& c) {
        return c.execute(
            "INSERT INTO texts (id, body) VALUES ('run-1', ?1) ON CONFLICT(id) DO UPDATE SET "
            "body = excluded.body",
            {body});
      });
      check(done.has_value(), "text");
    }
  }
  state.SetBytesProcessed(state.iterations() * kCheckpointWrites *
                          static_cast<std::int64_t>(kCheckpointPayloadBytes));
}
BENCHMARK(BM_JsonTextWritesFloor)->Unit(benchmark::kMillisecond);

}  // namespace
