#pragma once
// The read context of a document task or a workspace task: before such a task is stored,
// started or resumed, its frozen scope must read the right documents, and what it reads must fit
// the local execution limit of 512 blocks and 1,024,000 bytes of stored document and block data
// (measured as task_context.hpp says).

#include <optional>
#include <string>
#include <vector>

#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// What the check reads of a task record. Must outlive the call it is passed to.
struct TaskReadSubject {
  const std::string& workspace_id;
  // A document task's document, or a workspace task's output document.
  const std::optional<std::string>& primary_document_id;
  const core::TaskScope& scope;
};

// Checks the task's reads by its scope level; writes nothing and opens no transaction.
//   "document": the read scope's noteIds must be exactly the primary document (else InvalidData
//     "document task must read exactly its primary document"); that one document is measured
//     (its refusal returned) and must fit both limits (else TaskContextTooLarge "document").
//   "workspace": a primary (output) document is required (InvalidData "workspace task is
//     missing its output document") and listed exactly once among the noteIds (InvalidData
//     "workspace task must read its output document exactly once"); the other noteIds, in
//     order, are measured as one set (so there must be 1 to 16 of them) and must fit both
//     limits; the output document alone is measured and must be a single block within the byte
//     limit. Either failing the limits is TaskContextTooLarge "workspace".
//   any other level: passes without a measurement.
// A measurement's refusal (InvalidData, NotFound "workspace", Sqlite) is returned as it is.
StorageStatus check_task_read_context(Connection& conn, const TaskReadSubject& task);

// In one read transaction of its own: `check_task_read_context`, then every document of the read
// scope's noteIds, loaded in their order (the output document at its place). A document missing
// when loaded is NotFound "document". Writes nothing.
StorageResult<std::vector<core::Document>> load_task_read_documents(DocumentRepository& repository,
                                                                    const TaskReadSubject& task);

}  // namespace orbel::storage
