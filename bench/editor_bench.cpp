// The editor's block edits, each beside the floor that the stored form sets for it: update_block
// (sent on every keystroke), insert_block, delete_block and move_block on documents of 1k, 5k,
// 20k and 80k paragraphs in a workspace file, through the command dispatcher and from a client
// over the IPC socket.
//
// The floor of an edit is what the stored form makes it write whatever it changes, in the same
// file: one UPDATE of the updated_at of all the document's block rows ("Floor/restamp");
// "Floor/stored_form" adds the document row's updated_at, whose trigger restamps the updated_at
// of every index row of the document (the floor of update_block); "Floor/renumber_half" adds the
// new position of every row after the middle, in the restamp's own statement, which an insert or
// delete there forces (the floor of insert_block and delete_block), and "Floor/renumber_two" the
// two positions a move of the middle block one down changes (the floor of move_block);
// "Floor/one_text" adds to the stored form the one row whose text update_block changes, whose
// index entries the full-text triggers replace. Since the answer is the whole document, writing
// the document's JSON ("Floor/json") adds to each.
//
// Each benchmark reports the median and 90th percentile of single calls ("median_us", "p90_us"),
// the median CPU time of the calling thread ("cpu_us": without the waits for the disk and for
// other processes, which a shared machine makes noisy; in process only) and the median number of
// pages the call wrote to the write-ahead log ("pages"). Before each timed call the log is
// checkpointed, untimed: a checkpoint costs in proportion to the pages written before it, and
// taken inside whichever call crosses SQLite's threshold it would fall on every second delete
// of the insert-delete pairs below. (At 5k blocks and more every call writes past the threshold
// and checkpoints its own pages, floors and edits alike.)
//
// Also measured alone: loading the document (from the file, or as kept after a read), committing
// one replace_block change set, and committing the change sets of insert, delete and move without
// the command around them ("Part/commit_*").

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/command_table.hpp"
#include "command/app_state.hpp"
#include "editor/block_commands_internal.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/memory.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace {

// The clock the benchmark databases are opened with.
const orbel::core::SystemClock kBenchClock{};

using namespace orbel;
namespace commands = orbel::desktop::commands;

// A workspace file in a fresh temporary directory with one document of `blocks` paragraphs of
// about 80 bytes each.
struct Workspace {
  orbel::testing::TempDir temp{"kez-editor-bench"};
  std::filesystem::path directory = temp.path();
  std::unique_ptr<shell::App> app;
  commands::AppState* state = nullptr;
  std::string document_id;
  std::string block_id;  // the block that is edited, in the middle of the document
  std::size_t middle = 0;  // its index

  std::thread loop;  // the app's event loop, when it serves its IPC socket
  std::string socket;
  std::string token;

  // `serve`: the app also runs with its IPC socket open and the dispatcher as its invoke handler.
  explicit Workspace(int blocks, bool serve) {
    auto repository = storage::open_workspace_database((directory / "workspace.sqlite3").string(),
                                                       false, kBenchClock);
    if (!repository) std::abort();
    core::Document document;
    document.id = core::new_uuid_v7_string();
    document.workspace_id = repository->default_workspace_id();
    document.title = "Bench";
    document.created_at = kBenchClock.now();
    document.updated_at = document.created_at;
    for (int i = 0; i < blocks; ++i) {
      auto content = core::inline_markdown_block_content(
          core::BlockKind::Paragraph,
          "Paragraph " + std::to_string(i) + " with **some** text that is long enough to matter.");
      if (!content) std::abort();
      auto block = core::new_block(std::move(*content));
      if (!block) std::abort();
      document.blocks.push_back(std::move(*block));
    }
    block_id = document.blocks[static_cast<std::size_t>(blocks / 2)].id;
    middle = static_cast<std::size_t>(blocks / 2);
    document_id = document.id;
    auto& conn = repository->connection();
    // One transaction: a commit per block row would make the 80k fill take minutes.
    if (!conn.exec("BEGIN IMMEDIATE")) std::abort();
    if (!storage::insert_document_row(conn, document, false)) std::abort();
    if (!storage::write_document_blocks(conn, document, kBenchClock)) std::abort();
    if (!conn.exec("COMMIT")) std::abort();

    shell::Context context;
    context.identifier = "com.kez.orbel.bench";
    context.product_name = "Kez Orbel";
    context.version = "0.0.0";
    shell::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.visible = false;
    context.windows = {main};
    shell::Builder builder;
    if (serve) {
      for (const char* command : {"update_block", "insert_block", "delete_block", "move_block"}) {
        context.access.allow(command, shell::local_window_grant("main"));
      }
      builder.invoke_handler(orbel::desktop::app::dispatch_invoke);
      shell::IpcSocketOptions ipc;
      ipc.directory = (directory / "run").string();
      builder.ipc_socket(ipc);
    }
    auto built = builder.build(std::move(context));
    if (!built) std::abort();
    app = std::move(*built);
    app->manage<commands::AppState>(
        commands::AppStateParts{std::move(*repository), (directory / "sources").string()});
    state = app->try_state<commands::AppState>();
    if (serve) {
      loop = std::thread([this] { (void)app->run(); });
      app->wait_until_ready();
      socket = *app->ipc_socket_path();
      token = *app->ipc_token("main");
    }
  }
  // The stored hash of the edited block.
  std::string edited_block_hash() { return block_at(middle).second; }

  // Id and hash of the block at `index`, and the document's revision, read from the rows (the
  // kept copy of the document is left as it is).
  std::pair<std::string, std::string> block_at(std::size_t index) {
    auto guard = state->document_repository.lock();
    if (!guard) std::abort();
    auto row = (**guard).connection().query_one(
        "SELECT id || ' ' || content_hash FROM blocks WHERE document_id = ?1 AND position = ?2",
        {document_id, static_cast<std::int64_t>(index)},
        [](const storage::Row& r) { return r.column_text(0); });
    if (!row) std::abort();
    const std::size_t space = row->find(' ');
    return {row->substr(0, space), row->substr(space + 1)};
  }
  // Before a timed call: the log checkpointed, the page counter cleared.
  void settle() {
    auto guard = state->document_repository.lock();
    if (!guard) std::abort();
    settle((**guard).connection());
  }
  static void settle(storage::Connection& conn) {
    if (!conn.exec("PRAGMA wal_checkpoint(PASSIVE)")) std::abort();
    int current = 0;
    int highest = 0;
    sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1);
  }
  // The pages written to the log since the last `settle`.
  double pages_written() {
    auto guard = state->document_repository.lock();
    if (!guard) std::abort();
    return pages_written((**guard).connection());
  }
  static double pages_written(storage::Connection& conn) {
    int current = 0;
    int highest = 0;
    sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0);
    return current;
  }
  std::int64_t revision() {
    auto guard = state->document_repository.lock();
    if (!guard) std::abort();
    auto value = (**guard).connection().query_one(
        "SELECT revision FROM documents WHERE id = ?1", {document_id},
        [](const storage::Row& r) { return r.column_i64(0); });
    if (!value) std::abort();
    return *value;
  }

  ~Workspace() {
    if (loop.joinable()) {
      app->exit(0);
      loop.join();
    }
    app.reset();
  }
};

// Workspaces are made once per size and way in, and shared by the benchmarks that use them: at
// 80k blocks the fill alone takes seconds. Every edit benchmark leaves its document as it found
// it (same blocks in the same order), so they can follow each other on one file.
Workspace& workspace_for(int blocks, bool serve) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Workspace>> made;
  auto& slot = made[{blocks, serve}];
  if (!slot) {
    made.clear();  // one at a time: the app of the last size is stopped first
    auto& fresh = made[{blocks, serve}];
    fresh = std::make_unique<Workspace>(blocks, serve);
    return *fresh;
  }
  return *slot;
}

// Two sources the edited block alternates between, with the hash each leaves behind.
struct Edit {
  std::string source;
  std::string hash;
};
std::vector<Edit> alternating_edits() {
  std::vector<Edit> edits;
  for (std::string source : {"Edited *alpha* text", "Edited **beta** text"}) {
    auto content = core::inline_markdown_block_content(core::BlockKind::Paragraph, source);
    if (!content) std::abort();
    edits.push_back({source, core::block_hash(*content)});
  }
  return edits;
}

double thread_cpu_micros() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The measures of single calls.
struct Samples {
  std::vector<double> wall;  // microseconds
  std::vector<double> cpu;   // microseconds of the calling thread
  std::vector<double> pages;
};

// Times one call from construction to `stop`.
class Timer {
 public:
  Timer() : wall_(std::chrono::steady_clock::now()), cpu_(thread_cpu_micros()) {}
  void stop(Samples& samples, bool with_cpu = true) const {
    samples.wall.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall_)
            .count());
    if (with_cpu) samples.cpu.push_back(thread_cpu_micros() - cpu_);
  }

 private:
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

double median(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void report(benchmark::State& state, Samples& samples) {
  if (samples.wall.empty()) return;
  std::sort(samples.wall.begin(), samples.wall.end());
  state.counters["median_us"] = samples.wall[samples.wall.size() / 2];
  state.counters["p90_us"] = samples.wall[samples.wall.size() * 9 / 10];
  if (!samples.cpu.empty()) state.counters["cpu_us"] = median(samples.cpu);
  if (!samples.pages.empty()) state.counters["pages"] = median(samples.pages);
}

// One way of sending a command: the dispatcher in process, or a client on the IPC socket.
class Sender {
 public:
  explicit Sender(Workspace& workspace) : workspace_(workspace) {
    if (workspace.socket.empty()) return;
    curl_ = curl_easy_init();
    const std::string token_header = "X-Orbel-Window: " + workspace.token;
    headers_ = curl_slist_append(nullptr, token_header.c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_UNIX_SOCKET_PATH, workspace.socket.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer_);
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
          static_cast<std::string*>(out)->append(data, size * n);
          return size * n;
        });
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    if (headers_) curl_slist_free_all(headers_);
    if (curl_) curl_easy_cleanup(curl_);
  }

  // Sends `command` with `args`; answers whether it succeeded and adds the call's measures.
  bool send(const std::string& command, core::JsonObject args, Samples& samples) {
    workspace_.settle();
    const bool ok = send_timed(command, std::move(args), samples);
    samples.pages.push_back(workspace_.pages_written());
    return ok;
  }
  std::size_t answer_bytes() const { return curl_ ? answer_.size() : answer_bytes_; }
  const std::string& error() const { return curl_ ? answer_ : error_; }

 private:
  bool send_timed(const std::string& command, core::JsonObject args, Samples& samples) {
    if (curl_) return send_over_socket(command, std::move(args), samples);
    shell::Invocation call;
    call.request.key = command;
    call.request.window_label = "main";
    call.request.webview_label = "main";
    call.request.payload = shell::JsonArgs{std::string(), core::JsonValue(std::move(args))};
    call.app = workspace_.app.get();
    bool ok = false;
    call.resolver = shell::InvokeResolver(command, [&](shell::InvokeAnswer answer) {
      ok = answer.ok();
      answer_bytes_ = answer.json.size();
      if (!ok) error_ = answer.json;
    });
    const Timer timer;
    orbel::desktop::app::dispatch_invoke(call);
    timer.stop(samples);
    return ok;
  }

  bool send_over_socket(const std::string& command, core::JsonObject args, Samples& samples) {
    const std::string url = "http://localhost/ipc/" + command;
    const std::string body = core::to_json_string(core::JsonValue(std::move(args)));
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    answer_.clear();
    const Timer timer;
    const CURLcode rc = curl_easy_perform(curl_);
    timer.stop(samples, false);  // the work is done on the app's threads
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) answer_ = curl_easy_strerror(rc);
    return rc == CURLE_OK && status == 200;
  }

  Workspace& workspace_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string answer_;
  std::size_t answer_bytes_ = 0;
  std::string error_;
};

core::JsonValue text(const std::string& value) { return core::JsonValue(value); }

enum class EditCommand { Update, Insert, Delete, Move };

// One edit per iteration; what undoes it runs untimed (an insert is deleted again, a delete's
// block re-inserted by an untimed insert, a move moved back), so the document keeps its size.
void BM_Edit(benchmark::State& state, EditCommand command, int blocks, bool serve) {
  Workspace& workspace = workspace_for(blocks, serve);
  Sender sender(workspace);
  const auto edits = alternating_edits();
  Samples timed;
  Samples untimed;
  std::size_t k = 0;
  const std::size_t middle = workspace.middle;
  const auto fail = [&](const char* what) {
    state.SkipWithError((std::string(what) + ": " + sender.error().substr(0, 300)).c_str());
  };
  for (auto _ : state) {
    const std::int64_t revision = workspace.revision();
    const auto [id, hash] = workspace.block_at(middle);
    switch (command) {
      case EditCommand::Update: {
        const Edit& edit = edits[k++ % 2];
        if (!sender.send("update_block",
                         {{"documentId", text(workspace.document_id)},
                          {"blockId", text(id)},
                          {"content", text(edit.source)},
                          {"expectedHash", text(hash)}},
                         timed)) {
          return fail("update_block failed");
        }
        break;
      }
      case EditCommand::Insert:
      case EditCommand::Delete: {
        // Insert after the middle block, then delete the new one: one of the two is timed.
        Samples& insert_times = command == EditCommand::Insert ? timed : untimed;
        Samples& delete_times = command == EditCommand::Delete ? timed : untimed;
        if (!sender.send("insert_block",
                         {{"documentId", text(workspace.document_id)},
                          {"afterBlockId", text(id)},
                          {"expectedAfterHash", text(hash)},
                          {"expectedRevision", core::JsonValue(revision)},
                          {"kind", text("paragraph")}},
                         insert_times)) {
          return fail("insert_block failed");
        }
        const auto [inserted, inserted_hash] = workspace.block_at(middle + 1);
        const std::int64_t after_insert = workspace.revision();
        if (!sender.send("delete_block",
                         {{"documentId", text(workspace.document_id)},
                          {"blockId", text(inserted)},
                          {"expectedHash", text(inserted_hash)},
                          {"expectedRevision", core::JsonValue(after_insert)}},
                         delete_times)) {
          return fail("delete_block failed");
        }
        break;
      }
      case EditCommand::Move: {
        // The middle block one down: each move swaps the two middle blocks again.
        const std::size_t target = middle + 1;
        if (!sender.send("move_block",
                         {{"documentId", text(workspace.document_id)},
                          {"blockId", text(id)},
                          {"expectedHash", text(hash)},
                          {"targetIndex", core::JsonValue(static_cast<std::int64_t>(target))},
                          {"expectedRevision", core::JsonValue(revision)}},
                         timed)) {
          return fail("move_block failed");
        }
        break;
      }
    }
  }
  state.counters["answer_bytes"] = static_cast<double>(sender.answer_bytes());
  report(state, timed);
}

// A floor: `write(conn, stamp)` in a write transaction of its own, `stamp` a new updated_at.
template <class Write>
void measure_floor(benchmark::State& state, Workspace& workspace, std::string_view day,
                   Write write) {
  auto guard = workspace.state->document_repository.lock();
  auto& conn = (**guard).connection();
  Samples samples;
  std::int64_t tick = 0;
  for (auto _ : state) {
    const std::string stamp = fmt::format("2026-01-{}T00:00:00.{}Z", day, 100000000 + ++tick);
    Workspace::settle(conn);
    const Timer timer;
    if (!conn.exec("BEGIN IMMEDIATE")) std::abort();
    write(conn, stamp);
    if (!conn.exec("COMMIT")) std::abort();
    timer.stop(samples);
    samples.pages.push_back(Workspace::pages_written(conn));
  }
  // The kept copy no longer matches the rows' stamps; edits after this read the file again.
  report(state, samples);
}

void restamp_blocks(storage::Connection& conn, const std::string& document_id,
                    const std::string& stamp) {
  if (!conn.execute("UPDATE blocks SET updated_at = ?1 WHERE document_id = ?2",
                    {stamp, document_id})) {
    std::abort();
  }
}

void restamp_document(storage::Connection& conn, const std::string& document_id,
                      const std::string& stamp) {
  if (!conn.execute("UPDATE documents SET updated_at = ?1 WHERE id = ?2", {stamp, document_id})) {
    std::abort();
  }
}

// The statement with which every block write restamps all rows of the document (its updated_at):
// it rewrites every page of the document's blocks.
void BM_FloorRestamp(benchmark::State& state, int blocks) {
  Workspace& workspace = workspace_for(blocks, false);
  measure_floor(state, workspace, "01", [&](storage::Connection& conn, const std::string& stamp) {
    restamp_blocks(conn, workspace.document_id, stamp);
  });
}

// What the stored form makes every edit write, whatever it changes: the document row's
// updated_at (whose trigger restamps the updated_at of every index row of the document) and the
// updated_at of every block row.
void BM_FloorStoredForm(benchmark::State& state, int blocks) {
  Workspace& workspace = workspace_for(blocks, false);
  measure_floor(state, workspace, "02", [&](storage::Connection& conn, const std::string& stamp) {
    restamp_document(conn, workspace.document_id, stamp);
    restamp_blocks(conn, workspace.document_id, stamp);
  });
}

// The stored form with `rows` rows from `first_row` on given new positions in the statement that
// restamps them all: each such row moves in the document's two (document_id, position) indexes.
// The rows go past every stored position and back on alternate iterations (one statement cannot
// move them by one: SQLite checks the unique pair row by row, in an order of its own); the count
// of iterations is even, so the document ends as it began.
void BM_FloorRenumber(benchmark::State& state, int blocks, int first_row, int rows) {
  Workspace& workspace = workspace_for(blocks, false);
  const auto first = static_cast<std::int64_t>(first_row);
  const auto last = first + rows - 1;
  const auto shift = static_cast<std::int64_t>(2 * blocks);
  bool out = false;
  measure_floor(state, workspace, "03", [&](storage::Connection& conn, const std::string& stamp) {
    restamp_document(conn, workspace.document_id, stamp);
    const std::int64_t lo = out ? first + shift : first;
    if (!conn.execute(
            "UPDATE blocks SET updated_at = ?1, position = CASE WHEN position BETWEEN "
            "?3 AND ?4 THEN position + ?5 ELSE position END WHERE document_id = ?2",
            {stamp, workspace.document_id, lo, lo + (last - first), out ? -shift : shift})) {
      std::abort();
    }
    out = !out;
  });
  if (out) std::abort();
}

// The stored form with the text of the middle block changed in a statement of its own, the one
// row update_block changes: the index triggers replace that row's entries in both full-text
// tables, which the full-text engine writes out as new segments at the end of the statement.
// The text alternates, and the count of iterations is even, so the document ends as it began.
void BM_FloorOneText(benchmark::State& state, int blocks) {
  Workspace& workspace = workspace_for(blocks, false);
  std::string original;
  {
    auto guard = workspace.state->document_repository.lock();
    auto text = (**guard).connection().query_one(
        "SELECT content FROM blocks WHERE id = ?1", {workspace.block_id},
        [](const storage::Row& row) { return row.column_text(0); });
    if (!text) std::abort();
    original = std::move(*text);
  }
  const std::string edited = original + " edited";
  bool changed = false;
  measure_floor(state, workspace, "04", [&](storage::Connection& conn, const std::string& stamp) {
    restamp_document(conn, workspace.document_id, stamp);
    restamp_blocks(conn, workspace.document_id, stamp);
    changed = !changed;
    if (!conn.execute("UPDATE blocks SET content = ?1 WHERE id = ?2",
                      {changed ? edited : original, workspace.block_id})) {
      std::abort();
    }
  });
  if (changed) std::abort();
}

// The other part of the floor: the answer, the whole document as JSON.
void BM_FloorJson(benchmark::State& state, int blocks) {
  Workspace& workspace = workspace_for(blocks, false);
  auto guard = workspace.state->document_repository.lock();
  auto document = storage::require_document((**guard).connection(), workspace.document_id);
  if (!document) std::abort();
  Samples samples;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Timer timer;
    std::string json = core::to_json_string(*document);
    timer.stop(samples);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  report(state, samples);
}

// The parts at 1k blocks: loading the document with its blocks, from the file (argument 0) or
// as the repository keeps it after a read (argument 1: the copy of an edit's first step).
void BM_LoadDocument(benchmark::State& state) {
  Workspace& workspace = workspace_for(1000, false);
  auto guard = workspace.state->document_repository.lock();
  const bool kept = state.range(0) == 1;
  Samples samples;
  for (auto _ : state) {
    const Timer timer;
    auto document = kept ? storage::require_document(**guard, workspace.document_id)
                         : storage::require_document((**guard).connection(), workspace.document_id);
    timer.stop(samples);
    benchmark::DoNotOptimize(document);
  }
  report(state, samples);
}

// Committing the one replace_block change set over the document as the repository keeps it.
// A change set of one operation on `document` as the repository keeps it, made as the editor
// commands make theirs.
core::ChangeSet one_operation_change(const core::Document& document,
                                     const storage::DocumentRepository& repository,
                                     core::PatchOperation operation) {
  core::ChangeSet change;
  change.id = core::new_uuid_v7_string();
  change.workspace_id = document.workspace_id;
  change.document_id = document.id;
  change.device_id = repository.default_device_id();
  change.base_revision = document.revision;
  change.operations.push_back(std::move(operation));
  change.created_at = kBenchClock.now();
  return change;
}

void BM_CommitReplaceBlock(benchmark::State& state) {
  Workspace& workspace = workspace_for(1000, false);
  const auto edits = alternating_edits();
  auto guard = workspace.state->document_repository.lock();
  auto& repository = **guard;
  auto document = storage::require_document(repository, workspace.document_id);
  if (!document) std::abort();
  Samples samples;
  std::size_t k = 0;
  for (auto _ : state) {
    const Edit& edit = edits[k++ % 2];
    const core::Block* block = core::find_block(*document, workspace.block_id);
    auto content = core::inline_markdown_block_content(core::BlockKind::Paragraph, edit.source);
    const core::ChangeSet change = one_operation_change(
        *document, repository, core::ReplaceBlock{block->id, block->content_hash, *content});
    Workspace::settle(repository.connection());
    const Timer timer;
    auto committed = storage::commit_change_set_lending(repository, change);
    timer.stop(samples);
    samples.pages.push_back(Workspace::pages_written(repository.connection()));
    if (!committed) {
      state.SkipWithError("commit failed");
      break;
    }
    // Untimed: the benchmark's own copy, and the answer handed back as the editor does.
    document = committed->document;
    storage::give_back_document(repository, std::move(committed->document));
  }
  report(state, samples);
}

// The storage's part of insert_block, delete_block and move_block: committing their change sets
// (as BM_Edit makes them) over the document as the repository keeps it, without the command
// around them (no arguments, no answer).
void BM_Commit(benchmark::State& state, EditCommand command, int blocks) {
  Workspace& workspace = workspace_for(blocks, false);
  auto guard = workspace.state->document_repository.lock();
  auto& repository = **guard;
  auto& conn = repository.connection();
  Samples timed;
  Samples untimed;
  const std::size_t middle = workspace.middle;
  auto document = storage::require_document(repository, workspace.document_id);
  if (!document) std::abort();
  const auto commit = [&](core::PatchOperation operation, Samples& samples) {
    const core::ChangeSet change = one_operation_change(*document, repository, std::move(operation));
    Workspace::settle(conn);
    const Timer timer;
    auto committed = storage::commit_change_set_lending(repository, change);
    timer.stop(samples);
    samples.pages.push_back(Workspace::pages_written(conn));
    if (!committed) return false;
    document = committed->document;
    storage::give_back_document(repository, std::move(committed->document));
    return true;
  };
  for (auto _ : state) {
    const core::Block& at = document->blocks[middle];
    bool ok = true;
    if (command == EditCommand::Move) {
      const core::Block& next = document->blocks[middle + 1];
      ok = commit(core::MoveBlock{at.id, at.content_hash, next.id, next.content_hash}, timed);
    } else {
      auto content = core::inline_markdown_block_content(core::BlockKind::Paragraph, "");
      if (!content) std::abort();
      auto block = core::new_block(std::move(*content));
      if (!block) std::abort();
      ok = commit(core::InsertBlock{at.id, at.content_hash, std::move(*block)},
                  command == EditCommand::Insert ? timed : untimed);
      if (ok) {
        const core::Block& inserted = document->blocks[middle + 1];
        ok = commit(core::DeleteBlock{inserted.id, inserted.content_hash},
                    command == EditCommand::Delete ? timed : untimed);
      }
    }
    if (!ok) {
      state.SkipWithError("commit failed");
      break;
    }
  }
  report(state, timed);
}

void register_all() {
  struct Size {
    int blocks;
    int iterations;
  };
  const Size sizes[] = {{1000, 200}, {5000, 100}, {20000, 30}, {80000, 8}};
  const std::pair<EditCommand, const char*> commands[] = {{EditCommand::Update, "update_block"},
                                                          {EditCommand::Insert, "insert_block"},
                                                          {EditCommand::Delete, "delete_block"},
                                                          {EditCommand::Move, "move_block"}};
  for (bool serve : {false, true}) {
    for (const Size& size : sizes) {
      const std::string suffix = "/" + std::to_string(size.blocks);
      if (!serve) {
        benchmark::RegisterBenchmark(("Floor/restamp" + suffix).c_str(), BM_FloorRestamp,
                                     size.blocks)
            ->Iterations(size.iterations)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Floor/stored_form" + suffix).c_str(), BM_FloorStoredForm,
                                     size.blocks)
            ->Iterations(size.iterations)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Floor/one_text" + suffix).c_str(), BM_FloorOneText,
                                     size.blocks)
            ->Iterations(size.iterations)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Floor/renumber_half" + suffix).c_str(), BM_FloorRenumber,
                                     size.blocks, size.blocks / 2 + 1,
                                     size.blocks - size.blocks / 2 - 1)
            ->Iterations(size.iterations)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Floor/renumber_two" + suffix).c_str(), BM_FloorRenumber,
                                     size.blocks, size.blocks / 2, 2)
            ->Iterations(size.iterations)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Floor/json" + suffix).c_str(), BM_FloorJson, size.blocks)
            ->Iterations(size.iterations)
            ->Unit(benchmark::kMillisecond);
      }
      for (const auto& [command, name] : commands) {
        benchmark::RegisterBenchmark(
            (std::string(serve ? "Socket/" : "InProcess/") + name + suffix).c_str(), BM_Edit,
            command, size.blocks, serve)
            ->Iterations(size.iterations)
            ->Unit(benchmark::kMillisecond);
      }
      for (const auto& [command, name] : commands) {
        if (serve || command == EditCommand::Update) continue;
        benchmark::RegisterBenchmark((std::string("Part/commit_") + name + suffix).c_str(),
                                     BM_Commit, command, size.blocks)
            ->Iterations(size.iterations)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::RegisterBenchmark("Part/LoadDocument/1000", BM_LoadDocument)
      ->Arg(0)
      ->Arg(1)
      ->Iterations(200)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Part/CommitReplaceBlock/1000", BM_CommitReplaceBlock)
      ->Iterations(200)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  // As the application does first thing (main.cpp).
  (void)orbel::core::keep_large_buffers_mapped();
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
