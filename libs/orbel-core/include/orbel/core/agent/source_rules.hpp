#pragma once
// Knowledge-source files and their chunks: the records source storage keeps, what each must
// satisfy, how a chunk's content hash and a file's chunk-set hash are formed. Source storage
// applies these rules to every record it writes or reads, and a task scope freezes a source file
// only after its record passed them.
//
// Hash texts (a file's content hash, its chunk-set hash, a chunk's content hash) are 64
// lowercase hexadecimal digits without prefix. The rules are pure: they change nothing and
// answer the first broken rule as a `DomainError`.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orbel/core/base/time.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/domain_error.hpp"

namespace orbel::core {

// Stored "pdf", "docx", "pptx", "text", "markdown".
enum class SourceFileFormat : std::uint8_t { Pdf, Docx, Pptx, Text, Markdown };
// Stored "temporary", "workspace_knowledge".
enum class SourceLifecycle : std::uint8_t { Temporary, WorkspaceKnowledge };
// Stored "pending", "parsing", "ready", "failed", "stale".
enum class SourceParseStatus : std::uint8_t { Pending, Parsing, Ready, Failed, Stale };
// Stored "direct_context", "chunked_retrieval", "per_file_summary".
enum class SourceExtractionStrategy : std::uint8_t {
  DirectContext,
  ChunkedRetrieval,
  PerFileSummary
};

struct SourceFile {
  std::string id;
  std::string workspace_id;
  std::string file_name;
  std::string media_type;
  SourceFileFormat format = SourceFileFormat::Text;
  std::int64_t byte_size = 0;
  std::string content_hash;  // 64 lowercase hexadecimal digits
  Timestamp modified_at;
  SourceLifecycle lifecycle = SourceLifecycle::Temporary;
  std::optional<Timestamp> removed_from_library_at;  // a tombstone once out of the library
  SourceParseStatus parse_status = SourceParseStatus::Pending;
  std::optional<SourceExtractionStrategy> extraction_strategy;
  std::optional<std::string> parse_error;
  std::string local_path;  // full path of the stored copy
  std::int64_t chunk_count = 0;
  std::optional<std::string> chunk_set_hash;
  Timestamp created_at;
  Timestamp updated_at;
  friend bool operator==(const SourceFile&, const SourceFile&) = default;
};

struct SourceChunk {
  std::string id;
  std::string source_file_id;
  std::int64_t ordinal = 0;  // position in its file, from 0
  std::optional<std::string> heading;
  std::optional<std::int64_t> page_number;
  std::string text;
  std::string content_hash;  // source_chunk_content_hash of the four fields above
  friend bool operator==(const SourceChunk&, const SourceChunk&) = default;
};

// A chunk whose fields are borrowed (a row as the database holds it), for a walk that checks
// each chunk without copying its text out.
struct SourceChunkView {
  std::string_view id;
  std::string_view source_file_id;
  std::int64_t ordinal = 0;
  std::optional<std::string_view> heading;
  std::optional<std::int64_t> page_number;
  std::string_view text;
  std::string_view content_hash;
};
SourceChunkView view_of(const SourceChunk& chunk);

// Nothing when the record is consistent; else `InvalidSourceFile` with the first broken rule:
// "IDs, file name, media type, and local path are required" (a blank id, workspace id, file
// name, media type or local path), "byte size, chunk count, or content Hash is invalid"
// (negative size or count, a content hash that is not 64 lowercase hexadecimal digits), "a
// library-removal tombstone must use the temporary lifecycle", "chunk-set Hash is invalid", then
// the rule of its parse status ("an unparsed source cannot expose chunks, a strategy, or an
// error", "a ready source requires chunks, their Hash, and an extraction strategy", "a failed
// source requires an error and cannot expose chunks", "a stale-source error cannot be empty").
// Chunk count and chunk-set hash are not compared with stored chunks here.
std::expected<void, DomainError> validate_source_file_record(const SourceFile& file);

// Nothing when the chunk keeps the chunk rules; else `InvalidSourceChunk`: "IDs and a
// non-negative ordinal are required", "chunk text must be non-empty, contain no NUL, and be at
// most four MiB", "chunk heading or page number is invalid" (a blank heading or one over 4096
// bytes, a page number below 1), "chunk content Hash does not match its canonical content".
std::expected<void, DomainError> validate_source_chunk(const SourceChunk& chunk);
std::expected<void, DomainError> validate_source_chunk(const SourceChunkView& chunk);

// SHA-256 (64 lowercase hexadecimal digits) over four fields, each fed as its byte length (8
// bytes big-endian) and its bytes: the ordinal (8 bytes big-endian two's complement), the
// heading (empty when absent), the page number (0 when absent) and the text, heading and text
// with CR LF and lone CR turned into LF. Cannot fail.
std::string source_chunk_content_hash(std::int64_t ordinal, std::optional<std::string_view> heading,
                                      std::optional<std::int64_t> page_number,
                                      std::string_view text);

// The running chunk-set hash of one file: chunks are added in ordinal order, each checked, and
// `finish` answers the hash. A hasher that failed is to be discarded.
class ChunkSetHasher {
 public:
  ChunkSetHasher() = default;
  ChunkSetHasher(const ChunkSetHasher&) = delete;
  ChunkSetHasher& operator=(const ChunkSetHasher&) = delete;

  // `validate_source_chunk` (its error unchanged); the chunk must name the first chunk's file
  // and carry the count of chunks added so far as its ordinal ("chunks must belong to one source
  // and use contiguous ordinals"); then its content hash text is fed length-prefixed.
  std::expected<void, DomainError> add(const SourceChunk& chunk);
  // `add` for a chunk that `validate_source_chunk` has already passed (a walk that validates
  // each row): the same rules but that one, which would only repeat a pass over its text.
  std::expected<void, DomainError> add_validated(const SourceChunkView& chunk);
  // The hash, or "a parsed source must contain at least one chunk" when nothing was added.
  std::expected<std::string, DomainError> finish();

 private:
  std::optional<std::string> source_file_id_;
  Sha256 sha_;
  std::int64_t count_ = 0;
};

// A new hasher fed every chunk in order, then finished: the first error, or the hash.
std::expected<std::string, DomainError> source_chunk_set_hash(std::span<const SourceChunk> chunks);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits: a stored file's content hash.
std::string sha256_hex_of_bytes(std::span<const std::uint8_t> bytes);

}  // namespace orbel::core
