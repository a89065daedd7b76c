// Source-file and chunk records: checks, hashes and rows.

#include "orbel/storage/sources/source_records.hpp"

#include <array>

#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/hash.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/documents/documents.hpp"

namespace orbel::storage {

namespace {

using core::DomainError;

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::unexpected<DomainError> bad_file(std::string message) {
  return std::unexpected(DomainError::with_text(DomainError::Kind::InvalidSourceFile,
                                                std::move(message)));
}
std::unexpected<DomainError> bad_chunk(std::string message) {
  return std::unexpected(DomainError::with_text(DomainError::Kind::InvalidSourceChunk,
                                                std::move(message)));
}

void feed_prefixed(core::Sha256& sha, std::string_view bytes) {
  std::array<std::uint8_t, 8> length{};
  auto n = static_cast<std::uint64_t>(bytes.size());
  for (int i = 7; i >= 0; --i) {
    length[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xFF);
    n >>= 8;
  }
  sha.update(length);
  sha.update(bytes);
}

std::string be64(std::int64_t value) {
  std::string out(8, '\0');
  auto n = static_cast<std::uint64_t>(value);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
    n >>= 8;
  }
  return out;
}

template <class E, std::size_t N>
struct EnumTexts {
  std::array<std::string_view, N> texts;
  std::string_view kind;

  std::string_view text(E value) const { return texts[static_cast<std::size_t>(value)]; }
  StorageResult<E> read(std::string_view stored) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (texts[i] == stored) return static_cast<E>(i);
    }
    return std::unexpected(StorageError::invalid_data("unknown persisted " + std::string(kind) +
                                                      " " + std::string(stored)));
  }
};

constexpr EnumTexts<SourceFileFormat, 5> kFormats{
    {"pdf", "docx", "pptx", "text", "markdown"}, "source format"};
constexpr EnumTexts<SourceLifecycle, 2> kLifecycles{{"temporary", "workspace_knowledge"},
                                                    "source lifecycle"};
constexpr EnumTexts<SourceParseStatus, 5> kParseStatuses{
    {"pending", "parsing", "ready", "failed", "stale"}, "source parse status"};
constexpr EnumTexts<SourceExtractionStrategy, 3> kStrategies{
    {"direct_context", "chunked_retrieval", "per_file_summary"}, "source extraction strategy"};

std::optional<std::string> optional_time_text(const std::optional<core::Timestamp>& t) {
  if (!t) return std::nullopt;
  return stored_timestamp_text(*t);
}

}  // namespace

std::expected<void, DomainError> validate_source_file_record(const SourceFile& file) {
  if (core::is_blank(file.id) || core::is_blank(file.workspace_id) ||
      core::is_blank(file.file_name) || core::is_blank(file.media_type) ||
      core::is_blank(file.local_path)) {
    return bad_file("IDs, file name, media type, and local path are required");
  }
  if (file.byte_size < 0 || file.chunk_count < 0 || !is_lower_hex64(file.content_hash)) {
    return bad_file("byte size, chunk count, or content Hash is invalid");
  }
  if (file.removed_from_library_at && file.lifecycle != SourceLifecycle::Temporary) {
    return bad_file("a library-removal tombstone must use the temporary lifecycle");
  }
  if (file.chunk_set_hash && !is_lower_hex64(*file.chunk_set_hash)) {
    return bad_file("chunk-set Hash is invalid");
  }
  switch (file.parse_status) {
    case SourceParseStatus::Pending:
    case SourceParseStatus::Parsing:
      if (file.chunk_count != 0 || file.chunk_set_hash || file.extraction_strategy ||
          file.parse_error) {
        return bad_file("an unparsed source cannot expose chunks, a strategy, or an error");
      }
      break;
    case SourceParseStatus::Ready:
      if (file.chunk_count <= 0 || !file.chunk_set_hash || !file.extraction_strategy ||
          file.parse_error) {
        return bad_file("a ready source requires chunks, their Hash, and an extraction strategy");
      }
      break;
    case SourceParseStatus::Failed:
      if (file.chunk_count != 0 || file.chunk_set_hash || file.extraction_strategy ||
          !file.parse_error || core::is_blank(*file.parse_error)) {
        return bad_file("a failed source requires an error and cannot expose chunks");
      }
      break;
    case SourceParseStatus::Stale:
      if (file.parse_error && core::is_blank(*file.parse_error)) {
        return bad_file("a stale-source error cannot be empty");
      }
      break;
  }
  return {};
}

std::expected<void, DomainError> validate_source_chunk(const SourceChunk& chunk) {
  if (core::is_blank(chunk.id) || core::is_blank(chunk.source_file_id) || chunk.ordinal < 0) {
    return bad_chunk("IDs and a non-negative ordinal are required");
  }
  if (core::is_blank(chunk.text) || chunk.text.size() > 4'194'304 ||
      chunk.text.find('\0') != std::string::npos) {
    return bad_chunk("chunk text must be non-empty, contain no NUL, and be at most four MiB");
  }
  if ((chunk.heading && (core::is_blank(*chunk.heading) || chunk.heading->size() > 4096)) ||
      (chunk.page_number && *chunk.page_number <= 0)) {
    return bad_chunk("chunk heading or page number is invalid");
  }
  if (chunk.content_hash !=
      source_chunk_content_hash(chunk.ordinal, chunk.heading, chunk.page_number, chunk.text)) {
    return bad_chunk("chunk content Hash does not match its canonical content");
  }
  return {};
}

std::string source_chunk_content_hash(std::int64_t ordinal,
                                      const std::optional<std::string>& heading,
                                      std::optional<std::int64_t> page_number,
                                      std::string_view text) {
  core::Sha256 sha;
  feed_prefixed(sha, be64(ordinal));
  feed_prefixed(sha, heading ? core::normalize_line_endings(*heading) : std::string());
  feed_prefixed(sha, be64(page_number.value_or(0)));
  feed_prefixed(sha, core::normalize_line_endings(text));
  return core::hex_lower(sha.finish());
}

std::expected<std::string, DomainError> source_chunk_set_hash(std::span<const SourceChunk> chunks) {
  core::Sha256 sha;
  std::int64_t count = 0;
  for (const SourceChunk& chunk : chunks) {
    if (auto ok = validate_source_chunk(chunk); !ok) return std::unexpected(ok.error());
    if (chunk.source_file_id != chunks.front().source_file_id || chunk.ordinal != count) {
      return bad_chunk("chunks must belong to one source and use contiguous ordinals");
    }
    feed_prefixed(sha, chunk.content_hash);
    ++count;
  }
  if (count == 0) return bad_chunk("a parsed source must contain at least one chunk");
  return core::hex_lower(sha.finish());
}

StorageResult<std::optional<SourceFile>> load_source_file(Connection& conn, std::string_view id) {
  std::string file_id(id);
  auto row = conn.query_optional(
      "SELECT workspace_id, file_name, media_type, format, byte_size, content_hash, modified_at, "
      "lifecycle, removed_from_library_at, parse_status, extraction_strategy, parse_error, "
      "local_path, chunk_count, chunk_set_hash, created_at, updated_at FROM source_files "
      "WHERE source_file_id = ?1",
      {id}, [&file_id](const Row& r) -> StorageResult<SourceFile> {
        SourceFile f;
        f.id = file_id;
        auto text = [&r](int i, std::string& out) -> StorageStatus {
          auto v = r.column_text(i);
          if (!v) return std::unexpected(StorageError(std::move(v).error()));
          out = std::move(*v);
          return {};
        };
        auto optional_text = [&r](int i, std::optional<std::string>& out) -> StorageStatus {
          auto v = r.column_optional_text(i);
          if (!v) return std::unexpected(StorageError(std::move(v).error()));
          out = std::move(*v);
          return {};
        };
        auto integer = [&r](int i, std::int64_t& out) -> StorageStatus {
          auto v = r.column_i64(i);
          if (!v) return std::unexpected(StorageError(std::move(v).error()));
          out = *v;
          return {};
        };
        std::string format, modified, lifecycle, status, created, updated;
        std::optional<std::string> removed, strategy;
        for (auto ok : {text(0, f.workspace_id), text(1, f.file_name), text(2, f.media_type),
                        text(3, format), integer(4, f.byte_size), text(5, f.content_hash),
                        text(6, modified), text(7, lifecycle), optional_text(8, removed),
                        text(9, status), optional_text(10, strategy),
                        optional_text(11, f.parse_error), text(12, f.local_path),
                        integer(13, f.chunk_count), optional_text(14, f.chunk_set_hash),
                        text(15, created), text(16, updated)}) {
          if (!ok) return std::unexpected(ok.error());
        }
        auto fmt = kFormats.read(format);
        if (!fmt) return std::unexpected(fmt.error());
        f.format = *fmt;
        auto modified_at = parse_stored_timestamp(modified);
        if (!modified_at) return std::unexpected(modified_at.error());
        f.modified_at = *modified_at;
        auto life = kLifecycles.read(lifecycle);
        if (!life) return std::unexpected(life.error());
        f.lifecycle = *life;
        if (removed) {
          auto at = parse_stored_timestamp(*removed);
          if (!at) return std::unexpected(at.error());
          f.removed_from_library_at = *at;
        }
        auto parse = kParseStatuses.read(status);
        if (!parse) return std::unexpected(parse.error());
        f.parse_status = *parse;
        if (strategy) {
          auto s = kStrategies.read(*strategy);
          if (!s) return std::unexpected(s.error());
          f.extraction_strategy = *s;
        }
        auto created_at = parse_stored_timestamp(created);
        if (!created_at) return std::unexpected(created_at.error());
        f.created_at = *created_at;
        auto updated_at = parse_stored_timestamp(updated);
        if (!updated_at) return std::unexpected(updated_at.error());
        f.updated_at = *updated_at;
        return f;
      });
  if (!row) return std::unexpected(std::move(row).error());
  // A stored row is checked again on every read: one that breaks the record rules is an error,
  // never repaired or skipped.
  if (*row) {
    if (auto valid = validate_source_file_record(**row); !valid) {
      return std::unexpected(StorageError(valid.error()));
    }
  }
  return std::move(*row);
}

StorageResult<std::vector<SourceChunk>> list_source_file_chunks(Connection& conn,
                                                                std::string_view source_file_id) {
  auto chunks = conn.query_all(
      "SELECT chunk_id, source_file_id, ordinal, heading, page_number, text, content_hash "
      "FROM source_chunks WHERE source_file_id = ?1 ORDER BY ordinal",
      {source_file_id}, [](const Row& r) -> std::expected<SourceChunk, SqliteError> {
        SourceChunk c;
        auto id = r.column_text(0);
        if (!id) return std::unexpected(id.error());
        auto file = r.column_text(1);
        if (!file) return std::unexpected(file.error());
        auto ordinal = r.column_i64(2);
        if (!ordinal) return std::unexpected(ordinal.error());
        auto heading = r.column_optional_text(3);
        if (!heading) return std::unexpected(heading.error());
        auto page = r.column_optional_i64(4);
        if (!page) return std::unexpected(page.error());
        auto text = r.column_text(5);
        if (!text) return std::unexpected(text.error());
        auto hash = r.column_text(6);
        if (!hash) return std::unexpected(hash.error());
        c.id = std::move(*id);
        c.source_file_id = std::move(*file);
        c.ordinal = *ordinal;
        c.heading = std::move(*heading);
        c.page_number = *page;
        c.text = std::move(*text);
        c.content_hash = std::move(*hash);
        return c;
      });
  if (!chunks) return std::unexpected(StorageError(std::move(chunks).error()));
  return std::move(*chunks);
}

StorageStatus insert_source_file_row(Connection& conn, const SourceFile& f) {
  std::optional<std::string_view> strategy;
  if (f.extraction_strategy) strategy = kStrategies.text(*f.extraction_strategy);
  auto inserted = conn.execute(
      "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, "
      "byte_size, content_hash, modified_at, lifecycle, parse_status, extraction_strategy, "
      "parse_error, local_path, chunk_count, chunk_set_hash, created_at, updated_at, "
      "removed_from_library_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
      "?14, ?15, ?16, ?17, ?18)",
      {f.id, f.workspace_id, f.file_name, f.media_type, kFormats.text(f.format), f.byte_size,
       f.content_hash, stored_timestamp_text(f.modified_at), kLifecycles.text(f.lifecycle),
       kParseStatuses.text(f.parse_status), strategy, f.parse_error, f.local_path, f.chunk_count,
       f.chunk_set_hash, stored_timestamp_text(f.created_at), stored_timestamp_text(f.updated_at),
       optional_time_text(f.removed_from_library_at)});
  if (!inserted) return std::unexpected(StorageError(std::move(inserted).error()));
  return {};
}

StorageStatus insert_source_chunk_row(Connection& conn, const SourceChunk& c) {
  auto inserted = conn.execute(
      "INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, heading, page_number, text, "
      "content_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {c.id, c.source_file_id, c.ordinal, c.heading, c.page_number, c.text, c.content_hash});
  if (!inserted) return std::unexpected(StorageError(std::move(inserted).error()));
  return {};
}

}  // namespace orbel::storage
