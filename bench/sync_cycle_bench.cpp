// The sync cycle against the fake sync service over loopback TLS, signed in through the fake
// account service as the application is, each figure beside its floor in the same run:
//
// - First sync: device A pushes 16,000 changes (1,000 document snapshots and their edits); a
//   fresh device B (a workspace database file) runs one cycle, which pulls them in 32 pages of
//   500. Floor: the same changes, already opened, stored on another fresh file by the pulled
//   side's storage operations called directly, plus the fake's own serving time (the cycle's
//   requests sent again with libcurl over one connection, nothing opened or stored). Goal 1.5x.
// - Peak heap of one page of 500 large snapshots (about 24 KB of text each): opening and applying
//   the fetched page, and the whole pull step of that page (whose figure also holds the
//   in-process fake's copy of its reply), beside the reply's own bytes. Goal 2x.
// - Push of 10,000 local edits (100 batches of 100). Floor: sealing them
//   (`build_push_change_payload` alone) plus sending the same request bodies with libcurl to the
//   same fake. The fake answers a repeated idempotency key from memory, so the floor's requests
//   carry keys of their own: it takes the changes as duplicates, which it must still look up.
//   Goal 1.5x. The floor needs the entries staged, so the timed push finds all 10,000 staged;
//   "unstaged_*" times the same push of another device whose outbox is empty at the start.
//   "receipt_writes_ms", outside the floor, times what the stored forms alone ask of the 10,000
//   receipts (each its receipt row, its change set marked synced and its entry deleted, in a
//   transaction of its own) on a copy of the outbox the timed push met.
//
// The convergence test's rate is not measured here: its schedules are the test's own (gtest
// devices and checks). Time its seeds in a release build with tests instead, the way
// scripts/soak-sync runs them: KEZ_ORBEL_SYNC_SOAK_SEEDS=100 on
// kez-orbel-workspace_sync-tests --gtest_filter='SyncConvergence.Every*'.
//
// Every timed step is checked (counts applied, receipts recorded, statuses) and aborts otherwise.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "account/fake_account_service.hpp"
#include "account/runtime.hpp"
#include "account/sign_in.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/sync/pulled_changes.hpp"
#include "orbel/storage/sync/pulled_notebooks.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/fake_sync_service.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "orbel/testing/xdg_dirs.hpp"
#include "support/bench_checks.hpp"
#include "support/heap_peak.hpp"
#include "workspace_sync/inbound_change.hpp"
#include "workspace_sync/outbound_change.hpp"
#include "workspace_sync/outbox_push.hpp"
#include "workspace_sync/pull_apply.hpp"
#include "workspace_sync/sync_client.hpp"
#include "workspace_sync/sync_cycle.hpp"
#include "workspace_sync/sync_steps.hpp"

namespace {

using orbel::bench::fail;
using orbel::bench::must;
using orbel::bench::check;

namespace account = orbel::desktop::account;
namespace core = orbel::core;
namespace storage = orbel::storage;
namespace sync = orbel::desktop::workspace_sync;
using Clock = std::chrono::steady_clock;

const core::SystemClock kClock{};
constexpr std::int64_t kFirstSyncChanges = 16'000;
constexpr std::size_t kFirstSyncDocuments = 1'000;
constexpr std::int64_t kPushChanges = 10'000;
constexpr std::size_t kPushDocuments = 100;
constexpr std::size_t kLargeSnapshots = 500;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

core::BlockContent paragraph(std::string text) {
  core::BlockContent content;
  content.kind = core::BlockKind::Paragraph;
  content.content = std::move(text);
  return content;
}

// An account signed in through the fake account service, whose authorized transport reaches the
// fake sync service over TLS, every certificate check on.
struct SignedInAccount {
  SignedInAccount() {
    ca_bundle = dir.path() + "/trusted.pem";
    std::ofstream(ca_bundle, std::ios::binary)
        << read_file(accounts.ca_file()) << read_file(service.ca_file());
    env.set(std::string(account::kAccountOriginVariable), accounts.origin());
    env.set(std::string(account::kGatewayUrlVariable), accounts.origin());
    env.set(std::string(sync::kSyncUrlVariable), service.origin());
    account::AccountRuntimeOptions options;
    options.ca_file = ca_bundle;
    options.clock = [now = now]() -> std::optional<std::uint64_t> { return now->load(); };
    options.report = [](std::string_view, std::string_view) {};
    options.keychain_report = [](std::string_view) {};
    runtime = account::build_account_runtime("device-1", dir.path(), account::kAccountServiceName,
                                             options);
    auto flow = must(account::begin_loopback_login(*runtime, true));
    must(account::request_sms_login_code(*runtime, flow.flow_id, "13800000000"));
    must(account::complete_sms_login(*runtime, flow.flow_id, "13800000000", "123456"));
    auto binding = must(account::confirm_account_workspace_binding(*runtime, user_id()));
    must(binding.commit());
    service.accept_token(token(), user_id());
    workspace = service.ensure_workspace(user_id());
  }

  std::string user_id() {
    std::lock_guard lock(accounts.state().mutex);
    return accounts.state().user_id;
  }
  std::string token() {
    std::lock_guard lock(accounts.state().mutex);
    return accounts.state().access_token;
  }
  std::int64_t held() { return static_cast<std::int64_t>(service.changes(workspace).size()); }

  orbel::testing::TempDir dir{"orbel-sync-cycle-bench"};
  account::testing::FakeAccountService accounts;
  orbel::testing::FakeSyncService service;
  orbel::testing::ScopedEnv env;
  std::string ca_bundle;
  std::shared_ptr<std::atomic<std::uint64_t>> now =
      std::make_shared<std::atomic<std::uint64_t>>(1'800'000'000);
  std::shared_ptr<account::AccountRuntime> runtime;
  std::string workspace;
};

// A workspace database (a file when `path` is given, else in memory) bound to the account's
// remote workspace, with its own registered sync device.
struct Device {
  Device(SignedInAccount& signed_in, const std::string& installation, const std::string& path)
      : repo(path.empty() ? must(storage::open_memory_database(kClock))
                          : must(storage::open_workspace_database(path, false, kClock))),
        workspace(signed_in.workspace) {
    must(storage::bind_account_profile_without_key_version(repo, signed_in.user_id(), workspace));
    auto context = must(account::account_sync_context(*signed_in.runtime, signed_in.user_id()));
    connection = must(must(sync::new_sync_service_client(
                          std::move(context.config), context.account_user_id,
                          account::sync_device_id(installation, context.account_user_id))),
                      "no sync connection");
    must(sync::register_sync_device(connection, sync::kSyncDeviceName, sync::kSyncDevicePlatform,
                                    "0.1.64"));
  }

  sync::WorkspaceKey key() {
    return must(sync::read_workspace_key(must(connection.client->fetch_recovery_key())));
  }
  std::int64_t count(const std::string& sql) {
    return must(repo.connection().query_one(
        sql, {}, [](const storage::Row& row) { return row.column_i64(0); }));
  }
  // Pushes batches until the outbox has nothing due; answers the receipts recorded.
  std::int64_t push_all(const sync::WorkspaceKey& key) {
    sync::SyncCycleReport report;
    for (;;) {
      const std::int64_t before = report.pushed;
      must(sync::push_outbox(repo, connection, workspace, key, report));
      if (report.pushed == before) return report.pushed;
    }
  }

  storage::DocumentRepository repo;
  std::string workspace;
  sync::SyncServiceConnection connection;
};

// Local documents of `blocks` paragraphs of `text_bytes` each, as the create command stores them
// (their snapshots go out with the next push); answers their heads.
std::vector<core::Document> create_documents(Device& device, std::size_t documents,
                                             std::size_t blocks, std::size_t text_bytes) {
  std::vector<core::Document> heads;
  storage::Connection& conn = device.repo.connection();
  must(conn.exec("BEGIN IMMEDIATE"));
  for (std::size_t d = 0; d < documents; ++d) {
    core::Document document;
    document.id = "doc-" + core::new_uuid_v7_string();
    document.workspace_id = device.repo.default_workspace_id();
    document.title = "Notes " + std::to_string(d);
    document.created_at = kClock.now();
    document.updated_at = document.created_at;
    for (std::size_t b = 0; b < blocks; ++b) {
      std::string text = "paragraph " + std::to_string(b) + " of notes " + std::to_string(d) + " ";
      while (text.size() < text_bytes) text += "the quick brown fox jumps over the lazy dog ";
      text.resize(std::max(text_bytes, std::size_t{16}));
      document.blocks.push_back(*core::new_block(paragraph(std::move(text))));
    }
    must(storage::insert_document_row(conn, document, false));
    must(storage::write_document_blocks(conn, document, kClock));
    heads.push_back(std::move(document));
  }
  must(conn.exec("COMMIT"));
  return heads;
}

// `edits` local change sets, round-robin over the documents, each replacing one paragraph.
void edit_documents(Device& device, std::vector<core::Document>& heads, std::int64_t edits) {
  for (std::int64_t n = 0; n < edits; ++n) {
    core::Document& head = heads[static_cast<std::size_t>(n) % heads.size()];
    core::Block& block = head.blocks[static_cast<std::size_t>(n / 7) % head.blocks.size()];
    core::ChangeSet change;
    change.id = core::new_uuid_v7_string();
    change.workspace_id = head.workspace_id;
    change.document_id = head.id;
    change.device_id = device.repo.default_device_id();
    change.base_revision = head.revision;
    change.actor = core::ChangeActor::Human;
    core::BlockContent replacement = paragraph("edited on device A " + std::to_string(n));
    change.operations = {core::ReplaceBlock{block.id, block.content_hash, replacement}};
    change.created_at = kClock.now();
    must(storage::commit_change_set(device.repo, change));
    block = *core::new_block_with_id(block.id, std::move(replacement));
    ++head.revision;
  }
}

// libcurl over one connection, trusting the fake's authority; sends recorded requests again.
class CurlSender {
 public:
  explicit CurlSender(const std::string& ca_file) : handle_(curl_easy_init()) {
    check(handle_ != nullptr, "curl_easy_init failed");
    curl_easy_setopt(handle_, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CurlSender::write);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &received_);
  }
  ~CurlSender() { curl_easy_cleanup(handle_); }
  CurlSender(const CurlSender&) = delete;
  CurlSender& operator=(const CurlSender&) = delete;

  // Sends it and answers the status; the reply's bytes are counted in `received()`.
  long send(const orbel::testing::RecordedRequest& request, const std::string& origin_url) {
    std::string url = origin_url + request.path;
    if (!request.query.empty()) url += "?" + request.query;
    curl_slist* headers = nullptr;
    for (const auto& header : request.headers) {
      const std::string& name = header.name;
      if (name == "host" || name == "content-length" || name == "connection" ||
          name == "transfer-encoding" || name == "accept-encoding") {
        continue;
      }
      headers = curl_slist_append(headers, (name + ": " + header.value).c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
    if (request.method == "GET") {
      curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(handle_, CURLOPT_POST, 1L);
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
    const CURLcode code = curl_easy_perform(handle_);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) fail(std::string("curl: ") + curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  std::size_t received() const { return received_; }

 private:
  static std::size_t write(char*, std::size_t size, std::size_t count, void* counted) {
    *static_cast<std::size_t*>(counted) += size * count;
    return size * count;
  }
  CURL* handle_;
  std::size_t received_ = 0;
};

std::string origin_url(SignedInAccount& signed_in) {
  std::string origin = signed_in.service.origin();
  if (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

// The requests the fake received from index `from` on whose path ends with `suffix`.
std::vector<orbel::testing::RecordedRequest> requests_since(SignedInAccount& signed_in,
                                                            std::size_t from,
                                                            std::string_view suffix = {}) {
  auto all = signed_in.service.requests();
  std::vector<orbel::testing::RecordedRequest> picked;
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].path.ends_with(suffix)) picked.push_back(std::move(all[i]));
  }
  return picked;
}

// Every change the workspace holds, opened as the pull step opens them, in pages of 500.
std::vector<sync::DecryptedPulledChange> open_all(Device& device, const sync::WorkspaceKey& key) {
  std::vector<sync::DecryptedPulledChange> opened;
  std::int64_t after = 0;
  for (;;) {
    auto page = must(device.connection.client->pull_changes(
        sync::PullChangesQuery{device.workspace, after, sync::kPullPageLimit}));
    for (auto& change : page.changes) {
      after = change.server_seq;
      opened.push_back(must(sync::decrypt_inbound_change(device.connection.user_id,
                                                         device.workspace, key,
                                                         std::move(change))));
    }
    if (!page.has_more) return opened;
  }
}

// Seconds spent storing, by kind, to tell where the floor's own time goes.
struct StoreTimes {
  double snapshots = 0;
  double change_sets = 0;
  double notebooks = 0;
};

// The pulled side's storing operation of each opened change, called directly.
void store_directly(storage::DocumentRepository& repo, sync::DecryptedPulledChange& opened,
                    StoreTimes& times) {
  const sync::PulledChange& m = opened.change;
  const auto start = Clock::now();
  double* spent = &times.notebooks;
  std::visit(
      [&]<class P>(P& payload) {
        if constexpr (std::is_same_v<P, core::ChangeSet>) {
          payload.workspace_id = repo.default_workspace_id();
          must(storage::apply_pulled_change_set(repo, std::move(payload), m.server_seq,
                                                m.device_id));
          spent = &times.change_sets;
        } else if constexpr (std::is_same_v<P, storage::PulledDocumentSnapshot>) {
          payload.snapshot.document.workspace_id = repo.default_workspace_id();
          must(storage::apply_pulled_document_snapshot(repo, std::move(payload), m.server_seq,
                                                       m.device_id));
          spent = &times.snapshots;
        } else if constexpr (std::is_same_v<P, storage::NotebookMutation>) {
          must(storage::apply_pulled_notebook_mutation(repo, std::move(payload), m.server_seq,
                                                       m.device_id));
        } else {
          fail("an unexpected kind of pulled change");
        }
      },
      opened.payload);
  *spent += seconds_since(start);
}

// The writes the stored forms ask of each pushed change set's receipt, and nothing else: the
// receipt row, the change set marked synced and its outbox entry deleted, in a write transaction
// of its own per receipt, in push order, on a copy of the outbox the timed push met. Seconds.
double time_receipt_writes(storage::Connection& conn, const std::string& device_id) {
  struct Entry {
    std::string outbox_id;
    std::string change_id;
  };
  const auto entries = must(conn.query_all(
      "SELECT outbox_id,object_id FROM sync_outbox WHERE object_kind='changeset' "
      "ORDER BY device_sequence",
      {}, [](const storage::Row& row) -> std::expected<Entry, storage::SqliteError> {
        return Entry{must(row.column_text(0)), must(row.column_text(1))};
      }));
  check(static_cast<std::int64_t>(entries.size()) == kPushChanges,
        "the copied outbox does not hold 10,000 change sets");
  const std::string now = "2026-01-01T00:00:00.000Z";
  std::int64_t server_seq = 1'000'000;
  const auto start = Clock::now();
  for (const Entry& entry : entries) {
    ++server_seq;
    must(storage::run_write_transaction(
        conn, [&](storage::Connection& c) -> std::expected<void, storage::SqliteError> {
          if (auto done = c.execute("INSERT INTO sync_receipts(change_id,server_seq,"
                                    "source_device_id,applied_at) VALUES(?1,?2,?3,?4)",
                                    {entry.change_id, server_seq, device_id, now});
              !done) {
            return std::unexpected(done.error());
          }
          if (auto done = c.execute("UPDATE changesets SET sync_status='synced' "
                                    "WHERE change_id=?1",
                                    {entry.change_id});
              !done) {
            return std::unexpected(done.error());
          }
          if (auto done = c.execute("DELETE FROM sync_outbox WHERE outbox_id=?1",
                                    {entry.outbox_id});
              !done) {
            return std::unexpected(done.error());
          }
          return {};
        }));
  }
  return seconds_since(start);
}

void report(benchmark::State& state, double measured, double floor, double goal) {
  state.counters["measured_ms"] = measured * 1e3;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["ratio"] = measured / floor;
  state.counters["goal_ratio"] = goal;
}

// --- first sync ---------------------------------------------------------------------------------

void BM_FirstSyncOf16000RemoteChanges(benchmark::State& state) {
  SignedInAccount signed_in;
  Device a(signed_in, "device-a", "");
  const sync::WorkspaceKey key = a.key();
  auto heads = create_documents(a, kFirstSyncDocuments, 8, 60);
  a.push_all(key);
  edit_documents(a, heads, kFirstSyncChanges - signed_in.held());
  a.push_all(key);
  check(signed_in.held() == kFirstSyncChanges, "device A did not push 16,000 changes");

  double cycle = 0, local = 0, serving = 0;
  StoreTimes times;
  int runs = 0;
  for (auto _ : state) {
    const std::string stem = signed_in.dir.path() + "/b" + std::to_string(runs);
    Device b(signed_in, "device-b-" + std::to_string(runs), stem + ".sqlite3");
    const std::size_t mark = signed_in.service.requests().size();
    auto start = Clock::now();
    must(sync::run_sync_cycle_on_repository(b.connection, b.repo, b.workspace));
    const double cycle_s = seconds_since(start);
    state.SetIterationTime(cycle_s);
    const auto device_state = must(storage::get_sync_device_state(b.repo));
    check(device_state.last_pulled_server_seq == kFirstSyncChanges &&
              device_state.last_acked_server_seq == kFirstSyncChanges &&
              b.count("SELECT COUNT(*) FROM sync_receipts") == kFirstSyncChanges &&
              b.count("SELECT COUNT(*) FROM documents WHERE id LIKE 'doc-%'") ==
                  static_cast<std::int64_t>(kFirstSyncDocuments),
          "device B's first sync did not apply the 16,000 changes");
    check(b.count("SELECT SUM(revision) FROM documents WHERE id LIKE 'doc-%'") ==
              must(a.repo.connection().query_one(
                  "SELECT SUM(revision) FROM documents WHERE id LIKE 'doc-%'", {},
                  [](const storage::Row& row) { return row.column_i64(0); })),
          "device B's documents are not at device A's revisions");
    const auto cycle_requests = requests_since(signed_in, mark);

    // The floor: the fake serving the cycle's requests again, nothing opened or stored...
    CurlSender curl(signed_in.ca_bundle);
    const std::string origin = origin_url(signed_in);
    start = Clock::now();
    for (const auto& request : cycle_requests) {
      const long status = curl.send(request, origin);
      check(status == 200, "the fake answered " + std::to_string(status) + " to " + request.path);
    }
    const double serving_s = seconds_since(start);

    // ...plus the same changes, opened beforehand, stored directly on another fresh file.
    Device floor(signed_in, "device-floor-" + std::to_string(runs), stem + "-floor.sqlite3");
    auto opened = open_all(floor, key);
    check(static_cast<std::int64_t>(opened.size()) == kFirstSyncChanges,
          "the floor did not open 16,000 changes");
    start = Clock::now();
    for (auto& change : opened) store_directly(floor.repo, change, times);
    const double local_s = seconds_since(start);
    check(floor.count("SELECT COUNT(*) FROM sync_receipts") == kFirstSyncChanges,
          "the floor did not store 16,000 receipts");

    cycle += cycle_s;
    serving += serving_s;
    local += local_s;
    ++runs;
    state.counters["requests"] = static_cast<double>(cycle_requests.size());
    state.counters["reply_MB"] = static_cast<double>(curl.received()) / 1e6;
  }
  report(state, cycle / runs, (local + serving) / runs, 1.5);
  state.counters["floor_apply_ms"] = local / runs * 1e3;
  state.counters["floor_serving_ms"] = serving / runs * 1e3;
  state.counters["floor_snapshots_ms"] = times.snapshots / runs * 1e3;
  state.counters["floor_change_sets_ms"] = times.change_sets / runs * 1e3;
  state.counters["changes_per_s"] = static_cast<double>(kFirstSyncChanges) * runs / cycle;
}

// --- the heap of a page of large snapshots ------------------------------------------------------

void BM_PeakHeapOfAPageOf500LargeSnapshots(benchmark::State& state) {
  SignedInAccount signed_in;
  Device a(signed_in, "device-a", "");
  const sync::WorkspaceKey key = a.key();
  create_documents(a, kLargeSnapshots, 48, 500);
  a.push_all(key);
  const std::int64_t held = signed_in.held();
  check(held >= static_cast<std::int64_t>(kLargeSnapshots), "device A did not push the snapshots");

  double apply_peak = 0, step_peak = 0, page_mb = 0;
  int runs = 0;
  for (auto _ : state) {
    const std::string stem = signed_in.dir.path() + "/h" + std::to_string(runs);
    // The page as the service sends it: its bytes, from the same request again.
    Device b(signed_in, "device-h-" + std::to_string(runs), stem + ".sqlite3");
    const std::size_t mark = signed_in.service.requests().size();
    auto page = must(b.connection.client->pull_changes(
        sync::PullChangesQuery{b.workspace, 0, sync::kPullPageLimit}));
    check(page.changes.size() == sync::kPullPageLimit, "the page does not hold 500 changes");
    const auto sent = requests_since(signed_in, mark, ":pull");
    check(sent.size() == 1, "the page's request was not seen");
    CurlSender curl(signed_in.ca_bundle);
    check(curl.send(sent[0], origin_url(signed_in)) == 200, "the page was not served again");
    page_mb = static_cast<double>(curl.received()) / 1e6;

    // Opening and applying the fetched page.
    sync::SyncCycleReport applied;
    auto start = Clock::now();
    const double peak = orbel::bench::peak_heap_mb([&] {
      std::vector<sync::DecryptedPulledChange> opened;
      opened.reserve(page.changes.size());
      for (auto& change : page.changes) {
        opened.push_back(must(
            sync::decrypt_inbound_change(b.connection.user_id, b.workspace, key, std::move(change))));
      }
      page.changes.clear();
      must(sync::apply_pulled_page(b.repo, std::move(opened), 0, applied));
    });
    state.SetIterationTime(seconds_since(start));
    check(applied.applied + applied.skipped == static_cast<std::int64_t>(sync::kPullPageLimit) &&
              b.count("SELECT COUNT(*) FROM sync_receipts") ==
                  static_cast<std::int64_t>(sync::kPullPageLimit),
          "the page of snapshots did not apply");

    // The whole pull step of one page on another fresh device, the fake's reply included.
    Device c(signed_in, "device-s-" + std::to_string(runs), stem + "-step.sqlite3");
    sync::SyncCycleReport stepped;
    const double step = orbel::bench::peak_heap_mb([&] {
      must(sync::pull_and_apply_changes(c.repo, c.connection, c.workspace, key, stepped,
                                        sync::PullLimits{sync::kPullPageLimit, 1}));
    });
    check(stepped.last_pulled_server_seq == static_cast<std::int64_t>(sync::kPullPageLimit),
          "the pull step did not apply one page");
    apply_peak += peak;
    step_peak += step;
    ++runs;
  }
  state.counters["page_MB"] = page_mb;
  state.counters["apply_peak_MB"] = apply_peak / runs;
  state.counters["step_peak_MB"] = step_peak / runs;
  state.counters["ratio"] = apply_peak / runs / page_mb;
  state.counters["step_ratio"] = step_peak / runs / page_mb;
  state.counters["goal_ratio"] = 2.0;
}

// --- push ---------------------------------------------------------------------------------------

void BM_PushOf10000LocalChanges(benchmark::State& state) {
  SignedInAccount signed_in;
  double pushed_s = 0, seal_s = 0, send_s = 0, unstaged_s = 0, writes_s = 0;
  int runs = 0;
  for (auto _ : state) {
    Device a(signed_in, "device-p-" + std::to_string(runs), "");
    const sync::WorkspaceKey key = a.key();
    auto heads = create_documents(a, kPushDocuments, 8, 60);
    a.push_all(key);
    edit_documents(a, heads, kPushChanges);
    const std::int64_t held_before = signed_in.held();

    // The floor's first part: sealing the same entries, nothing sent or recorded. Staging
    // answers at most 1,000 entries, so they are staged ahead (the push finds them staged) and
    // read back as the outbox lists them.
    for (std::int64_t staged = 0; staged < kPushChanges; staged += 1'000) {
      must(storage::stage_sync_outbox(a.repo, 1'000));
    }
    check(a.count("SELECT COUNT(*) FROM sync_outbox") == kPushChanges,
          "device A's outbox does not hold 10,000 changes");
    // The outbox as the push meets it, for the receipt writes measured apart below.
    auto copy = must(storage::Connection::open(storage::Connection::kMemoryPath));
    must(copy.set_foreign_keys(true));
    must(a.repo.connection().copy_into(copy));
    const auto entries = must(a.repo.connection().query_all(
        "SELECT outbox_id,workspace_id,object_kind,object_id,device_sequence,payload_json,"
        "attempt_count FROM sync_outbox ORDER BY device_sequence",
        {}, [](const storage::Row& row) -> storage::StorageResult<storage::SyncOutboxEntry> {
          storage::SyncOutboxEntry entry;
          entry.outbox_id = must(row.column_text(0));
          entry.workspace_id = must(row.column_text(1));
          entry.object_kind = must(row.column_text(2));
          entry.object_id = must(row.column_text(3));
          entry.device_sequence = must(row.column_i64(4));
          entry.payload = must(core::parse_json(must(row.column_text(5))));
          entry.attempt_count = must(row.column_i64(6));
          return entry;
        }));
    auto start = Clock::now();
    std::size_t sealed = 0;
    for (const auto& entry : entries) {
      auto prepared = must(sync::build_push_change_payload(
          entry, a.connection.user_id, a.workspace, a.connection.device_id, key));
      sealed += prepared.change.envelope.ciphertext.size();
    }
    const double seal = seconds_since(start);
    benchmark::DoNotOptimize(sealed);

    const std::size_t mark = signed_in.service.requests().size();
    start = Clock::now();
    const std::int64_t pushed = a.push_all(key);
    const double push = seconds_since(start);
    state.SetIterationTime(push);
    check(pushed == kPushChanges && a.count("SELECT COUNT(*) FROM sync_outbox") == 0 &&
              signed_in.held() == held_before + kPushChanges,
          "the push did not record 10,000 receipts");

    // The floor's second part: the same request bodies sent with libcurl, under keys of their
    // own so that the fake looks the changes up instead of replaying its first answers.
    auto requests = requests_since(signed_in, mark, ":push");
    check(requests.size() == static_cast<std::size_t>(kPushChanges / 100),
          "the push did not send 100 batches");
    for (auto& request : requests) {
      for (auto& header : request.headers) {
        if (header.name == "idempotency-key") {
          header.value.back() = header.value.back() == '0' ? '1' : '0';
        }
      }
    }
    CurlSender curl(signed_in.ca_bundle);
    const std::string origin = origin_url(signed_in);
    start = Clock::now();
    for (const auto& request : requests) {
      const long status = curl.send(request, origin);
      check(status == 200, "the fake answered " + std::to_string(status) + " to a push");
    }
    const double send = seconds_since(start);
    check(signed_in.held() == held_before + kPushChanges, "the floor's pushes stored changes");

    // Not part of the floor: what the stored forms alone cost the push's receipts.
    writes_s += time_receipt_writes(copy, a.connection.device_id);

    // The same push from an outbox that holds none of the edits yet, as after editing offline:
    // each step stages its own 100. The timed push above meets all 10,000 staged ahead, the
    // outbox a long run of failed pushes leaves.
    Device b(signed_in, "device-q-" + std::to_string(runs), "");
    auto b_heads = create_documents(b, kPushDocuments, 8, 60);
    b.push_all(key);
    edit_documents(b, b_heads, kPushChanges);
    check(b.count("SELECT COUNT(*) FROM sync_outbox") == 0, "device B's outbox is not empty");
    start = Clock::now();
    const std::int64_t unstaged = b.push_all(key);
    unstaged_s += seconds_since(start);
    check(unstaged == kPushChanges, "the push from an empty outbox did not record 10,000");

    pushed_s += push;
    seal_s += seal;
    send_s += send;
    ++runs;
  }
  report(state, pushed_s / runs, (seal_s + send_s) / runs, 1.5);
  state.counters["floor_seal_ms"] = seal_s / runs * 1e3;
  state.counters["floor_send_ms"] = send_s / runs * 1e3;
  state.counters["changes_per_s"] = static_cast<double>(kPushChanges) * runs / pushed_s;
  state.counters["receipt_writes_ms"] = writes_s / runs * 1e3;
  state.counters["unstaged_measured_ms"] = unstaged_s / runs * 1e3;
  state.counters["unstaged_ratio"] = unstaged_s / (seal_s + send_s);
}

BENCHMARK(BM_FirstSyncOf16000RemoteChanges)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);
BENCHMARK(BM_PeakHeapOfAPageOf500LargeSnapshots)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);
BENCHMARK(BM_PushOf10000LocalChanges)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
