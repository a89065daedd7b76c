// The source repository: reads, the parse lifecycle, chunks and the knowledge library.

#include "orbel/storage/sources/source_repository.hpp"

#include <array>

#include "orbel/core/base/text.hpp"
#include "orbel/storage/database/stored_time.hpp"
#include "orbel/storage/database/workspace_records.hpp"
#include "orbel/storage/sqlite/columns.hpp"
#include "orbel/storage/sources/cloud_mirror_repository.hpp"

namespace orbel::storage {

namespace {

// Moves source files through their life in SQLite and keeps each file row in step with its chunks.
// A file is inserted pending, goes to parsing, and ends ready with chunks or failed without them;
// each step loads the record, tests the rules, edits the copy, validates it and writes in one
// transaction. A file bound to a task is frozen: it cannot be parsed again or deleted. Leaving the
// library deletes a file, or turns it into a temporary one with a removal time, a tombstone that
// is purged later. Chunk reads here test byte sizes before copying text out.
constexpr std::array<std::string_view, 5> kFormatTexts{"pdf", "docx", "pptx", "text", "markdown"};
// The stored form, used in SQL. It differs from the JSON form below only in its second text:
// underscore here, hyphen there.
constexpr std::array<std::string_view, 2> kLifecycleTexts{"temporary", "workspace_knowledge"};
constexpr std::array<std::string_view, 2> kLifecycleJson{"temporary", "workspace-knowledge"};
constexpr std::array<std::string_view, 5> kStatusTexts{"pending", "parsing", "ready", "failed",
                                                       "stale"};
// Used in error messages, such as "cannot begin parsing while it is Ready"; neither stored nor
// sent as a column value.
constexpr std::array<std::string_view, 5> kStatusNames{"Pending", "Parsing", "Ready", "Failed",
                                                       "Stale"};
// As with the lifecycles, the underscored texts go to the database and the hyphenated ones to
// JSON. All these arrays are indexed by enumerator value.
constexpr std::array<std::string_view, 3> kStrategyTexts{"direct_context", "chunked_retrieval",
                                                         "per_file_summary"};
constexpr std::array<std::string_view, 3> kStrategyJson{"direct-context", "chunked-retrieval",
                                                        "per-file-summary"};

// chunk_row_over_limits, for_each_source_chunk and read_chunk_row address these columns by number,
// so their order is fixed: id 0, ordinal 1, heading 2, page 3, text 4, hash 5.
constexpr std::string_view kSelectFileChunks =
    "SELECT chunk_id, ordinal, heading, page_number, text, content_hash FROM source_chunks "
    "WHERE source_file_id = ?1 ORDER BY ordinal";

template <class E, std::size_t N>
std::string_view text_of(const std::array<std::string_view, N>& texts, E value) {
  return texts[static_cast<std::size_t>(value)];
}

std::optional<std::string> optional_time_text(const std::optional<core::Timestamp>& t) {
  if (!t) return std::nullopt;
  return stored_timestamp_text(*t);
}

StorageError not_found_file(std::string_view id) {
  return StorageError::not_found("source file", std::string(id));
}

// Turns the empty result of load_source_file into NotFound. A row that exists but breaks the
// record rules comes back as that validation error instead.
StorageResult<SourceFile> require_source_file(Connection& conn, std::string_view id) {
  auto file = ORBEL_TRY(load_source_file(conn, id));
  if (!file) return std::unexpected(not_found_file(id));
  return std::move(*file);
}

// Only column 0 is read, so a query may select more columns after the id for its own ordering.
StorageResult<std::vector<std::string>> select_ids(Connection& conn, std::string_view sql,
                                                   std::initializer_list<Param> params) {
  auto ids = ORBEL_TRY_AS(
      conn.query_all(sql, params, [](const Row& r) { return r.column_text(0); }), StorageError);
  return ids;
}

// The number of deleted rows is ignored on purpose: a file that has no chunks yet is a normal
// case.
StorageStatus delete_chunks(Connection& conn, std::string_view source_file_id) {
  ORBEL_TRY_AS(
      conn.execute("DELETE FROM source_chunks WHERE source_file_id = ?1", {source_file_id}),
      StorageError);
  return {};
}

// Runs `fn` in one write transaction; its error, or the transaction's, is answered.
template <class Fn>
StorageStatus in_write_transaction(DocumentRepository& repository, Fn&& fn) {
  return run_write_transaction(repository.connection(),
                               [&](Connection& conn) -> StorageStatus { return fn(conn); });
}

// Deletes the row of `id`; exactly one deleted row or NotFound (and the transaction rolls back).
StorageStatus delete_source_row(Connection& conn, std::string_view id) {
  auto deleted = ORBEL_TRY_AS(
      conn.execute("DELETE FROM source_files WHERE source_file_id = ?1", {id}), StorageError);
  if (deleted != 1) return std::unexpected(not_found_file(id));
  return {};
}

// The file `id` when it exists, `deletable` holds for it (else InvalidData `refusal`) and no
// task has it frozen.
StorageResult<SourceFile> require_deletable_source(Connection& conn, std::string_view id,
                                                   bool (*deletable)(const SourceFile&),
                                                   std::string_view refusal) {
  // The order decides which error is seen: first NotFound, then the caller's refusal, and only
  // then the task that freezes the file.
  auto file = require_source_file(conn, id);
  if (!file) return file;
  if (!deletable(*file)) return std::unexpected(StorageError::invalid_data(std::string(refusal)));
  ORBEL_TRY(ensure_source_not_frozen_by_task(conn, id));
  return file;
}

// Deletes the row of a file that `checked` (the caller's check of it) let through, in one write
// transaction; the file as it was before, or the first failure.
StorageResult<SourceFile> delete_checked_source_row(DocumentRepository& repository,
                                                    std::string_view id,
                                                    StorageResult<SourceFile> checked) {
  // The check ran while the caller built the arguments, so a refused file ends here and no
  // transaction is opened.
  if (!checked) return checked;
  ORBEL_TRY(in_write_transaction(
      repository, [&](Connection& c) -> StorageStatus { return delete_source_row(c, id); }));
  return checked;
}

// Reads two layouts. With an id given, the row has the six columns of kSelectFileChunks; without
// one, source_file_id stands at column 1 and the rest move up by one. The argument must match the
// query, or values land in the wrong members.
StorageResult<SourceChunk> read_chunk_row(const Row& r, std::optional<std::string> source_file_id) {
  SourceChunk c;
  std::expected<void, SqliteError> read;
  if (source_file_id) {
    // The optional is this call's own copy, made for each row, so moving from it leaves the
    // caller's string intact for the next row.
    c.source_file_id = std::move(*source_file_id);
    read = read_columns(r, 0, c.id, c.ordinal, c.heading, c.page_number, c.text, c.content_hash);
  } else {
    read = read_columns(r, 0, c.id, c.source_file_id, c.ordinal, c.heading, c.page_number, c.text,
                        c.content_hash);
  }
  if (!read) return std::unexpected(StorageError(std::move(read).error()));
  return c;
}

StorageError chunk_over_limits() {
  return StorageError::invalid_data("persisted source chunk exceeds local safety limits");
}

// The bounds of a row of kSelectFileChunks, tested on the sizes SQLite holds before any value is
// copied out.
bool chunk_row_over_limits(const Row& r) {
  // Columns 0, 2 and 4 are id, heading and text. The comparison is strict, so a value exactly at
  // its limit passes, and a NULL heading counts as zero bytes.
  return r.column_bytes(0) > static_cast<std::size_t>(kSourceChunkIdReadLimit) ||
         r.column_bytes(2) > static_cast<std::size_t>(kSourceChunkHeadingReadLimit) ||
         r.column_bytes(4) > static_cast<std::size_t>(kSourceChunkTextReadLimit);
}

// Passes an earlier error through unchanged. One chunk that fails its check fails the whole list,
// so callers get no partial result.
StorageResult<std::vector<SourceChunk>> validated(StorageResult<std::vector<SourceChunk>> chunks) {
  if (!chunks) return chunks;
  for (const SourceChunk& chunk : *chunks) {
    ORBEL_TRY_AS(validate_source_chunk(chunk), StorageError);
  }
  return chunks;
}

// Takes the lookup's result directly so that calls can be nested. An error stays an error, no
// rowid becomes an empty optional, and a rowid is loaded through the size-checked path.
StorageResult<std::optional<SourceChunk>> chunk_at_optional_rowid(
    Connection& conn, StorageResult<std::optional<std::int64_t>> rowid) {
  if (!rowid) return std::unexpected(std::move(rowid).error());
  if (!*rowid) return std::optional<SourceChunk>();
  auto chunk = ORBEL_TRY(load_source_chunk_by_rowid(conn, **rowid));
  return std::optional<SourceChunk>(std::move(chunk));
}

// No matching row gives an empty optional; only a failing query is an error.
StorageResult<std::optional<std::int64_t>> optional_rowid(Connection& conn, std::string_view sql,
                                                          std::initializer_list<Param> params) {
  auto rowid = ORBEL_TRY_AS(
      conn.query_optional(sql, params, [](const Row& r) { return r.column_i64(0); }), StorageError);
  return rowid;
}

}  // namespace

std::string_view source_parse_status_name(SourceParseStatus status) {
  return text_of(kStatusNames, status);
}
std::string_view source_lifecycle_json_text(SourceLifecycle lifecycle) {
  return text_of(kLifecycleJson, lifecycle);
}
std::string_view source_extraction_strategy_json_text(SourceExtractionStrategy strategy) {
  return text_of(kStrategyJson, strategy);
}
// The format texts are single words, so one table serves both the JSON codec and the format
// column.
std::string_view source_file_format_text(SourceFileFormat format) {
  return text_of(kFormatTexts, format);
}

// Writes the whole record except created_at, so a changed creation time in `f` is not stored. The
// record is validated here again, whatever the caller did, and the chunks are not touched.
StorageStatus update_source_file(Connection& conn, const SourceFile& f) {
  ORBEL_TRY_AS(validate_source_file_record(f), StorageError);
  std::optional<std::string_view> strategy;
  if (f.extraction_strategy) strategy = text_of(kStrategyTexts, *f.extraction_strategy);
  auto updated = ORBEL_TRY_AS(
      conn.execute(
          "UPDATE source_files SET workspace_id = ?1, file_name = ?2, media_type = ?3, format = "
          "?4, "
          "byte_size = ?5, content_hash = ?6, modified_at = ?7, lifecycle = ?8, "
          "removed_from_library_at = ?9, parse_status = ?10, extraction_strategy = ?11, "
          "parse_error = ?12, local_path = ?13, chunk_count = ?14, chunk_set_hash = ?15, "
          "updated_at = ?16 WHERE source_file_id = ?17",
          {f.workspace_id, f.file_name, f.media_type, text_of(kFormatTexts, f.format), f.byte_size,
           f.content_hash, stored_timestamp_text(f.modified_at),
           text_of(kLifecycleTexts, f.lifecycle), optional_time_text(f.removed_from_library_at),
           text_of(kStatusTexts, f.parse_status), strategy, f.parse_error, f.local_path,
           f.chunk_count, f.chunk_set_hash, stored_timestamp_text(f.updated_at), f.id}),
      StorageError);
  // SQLite counts the rows that the WHERE clause matched, even if no value differs, so anything
  // but 1 means that the id is gone. Inside a transaction the error also undoes the chunk changes
  // made before it.
  if (updated != 1) return std::unexpected(not_found_file(f.id));
  return {};
}

// --- reads and listings ---------------------------------------------------------------------

StorageResult<SourceFile> get_source_file(DocumentRepository& repository, std::string_view id) {
  return require_source_file(repository.connection(), id);
}

// Keeps the order of `ids`, which carries the sorting done in SQL. Each file is loaded and
// validated on its own, and an id without a row is NotFound rather than a gap in the list.
StorageResult<std::vector<SourceFile>> load_listed_source_files(Connection& conn,
                                                                std::span<const std::string> ids) {
  std::vector<SourceFile> files;
  files.reserve(ids.size());
  for (const std::string& id : ids) {
    auto file = ORBEL_TRY(require_source_file(conn, id));
    files.push_back(std::move(file));
  }
  return files;
}

StorageResult<std::vector<SourceFile>> list_workspace_source_files(
    DocumentRepository& repository, std::string_view workspace_id,
    std::optional<SourceLifecycle> lifecycle) {
  Connection& conn = repository.connection();
  // Without this check an unknown workspace would look like an empty one.
  ORBEL_TRY(require_workspace_exists(conn, workspace_id));
  // Both queries put the latest update first and break ties by id, so the order is stable. The
  // filter must use the stored text: the JSON form "workspace-knowledge" would match no row.
  auto ids = ORBEL_TRY(
      lifecycle ? select_ids(conn,
                             "SELECT source_file_id FROM source_files WHERE workspace_id = ?1 "
                             "AND lifecycle = ?2 ORDER BY updated_at DESC, source_file_id",
                             {workspace_id, text_of(kLifecycleTexts, *lifecycle)})
                : select_ids(conn,
                             "SELECT source_file_id FROM source_files WHERE workspace_id = ?1 "
                             "ORDER BY updated_at DESC, source_file_id",
                             {workspace_id}));
  return load_listed_source_files(conn, ids);
}

// Lists the temporary files that no task uses. Tombstones are temporary too, so the removal time
// must be NULL here; those files belong to list_purgeable_removed_source_files.
StorageResult<std::vector<SourceFile>> list_unbound_temporary_source_files(
    DocumentRepository& repository, std::string_view workspace_id) {
  Connection& conn = repository.connection();
  ORBEL_TRY(require_workspace_exists(conn, workspace_id));
  auto ids =
      ORBEL_TRY(select_ids(conn,
                           "SELECT source_file_id FROM source_files WHERE workspace_id = ?1 AND "
                           "lifecycle = 'temporary' AND removed_from_library_at IS NULL AND NOT "
                           "EXISTS (SELECT 1 FROM task_source_files WHERE "
                           "task_source_files.source_file_id = source_files.source_file_id) "
                           "ORDER BY updated_at DESC, source_file_id",
                           {workspace_id}));
  return load_listed_source_files(conn, ids);
}

StorageResult<std::vector<SourceFile>> list_source_files_for_document(
    DocumentRepository& repository, std::string_view workspace_id, std::string_view document_id) {
  Connection& conn = repository.connection();
  ORBEL_TRY(require_workspace_exists(conn, workspace_id));
  auto owner = ORBEL_TRY_AS(
      conn.query_optional("SELECT workspace_id FROM documents WHERE id = ?1", {document_id},
                          [](const Row& r) { return r.column_text(0); }),
      StorageError);
  // A document that does not exist is NotFound, while one that belongs to another workspace is
  // InvalidData, so the caller can tell the two apart.
  if (!owner) return std::unexpected(StorageError::not_found("document", std::string(document_id)));
  if (*owner != workspace_id) {
    return std::unexpected(StorageError::invalid_data("document " + std::string(document_id) +
                                                      " is outside workspace " +
                                                      std::string(workspace_id)));
  }
  // A file bound to two tasks of the same document joins twice, and DISTINCT reduces it to one.
  // updated_at depends on the file alone, so selecting it for the ordering adds no duplicates.
  // File and task must both lie in the workspace.
  auto ids = ORBEL_TRY(select_ids(
      conn,
      "SELECT DISTINCT source_files.source_file_id, source_files.updated_at FROM source_files "
      "JOIN task_source_files ON task_source_files.source_file_id = source_files.source_file_id "
      "JOIN tasks ON tasks.task_id = task_source_files.task_id WHERE source_files.workspace_id = "
      "?1 AND tasks.workspace_id = ?1 AND tasks.primary_document_id = ?2 "
      "ORDER BY source_files.updated_at DESC, source_files.source_file_id",
      {workspace_id, document_id}));
  return load_listed_source_files(conn, ids);
}

// Takes no workspace and so covers all of them. A tombstone is listed only when no task uses it
// and no upload for it is pending, processing or failed in the outbox; a failed upload still holds
// the file back. The oldest removal comes first.
StorageResult<std::vector<SourceFile>> list_purgeable_removed_source_files(
    DocumentRepository& repository) {
  Connection& conn = repository.connection();
  auto ids =
      ORBEL_TRY(select_ids(conn,
                           "SELECT source_file_id FROM source_files WHERE lifecycle = 'temporary' "
                           "AND removed_from_library_at IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
                           "task_source_files WHERE task_source_files.source_file_id = "
                           "source_files.source_file_id) AND NOT EXISTS (SELECT 1 FROM "
                           "cloud_mirror_outbox WHERE cloud_mirror_outbox.source_file_id = "
                           "source_files.source_file_id AND operation = 'upload' AND status IN "
                           "('pending', 'processing', 'failed')) "
                           "ORDER BY removed_from_library_at, source_file_id",
                           {}));
  return load_listed_source_files(conn, ids);
}

// --- task binding ---------------------------------------------------------------------------

StorageResult<bool> source_has_task_binding(Connection& conn, std::string_view source_file_id) {
  // Loads the file first, so an unknown id gives NotFound instead of a misleading false.
  ORBEL_TRY(require_source_file(conn, source_file_id));
  auto bound = ORBEL_TRY_AS(
      conn.query_optional("SELECT 1 FROM task_source_files WHERE source_file_id = ?1 LIMIT 1",
                          {source_file_id}, [](const Row& r) { return r.column_i64(0); }),
      StorageError);
  return bound.has_value();
}

// One binding is enough to freeze a file, and the message names just that task. An unknown id has
// no binding and passes, so callers load the file beforehand.
StorageStatus ensure_source_not_frozen_by_task(Connection& conn, std::string_view source_file_id) {
  auto task = ORBEL_TRY_AS(
      conn.query_optional("SELECT task_id FROM task_source_files WHERE source_file_id = ?1 LIMIT 1",
                          {source_file_id}, [](const Row& r) { return r.column_text(0); }),
      StorageError);
  if (task) {
    return std::unexpected(StorageError::invalid_data("source file " + std::string(source_file_id) +
                                                      " is frozen by task " + *task));
  }
  return {};
}

// --- parse lifecycle ------------------------------------------------------------------------

StorageResult<SourceFile> insert_pending_source_file(DocumentRepository& repository,
                                                     const SourceFile& file) {
  ORBEL_TRY_AS(validate_source_file_record(file), StorageError);
  // Being pending also means having no chunks: a count or set hash given here would describe rows
  // that do not exist, as only complete_source_parse stores them.
  if (file.parse_status != SourceParseStatus::Pending || file.chunk_count != 0 ||
      file.chunk_set_hash) {
    return std::unexpected(
        StorageError::invalid_data("a new source file must start in the pending parse state"));
  }
  // The workspace check, the duplicate check and the insert share one transaction, so they act on
  // the same state. A repeated id gives AlreadyExists instead of a bare constraint error from
  // SQLite.
  ORBEL_TRY(in_write_transaction(repository, [&](Connection& conn) -> StorageStatus {
    ORBEL_TRY(require_workspace_exists(conn, file.workspace_id));
    auto existing = ORBEL_TRY(load_source_file(conn, file.id));
    if (existing) return std::unexpected(StorageError::already_exists("source file", file.id));
    return insert_source_file_row(conn, file);
  }));
  return file;
}

StorageResult<SourceFile> begin_source_parse(DocumentRepository& repository,
                                             std::string_view workspace_id,
                                             std::string_view source_file_id) {
  Connection& conn = repository.connection();
  auto file = require_source_file(conn, source_file_id);
  if (!file) return file;
  // The caller must name the workspace it works in; an id from another one is refused before
  // anything else about the file is tested.
  if (file->workspace_id != workspace_id) {
    return std::unexpected(StorageError::invalid_data("source file " + std::string(source_file_id) +
                                                      " is outside workspace " +
                                                      std::string(workspace_id)));
  }
  ORBEL_TRY(ensure_source_not_frozen_by_task(conn, source_file_id));
  // Pending, failed and stale files may start, which is how a failed parse is tried again. A ready
  // file keeps its chunks, and a running parse is not started twice.
  if (file->parse_status == SourceParseStatus::Parsing ||
      file->parse_status == SourceParseStatus::Ready) {
    return std::unexpected(StorageError::invalid_data(
        "source file " + std::string(source_file_id) + " cannot begin parsing while it is " +
        std::string(source_parse_status_name(file->parse_status))));
  }
  // Everything the last parse left is cleared along with the status, so the row does not describe
  // chunks that are about to be deleted.
  file->parse_status = SourceParseStatus::Parsing;
  file->extraction_strategy.reset();
  file->parse_error.reset();
  file->chunk_count = 0;
  file->chunk_set_hash.reset();
  file->updated_at = repository.clock().now();
  ORBEL_TRY_AS(validate_source_file_record(*file), StorageError);
  // Chunks and row change together. Otherwise a failure between the two could leave old chunks
  // under a count of 0, or a count and hash without their chunks.
  ORBEL_TRY(in_write_transaction(repository, [&](Connection& c) -> StorageStatus {
    ORBEL_TRY(delete_chunks(c, source_file_id));
    return update_source_file(c, *file);
  }));
  return file;
}

StorageResult<SourceFile> complete_source_parse(DocumentRepository& repository,
                                                std::string_view source_file_id,
                                                std::span<const SourceChunk> chunks,
                                                SourceExtractionStrategy strategy) {
  Connection& conn = repository.connection();
  auto file = require_source_file(conn, source_file_id);
  if (!file) return file;
  ORBEL_TRY(ensure_source_not_frozen_by_task(conn, source_file_id));
  // Pending is accepted as well as parsing, so a caller may store chunks without calling
  // begin_source_parse. A failed or stale file has to go through it first.
  if (file->parse_status != SourceParseStatus::Pending &&
      file->parse_status != SourceParseStatus::Parsing) {
    return std::unexpected(StorageError::invalid_data(
        "source file " + std::string(source_file_id) + " cannot store chunks while it is " +
        std::string(source_parse_status_name(file->parse_status))));
  }
  auto set_hash = ORBEL_TRY_AS(source_chunk_set_hash(chunks), StorageError);
  // A chunk with another owner would be inserted under that file while being counted and hashed
  // for this one, so a single mismatch refuses the whole set before anything is written.
  for (const SourceChunk& chunk : chunks) {
    if (chunk.source_file_id != source_file_id) {
      return std::unexpected(
          StorageError::invalid_data("all chunks must belong to the named source file"));
    }
  }
  file->parse_status = SourceParseStatus::Ready;
  file->extraction_strategy = strategy;
  file->parse_error.reset();
  // Count and hash come from the same span that is inserted below: twelve chunks give a count of
  // 12 and a hash over those twelve.
  file->chunk_count = static_cast<std::int64_t>(chunks.size());
  file->chunk_set_hash = std::move(set_hash);
  file->updated_at = repository.clock().now();
  ORBEL_TRY_AS(validate_source_file_record(*file), StorageError);
  ORBEL_TRY(in_write_transaction(repository, [&](Connection& c) -> StorageStatus {
    // Deletion must come before the inserts, since it removes every chunk of the file and would
    // take the new ones too. insert_source_chunk validates each chunk, and a failure part way
    // rolls back the deletion as well.
    ORBEL_TRY(delete_chunks(c, source_file_id));
    for (const SourceChunk& chunk : chunks) {
      ORBEL_TRY(insert_source_chunk(c, chunk));
    }
    return update_source_file(c, *file);
  }));
  return file;
}

StorageResult<SourceFile> mark_source_parse_failed(DocumentRepository& repository,
                                                   std::string_view source_file_id,
                                                   std::string_view parse_error) {
  // The text is tested before the file is loaded, so a blank error is reported even for an unknown
  // id. Whitespace alone counts as blank.
  if (core::is_blank(parse_error)) {
    return std::unexpected(StorageError::invalid_data("source parse error must not be empty"));
  }
  Connection& conn = repository.connection();
  auto file = require_source_file(conn, source_file_id);
  if (!file) return file;
  ORBEL_TRY(ensure_source_not_frozen_by_task(conn, source_file_id));
  // The current status is not consulted: any file that no task has frozen can be marked failed,
  // and a ready one loses its chunks by it.
  file->parse_status = SourceParseStatus::Failed;
  file->extraction_strategy.reset();
  file->parse_error = std::string(parse_error);
  // Zero count and no hash match the deletion of the chunks in the transaction below.
  file->chunk_count = 0;
  file->chunk_set_hash.reset();
  file->updated_at = repository.clock().now();
  ORBEL_TRY_AS(validate_source_file_record(*file), StorageError);
  ORBEL_TRY(in_write_transaction(repository, [&](Connection& c) -> StorageStatus {
    ORBEL_TRY(delete_chunks(c, source_file_id));
    return update_source_file(c, *file);
  }));
  return file;
}

// --- chunks ---------------------------------------------------------------------------------

StorageStatus check_source_chunks_within_limits(Connection& conn, std::string_view source_file_id) {
  // The cast to BLOB makes length() count bytes; on text it counts characters, so "é" would be 1
  // instead of 2 in UTF-8. EXISTS can stop at the first oversized chunk and gives 0 for a file
  // without chunks, which therefore passes.
  auto over = ORBEL_TRY_AS(
      conn.query_one("SELECT EXISTS(SELECT 1 FROM source_chunks WHERE source_file_id = ?1 AND "
                     "(length(CAST(chunk_id AS BLOB)) > ?2 OR length(CAST(COALESCE(heading, '') AS "
                     "BLOB)) > ?3 "
                     "OR length(CAST(text AS BLOB)) > ?4))",
                     {source_file_id, kSourceChunkIdReadLimit, kSourceChunkHeadingReadLimit,
                      kSourceChunkTextReadLimit},
                     [](const Row& r) { return r.column_i64(0); }),
      StorageError);
  if (over != 0) return std::unexpected(chunk_over_limits());
  return {};
}

StorageResult<SourceChunk> load_source_chunk_by_rowid(Connection& conn, std::int64_t rowid) {
  // The bounds are tested in SQL first, so an oversized value never reaches memory.
  auto over = ORBEL_TRY_AS(
      conn.query_one(
          "SELECT length(CAST(chunk_id AS BLOB)) > ?2 OR length(CAST(COALESCE(heading, '') AS "
          "BLOB)) "
          "> ?3 OR length(CAST(text AS BLOB)) > ?4 FROM source_chunks WHERE rowid = ?1",
          {rowid, kSourceChunkIdReadLimit, kSourceChunkHeadingReadLimit, kSourceChunkTextReadLimit},
          [](const Row& r) { return r.column_i64(0); }),
      StorageError);
  // COALESCE matters for this test: a NULL heading would make its comparison NULL, and NULL OR 0
  // is NULL, not the 0 expected here.
  if (over != 0) return std::unexpected(chunk_over_limits());
  // Only the rowid is known, so the owner is selected too, and nullopt tells read_chunk_row to
  // expect it at column 1.
  auto chunk = conn.query_one(
      "SELECT chunk_id, source_file_id, ordinal, heading, page_number, text, content_hash FROM "
      "source_chunks WHERE rowid = ?1",
      {rowid}, [](const Row& r) { return read_chunk_row(r, std::nullopt); });
  if (!chunk) return chunk;
  ORBEL_TRY_AS(validate_source_chunk(*chunk), StorageError);
  return chunk;
}

StorageResult<std::optional<SourceChunk>> get_source_chunk(DocumentRepository& repository,
                                                           std::string_view source_file_id,
                                                           std::string_view chunk_id) {
  Connection& conn = repository.connection();
  // An unknown file is an error, whereas a known file without that chunk gives an empty optional.
  ORBEL_TRY(require_source_file(conn, source_file_id));
  // Finds the rowid first and loads through it, so the limits are tested before any text of the
  // chunk is read. Requiring both ids keeps a chunk of another file from being returned.
  return chunk_at_optional_rowid(
      conn, optional_rowid(conn,
                           "SELECT rowid FROM source_chunks WHERE source_file_id = ?1 AND "
                           "chunk_id = ?2",
                           {source_file_id, chunk_id}));
}

StorageResult<std::optional<SourceChunk>> get_first_source_chunk(DocumentRepository& repository,
                                                                 std::string_view source_file_id) {
  Connection& conn = repository.connection();
  ORBEL_TRY(require_source_file(conn, source_file_id));
  // Takes the lowest ordinal that is stored rather than assuming a starting number; a file without
  // chunks gives an empty optional.
  return chunk_at_optional_rowid(
      conn, optional_rowid(conn,
                           "SELECT rowid FROM source_chunks WHERE source_file_id = ?1 ORDER BY "
                           "ordinal LIMIT 1",
                           {source_file_id}));
}

StorageResult<std::vector<SourceChunk>> list_source_chunks(DocumentRepository& repository,
                                                           std::string_view source_file_id) {
  // load_source_chunks answers an unknown file with an empty list, so the NotFound has to come
  // from here.
  ORBEL_TRY(require_source_file(repository.connection(), source_file_id));
  return load_source_chunks(repository.connection(), source_file_id);
}

StorageResult<std::vector<SourceChunk>> load_source_chunks(Connection& conn,
                                                           std::string_view source_file_id) {
  // Tests the whole file before the first row is copied, so one oversized chunk refuses the file
  // without loading the others.
  ORBEL_TRY(check_source_chunks_within_limits(conn, source_file_id));
  const std::string owner(source_file_id);
  // The owner is not among the selected columns; each row gets it from this string instead.
  auto chunks = conn.query_all(kSelectFileChunks, {source_file_id},
                               [&owner](const Row& r) { return read_chunk_row(r, owner); });
  return validated(std::move(chunks));
}

StorageStatus for_each_source_chunk(
    Connection& conn, std::string_view source_file_id,
    const std::function<StorageStatus(const core::SourceChunkView&)>& visit) {
  // Each row's bounds are tested as the walk reaches it, rather than by a query before it that
  // would read every text once more; the row is checked and handed on where SQLite holds it, so
  // a walk over a large file copies none of its text.
  auto statement = ORBEL_TRY_AS(conn.prepare_cached(kSelectFileChunks), StorageError);
  ORBEL_TRY_AS(statement.bind(1, source_file_id), StorageError);
  for (;;) {
    auto step = ORBEL_TRY_AS(statement.step(), StorageError);
    if (step == StepResult::Done) break;
    const Row& r = statement.row();
    if (chunk_row_over_limits(r)) return std::unexpected(chunk_over_limits());
    // The view's texts point into the current row, which SQLite keeps only until the next step. A
    // visitor must copy whatever it wants to hold beyond its own call.
    core::SourceChunkView chunk;
    chunk.source_file_id = source_file_id;
    chunk.id = ORBEL_TRY_AS(r.column_text_view(0), StorageError);
    chunk.ordinal = ORBEL_TRY_AS(r.column_i64(1), StorageError);
    // A NULL heading leaves the member unset, which keeps "no heading" apart from an empty one.
    if (!r.is_null(2)) chunk.heading = ORBEL_TRY_AS(r.column_text_view(2), StorageError);
    chunk.page_number = ORBEL_TRY_AS(r.column_optional_i64(3), StorageError);
    chunk.text = ORBEL_TRY_AS(r.column_text_view(4), StorageError);
    chunk.content_hash = ORBEL_TRY_AS(r.column_text_view(5), StorageError);
    ORBEL_TRY_AS(validate_source_chunk(chunk), StorageError);
    // An error from the visitor ends the walk and is returned. As rows are checked one at a time,
    // the visitor may already have seen earlier chunks when a later one fails, so its work must be
    // disposable until the walk succeeds.
    ORBEL_TRY(visit(chunk));
  }
  statement.reset();
  return {};
}

StorageResult<std::vector<SourceChunk>> list_source_chunks_after(Connection& conn,
                                                                 std::string_view source_file_id,
                                                                 std::int64_t after_ordinal,
                                                                 std::uint64_t page_size) {
  // Repeats the whole-file test on each page. A caller that reads many pages can run the check
  // once and then call list_checked_source_chunks_after directly.
  ORBEL_TRY(check_source_chunks_within_limits(conn, source_file_id));
  return list_checked_source_chunks_after(conn, source_file_id, after_ordinal, page_size);
}

StorageResult<std::vector<SourceChunk>> list_checked_source_chunks_after(
    Connection& conn, std::string_view source_file_id, std::int64_t after_ordinal,
    std::uint64_t page_size) {
  // SQLite integers are signed. A larger size would turn negative in the cast below, and SQLite
  // reads a negative LIMIT as no limit at all. A size of 0 is accepted and gives an empty page.
  if (page_size > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(StorageError::invalid_data("source chunk page size is invalid"));
  }
  const std::string owner(source_file_id);
  // Pages by the last ordinal seen, not by an offset. With ordinals 1 to 5 and a page size of 2,
  // after 0 gives 1 and 2, after 2 gives 3 and 4, after 4 gives 5, and after 5 gives an empty
  // list, which ends the paging. Gaps in the ordinals do no harm.
  auto chunks = conn.query_all(
      "SELECT chunk_id, ordinal, heading, page_number, text, content_hash FROM source_chunks "
      "WHERE source_file_id = ?1 AND ordinal > ?2 ORDER BY ordinal LIMIT ?3",
      {source_file_id, after_ordinal, static_cast<std::int64_t>(page_size)},
      [&owner](const Row& r) -> StorageResult<SourceChunk> {
        // The row's own bounds still hold it back, should it have changed since the file's check.
        if (chunk_row_over_limits(r)) return std::unexpected(chunk_over_limits());
        return read_chunk_row(r, owner);
      });
  return validated(std::move(chunks));
}

// The checked way to store a chunk. It does not update the file's count or set hash, so the caller
// must write the file row in the same transaction, as complete_source_parse does.
StorageStatus insert_source_chunk(Connection& conn, const SourceChunk& chunk) {
  ORBEL_TRY_AS(validate_source_chunk(chunk), StorageError);
  return insert_source_chunk_row(conn, chunk);
}

// --- the knowledge library and removal ------------------------------------------------------

StorageResult<SourceFile> promote_source_to_workspace_knowledge(DocumentRepository& repository,
                                                                std::string_view source_file_id) {
  auto file = require_source_file(repository.connection(), source_file_id);
  if (!file) return file;
  // A removal time is final: a tombstone waits for its purge and does not return to the library.
  if (file->removed_from_library_at) {
    return std::unexpected(
        StorageError::invalid_data("a source removed from the library cannot be promoted again"));
  }
  if (file->parse_status != SourceParseStatus::Ready) {
    return std::unexpected(
        StorageError::invalid_data("only a ready source can become workspace knowledge"));
  }
  // Content and parse state stay as they are, which is why a task binding does not block the
  // change. Promoting a file that is already workspace knowledge succeeds and only renews
  // updated_at.
  file->lifecycle = SourceLifecycle::WorkspaceKnowledge;
  file->updated_at = repository.clock().now();
  ORBEL_TRY_AS(validate_source_file_record(*file), StorageError);
  ORBEL_TRY(in_write_transaction(
      repository, [&](Connection& c) -> StorageStatus { return update_source_file(c, *file); }));
  return file;
}

StorageResult<SourceFile> mark_source_removed_from_library(DocumentRepository& repository,
                                                           std::string_view source_file_id) {
  Connection& conn = repository.connection();
  auto file = require_source_file(conn, source_file_id);
  if (!file) return file;
  if (file->lifecycle != SourceLifecycle::WorkspaceKnowledge) {
    return std::unexpected(
        StorageError::invalid_data("only workspace knowledge can be removed from the library"));
  }
  // A file is kept as a tombstone only while something still depends on it: a task, or an upload
  // not yet confirmed. The upload is looked up only when no task is bound, since one reason is
  // enough.
  auto bound = ORBEL_TRY(source_has_task_binding(conn, source_file_id));
  bool retained = bound;
  if (!retained) {
    auto reconciling = ORBEL_TRY(has_unconfirmed_cloud_mirror_upload(conn, source_file_id));
    retained = reconciling;
  }
  // With nothing depending on the file there is no reason for a tombstone;
  // delete_workspace_knowledge_source removes such a file outright.
  if (!retained) {
    return std::unexpected(StorageError::invalid_data(
        "only task-bound or Cloud-reconciling workspace knowledge can be retained after removal"));
  }
  // One reading of the clock serves both times, so the removal and the update carry the same
  // instant, in the returned record and in the row.
  const core::Timestamp now = repository.clock().now();
  file->lifecycle = SourceLifecycle::Temporary;
  file->removed_from_library_at = now;
  file->updated_at = now;
  ORBEL_TRY_AS(validate_source_file_record(*file), StorageError);
  const std::string now_text = stored_timestamp_text(now);
  ORBEL_TRY(in_write_transaction(repository, [&](Connection& c) -> StorageStatus {
    // The mirror is withdrawn in the same transaction, so it is not withdrawn for a file that
    // stays in the library, nor left in place for one that went.
    ORBEL_TRY(withdraw_source_cloud_mirror(c, repository.clock(), source_file_id));
    // Writes just the three changed columns. The WHERE clause tests the lifecycle again, so if the
    // file left the library since it was loaded, no row matches, the result is NotFound and the
    // withdrawal is rolled back.
    auto updated = ORBEL_TRY_AS(
        c.execute("UPDATE source_files SET lifecycle = 'temporary', removed_from_library_at = ?2, "
                  "updated_at = ?2 WHERE source_file_id = ?1 AND lifecycle = 'workspace_knowledge'",
                  {source_file_id, now_text}),
        StorageError);
    if (updated != 1) {
      return std::unexpected(
          StorageError::not_found("workspace knowledge source", std::string(source_file_id)));
    }
    return {};
  }));
  return file;
}

StorageResult<SourceFile> delete_workspace_knowledge_source(DocumentRepository& repository,
                                                            std::string_view source_file_id) {
  Connection& conn = repository.connection();
  auto file = require_source_file(conn, source_file_id);
  if (!file) return file;
  if (file->lifecycle != SourceLifecycle::WorkspaceKnowledge) {
    return std::unexpected(StorageError::invalid_data(
        "only workspace knowledge can be deleted through library removal"));
  }
  // A file used by a task must keep its row; mark_source_removed_from_library is the way to take
  // it out of the library.
  ORBEL_TRY(ensure_source_not_frozen_by_task(conn, source_file_id));
  // If the row cannot be deleted, the withdrawal of the mirror is undone with it. The returned
  // record is the file as it was before the deletion.
  ORBEL_TRY(in_write_transaction(repository, [&](Connection& c) -> StorageStatus {
    ORBEL_TRY(withdraw_source_cloud_mirror(c, repository.clock(), source_file_id));
    return delete_source_row(c, source_file_id);
  }));
  return file;
}

// Only tests, without deleting, so a caller can ask first; delete_temporary_source_file_record
// runs the same test again before it deletes.
StorageResult<SourceFile> ensure_temporary_source_deletable(DocumentRepository& repository,
                                                            std::string_view source_file_id) {
  return require_deletable_source(
      repository.connection(), source_file_id,
      [](const SourceFile& file) {
        // Being temporary is not enough, because a tombstone is temporary too. It is told apart by
        // its removal time and goes through purge_removed_source_record.
        return file.lifecycle != SourceLifecycle::WorkspaceKnowledge &&
               !file.removed_from_library_at;
      },
      "workspace knowledge and removal tombstones must not be deleted through temporary-source "
      "cleanup");
}

StorageResult<SourceFile> delete_temporary_source_file_record(DocumentRepository& repository,
                                                              std::string_view source_file_id) {
  return delete_checked_source_row(repository, source_file_id,
                                   ensure_temporary_source_deletable(repository, source_file_id));
}

StorageResult<SourceFile> require_pending_deletion_tombstone(DocumentRepository& repository,
                                                             std::string_view source_file_id) {
  return require_deletable_source(
      repository.connection(), source_file_id,
      [](const SourceFile& file) {
        // The counterpart of the test for temporary files: the same lifecycle, but the removal
        // time must be set. No file can satisfy both, so each one has a single deletion path.
        return file.lifecycle != SourceLifecycle::WorkspaceKnowledge &&
               file.removed_from_library_at.has_value();
      },
      "source has no pending deletion tombstone");
}

// A tombstone that a task still uses is refused, through the freeze check. The outbox is not
// consulted here; list_purgeable_removed_source_files is what leaves out files with an unfinished
// upload.
StorageResult<SourceFile> purge_removed_source_record(DocumentRepository& repository,
                                                      std::string_view source_file_id) {
  return delete_checked_source_row(repository, source_file_id,
                                   require_pending_deletion_tombstone(repository, source_file_id));
}

}  // namespace orbel::storage
