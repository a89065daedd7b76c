// The Markdown import commands on real-world Markdown: `import_markdown` (parse, then one
// document with all its blocks stored in a workspace database on disk) of 10 MB and 50 MB, beside
// what it cannot do without: parsing the text alone, and a bare bulk insert of the same document
// and block rows into a file of the same schema in one transaction, in three forms: with no
// full-text trigger (the block table alone), with the full-text index's triggers only (their gram
// statements left out), and with every trigger (the full-text index and the gram index of short
// terms). Goals: the import within 1.5x of (parse + bare insert); the gram index's share (all
// triggers less the full-text ones) at most half again the full-text index's own.
//
// The inputs are whole files of a gathered corpus concatenated in list order up to the size; 50 MB
// goes through the list more than once. Two corpora: READMEs, changelogs and docs of npm packages
// (scripts/gather-markdown-corpus; KEZ_ORBEL_MARKDOWN_CORPUS or --corpus=DIR; inputs "10MB" and
// "50MB"), and the README and Markdown files the machine's packages installed under
// /usr/share/doc (scripts/gather-doc-corpus; KEZ_ORBEL_DOC_CORPUS or --doc-corpus=DIR; input
// "doc-10MB"). Without its folder a corpus's benchmarks skip.
//
// Peak resident size: each import also runs once in a child process of its own (this program,
// started again with --import-rss), and `cmark-gfm` parses and renders the same file in
// another; both report the child's peak RSS (wait4). Goal: ours within 2x of cmark-gfm's.
//
// The import of an opened file (`import_pending_markdown_files`: read, check, parse, store) is
// measured on the 10 MB input with its heap peak.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "command/app_state.hpp"
#include "markdown_import/markdown_import_internal.hpp"
#include "markdown_import/pending_markdown.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/memory.hpp"
#include "orbel/core/document/block_body.hpp"
#include "orbel/core/document/stored_encoding.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "support/heap_peak.hpp"

namespace {

// The clock the benchmark databases are opened with.
const orbel::core::SystemClock kBenchClock{};

using namespace orbel;
using namespace orbel::desktop;

std::string corpus_dir;  // empty: no corpus, the benchmarks of its inputs skip
std::string doc_corpus_dir;  // the same for the README corpus (scripts/gather-doc-corpus)
std::string self_path;   // this program, for the child that measures an import's peak RSS
std::string input_dir;   // the inputs written as files, for cmark-gfm and the child

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Whole corpus files in list order, from the start of the list again when it runs out, until
// `bytes` are reached.
std::string corpus_text(const std::string& dir, std::size_t bytes) {
  std::vector<std::string> names;
  std::ifstream list(dir + "/list.txt");
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) names.push_back(line);
  }
  std::string out;
  if (names.empty()) return out;
  out.reserve(bytes + (1u << 20));
  for (std::size_t i = 0; out.size() < bytes; i = (i + 1) % names.size()) {
    std::string text = read_file(dir + "/files/" + names[i]);
    out += text;
    if (!text.empty() && text.back() != '\n') out += '\n';
    out += '\n';
  }
  return out;
}

struct Input {
  std::string name;  // "10MB", "50MB"; "doc-10MB" from the README corpus
  const std::string* corpus;
  std::size_t bytes;
  std::string text;
  std::string path;
};

std::vector<Input>& inputs() {
  static std::vector<Input> all = {{"10MB", &corpus_dir, 10u << 20, {}, {}},
                                   {"50MB", &corpus_dir, 50u << 20, {}, {}},
                                   {"doc-10MB", &doc_corpus_dir, 10u << 20, {}, {}}};
  return all;
}

const Input& input_named(const std::string& name) {
  for (Input& input : inputs()) {
    if (input.name != name) continue;
    if (input.text.empty()) {
      input.text = corpus_text(*input.corpus, input.bytes);
      input.path = input_dir + "/" + input.name + ".md";
      std::ofstream(input.path, std::ios::binary) << input.text;
    }
    return input;
  }
  std::abort();
}

// A workspace database in a temporary directory, removed at the end.
class Workspace {
 public:
  Workspace() {
    auto repository =
        storage::open_workspace_database(dir_ + "/workspace.sqlite3", false, kBenchClock);
    if (!repository) std::abort();
    state_ = std::make_unique<commands::AppState>(
        commands::AppStateParts{std::move(*repository), dir_ + "/sources"});
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  commands::AppState& state() { return *state_; }
  const std::string& dir() const { return dir_; }
  std::string workspace_id() {
    return state_->document_repository.lock_ignoring_poison()->default_workspace_id();
  }

 private:
  orbel::testing::TempDir temp_{"kez-import-bench"};
  std::string dir_ = temp_.path();
  std::unique_ptr<commands::AppState> state_;
};

bool skip_without_corpus(benchmark::State& state, const std::string& name = "10MB") {
  if (name.starts_with("doc-")) {
    if (!doc_corpus_dir.empty()) return false;
    state.SkipWithError(
        "no README corpus: set KEZ_ORBEL_DOC_CORPUS or pass --doc-corpus=DIR (a folder made by "
        "scripts/gather-doc-corpus)");
    return true;
  }
  if (!corpus_dir.empty()) return false;
  state.SkipWithError(
      "no Markdown corpus: set KEZ_ORBEL_MARKDOWN_CORPUS or pass --corpus=DIR (a folder made "
      "by scripts/gather-markdown-corpus)");
  return true;
}

// The command, in process. Each iteration imports into its own fresh workspace file.
void BM_ImportMarkdown(benchmark::State& state, const std::string& name) {
  if (skip_without_corpus(state, name)) return;
  const Input& input = input_named(name);
  std::size_t blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto workspace = std::make_unique<Workspace>();
    state.ResumeTiming();
    auto document = markdown_import::import_markdown(workspace->state(), "Bench", input.text);
    if (!document) {
      state.SkipWithError("import_markdown failed");
      return;
    }
    blocks = document->blocks.size();
    state.PauseTiming();
    document = {};
    workspace.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.text.size()));
  state.counters["blocks"] = static_cast<double>(blocks);
}

// Parsing alone, as the command does it.
void BM_ParseAlone(benchmark::State& state, const std::string& name) {
  if (skip_without_corpus(state, name)) return;
  const Input& input = input_named(name);
  std::size_t blocks = 0;
  for (auto _ : state) {
    auto parsed = core::parse_markdown_blocks(input.text);
    if (!parsed) {
      state.SkipWithError("parse failed");
      return;
    }
    blocks = parsed->size();
    state.PauseTiming();
    parsed = {};
    state.ResumeTiming();
  }
  state.counters["blocks"] = static_cast<double>(blocks);
}

// The rows of the parsed blocks as the block writer stores them, made before timing.
struct BlockRowTexts {
  std::string id, kind_json, content, properties_json, content_hash;
  std::int64_t version;
  std::optional<std::string> original_markdown, markdown_source, body_json;
};

// The floor's plain INSERT of `rows` block rows: ?1 the document, ?2 the time, ten values a row.
constexpr std::size_t kFloorBatch = 256;
std::string batch_insert_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
      "content_hash, version, original_markdown, markdown_source, body_json, created_at, "
      "updated_at) VALUES ";
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) sql += ", ";
    sql += "(?" + std::to_string(3 + 10 * r) + ", ?1";
    for (std::size_t v = 1; v < 10; ++v) sql += ", ?" + std::to_string(3 + 10 * r + v);
    sql += ", ?2, ?2)";
  }
  return sql;
}

// Which full-text triggers the floor's file keeps.
enum class Index {
  None,   // none: the block table alone
  Parts,  // the full-text index alone, its triggers without the gram statements
  All,    // every trigger the schema has
};

// Re-creates the twelve full-text triggers of `conn` without the statements that write the
// gram table, or drops them.
void keep_index(storage::Connection& conn, Index index) {
  if (index == Index::All) return;
  auto triggers = conn.query_all(
      "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND sql LIKE "
      "'%workspace_search%'",
      {}, [](const storage::Row& row) -> std::expected<std::pair<std::string, std::string>,
                                                       storage::SqliteError> {
        auto name = row.column_text(0);
        auto sql = row.column_text(1);
        if (!name || !sql) return std::unexpected(name ? sql.error() : name.error());
        return std::pair{std::move(*name), std::move(*sql)};
      });
  if (!triggers) std::abort();
  for (const auto& [trigger, sql] : *triggers) {
    if (!conn.exec("DROP TRIGGER " + trigger)) std::abort();
    if (index == Index::None) continue;
    // Statements end with ";" at the end of a line; keep those that do not name the gram table.
    const std::size_t begin = sql.find("BEGIN\n");
    const std::size_t end = sql.rfind("END");
    if (begin == std::string::npos || end == std::string::npos) std::abort();
    std::string kept = sql.substr(0, begin + 6);
    std::string body = sql.substr(begin + 6, end - begin - 6);
    for (std::size_t at = 0; at < body.size();) {
      std::size_t stop = body.find(";\n", at);
      stop = stop == std::string::npos ? body.size() : stop + 2;
      const std::string statement = body.substr(at, stop - at);
      if (statement.find("workspace_search_grams") == std::string::npos) kept += statement;
      at = stop;
    }
    kept += "END";
    if (!conn.exec(kept)) std::abort();
  }
}

// A bare bulk insert of the same rows: the document row and plain INSERTs of the block rows,
// 256 to a statement (ids, texts and hashes made beforehand), in one transaction, into a fresh file of the same
// schema, whose triggers add the same index rows (those `index` keeps).
void BM_BareInsert(benchmark::State& state, const std::string& name, Index index) {
  if (skip_without_corpus(state, name)) return;
  const Input& input = input_named(name);
  auto parsed = core::parse_markdown_blocks(input.text);
  if (!parsed) std::abort();
  std::vector<BlockRowTexts> rows;
  rows.reserve(parsed->size());
  for (const core::Block& block : *parsed) {
    BlockRowTexts row{block.id,
                      core::block_kind_json(block.kind),
                      block.content,
                      {},
                      block.content_hash,
                      block.version,
                      block.original_markdown,
                      block.markdown_source,
                      std::nullopt};
    core::serialize_block_properties(row.properties_json, block.properties);
    if (block.body) row.body_json = core::serialize_block_body(*block.body);
    rows.push_back(std::move(row));
  }
  parsed = {};
  for (auto _ : state) {
    state.PauseTiming();
    auto workspace = std::make_unique<Workspace>();
    {
      auto repository = workspace->state().document_repository.lock_ignoring_poison();
      storage::Connection& conn = repository->connection();
      core::Document document;
      document.id = core::new_uuid_v7_string();
      document.workspace_id = repository->default_workspace_id();
      document.title = "Bench";
      document.created_at = kBenchClock.now();
      document.updated_at = document.created_at;
      const std::string now = storage::stored_timestamp_text(document.created_at);
      keep_index(conn, index);
      state.ResumeTiming();
      if (!conn.exec("BEGIN IMMEDIATE")) std::abort();
      if (!storage::insert_document_row(conn, document, false)) std::abort();
      {
        // As the block writer writes new rows: many to a statement.
        auto batch = conn.prepare_cached(batch_insert_sql(kFloorBatch));
        auto single = conn.prepare_cached(batch_insert_sql(1));
        if (!batch || !single) std::abort();
        std::int64_t position = 0;
        for (std::size_t first = 0; first < rows.size();) {
          const std::size_t count = rows.size() - first >= kFloorBatch ? kFloorBatch : 1;
          storage::Statement& insert = count == 1 ? *single : *batch;
          if (!insert.bind(1, document.id) || !insert.bind(2, now)) std::abort();
          for (std::size_t r = 0; r < count; ++r) {
            const BlockRowTexts& row = rows[first + r];
            const int p = 3 + 10 * static_cast<int>(r);
            const storage::Param values[] = {row.id,
                                             position++,
                                             row.kind_json,
                                             row.content,
                                             row.properties_json,
                                             row.content_hash,
                                             row.version,
                                             row.original_markdown,
                                             row.markdown_source,
                                             row.body_json};
            for (int v = 0; v < 10; ++v) {
              if (!insert.bind(p + v, values[v])) std::abort();
            }
          }
          if (!insert.execute()) std::abort();
          first += count;
        }
      }
      if (!conn.exec("COMMIT")) std::abort();
      state.PauseTiming();
    }
    workspace.reset();
    state.ResumeTiming();
  }
  state.counters["blocks"] = static_cast<double>(rows.size());
}

// Runs commands in child processes and reports their peak resident size. It is forked at the
// start of main, while this process is still small: a child's peak counts the memory of the
// process it was forked from, so children forked later from here would report our own size.
class Launcher {
 public:
  bool start() {
    int requests[2];
    int answers[2];
    if (::pipe(requests) != 0 || ::pipe(answers) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::close(requests[1]);
      ::close(answers[0]);
      serve(requests[0], answers[1]);
      _exit(0);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    to_ = requests[1];
    from_ = answers[0];
    return true;
  }
  bool started() const { return pid_ > 0; }

  // Peak RSS of `argv` run to its end, in MB; negative when it failed.
  double peak_mb(const std::vector<std::string>& argv) {
    std::string request;
    for (const std::string& arg : argv) request += arg + '\0';
    const std::uint32_t size = static_cast<std::uint32_t>(request.size());
    if (!write_all(to_, &size, sizeof size) || !write_all(to_, request.data(), size)) return -1;
    long kb = -1;
    if (!read_all(from_, &kb, sizeof kb)) return -1;
    return kb < 0 ? -1 : static_cast<double>(kb) / 1024.0;
  }

  void stop() {
    if (!started()) return;
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  static bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(fd, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static bool read_all(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t n = ::read(fd, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static void serve(int in, int out) {
    for (;;) {
      std::uint32_t size = 0;
      if (!read_all(in, &size, sizeof size)) return;
      std::string request(size, '\0');
      if (!read_all(in, request.data(), size)) return;
      std::vector<char*> args;
      for (std::size_t at = 0; at < request.size(); at = request.find('\0', at) + 1) {
        args.push_back(request.data() + at);
      }
      args.push_back(nullptr);
      long kb = -1;
      const pid_t pid = fork();
      if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        ::execv(args[0], args.data());
        _exit(127);
      }
      int status = 0;
      rusage usage{};
      if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) &&
          WEXITSTATUS(status) == 0) {
        kb = usage.ru_maxrss;
      }
      if (!write_all(out, &kb, sizeof kb)) return;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

Launcher launcher;

double child_peak_rss_mb(const std::vector<std::string>& argv) {
  return launcher.started() ? launcher.peak_mb(argv) : -1;
}

std::string cmark_gfm_path() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/cmark-gfm";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Both peaks for one input, as counters; no timing of its own.
void BM_PeakRss(benchmark::State& state, const std::string& name) {
  if (skip_without_corpus(state, name)) return;
  const Input& input = input_named(name);
  const std::string cmark = cmark_gfm_path();
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    ours = child_peak_rss_mb({self_path, "--import-rss=" + input.path});
    theirs = cmark.empty() ? -1
                           : child_peak_rss_mb({cmark, "-e", "table", "-e", "strikethrough", "-e",
                                                "tasklist", input.path});
  }
  if (ours < 0) state.SkipWithError("the import child failed");
  if (cmark.empty()) state.SkipWithError("cmark-gfm not found (scripts/install-deps)");
  state.counters["ours_MB"] = ours;
  state.counters["cmark_gfm_MB"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

// The import of an opened file, with the rise of the heap during one untimed import.
void BM_ImportOpenedFile(benchmark::State& state) {
  if (skip_without_corpus(state)) return;
  const std::string& text = input_named("10MB").text;
  Workspace workspace;
  const std::string path = workspace.dir() + "/opened.md";
  std::ofstream(path, std::ios::binary) << text;
  markdown_import::PendingMarkdownOpenState opens;
  const std::string workspace_id = workspace.workspace_id();
  const auto import_once = [&] {
    if (!markdown_import::enqueue_pending_markdown_opens(opens, {path})) std::abort();
    auto batch =
        markdown_import::import_pending_markdown_files(workspace.state(), opens, workspace_id);
    if (!batch || !*batch || !(*batch)->results[0].document) std::abort();
    return std::move(**batch);
  };
  markdown_import::PendingMarkdownImportResult first;
  const double peak = bench::peak_heap_mb([&] { first = import_once(); });
  const std::size_t blocks = first.results[0].document->blocks.size();
  std::string batch_id = first.batch_id;
  first = {};
  for (auto _ : state) {
    state.PauseTiming();
    (void)markdown_import::acknowledge_pending_markdown_files(workspace.state(), opens, batch_id,
                                                              workspace_id);
    state.ResumeTiming();
    auto batch = import_once();
    batch_id = batch.batch_id;
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["peak_heap_MB"] = peak;
}

// The child of BM_PeakRss: one import of the file into a fresh workspace, then exit.
int import_for_rss(const std::string& path) {
  const std::string text = read_file(path);
  Workspace workspace;
  auto document = markdown_import::import_markdown(workspace.state(), "Bench", text);
  return document ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // As the application does first thing (main.cpp).
  (void)orbel::core::keep_large_buffers_mapped();
  self_path = std::filesystem::canonical("/proc/self/exe").string();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--import-rss=")) return import_for_rss(std::string(arg.substr(13)));
  }
  if (!launcher.start()) std::perror("starting the peak-RSS launcher");
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--corpus=")) {
      corpus_dir = std::string(arg.substr(9));
    } else if (arg.starts_with("--doc-corpus=")) {
      doc_corpus_dir = std::string(arg.substr(13));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (corpus_dir.empty()) {
    if (const char* env = std::getenv("KEZ_ORBEL_MARKDOWN_CORPUS")) corpus_dir = env;
  }
  if (doc_corpus_dir.empty()) {
    if (const char* env = std::getenv("KEZ_ORBEL_DOC_CORPUS")) doc_corpus_dir = env;
  }
  for (std::string* dir : {&corpus_dir, &doc_corpus_dir}) {
    if (!dir->empty() && !std::filesystem::exists(*dir + "/list.txt")) {
      std::fprintf(stderr, "markdown-import-bench: %s has no list.txt; skipping\n", dir->c_str());
      dir->clear();
    }
  }
  orbel::testing::TempDir inputs_dir{"kez-import-bench-inputs"};
  input_dir = inputs_dir.path();

  for (const char* name : {"10MB", "50MB", "doc-10MB"}) {
    const std::string n = name;
    benchmark::RegisterBenchmark(("Import/import_markdown/" + n).c_str(), BM_ImportMarkdown, n)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(n == "50MB" ? 1 : 3);
    benchmark::RegisterBenchmark(("Floor/parse_alone/" + n).c_str(), BM_ParseAlone, n)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(n == "50MB" ? 1 : 3);
    for (const auto& [floor, index] : {std::pair{"bare_insert_no_index", Index::None},
                                       std::pair{"bare_insert_search_index", Index::Parts},
                                       std::pair{"bare_insert", Index::All}}) {
      benchmark::RegisterBenchmark(("Floor/" + std::string(floor) + "/" + n).c_str(),
                                   BM_BareInsert, n, index)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(n == "50MB" ? 1 : 3);
    }
    benchmark::RegisterBenchmark(("PeakRss/" + n).c_str(), BM_PeakRss, n)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::RegisterBenchmark("Import/opened_file/10MB", BM_ImportOpenedFile)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);

  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  launcher.stop();
  return 0;
}
