// Quick capture into an Inbox that already holds many captures: `append_quick_capture` after 1k,
// 10k and 50k earlier captures into the same Inbox, on a workspace database file (WAL, as the
// application opens it), beside its floor in the same file: one UPDATE of the updated_at of all
// the Inbox's block rows, which the stored form makes every capture write ("floor_median_ms").
// Goal: a capture within 1.5x of it. "stored_form_median_ms" adds the document row's
// updated_at, whose trigger restamps the updated_at of every index row of the Inbox: the floor
// the index's form sets; "new_row_median_ms" adds the one block row a capture appends, whose
// index entries the full-text triggers write. Reports the median and 90th percentile of the
// per-capture latency beside Google Benchmark's mean, the cost of sending the last capture again
// (a replay answered from the log), and the cost of reading the whole Inbox once from the file.
// Before each timed call, capture or floor, the write-ahead log is checkpointed untimed: taken
// inside whichever call crosses SQLite's threshold, a checkpoint would fall on some calls only.
//
// The earlier captures are written directly, in one transaction: the Inbox's blocks as captures
// make them and one change row per capture as the change-set store writes it. Making them one by
// one through the call costs time quadratic in their number (about an hour for 10k), since each
// capture rewrites the search index of the whole Inbox. BM_QuickCaptureAfterRealFill checks, at
// 1k, that the shortcut leaves the same cost as captures made through the call.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orbel/core/document/block.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/document/patch.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/documents/inbox.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"

#include "support/bench_checks.hpp"

namespace {

using orbel::bench::fail;

// The clock the benchmark databases are opened with.
const orbel::core::SystemClock kBenchClock{};

using orbel::core::BlockKind;
using orbel::core::Timestamp;
using orbel::storage::Connection;
using orbel::storage::DocumentRepository;

class TempDatabase {
 public:
  TempDatabase() = default;
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;
  std::string path() const { return dir_ / "workspace.sqlite3"; }

 private:
  orbel::testing::TempDir dir_{"orbel-quick-capture-bench"};
};

// A note of about 90 bytes in Latin and Chinese text with a little Markdown, different each time;
// every third one a to-do.
std::string note(std::size_t i) {
  return "Call **Wang** about item " + std::to_string(i) + " 记得下午三点前回复邮件 #" +
         std::to_string(i * 7919 % 10007);
}
BlockKind kind_of(std::size_t i) { return i % 3 == 0 ? BlockKind::Todo : BlockKind::Paragraph; }

// Whether the capture was a replay. As the command does once its answer is written, the
// answered Inbox goes back to the repository for the next capture.
bool capture(DocumentRepository& repo, const std::string& id, std::size_t i,
             Timestamp captured_at) {
  auto outcome =
      orbel::storage::append_quick_capture(repo, id, kind_of(i), note(i), captured_at, "Safari");
  if (!outcome) fail(outcome.error().to_string());
  const bool replayed = outcome->committed.replayed;
  orbel::storage::give_back_document(repo, std::move(outcome->committed.document));
  return replayed;
}

// Writes `count` captures into the Inbox as the capture path would have left them: the first
// through the call (it replaces the Inbox's empty paragraph), the rest as inserted blocks with one
// change row each, one microsecond apart after the first.
void fill_directly(DocumentRepository& repo, std::size_t count) {
  capture(repo, "earlier-0", 0, kBenchClock.now());
  auto latest = repo.connection().query_one(
      "SELECT max(applied_at) FROM changesets", {},
      [](const orbel::storage::Row& row) { return row.column_text(0); });
  if (!latest) fail(latest.error().to_string());
  auto first_applied = orbel::storage::parse_stored_timestamp(*latest);
  if (!first_applied) fail(first_applied.error().to_string());
  auto loaded = orbel::storage::require_document(repo, repo.inbox_document_id());
  if (!loaded) fail(loaded.error().to_string());
  auto written = orbel::storage::run_write_transaction(
      repo.connection(), [&](Connection& conn) -> orbel::storage::StorageStatus {
        orbel::core::Document inbox = *loaded;
        for (std::size_t i = 1; i < count; ++i) {
          const Timestamp at = *first_applied->add_nanos(static_cast<std::int64_t>(i) * 1'000);
          auto content =
              orbel::storage::quick_capture_block_content(kind_of(i), note(i), at, "Safari");
          if (!content) return std::unexpected(content.error());
          auto block = orbel::core::new_block(std::move(*content));
          if (!block) return std::unexpected(orbel::storage::StorageError(block.error()));
          const orbel::core::Block& last = inbox.blocks.back();
          const orbel::core::ChangeSet change{
              "earlier-" + std::to_string(i),
              inbox.workspace_id,
              inbox.id,
              repo.default_device_id(),
              inbox.revision,
              orbel::core::ChangeActor::Human,
              std::nullopt,
              std::nullopt,
              {orbel::core::InsertBlock{last.id, last.content_hash, *block}},
              at};
          const std::vector<orbel::core::PatchOperation> inverse = {
              orbel::core::DeleteBlock{block->id, block->content_hash}};
          std::string operations_json, inverse_json, payload_json;
          orbel::core::serialize_patch_operations(operations_json, change.operations);
          orbel::core::serialize_patch_operations(inverse_json, inverse);
          orbel::core::serialize_change_set(payload_json, change);
          const std::string at_text = orbel::storage::stored_timestamp_text(at);
          auto row = conn.execute(
              "INSERT INTO changesets (change_id, workspace_id, document_id, device_id, "
              "base_revision, applied_revision, actor, task_id, operations_json, "
              "inverse_operations_json, payload_json, created_at, applied_at, undoes_change_id, "
              "sync_status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '\"human\"', NULL, ?7, ?8, ?9, ?10, "
              "?10, NULL, 'local')",
              {change.id, change.workspace_id, change.document_id, change.device_id,
               change.base_revision, change.base_revision + 1, operations_json, inverse_json,
               payload_json, at_text});
          if (!row) return std::unexpected(orbel::storage::StorageError(row.error()));
          inbox.blocks.push_back(std::move(*block));
          ++inbox.revision;
          inbox.updated_at = at;
        }
        if (auto blocks = orbel::storage::write_document_blocks(conn, inbox, kBenchClock);
            !blocks) {
          return blocks;
        }
        auto document = conn.execute(
            "UPDATE documents SET revision = ?1, updated_at = ?2 WHERE id = ?3",
            {inbox.revision, orbel::storage::stored_timestamp_text(inbox.updated_at), inbox.id});
        if (!document) return std::unexpected(orbel::storage::StorageError(document.error()));
        return {};
      });
  if (!written) fail(written.error().to_string());
}

void fill_through_the_call(DocumentRepository& repo, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    capture(repo, "earlier-" + std::to_string(i), i, kBenchClock.now());
  }
}

double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Checkpoints the write-ahead log, so that the next call does not pay for earlier calls' pages.
void settle(Connection& conn) {
  if (!conn.exec("PRAGMA wal_checkpoint(PASSIVE)")) fail("checkpoint");
}

void run_captures(benchmark::State& state, void (*fill)(DocumentRepository&, std::size_t)) {
  const auto earlier = static_cast<std::size_t>(state.range(0));
  TempDatabase file;
  auto opened = orbel::storage::open_workspace_database(file.path(), false, kBenchClock);
  if (!opened) fail(opened.error().to_string());
  DocumentRepository repo = std::move(*opened);
  fill(repo, earlier);

  const orbel::core::Clock& clock = kBenchClock;
  std::vector<double> millis;
  std::size_t n = earlier;
  Timestamp last_at;
  for (auto _ : state) {
    last_at = clock.now();
    settle(repo.connection());
    const auto start = std::chrono::steady_clock::now();
    capture(repo, "timed-" + std::to_string(n), n, last_at);
    millis.push_back(millis_since(start));
    ++n;
  }
  std::sort(millis.begin(), millis.end());
  if (!millis.empty()) {
    state.counters["median_ms"] = millis[millis.size() / 2];
    state.counters["p90_ms"] = millis[millis.size() * 9 / 10];
  }

  const auto resend_start = std::chrono::steady_clock::now();
  const bool replayed = capture(repo, "timed-" + std::to_string(n - 1), n - 1, last_at);
  state.counters["resend_ms"] = millis_since(resend_start);
  if (!replayed) fail("the resent capture was not replayed");

  // The floors, after the captures, each write in a transaction of its own: restamping the
  // Inbox's rows alone; with the document row's updated_at too, whose trigger restamps the
  // Inbox's index rows; and with one block row appended as well, a copy of the last one under a
  // new id (removed again, untimed, at the end).
  const std::string inbox_id = repo.inbox_document_id();
  const auto floor_of = [&](int day, int writes) {
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
      const std::string stamp =
          fmt::format("2026-01-{:02}T00:00:00.{}Z", day, 100000000 + i);
      settle(repo.connection());
      const auto start = std::chrono::steady_clock::now();
      Connection& conn = repo.connection();
      if (!conn.exec("BEGIN IMMEDIATE")) fail("begin");
      if (writes >= 2 && !conn.execute("UPDATE documents SET updated_at = ?1 WHERE id = ?2",
                                       {stamp, inbox_id})) {
        fail("restamp the Inbox");
      }
      if (!conn.execute("UPDATE blocks SET updated_at = ?1 WHERE document_id = ?2",
                        {stamp, inbox_id})) {
        fail("restamp its blocks");
      }
      if (writes >= 3) {
        auto appended = conn.execute(
            "INSERT INTO blocks (id, document_id, position, kind_json, content, "
            "properties_json, content_hash, version, original_markdown, created_at, updated_at, "
            "markdown_source, body_json) SELECT 'floor-' || ?3, document_id, position + 1, "
            "kind_json, content, properties_json, content_hash, version, original_markdown, "
            "created_at, ?1, markdown_source, body_json FROM blocks WHERE document_id = ?2 "
            "ORDER BY position DESC LIMIT 1",
            {stamp, inbox_id, static_cast<std::int64_t>(i)});
        if (!appended) fail("append a row: " + appended.error().to_string());
      }
      if (!conn.exec("COMMIT")) fail("commit");
      times.push_back(millis_since(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  const double floor = floor_of(1, 1);
  state.counters["floor_median_ms"] = floor;
  state.counters["stored_form_median_ms"] = floor_of(2, 2);
  state.counters["new_row_median_ms"] = floor_of(3, 3);
  if (!repo.connection().execute("DELETE FROM blocks WHERE id LIKE 'floor-%'")) fail("tidy");
  if (!millis.empty()) state.counters["ratio"] = millis[millis.size() / 2] / floor;

  const auto load_start = std::chrono::steady_clock::now();
  auto inbox = orbel::storage::require_document(repo.connection(), repo.inbox_document_id());
  state.counters["load_ms"] = millis_since(load_start);
  if (!inbox) fail(inbox.error().to_string());
  state.counters["inbox_blocks"] = static_cast<double>(inbox->blocks.size());
}

void BM_QuickCaptureAfter(benchmark::State& state) { run_captures(state, fill_directly); }
// Fixed iterations: the Inbox grows by one block per capture, so every run ends at the same size,
// and the untimed fill runs once per size.
BENCHMARK(BM_QuickCaptureAfter)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

void BM_QuickCaptureAfterRealFill(benchmark::State& state) {
  run_captures(state, fill_through_the_call);
}
BENCHMARK(BM_QuickCaptureAfterRealFill)->Arg(1'000)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
