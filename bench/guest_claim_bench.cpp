// The first sign-in's claim of a guest workspace of 2,000 documents of 100 blocks and 50 source
// files, through the real path (`apply_account_session_to_workspace` on a profile store on disk,
// the account signed in through the fake account service, the fake sync service over TLS): the
// bundle read and digested, the claim row, the directory transition (copy, flush, rebase, the
// fresh guest, the receipt), the remote claim, the binding, the key version, the device
// registration and the first cycle, which pushes the first batch (100) of the guest's documents;
// the worker's next rounds push the rest.
//
// Floor, in the same run and on the same guest profile: copying its directory (every file
// written and flushed, as a crash-safe copy must) and hashing every file of it with SHA-256.
// Goal: the claim within 2x of the floor.
//
// Beside them, on the same database before each claim, the parts of the claim that read it: the
// guest claim bundle read (`build_guest_claim_bundle`) and its digest (`guest_claim_digest`), and
// their floor, the bundle's rows stepped through with the plain SQLite API into SHA-256.
//
// Peak memory of both: the heap (operator new) and the resident set's high-water mark (reset
// before each, so it also counts SQLite's and libcurl's own allocations).
//
// Each iteration claims a fresh copy of one template store with a fresh pair of fakes, and
// checks the outcome (the account profile active with the guest's documents, the claim row
// synced, the service holding the first batch).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/runtime.hpp"
#include "command/app_state.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sources/source_records.hpp"
#include "orbel/storage/sync/claim_journal.hpp"
#include "orbel/storage/workspace/guest_claim.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "support/bench_checks.hpp"
#include "support/heap_peak.hpp"
#include "support/signed_in_sync.hpp"
#include "workspace_profiles/active_profile.hpp"
#include "workspace_profiles/startup.hpp"
#include "workspace_sync/claim_digest.hpp"
#include "workspace_sync/sign_in_switch.hpp"

namespace {

using orbel::bench::fail;
using orbel::bench::must;
using orbel::bench::check;

namespace account = orbel::desktop::account;
namespace commands = orbel::desktop::commands;
namespace core = orbel::core;
namespace fs = std::filesystem;
namespace storage = orbel::storage;
namespace sync = orbel::desktop::workspace_sync;
namespace wp = orbel::desktop::workspace_profiles;
using Clock = std::chrono::steady_clock;

const core::SystemClock kClock{};
constexpr std::size_t kDocuments = 2'000;
constexpr std::size_t kBlocksPerDocument = 100;
constexpr std::size_t kSources = 50;
constexpr std::size_t kChunksPerSource = 40;
constexpr std::size_t kSourceFileBytes = 64 * 1024;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The resident set's high-water mark: reset, then read in MB (1e6).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024 / 1e6;
  }
  return 0;
}

std::string prose(std::size_t i) {
  return "Paragraph " + std::to_string(i) + " of the guest's notes: 讨论了季度计划与下一步 " +
         std::to_string(i * 7919 % 10007) + " and what the team agreed to try next week";
}

// The guest's content, written once into a template store; each iteration claims a copy.
void fill_guest(storage::DocumentRepository& repo, const std::string& sources_directory) {
  must(storage::run_write_transaction(
      repo.connection(), [&](storage::Connection& c) -> storage::StorageStatus {
        const std::string ws = repo.default_workspace_id();
        for (std::size_t d = 0; d < kDocuments; ++d) {
          core::Document doc;
          doc.id = "doc-" + std::to_string(d);
          doc.workspace_id = ws;
          doc.title = "Document " + std::to_string(d);
          doc.created_at = kClock.now();
          doc.updated_at = doc.created_at;
          for (std::size_t b = 0; b < kBlocksPerDocument; ++b) {
            core::BlockContent content;
            content.content = prose(d * kBlocksPerDocument + b);
            doc.blocks.push_back(must(
                core::new_block_with_id(doc.id + "-b" + std::to_string(b), std::move(content))));
          }
          ORBEL_TRY(storage::insert_document_row(c, doc, false));
          ORBEL_TRY(storage::write_document_blocks(c, doc, kClock));
        }
        for (std::size_t s = 0; s < kSources; ++s) {
          storage::SourceFile f;
          // Stored source files are named by their UUID, as the import names them.
          f.id = core::new_uuid_v7_string();
          f.workspace_id = ws;
          f.file_name = "notes-" + std::to_string(s) + ".md";
          f.media_type = "text/markdown";
          f.format = storage::SourceFileFormat::Markdown;
          f.local_path = sources_directory + "/" + f.id + ".source";
          std::string text;
          for (std::size_t i = 0; text.size() < kSourceFileBytes; ++i) text += prose(i) + "\n";
          text.resize(kSourceFileBytes);
          std::ofstream(f.local_path, std::ios::binary) << text;
          f.byte_size = static_cast<std::int64_t>(text.size());
          f.content_hash = core::sha256_hex(text);
          f.modified_at = kClock.now();
          f.lifecycle = storage::SourceLifecycle::WorkspaceKnowledge;
          f.parse_status = core::SourceParseStatus::Ready;
          f.extraction_strategy = storage::SourceExtractionStrategy::ChunkedRetrieval;
          f.created_at = f.modified_at;
          f.updated_at = f.modified_at;
          std::vector<storage::SourceChunk> chunks;
          for (std::size_t i = 0; i < kChunksPerSource; ++i) {
            storage::SourceChunk chunk{f.id + "-c" + std::to_string(i),
                                       f.id,
                                       static_cast<std::int64_t>(i),
                                       std::nullopt,
                                       std::nullopt,
                                       prose(i) + " " + prose(i + 1),
                                       ""};
            chunk.content_hash = storage::source_chunk_content_hash(chunk.ordinal, chunk.heading,
                                                                    chunk.page_number, chunk.text);
            chunks.push_back(std::move(chunk));
          }
          f.chunk_count = static_cast<std::int64_t>(chunks.size());
          f.chunk_set_hash = storage::source_chunk_set_hash(chunks).value();
          ORBEL_TRY(storage::insert_source_file_row(c, f));
          for (const auto& chunk : chunks) ORBEL_TRY(storage::insert_source_chunk_row(c, chunk));
        }
        return {};
      }));
}

struct Template {
  orbel::testing::TempDir dir{"orbel-guest-claim-bench"};
  std::string root = dir.path() + "/template";
  std::string guest_sources;  // as the template's rows name them

  Template() {
    auto store = must(wp::open_profile_store(core::default_fs(), kClock, root));
    const auto guest = must(wp::resolve_active_profile(store));
    guest_sources = guest.sources_directory;
    auto repo = must(storage::open_workspace_database(guest.database_path, false, kClock));
    must(storage::ensure_profile_state(repo));
    fill_guest(repo, guest.sources_directory);
  }
};

Template& guest_template() {
  static Template t;
  return t;
}

std::uint64_t tree_bytes(const std::string& directory) {
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

void flush(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags);
  check(fd >= 0, "open " + path);
  check(::fsync(fd) == 0, "fsync " + path);
  ::close(fd);
}

// The floor: the directory copied, every file and directory flushed, then every file hashed.
std::string copy_and_hash(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  std::vector<std::string> directories{to};
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const std::string target = to + "/" + fs::relative(entry.path(), from).string();
    if (entry.is_directory()) {
      fs::create_directory(target);
      directories.push_back(target);
    } else {
      fs::copy_file(entry.path(), target);
      flush(target, O_RDONLY);
    }
  }
  for (const auto& directory : directories) flush(directory, O_RDONLY | O_DIRECTORY);
  core::Sha256 all;
  std::vector<char> buffer(1 << 20);
  for (const auto& entry : fs::recursive_directory_iterator(to)) {
    if (!entry.is_regular_file()) continue;
    core::Sha256 sha;
    std::ifstream in(entry.path(), std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount()) {
      sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    all.update(core::hex_lower(sha.finish()));
  }
  return core::hex_lower(all.finish());
}

// A copy of the template store at `root`, its sources' stored paths moved along with it.
void copy_template(const Template& t, const std::string& root) {
  fs::copy(t.root, root, fs::copy_options::recursive);
  auto store = must(wp::open_profile_store(core::default_fs(), kClock, root));
  const auto guest = must(wp::resolve_active_profile(store));
  auto repo = must(storage::open_workspace_database(guest.database_path, false, kClock));
  must(repo.connection().exec("UPDATE source_files SET local_path = '" + guest.sources_directory +
                              "' || substr(local_path, " +
                              std::to_string(t.guest_sources.size() + 1) + ")"));
}

// Every column of the rows the bundle is made of, as bytes into the hash.
std::string hash_bundle_rows(storage::DocumentRepository& repo) {
  sqlite3* db = repo.connection().raw();
  core::Sha256 sha;
  for (const char* sql :
       {"SELECT * FROM notebooks", "SELECT * FROM documents", "SELECT * FROM blocks",
        "SELECT * FROM source_files", "SELECT * FROM source_chunks", "SELECT * FROM attachments"}) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    const int columns = sqlite3_column_count(stmt);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < columns; ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        sha.update(std::string_view(reinterpret_cast<const char*>(text),
                                    static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
      }
    }
    sqlite3_finalize(stmt);
  }
  return core::hex_lower(sha.finish());
}

std::int64_t count(storage::DocumentRepository& repo, const std::string& sql) {
  return must(repo.connection().query_one(
      sql, {}, [](const storage::Row& row) { return row.column_i64(0); }));
}

void BM_ClaimOfAGuestWorkspace(benchmark::State& state) {
  Template& t = guest_template();
  const double profile_mb = static_cast<double>(tree_bytes(t.root + "/profiles/guest")) / 1e6;
  double bundle_s = 0, digest_s = 0, rows_s = 0;
  double claim_s = 0, floor_s = 0, claim_heap = 0, floor_heap = 0, claim_rss = 0, floor_rss = 0;
  std::size_t pushed = 0;
  int runs = 0;
  for (auto _ : state) {
    const std::string root = t.dir.path() + "/run-" + std::to_string(runs);
    copy_template(t, root);

    // The floor on this run's guest profile, before the claim moves it.
    reset_peak_rss();
    auto start = Clock::now();
    std::string digest;
    const double heap_f = orbel::bench::peak_heap_mb(
        [&] { digest = copy_and_hash(root + "/profiles/guest", root + "/floor-copy"); });
    const double floor = seconds_since(start);
    const double rss_f = peak_rss_mb();
    benchmark::DoNotOptimize(digest);
    fs::remove_all(root + "/floor-copy");

    orbel::bench::SignedInSync signed_in;
    const std::string user = signed_in.user_id();
    auto store = must(wp::open_profile_store(core::default_fs(), kClock, root));
    const auto guest = must(wp::resolve_active_profile(store));
    auto repo = must(storage::open_workspace_database(guest.database_path, false, kClock));
    must(storage::ensure_profile_state(repo));
    {
      start = Clock::now();
      const auto bundle = must(storage::build_guest_claim_bundle(repo));
      bundle_s += seconds_since(start);
      start = Clock::now();
      benchmark::DoNotOptimize(sync::guest_claim_digest(user, bundle));
      digest_s += seconds_since(start);
      start = Clock::now();
      benchmark::DoNotOptimize(hash_bundle_rows(repo));
      rows_s += seconds_since(start);
    }
    commands::AppState app_state(commands::AppStateParts{std::move(repo), guest.sources_directory});
    wp::ActiveProfileState profiles(std::move(store), guest);
    const auto context = must(account::account_sync_context(*signed_in.runtime, user));

    reset_peak_rss();
    start = Clock::now();
    const double heap_c = orbel::bench::peak_heap_mb([&] {
      must(sync::apply_account_session_to_workspace(sync::SyncWorkspaceAccess{app_state, profiles},
                                                    user, context));
    });
    const double claim = seconds_since(start);
    const double rss_c = peak_rss_mb();
    state.SetIterationTime(claim);

    {
      const auto active = **profiles.active_profile.lock();
      check(!active.is_guest() && active.profile_id == guest.profile_id,
            "the account profile is not the active one");
      auto slot = app_state.document_repository.lock();
      storage::DocumentRepository& claimed = **slot;
      check(count(claimed, "SELECT count(*) FROM documents WHERE id LIKE 'doc-%'") ==
                    static_cast<std::int64_t>(kDocuments) &&
                count(claimed, "SELECT count(*) FROM source_files") ==
                    static_cast<std::int64_t>(kSources) &&
                count(claimed, "SELECT count(*) FROM source_files WHERE local_path LIKE '" +
                                   active.sources_directory + "/%'") ==
                    static_cast<std::int64_t>(kSources),
            "the account profile does not hold the guest's documents and sources");
      check(count(claimed, "SELECT count(*) FROM claim_journal WHERE status='synced'") == 1,
            "the claim was not marked synced");
      const auto remote = signed_in.service.workspace_of(user);
      check(remote.has_value(), "the service holds no workspace for the account");
      pushed = signed_in.service.changes(*remote).size();
      // One cycle pushes one batch; the rest of the guest's documents go with the next rounds.
      check(pushed >= 100, "the first cycle did not push the guest's documents");
    }

    claim_s += claim;
    floor_s += floor;
    claim_heap += heap_c;
    floor_heap += heap_f;
    claim_rss += rss_c;
    floor_rss += rss_f;
    ++runs;
  }
  state.counters["claim_ms"] = claim_s / runs * 1e3;
  state.counters["floor_ms"] = floor_s / runs * 1e3;
  state.counters["ratio"] = claim_s / floor_s;
  state.counters["goal_ratio"] = 2.0;
  state.counters["bundle_read_ms"] = bundle_s / runs * 1e3;
  state.counters["bundle_digest_ms"] = digest_s / runs * 1e3;
  state.counters["rows_hash_floor_ms"] = rows_s / runs * 1e3;
  state.counters["profile_MB"] = profile_mb;
  state.counters["claim_heap_MB"] = claim_heap / runs;
  state.counters["floor_heap_MB"] = floor_heap / runs;
  state.counters["claim_rss_MB"] = claim_rss / runs;
  state.counters["floor_rss_MB"] = floor_rss / runs;
  state.counters["pushed"] = static_cast<double>(pushed);
}

BENCHMARK(BM_ClaimOfAGuestWorkspace)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
