/*
 * Checks the reads that open a workspace: single records, the ordered document list, the bootstrap
 * that gathers the lists and picks a document to open, and the record counts for one day. Rows go
 * in through fixture helpers where those suffice, and through raw SQL where a test needs damaged
 * values or other tables. Expected id lists are compared in order, so sorting is tested along with
 * content. Several tests add a second workspace, w2, to catch a query that forgets its workspace
 * filter.
 */
#include "orbel/storage/workspace/workspaces.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/storage/documents/notebooks.hpp"
#include "../support/workspace_fixture.hpp"

namespace orbel::storage {
namespace {

using testing::at;
using testing::DocumentSpec;
using testing::must;
using Ids = std::vector<std::string>;

class Workspaces : public testing::WorkspaceFixture {
 protected:
  const std::string& inbox() { return repo().inbox_document_id(); }

  // The column holds JSON text, so the quotes are part of the argument: "archived" with its
  // quotes, not the bare word.
  void set_inbox_status(std::string_view status_json) {
    auto updated = conn().execute("UPDATE documents SET status_json = ?2 WHERE id = ?1",
                                  {inbox(), status_json});
    ASSERT_TRUE(updated) << updated.error().to_string();
  }

  // Keeps the order of the input, so that comparing the result checks sorting too.
  Ids document_ids(const std::vector<core::DocumentSummary>& documents) {
    Ids ids;
    for (const auto& document : documents) ids.push_back(document.id);
    return ids;
  }
};

TEST_F(Workspaces, LoadsRecordsAndReportsMissingOnes) {
  // 10:00 at offset +02:00 is 08:00 UTC, which is at(8 * 3600), because at() counts seconds from
  // 2025-03-01T00:00:00Z. The offset has to be applied, not dropped.
  exec("UPDATE workspaces SET name = 'Mine', updated_at = '2025-03-01T10:00:00+02:00'");
  auto loaded = must(load_workspace(repo(), workspace()));
  EXPECT_EQ(loaded.id, workspace());
  EXPECT_EQ(loaded.name, "Mine");
  EXPECT_EQ(loaded.updated_at, at(8 * 3600));

  // A device's last_seen_at is read from the updated_at column. The fraction .5 becomes 500000000
  // nanoseconds.
  exec("UPDATE devices SET updated_at = '2025-03-01T00:00:09.5Z'");
  EXPECT_EQ(must(load_device(repo(), repo().default_device_id())).last_seen_at, at(9, 500'000'000));

  auto missing = load_device(repo(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StorageError::not_found("device", "nope"));
  // The leading space makes this a different id: it is matched as given, not trimmed.
  auto missing_workspace = load_workspace(repo(), " " + workspace());
  ASSERT_FALSE(missing_workspace);
  EXPECT_EQ(missing_workspace.error().kind, StorageError::Kind::NotFound);

  exec("UPDATE workspaces SET created_at = 'yesterday'");
  auto bad = load_workspace(repo(), workspace());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("invalid timestamp: ")) << bad.error().debug_string();
}

TEST_F(Workspaces, ListsFavouritesThenNewestThenId) {
  add_workspace("w2");
  // new-b is added before new-a with the same time, so the id must decide between them. The
  // archived document keeps its place by time, since status does not filter this list.
  add_document({.id = "old", .updated_at = at(1)});
  add_document({.id = "new-b", .updated_at = at(5)});
  add_document({.id = "new-a", .updated_at = at(5)});
  add_document({.id = "fav-old", .is_favorite = true, .updated_at = at(0)});
  add_document({.id = "archived", .status = core::DocumentStatus::Archived, .updated_at = at(9)});
  // Its time of at(9) would put it near the top, next to "archived", if the workspace filter were
  // missing.
  add_document({.id = "foreign", .updated_at = at(9), .workspace_id = "w2"});
  // The Inbox was stamped at at(0) too, and "fav-old" outranks it as a favourite.
  Ids ids;
  for (const auto& document : must(list_workspace_documents(repo(), workspace()))) {
    ids.push_back(document.id);
  }
  const Ids expected{"fav-old", "archived", "new-a", "new-b", "old", inbox()};
  EXPECT_EQ(ids, expected);
}

TEST_F(Workspaces, BootstrapChoosesTheDocumentToOpen) {
  struct Case {
    const char* name;
    std::string_view inbox_status;
    std::vector<DocumentSpec> others;
    std::string active;  // "inbox" for the Inbox
  };
  // An active Inbox wins outright. Otherwise the list is searched in its own order for an active
  // document: in the second case fav comes first but is archived, then a and b tie at at(7) and a
  // wins by id. With nothing active the Inbox is opened, even though it is deleted and older than
  // x.
  const std::vector<Case> cases = {
      {"active Inbox over favourites and newer documents",
       R"("active")",
       {{.id = "fav", .is_favorite = true, .updated_at = at(9)}},
       "inbox"},
      {"archived Inbox: the first active in list order",
       R"("archived")",
       {{.id = "b", .updated_at = at(7)},
        {.id = "a", .updated_at = at(7)},
        {.id = "fav", .status = core::DocumentStatus::Archived, .is_favorite = true}},
       "a"},
      {"only deleted documents: the deleted Inbox",
       R"("deleted")",
       {{.id = "x", .status = core::DocumentStatus::Deleted, .updated_at = at(9)}},
       "inbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the documents of the case before are removed and the Inbox
    // is kept. Blocks go first, as they refer to the documents.
    exec(
        "DELETE FROM blocks WHERE document_id <> (SELECT id FROM documents WHERE is_inbox = 1);"
        "DELETE FROM documents WHERE is_inbox = 0");
    set_inbox_status(c.inbox_status);
    for (const DocumentSpec& spec : c.others) add_document(spec);
    auto bootstrap = must(load_workspace_bootstrap(repo()));
    const std::string expected = c.active == "inbox" ? inbox() : c.active;
    EXPECT_EQ(bootstrap.active_document.id, expected);
    // The list holds summaries, but the active document comes whole, equal to a full load of the
    // same id.
    EXPECT_EQ(bootstrap.active_document, *must(load_document(conn(), expected)));
    EXPECT_EQ(bootstrap.inbox_document_id, inbox());
    EXPECT_EQ(bootstrap.documents.size(), c.others.size() + 1);  // every status listed
  }

  // Without the Inbox among only deleted documents there is nothing to open.
  exec("DELETE FROM documents WHERE is_inbox = 1");
  // The last case left the deleted x in the table, so this error means that nothing can be opened,
  // not that the table is empty.
  auto none = load_workspace_bootstrap(repo());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), StorageError::invalid_data("the workspace has no documents"));
}

TEST_F(Workspaces, BootstrapCollectsEveryList) {
  must(insert_notebook_row(conn(), {"nb", workspace(), "N", at(1), at(1), std::nullopt}));
  must(insert_notebook_row(conn(), {"gone", workspace(), "G", at(1), at(1), at(2)}));
  add_workspace("w2");
  // These four share one time, so they come out by id, ahead of the Inbox with its at(0).
  add_document({.id = "m1", .updated_at = at(3)});
  add_document({.id = "m2", .updated_at = at(3)});
  add_document({.id = "u1", .updated_at = at(3)});
  add_document({.id = "s1", .updated_at = at(3)});
  add_document({.id = "foreign", .workspace_id = "w2"});
  // m2 is the document of two Murlo sources, m1 the target of a version of one; u1 and m1 are
  // unread (m1 marked first); s1 has an active share and a pending revoke, u1 a pending revoke,
  // m1 only a revoked share. The foreign document's records belong to another workspace.
  exec(R"sql(
    INSERT INTO document_sources (source_id, provider, external_subject_id, external_task_id,
        document_id, created_at, updated_at) VALUES
      ('src2', 'murlo', 's', 't2', 'm2', '2025-03-01T00:00:00Z', '2025-03-01T00:00:00Z'),
      ('src1', 'murlo', 's', 't1', 'm2', '2025-03-01T00:00:00Z', '2025-03-01T00:00:00Z'),
      ('srcf', 'murlo', 's', 't3', 'foreign', '2025-03-01T00:00:00Z', '2025-03-01T00:00:00Z');
    INSERT INTO source_versions (version_id, source_id, cloud_content_hash, target_document_id,
        source_updated_at, imported_at) VALUES
      ('v1', 'src2', printf('%.64d', 0), 'm1', '2025-03-01T00:00:00Z', '2025-03-01T00:00:00Z');
    INSERT INTO document_unread_markers (document_id, source, created_at) VALUES
      ('u1', 'murlo', '2025-03-01T00:00:05Z'), ('m1', 'murlo', '2025-03-01T00:00:01Z'),
      ('foreign', 'murlo', '2025-03-01T00:00:00Z');
    INSERT INTO document_shares (document_id, workspace_id, share_id, share_url,
        published_revision, published_at, status, updated_at)
      SELECT d, id, 'sh-' || d, 'u', 1, '2025-03-01T00:00:00Z', status, '2025-03-01T00:00:00Z'
      FROM workspaces, (SELECT 's1' AS d, 'active' AS status UNION ALL SELECT 'm1', 'revoked')
      WHERE is_default = 1;
    INSERT INTO document_shares (document_id, workspace_id, share_id, share_url,
        published_revision, published_at, status, updated_at)
      VALUES ('foreign', 'w2', 'sh-f', 'u', 1, '2025-03-01T00:00:00Z', 'active',
              '2025-03-01T00:00:00Z');
    INSERT INTO pending_share_revokes (document_id, workspace_id, created_at, updated_at)
      SELECT d, id, '2025-03-01T00:00:00Z', '2025-03-01T00:00:00Z'
      FROM workspaces, (SELECT 'u1' AS d UNION ALL SELECT 's1') WHERE is_default = 1;
  )sql");

  auto bootstrap = must(load_workspace_bootstrap(repo()));
  EXPECT_EQ(bootstrap.workspace, must(load_workspace(repo(), workspace())));
  EXPECT_EQ(bootstrap.device, must(load_device(repo(), repo().default_device_id())));
  ASSERT_EQ(bootstrap.notebooks.size(), 1u);
  EXPECT_EQ(bootstrap.notebooks[0].id, "nb");
  EXPECT_EQ(document_ids(bootstrap.documents), (Ids{"m1", "m2", "s1", "u1", inbox()}));
  // m2 has two sources and is listed once; m1 gets in through a version's target and has no source
  // of its own.
  EXPECT_EQ(bootstrap.murlo_document_ids, (Ids{"m1", "m2"}));
  EXPECT_EQ(bootstrap.unread_murlo_document_ids, (Ids{"m1", "u1"}));
  // A pending revoke is enough to be listed, so u1 appears without a share row. s1 qualifies twice
  // and appears once; m1, with a revoked share and no pending revoke, stays out.
  EXPECT_EQ(bootstrap.shared_document_ids, (Ids{"s1", "u1"}));
  EXPECT_EQ(bootstrap.active_document.id, inbox());
}

TEST_F(Workspaces, BootstrapSummariesMatchTheWholeDocumentsAndReadOnlyTheActiveBlocks) {
  must(insert_notebook_row(conn(), {"nb", workspace(), "N", at(1), at(1), std::nullopt}));
  add_document({.id = "fav", .title = "Fav", .paragraphs = {"x"}, .is_favorite = true});
  add_document({.id = "filed", .paragraphs = {"a", "b"}, .notebook_id = "nb", .updated_at = at(4)});
  add_document({.id = "gone", .status = core::DocumentStatus::Deleted, .updated_at = at(6)});
  // Sets a revision and a parent that differ from those of the other documents, so a summary that
  // left them out would not match.
  exec("UPDATE documents SET revision = 7, parent_document_id = 'fav' WHERE id = 'filed'");

  // The reference is made from fully loaded documents reduced by document_summary_of, and the
  // bootstrap's own summaries must agree with it.
  std::vector<core::DocumentSummary> whole;
  for (const auto& document : must(list_workspace_documents(repo(), workspace()))) {
    whole.push_back(core::document_summary_of(document));
  }
  auto bootstrap = must(load_workspace_bootstrap(repo()));
  EXPECT_EQ(bootstrap.documents, whole);

  // A block row that no longer decodes only matters in the document that is opened.
  exec("UPDATE blocks SET kind_json = '\"garbage\"' WHERE document_id = 'filed'");
  // The active document is still the Inbox, so the damaged blocks of filed are not read, and its
  // summary does not depend on them.
  EXPECT_EQ(must(load_workspace_bootstrap(repo())).documents, whole);
  // Archiving the Inbox moves the choice to fav, the favourite at the head of the list. Its blocks
  // are still good, so the next call succeeds; damaging them makes the one after it fail. filed
  // stays damaged throughout and makes no difference.
  set_inbox_status(R"("archived")");
  auto broken = load_workspace_bootstrap(repo());  // "fav" is the first active document
  ASSERT_TRUE(broken);
  exec("UPDATE blocks SET kind_json = '\"garbage\"' WHERE document_id = 'fav'");
  broken = load_workspace_bootstrap(repo());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, StorageError::Kind::Serialization)
      << broken.error().debug_string();
}

TEST_F(Workspaces, BootstrapStopsAtAMissingDeviceBeforeReadingDocuments) {
  // The bad date is first shown to fail the bootstrap by itself. Then the device is removed as
  // well and the error changes to the missing device, which shows that the device is looked up
  // before the documents are read.
  add_document({.id = "broken"});
  exec("UPDATE documents SET created_at = 'yesterday' WHERE id = 'broken'");
  auto unreadable = load_workspace_bootstrap(repo());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("invalid timestamp: "))
      << unreadable.error().debug_string();

  exec("PRAGMA foreign_keys = OFF; DELETE FROM devices; PRAGMA foreign_keys = ON");
  auto missing = load_workspace_bootstrap(repo());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StorageError::not_found("device", repo().default_device_id()));
}

TEST_F(Workspaces, LoadListedDocumentsKeepsTheOrderAndStopsAtAMissingId) {
  add_document({.id = "a"});
  add_document({.id = "b"});
  // A repeated id is loaded again, giving three documents for two ids.
  auto documents = must(load_listed_documents(conn(), Ids{"b", "a", "b"}));
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_EQ(documents[0].id, "b");
  EXPECT_EQ(documents[1].id, "a");
  // One unknown id fails the whole call, even though a stands before it and exists.
  auto missing = load_listed_documents(conn(), Ids{"a", "nope", "b"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StorageError::not_found("document", "nope"));
}

TEST_F(Workspaces, CountsRecordsOfOneDayInUtcPlusEight) {
  add_workspace("w2");
  add_document({.id = "a", .paragraphs = {"x", "y"}});
  add_document({.id = "b", .paragraphs = {"x"}, .status = core::DocumentStatus::Archived});
  add_document({.id = "c", .status = core::DocumentStatus::Deleted});
  add_document({.id = "f", .paragraphs = {"x"}, .workspace_id = "w2"});
  must(insert_notebook_row(conn(), {"nb", workspace(), "N", at(1), at(1), std::nullopt}));
  must(insert_notebook_row(conn(), {"gone", workspace(), "G", at(1), at(1), at(2)}));

  // W is the default workspace, D = 2025-03-02 in UTC+8, which begins at 2025-03-01T16:00:00Z.
  // Source files: two knowledge files (one ready) and a temporary one. Tasks: t1..t5 of W, tf of
  // w2. Runs: r1 started and ended on D; r2 started the day before, no end time, last updated on
  // D; r3 started on D and failed; r4 and r5 (of w2) outside.
  exec(R"sql(
    CREATE TEMP VIEW w AS SELECT id FROM workspaces WHERE is_default = 1;
    INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format,
        byte_size, content_hash, modified_at, lifecycle, parse_status, extraction_strategy,
        local_path, chunk_count, chunk_set_hash, created_at, updated_at)
      SELECT f, id, 'f.txt', 'text/plain', 'text', 1, printf('%.64d', 0), '2025-03-01T00:00:00Z',
             lifecycle, status, CASE status WHEN 'ready' THEN 'direct_context' END, 'p',
             status = 'ready', CASE status WHEN 'ready' THEN printf('%.64d', 0) END,
             '2025-03-01T00:00:00Z', '2025-03-01T00:00:00Z'
      FROM w, (SELECT 'sf1' AS f, 'workspace_knowledge' AS lifecycle, 'ready' AS status
               UNION ALL SELECT 'sf2', 'workspace_knowledge', 'pending'
               UNION ALL SELECT 'sf3', 'temporary', 'ready');
    INSERT INTO attachments (id, workspace_id, local_path, content_hash, byte_size, media_type,
        created_at, updated_at)
      SELECT 'at' || n, id, 'p', printf('%.64d', 0), n * 100, 'image/png',
             '2025-03-01T00:00:00Z', '2025-03-01T00:00:00Z'
      FROM w, (SELECT 1 AS n UNION ALL SELECT 2);
    INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status,
        created_at, updated_at)
      SELECT t, ws, '{}', printf('%.64d', 0), 'document', status, '2025-03-01T00:00:00Z',
             '2025-03-01T00:00:00Z'
      FROM (SELECT 't1' AS t, 'queued' AS status, (SELECT id FROM w) AS ws
            UNION ALL SELECT 't2', 'paused', (SELECT id FROM w)
            UNION ALL SELECT 't3', 'completed', (SELECT id FROM w)
            UNION ALL SELECT 't4', 'failed', (SELECT id FROM w)
            UNION ALL SELECT 't5', 'cancelled', (SELECT id FROM w)
            UNION ALL SELECT 'tf', 'queued', 'w2');
    INSERT INTO task_runs (run_id, task_id, attempt, protocol_version, runtime_version,
        contract_json, contract_hash, state, model_turns, tool_calls, started_at, updated_at,
        ended_at)
      SELECT run, task, 1, 'v1', 1, '{}', printf('%.64d', 0), state, turns, calls, started,
             updated, ended
      FROM (SELECT 'r1' AS run, 't1' AS task, 'completed_accepted' AS state, 3 AS turns,
                   4 AS calls, '2025-03-01T17:00:00Z' AS started,
                   '2025-03-01T18:00:00Z' AS updated, '2025-03-01T18:00:00Z' AS ended
            UNION ALL SELECT 'r2', 't2', 'completed_no_change', 10, 20, '2025-03-01T15:59:59Z',
                   '2025-03-01T16:00:00Z', NULL
            UNION ALL SELECT 'r3', 't3', 'failed', 1, 1, '2025-03-02T15:59:59Z',
                   '2025-03-02T15:59:59Z', '2025-03-02T15:59:59Z'
            UNION ALL SELECT 'r4', 't4', 'completed_rejected', 100, 100, '2025-03-02T16:00:00Z',
                   '2025-03-02T16:00:00Z', '2025-03-02T16:00:00Z'
            UNION ALL SELECT 'r5', 'tf', 'completed_accepted', 100, 100, '2025-03-01T17:00:00Z',
                   '2025-03-01T17:00:00Z', '2025-03-01T17:00:00Z');
    INSERT INTO local_agent_integrations (integration_id, profile_id, label, permission,
        secret_hash, created_at, updated_at)
      VALUES ('i', 'p', 'L', 'read_only', printf('%.64d', 0), '2025-03-01T00:00:00Z',
              '2025-03-01T00:00:00Z');
    INSERT INTO local_agent_invocations (integration_id, request_id, request_hash, tool_name,
        outcome, created_at, updated_at) VALUES
      ('i', 'q1', printf('%.64d', 0), 'x', 'created', '2025-03-01T16:00:00Z',
       '2025-03-01T00:00:00Z'),
      ('i', 'q2', printf('%.64d', 0), 'x', 'failed', '2025-03-01T15:00:00Z',
       '2025-03-01T00:00:00Z');
  )sql");

  // Sources, attachments and tasks count whatever the day: they were created at
  // 2025-03-01T00:00:00Z, before D. Runs count by day. Turns 3 + 1 = 4 and calls 4 + 1 = 5 come
  // from r1 and r3; r2 adds nothing there, having started one second too early, yet it counts as
  // completed. r3 ended on D but failed, so it is not completed. Open tasks are t1 (queued) and t2
  // (paused); the cancelled t5 shows up in the total alone.
  const WorkspaceRecordCounts expected{
      .documents = 4,  // a, b, c and the Inbox
      .active_documents = 2,
      .archived_documents = 1,
      .deleted_documents = 1,
      .blocks = 4,  // the Inbox's empty paragraph, a's two and b's one
      .notebooks = 1,
      .knowledge_source_files = 2,
      .ready_knowledge_source_files = 1,
      .attachments = 2,
      .attachment_bytes = 300,
      .tasks = 5,
      .open_tasks = 2,
      .completed_tasks = 1,
      .failed_tasks = 1,
      .task_runs_started = 2,    // r1 and r3
      .task_runs_completed = 2,  // r1, and r2 by its last update
      .model_turns = 4,
      .tool_calls = 5,
      .local_agent_invocations = 1,
  };
  // In UTC the day includes 2025-03-01T16:00:00Z and ends before 2025-03-02T16:00:00Z, so r3 at
  // 15:59:59Z is in and r4 one second later is out. Invocation q1, created at the first instant,
  // counts and q2, an hour earlier, does not. Both have the same updated_at, so it is created_at
  // that decides.
  EXPECT_EQ(must(count_workspace_records(repo(), workspace(), "2025-03-02")), expected);
  // This day begins at 2025-03-04T16:00:00Z, after the last run has started, so the figure falls
  // to 0.
  EXPECT_EQ(must(count_workspace_records(repo(), workspace(), "2025-03-05")).task_runs_started, 0);
}

}  // namespace
}  // namespace orbel::storage
