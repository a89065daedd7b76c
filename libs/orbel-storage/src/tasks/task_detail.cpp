// The task detail read.

#include "orbel/storage/tasks/task_detail.hpp"

#include <unordered_set>
#include <utility>

#include "orbel/storage/tasks/task_messages.hpp"
#include "orbel/storage/tasks/task_records.hpp"
#include "orbel/storage/tasks/task_scope_requests.hpp"
#include "tasks/agent_runs_internal.hpp"

namespace orbel::storage {

namespace {

// The set answers whether an id was seen while the vector keeps the order of first appearance: b,
// a, b gives b, a. Pass the same pair for all ids that go into one list.
void append_unique(std::vector<std::string>& out, std::unordered_set<std::string>& seen,
                   const std::string& id) {
  if (seen.insert(id).second) out.push_back(id);
}

}  // namespace

// Builds the summary from data already loaded and reads nothing itself. Tasks below workspace
// level have no receipt, which is not an error.
std::optional<WorkspaceTaskReceipt> build_workspace_task_receipt(
    const core::TaskRecord& task, const std::vector<TaskProposal>& proposals,
    const std::vector<core::TaskCitation>& citations) {
  const core::TaskScope& scope = task.scope;
  if (scope.level != core::ScopeLevel::Workspace) return std::nullopt;
  WorkspaceTaskReceipt receipt;
  const core::DiscoveryScope& discovery = scope.discovery_scope;
  receipt.searched_collection_ids = discovery.collection_ids;
  // The main query, if there is one, comes before the additional ones; repeated queries are not
  // removed.
  if (discovery.query) receipt.searched_queries.push_back(*discovery.query);
  receipt.searched_queries.insert(receipt.searched_queries.end(),
                                  discovery.additional_queries.begin(),
                                  discovery.additional_queries.end());
  receipt.candidate_document_ids = discovery.candidate_note_ids;
  const std::unordered_set<std::string> written(scope.write_scope.note_ids.begin(),
                                                scope.write_scope.note_ids.end());
  for (const std::string& id : scope.read_scope.note_ids) {
    // Documents the task may also write are left out of the read list: reading a, b, c and writing
    // c reports a and b as read and c as created.
    if (!written.contains(id)) receipt.read_document_ids.push_back(id);
  }
  // The set spans all proposals, so a document cited by two of them is listed once.
  std::unordered_set<std::string> seen_documents;
  for (const TaskProposal& proposal : proposals) {
    for (const std::string& id : proposal.proposal.cited_document_ids) {
      append_unique(receipt.cited_document_ids, seen_documents, id);
    }
  }
  std::unordered_set<std::string> seen_sources;
  for (const core::TaskCitation& citation : citations) {
    append_unique(receipt.cited_source_file_ids, seen_sources, citation.source_file_id);
  }
  // For a workspace task the ids in the write scope are reported as its created documents.
  receipt.created_document_ids = scope.write_scope.note_ids;
  return receipt;
}

namespace {

// The detail of a task whose row is given, the rest read on `conn`.
StorageResult<TaskDetail> read_task_detail_of(Connection& conn, core::TaskRecord task) {
  TaskDetail detail;
  // The id is copied before the task is moved into the detail, because the reads below still need
  // it.
  const std::string task_id = task.task_id;
  detail.task = std::move(task);
  auto messages = ORBEL_TRY(read_task_messages(conn, task_id));
  detail.messages = std::move(messages);
  auto proposals = ORBEL_TRY(read_task_proposals(conn, task_id));
  detail.proposals = std::move(proposals);
  auto sources = ORBEL_TRY(list_task_source_usage(conn, task_id));
  detail.source_files = std::move(sources);
  auto citations = ORBEL_TRY(list_task_citations(conn, task_id));
  detail.citations = std::move(citations);
  // Depends on the task, proposals and citations filled in above, so it must come after those
  // reads.
  detail.receipt = build_workspace_task_receipt(detail.task, detail.proposals, detail.citations);
  auto request = ORBEL_TRY(load_task_scope_request(conn, task_id, false));
  detail.scope_request = std::move(request);
  auto route = ORBEL_TRY(read_latest_task_model_route(conn, task_id));
  detail.latest_model_route = std::move(route);
  auto answer_text = ORBEL_TRY(read_document_answer_json(conn, task_id));
  // Most parts are decoded by their readers, but the document answer arrives as JSON text. Having
  // none is fine and leaves the field unset; text that cannot be decoded fails the whole read.
  if (answer_text) {
    auto answer = ORBEL_TRY(decode_document_answer(*answer_text));
    detail.document_answer = std::move(answer);
  }
  return detail;
}

}  // namespace

// Takes a connection and opens no transaction, so write operations can call it before their commit
// and see their own changes.
StorageResult<TaskDetail> read_task_detail(Connection& conn, std::string_view task_id) {
  auto task = ORBEL_TRY(require_task(conn, task_id));
  return read_task_detail_of(conn, std::move(task));
}

StorageResult<TaskDetail> get_task_detail(DocumentRepository& repository,
                                          std::string_view task_id) {
  // A running agent's tools read their task's detail on every walk over its sources; while the
  // run transactions' kept task row stands, its scope is not decoded and hashed again.
  auto kept = ORBEL_TRY(agent_runs::kept_task_record(repository, task_id));
  // The kept row replaces just the task record; messages, proposals, citations and the rest are
  // still read afresh from the database.
  if (kept) return read_task_detail_of(repository.connection(), std::move(*kept));
  return read_task_detail(repository.connection(), task_id);
}

}  // namespace orbel::storage
