// The document list, the bootstrap read and the usage counts.

#include "orbel/storage/workspace/workspaces.hpp"

#include <utility>

#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/documents/notebooks.hpp"
#include "orbel/storage/documents/shares.hpp"

namespace orbel::storage {

namespace {

// The SQL must take the workspace id as its single parameter ?1 and select the id as its first
// column, since column 0 is what gets read. Order and duplicates are whatever the query gives, so
// the callers put ORDER BY in their own SQL. No matching row yields an empty list, not an error.
StorageResult<std::vector<std::string>> query_ids(Connection& conn, std::string_view sql,
                                                  std::string_view workspace_id) {
  auto ids = ORBEL_TRY_AS(
      conn.query_all(sql, {workspace_id}, [](const Row& row) { return row.column_text(0); }),
      StorageError);
  return ids;
}

// Documents are taken in list order, so the first active one is the list's first.
const core::Document* choose_active_document(const std::vector<core::Document>& documents,
                                             std::string_view inbox_id) {
  const core::Document* inbox = nullptr;
  const core::Document* first_active = nullptr;
  for (const core::Document& document : documents) {
    // The Inbox is remembered whatever its status, because it is also the last resort when no
    // document is active.
    if (inbox == nullptr && document.id == inbox_id) inbox = &document;
    if (first_active == nullptr && document.status == core::DocumentStatus::Active) {
      first_active = &document;
    }
  }
  // For [A archived, B active, Inbox archived] the result is B. If B is archived too, it is the
  // archived Inbox, and if the Inbox is not in the list either, it is null. The pointer refers
  // into the caller's vector, so it lasts only as long as that vector is left unchanged.
  if (inbox != nullptr && inbox->status == core::DocumentStatus::Active) return inbox;
  if (first_active != nullptr) return first_active;
  return inbox;
}

// The nineteen sub-selects, in the order of WorkspaceRecordCounts.
constexpr std::string_view kCountWorkspaceRecords = R"sql(SELECT
  (SELECT COUNT(*) FROM documents WHERE workspace_id = ?1),
  (SELECT COUNT(*) FROM documents WHERE workspace_id = ?1
     AND json_extract(status_json, '$') = 'active'),
  (SELECT COUNT(*) FROM documents WHERE workspace_id = ?1
     AND json_extract(status_json, '$') = 'archived'),
  (SELECT COUNT(*) FROM documents WHERE workspace_id = ?1
     AND json_extract(status_json, '$') = 'deleted'),
  (SELECT COUNT(*) FROM blocks b JOIN documents d ON d.id = b.document_id
     WHERE d.workspace_id = ?1),
  (SELECT COUNT(*) FROM notebooks WHERE workspace_id = ?1 AND deleted_at IS NULL),
  (SELECT COUNT(*) FROM source_files WHERE workspace_id = ?1
     AND lifecycle = 'workspace_knowledge'),
  (SELECT COUNT(*) FROM source_files WHERE workspace_id = ?1
     AND lifecycle = 'workspace_knowledge' AND parse_status = 'ready'),
  (SELECT COUNT(*) FROM attachments WHERE workspace_id = ?1),
  (SELECT COALESCE(SUM(byte_size), 0) FROM attachments WHERE workspace_id = ?1),
  (SELECT COUNT(*) FROM tasks WHERE workspace_id = ?1),
  (SELECT COUNT(*) FROM tasks WHERE workspace_id = ?1
     AND status IN ('queued', 'running', 'awaiting_review', 'paused')),
  (SELECT COUNT(*) FROM tasks WHERE workspace_id = ?1 AND status = 'completed'),
  (SELECT COUNT(*) FROM tasks WHERE workspace_id = ?1 AND status = 'failed'),
  (SELECT COUNT(*) FROM task_runs r JOIN tasks t ON t.task_id = r.task_id
     WHERE t.workspace_id = ?1 AND date(r.started_at, '+8 hours') = ?2),
  (SELECT COUNT(*) FROM task_runs r JOIN tasks t ON t.task_id = r.task_id
     WHERE t.workspace_id = ?1 AND date(COALESCE(r.ended_at, r.updated_at), '+8 hours') = ?2
       AND r.state IN ('completed_accepted', 'completed_no_change', 'completed_rejected',
                       'completed_superseded')),
  (SELECT COALESCE(SUM(r.model_turns), 0) FROM task_runs r JOIN tasks t ON t.task_id = r.task_id
     WHERE t.workspace_id = ?1 AND date(r.started_at, '+8 hours') = ?2),
  (SELECT COALESCE(SUM(r.tool_calls), 0) FROM task_runs r JOIN tasks t ON t.task_id = r.task_id
     WHERE t.workspace_id = ?1 AND date(r.started_at, '+8 hours') = ?2),
  (SELECT COUNT(*) FROM local_agent_invocations i WHERE date(i.created_at, '+8 hours') = ?2)
)sql";

}  // namespace

// Sorts ids first and hands them to load_listed_documents. Favourites come first, then the most
// recently updated, with the id settling equal times so that the order is stable. The query has no
// status filter, so archived and deleted documents are included.
StorageResult<std::vector<core::Document>> list_workspace_documents(DocumentRepository& repository,
                                                                    std::string_view workspace_id) {
  auto ids = ORBEL_TRY(query_ids(repository.connection(),
                                 "SELECT id FROM documents WHERE workspace_id = ?1 "
                                 "ORDER BY is_favorite DESC, updated_at DESC, id",
                                 workspace_id));
  return load_listed_documents(repository.connection(), ids);
}

// A document qualifies in one of two ways: it has a murlo source of its own, or a version of a
// murlo source names it as the target. Testing with EXISTS instead of joining keeps a document to
// one row, so one with three murlo sources is still listed once.
StorageResult<std::vector<std::string>> list_murlo_document_ids(DocumentRepository& repository,
                                                                std::string_view workspace_id) {
  return query_ids(repository.connection(),
                   "SELECT d.id FROM documents d WHERE d.workspace_id = ?1 AND ("
                   "EXISTS (SELECT 1 FROM document_sources s "
                   "WHERE s.document_id = d.id AND s.provider = 'murlo') OR "
                   "EXISTS (SELECT 1 FROM source_versions v "
                   "JOIN document_sources s ON s.source_id = v.source_id "
                   "WHERE v.target_document_id = d.id AND s.provider = 'murlo')) "
                   "ORDER BY d.id",
                   workspace_id);
}

// Markers are joined to documents because the workspace is checked there. The oldest marker comes
// first, unlike list_murlo_document_ids, which sorts by document id.
StorageResult<std::vector<std::string>> list_unread_murlo_document_ids(
    DocumentRepository& repository, std::string_view workspace_id) {
  return query_ids(repository.connection(),
                   "SELECT m.document_id FROM document_unread_markers m "
                   "JOIN documents d ON d.id = m.document_id "
                   "WHERE d.workspace_id = ?1 AND m.source = 'murlo' "
                   "ORDER BY m.created_at, m.document_id",
                   workspace_id);
}

// Fills the result step by step and returns the first error, so a caller does not get a
// half-filled bootstrap. The workspace is loaded first because its id scopes the document,
// notebook, murlo and shared lists that follow.
StorageResult<WorkspaceBootstrap> load_workspace_bootstrap(DocumentRepository& repository) {
  WorkspaceBootstrap bootstrap;
  auto workspace = ORBEL_TRY(load_workspace(repository, repository.default_workspace_id()));
  bootstrap.workspace = std::move(workspace);
  auto device = ORBEL_TRY(load_device(repository, repository.default_device_id()));
  bootstrap.device = std::move(device);

  // The summaries come from the documents rows alone; only the chosen document is read with
  // its blocks (reading every document whole cost ~2x the goal at 2,000 x 100 blocks).
  auto heads = ORBEL_TRY(list_document_heads(repository.connection(), bootstrap.workspace.id));
  // The result points into heads, so heads must not be changed or moved from until the id has been
  // used. Falling back to the first active document follows the order in which list_document_heads
  // returned them.
  const core::Document* active = choose_active_document(heads, repository.inbox_document_id());
  // Null means heads holds neither an active document nor the Inbox, as with an empty list. This
  // has to be checked before active->id is read.
  if (active == nullptr) {
    return std::unexpected(StorageError::invalid_data("the workspace has no documents"));
  }
  auto active_document = ORBEL_TRY(require_document(repository.connection(), active->id));
  bootstrap.active_document = std::move(active_document);
  bootstrap.documents.reserve(heads.size());
  for (const core::Document& head : heads) {
    bootstrap.documents.push_back(core::document_summary_of(head));
  }

  auto notebooks = ORBEL_TRY(list_notebooks(repository, bootstrap.workspace.id));
  bootstrap.notebooks = std::move(notebooks);
  auto murlo = ORBEL_TRY(list_murlo_document_ids(repository, bootstrap.workspace.id));
  bootstrap.murlo_document_ids = std::move(murlo);
  auto unread = ORBEL_TRY(list_unread_murlo_document_ids(repository, bootstrap.workspace.id));
  bootstrap.unread_murlo_document_ids = std::move(unread);
  auto shared = ORBEL_TRY(list_shared_document_ids(repository, bootstrap.workspace.id));
  bootstrap.shared_document_ids = std::move(shared);
  bootstrap.inbox_document_id = repository.inbox_document_id();
  return bootstrap;
}

// The day is compared as text with SQLite's date(), so it must look like 2024-05-02. Stored times
// are moved eight hours ahead first: a run started at 2024-05-01T17:30:00Z becomes 01:30 on the
// next day and counts for 2024-05-02. A run's start and end are dated separately, so it can count
// as started on one day and completed on another.
StorageResult<WorkspaceRecordCounts> count_workspace_records(DocumentRepository& repository,
                                                             std::string_view workspace_id,
                                                             std::string_view day) {
  // One statement gives all the counts, so they describe a single state of the database even while
  // another connection writes. The outer SELECT has no FROM, so it yields exactly one row even for
  // an unknown workspace. The count of local_agent_invocations is filtered by day alone, not by
  // workspace.
  auto answer =
      ORBEL_TRY_AS(repository.connection().query_one(
                       kCountWorkspaceRecords, {workspace_id, day},
                       [](const Row& row) -> std::expected<WorkspaceRecordCounts, SqliteError> {
                         WorkspaceRecordCounts counts;
                         // Columns are matched to fields purely by position, and the fields share
                         // one type, so a swapped pair would compile and give wrong numbers. A new
                         // sub-select needs its field at the same place here.
                         std::int64_t* fields[] = {&counts.documents,
                                                   &counts.active_documents,
                                                   &counts.archived_documents,
                                                   &counts.deleted_documents,
                                                   &counts.blocks,
                                                   &counts.notebooks,
                                                   &counts.knowledge_source_files,
                                                   &counts.ready_knowledge_source_files,
                                                   &counts.attachments,
                                                   &counts.attachment_bytes,
                                                   &counts.tasks,
                                                   &counts.open_tasks,
                                                   &counts.completed_tasks,
                                                   &counts.failed_tasks,
                                                   &counts.task_runs_started,
                                                   &counts.task_runs_completed,
                                                   &counts.model_turns,
                                                   &counts.tool_calls,
                                                   &counts.local_agent_invocations};
                         // Catches a field added or dropped in the array, but not a wrong order,
                         // and it cannot see the SQL text.
                         static_assert(sizeof(fields) / sizeof(fields[0]) == 19);
                         int column = 0;
                         for (std::int64_t* field : fields) {
                           // The three SUM columns can be read as plain integers because COALESCE
                           // turns the NULL that SUM gives over no rows into 0.
                           auto value = ORBEL_TRY(row.column_i64(column++));
                           *field = value;
                         }
                         return counts;
                       }),
                   StorageError);
  return answer;
}

}  // namespace orbel::storage
