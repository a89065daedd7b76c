// Edits through the running program, as a user meets them: the release `kez-orbel` on a guest
// workspace of 20,000 and 50,000 real notes, driven over its IPC socket. Per size, four series,
// each call 10-50 ms (uniformly drawn, fixed seed) after the previous one's answer:
// - 300 `update_block` calls on one block of a note in the middle of the workspace, alone;
// - 150 small `import_markdown` calls (a title, a heading, two paragraphs and a list), alone;
// - the same two again while two other clients run `search_workspace` for common words in a loop.
// Each series reports p50, p99 and the longest of the calls' wall times (from the request sent to
// the whole answer read), how many times the write-ahead log restarted during the series and how
// many calls overlapped a restart. A restart is seen from outside, by a thread that reads the
// -wal file every millisecond: the file cut shorter (a truncating checkpoint, or the size limit
// applied) or its header's checkpoint sequence or salt changed (the log begun again from its
// start). Between series the program is left alone 5 s. The searches' own medians are printed.
//
// The workspace: the corpus benchmark's databases (bench/search_corpus_bench.cpp),
// notes-<N>.sqlite3 in ORBEL_SEARCH_CORPUS_DBS. Each run copies the file into a fresh data
// directory as the guest profile's workspace (profiles/guest/workspace.sqlite3, made by a first
// start of the program) and removes everything afterwards; the kept databases are never written. A
// missing one is skipped with a line that says how to build it. ORBEL_IPC_EDIT_SIZES (e.g. "50000")
// replaces the sizes; ORBEL_IPC_EDIT_PROGRAM another program than the release build's.
//
// Run again with one command, from the repository's root:
//   bash scripts/bench-ipc-edit-tail
// which gathers the corpus (build/bench-data/doc-corpus), builds the release targets and the
// missing databases (build/bench-data/dbs; the 50,000 notes take a while the first time), then
// runs build/release/bench/ipc-edit-tail-bench; KEZ_ORBEL_DOC_CORPUS, ORBEL_SEARCH_CORPUS_DBS
// and ORBEL_IPC_EDIT_SIZES replace those places and sizes.

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "e2e_process.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/shell/ipc_protocol.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orbel::e2e::Environment;
using orbel::e2e::Process;
namespace core = orbel::core;

constexpr int kUpdateCalls = 300;
constexpr int kImportCalls = 150;
constexpr const char* kSearchWords[] = {"the", "file", "install", "version", "use", "system"};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One client of the socket, with its connection kept between calls.
class Client {
 public:
  Client(const std::string& socket, const std::string& token) {
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(
        nullptr, (std::string(orbel::shell::ipc::kWindowHeader) + ": " + token).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::on_data);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer_);
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The answer's JSON, or nothing (the error text is then in `answer()`).
  std::optional<core::JsonValue> call(const std::string& command, const std::string& body) {
    const std::string url = "http://localhost/ipc/" + command;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    answer_.clear();
    const CURLcode rc = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
      answer_ = curl_easy_strerror(rc);
      return std::nullopt;
    }
    if (status != 200) return std::nullopt;
    auto parsed = core::parse_json(answer_);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
  const std::string& answer() const { return answer_; }

 private:
  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string answer_;
};

std::string json_text(const std::string& text) {
  std::string out;
  core::write_json_string(out, text);
  return out;
}

const core::JsonValue* member(const core::JsonValue& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  return value.as_object().find(key);
}

// The content hash of `block_id` in a document answer (the document itself, or an edit's answer
// that holds it under "document").
std::optional<std::string> block_hash(const core::JsonValue& answer, const std::string& block_id) {
  const core::JsonValue* blocks = member(answer, "blocks");
  if (blocks == nullptr) {
    if (const auto* document = member(answer, "document")) blocks = member(*document, "blocks");
  }
  if (blocks == nullptr || !blocks->is_array()) return std::nullopt;
  for (const auto& block : blocks->as_array()) {
    const auto* id = member(block, "id");
    const auto* hash = member(block, "contentHash");
    if (id != nullptr && id->is_string() && id->as_string() == block_id && hash != nullptr &&
        hash->is_string()) {
      return hash->as_string();
    }
  }
  return std::nullopt;
}

// Watches the -wal file and keeps the moments the log restarted.
class LogWatch {
 public:
  explicit LogWatch(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] { run(); });
  }
  ~LogWatch() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Clock::time_point> restarts_between(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> out;
    for (auto t : restarts_) {
      if (t >= from && t <= to) out.push_back(t);
    }
    return out;
  }
  std::int64_t size() const { return size_.load(); }

 private:
  void run() {
    std::int64_t last_size = -1;
    std::optional<std::array<unsigned char, 12>> last_header;
    bool cut_seen = false;  // a cut since the last header, which its new header belongs to
    while (!stop_) {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        struct stat st {};
        std::array<unsigned char, 32> bytes{};
        const bool stated = ::fstat(fd, &st) == 0;
        const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
        ::close(fd);
        const auto now = Clock::now();
        if (stated) {
          const std::int64_t length = st.st_size;
          size_.store(length);
          if (last_size >= 0 && length < last_size) {
            record(now);
            cut_seen = true;
          }
          last_size = length;
        }
        if (got == static_cast<ssize_t>(bytes.size())) {
          // The checkpoint sequence number and the two salts (bytes 12-23 of the header).
          std::array<unsigned char, 12> header{};
          std::memcpy(header.data(), bytes.data() + 12, header.size());
          if (last_header && header != *last_header && !cut_seen) record(now);
          last_header = header;
          cut_seen = false;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void record(Clock::time_point t) {
    std::lock_guard lock(mutex_);
    restarts_.push_back(t);
  }

  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> size_{0};
  std::mutex mutex_;
  std::vector<Clock::time_point> restarts_;
  std::thread thread_;
};

struct Call {
  Clock::time_point start;
  Clock::time_point end;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

void report(const char* notes, const char* series, const std::vector<Call>& calls,
            LogWatch& watch) {
  std::vector<double> wall;
  int on_restart = 0;
  int over_30 = 0;
  int over_30_on_restart = 0;
  for (const Call& c : calls) {
    const double ms = ms_between(c.start, c.end);
    wall.push_back(ms);
    // The watch sees a restart up to one poll late.
    const bool fell =
        !watch.restarts_between(c.start, c.end + std::chrono::milliseconds(2)).empty();
    on_restart += fell ? 1 : 0;
    over_30 += ms > 30 ? 1 : 0;
    over_30_on_restart += ms > 30 && fell ? 1 : 0;
  }
  const auto restarts =
      calls.empty() ? 0 : watch.restarts_between(calls.front().start, calls.back().end).size();
  std::printf(
      "| %6s | %-33s | %5zu | %6.1f ms | %6.1f ms | %6.1f ms | %8zu | %18d | %3d (%d on a restart) "
      "|\n",
      notes, series, calls.size(), percentile(wall, 0.5), percentile(wall, 0.99),
      *std::max_element(wall.begin(), wall.end()), restarts, on_restart, over_30,
      over_30_on_restart);
  std::fflush(stdout);
}

// Two clients searching in a loop until stopped; their calls' wall times are kept.
class Searches {
 public:
  Searches(const std::string& socket, const std::string& token) {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this, socket, token, i] {
        Client client(socket, token);
        std::size_t k = static_cast<std::size_t>(i) * 3;
        while (!stop_) {
          const char* word = kSearchWords[k++ % std::size(kSearchWords)];
          const auto start = Clock::now();
          auto answer = client.call("search_workspace", R"({"query":)" + json_text(word) + "}");
          const double ms = ms_between(start, Clock::now());
          std::lock_guard lock(mutex_);
          if (answer) {
            times_.push_back(ms);
          } else {
            ++failures_;
          }
        }
      });
    }
  }
  ~Searches() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::string summary() {
    std::lock_guard lock(mutex_);
    char line[160];
    std::snprintf(line, sizeof line, "%zu searches, median %.0f ms, longest %.0f ms, %d failed",
                  times_.size(), percentile(times_, 0.5),
                  times_.empty() ? 0.0 : *std::max_element(times_.begin(), times_.end()),
                  failures_);
    return line;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<double> times_;
  int failures_ = 0;
  std::vector<std::thread> threads_;
};

std::string program_path() {
  if (const char* p = std::getenv("ORBEL_IPC_EDIT_PROGRAM"); p != nullptr && *p != '\0') return p;
  return KEZ_ORBEL_EXECUTABLE;
}

// A note in the middle of the workspace with one of its paragraphs (its first).
struct Target {
  std::string document_id;
  std::string block_id;
};

std::optional<Target> pick_target(const std::string& database, std::int64_t notes) {
  sqlite3* db = nullptr;
  // Immutable: the kept file is only read, and no -shm is made beside it.
  const std::string uri = "file:" + database + "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return std::nullopt;
  }
  std::optional<Target> out;
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT b.document_id, b.id FROM blocks b JOIN (SELECT id FROM documents ORDER BY rowid "
      "LIMIT 1 OFFSET ?) d ON b.document_id = d.id WHERE b.kind_json = '\"paragraph\"' "
      "ORDER BY b.position LIMIT 1";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    // Some notes hold only a list or code: the first one from the middle on with a paragraph.
    for (std::int64_t offset = notes / 2; offset < notes && !out; ++offset) {
      sqlite3_reset(stmt);
      sqlite3_bind_int64(stmt, 1, offset);
      if (sqlite3_step(stmt) == SQLITE_ROW) {
        out = Target{reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                     reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))};
      }
    }
  } else {
    std::fprintf(stderr, "ipc-edit-tail-bench: %s\n", sqlite3_errmsg(db));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

class Program {
 public:
  explicit Program(const std::string& root)
      : data_(root + "/data"),
        runtime_(root + "/runtime"),
        scratch_(root),
        env_{{"XDG_DATA_HOME", data_},
             {"XDG_RUNTIME_DIR", runtime_},
             {"KEZ_ORBEL_PERFORMANCE_SESSION", std::nullopt},
             {"KEZ_ORBEL_PERFORMANCE_MODE", std::nullopt}} {
    fs::create_directories(data_);
    fs::create_directories(runtime_);
  }

  // Starts the program and waits (at most `limit`) until it answers.
  bool start(std::chrono::seconds limit) {
    process_ = std::make_unique<Process>(std::vector<std::string>{program_path()}, env_, scratch_);
    const std::string dir = runtime_ + "/com.kez.orbel";
    const auto until = Clock::now() + limit;
    while (Clock::now() < until && process_->running()) {
      if (fs::exists(dir + "/ipc.sock") && fs::exists(dir + "/main.token")) {
        std::string token = read_text(dir + "/main.token");
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
        Client probe(dir + "/ipc.sock", token);
        if (probe.call("get_account_session", "{}")) {
          socket_ = dir + "/ipc.sock";
          token_ = token;
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "ipc-edit-tail-bench: the program did not answer: %s\n",
                 process_->stderr_text().c_str());
    return false;
  }
  bool stop() {
    process_->signal(SIGTERM);
    const auto code = process_->wait();
    process_.reset();
    return code && *code == 0;
  }
  std::string workspace() const {
    return data_ + "/com.kez.orbel/profiles/guest/workspace.sqlite3";
  }
  const std::string& socket() const { return socket_; }
  const std::string& token() const { return token_; }

 private:
  std::string data_;
  std::string runtime_;
  std::string scratch_;
  Environment env_;
  std::unique_ptr<Process> process_;
  std::string socket_;
  std::string token_;
};

std::vector<Call> run_updates(Client& client, const Target& target, std::string hash,
                              std::mt19937& random, bool* ok) {
  std::uniform_int_distribution<int> pause(10, 50);
  std::vector<Call> calls;
  for (int i = 0; i < kUpdateCalls; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    std::string body =
        R"({"documentId":)" + json_text(target.document_id) + R"(,"blockId":)" +
        json_text(target.block_id) + R"(,"content":)" +
        json_text("An edited paragraph, version " + std::to_string(i) + ", as a user types it.") +
        R"(,"expectedHash":)" + json_text(hash) + "}";
    Call call{Clock::now(), {}};
    auto answer = client.call("update_block", body);
    call.end = Clock::now();
    if (!answer) {
      std::fprintf(stderr, "ipc-edit-tail-bench: update_block: %s\n",
                   client.answer().substr(0, 300).c_str());
      *ok = false;
      return calls;
    }
    auto next = block_hash(*answer, target.block_id);
    if (!next) {
      std::fprintf(stderr, "ipc-edit-tail-bench: update_block answered no hash\n");
      *ok = false;
      return calls;
    }
    hash = std::move(*next);
    calls.push_back(call);
  }
  return calls;
}

std::vector<Call> run_imports(Client& client, int series, std::mt19937& random, bool* ok) {
  std::uniform_int_distribution<int> pause(10, 50);
  std::vector<Call> calls;
  for (int i = 0; i < kImportCalls; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    const std::string n = std::to_string(series) + "-" + std::to_string(i);
    const std::string markdown = "# Imported note " + n +
                                 "\n\nA small note handed to the workspace, the " + n +
                                 "th of its series.\n\nIt has a second paragraph with a few "
                                 "more words in it.\n\n- one item\n- another item\n";
    const std::string body = R"({"title":)" + json_text("Imported note " + n) + R"(,"markdown":)" +
                             json_text(markdown) + "}";
    Call call{Clock::now(), {}};
    auto answer = client.call("import_markdown", body);
    call.end = Clock::now();
    if (!answer) {
      std::fprintf(stderr, "ipc-edit-tail-bench: import_markdown: %s\n",
                   client.answer().substr(0, 300).c_str());
      *ok = false;
      return calls;
    }
    calls.push_back(call);
  }
  return calls;
}

bool run_size(const std::string& database, std::int64_t notes) {
  const auto target = pick_target(database, notes);
  if (!target) {
    std::fprintf(stderr, "ipc-edit-tail-bench: no paragraph found in %s\n", database.c_str());
    return false;
  }
  orbel::testing::TempDir temp{"orbel-ipc-edit-tail"};
  Program program(temp.path());
  // The first start makes the data directory and the guest profile; its workspace is then
  // replaced by the copy of the corpus database.
  if (!program.start(std::chrono::seconds(60)) || !program.stop()) return false;
  const std::string workspace = program.workspace();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(workspace + suffix);
  fs::copy_file(database, workspace);
  if (!program.start(std::chrono::seconds(300))) return false;

  Client client(program.socket(), program.token());
  auto document =
      client.call("get_document", R"({"documentId":)" + json_text(target->document_id) + "}");
  auto hash = document ? block_hash(*document, target->block_id) : std::nullopt;
  if (!hash) {
    std::fprintf(stderr, "ipc-edit-tail-bench: get_document: %s\n",
                 client.answer().substr(0, 300).c_str());
    return false;
  }
  std::printf("\n%lld notes (%s, %.0f MB); the block edited is in note %s\n",
              static_cast<long long>(notes), database.c_str(),
              static_cast<double>(fs::file_size(database)) / 1e6, target->document_id.c_str());
  std::printf(
      "|  notes | %-33s | calls |    p50    |    p99    |    max    | restarts | calls on a "
      "restart | "
      "over 30 ms |\n",
      "series");
  LogWatch watch(workspace + "-wal");
  std::mt19937 random(20240601);
  bool ok = true;
  const std::string label = std::to_string(notes);
  std::this_thread::sleep_for(std::chrono::seconds(5));

  auto updates = run_updates(client, *target, *hash, random, &ok);
  if (!ok) return false;
  report(label.c_str(), "update_block alone", updates, watch);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  auto imports = run_imports(client, 1, random, &ok);
  if (!ok) return false;
  report(label.c_str(), "import_markdown alone", imports, watch);
  std::this_thread::sleep_for(std::chrono::seconds(5));

  std::string searched;
  {
    // The block's hash after the first series: read again, the searches' start untimed.
    auto again =
        client.call("get_document", R"({"documentId":)" + json_text(target->document_id) + "}");
    hash = again ? block_hash(*again, target->block_id) : std::nullopt;
    if (!hash) return false;
    Searches searches(program.socket(), program.token());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    updates = run_updates(client, *target, *hash, random, &ok);
    if (!ok) return false;
    report(label.c_str(), "update_block beside 2 searches", updates, watch);
    imports = run_imports(client, 2, random, &ok);
    if (!ok) return false;
    report(label.c_str(), "import_markdown beside 2 searches", imports, watch);
    searches.stop();
    searched = searches.summary();
  }
  std::printf("searches beside the edits: %s; -wal at the end %.1f MB\n", searched.c_str(),
              static_cast<double>(watch.size()) / 1e6);
  std::fflush(stdout);
  return program.stop();
}

std::vector<std::int64_t> sizes_from_env() {
  std::vector<std::int64_t> sizes;
  const char* env = std::getenv("ORBEL_IPC_EDIT_SIZES");
  std::stringstream list(env != nullptr && *env != '\0' ? env : "20000,50000");
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) sizes.push_back(std::stoll(item));
  }
  return sizes;
}

}  // namespace

int main() {
  const char* dbs = std::getenv("ORBEL_SEARCH_CORPUS_DBS");
  if (dbs == nullptr || *dbs == '\0') {
    std::fprintf(stderr,
                 "ipc-edit-tail-bench: set ORBEL_SEARCH_CORPUS_DBS to the corpus benchmark's "
                 "databases (see the header of bench/ipc_edit_tail_bench.cpp). Skipping.\n");
    return 0;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf("program: %s\n", program_path().c_str());
  int status = 0;
  for (const std::int64_t notes : sizes_from_env()) {
    const std::string database =
        (fs::path(dbs) / ("notes-" + std::to_string(notes) + ".sqlite3")).string();
    if (!fs::exists(database)) {
      std::fprintf(
          stderr,
          "ipc-edit-tail-bench: %s is missing; build it with ORBEL_SEARCH_CORPUS_SIZES=%lld "
          "search-corpus-bench --build-only. Skipped.\n",
          database.c_str(), static_cast<long long>(notes));
      continue;
    }
    if (!run_size(database, notes)) status = 1;
  }
  curl_global_cleanup();
  return status;
}
