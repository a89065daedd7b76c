// The guest claim bundle's digest on a large guest workspace (10,000 documents of 20 blocks,
// 1,000 source files of 100 chunks), on a workspace database file:
//   BM_BuildAndDigest   reading the bundle out of the database and hashing it, as a claim does;
//   BM_BuildOnly        the reading alone, and BM_LoadDocumentsOnly the documents of it;
//   BM_ReadRowsAndHash  the floor: the same rows stepped through with the plain SQLite API and
//                       their column bytes fed to SHA-256 as they are read;
//   BM_DigestOnly       the digest of a bundle already in memory (validation included);
//   BM_ValidateOnly     the validation the digest begins with, alone.
// BM_DigestOnly also reports the heap the digest takes beside the bundle's own heap size: the
// canonical text is streamed into the hash, so the peak stays near the bundle itself.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sources/source_records.hpp"
#include "orbel/storage/workspace/guest_claim.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "support/bench_checks.hpp"
#include "support/heap_peak.hpp"

namespace {

using orbel::bench::fail;
using orbel::bench::must;

namespace core = orbel::core;
namespace storage = orbel::storage;

const core::SystemClock kBenchClock{};

constexpr std::size_t kDocuments = 9'999;  // with the Inbox, the bound of 10,000
constexpr std::size_t kBlocksPerDocument = 20;
constexpr std::size_t kSources = 1'000;
constexpr std::size_t kChunksPerSource = 100;

std::string prose(std::size_t i) {
  return "Paragraph " + std::to_string(i) + " of the guest's notes: 讨论了季度计划与下一步 " +
         std::to_string(i * 7919 % 10007);
}

struct Workspace {
  orbel::testing::TempDir dir{"orbel-bundle-digest-bench"};
  std::optional<storage::DocumentRepository> repo;

  Workspace() {
    repo.emplace(must(storage::open_workspace_database(dir.path() + "/workspace.sqlite3", false,
                                                       kBenchClock)));
    storage::Connection& conn = repo->connection();
    must(storage::run_write_transaction(conn, [&](storage::Connection& c) -> storage::StorageStatus {
      const std::string ws = repo->default_workspace_id();
      for (std::size_t d = 0; d < kDocuments; ++d) {
        core::Document doc;
        doc.id = "doc-" + std::to_string(d);
        doc.workspace_id = ws;
        doc.title = "Document " + std::to_string(d);
        doc.created_at = kBenchClock.now();
        doc.updated_at = doc.created_at;
        for (std::size_t b = 0; b < kBlocksPerDocument; ++b) {
          core::BlockContent content;
          content.content = prose(d * kBlocksPerDocument + b);
          auto block = core::new_block_with_id(doc.id + "-b" + std::to_string(b), content);
          if (!block) fail(block.error().to_string());
          doc.blocks.push_back(std::move(*block));
        }
        if (auto row = storage::insert_document_row(c, doc, false); !row) return row;
        if (auto blocks = storage::write_document_blocks(c, doc, kBenchClock); !blocks) {
          return blocks;
        }
      }
      for (std::size_t s = 0; s < kSources; ++s) {
        storage::SourceFile f;
        f.id = "source-" + std::to_string(s);
        f.workspace_id = ws;
        f.file_name = "notes-" + std::to_string(s) + ".md";
        f.media_type = "text/markdown";
        f.format = storage::SourceFileFormat::Markdown;
        f.byte_size = 20'000;
        f.content_hash = std::string(64, 'c');
        f.modified_at = kBenchClock.now();
        f.lifecycle = storage::SourceLifecycle::WorkspaceKnowledge;
        f.parse_status = core::SourceParseStatus::Ready;
        f.extraction_strategy = storage::SourceExtractionStrategy::ChunkedRetrieval;
        f.local_path = dir.path() + "/" + f.id + ".source";
        f.created_at = f.modified_at;
        f.updated_at = f.modified_at;
        std::vector<storage::SourceChunk> chunks;
        for (std::size_t i = 0; i < kChunksPerSource; ++i) {
          storage::SourceChunk chunk{f.id + "-c" + std::to_string(i), f.id,
                                     static_cast<std::int64_t>(i), std::nullopt, std::nullopt,
                                     prose(i) + " " + prose(i + 1), ""};
          chunk.content_hash = storage::source_chunk_content_hash(chunk.ordinal, chunk.heading,
                                                                  chunk.page_number, chunk.text);
          chunks.push_back(std::move(chunk));
        }
        f.chunk_count = static_cast<std::int64_t>(chunks.size());
        f.chunk_set_hash = storage::source_chunk_set_hash(chunks).value();
        if (auto row = storage::insert_source_file_row(c, f); !row) return row;
        for (const auto& chunk : chunks) {
          if (auto row = storage::insert_source_chunk_row(c, chunk); !row) return row;
        }
      }
      return {};
    }));
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_BuildAndDigest(benchmark::State& state) {
  storage::DocumentRepository& repo = *workspace().repo;
  for (auto _ : state) {
    const auto bundle = must(storage::build_guest_claim_bundle(repo));
    benchmark::DoNotOptimize(storage::workspace_snapshot_bundle_digest(bundle));
  }
}

// The two halves of a claim's read: the bundle alone (rows decoded into records, then
// validated), and of it the documents with their blocks.
void BM_BuildOnly(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(storage::build_guest_claim_bundle(*workspace().repo)));
  }
}

void BM_LoadDocumentsOnly(benchmark::State& state) {
  storage::DocumentRepository& repo = *workspace().repo;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        must(storage::load_workspace_documents(repo.connection(), repo.default_workspace_id())));
  }
}

// Every column of the rows the bundle is made of, as bytes into the hash.
void BM_ReadRowsAndHash(benchmark::State& state) {
  sqlite3* db = workspace().repo->connection().raw();
  const char* queries[] = {
      "SELECT * FROM notebooks", "SELECT * FROM documents", "SELECT * FROM blocks",
      "SELECT * FROM source_files", "SELECT * FROM source_chunks", "SELECT * FROM attachments"};
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    core::Sha256 sha;
    bytes = 0;
    for (const char* sql : queries) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
      const int columns = sqlite3_column_count(stmt);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 0; i < columns; ++i) {
          const auto* text = sqlite3_column_text(stmt, i);
          const int size = sqlite3_column_bytes(stmt, i);
          sha.update(std::string_view(reinterpret_cast<const char*>(text), size));
          bytes += static_cast<std::uint64_t>(size);
        }
      }
      sqlite3_finalize(stmt);
    }
    benchmark::DoNotOptimize(sha.finish());
  }
  state.counters["column_mb"] = static_cast<double>(bytes) / 1e6;
}

void BM_DigestOnly(benchmark::State& state) {
  const storage::WorkspaceSnapshotBundle bundle =
      must(storage::build_guest_claim_bundle(*workspace().repo));
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(storage::workspace_snapshot_bundle_digest(bundle)));
  }
  // A copy allocates what the bundle holds; the digest's own rise comes on top of the bundle.
  const double bundle_mb = orbel::bench::peak_heap_mb([&] {
    storage::WorkspaceSnapshotBundle copy = bundle;
    benchmark::DoNotOptimize(copy);
  });
  const double digest_mb = orbel::bench::peak_heap_mb(
      [&] { benchmark::DoNotOptimize(storage::workspace_snapshot_bundle_digest(bundle)); });
  state.counters["bundle_mb"] = bundle_mb;
  state.counters["digest_extra_mb"] = digest_mb;
  state.counters["peak_over_bundle"] = (bundle_mb + digest_mb) / bundle_mb;
}

void BM_ValidateOnly(benchmark::State& state) {
  const storage::WorkspaceSnapshotBundle bundle =
      must(storage::build_guest_claim_bundle(*workspace().repo));
  for (auto _ : state) must(storage::validate_workspace_snapshot_bundle(bundle));
}

}  // namespace

BENCHMARK(BM_BuildAndDigest)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadDocumentsOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadRowsAndHash)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DigestOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ValidateOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
