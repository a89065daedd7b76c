// The background sync worker left alone for an hour on an account workspace of 100,000 change
// sets with nothing to sync: its CPU time per hour. Goal: under one second.
//
// The worker's own loop (`background_sync_loop`) runs on injected clocks and a sleeper that only
// moves them, so the simulated hour passes at once; everything else is real: the dirty check
// (`background_sync_dirty`, every 2 s tick) on a workspace database file, and the rounds the
// interval lets through (`sync_round_on_worker`: every 300 s without the input focus, every 60 s
// with it) against the fake sync service over TLS, signed in through the fake account service.
// The focus question, a message to the event loop in the application, is answered here at once.
//
// Set-up: 100 documents and 100,000 local change sets committed as the editor commits them,
// pushed with the device's own connection until the outbox is empty, then rounds until the
// device has pulled its own changes back and nothing is pending: the state an hour of sync
// leaves behind.
//
// Reported per simulated hour (the median of three hours): the process's CPU time (the fakes'
// server threads included) and the worker thread's own; beside them the dirty check's and the
// round's CPU each, and the requests a round sends.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "account/runtime.hpp"
#include "command/app_state.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "support/bench_checks.hpp"
#include "support/signed_in_sync.hpp"
#include "workspace_profiles/active_profile.hpp"
#include "workspace_sync/outbox_push.hpp"
#include "workspace_sync/reply_records.hpp"
#include "workspace_sync/sync_cycle.hpp"
#include "workspace_sync/sync_round.hpp"
#include "workspace_sync/sync_steps.hpp"
#include "workspace_sync/sync_worker.hpp"

namespace {

using orbel::bench::fail;
using orbel::bench::must;

namespace account = orbel::desktop::account;
namespace commands = orbel::desktop::commands;
namespace core = orbel::core;
namespace storage = orbel::storage;
namespace sync = orbel::desktop::workspace_sync;
namespace wp = orbel::desktop::workspace_profiles;
using std::chrono::seconds;

const core::SystemClock kClock{};
constexpr std::size_t kDocuments = 100;
constexpr std::int64_t kChangeSets = 100'000;
constexpr std::int64_t kHour = 3600;

double cpu_seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

core::BlockContent paragraph(std::string text) {
  core::BlockContent content;
  content.kind = core::BlockKind::Paragraph;
  content.content = std::move(text);
  return content;
}

// The account's workspace on this device, as the application holds it after sign-in.
struct IdleWorkspace {
  IdleWorkspace() {
    const std::string user = signed_in.user_id();
    const std::string remote = signed_in.service.ensure_workspace(user);
    auto repo =
        must(storage::open_workspace_database(dir.path() + "/workspace.sqlite3", false, kClock));
    must(storage::bind_account_profile_without_key_version(repo, user, remote));
    // The set-up's own commits need not survive a crash; the hour runs with the usual setting.
    must(repo.connection().exec("PRAGMA synchronous=OFF"));
    auto start = std::chrono::steady_clock::now();
    auto heads = create_documents(repo);
    push_everything(repo, remote);
    edit_documents(repo, heads);
    std::fprintf(stderr, "set-up: committed in %.1f s\n", seconds_since(start));
    start = std::chrono::steady_clock::now();
    push_everything(repo, remote);
    std::fprintf(stderr, "set-up: pushed in %.1f s\n", seconds_since(start));
    must(repo.connection().exec("PRAGMA synchronous=NORMAL"));
    state = std::make_unique<commands::AppState>(
        commands::AppStateParts{std::move(repo), dir.path() + "/sources"});
    wp::WorkspaceProfile active;
    active.profile_id = "profile-idle";
    active.directory = dir.path();
    active.database_path = dir.path() + "/workspace.sqlite3";
    active.sources_directory = dir.path() + "/sources";
    active.account_subject_hash = std::string(64, 'a');
    profiles = std::make_unique<wp::ActiveProfileState>(wp::ProfileStore{}, active);

    const auto held = static_cast<std::int64_t>(signed_in.service.changes(remote).size());
    if (held < kChangeSets) {
      fail("the service holds " + std::to_string(held) + " changes, not all of them");
    }
    for (int n = 0; dirty() || pulled() < held; ++n) {
      if (n == 100) fail("the rounds did not settle");
      const auto outcome = sync::run_workspace_sync_round(context());
      if (!outcome.succeeded()) {
        fail("a set-up round failed: " + std::string(outcome.error->message));
      }
    }
  }

  void push_everything(storage::DocumentRepository& repo, const std::string& remote) {
    auto ctx = must(account::account_sync_context(*signed_in.runtime, signed_in.user_id()));
    auto built = must(sync::new_sync_service_client(std::move(ctx.config), ctx.account_user_id,
                                                    ctx.sync_device_id));
    if (!built) fail("no sync connection");
    const sync::SyncServiceConnection connection = std::move(*built);
    must(sync::register_sync_device(connection, sync::kSyncDeviceName, sync::kSyncDevicePlatform,
                                    "0.1.64"));
    const sync::WorkspaceKey key =
        must(sync::read_workspace_key(must(connection.client->fetch_recovery_key())));
    sync::SyncCycleReport report;
    for (;;) {
      const std::int64_t before = report.pushed;
      must(sync::push_outbox(repo, connection, remote, key, report));
      if (report.pushed == before) break;
    }
  }

  static std::vector<core::Document> create_documents(storage::DocumentRepository& repo) {
    std::vector<core::Document> heads;
    must(storage::run_write_transaction(
        repo.connection(), [&](storage::Connection& c) -> storage::StorageStatus {
          for (std::size_t d = 0; d < kDocuments; ++d) {
            core::Document document;
            document.id = "doc-" + core::new_uuid_v7_string();
            document.workspace_id = repo.default_workspace_id();
            document.title = "Notes " + std::to_string(d);
            document.created_at = kClock.now();
            document.updated_at = document.created_at;
            for (int b = 0; b < 8; ++b) {
              document.blocks.push_back(
                  must(core::new_block(paragraph("paragraph " + std::to_string(b)))));
            }
            ORBEL_TRY(storage::insert_document_row(c, document, false));
            ORBEL_TRY(storage::write_document_blocks(c, document, kClock));
            heads.push_back(std::move(document));
          }
          return {};
        }));
    return heads;
  }

  static void edit_documents(storage::DocumentRepository& repo,
                             std::vector<core::Document>& heads) {
    for (std::int64_t n = 0; n < kChangeSets; ++n) {
      core::Document& head = heads[static_cast<std::size_t>(n) % heads.size()];
      core::Block& block = head.blocks[static_cast<std::size_t>(n / 7) % head.blocks.size()];
      core::ChangeSet change;
      change.id = core::new_uuid_v7_string();
      change.workspace_id = head.workspace_id;
      change.document_id = head.id;
      change.device_id = repo.default_device_id();
      change.base_revision = head.revision;
      change.actor = core::ChangeActor::Human;
      core::BlockContent replacement = paragraph("edit " + std::to_string(n));
      change.operations = {core::ReplaceBlock{block.id, block.content_hash, replacement}};
      change.created_at = kClock.now();
      must(storage::commit_change_set(repo, change));
      block = must(core::new_block_with_id(block.id, std::move(replacement)));
      ++head.revision;
    }
  }

  sync::SyncWorkspaceAccess access() { return {*state, *profiles}; }
  sync::SyncRoundContext context() { return {access(), *signed_in.runtime, {}}; }
  bool dirty() {
    auto repository = state->document_repository.lock();
    return must(storage::has_pending_sync_work(**repository));
  }
  std::int64_t pulled() {
    auto repository = state->document_repository.lock();
    return must(storage::get_sync_device_state(**repository)).last_pulled_server_seq;
  }

  orbel::bench::SignedInSync signed_in;
  orbel::testing::TempDir dir{"orbel-idle-sync-worker-bench"};
  std::unique_ptr<commands::AppState> state;
  std::unique_ptr<wp::ActiveProfileState> profiles;
};

IdleWorkspace& idle_workspace() {
  static IdleWorkspace w;
  return w;
}

// One simulated hour of the worker; range(0): whether the main window has the input focus.
void BM_IdleWorkerHour(benchmark::State& state) {
  IdleWorkspace& w = idle_workspace();
  const bool focused = state.range(0) != 0;
  const auto context = w.context();
  std::vector<double> process_s, worker_s;
  double dirty_s = 0, round_s = 0;
  const std::size_t requests_before = w.signed_in.service.requests().size();
  std::int64_t checks = 0, rounds = 0, dirty_answers = 0, failed = 0;
  int runs = 0;
  for (auto _ : state) {
    std::int64_t mono = 0;
    sync::SyncWorkerHooks hooks;
    hooks.monotonic_now = [&] { return std::chrono::steady_clock::time_point(seconds(mono)); };
    hooks.wall_now = [&] {
      return std::chrono::system_clock::time_point(seconds(1'800'000'000 + mono));
    };
    hooks.sleep = [&](seconds tick) {
      mono += tick.count();
      return mono <= kHour;
    };
    hooks.main_window_focused = [&] { return focused; };
    hooks.dirty = [&] {
      const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      const bool answer = sync::background_sync_dirty(context.access);
      dirty_s += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
      ++checks;
      if (answer) ++dirty_answers;
      return answer;
    };
    hooks.round = [&] {
      const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      auto outcome = sync::sync_round_on_worker(context);
      round_s += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
      ++rounds;
      if (!outcome.succeeded()) ++failed;
      return outcome;
    };
    hooks.emit_updated = [] {};

    const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double worker_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto wall_start = std::chrono::steady_clock::now();
    sync::background_sync_loop(hooks);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
    worker_s.push_back(cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - worker_start);
    process_s.push_back(cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start);
    ++runs;
  }
  if (dirty_answers != 0 || failed != 0) fail("the idle hour found work or a round failed");
  state.counters["process_cpu_s_per_hour"] = median(process_s);
  state.counters["worker_cpu_s_per_hour"] = median(worker_s);
  state.counters["goal_cpu_s_per_hour"] = 1.0;
  state.counters["dirty_checks"] = static_cast<double>(checks) / runs;
  state.counters["dirty_check_us"] = dirty_s / static_cast<double>(checks) * 1e6;
  state.counters["rounds"] = static_cast<double>(rounds) / runs;
  state.counters["round_cpu_ms"] = rounds ? round_s / static_cast<double>(rounds) * 1e3 : 0;
  state.counters["requests_per_round"] =
      rounds ? static_cast<double>(w.signed_in.service.requests().size() - requests_before) /
                   static_cast<double>(rounds)
             : 0;
}

BENCHMARK(BM_IdleWorkerHour)
    ->ArgName("focused")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
