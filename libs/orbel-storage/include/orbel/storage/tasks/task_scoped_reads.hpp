#pragma once
// Chunk reads through a task's frozen scope: the gate every scoped read of a task's source
// passes, the read of exact chunks, and the measure of a task's source volume. None of them
// writes or opens a transaction.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sources/source_records.hpp"
#include "orbel/storage/sources/task_sources.hpp"
#include "orbel/storage/storage_error.hpp"
#include "orbel/storage/tasks/task_detail.hpp"

namespace orbel::storage {

// The task's entry for the file: attached (InvalidData "source file {} is not attached to task
// {}"), unchanged since the scope froze (Domain), ready and available or used (InvalidData
// "source file {} is unavailable for task {}"). Runs no statement.
StorageResult<TaskSourceFile> find_scoped_source_file(const TaskDetail& detail,
                                                      std::string_view source_file_id);

// The requested chunks of a scoped source in ordinal order, all of them when `chunk_ids` is
// empty. InvalidData "source chunk IDs must be non-empty and unique", "one or more requested
// chunks do not belong to the scoped source".
StorageResult<std::vector<SourceChunk>> get_scoped_source_chunks(
    DocumentRepository& repository, std::string_view task_id, std::string_view source_file_id,
    std::span<const std::string> chunk_ids);

// (chunk count, character count) of the task's readable sources, proved against the stored
// chunks with one aggregate query.
StorageResult<std::pair<std::int64_t, std::int64_t>> count_task_source_chunks(
    DocumentRepository& repository, std::string_view task_id);

}  // namespace orbel::storage
