#pragma once
// The re-check of a task's frozen scope against what the database holds now, run inside the
// transaction of every operation that stores a task or moves it on, before its first write. It
// writes nothing; its caller rolls back when it fails.

#include <vector>

#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// When the check runs: for a task about to be stored, its record rules run at `now`; for a
// stored task they run without the frozen-before-now rule, so a clock set back cannot make a
// stored task unusable.
enum class TaskCheckSubject { NewTask, StoredTask };

// Stage 1: the record rules, the task's context bounds, then every read document loaded in
// read-scope order: NotFound "document", InvalidData "Scope document {} does not belong to task
// workspace {}", "Scope document {} is not active".
StorageResult<std::vector<core::Document>> load_task_read_documents(Connection& conn,
                                                                    const core::TaskRecord& task,
                                                                    TaskCheckSubject subject,
                                                                    core::Timestamp now);

// Stage 2 with stage 1's documents: the conversation seed is an exact stored assistant answer
// of a conversation of the same workspace; every document and read block is unchanged since the
// scope froze; a document-level task has the shape of a full-document conversation or of an
// insert after its frozen anchor; the frozen source files still hold.
StorageStatus check_task_scope_against_store(Connection& conn, const core::TaskRecord& task,
                                             const std::vector<core::Document>& documents,
                                             core::Timestamp now);

// Stage 1, then stage 2.
StorageStatus verify_task_against_store(Connection& conn, const core::TaskRecord& task,
                                        TaskCheckSubject subject, core::Timestamp now);

// The untitled empty document: titled "未命名文档", one paragraph whose source text is blank.
bool is_untitled_empty_document(const core::Document& document);

}  // namespace orbel::storage
