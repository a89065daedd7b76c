#pragma once
// The reads across areas: the bootstrap (the records the main window needs to draw a workspace
// in one call), the ordered list of a workspace's documents, the usage counts of one day, and
// the id lists of imported, unread-imported and shared documents. The workspace and device rows
// themselves are read by database/workspace_records.hpp.
//
// Nothing here writes, and nothing opens a transaction: each statement sees the database as it
// is when that statement runs (a commit of another connection between two reads shows in the
// later one only). Callers hold the repository under the application's "document repository"
// lock. Stored timestamps are read in any RFC 3339 form; an unreadable one is InvalidData
// "invalid timestamp: {description}".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/database/workspace_records.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/documents/notebook_record.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// Everything the front end draws a workspace from.
struct WorkspaceBootstrap {
  Workspace workspace;                                 // the repository's default workspace
  Device device;                                       // the repository's default device
  std::vector<Notebook> notebooks;                     // live notebooks, in `list_notebooks` order
  std::vector<core::DocumentSummary> documents;        // every document, any status, list order
  std::vector<std::string> murlo_document_ids;         // ascending
  std::vector<std::string> unread_murlo_document_ids;  // oldest marker first
  std::vector<std::string> shared_document_ids;        // `list_shared_document_ids`
  core::Document active_document;  // the document to open first, with its blocks
  std::string inbox_document_id;   // the repository's Inbox id, listed or not
  friend bool operator==(const WorkspaceBootstrap&, const WorkspaceBootstrap&) = default;
};

// The counts of one workspace W on one day D (a calendar date in UTC+8: SQLite's
// date(timestamp, '+8 hours') compared as text with D, "YYYY-MM-DD").
struct WorkspaceRecordCounts {
  std::int64_t documents = 0;
  std::int64_t active_documents = 0;
  std::int64_t archived_documents = 0;
  std::int64_t deleted_documents = 0;
  std::int64_t blocks = 0;                        // block rows of W's documents
  std::int64_t notebooks = 0;                     // not deleted
  std::int64_t knowledge_source_files = 0;        // lifecycle workspace_knowledge
  std::int64_t ready_knowledge_source_files = 0;  // of those, parse status ready
  std::int64_t attachments = 0;
  std::int64_t attachment_bytes = 0;  // sum of byte sizes, 0 when none
  std::int64_t tasks = 0;
  std::int64_t open_tasks = 0;  // queued, running, awaiting_review or paused
  std::int64_t completed_tasks = 0;
  std::int64_t failed_tasks = 0;
  std::int64_t task_runs_started = 0;        // runs of W's tasks started on D
  std::int64_t task_runs_completed = 0;      // ended on D (end time, else last update) in a
                                             // completed_* state
  std::int64_t model_turns = 0;              // sum over the runs started on D
  std::int64_t tool_calls = 0;               // sum over the runs started on D
  std::int64_t local_agent_invocations = 0;  // created on D, in any workspace
  friend bool operator==(const WorkspaceRecordCounts&, const WorkspaceRecordCounts&) = default;
};

// Every document of the workspace, whole, in list order: favourites first, then the most
// recently updated (by the text of updated_at), then ascending id. The ids are read first and
// each document loaded afterwards; one that vanished in between is NotFound ("document"). The
// first failure ends the call; no partial list.
StorageResult<std::vector<core::Document>> list_workspace_documents(DocumentRepository& repository,
                                                                    std::string_view workspace_id);

// The bootstrap of the repository's default workspace. The active document is the first found
// of: the Inbox if it is active; the first active document in list order; the Inbox whatever
// its status; else InvalidData "the workspace has no documents". The first failure ends the
// call: a missing default workspace or device (NotFound) is met before any document is read.
// The summaries are read from the documents rows; only the active document's blocks are read,
// so a damaged block row of another document does not stop the workspace from opening. An
// active document deleted between the two reads is NotFound ("document").
StorageResult<WorkspaceBootstrap> load_workspace_bootstrap(DocumentRepository& repository);

// The nineteen counts of `workspace_id` on `day` ("YYYY-MM-DD"), in one statement.
StorageResult<WorkspaceRecordCounts> count_workspace_records(DocumentRepository& repository,
                                                             std::string_view workspace_id,
                                                             std::string_view day);

// Ids, ascending and each once, of the workspace's documents that are the document of a Murlo
// source record or the target document of a version of one.
StorageResult<std::vector<std::string>> list_murlo_document_ids(DocumentRepository& repository,
                                                                std::string_view workspace_id);

// Ids of the workspace's documents with an unread Murlo import marker, ordered by the marker's
// created_at, then by id.
StorageResult<std::vector<std::string>> list_unread_murlo_document_ids(
    DocumentRepository& repository, std::string_view workspace_id);


}  // namespace orbel::storage
