#pragma once
// The source files a task froze, one `task_source_files` row each: freezing them with the task,
// proving the rows still equal the task's immutable scope, listing them with their usage, and
// the citations of the task's answers and proposals (`task_citations`).
//
// Nothing here begins or commits a transaction: writers run inside the task operation's
// transaction, readers on whatever connection the caller holds.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/storage/sources/source_records.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// Stored "available", "used", "failed", "stale".
enum class SourceUsageStatus : std::uint8_t { Available, Used, Failed, Stale };
std::string_view source_usage_status_text(SourceUsageStatus status);

// One bound source as the task detail serves it.
struct TaskSourceFile {
  std::string task_id;
  std::int64_t ordinal = 0;
  SourceFile source;  // the file's current record
  SourceUsageStatus usage_status = SourceUsageStatus::Available;
  std::int64_t used_chunk_count = 0;
  friend bool operator==(const TaskSourceFile&, const TaskSourceFile&) = default;
};

// One row per frozen source file of the task's read scope, in scope order (ordinal = position):
// a ready snapshot is bound "available", a failed one "failed"; any other status is InvalidData
// "source file {} is not in a terminal task state". created_at is the task's. Sqlite for a row
// the table refuses.
StorageStatus insert_task_source_file(Connection& conn, const core::TaskRecord& task);

// The task's rows must equal its frozen source files one to one, in order: InvalidData "task {}
// source links do not match its immutable Scope" for another count, "task {} source snapshot
// link is corrupt" for the first row that differs (id, ordinal, hashes, count, status).
StorageStatus verify_task_source_links(Connection& conn, const core::TaskRecord& task);

// The task's rows in ordinal order, each with its current file (NotFound "source file" when it
// is gone). InvalidData "unknown persisted source usage status {}" for a stored text outside the
// four.
StorageResult<std::vector<TaskSourceFile>> list_task_source_usage(Connection& conn,
                                                                  std::string_view task_id);

// The stored file checked against the stored task's frozen snapshot (readable, frozen, the same
// content hash, chunk count, chunk-set hash and parse status); Domain otherwise.
StorageStatus check_stored_source_read_scope(const core::TaskScope& scope, const SourceFile& file);

// Checks and stores citations of an answer (no proposal: each must name an assistant message of
// the task at its current attempt) or of `proposal` (each must name it and target a block one of
// its operations changes), each against its frozen source and chunk; then marks each cited
// bound source "used" with the number of distinct chunks cited from it. The first refusal ends
// the call (the caller rolls back). An empty list does nothing.
StorageStatus record_task_citations(Connection& conn, const core::TaskRecord& task,
                                    std::span<const core::TaskCitation> citations,
                                    const core::PatchProposal* proposal);

// The citations of a new assistant message: each bound to `message_id` and the task's current
// attempt and checked (`validate_task_citation`), then `record_task_citations`.
StorageStatus record_message_citations(Connection& conn, const core::TaskRecord& task,
                                       std::string_view message_id,
                                       std::span<const core::TaskCitation> citations,
                                       const core::PatchProposal* proposal);

// The task's citations by created_at, then id, each re-checked (`validate_task_citation`).
StorageResult<std::vector<core::TaskCitation>> list_task_citations(Connection& conn,
                                                                   std::string_view task_id);

}  // namespace orbel::storage

namespace orbel::storage {

// Each source file of the scope's read scope, in order: it must exist (NotFound "source file"),
// belong to the task's workspace (InvalidData "Scope source file {} does not belong to task
// workspace {}"), have finished parsing (InvalidData "source file {} must finish parsing before
// a task can freeze it"), match its frozen snapshot (Domain), and, when ready, hold chunks
// within the local limits whose count and chunk-set hash are the file's (InvalidData "source
// file {} has corrupt extracted chunks"). Runs inside the caller's transaction; writes nothing.
StorageStatus verify_scope_source_chunks(Connection& conn, const core::TaskRecord& task);

}  // namespace orbel::storage
