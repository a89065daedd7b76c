#pragma once
// Knowledge-source files and their chunks as the guest claim moves them: the `SourceFile` and
// `SourceChunk` records (rows of source_files and source_chunks), their checks and hashes, and
// the row reads and inserts that a claim bundle and its import need. The knowledge-source
// commands proper (adding, parsing, the library) are not here.
//
// Stored forms: enumerations as the texts named below; timestamps as RFC 3339 UTC with nine
// fraction digits and a Z (read in any RFC 3339 form). Row operations open no transaction and
// run inside the caller's when it has one.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// Stored "pdf", "docx", "pptx", "text", "markdown".
enum class SourceFileFormat : std::uint8_t { Pdf, Docx, Pptx, Text, Markdown };
// Stored "temporary", "workspace_knowledge".
enum class SourceLifecycle : std::uint8_t { Temporary, WorkspaceKnowledge };
// Stored "pending", "parsing", "ready", "failed", "stale".
enum class SourceParseStatus : std::uint8_t { Pending, Parsing, Ready, Failed, Stale };
// Stored "direct_context", "chunked_retrieval", "per_file_summary".
enum class SourceExtractionStrategy : std::uint8_t { DirectContext, ChunkedRetrieval, PerFileSummary };

struct SourceFile {
  std::string id;
  std::string workspace_id;
  std::string file_name;
  std::string media_type;
  SourceFileFormat format = SourceFileFormat::Text;
  std::int64_t byte_size = 0;
  std::string content_hash;  // 64 lowercase hexadecimal digits
  core::Timestamp modified_at;
  SourceLifecycle lifecycle = SourceLifecycle::Temporary;
  std::optional<core::Timestamp> removed_from_library_at;
  SourceParseStatus parse_status = SourceParseStatus::Pending;
  std::optional<SourceExtractionStrategy> extraction_strategy;
  std::optional<std::string> parse_error;
  std::string local_path;  // full path of the stored copy
  std::int64_t chunk_count = 0;
  std::optional<std::string> chunk_set_hash;
  core::Timestamp created_at;
  core::Timestamp updated_at;
  friend bool operator==(const SourceFile&, const SourceFile&) = default;
};

struct SourceChunk {
  std::string id;
  std::string source_file_id;
  std::int64_t ordinal = 0;
  std::optional<std::string> heading;
  std::optional<std::int64_t> page_number;
  std::string text;
  std::string content_hash;  // source_chunk_content_hash of the four fields above
  friend bool operator==(const SourceChunk&, const SourceChunk&) = default;
};

// Nothing when the record is consistent; else DomainError InvalidSourceFile with the first
// broken rule: "IDs, file name, media type, and local path are required" (a blank id, workspace
// id, file name, media type or local path), "byte size, chunk count, or content Hash is invalid"
// (negative size or count, a content hash that is not 64 lowercase hexadecimal digits), "a
// library-removal tombstone must use the temporary lifecycle", "chunk-set Hash is invalid", then
// the rule of its parse status ("an unparsed source cannot expose chunks, a strategy, or an
// error", "a ready source requires chunks, their Hash, and an extraction strategy", "a failed
// source requires an error and cannot expose chunks", "a stale-source error cannot be empty").
std::expected<void, core::DomainError> validate_source_file_record(const SourceFile& file);

// Nothing when the chunk keeps the chunk rules; else DomainError InvalidSourceChunk: "IDs and a
// non-negative ordinal are required", "chunk text must be non-empty, contain no NUL, and be at
// most four MiB", "chunk heading or page number is invalid" (a blank heading or one over 4096
// bytes, a page number below 1), "chunk content Hash does not match its canonical content".
std::expected<void, core::DomainError> validate_source_chunk(const SourceChunk& chunk);

// SHA-256 (64 lowercase hexadecimal digits) over four fields, each fed as its byte length (8
// bytes big-endian) and its bytes: the ordinal (8 bytes big-endian), the heading (empty when
// absent), the page number (0 when absent) and the text, heading and text with CR LF and lone
// CR turned into LF.
std::string source_chunk_content_hash(std::int64_t ordinal, const std::optional<std::string>& heading,
                                      std::optional<std::int64_t> page_number,
                                      std::string_view text);

// The chunk-set hash of one file's chunks in ordinal order: SHA-256 over each chunk's content
// hash text, length-prefixed as above. Each chunk must pass `validate_source_chunk` (its error
// returned), all must name the first chunk's file and the n-th (from 0) must have ordinal n
// ("chunks must belong to one source and use contiguous ordinals"), and there must be one at
// least ("a parsed source must contain at least one chunk").
std::expected<std::string, core::DomainError> source_chunk_set_hash(
    std::span<const SourceChunk> chunks);

// The source file `id`, or none. InvalidData "unknown persisted {kind} {text}" for a stored
// enumeration text outside its list (kinds "source format", "source lifecycle", "source parse
// status", "source extraction strategy"), "invalid timestamp: ..." for a time, the Domain error
// of `validate_source_file_record` for a row that breaks the record rules; Sqlite else.
StorageResult<std::optional<SourceFile>> load_source_file(Connection& conn, std::string_view id);

// The chunks of `source_file_id` by ascending ordinal (none for an unknown file).
StorageResult<std::vector<SourceChunk>> list_source_file_chunks(Connection& conn,
                                                                std::string_view source_file_id);

// Inserts the record's row / the chunk's row as they are; the schema's refusals (an id that
// exists, a missing workspace or file, a CHECK) are Sqlite.
StorageStatus insert_source_file_row(Connection& conn, const SourceFile& file);
StorageStatus insert_source_chunk_row(Connection& conn, const SourceChunk& chunk);

}  // namespace orbel::storage
