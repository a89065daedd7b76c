// The editor's block edits, each beside the floor that the stored form sets for it: update_block
// (sent on every keystroke), insert_block, delete_block and move_block on documents of 1k, 5k,
// 20k and 80k paragraphs in a workspace file, through the command dispatcher and from a client
// over the IPC socket.
//
// The floor of an edit is what the stored form makes every edit write whatever it changes: one
// UPDATE of the updated_at of all the document's block rows ("Floor/restamp"), in the same file;
// and, since the answer is the whole document, writing the document's JSON ("Floor/json").
// "Floor/stored_form" adds what the index's form adds to the restamp: every index row of the
// document carries the document's updated_at, so the document row's new updated_at restamps
// them all (one trigger statement). Each
// benchmark reports the median and 90th percentile of single calls ("median_us", "p90_us").
//
// Also measured alone: loading the document (from the file, or as kept after a read) and
// committing one replace_block change set.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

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
#include "editor/block_commands.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/memory.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/workspace/repository.hpp"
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
    if (!storage::insert_document_row(conn, document, false)) std::abort();
    if (!storage::write_document_blocks(conn, document, kBenchClock)) std::abort();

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

void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p90_us"] = micros[micros.size() * 9 / 10];
}

double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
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

  // Sends `command` with `args`; answers whether it succeeded and adds the call's time.
  bool send(const std::string& command, core::JsonObject args, std::vector<double>& micros) {
    if (curl_) return send_over_socket(command, std::move(args), micros);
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
    const auto start = std::chrono::steady_clock::now();
    orbel::desktop::app::dispatch_invoke(call);
    micros.push_back(micros_since(start));
    return ok;
  }
  std::size_t answer_bytes() const { return curl_ ? answer_.size() : answer_bytes_; }
  const std::string& error() const { return curl_ ? answer_ : error_; }

 private:
  bool send_over_socket(const std::string& command, core::JsonObject args,
                        std::vector<double>& micros) {
    const std::string url = "http://localhost/ipc/" + command;
    const std::string body = core::to_json_string(core::JsonValue(std::move(args)));
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    answer_.clear();
    const auto start = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(curl_);
    micros.push_back(micros_since(start));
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
  std::vector<double> micros;
  std::vector<double> untimed;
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
                         micros)) {
          return fail("update_block failed");
        }
        break;
      }
      case EditCommand::Insert:
      case EditCommand::Delete: {
        // Insert after the middle block, then delete the new one: one of the two is timed.
        std::vector<double>& insert_times = command == EditCommand::Insert ? micros : untimed;
        std::vector<double>& delete_times = command == EditCommand::Delete ? micros : untimed;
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
                         micros)) {
          return fail("move_block failed");
        }
        break;
      }
    }
  }
  state.counters["answer_bytes"] = static_cast<double>(sender.answer_bytes());
  report(state, micros);
}

// The floor: the statement with which every block write restamps all rows of the document (its
// updated_at), alone in a write transaction: it rewrites every page of the document's blocks.
void BM_FloorRestamp(benchmark::State& state, int blocks) {
  Workspace& workspace = workspace_for(blocks, false);
  auto guard = workspace.state->document_repository.lock();
  auto& conn = (**guard).connection();
  std::vector<double> micros;
  std::int64_t tick = 0;
  for (auto _ : state) {
    const std::string stamp = "2026-01-01T00:00:00." + std::to_string(100000000 + ++tick) + "Z";
    const auto start = std::chrono::steady_clock::now();
    if (!conn.exec("BEGIN IMMEDIATE")) std::abort();
    auto statement =
        conn.prepare_cached("UPDATE blocks SET updated_at = ?1 WHERE document_id = ?2");
    if (!statement || !statement->bind_all({stamp, workspace.document_id}) ||
        !statement->execute()) {
      std::abort();
    }
    if (!conn.exec("COMMIT")) std::abort();
    micros.push_back(micros_since(start));
  }
  // The kept copy no longer matches the rows' stamps; edits after this read the file again.
  report(state, micros);
}

// What the stored form makes every edit write, whatever it changes: the document row's
// updated_at (whose trigger restamps the updated_at of every index row of the document) and the
// updated_at of every block row, in one write transaction.
void BM_FloorStoredForm(benchmark::State& state, int blocks) {
  Workspace& workspace = workspace_for(blocks, false);
  auto guard = workspace.state->document_repository.lock();
  auto& conn = (**guard).connection();
  std::vector<double> micros;
  std::int64_t tick = 0;
  for (auto _ : state) {
    const std::string stamp = "2026-01-02T00:00:00." + std::to_string(100000000 + ++tick) + "Z";
    const auto start = std::chrono::steady_clock::now();
    if (!conn.exec("BEGIN IMMEDIATE")) std::abort();
    if (!conn.execute("UPDATE documents SET updated_at = ?1 WHERE id = ?2",
                      {stamp, workspace.document_id}) ||
        !conn.execute("UPDATE blocks SET updated_at = ?1 WHERE document_id = ?2",
                      {stamp, workspace.document_id})) {
      std::abort();
    }
    if (!conn.exec("COMMIT")) std::abort();
    micros.push_back(micros_since(start));
  }
  report(state, micros);
}

// The other part of the floor: the answer, the whole document as JSON.
void BM_FloorJson(benchmark::State& state, int blocks) {
  Workspace& workspace = workspace_for(blocks, false);
  auto guard = workspace.state->document_repository.lock();
  auto document = storage::require_document((**guard).connection(), workspace.document_id);
  if (!document) std::abort();
  std::vector<double> micros;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string json = core::to_json_string(*document);
    micros.push_back(micros_since(start));
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  report(state, micros);
}

// The parts at 1k blocks: loading the document with its blocks, from the file (argument 0) or
// as the repository keeps it after a read (argument 1: the copy of an edit's first step).
void BM_LoadDocument(benchmark::State& state) {
  Workspace& workspace = workspace_for(1000, false);
  auto guard = workspace.state->document_repository.lock();
  const bool kept = state.range(0) == 1;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto document = kept ? storage::require_document(**guard, workspace.document_id)
                         : storage::require_document((**guard).connection(), workspace.document_id);
    micros.push_back(micros_since(start));
    benchmark::DoNotOptimize(document);
  }
  report(state, micros);
}

// Committing the one replace_block change set over the document as the repository keeps it.
void BM_CommitReplaceBlock(benchmark::State& state) {
  Workspace& workspace = workspace_for(1000, false);
  const auto edits = alternating_edits();
  auto guard = workspace.state->document_repository.lock();
  auto& repository = **guard;
  auto document = storage::require_document(repository, workspace.document_id);
  if (!document) std::abort();
  std::vector<double> micros;
  std::size_t k = 0;
  for (auto _ : state) {
    const Edit& edit = edits[k++ % 2];
    const core::Block* block = core::find_block(*document, workspace.block_id);
    auto content = core::inline_markdown_block_content(core::BlockKind::Paragraph, edit.source);
    core::ChangeSet change;
    change.id = core::new_uuid_v7_string();
    change.workspace_id = document->workspace_id;
    change.document_id = document->id;
    change.device_id = repository.default_device_id();
    change.base_revision = document->revision;
    change.operations.emplace_back(core::ReplaceBlock{block->id, block->content_hash, *content});
    change.created_at = kBenchClock.now();
    const auto start = std::chrono::steady_clock::now();
    auto committed = storage::commit_change_set(repository, change);
    micros.push_back(micros_since(start));
    if (!committed) {
      state.SkipWithError("commit failed");
      break;
    }
    document = std::move(committed->document);
  }
  report(state, micros);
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
