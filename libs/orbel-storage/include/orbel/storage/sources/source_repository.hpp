#pragma once
// The source repository: the knowledge-source files of a workspace database with their parse
// lifecycle, their chunks, the knowledge library and every deletion of a source row.
//
// Every operation runs on the repository's one connection; the caller holds the application's
// "document repository" lock (or is start-up, alone with the database). A writing operation makes
// its checks first, outside any transaction, then writes in one write transaction of its own
// (`run_write_transaction`, "BEGIN IMMEDIATE" as every writer of the workspace database), so a
// failure leaves nothing of it behind. Reads open no transaction. Timestamps are stamped with
// the repository's clock.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sources/source_records.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// Local safety limits that every chunk read applies to the stored bytes.
inline constexpr std::int64_t kSourceChunkIdReadLimit = 128;
inline constexpr std::int64_t kSourceChunkHeadingReadLimit = 4096;
inline constexpr std::int64_t kSourceChunkTextReadLimit = 4'194'304;

// The stored / capitalised texts of the enumerations ("Ready" in messages).
std::string_view source_parse_status_name(SourceParseStatus status);
std::string_view source_lifecycle_json_text(SourceLifecycle lifecycle);
std::string_view source_extraction_strategy_json_text(SourceExtractionStrategy strategy);
std::string_view source_file_format_text(SourceFileFormat format);

// Rewrites every column of the record's row but its id and created_at, after
// `validate_source_file_record` (its Domain error writes nothing). NotFound "source file" when no
// row changed. Runs inside the caller's transaction when it has one.
StorageStatus update_source_file(Connection& conn, const SourceFile& file);
// `require_workspace_exists` is in database/workspace_records.hpp.

// --- reads and listings ---
// The file of any workspace; NotFound "source file" when there is none.
StorageResult<SourceFile> get_source_file(DocumentRepository& repository, std::string_view id);
// The workspace's files, newest `updated_at` first, then by id; only those of `lifecycle` when
// one is given. NotFound "workspace" for an unknown workspace; one unreadable row fails it all.
StorageResult<std::vector<SourceFile>> list_workspace_source_files(
    DocumentRepository& repository, std::string_view workspace_id,
    std::optional<SourceLifecycle> lifecycle);
// Each id loaded in order; a missing row is NotFound "source file" and nothing is answered.
StorageResult<std::vector<SourceFile>> load_listed_source_files(Connection& conn,
                                                                std::span<const std::string> ids);
// Temporary files without a removal tombstone that no task binds, newest first.
StorageResult<std::vector<SourceFile>> list_unbound_temporary_source_files(
    DocumentRepository& repository, std::string_view workspace_id);
// Every file of `workspace_id` bound to a task whose primary document is `document_id`, once
// each, newest first. NotFound "workspace" / "document"; InvalidData "document {d} is outside
// workspace {w}".
StorageResult<std::vector<SourceFile>> list_source_files_for_document(
    DocumentRepository& repository, std::string_view workspace_id, std::string_view document_id);
// Removed sources of every workspace that no task binds and whose upload is not pending,
// processing or failed; oldest removal first, then by id.
StorageResult<std::vector<SourceFile>> list_purgeable_removed_source_files(
    DocumentRepository& repository);

// --- task binding ---
// True when a task_source_files row names the file; NotFound "source file" for a missing file.
StorageResult<bool> source_has_task_binding(Connection& conn, std::string_view source_file_id);
// InvalidData "source file {id} is frozen by task {task}" when a task binds the file.
StorageStatus ensure_source_not_frozen_by_task(Connection& conn, std::string_view source_file_id);

// --- parse lifecycle ---
// Stores a new pending record. Domain for a broken record; InvalidData "a new source file must
// start in the pending parse state"; NotFound "workspace"; AlreadyExists "source file".
StorageResult<SourceFile> insert_pending_source_file(DocumentRepository& repository,
                                                     const SourceFile& file);
// Pending, failed or stale to parsing (chunks deleted). NotFound; InvalidData "source file {id}
// is outside workspace {w}", "... is frozen by task {t}", "source file {id} cannot begin parsing
// while it is {Status}".
StorageResult<SourceFile> begin_source_parse(DocumentRepository& repository,
                                             std::string_view workspace_id,
                                             std::string_view source_file_id);
// Pending or parsing to ready with `chunks` (ordinals 0..n-1 of this file) replacing the old.
StorageResult<SourceFile> complete_source_parse(DocumentRepository& repository,
                                                std::string_view source_file_id,
                                                std::span<const SourceChunk> chunks,
                                                SourceExtractionStrategy strategy);
// Any status to failed with `parse_error` (stored as given; must not be blank), chunks deleted.
StorageResult<SourceFile> mark_source_parse_failed(DocumentRepository& repository,
                                                   std::string_view source_file_id,
                                                   std::string_view parse_error);

// --- chunks ---
// The chunk `chunk_id` of the file, or none. NotFound "source file" for a missing file.
StorageResult<std::optional<SourceChunk>> get_source_chunk(DocumentRepository& repository,
                                                           std::string_view source_file_id,
                                                           std::string_view chunk_id);
// The chunk with the lowest ordinal, or none.
StorageResult<std::optional<SourceChunk>> get_first_source_chunk(DocumentRepository& repository,
                                                                 std::string_view source_file_id);
// Every chunk of an existing file in ordinal order.
StorageResult<std::vector<SourceChunk>> list_source_chunks(DocumentRepository& repository,
                                                           std::string_view source_file_id);
// Every chunk in ordinal order, without looking for the file (none for an unknown id).
StorageResult<std::vector<SourceChunk>> load_source_chunks(Connection& conn,
                                                           std::string_view source_file_id);
// As `load_source_chunks`, but hands the chunks to `visit` one at a time in ordinal order, so
// that only one chunk's text is held at once. Each chunk is validated before `visit` sees it, and
// a row over the read bounds fails when the walk reaches it, before its values are copied out; the
// first failure of a row, a validation or `visit` ends the walk and is answered.
StorageStatus for_each_source_chunk(
    Connection& conn, std::string_view source_file_id,
    const std::function<StorageStatus(const core::SourceChunkView&)>& visit);
// At most `page_size` chunks with an ordinal above `after_ordinal`; -1 starts at the beginning.
StorageResult<std::vector<SourceChunk>> list_source_chunks_after(Connection& conn,
                                                                 std::string_view source_file_id,
                                                                 std::int64_t after_ordinal,
                                                                 std::uint64_t page_size);
// As `list_source_chunks_after`, for a walk over the pages of a file whose chunks no write can
// change while it walks (a file a task has frozen) and that ran
// `check_source_chunks_within_limits` before its first page: the file-wide bound query is not run
// again for every page, which would make the walk read the whole file once per page. Each row of
// the page is still held to the bounds.
StorageResult<std::vector<SourceChunk>> list_checked_source_chunks_after(
    Connection& conn, std::string_view source_file_id, std::int64_t after_ordinal,
    std::uint64_t page_size);
// InvalidData "persisted source chunk exceeds local safety limits" when a stored chunk of the
// file is over a bound; one query that stops at the first such row.
StorageStatus check_source_chunks_within_limits(Connection& conn, std::string_view source_file_id);
// The chunk of one source_chunks row, checked against the bounds and the chunk rules.
StorageResult<SourceChunk> load_source_chunk_by_rowid(Connection& conn, std::int64_t rowid);
// Validates the chunk and inserts its row, inside the caller's transaction.
StorageStatus insert_source_chunk(Connection& conn, const SourceChunk& chunk);

// --- the knowledge library and removal ---
// A ready source without a tombstone becomes (or stays) workspace knowledge; updated_at now.
StorageResult<SourceFile> promote_source_to_workspace_knowledge(DocumentRepository& repository,
                                                                std::string_view source_file_id);
// Workspace knowledge that a task binds or that is Cloud-reconciling becomes a removed source
// (temporary, tombstone = updated_at = now); its cloud mirror is withdrawn in the same
// transaction.
StorageResult<SourceFile> mark_source_removed_from_library(DocumentRepository& repository,
                                                           std::string_view source_file_id);
// Deletes unbound workspace knowledge (mirror withdrawn); answers the record as it was.
StorageResult<SourceFile> delete_workspace_knowledge_source(DocumentRepository& repository,
                                                            std::string_view source_file_id);
// The checks of a temporary-source deletion, writing nothing.
StorageResult<SourceFile> ensure_temporary_source_deletable(DocumentRepository& repository,
                                                            std::string_view source_file_id);
StorageResult<SourceFile> delete_temporary_source_file_record(DocumentRepository& repository,
                                                              std::string_view source_file_id);
// The checks of a tombstone purge, writing nothing: a removed source that no task binds.
StorageResult<SourceFile> require_pending_deletion_tombstone(DocumentRepository& repository,
                                                             std::string_view source_file_id);
StorageResult<SourceFile> purge_removed_source_record(DocumentRepository& repository,
                                                      std::string_view source_file_id);

}  // namespace orbel::storage
