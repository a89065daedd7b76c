// Task storage reads beside the floor of the same reads in plain SQLite, in the same run:
// - a page of `list_task_ids` (the 20 tasks of one document, each read as its full detail) and
//   one `get_task_detail`, in workspaces of 1,000 and 10,000 tasks of 20 messages each;
// - the reference: the same rows (task row, messages, and the empty proposal, source, citation,
//   request and route lookups) fetched with prepared statements and no decoding or checks.
// Goals: a page under 20 ms, one detail under 5 ms, both independent of the table's size.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/tasks/task_messages.hpp"
#include "orbel/storage/tasks/task_records.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace {

using namespace orbel;

// It is also the divisor that turns a task count into documents: 1,000 tasks give 50 documents and
// 10,000 give 500. A count that is not a multiple of 20 is rounded down to whole documents.
constexpr int kTasksPerDocument = 20;
constexpr int kMessagesPerTask = 20;

// Members are destroyed in reverse order, so the repository goes before the clock its database was
// opened with. Both sit behind pointers, so their addresses stay the same when the struct is moved
// into the cache.
struct Workspace {
  std::unique_ptr<core::FakeClock> clock;
  std::unique_ptr<storage::DocumentRepository> repository;
  std::string probe_document;
  std::string probe_task;
};

// Block ids derive from the document id ("doc-3-0" to "doc-3-2"), which keeps them distinct across
// documents and the same in every run.
core::Document make_document(const std::string& workspace, const std::string& id,
                             core::Timestamp at) {
  core::Document d;
  d.id = id;
  d.workspace_id = workspace;
  d.title = "Notes " + id;
  d.created_at = d.updated_at = at;
  for (int i = 0; i < 3; ++i) {
    core::BlockContent content;
    content.content = "paragraph " + std::to_string(i) + " of " + id;
    d.blocks.push_back(*core::new_block_with_id(id + "-" + std::to_string(i), content));
  }
  return d;
}

// `d` must hold at least one block, since the write scope takes the first one.
core::TaskRecord make_task(const std::string& workspace, const core::Document& d,
                           const std::string& id, core::Timestamp at) {
  core::TaskRecord task;
  task.task_id = id;
  task.workspace_id = workspace;
  task.primary_document_id = d.id;
  core::TaskScope& scope = task.scope;
  scope.task_id = id;
  scope.instruction = "tidy the notes";
  scope.read_scope.note_ids = {d.id};
  // The read scope covers the whole document, pinning each block by version and content hash,
  // while the write scope below names just the first block. With three blocks per document, every
  // stored scope carries three frozen entries.
  for (const core::Block& b : d.blocks) {
    scope.read_scope.block_ids.push_back(b.id);
    scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
  }
  scope.read_scope.frozen_documents = {{d.id, d.revision}};
  scope.read_scope.frozen_at = at;
  scope.write_scope.note_ids = {d.id};
  scope.write_scope.block_ids = {d.blocks[0].id};
  // The hash comes last because it covers the scope as filled in above; a scope field changed
  // after this line would no longer agree with the stored hash.
  task.scope_hash = core::task_scope_hash(scope);
  task.created_at = task.updated_at = at;
  return task;
}

// `tasks` tasks over tasks / 20 documents, each with 20 messages, written in one transaction.
Workspace& workspace_of(int tasks) {
  // Keyed by task count, so the four benchmarks share one workspace per size and the costly fill
  // happens once, before a timed loop starts. Inserting into a std::map leaves references to other
  // entries valid, so a workspace handed out earlier survives the building of the next size.
  static std::map<int, Workspace> cache;
  auto found = cache.find(tasks);
  if (found != cache.end()) return found->second;
  Workspace w;
  w.clock = std::make_unique<core::FakeClock>(*core::Timestamp::from_unix(1'700'000'000, 0));
  w.repository = std::make_unique<storage::DocumentRepository>(
      std::move(*storage::open_memory_database(*w.clock)));
  storage::Connection& conn = w.repository->connection();
  const std::string workspace = w.repository->default_workspace_id();
  // The first failing insert returns its error from the lambda, which ends the filling at once;
  // the result is checked after the call.
  auto written =
      storage::run_write_transaction(conn, [&](storage::Connection& c) -> storage::StorageStatus {
        for (int doc = 0; doc < tasks / kTasksPerDocument; ++doc) {
          const core::Timestamp at = w.clock->now();
          const core::Document d = make_document(workspace, "doc-" + std::to_string(doc), at);
          if (auto row = storage::insert_document_row(c, d, false); !row) return row;
          if (auto blocks = storage::write_document_blocks(c, d, *w.clock); !blocks) return blocks;
          for (int t = 0; t < kTasksPerDocument; ++t) {
            // Moving the clock before each task gives later tasks later times, so a page sorted by
            // `updated_at` has a definite order. The messages of one task share its time and are
            // told apart by their sequence number.
            w.clock->advance(1'000);
            const std::string id = "task-" + std::to_string(doc) + "-" + std::to_string(t);
            const core::TaskRecord task = make_task(workspace, d, id, w.clock->now());
            if (auto row = storage::insert_task_row(c, task); !row) return row;
            for (int m = 0; m < kMessagesPerTask; ++m) {
              // Even turns are the user's and odd ones the assistant's, ten of each per task.
              const auto role =
                  m % 2 == 0 ? core::TaskMessageRole::User : core::TaskMessageRole::Assistant;
              const std::string content = m == 0
                                              ? task.scope.instruction
                                              : "turn " + std::to_string(m) +
                                                    " of a discussion "
                                                    "about the notes, long enough to be realistic";
              // `m` is both the id suffix and the sequence: the third message of "task-25-7" is
              // "task-25-7-m2" with sequence 2.
              core::TaskMessage message{
                  id + "-m" + std::to_string(m), id, m, role, content, w.clock->now()};
              if (auto stored = storage::insert_task_message(c, message); !stored) return stored;
            }
          }
        }
        return {};
      });
  // Thrown before the cache is touched, so a half-filled workspace is never handed to a benchmark.
  if (!written) throw std::runtime_error(written.error().to_string());
  // The probes lie in the middle of the data: 1,000 / 20 / 2 = 25 gives "doc-25" and "task-25-7",
  // and 10,000 tasks give "doc-250" and "task-250-7". The suffix 7 has to stay below the number of
  // tasks per document.
  const int middle = tasks / kTasksPerDocument / 2;
  w.probe_document = "doc-" + std::to_string(middle);
  w.probe_task = "task-" + std::to_string(middle) + "-7";
  return cache.emplace(tasks, std::move(w)).first->second;
}

void BM_ListTaskPage(benchmark::State& state) {
  Workspace& w = workspace_of(static_cast<int>(state.range(0)));
  const std::string workspace = w.repository->default_workspace_id();
  for (auto _ : state) {
    auto page = storage::list_task_ids(*w.repository, workspace, w.probe_document);
    if (!page || page->size() != kTasksPerDocument) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(page);
  }
}
// Both sizes read the same amount of data, so a gap between their times comes from the size of the
// tables.
BENCHMARK(BM_ListTaskPage)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_TaskDetail(benchmark::State& state) {
  Workspace& w = workspace_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto detail = storage::get_task_detail(*w.repository, w.probe_task);
    if (!detail || detail->messages.size() != kMessagesPerTask) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(detail);
  }
}
BENCHMARK(BM_TaskDetail)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The reference floor: the detail's statements with their rows fetched as text, nothing decoded.
std::size_t raw_detail(storage::Connection& conn, const std::string& task_id) {
  // Each statement takes the task id as its sole parameter, which lets one loop run them all. The
  // task row is read twice, the second time for `document_answer_json`.
  static const char* const kStatements[] = {
      "SELECT task_id, workspace_id, primary_document_id, scope_json, scope_hash, entry_point, "
      "execution_mode, task_purpose, origin_json, status, attempt, current_proposal_id, "
      "pause_reason, last_error, created_at, updated_at, completed_at FROM tasks WHERE task_id = "
      "?1",
      "SELECT message_id, sequence, role, content, created_at FROM task_messages WHERE task_id = "
      "?1 ORDER BY sequence",
      "SELECT proposal_id, proposal_json FROM task_proposals WHERE task_id = ?1 ORDER BY "
      "task_attempt, proposal_id",
      "SELECT source_file_id FROM task_source_files WHERE task_id = ?1 ORDER BY ordinal",
      "SELECT citation_id FROM task_citations WHERE task_id = ?1 ORDER BY created_at, citation_id",
      "SELECT request_id FROM task_scope_requests WHERE task_id = ?1 ORDER BY rowid DESC LIMIT 1",
      "SELECT attempt FROM task_model_routes WHERE task_id = ?1 ORDER BY attempt DESC LIMIT 1",
      "SELECT document_answer_json FROM tasks WHERE task_id = ?1"};
  std::size_t bytes = 0;
  for (const char* sql : kStatements) {
    auto rows = conn.query_all(sql, {task_id}, [](const storage::Row& row) {
      std::size_t n = 0;
      for (int i = 0; i < row.column_count(); ++i) {
        auto text = row.column_optional_text(i);
        // Two checks: the outer one is whether the column could be read, the inner one whether it
        // held a value. A NULL column adds no bytes.
        if (text && *text) n += (*text)->size();
      }
      return std::expected<std::size_t, storage::SqliteError>(n);
    });
    if (rows) {
      for (std::size_t n : *rows) bytes += n;
    }
  }
  // The total gives callers a value that depends on the fetched text, to pass to `DoNotOptimize`.
  return bytes;
}

void BM_ReferenceRawDetail(benchmark::State& state) {
  Workspace& w = workspace_of(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(raw_detail(w.repository->connection(), w.probe_task));
}
BENCHMARK(BM_ReferenceRawDetail)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_ReferenceRawPage(benchmark::State& state) {
  Workspace& w = workspace_of(static_cast<int>(state.range(0)));
  storage::Connection& conn = w.repository->connection();
  const std::string workspace = w.repository->default_workspace_id();
  for (auto _ : state) {
    // The ids come first, newest task first with ties broken by id, then each is read in full. For
    // a page of 20 tasks that makes 1 + 20 * 8 = 161 queries per iteration.
    auto ids = conn.query_all(
        "SELECT task_id FROM tasks WHERE workspace_id = ?1 AND primary_document_id = ?2 ORDER BY "
        "updated_at DESC, task_id",
        {workspace, w.probe_document}, [](const storage::Row& row) { return row.column_text(0); });
    std::size_t bytes = 0;
    if (ids) {
      for (const std::string& id : *ids) bytes += raw_detail(conn, id);
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReferenceRawPage)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to `main`, so it has to stand outside the unnamed namespace to be the program's entry
// point.
BENCHMARK_MAIN();
