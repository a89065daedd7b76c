// The document commands against a real workspace database: results, refusals and the
// all-or-nothing rules.

#include "documents/document_commands_internal.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/run.hpp"
#include "diagnostics/state_locks.hpp"
#include "documents/documents_test_support.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/documents/notebooks.hpp"
#include "orbel/storage/documents/shares.hpp"
#include "orbel/testing/wait.hpp"

namespace orbel::desktop::documents {
namespace {

using testing::code_of;
using testing::TestWorkspace;

core::DocumentStatus status_of(TestWorkspace& ws, const std::string& id) {
  auto document = get_document(ws.state(), id);
  EXPECT_TRUE(document.has_value()) << id;
  return document ? document->status : core::DocumentStatus::Active;
}

void set_status(TestWorkspace& ws, const std::string& id, core::DocumentStatus status) {
  if (status == core::DocumentStatus::Archived) {
    ASSERT_TRUE(archive_document(ws.state(), id));
  }
  if (status == core::DocumentStatus::Deleted) {
    ASSERT_TRUE(delete_document(ws.state(), id));
  }
}

TEST(CreateDocument, StartsWithOneEmptyParagraphAtRevisionZero) {
  TestWorkspace ws;
  auto document = create_document(ws.state(), "  Plan  ", std::nullopt);
  ASSERT_TRUE(document.has_value()) << document.error().message;
  EXPECT_EQ(document->title, "Plan");
  EXPECT_EQ(document->revision, 0);
  EXPECT_EQ(document->status, core::DocumentStatus::Active);
  EXPECT_FALSE(document->notebook_id.has_value());
  ASSERT_EQ(document->blocks.size(), 1u);
  EXPECT_EQ(document->blocks[0].kind, core::BlockKind::Paragraph);
  EXPECT_EQ(document->blocks[0].content, "");
  EXPECT_EQ(document->blocks[0].version, 1);

  auto stored = get_document(ws.state(), document->id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, *document);
  auto changes = ws.with_repository([&](storage::DocumentRepository& repository) {
    return repository.connection().query_one(
        "SELECT COUNT(*) FROM changesets WHERE document_id = ?1", {document->id},
        [](const storage::Row& row) { return row.column_i64(0); });
  });
  EXPECT_EQ(changes.value_or(-1), 0);  // a creation records no change set
}

TEST(CreateDocument, NotebookChoices) {
  TestWorkspace ws;
  auto live = ws.with_repository([](storage::DocumentRepository& repository) {
    return storage::create_notebook_tx(repository, "Live");
  });
  ASSERT_TRUE(live.has_value());
  auto gone = ws.with_repository([](storage::DocumentRepository& repository) {
    return storage::create_notebook_tx(repository, "Gone");
  });
  ASSERT_TRUE(gone.has_value());
  ws.with_repository([&](storage::DocumentRepository& repository) {
    return storage::delete_notebook_tx(repository, repository.default_workspace_id(), gone->id);
  });
  ws.exec("INSERT INTO workspaces (id, name, is_default, created_at, updated_at) VALUES "
          "('w-other', 'Other', 0, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z');"
          "INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at) VALUES "
          "('n-other', 'w-other', 'Theirs', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z');");

  struct Case {
    const char* name;
    std::optional<std::string> notebook_id;
    const char* code;
  };
  const Case cases[] = {
      {"none", std::nullopt, "ok"},
      {"live", live->id, "ok"},
      {"empty id", "", "INVALID_CHANGE"},
      {"deleted", gone->id, "INVALID_CHANGE"},
      {"other workspace", "n-other", "INVALID_CHANGE"},
      {"unknown", "n-missing", "NOT_FOUND"},
  };
  for (const Case& c : cases) {
    auto before = bootstrap_workspace(ws.state());
    ASSERT_TRUE(before.has_value());
    std::optional<std::string_view> id;
    if (c.notebook_id) id = *c.notebook_id;
    auto document = create_document(ws.state(), "Doc", id);
    EXPECT_EQ(code_of(document), c.code) << c.name;
    auto after = bootstrap_workspace(ws.state());
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->documents.size(), before->documents.size() + (document ? 1 : 0)) << c.name;
    if (document) {
      EXPECT_EQ(document->notebook_id, c.notebook_id) << c.name;
    }
  }
  EXPECT_EQ(code_of(create_document(ws.state(), " \t ", std::nullopt)), "INVALID_CHANGE");
}

TEST(GetAndOpenDocument, OpenClearsOnlyTheUnreadMarker) {
  TestWorkspace ws;
  core::Document document = ws.new_document();
  ws.exec("INSERT INTO document_unread_markers (document_id, source, created_at) VALUES ('" +
          document.id + "', 'murlo', '2024-01-01T00:00:00Z')");
  auto count_markers = [&] {
    return ws
        .with_repository([&](storage::DocumentRepository& repository) {
          return repository.connection().query_one(
              "SELECT COUNT(*) FROM document_unread_markers", {},
              [](const storage::Row& row) { return row.column_i64(0); });
        })
        .value_or(-1);
  };
  ASSERT_TRUE(get_document(ws.state(), document.id));
  EXPECT_EQ(count_markers(), 1);
  EXPECT_EQ(code_of(open_document(ws.state(), "missing")), "NOT_FOUND");
  EXPECT_EQ(count_markers(), 1);
  auto opened = open_document(ws.state(), document.id);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, document);
  EXPECT_EQ(count_markers(), 0);
  EXPECT_EQ(code_of(get_document(ws.state(), "missing")), "NOT_FOUND");
}

TEST(SingleDocumentChanges, StatusAndFavoriteTransitions) {
  enum class Op { Archive, Delete, Restore, FavoriteOn, FavoriteOff };
  struct Case {
    core::DocumentStatus from;
    bool favorite;
    Op op;
    const char* code;
  };
  using S = core::DocumentStatus;
  const Case cases[] = {
      {S::Active, false, Op::Archive, "ok"},
      {S::Archived, false, Op::Archive, "INVALID_CHANGE"},
      // A deleted document goes back through restore; only an undo archives it directly.
      {S::Deleted, false, Op::Archive, "INVALID_CHANGE"},
      {S::Active, false, Op::Delete, "ok"},
      {S::Archived, false, Op::Delete, "ok"},
      {S::Deleted, false, Op::Delete, "INVALID_CHANGE"},
      {S::Active, false, Op::Restore, "INVALID_CHANGE"},
      {S::Archived, false, Op::Restore, "ok"},
      {S::Deleted, false, Op::Restore, "ok"},
      {S::Active, false, Op::FavoriteOn, "ok"},
      {S::Active, false, Op::FavoriteOff, "INVALID_CHANGE"},
      {S::Active, true, Op::FavoriteOn, "INVALID_CHANGE"},
      {S::Archived, false, Op::FavoriteOn, "INVALID_CHANGE"},
  };

  for (const Case& c : cases) {
    TestWorkspace ws;
    core::Document document = ws.new_document();
    set_status(ws, document.id, c.from);
    if (c.favorite) {
      ASSERT_TRUE(set_document_favorite(ws.state(), document.id, true));
    }
    auto before = get_document(ws.state(), document.id);
    ASSERT_TRUE(before.has_value());
    CommandResult<DocumentChangeResult> result = std::unexpected(commands::CommandError{});
    switch (c.op) {
      case Op::Archive: result = archive_document(ws.state(), document.id); break;
      case Op::Delete: result = delete_document(ws.state(), document.id); break;
      case Op::Restore: result = restore_document(ws.state(), document.id); break;
      case Op::FavoriteOn: result = set_document_favorite(ws.state(), document.id, true); break;
      case Op::FavoriteOff: result = set_document_favorite(ws.state(), document.id, false); break;
    }
    const int index = static_cast<int>(&c - cases);
    EXPECT_EQ(code_of(result), c.code) << "case " << index;
    auto after = get_document(ws.state(), document.id);
    ASSERT_TRUE(after.has_value());
    if (result) {
      EXPECT_EQ(result->document, *after);
      EXPECT_EQ(after->revision, before->revision + 1);
      EXPECT_FALSE(result->focus_block_id.has_value());
      EXPECT_TRUE(core::parse_uuid(result->change_id).has_value());
    } else {
      EXPECT_EQ(*after, *before) << "case " << index;
    }
  }
  TestWorkspace ws;
  EXPECT_EQ(code_of(archive_document(ws.state(), "missing")), "NOT_FOUND");
  EXPECT_EQ(code_of(set_document_favorite(ws.state(), "missing", true)), "NOT_FOUND");
}

TEST(RenameDocument, TitleIsCheckedFirstAndStoredTrimmed) {
  TestWorkspace ws;
  core::Document document = ws.new_document("Old");
  EXPECT_EQ(code_of(rename_document(ws.state(), "missing", "   ")), "INVALID_CHANGE");
  EXPECT_EQ(code_of(rename_document(ws.state(), "missing", "New")), "NOT_FOUND");
  auto renamed = rename_document(ws.state(), document.id, "  New  ");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->document.title, "New");
  EXPECT_EQ(renamed->document.revision, 1);
  // A title that can never be stored is the caller's input at fault: no storage error inviting
  // a retry, no diagnostic.
  std::optional<commands::CommandError> nul;
  const auto events = orbel::desktop::testing::recorded_diagnostics([&] {
    auto refused = rename_document(ws.state(), document.id, std::string("a\0b", 3));
    if (!refused) nul = refused.error();
  });
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul->code, "INVALID_CHANGE");
  EXPECT_FALSE(nul->diagnostic_id);
  EXPECT_TRUE(events.empty());
}

TEST(BatchChanges, AllOrNothing) {
  using S = core::DocumentStatus;
  enum class Op { Archive, Delete, Restore };
  struct Case {
    const char* name;
    std::vector<S> statuses;    // of the documents made for the case
    std::vector<int> request;   // indexes into them; -1 is an unknown id
    Op op;
    const char* code;
  };
  const Case cases[] = {
      {"archive actives", {S::Active, S::Active}, {1, 0}, Op::Archive, "ok"},
      {"archive with an archived one", {S::Active, S::Archived, S::Active}, {0, 1, 2}, Op::Archive,
       "INVALID_CHANGE"},
      {"delete active and archived", {S::Active, S::Archived}, {0, 1}, Op::Delete, "ok"},
      {"delete a deleted one", {S::Active, S::Deleted}, {0, 1}, Op::Delete, "INVALID_CHANGE"},
      {"delete twice the same", {S::Active}, {0, 0}, Op::Delete, "INVALID_CHANGE"},
      {"delete nothing", {S::Active}, {}, Op::Delete, "INVALID_CHANGE"},
      {"delete an unknown id", {S::Active}, {0, -1}, Op::Delete, "NOT_FOUND"},
      {"restore archived and deleted", {S::Archived, S::Deleted}, {0, 1}, Op::Restore, "ok"},
      {"restore an active one", {S::Archived, S::Active}, {0, 1}, Op::Restore, "INVALID_CHANGE"},
  };
  for (const Case& c : cases) {
    TestWorkspace ws;
    std::vector<std::string> ids;
    for (S status : c.statuses) {
      ids.push_back(ws.new_document().id);
      set_status(ws, ids.back(), status);
    }
    std::vector<std::string> request;
    for (int index : c.request) request.push_back(index < 0 ? "missing" : ids[index]);
    CommandResult<DocumentBatchChangeResult> result = std::unexpected(commands::CommandError{});
    switch (c.op) {
      case Op::Archive: result = archive_documents(ws.state(), request); break;
      case Op::Delete: result = delete_documents(ws.state(), request); break;
      case Op::Restore: result = restore_documents(ws.state(), request); break;
    }
    EXPECT_EQ(code_of(result), c.code) << c.name;
    if (result) {
      ASSERT_EQ(result->results.size(), request.size()) << c.name;
      for (std::size_t i = 0; i < request.size(); ++i) {
        EXPECT_EQ(result->results[i].document.id, request[i]) << c.name;
        EXPECT_FALSE(result->results[i].focus_block_id.has_value());
      }
    } else {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(status_of(ws, ids[i]), c.statuses[i]) << c.name << " document " << i;
      }
    }
  }
}

TEST(SearchWorkspace, QueryRulesAndLimits) {
  TestWorkspace ws;
  for (int i = 0; i < 105; ++i) ws.new_document("zebra note " + std::to_string(i));
  struct Case {
    std::string query;
    std::optional<std::uint64_t> limit;
    const char* code;
    std::size_t max_hits;
    std::size_t min_hits;
  };
  std::string seventeen_terms;
  for (int i = 0; i < 17; ++i) seventeen_terms += "term" + std::to_string(i) + " ";
  const Case cases[] = {
      {"   ", std::nullopt, "ok", 0, 0},
      {seventeen_terms, std::nullopt, "INVALID_CHANGE", 0, 0},
      {std::string(513, 'a'), std::nullopt, "INVALID_CHANGE", 0, 0},
      {"zebra", std::nullopt, "ok", 30, 30},
      {"zebra", 0, "ok", 1, 1},
      {"zebra", 500, "ok", 100, 100},
      {"zebra", 7, "ok", 7, 7},
  };
  for (const Case& c : cases) {
    auto hits = search_workspace(ws.state(), c.query, c.limit);
    EXPECT_EQ(code_of(hits), c.code) << c.query.substr(0, 20);
    if (!hits) continue;
    EXPECT_LE(hits->size(), c.max_hits) << c.query.substr(0, 20);
    EXPECT_GE(hits->size(), c.min_hits) << c.query.substr(0, 20);
  }
}

// Clocks that keep a search inside its first running statement until the test lets it go, or
// until `asked_to_stop` says the search was asked to stop: the statement then goes on, as a long
// one would, and meets the interrupt at once.
class HeldSearch : public storage::RunTimeClocks {
 public:
  explicit HeldSearch(std::function<bool()> asked_to_stop = {})
      : asked_to_stop_(std::move(asked_to_stop)) {}
  void inside_statement() noexcept override {
    if (held_.exchange(true)) return;
    entered.count_down();
    while (!released.try_wait()) {
      if (asked_to_stop_ && asked_to_stop_()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  int instructions_per_look() const noexcept override { return 10; }

  std::latch entered{1};
  std::latch released{1};

 private:
  std::function<bool()> asked_to_stop_;
  std::atomic<bool> held_ = false;
};

// Clocks of a thread that has used an hour of CPU time at every look.
class BusySearch : public storage::RunTimeClocks {
 public:
  std::int64_t wall_nanos() noexcept override { return now_ += 3'600'000'000'000; }
  std::int64_t cpu_nanos() noexcept override { return now_; }
  int instructions_per_look() const noexcept override { return 10; }

 private:
  std::int64_t now_ = 0;
};

// A search runs on a connection of its own. While one is held inside its statement: an edit of
// the workspace commits and answers, and a second search answers. A profile switch then stops the
// held search (which never lets go on its own) and takes the write side of "workspace profile
// transition" at once; the search answers ACCOUNT_SESSION_CHANGED instead of its hits, and the
// search connections of the profile left are closed. On a file and in memory (the repository's
// connection, which serves on).
TEST(SearchWorkspace, AProfileSwitchStopsARunningSearch) {
  for (const bool on_file : {true, false}) {
    SCOPED_TRACE(on_file ? "file" : "memory");
    TestWorkspace ws(on_file);
    for (int i = 0; i < 5; ++i) ws.new_document("zebra note " + std::to_string(i));
    HeldSearch held([&] { return ws.state().search_connections.giving_way(); });
    CommandResult<std::vector<WorkspaceSearchHit>> first = std::vector<WorkspaceSearchHit>{};
    std::thread search(
        [&] { first = search_workspace(ws.state(), "zebra", std::nullopt, {.clocks = &held}); });
    std::thread profile_switch;
    // However the checks below end, the search is let go and the threads joined.
    const auto let_go_and_join = [&] {
      if (!held.released.try_wait()) held.released.count_down();
      if (search.joinable()) search.join();
      if (profile_switch.joinable()) profile_switch.join();
    };
    struct Finish {
      const std::function<void()> run;
      ~Finish() { run(); }
    } finish{let_go_and_join};
    held.entered.wait();

    if (on_file) {
      ASSERT_TRUE(ws.state().document_repository.try_lock()) << "the search holds the repository";
      const core::Document late = ws.new_document("zebra late");
      auto renamed = rename_document(ws.state(), late.id, "zebra later");
      ASSERT_TRUE(renamed) << renamed.error().message;
      auto second = search_workspace(ws.state(), "zebra", std::nullopt);
      ASSERT_TRUE(second) << second.error().message;
      EXPECT_EQ(second->size(), 6u);
    }

    EXPECT_FALSE(ws.state().profile_transition.try_write());
    std::size_t idle_at_switch = 99;
    std::atomic<bool> switched = false;
    profile_switch = std::thread([&] {
      auto transition = commands::write_profile_transition(ws.state());
      EXPECT_TRUE(transition);
      idle_at_switch = ws.state().search_connections.idle_count();
      switched = true;
    });
    // Bounded, so that a switch that waits for the search fails the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!switched && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(switched) << "the switch waits for the held search";
    EXPECT_FALSE(held.released.try_wait()) << "the latch stayed closed";
    search.join();
    EXPECT_EQ(code_of(first), "ACCOUNT_SESSION_CHANGED");
    EXPECT_EQ(idle_at_switch, 0u);
    profile_switch.join();
    auto after = search_workspace(ws.state(), "zebra", std::nullopt);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->size(), on_file ? 6u : 5u) << "searches begin again after the switch";
  }
}

// The exit's step stops a running search at once (it would otherwise hold the exit), which
// answers ACCOUNT_SESSION_CHANGED; no search begins after it.
TEST(SearchWorkspace, TheExitStopsARunningSearch) {
  TestWorkspace ws(true);
  ws.new_document("zebra");
  HeldSearch held([&] { return ws.state().search_connections.giving_way(); });
  CommandResult<std::vector<WorkspaceSearchHit>> running = std::vector<WorkspaceSearchHit>{};
  std::atomic<bool> answered = false;
  std::thread search([&] {
    running = search_workspace(ws.state(), "zebra", std::nullopt, {.clocks = &held});
    answered = true;
  });
  struct Finish {
    HeldSearch& held;
    std::thread& search;
    ~Finish() {
      if (!held.released.try_wait()) held.released.count_down();
      search.join();
    }
  } finish{held, search};
  held.entered.wait();
  app::on_exit_requested(ws.state());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!answered && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(answered) << "the search holds the exit";
  EXPECT_FALSE(held.released.try_wait());
  EXPECT_EQ(code_of(running), "ACCOUNT_SESSION_CHANGED");
  EXPECT_EQ(code_of(search_workspace(ws.state(), "zebra", std::nullopt)), "ACCOUNT_SESSION_CHANGED");
}

// While searches are asked to give way (a switch waits for the write side) no search begins: it
// would read the profile being left. After the switch they begin again; after the exit's
// `close`, never.
TEST(SearchWorkspace, NoSearchBeginsWhileSearchesGiveWay) {
  TestWorkspace ws(true);
  ws.new_document("zebra");
  commands::SearchConnections& pool = ws.state().search_connections;
  struct Step {
    const char* name;
    std::function<void()> act;
    const char* code;
  };
  const Step steps[] = {
      {"before", [] {}, "ok"},
      {"giving way", [&] { pool.give_way(); }, "ACCOUNT_SESSION_CHANGED"},
      {"switched", [&] { pool.clear(); }, "ok"},
      {"closed", [&] { pool.close(); }, "ACCOUNT_SESSION_CHANGED"},
      {"cleared after the close", [&] { pool.clear(); }, "ACCOUNT_SESSION_CHANGED"},
  };
  for (const Step& step : steps) {
    step.act();
    auto hits = search_workspace(ws.state(), "zebra", std::nullopt);
    EXPECT_EQ(code_of(hits), std::string(step.code)) << step.name;
    if (hits) {
      EXPECT_EQ(hits->size(), 1u) << step.name;
    }
    EXPECT_EQ(pool.running(), 0u) << step.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The workspace maintenance

// Polls `done` for up to 20 s.
bool eventually(const std::function<bool()>& done) {
  return ::orbel::testing::eventually(done, std::chrono::seconds(20), std::chrono::milliseconds(2));
}

std::int64_t log_size(TestWorkspace& ws) {
  std::error_code error;
  const auto size = std::filesystem::file_size(ws.root() + "/workspace.sqlite3-wal", error);
  return error ? -1 : static_cast<std::int64_t>(size);
}

// A search held open while edits commit (unless `hold_a_search` is false), on a file, with the
// maintenance started.
struct LogFixture {
  explicit LogFixture(storage::WorkspaceMaintenance::Settings settings, bool hold_a_search = true)
      : ws(true) {
    ws.exec("CREATE TABLE scratch (x BLOB)");
    for (int i = 0; i < 3; ++i) ws.new_document("zebra note " + std::to_string(i));
    ws.exec("PRAGMA wal_checkpoint(TRUNCATE)");  // the schema's creation filled the log
    EXPECT_EQ(log_size(ws), 0);
    EXPECT_TRUE(ws.state().maintenance.start(ws.state().maintenance_host, {}, std::move(settings)));
    if (!hold_a_search) return;
    search = std::thread(
        [&] { held_hits = search_workspace(ws.state(), "zebra", std::nullopt, {.clocks = &held}); });
    held.entered.wait();
  }
  ~LogFixture() {
    let_go();
    ws.state().maintenance.stop();
  }
  void let_go() {
    if (!held.released.try_wait()) held.released.count_down();
    if (search.joinable()) search.join();
  }
  // Edits until the log is longer than `bytes` (the held search keeps it from restarting).
  void grow_log_past(std::int64_t bytes) {
    for (int i = 0; i < 5000 && log_size(ws) <= bytes; ++i) ws.new_document("filler");
    EXPECT_GT(log_size(ws), bytes);
  }

  TestWorkspace ws;
  HeldSearch held;
  CommandResult<std::vector<WorkspaceSearchHit>> held_hits = std::vector<WorkspaceSearchHit>{};
  std::thread search;
};

// While a search holds its snapshot the log only grows; once the last search ends the worker
// restarts it and the file is cut to nothing. The search itself answers as ever.
TEST(WorkspaceLog, TheEndOfTheLastSearchRestartsTheLog) {
  LogFixture f({.restart_after_bytes = 256 << 10, .hold_searches_bytes = std::int64_t{1} << 40});
  f.grow_log_past(1 << 20);
  EXPECT_EQ(f.ws.state().maintenance.counts().restarts, 0u);
  f.let_go();
  ASSERT_TRUE(f.held_hits) << f.held_hits.error().message;
  EXPECT_EQ(f.held_hits->size(), 3u);
  EXPECT_TRUE(eventually([&] { return log_size(f.ws) == 0; })) << log_size(f.ws);
  EXPECT_TRUE(eventually([&] { return f.ws.state().maintenance.counts().restarts >= 1; }));
}

// Past the hold threshold, with a search still running, a new search waits for it to end; then
// the log restarts and the new search answers.
TEST(WorkspaceLog, ALongLogHoldsNewSearchesUntilTheRunningOnesEnd) {
  LogFixture f({.restart_after_bytes = std::int64_t{1} << 40, .hold_searches_bytes = 1 << 20});
  f.grow_log_past(1 << 20);
  ASSERT_TRUE(eventually([&] { return f.ws.state().maintenance.counts().holds == 1; }));
  std::atomic<bool> answered = false;
  CommandResult<std::vector<WorkspaceSearchHit>> next = std::vector<WorkspaceSearchHit>{};
  std::thread later([&] {
    next = search_workspace(f.ws.state(), "zebra", std::nullopt);
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(answered) << "the new search began beside the running one";
  EXPECT_EQ(f.ws.state().search_connections.running(), 1u);
  f.let_go();
  later.join();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->size(), 3u);
  EXPECT_GE(f.ws.state().maintenance.counts().restarts, 1u);
  EXPECT_TRUE(eventually([&] { return log_size(f.ws) == 0; })) << log_size(f.ws);
}

// Without searches the log keeps restarting as SQLite's own checkpoints would restart it, the
// copies back made by the worker instead of the committing thread. The edits leave a moment
// between them, as commands do: edits back to back with none would outrun the copies, and the log
// grows until the worker's checkpoint takes SQLite's write lock between two of them.
TEST(WorkspaceLog, WithoutSearchesTheLogStaysShort) {
  TestWorkspace ws(true);
  ws.exec("CREATE TABLE scratch (x BLOB)");
  ws.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(ws.state().maintenance.start(ws.state().maintenance_host));
  std::int64_t longest = 0;
  for (int i = 0; i < 3000; ++i) {
    ws.exec("INSERT INTO scratch VALUES (randomblob(8000))");
    longest = std::max(longest, log_size(ws));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Unrestarted, 3000 commits of three pages would make it about 36 MiB.
  EXPECT_LT(longest, std::int64_t{16} << 20);
  ws.state().maintenance.stop();
}

// Holds the first copy back after `arm` open until `open`.
struct CopyGate {
  std::atomic<bool> armed = false;
  std::atomic<bool> entered = false;
  std::latch released{1};
  void pass() {
    if (!armed.exchange(false)) return;
    entered = true;
    released.wait();
  }
  void open() {
    if (!released.try_wait()) released.count_down();
  }
};

// An edit that arrives while the worker copies the log back commits without waiting for the
// copy: with no search running, beside a running search, and in the restart at the end of the
// last search. After the last search the log then restarts all the same.
TEST(WorkspaceLog, AnEditCommitsWhileACopyBackIsHeldOpen) {
  enum class When { NoSearch, BesideASearch, AtTheEndOfTheLastSearch };
  for (const When when : {When::NoSearch, When::BesideASearch, When::AtTheEndOfTheLastSearch}) {
    SCOPED_TRACE(static_cast<int>(when));
    CopyGate gate;
    LogFixture f({.restart_after_bytes = 256 << 10,
                  .hold_searches_bytes = std::int64_t{1} << 40,
                  // Only the copies this case is about.
                  .restart_retry = std::chrono::hours(1),
                  .copying_back = [&gate] { gate.pass(); }},
                 when != When::NoSearch);
    // The copy of what the start found in the log is done first.
    ASSERT_TRUE(eventually([&] { return f.ws.state().maintenance.counts().copies >= 1; }));
    if (when == When::AtTheEndOfTheLastSearch) {
      f.grow_log_past(1 << 20);
      gate.armed = true;
      f.let_go();
    } else {
      // Edits until the log is long enough for a copy back.
      gate.armed = true;
      for (int i = 0; i < 5000 && !gate.entered; ++i) {
        f.ws.exec("INSERT INTO scratch VALUES (randomblob(8000))");
      }
    }
    ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
    auto edit = std::async(std::launch::async, [&] {
      return create_document(f.ws.state(), "edited during the copy", std::nullopt);
    });
    const bool answered = edit.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    gate.open();
    EXPECT_TRUE(answered) << "the edit waited for the copy";
    auto edited = edit.get();
    ASSERT_TRUE(edited) << edited.error().message;
    if (when == When::AtTheEndOfTheLastSearch) {
      EXPECT_TRUE(eventually([&] { return log_size(f.ws) == 0; })) << log_size(f.ws);
    }
  }
}

// The exit waits for the copy under way and no more: once the worker is asked to stop, the
// rounds of copies that would catch up with the edits landed during that copy, and the restart
// after them, do not begin.
TEST(WorkspaceLog, AStopEndsTheRoundsOfCopiesAfterTheCopyUnderWay) {
  CopyGate gate;
  std::atomic<bool> stopping = false;
  std::atomic<int> begun_after_stop = 0;
  LogFixture f({.restart_after_bytes = 256 << 10,
                .hold_searches_bytes = std::int64_t{1} << 40,
                .restart_retry = std::chrono::hours(1),
                .copying_back =
                    [&] {
                      if (stopping) ++begun_after_stop;
                      gate.pass();
                    }},
               /*hold_a_search=*/false);
  ASSERT_TRUE(eventually([&] { return f.ws.state().maintenance.counts().copies >= 1; }));
  gate.armed = true;
  for (int i = 0; i < 5000 && !gate.entered; ++i) {
    f.ws.exec("INSERT INTO scratch VALUES (randomblob(8000))");
  }
  ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
  // Edits while the copy is held: the next round would be theirs.
  for (int i = 0; i < 20; ++i) f.ws.exec("INSERT INTO scratch VALUES (randomblob(8000))");
  const auto before = f.ws.state().maintenance.counts();
  stopping = true;
  f.ws.state().maintenance.request_stop();
  gate.open();
  f.ws.state().maintenance.stop();
  EXPECT_EQ(begun_after_stop, 0) << "a copy began after the stop";
  const auto after = f.ws.state().maintenance.counts();
  EXPECT_EQ(after.copies, before.copies + 1);
  EXPECT_EQ(after.checkpoints, before.checkpoints);
}

// A restart that a reader's snapshot kept from restarting the log (a connection other than the
// searches', as the agent loop's) is tried again on the timer: once the reader lets go, the log
// restarts and its file is cut with no further commit or search.
TEST(WorkspaceLog, TheTimerRestartsAnIdleLogOnceAReaderLetsGo) {
  LogFixture f({.restart_after_bytes = 256 << 10,
                .hold_searches_bytes = std::int64_t{1} << 40,
                .restart_retry = std::chrono::milliseconds(50)},
               /*hold_a_search=*/false);
  f.ws.new_document("before the reader");
  // The reader begins while that commit is still in the log, so its snapshot holds the log.
  auto opened =
      storage::Connection::open(f.ws.root() + "/workspace.sqlite3", storage::OpenMode::ReadOnly);
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(opened->exec("BEGIN"));
  ASSERT_TRUE(opened->query_one("SELECT count(*) FROM documents", {},
                                [](const storage::Row& row) { return row.column_i64(0); }));
  f.grow_log_past(1 << 20);
  ASSERT_TRUE(eventually([&] { return f.ws.state().maintenance.counts().busy >= 2; }))
      << "tried again after a busy answer";
  EXPECT_GT(log_size(f.ws), 1 << 20);
  ASSERT_TRUE(opened->exec("COMMIT"));
  EXPECT_TRUE(eventually([&] { return log_size(f.ws) == 0; })) << log_size(f.ws);
  EXPECT_TRUE(eventually([&] { return f.ws.state().maintenance.counts().restarts >= 1; }));
}

// Another connection's checkpoint held open on the database at `path`: a Full checkpoint that
// took SQLite's checkpoint lock and then waits in its busy handler (for a writer gone by then)
// until `let_go`. No other checkpoint can run meanwhile; edits commit as ever.
class HeldCheckpoint {
 public:
  explicit HeldCheckpoint(const std::string& path)
      : writer_(*storage::Connection::open(path, storage::OpenMode::ReadWriteCreate)),
        checkpointer_(*storage::Connection::open(path, storage::OpenMode::ReadWriteCreate)) {
    EXPECT_TRUE(checkpointer_.journal_mode());  // it sees the log
    sqlite3_busy_handler(checkpointer_.raw(), &HeldCheckpoint::wait, this);
    EXPECT_TRUE(writer_.exec("BEGIN IMMEDIATE"));
    thread_ = std::thread([this] {
      // A copy of the worker's under way keeps the lock from it: tried until it is taken.
      while (!entered_) {
        (void)sqlite3_wal_checkpoint_v2(checkpointer_.raw(), nullptr, SQLITE_CHECKPOINT_FULL,
                                        nullptr, nullptr);
        if (!entered_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    EXPECT_TRUE(eventually([&] { return entered_.load(); }));
    EXPECT_TRUE(writer_.exec("ROLLBACK"));
  }
  ~HeldCheckpoint() { let_go(); }
  void let_go() {
    if (!released_.try_wait()) released_.count_down();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static int wait(void* opaque, int) {
    auto& self = *static_cast<HeldCheckpoint*>(opaque);
    self.entered_ = true;
    self.released_.wait();
    return 0;
  }

  storage::Connection writer_;
  storage::Connection checkpointer_;
  std::atomic<bool> entered_ = false;
  std::latch released_{1};
  std::thread thread_;
};

// A copy back that could not run at all (another connection's checkpoint held SQLite's
// checkpoint lock) copied nothing and restarted nothing: the worker counts it busy and tries
// again on the timer, and once that checkpoint ends the log restarts.
TEST(WorkspaceLog, ACopyThatCouldNotRunIsBusyNotARestart) {
  LogFixture f({.restart_after_bytes = 256 << 10,
                .hold_searches_bytes = std::int64_t{1} << 40,
                .restart_retry = std::chrono::milliseconds(50)},
               /*hold_a_search=*/false);
  ASSERT_TRUE(eventually([&] { return f.ws.state().maintenance.counts().copies >= 1; }));
  HeldCheckpoint held(f.ws.root() + "/workspace.sqlite3");
  f.grow_log_past(1 << 20);
  EXPECT_TRUE(eventually([&] { return f.ws.state().maintenance.counts().busy >= 2; }))
      << "a copy that could not run was taken for a restart";
  EXPECT_EQ(f.ws.state().maintenance.counts().restarts, 0u);
  EXPECT_GT(log_size(f.ws), 1 << 20);
  held.let_go();
  EXPECT_TRUE(eventually([&] { return log_size(f.ws) == 0; })) << log_size(f.ws);
  EXPECT_TRUE(eventually([&] { return f.ws.state().maintenance.counts().restarts >= 1; }));
}

// The idle job runs once no edit has committed for a while, one step per hold of "document
// repository", until it answers that no work remains; its own commits are not edits, and an
// edit starts the wait again.
TEST(WorkspaceLog, TheIdleJobRunsInStepsAtQuietMoments) {
  TestWorkspace ws(true);
  std::atomic<int> steps = 0;
  std::atomic<bool> repository_free_in_step = false;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> step_times;
  storage::WorkspaceMaintenance::IdleJob job =
      [&](storage::Connection& conn) -> storage::StorageResult<bool> {
    // From another thread: the worker's own holds the lock.
    std::thread([&] {
      if (ws.state().document_repository.try_lock()) repository_free_in_step = true;
    }).join();
    // A commit of the job's own.
    auto written = conn.exec("UPDATE workspaces SET updated_at = updated_at");
    if (!written) return std::unexpected(storage::StorageError(written.error()));
    {
      std::lock_guard lock(mutex);
      step_times.push_back(std::chrono::steady_clock::now());
    }
    return ++steps < 3;
  };
  ASSERT_TRUE(ws.state().maintenance.start(ws.state().maintenance_host, job,
                                           {.idle_after = std::chrono::milliseconds(100)}));
  ASSERT_TRUE(eventually([&] { return steps == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(steps, 3) << "no work remained";
  const auto edited = std::chrono::steady_clock::now();
  ws.new_document("edit");
  ASSERT_TRUE(eventually([&] { return steps == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(steps, 4);
  {
    std::lock_guard lock(mutex);
    EXPECT_GE(step_times[3] - edited, std::chrono::milliseconds(100)) << "it waits after an edit";
  }
  EXPECT_FALSE(repository_free_in_step);
  EXPECT_EQ(ws.state().maintenance.counts().idle_steps, 4u);
  ws.state().maintenance.stop();
}

// Without WAL a reader would hold off the repository's commits: such a database is searched on
// the repository's connection, as one in memory is, and no search connection is opened.
TEST(SearchWorkspace, ADatabaseNotInWalModeIsSearchedOnTheRepositorysConnection) {
  TestWorkspace ws(true);
  ws.exec("PRAGMA journal_mode = DELETE");
  ws.new_document("zebra");
  auto hits = search_workspace(ws.state(), "zebra", std::nullopt);
  ASSERT_TRUE(hits) << hits.error().message;
  EXPECT_EQ(hits->size(), 1u);
  EXPECT_EQ(ws.state().search_connections.idle_count(), 0u);
}

// A search past its CPU bound answers LOCAL_STORAGE_ERROR, and its diagnostic names the stop, not
// a broken database; the retry answers. On a file and in memory (the repository's connection).
TEST(SearchWorkspace, ASearchStoppedAtItsBackstopNamesTheStop) {
  for (const bool on_file : {true, false}) {
    SCOPED_TRACE(on_file ? "file" : "memory");
    TestWorkspace ws(on_file);
    ws.new_document("zebra");
    BusySearch busy;
    CommandResult<std::vector<WorkspaceSearchHit>> stopped = std::vector<WorkspaceSearchHit>{};
    const auto events = desktop::testing::recorded_diagnostics(
        [&] { stopped = search_workspace(ws.state(), "zebra", std::nullopt, {.clocks = &busy}); });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, "LOCAL_STORAGE_ERROR");
    EXPECT_TRUE(stopped.error().message.starts_with("本地数据操作未完成，请重试。（诊断编号："))
        << stopped.error().message;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].category, "storage");
    EXPECT_EQ(events[0].event_code, "search_time_limit");
    auto retried = search_workspace(ws.state(), "zebra", std::nullopt);
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(retried->size(), 1u);
  }
}

TEST(UndoChange, OnlyTheLatestChange) {
  TestWorkspace ws;
  core::Document document = ws.new_document("One");
  EXPECT_EQ(code_of(undo_change(ws.state(), document.id, "c-none")), "NOTHING_TO_UNDO");
  EXPECT_EQ(code_of(undo_change(ws.state(), "missing", "c-none")), "NOTHING_TO_UNDO");
  auto first = rename_document(ws.state(), document.id, "Two");
  ASSERT_TRUE(first.has_value());
  auto second = rename_document(ws.state(), document.id, "Three");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(code_of(undo_change(ws.state(), document.id, first->change_id)), "NOT_LATEST_CHANGE");
  auto undone = undo_change(ws.state(), document.id, second->change_id);
  ASSERT_TRUE(undone.has_value()) << undone.error().message;
  EXPECT_EQ(undone->document.title, "Two");
  EXPECT_NE(undone->change_id, second->change_id);
  EXPECT_EQ(undone->document.revision, 3);
}

TEST(BootstrapWorkspace, OpensTheInboxAndListsEveryDocument) {
  TestWorkspace ws;
  core::Document other = ws.new_document("Other");
  ASSERT_TRUE(archive_document(ws.state(), other.id));
  auto bootstrap = bootstrap_workspace(ws.state());
  ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error().message;
  EXPECT_EQ(bootstrap->active_document.id, bootstrap->inbox_document_id);
  EXPECT_EQ(bootstrap->documents.size(), 2u);
  EXPECT_EQ(bootstrap->workspace.id, ws.workspace_id());
}

TEST(DocumentCommands, APoisonedRepositoryLockAnswersUnavailable) {
  TestWorkspace ws;
  try {
    auto guard = commands::lock_state_mutex(ws.state().document_repository);
    ASSERT_TRUE(guard.has_value());
    throw orbel::Panic("holder failed");
  } catch (const orbel::Panic&) {
  }
  desktop::testing::recorded_diagnostics([&] {
    auto result = get_document(ws.state(), "x");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "LOCAL_STATE_UNAVAILABLE");
    EXPECT_TRUE(result.error().message.starts_with("document repository is unavailable"));
  });
}

// --- purge -------------------------------------------------------------------------------------

void write_file(const std::string& path) { std::ofstream(path) << "img"; }
bool exists(const std::string& path) { return std::filesystem::exists(path); }

void add_attachment(TestWorkspace& ws, const std::string& document_id, const std::string& id,
                    const std::string& path) {
  ws.exec("INSERT INTO attachments (id, workspace_id, document_id, local_path, content_hash, "
          "byte_size, media_type, created_at, updated_at) VALUES ('" + id + "', '" +
          ws.workspace_id() + "', '" + document_id + "', '" + path + "', '" + std::string(64, 'a') +
          "', 3, 'image/png', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
}

TEST(PurgeDocuments, RemovesOnlyCanonicalAttachmentFilesOfPurgedDocuments) {
  TestWorkspace ws;
  core::Document document = ws.new_document();
  const std::string uuid = "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b";
  struct File {
    const char* why;
    std::string path;
    bool removed;
  };
  const std::vector<File> files = {
      {"canonical", ws.sources() + "/" + uuid + ".attachment", true},
      {"doubled separator", ws.sources() + "//" + core::new_uuid_v7_string() + ".attachment",
       true},
      {"not a uuid", ws.sources() + "/picture.attachment", false},
      {"other suffix", ws.sources() + "/" + core::new_uuid_v7_string() + ".source", false},
      {"outside the sources", ws.root() + "/" + core::new_uuid_v7_string() + ".attachment", false},
      {"nested deeper", ws.sources() + "/sub/" + core::new_uuid_v7_string() + ".attachment", false},
  };
  std::filesystem::create_directory(ws.sources() + "/sub");
  int n = 0;
  for (const File& file : files) {
    write_file(file.path);
    add_attachment(ws, document.id, "att" + std::to_string(n++), file.path);
  }
  // A row whose file is already gone: recorded, and the purge still succeeds.
  add_attachment(ws, document.id, "att-gone",
                 ws.sources() + "/" + core::new_uuid_v7_string() + ".attachment");

  // Not yet deleted: refused, every file stays.
  EXPECT_EQ(code_of(purge_documents(ws.state(), std::vector<std::string>{document.id})),
            "INVALID_CHANGE");
  for (const File& file : files) EXPECT_TRUE(exists(file.path)) << file.why;

  ASSERT_TRUE(delete_document(ws.state(), document.id));
  CommandResult<std::vector<storage::PurgeDocument>> purged =
      std::unexpected(commands::CommandError{});
  const auto events = desktop::testing::recorded_diagnostics(
      [&] { purged = purge_documents(ws.state(), std::vector<std::string>{document.id}); });
  ASSERT_TRUE(purged.has_value()) << purged.error().message;
  ASSERT_EQ(purged->size(), 1u);
  EXPECT_EQ((*purged)[0].document_id, document.id);
  EXPECT_EQ((*purged)[0].schema_version, 1u);
  for (const File& file : files) EXPECT_EQ(exists(file.path), !file.removed) << file.why;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_code, "attachment_remove_failed");
  EXPECT_EQ(code_of(get_document(ws.state(), document.id)), "NOT_FOUND");
}

// What the bootstrap shows as shared is what the purge refuses to delete: a publish started, a
// live share, a revoke whose outcome is unknown; a revoked and settled share is neither.
TEST(PurgeDocuments, RefusesExactlyTheDocumentsTheBootstrapListsAsShared) {
  TestWorkspace ws;
  using Kind = storage::PendingShareOperationKind;
  struct Case {
    const char* why;
    std::optional<Kind> journal;
    bool published;
    bool revoked;
    bool shared;
  };
  const Case cases[] = {
      {"never shared", std::nullopt, false, false, false},
      {"publish started", Kind::PublishCleanup, false, false, true},
      {"published", std::nullopt, true, false, true},
      {"revoke started", Kind::Revoke, true, false, true},
      {"revoke unknown", Kind::RemoteUnknown, true, false, true},
      {"revoked", std::nullopt, true, true, false},
  };
  std::vector<std::string> ids;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    const core::Document document = ws.new_document(c.why);
    ids.push_back(document.id);
    if (c.shared) {
      expected.push_back(document.id);
    }
    ASSERT_TRUE(delete_document(ws.state(), document.id));
    ws.with_repository([&](storage::DocumentRepository& repository) {
      const std::string& workspace = repository.default_workspace_id();
      if (c.published) {
        EXPECT_TRUE(storage::record_share_publish_intent(repository, document.id, workspace, 1,
                                                         "pub"));
        auto stored = storage::store_published_share(
            repository,
            {document.id, workspace, "share-" + document.id, "https://share.example/x", 0,
             core::Timestamp(), "active", core::Timestamp()},
            1, "pub");
        EXPECT_TRUE(stored.has_value() && *stored);
      }
      if (c.journal == Kind::RemoteUnknown) {
        EXPECT_TRUE(storage::queue_pending_share_revoke(repository, document.id, workspace, 2,
                                                        "unknown"));
      } else if (c.journal) {
        EXPECT_TRUE(storage::record_pending_share_operation(repository, document.id, workspace,
                                                            *c.journal, 2, "op"));
      }
      if (c.revoked) {
        EXPECT_TRUE(storage::finish_share_revoke(repository, document.id));
      }
      return 0;
    });
  }
  std::sort(expected.begin(), expected.end());
  auto bootstrap = bootstrap_workspace(ws.state());
  ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error().message;
  EXPECT_EQ(bootstrap->shared_document_ids, expected);

  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].why);
    auto purged = purge_documents(ws.state(), std::vector<std::string>{ids[i]});
    EXPECT_EQ(code_of(purged), cases[i].shared ? "INVALID_CHANGE" : "ok");
  }
}

TEST(PurgeDocuments, APoisonedSourceRootFailsAfterThePurge) {
  TestWorkspace ws;
  core::Document document = ws.new_document();
  const std::string path = ws.sources() + "/" + core::new_uuid_v7_string() + ".attachment";
  write_file(path);
  add_attachment(ws, document.id, "att", path);
  ASSERT_TRUE(delete_document(ws.state(), document.id));
  try {
    auto guard = commands::lock_state_mutex(ws.state().source_root);
    ASSERT_TRUE(guard.has_value());
    throw orbel::Panic("holder failed");
  } catch (const orbel::Panic&) {
  }
  desktop::testing::recorded_diagnostics([&] {
    auto purged = purge_documents(ws.state(), std::vector<std::string>{document.id});
    ASSERT_FALSE(purged.has_value());
    EXPECT_EQ(purged.error().code, "LOCAL_STATE_UNAVAILABLE");
    EXPECT_TRUE(purged.error().message.starts_with("source root is unavailable"));
  });
  EXPECT_EQ(code_of(get_document(ws.state(), document.id)), "NOT_FOUND");  // purged anyway
  EXPECT_TRUE(exists(path));
}

TEST(RemovableAttachmentPath, Table) {
  const std::string root = "/p/sources";
  struct Case {
    std::string path;
    bool removable;
  };
  const Case cases[] = {
      {"/p/sources/0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b.attachment", true},
      {"/p/./sources/0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b.attachment", true},
      {"/p/sources/0190a0b1c2d37e4f8a9b0c1d2e3f4a5b.attachment", true},
      {"/p/sources/0190A0B1-C2D3-7E4F-8A9B-0C1D2E3F4A5B.attachment", true},
      {"/p/Sources/0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b.attachment", false},
      {"/p/sources/../sources/0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b.attachment", false},
      {"/p/sources/.attachment", false},
      {"/p/sources/0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b.attachment.pending", false},
      {"/p/sources/.0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b.attachment", false},
      {"sources/0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b.attachment", false},
      {"/p/sources/\xff.attachment", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_removable_attachment_path(c.path, root), c.removable) << c.path;
  }
}

}  // namespace
}  // namespace orbel::desktop::documents
