// Two workspace databases and an in-memory stand-in for the sync service: what one device stages
// and settles is what the other receives, and a failure at any statement of staging or of
// settling a receipt leaves the outbox as it was.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orbel/core/document/change_set.hpp"
#include "orbel/storage/documents/notebooks.hpp"
#include "orbel/storage/documents/purges.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/sync/pulled_changes.hpp"
#include "orbel/storage/sync/pulled_notebooks.hpp"
#include "orbel/storage/sync/pulled_purge.hpp"
#include "orbel/storage/sync/push_receipts.hpp"
#include "orbel/storage/sync/sync_records.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "sync_test_fixture.hpp"
#include "two_device_harness.hpp"

namespace orbel::storage {
namespace {

using testing::at;
using testing::need;
using testing::paragraph;
using testing::push_and_settle;
using testing::Sequencer;

class PushRoundTest : public testing::SyncFixture {
 protected:
  PushRoundTest() : other_(need(open_memory_database(other_clock_))) {
    // The other device has pushed its own Inbox long ago.
    need(other_.connection().execute("UPDATE documents SET sync_status='synced'"));
  }

  // Applies every change of the service the other device has not seen, through the pull side.
  std::vector<std::string> pull_into_other(const Sequencer& service) {
    return testing::pull_into(other_, service);
  }

  core::FakeClock other_clock_{at("2025-03-02T10:00:00Z")};
  DocumentRepository other_;
};

TEST_F(PushRoundTest, WhatOneDevicePushesTheOtherReceives) {
  ASSERT_NE(workspace(), other_.default_workspace_id());
  ASSERT_NE(device(), other_.default_device_id());
  Sequencer service;

  // Round 1: a new notebook, a document written and edited before its first push, and the Inbox.
  auto notebook = need(create_notebook_tx(repo(), "Work"));
  core::Document notes = edit(store_document({paragraph("first"), paragraph("second")}), 2);
  need(move_documents_to_notebook_tx(repo(), workspace(), std::vector{notes.id}, notebook.id));
  notes = load(notes.id);
  push_and_settle(repo(), service, stage());
  EXPECT_FALSE(pending());
  EXPECT_TRUE(outbox().empty());
  EXPECT_EQ(pull_into_other(service),
            (std::vector<std::string>{"notebook", "snapshot", "snapshot", "notebook"}));

  // The other device holds the same document, bytes and all, at the same revision.
  core::Document received = need(require_document(other_.connection(), notes.id));
  EXPECT_EQ(received.workspace_id, other_.default_workspace_id());
  EXPECT_EQ(received.notebook_id, notes.notebook_id);
  EXPECT_EQ(received.title, notes.title);
  EXPECT_EQ(received.blocks, notes.blocks);
  EXPECT_EQ(received.revision, notes.revision);

  // Round 2: edits of the now synced document travel as change sets, in order, once.
  notes = edit(notes, 3);
  EXPECT_EQ(sync_status_of("documents", notes.id), "synced");
  EXPECT_TRUE(pending());
  const auto due = stage();
  EXPECT_EQ(due.size(), 3u);
  for (const auto& e : due) EXPECT_EQ(e.object_kind, "changeset");
  push_and_settle(repo(), service, due);
  EXPECT_EQ(pull_into_other(service),
            (std::vector<std::string>{"changeset", "changeset", "changeset"}));
  EXPECT_EQ(need(require_document(other_.connection(), notes.id)).blocks, notes.blocks);

  // Round 3: a permanent deletion reaches the other device as a purge.
  notes = commit(change_of(notes, {core::SetDocumentStatus{core::DocumentStatus::Active,
                                                           core::DocumentStatus::Deleted}}))
              .document;
  push_and_settle(repo(), service, stage());
  pull_into_other(service);
  need(purge_document_batch(repo(), std::vector{notes.id}));
  const auto purge_round = stage();
  ASSERT_EQ(purge_round.size(), 1u);
  EXPECT_EQ(purge_round[0].object_kind, "tombstone");
  push_and_settle(repo(), service, purge_round);
  EXPECT_EQ(pull_into_other(service), (std::vector<std::string>{"tombstone"}));
  EXPECT_FALSE(need(load_document(other_.connection(), notes.id)).has_value());

  // Both sides agree on every change: the same receipts, the cursor at the end, nothing left.
  EXPECT_FALSE(pending());
  EXPECT_EQ(need(get_sync_device_state(other_)).last_pulled_server_seq,
            static_cast<std::int64_t>(service.changes.size()));
  for (const auto& c : service.changes) {
    EXPECT_TRUE(need(sync_receipt_exists(conn(), c.change_id, c.server_seq, device())));
    EXPECT_TRUE(
        need(sync_receipt_exists(other_.connection(), c.change_id, c.server_seq, device())));
  }
  // Sequences on the pushing device went up by one per entry, without a gap.
  EXPECT_EQ(device_state().next_device_sequence,
            static_cast<std::int64_t>(service.changes.size()) + 1);
}

// Fails the N-th statement run on a connection (counting every statement the connection starts,
// trigger programs aside) with SQLITE_INTERRUPT, once.
class StatementFault {
 public:
  StatementFault(Connection& conn, int fail_at) : db_(conn.raw()), fail_at_(fail_at) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &on_trace, this);
    sqlite3_progress_handler(db_, 1, &on_progress, this);
  }
  ~StatementFault() {
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
  StatementFault(const StatementFault&) = delete;
  StatementFault& operator=(const StatementFault&) = delete;

  bool fired() const { return fired_; }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  static int on_trace(unsigned, void* context, void* statement, void* text) {
    auto* self = static_cast<StatementFault*>(context);
    const std::string_view sql = static_cast<const char*>(text);
    if (sql.starts_with("--")) return 0;  // a trigger's program
    self->seen_.push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    if (static_cast<int>(self->seen_.size()) == self->fail_at_) self->armed_ = true;
    return 0;
  }
  static int on_progress(void* context) {
    auto* self = static_cast<StatementFault*>(context);
    if (!self->armed_) return 0;
    self->armed_ = false;
    self->fired_ = true;
    return 1;
  }

  sqlite3* db_;
  int fail_at_;
  bool armed_ = false;
  bool fired_ = false;
  std::vector<std::string> seen_;
};

// What staging and receipts may change, without the ids they make afresh each run.
struct OutboxState {
  std::vector<testing::OutboxRow> outbox;
  SyncDeviceState device;
  std::vector<std::string> statuses;  // sync statuses and receipts
  friend bool operator==(const OutboxState&, const OutboxState&) = default;
};

class CrashSafetyTest : public PushRoundTest {
 protected:
  static OutboxState state_of(DocumentRepository& repository) {
    Connection& c = repository.connection();
    const auto texts = [&](std::string_view sql) {
      return *c.query_all(sql, {}, [](const Row& row) { return row.column_text(0); });
    };
    OutboxState state;
    for (const std::string& row :
         texts("SELECT object_kind || ' ' || object_id || ' ' || device_sequence "
               "FROM sync_outbox ORDER BY device_sequence")) {
      const auto first = row.find(' ');
      const auto last = row.rfind(' ');
      state.outbox.push_back({row.substr(0, first), row.substr(first + 1, last - first - 1),
                              std::stoll(row.substr(last + 1))});
    }
    state.device = *get_sync_device_state(repository);
    for (std::string_view sql :
         {"SELECT id || sync_status FROM documents ORDER BY id",
          "SELECT change_id || sync_status FROM changesets ORDER BY change_id",
          "SELECT mutation_id || sync_status FROM notebook_mutations ORDER BY mutation_id",
          "SELECT document_id || sync_status FROM purged_documents ORDER BY document_id",
          "SELECT change_id || server_seq FROM sync_receipts ORDER BY change_id",
          "SELECT conflict_id || document_id FROM sync_conflicts ORDER BY conflict_id",
          "SELECT id || name FROM notebooks ORDER BY id",
          "SELECT document_id || operation_kind FROM pending_share_revokes ORDER BY document_id",
          "SELECT id || revision || COALESCE(notebook_id, '') FROM documents ORDER BY id"}) {
      const auto rows = texts(sql);
      state.statuses.insert(state.statuses.end(), rows.begin(), rows.end());
    }
    return state;
  }

  std::string template_path() {
    const std::string path = dir_ / "template.sqlite3";
    std::filesystem::remove(path);
    if (auto copied = conn().backup_to(path); !copied) {
      throw std::runtime_error(copied.error().to_string());
    }
    return path;
  }

  // Runs `operation` on a fresh copy of `path` once per statement it issues, failing that
  // statement. A failure before the commit must leave the state as before; one at or after it
  // (the commit's own report, the listing after it) must leave the state of a clean run; the
  // file must stay sound either way.
  //
  // Not `strict`: SQLite does not fail every statement the fault interrupts (a document row
  // written through its full-text triggers runs on to the end), so a run may end clean; then
  // only "nothing of it or all of it" is checked, by whether the operation failed.
  template <class Operation>
  void fail_each_statement(const std::string& path, Operation operation, bool strict = true) {
    bool last_failed = false;
    const auto run = [&](int fail_at, OutboxState& after, std::vector<std::string>& seen) {
      const std::string copy = dir_ / "run.sqlite3";
      std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
      DocumentRepository repository = need(open_database_file(copy, clock_));
      bool failed = false;
      bool fired = false;
      {
        StatementFault fault(repository.connection(), fail_at);
        failed = !operation(repository);
        fired = fault.fired();
        seen = fault.seen();
      }
      if (strict) {
        EXPECT_EQ(failed, fired) << "statement " << fail_at;
      }
      last_failed = failed;
      after = state_of(repository);
      auto integrity = repository.connection().query_one(
          "PRAGMA integrity_check", {}, [](const Row& row) { return row.column_text(0); });
      EXPECT_EQ(*integrity, "ok");
      return fired;
    };
    OutboxState before, clean;
    std::vector<std::string> statements;
    {
      DocumentRepository repository = need(open_database_file(path, clock_));
      before = state_of(repository);
    }
    run(0, clean, statements);
    ASSERT_NE(clean, before);
    const auto commit = std::find(statements.begin(), statements.end(), "COMMIT");
    ASSERT_NE(commit, statements.end());
    const int commit_at = static_cast<int>(commit - statements.begin()) + 1;
    for (int n = 1; n <= static_cast<int>(statements.size()); ++n) {
      SCOPED_TRACE("failing statement " + std::to_string(n) + ": " + statements[n - 1]);
      OutboxState after;
      std::vector<std::string> seen;
      EXPECT_TRUE(run(n, after, seen));
      if (n == commit_at) {
        // SQLite reports the interruption after the commit itself has happened.
        EXPECT_TRUE(after == before || after == clean);
      } else if (strict) {
        EXPECT_EQ(after, n < commit_at ? before : clean);
      } else {
        EXPECT_EQ(after, last_failed && n < commit_at ? before : clean);
      }
    }
  }

  orbel::testing::TempDir dir_;
};

TEST_F(CrashSafetyTest, StagingIsAllOrNothingAtEveryStatement) {
  auto notebook = need(create_notebook_tx(repo(), "Work"));
  core::Document fresh = edit(store_document({paragraph("new")}), 1);
  core::Document synced = store_document({paragraph("old")});
  exec("UPDATE documents SET sync_status='synced' WHERE id=?1", {synced.id});
  exec("UPDATE changesets SET sync_status='synced'");
  edit(synced, 2);
  need(move_documents_to_notebook_tx(repo(), workspace(), std::vector{fresh.id}, notebook.id));
  stage(1);  // one entry staged earlier stays as it is
  fail_each_statement(template_path(), [](DocumentRepository& repository) {
    return stage_sync_outbox(repository, 100).has_value();
  });
}

TEST_F(CrashSafetyTest, ReceiptsAreAllOrNothingAtEveryStatement) {
  const core::Document fresh = store_document({paragraph("fresh")});
  const core::Document synced = store_document({paragraph("synced")});
  core::Document doomed = store_document({paragraph("doomed")});
  exec("UPDATE documents SET sync_status='synced' WHERE id<>?1", {fresh.id});
  edit(synced, 1);
  doomed = commit(change_of(doomed, {core::SetDocumentStatus{core::DocumentStatus::Active,
                                                             core::DocumentStatus::Deleted}}))
               .document;
  need(purge_document_batch(repo(), std::vector{doomed.id}));
  need(create_notebook_tx(repo(), "Work"));
  const std::vector<SyncOutboxEntry> entries = stage();
  // The doomed document's deletion goes out ahead of its tombstone, its source row gone.
  ASSERT_EQ(entries.size(), 5u);
  const std::string path = template_path();
  for (const SyncOutboxEntry& entry : entries) {
    SCOPED_TRACE(entry.object_kind);
    std::string change_id = entry.object_id;
    StorageStatus (*settle)(DocumentRepository&, const PushReceipt&) = apply_changeset_receipt;
    if (entry.object_kind == "snapshot") {
      change_id = need(read_outbox_document_snapshot(entry)).snapshot.snapshot_id;
      settle = apply_snapshot_receipt;
    } else if (entry.object_kind == "notebook") {
      settle = apply_notebook_receipt;
    } else if (entry.object_kind == "tombstone") {
      settle = apply_purge_receipt;
    }
    const PushReceipt receipt{entry.outbox_id, change_id, entry.device_sequence + 40, device()};
    fail_each_statement(path, [&](DocumentRepository& repository) {
      return settle(repository, receipt).has_value();
    });
  }
}

// Every pulled kind, failed at each statement it issues: nothing of the object before its
// commit (no receipt, copy, journal row or cursor move), all of it after.
TEST_F(CrashSafetyTest, PulledObjectsAreAllOrNothingAtEveryStatement) {
  const std::string remote = "remote-device";
  const Notebook work = need(create_notebook_tx(repo(), "Work"));
  const core::Document shared = store_document({paragraph("shared")}, "Shared");
  const core::Document edited = store_document({paragraph("edited")}, "Edited");
  const core::Document live = store_document({paragraph("live")}, "Live");
  mark_all_synced();
  exec(
      "INSERT INTO document_shares (document_id,workspace_id,share_id,share_url,"
      "published_revision,published_at,status,updated_at) VALUES(?1,?2,'s1','https://s/1',0,"
      "'2025-03-01T08:00:00.000Z','active','2025-03-01T08:00:00.000Z')",
      {shared.id, workspace()});
  const auto remote_change = [&](const core::Document& document,
                                 std::vector<core::PatchOperation> operations) {
    core::ChangeSet change = change_of(document, std::move(operations));
    change.device_id = remote;
    return change;
  };
  const core::ChangeSet deletion = remote_change(
      shared,
      {core::SetDocumentStatus{core::DocumentStatus::Active, core::DocumentStatus::Deleted}});
  const core::ChangeSet stale = remote_change(edited, {replace(edited.blocks[0], "theirs")});
  commit(change_of(edited, {replace(edited.blocks[0], "mine")}));

  core::Document fresh;
  fresh.id = core::new_uuid_v7_string();
  fresh.workspace_id = "remote-workspace";
  fresh.notebook_id = work.id;
  fresh.title = "Fresh";
  fresh.blocks = {paragraph("fresh")};
  fresh.created_at = clock_.now();
  fresh.updated_at = clock_.now();
  PulledDocumentSnapshot snapshot;
  snapshot.snapshot = {core::new_uuid_v7_string(),        fresh.id, 0,           fresh,
                       document_blocks_sha256_hex(fresh), remote,   clock_.now()};

  NotebookMutation create;
  create.mutation_id = core::new_uuid_v7_string();
  create.workspace_id = "remote-workspace";
  create.device_id = remote;
  create.created_at = clock_.now();
  create.operation = CreateNotebook{
      Notebook{"nb-remote", "remote-workspace", "Home", clock_.now(), clock_.now(), std::nullopt}};
  const PurgeDocument purge{1, core::new_uuid_v7_string(), live.id, clock_.now()};

  const std::string path = template_path();
  const std::vector<std::pair<std::string, std::function<bool(DocumentRepository&)>>> pulls = {
      {"applied deletion",
       [&](DocumentRepository& r) {
         return apply_pulled_change_set(r, deletion, 1, remote).has_value();
       }},
      {"conflict",
       [&](DocumentRepository& r) {
         return apply_pulled_change_set(r, stale, 1, remote).has_value();
       }},
      {"snapshot",
       [&](DocumentRepository& r) {
         return apply_pulled_document_snapshot(r, snapshot, 1, remote).has_value();
       }},
      {"notebook",
       [&](DocumentRepository& r) {
         return apply_pulled_notebook_mutation(r, create, 1, remote).has_value();
       }},
      {"purge",
       [&](DocumentRepository& r) { return apply_pulled_purge(r, purge, 1, remote).has_value(); }},
  };
  for (const auto& [name, pull] : pulls) {
    SCOPED_TRACE(name);
    fail_each_statement(path, pull, /*strict=*/false);
  }
}

}  // namespace
}  // namespace orbel::storage
