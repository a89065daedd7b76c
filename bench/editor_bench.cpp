// The editor's hot path: update_block (sent on every keystroke) through the command dispatcher
// on a 1,000-block document in a workspace file, and its parts measured alone: loading the
// document, committing the one-operation change set, and writing the answer's JSON.
//
// update_block is also measured from a client over the IPC socket. Each benchmark reports the
// median latency of one call ("median_us") besides the mean.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command/app_state.hpp"
#include "app/command_table.hpp"
#include "editor/block_commands.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/base/ids.hpp"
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

constexpr int kBlocks = 1000;

// A workspace file in a fresh temporary directory with one document of kBlocks paragraphs of
// about 80 bytes each.
struct Workspace {
  orbel::testing::TempDir temp{"kez-editor-bench"};
  std::filesystem::path directory = temp.path();
  std::unique_ptr<shell::App> app;
  commands::AppState* state = nullptr;
  std::string document_id;
  std::string block_id;  // the block that is edited, in the middle of the document

  std::thread loop;  // the app's event loop, when it serves its IPC socket
  std::string socket;
  std::string token;

  // `serve`: the app also runs with its IPC socket open and the dispatcher as its invoke handler.
  explicit Workspace(bool serve = false) {
    auto repository = storage::open_workspace_database((directory / "workspace.sqlite3").string(),
                                                       false, kBenchClock);
    if (!repository) std::abort();
    core::Document document;
    document.id = core::new_uuid_v7_string();
    document.workspace_id = repository->default_workspace_id();
    document.title = "Bench";
    document.created_at = kBenchClock.now();
    document.updated_at = document.created_at;
    for (int i = 0; i < kBlocks; ++i) {
      auto content = core::inline_markdown_block_content(
          core::BlockKind::Paragraph,
          "Paragraph " + std::to_string(i) + " with **some** text that is long enough to matter.");
      if (!content) std::abort();
      auto block = core::new_block(std::move(*content));
      if (!block) std::abort();
      document.blocks.push_back(std::move(*block));
    }
    block_id = document.blocks[kBlocks / 2].id;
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
      context.access.allow("update_block", shell::local_window_grant("main"));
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
  std::string edited_block_hash() {
    auto guard = state->document_repository.lock();
    if (!guard) std::abort();
    auto document = storage::require_document(**guard, document_id);
    if (!document) std::abort();
    return core::find_block(*document, block_id)->content_hash;
  }

  ~Workspace() {
    if (loop.joinable()) {
      app->exit(0);
      loop.join();
    }
    app.reset();
  }
};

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

void report_median(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::nth_element(micros.begin(), micros.begin() + static_cast<long>(micros.size() / 2),
                   micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
}

void BM_UpdateBlockThroughDispatcher(benchmark::State& state) {
  Workspace workspace;
  const auto edits = alternating_edits();
  std::string expected_hash = workspace.edited_block_hash();
  std::vector<double> micros;
  std::size_t answer_bytes = 0;
  std::size_t k = 0;
  for (auto _ : state) {
    const Edit& edit = edits[k++ % 2];
    shell::Invocation call;
    call.request.key = "update_block";
    call.request.window_label = "main";
    call.request.webview_label = "main";
    core::JsonObject args{{"documentId", core::JsonValue(workspace.document_id)},
                          {"blockId", core::JsonValue(workspace.block_id)},
                          {"content", core::JsonValue(edit.source)},
                          {"expectedHash", core::JsonValue(expected_hash)}};
    call.request.payload = shell::JsonArgs{std::string(), core::JsonValue(std::move(args))};
    call.app = workspace.app.get();
    bool ok = false;
    call.resolver = shell::InvokeResolver("update_block", [&](shell::InvokeAnswer answer) {
      ok = answer.ok();
      answer_bytes = answer.json.size();
    });
    const auto start = std::chrono::steady_clock::now();
    orbel::desktop::app::dispatch_invoke(call);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                               start)
                         .count());
    if (!ok) {
      state.SkipWithError("update_block failed");
      break;
    }
    expected_hash = edit.hash;
  }
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
  report_median(state, micros);
}
BENCHMARK(BM_UpdateBlockThroughDispatcher)->Unit(benchmark::kMillisecond)->Iterations(300);

// The same edits from a client over the IPC socket (HTTP on a kept-alive connection), as the
// front end sends them.
void BM_UpdateBlockOverSocket(benchmark::State& state) {
  Workspace workspace(true);
  const auto edits = alternating_edits();
  std::string expected_hash = workspace.edited_block_hash();
  CURL* curl = curl_easy_init();
  const std::string token_header = "X-Orbel-Window: " + workspace.token;
  curl_slist* headers = curl_slist_append(nullptr, token_header.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, workspace.socket.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, "http://localhost/ipc/update_block");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  std::vector<double> micros;
  std::size_t k = 0;
  for (auto _ : state) {
    const Edit& edit = edits[k++ % 2];
    core::JsonObject args{{"documentId", core::JsonValue(workspace.document_id)},
                          {"blockId", core::JsonValue(workspace.block_id)},
                          {"content", core::JsonValue(edit.source)},
                          {"expectedHash", core::JsonValue(expected_hash)}};
    const std::string body = core::to_json_string(core::JsonValue(std::move(args)));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    answer.clear();
    const auto start = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(curl);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                               start)
                         .count());
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      state.SkipWithError(rc != CURLE_OK ? curl_easy_strerror(rc) : answer.c_str());
      break;
    }
    expected_hash = edit.hash;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
  report_median(state, micros);
}
BENCHMARK(BM_UpdateBlockOverSocket)->Unit(benchmark::kMillisecond)->Iterations(300);

// The parts: loading the document with its blocks, from the file (argument 0) or as the
// repository keeps it after a read (argument 1: the copy of an edit's first step).
void BM_LoadDocument(benchmark::State& state) {
  Workspace workspace;
  auto guard = workspace.state->document_repository.lock();
  const bool kept = state.range(0) == 1;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto document = kept ? storage::require_document(**guard, workspace.document_id)
                         : storage::require_document((**guard).connection(), workspace.document_id);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                               start)
                         .count());
    benchmark::DoNotOptimize(document);
  }
  report_median(state, micros);
}
BENCHMARK(BM_LoadDocument)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(300);

// Committing the one replace_block change set over the document as the repository keeps it.
void BM_CommitReplaceBlock(benchmark::State& state) {
  Workspace workspace;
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
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                               start)
                         .count());
    if (!committed) {
      state.SkipWithError("commit failed");
      break;
    }
    document = std::move(committed->document);
  }
  report_median(state, micros);
}
BENCHMARK(BM_CommitReplaceBlock)->Unit(benchmark::kMillisecond)->Iterations(300);

// The statement with which every block write restamps all rows of the document (its
// updated_at), alone in a write transaction: it rewrites every page of the document's blocks.
void BM_RestampAllBlocks(benchmark::State& state) {
  Workspace workspace;
  auto guard = workspace.state->document_repository.lock();
  auto& conn = (**guard).connection();
  std::vector<double> micros;
  std::int64_t tick = 0;
  for (auto _ : state) {
    const std::string stamp = "2026-01-01T00:00:00." + std::to_string(100000000 + ++tick) + "Z";
    const auto start = std::chrono::steady_clock::now();
    if (!conn.exec("BEGIN IMMEDIATE")) std::abort();
    auto statement = conn.prepare_cached("UPDATE blocks SET updated_at = ?1 WHERE document_id = ?2");
    if (!statement || !statement->bind_all({stamp, workspace.document_id}) || !statement->execute()) {
      std::abort();
    }
    if (!conn.exec("COMMIT")) std::abort();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                               start)
                         .count());
  }
  report_median(state, micros);
}
BENCHMARK(BM_RestampAllBlocks)->Unit(benchmark::kMillisecond)->Iterations(300);

// Writing the answer: the whole document as JSON.
void BM_WriteDocumentJson(benchmark::State& state) {
  Workspace workspace;
  auto guard = workspace.state->document_repository.lock();
  auto document = storage::require_document(**guard, workspace.document_id);
  if (!document) std::abort();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string json = core::to_json_string(*document);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                               start)
                         .count());
    benchmark::DoNotOptimize(json);
  }
  report_median(state, micros);
}
BENCHMARK(BM_WriteDocumentJson)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
