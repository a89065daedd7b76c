// The read-context check of document and workspace tasks, on top of the context measurement.

#include "orbel/storage/tasks/read_context.hpp"

#include <algorithm>

#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/tasks/task_context.hpp"

namespace orbel::storage {

namespace {

// A document task reads one document, its primary one, and that document must fit the workspace
// context limits.
StorageStatus check_document_task(Connection& conn, const TaskReadSubject& task) {
  const auto& reads = task.scope.read_scope.note_ids;
  // The order of these tests matters: the size test keeps `front()` off an empty list, and the
  // null test comes before the dereference.
  if (reads.size() != 1 || !task.primary_document_id ||
      reads.front() != *task.primary_document_id) {
    return std::unexpected(
        StorageError::invalid_data("document task must read exactly its primary document"));
  }
  auto measure = ORBEL_TRY(measure_workspace_context(conn, task.workspace_id, reads));
  if (!workspace_context_within_limits(measure)) {
    return std::unexpected(StorageError::task_context_too_large("document"));
  }
  return {};
}

// Measures the sources and the output document apart, so the output does not use up the sources'
// allowance. With reads [A, out, B], the first measurement covers A and B and the second covers
// out alone.
StorageStatus check_workspace_task(Connection& conn, const TaskReadSubject& task) {
  if (!task.primary_document_id) {
    return std::unexpected(
        StorageError::invalid_data("workspace task is missing its output document"));
  }
  const std::string& output = *task.primary_document_id;
  const auto& reads = task.scope.read_scope.note_ids;
  // Exactly one occurrence is needed: zero would leave the output unread, two would list it twice.
  // It also proves that `reads` is not empty, which keeps `reads.size() - 1` below from wrapping
  // around.
  if (std::count(reads.begin(), reads.end(), output) != 1) {
    return std::unexpected(
        StorageError::invalid_data("workspace task must read its output document exactly once"));
  }
  std::vector<std::string> sources;
  sources.reserve(reads.size() - 1);
  for (const std::string& id : reads) {
    if (id != output) sources.push_back(id);
  }
  auto measure = ORBEL_TRY(measure_workspace_context(conn, task.workspace_id, sources));
  if (!workspace_context_within_limits(measure)) {
    return std::unexpected(StorageError::task_context_too_large("workspace"));
  }
  // The span views the one string held by `task`, without a copy. The output has its own bound:
  // exactly one block, and at most `kWorkspaceContextMaxBytes` bytes, the limit itself included.
  auto output_measure = ORBEL_TRY(
      measure_workspace_context(conn, task.workspace_id, std::span<const std::string>(&output, 1)));
  if (output_measure.blocks != 1 || output_measure.bytes > kWorkspaceContextMaxBytes) {
    return std::unexpected(StorageError::task_context_too_large("workspace"));
  }
  return {};
}

}  // namespace

// Block and collection scopes pass without any measurement here, so success for them says nothing
// about their size.
StorageStatus check_task_read_context(Connection& conn, const TaskReadSubject& task) {
  switch (task.scope.level) {
    case core::ScopeLevel::Document:
      return check_document_task(conn, task);
    case core::ScopeLevel::Workspace:
      return check_workspace_task(conn, task);
    case core::ScopeLevel::Blocks:
    case core::ScopeLevel::Collection:
      break;
  }
  return {};
}

StorageResult<std::vector<core::Document>> load_task_read_documents(DocumentRepository& repository,
                                                                    const TaskReadSubject& task) {
  Connection& conn = repository.connection();
  // One transaction spans the check and the load, so both see the same database state and the
  // documents returned are the ones that were measured. Without it, another connection could
  // enlarge a document between the two steps.
  auto transaction = ORBEL_TRY_AS(conn.transaction(TransactionMode::Deferred), StorageError);
  ORBEL_TRY(check_task_read_context(conn, task));
  auto documents = load_listed_documents(conn, task.scope.read_scope.note_ids);
  if (!documents) return std::unexpected(std::move(documents).error());
  ORBEL_TRY_AS(transaction.commit(), StorageError);
  return documents;
}

}  // namespace orbel::storage
