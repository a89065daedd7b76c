// Source-file and chunk records: checks, hashes and rows.

#include "orbel/storage/sources/source_records.hpp"

#include <array>

#include "orbel/storage/database/stored_time.hpp"

namespace orbel::storage {

namespace {

// Turns rows of source_files and source_chunks into records and back. One table per enum maps an
// enumerator to its stored text by position and serves both directions. File reads share one
// column list and one row reader, and the loaders then check every record against the record
// rules, while chunk rows come back as stored. The inserts check nothing themselves, so callers
// validate first, and no function here opens a transaction, which leaves its extent to the caller.
template <class E, std::size_t N>
struct EnumTexts {
  // The index is the enumerator's numeric value, so a text must sit at the same position as its
  // enumerator.
  std::array<std::string_view, N> texts;
  std::string_view kind;

  // There is no range check: the value must be one of the N declared enumerators.
  std::string_view text(E value) const { return texts[static_cast<std::size_t>(value)]; }
  // Compares exactly, case included. With the parse statuses, "stale" matches at index 4 and
  // yields the enumerator of value 4; "Stale" matches nothing and becomes an InvalidData error
  // that names the kind and the text.
  StorageResult<E> read(std::string_view stored) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (texts[i] == stored) return static_cast<E>(i);
    }
    return std::unexpected(StorageError::invalid_data("unknown persisted " + std::string(kind) +
                                                      " " + std::string(stored)));
  }
};

// These texts are what existing rows hold. Changing one makes the rows that carry the old text
// fail to load.
constexpr EnumTexts<SourceFileFormat, 5> kFormats{
    {"pdf", "docx", "pptx", "text", "markdown"}, "source format"};
constexpr EnumTexts<SourceLifecycle, 2> kLifecycles{{"temporary", "workspace_knowledge"},
                                                    "source lifecycle"};
constexpr EnumTexts<SourceParseStatus, 5> kParseStatuses{
    {"pending", "parsing", "ready", "failed", "stale"}, "source parse status"};
constexpr EnumTexts<SourceExtractionStrategy, 3> kStrategies{
    {"direct_context", "chunked_retrieval", "per_file_summary"}, "source extraction strategy"};

// An absent time stays absent, so the column is NULL rather than an empty text that
// parse_stored_timestamp would have to read.
std::optional<std::string> optional_time_text(const std::optional<core::Timestamp>& t) {
  if (!t) return std::nullopt;
  return stored_timestamp_text(*t);
}

// The columns a source_files row is read from, by position from 0.
constexpr std::string_view kSourceFileColumns =
    "SELECT workspace_id, file_name, media_type, format, byte_size, content_hash, modified_at, "
    "lifecycle, removed_from_library_at, parse_status, extraction_strategy, parse_error, "
    "local_path, chunk_count, chunk_set_hash, created_at, updated_at";

// A source_files row read through `kSourceFileColumns`, as the record of `id`; not yet checked
// against the record rules.
StorageResult<SourceFile> read_source_file_row(const Row& r, std::string id) {
  SourceFile f;
  f.id = std::move(id);
  // The three readers write into a reference and return only a status, which lets columns of
  // different types be read in one list below.
  auto text = [&r](int i, std::string& out) -> StorageStatus {
    auto v = ORBEL_TRY_AS(r.column_text(i), StorageError);
    out = std::move(v);
    return {};
  };
  auto optional_text = [&r](int i, std::optional<std::string>& out) -> StorageStatus {
    auto v = ORBEL_TRY_AS(r.column_optional_text(i), StorageError);
    out = std::move(v);
    return {};
  };
  auto integer = [&r](int i, std::int64_t& out) -> StorageStatus {
    auto v = ORBEL_TRY_AS(r.column_i64(i), StorageError);
    out = v;
    return {};
  };
  std::string format, modified, lifecycle, status, created, updated;
  std::optional<std::string> removed, strategy;
  // The whole list is evaluated, left to right, before the loop runs, so the loop reports the
  // first failing column by position. The numbers 0 to 16 must follow the order of
  // kSourceFileColumns.
  for (auto ok : {text(0, f.workspace_id), text(1, f.file_name), text(2, f.media_type),
                  text(3, format), integer(4, f.byte_size), text(5, f.content_hash),
                  text(6, modified), text(7, lifecycle), optional_text(8, removed),
                  text(9, status), optional_text(10, strategy),
                  optional_text(11, f.parse_error), text(12, f.local_path),
                  integer(13, f.chunk_count), optional_text(14, f.chunk_set_hash),
                  text(15, created), text(16, updated)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  // Enum texts and times are decoded only once every column has been read; an unknown text or an
  // unreadable time fails the whole row.
  auto fmt = ORBEL_TRY(kFormats.read(format));
  f.format = fmt;
  auto modified_at = ORBEL_TRY(parse_stored_timestamp(modified));
  f.modified_at = modified_at;
  auto life = ORBEL_TRY(kLifecycles.read(lifecycle));
  f.lifecycle = life;
  // A NULL removal time leaves the member empty, which marks a file that was not removed from the
  // library.
  if (removed) {
    auto at = ORBEL_TRY(parse_stored_timestamp(*removed));
    f.removed_from_library_at = at;
  }
  auto parse = ORBEL_TRY(kParseStatuses.read(status));
  f.parse_status = parse;
  if (strategy) {
    auto s = ORBEL_TRY(kStrategies.read(*strategy));
    f.extraction_strategy = s;
  }
  auto created_at = ORBEL_TRY(parse_stored_timestamp(created));
  f.created_at = created_at;
  auto updated_at = ORBEL_TRY(parse_stored_timestamp(updated));
  f.updated_at = updated_at;
  return f;
}

// A source_chunks row: chunk_id, source_file_id, ordinal, heading, page_number, text,
// content_hash.
std::expected<SourceChunk, SqliteError> read_source_chunk_row(const Row& r) {
  // Errors stay SqliteError here; the listing functions convert them to StorageError around
  // query_all. The owner is read from the row because the workspace listing spans several files.
  SourceChunk c;
  auto id = ORBEL_TRY(r.column_text(0));
  auto file = ORBEL_TRY(r.column_text(1));
  auto ordinal = ORBEL_TRY(r.column_i64(2));
  auto heading = ORBEL_TRY(r.column_optional_text(3));
  auto page = ORBEL_TRY(r.column_optional_i64(4));
  auto text = ORBEL_TRY(r.column_text(5));
  auto hash = ORBEL_TRY(r.column_text(6));
  c.id = std::move(id);
  c.source_file_id = std::move(file);
  c.ordinal = ordinal;
  c.heading = std::move(heading);
  c.page_number = page;
  c.text = std::move(text);
  c.content_hash = std::move(hash);
  return c;
}

}  // namespace

// A missing row is an empty optional, not an error; require_source_file turns it into NotFound.
// The id is not selected, since the WHERE clause already fixes it.
StorageResult<std::optional<SourceFile>> load_source_file(Connection& conn, std::string_view id) {
  const std::string sql = std::string(kSourceFileColumns) + " FROM source_files WHERE source_file_id = ?1";
  auto row = ORBEL_TRY(conn.query_optional(sql, {id}, [id](const Row& r) {
    return read_source_file_row(r, std::string(id));
  }));
  // A stored row is checked again on every read: one that breaks the record rules is an error,
  // never repaired or skipped.
  if (row) {
    ORBEL_TRY_AS(validate_source_file_record(*row), StorageError);
  }
  return row;
}

// Ordered by id, unlike the overload that takes a repository, which puts the latest update first.
// A single row that breaks the record rules fails the whole list.
StorageResult<std::vector<SourceFile>> list_workspace_source_files(Connection& conn,
                                                                   std::string_view workspace_id) {
  const std::string sql = std::string(kSourceFileColumns) +
                          ", source_file_id FROM source_files WHERE workspace_id = ?1 "
                          "ORDER BY source_file_id";
  auto files = ORBEL_TRY(conn.query_all(sql, {workspace_id},
                                        [](const Row& r) -> StorageResult<SourceFile> {
                                          // The id is appended after the seventeen shared columns,
                                          // 0 to 16, and so stands at 17.
                                          auto id = ORBEL_TRY_AS(r.column_text(17), StorageError);
                                          return read_source_file_row(r, std::move(id));
                                        }));
  for (const SourceFile& file : files) {
    ORBEL_TRY_AS(validate_source_file_record(file), StorageError);
  }
  return files;
}

// Applies neither the read limits nor validate_source_chunk; load_source_chunks does both.
StorageResult<std::vector<SourceChunk>> list_source_file_chunks(Connection& conn,
                                                                std::string_view source_file_id) {
  return ORBEL_TRY_AS(
      conn.query_all(
          "SELECT chunk_id, source_file_id, ordinal, heading, page_number, text, content_hash "
          "FROM source_chunks WHERE source_file_id = ?1 ORDER BY ordinal",
          {source_file_id}, read_source_chunk_row),
      StorageError);
}

// Chunks of one file stay together, in ordinal order. A workspace without files, or an unknown
// one, gives an empty list.
StorageResult<std::vector<SourceChunk>> list_workspace_source_chunks(
    Connection& conn, std::string_view workspace_id) {
  return ORBEL_TRY_AS(
      conn.query_all(
          "SELECT chunk_id, source_file_id, ordinal, heading, page_number, text, content_hash "
          "FROM source_chunks WHERE source_file_id IN (SELECT source_file_id FROM source_files "
          "WHERE workspace_id = ?1) ORDER BY source_file_id, ordinal",
          {workspace_id}, read_source_chunk_row),
      StorageError);
}

StorageStatus insert_source_file_row(Connection& conn, const SourceFile& f) {
  // Left empty when the file has no strategy, so the column stays NULL and reads back as absent.
  std::optional<std::string_view> strategy;
  if (f.extraction_strategy) strategy = kStrategies.text(*f.extraction_strategy);
  // removed_from_library_at is last in the column list and so is bound last, as ?18; names,
  // placeholders and values must be changed together.
  ORBEL_TRY_AS(
      conn.execute(
          "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, "
          "byte_size, content_hash, modified_at, lifecycle, parse_status, extraction_strategy, "
          "parse_error, local_path, chunk_count, chunk_set_hash, created_at, updated_at, "
          "removed_from_library_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
          "?13, "
          "?14, ?15, ?16, ?17, ?18)",
          {f.id, f.workspace_id, f.file_name, f.media_type, kFormats.text(f.format), f.byte_size,
           f.content_hash, stored_timestamp_text(f.modified_at), kLifecycles.text(f.lifecycle),
           kParseStatuses.text(f.parse_status), strategy, f.parse_error, f.local_path,
           f.chunk_count, f.chunk_set_hash, stored_timestamp_text(f.created_at),
           stored_timestamp_text(f.updated_at), optional_time_text(f.removed_from_library_at)}),
      StorageError);
  return {};
}

// Leaves the file's chunk_count and chunk_set_hash alone; complete_source_parse writes those in
// the same transaction.
StorageStatus insert_source_chunk_row(Connection& conn, const SourceChunk& c) {
  ORBEL_TRY_AS(conn.execute("INSERT INTO source_chunks (chunk_id, source_file_id, "
                            "ordinal, heading, page_number, text, "
                            "content_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                            {c.id, c.source_file_id, c.ordinal, c.heading, c.page_number, c.text,
                             c.content_hash}),
               StorageError);
  return {};
}

}  // namespace orbel::storage
