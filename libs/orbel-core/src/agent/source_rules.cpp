// Source-file and chunk rules and hashes.

#include "orbel/core/agent/source_rules.hpp"

#include <array>
#include <limits>

#include "orbel/core/base/text.hpp"
#include "orbel/core/document/hash.hpp"

namespace orbel::core {

namespace {

// Accepts a single spelling of a digest, exactly 64 digits in lower case; upper-case digits fail.
bool is_lower_hex_digits64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::unexpected<DomainError> bad_file(std::string message) {
  return std::unexpected(
      DomainError::with_text(DomainError::Kind::InvalidSourceFile, std::move(message)));
}
std::unexpected<DomainError> bad_chunk(std::string message) {
  return std::unexpected(
      DomainError::with_text(DomainError::Kind::InvalidSourceChunk, std::move(message)));
}

std::array<std::uint8_t, 8> be64(std::uint64_t n) {
  std::array<std::uint8_t, 8> out{};
  // Fills from the last byte back, giving the same order on every machine: 258 becomes six zero
  // bytes, then 1, then 2.
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xFF);
    n >>= 8;
  }
  return out;
}

// The length goes in front of the bytes so that neighbouring fields cannot run together: "ab" then
// "c" and "a" then "bc" would otherwise feed the same three bytes.
void feed_prefixed(Sha256& sha, std::span<const std::uint8_t> bytes) {
  sha.update(be64(bytes.size()));
  sha.update(bytes);
}
void feed_prefixed(Sha256& sha, std::string_view bytes) {
  sha.update(be64(bytes.size()));
  sha.update(bytes);
}
// `text` with its line endings normalised, in `copy` when it has a CR; most text has none and is
// hashed as it is, uncopied (a start-up check hashes every frozen source, tens of megabytes).
std::string_view normalized(std::string_view text, std::string& copy) {
  // The result points into `text` or into `copy`, so both must outlive it; that is why the caller
  // owns the copy.
  if (text.find('\r') == std::string_view::npos) return text;
  copy = normalize_line_endings(text);
  return copy;
}

}  // namespace

std::expected<void, DomainError> validate_source_file_record(const SourceFile& file) {
  if (is_blank(file.id) || is_blank(file.workspace_id) || is_blank(file.file_name) ||
      is_blank(file.media_type) || is_blank(file.local_path)) {
    return bad_file("IDs, file name, media type, and local path are required");
  }
  if (file.byte_size < 0 || file.chunk_count < 0 || !is_lower_hex_digits64(file.content_hash)) {
    return bad_file("byte size, chunk count, or content Hash is invalid");
  }
  if (file.removed_from_library_at && file.lifecycle != SourceLifecycle::Temporary) {
    return bad_file("a library-removal tombstone must use the temporary lifecycle");
  }
  // Checks the form of a hash wherever one is present, before the status decides whether it may be
  // there; the Ready case then has to ask just for its existence.
  if (file.chunk_set_hash && !is_lower_hex_digits64(*file.chunk_set_hash)) {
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
          !file.parse_error || is_blank(*file.parse_error)) {
        return bad_file("a failed source requires an error and cannot expose chunks");
      }
      break;
    // Stale leaves chunks, their hash and the strategy free, present or not; the one demand is
    // that an error, if given, is not blank.
    case SourceParseStatus::Stale:
      if (file.parse_error && is_blank(*file.parse_error)) {
        return bad_file("a stale-source error cannot be empty");
      }
      break;
  }
  return {};
}

// The view borrows the chunk's strings, so the chunk must outlive it.
SourceChunkView view_of(const SourceChunk& chunk) {
  SourceChunkView view;
  view.id = chunk.id;
  view.source_file_id = chunk.source_file_id;
  view.ordinal = chunk.ordinal;
  if (chunk.heading) view.heading = std::string_view(*chunk.heading);
  view.page_number = chunk.page_number;
  view.text = chunk.text;
  view.content_hash = chunk.content_hash;
  return view;
}

std::expected<void, DomainError> validate_source_chunk(const SourceChunk& chunk) {
  return validate_source_chunk(view_of(chunk));
}

std::expected<void, DomainError> validate_source_chunk(const SourceChunkView& chunk) {
  if (is_blank(chunk.id) || is_blank(chunk.source_file_id) || chunk.ordinal < 0) {
    return bad_chunk("IDs and a non-negative ordinal are required");
  }
  // The limit counts bytes, not characters, and exactly 4,194,304 still passes.
  if (is_blank(chunk.text) || chunk.text.size() > 4'194'304 ||
      chunk.text.find('\0') != std::string_view::npos) {
    return bad_chunk("chunk text must be non-empty, contain no NUL, and be at most four MiB");
  }
  // Pages start at 1 and a present heading cannot be blank. That keeps the content hash
  // unambiguous, as it writes a missing page as 0 and a missing heading as empty text.
  if ((chunk.heading && (is_blank(*chunk.heading) || chunk.heading->size() > 4096)) ||
      (chunk.page_number && *chunk.page_number <= 0)) {
    return bad_chunk("chunk heading or page number is invalid");
  }
  // Recomputes the digest over the whole text, so it runs after the cheaper tests. Its field
  // checks have passed by then, and a mismatch means the stored hash belongs to other content.
  if (chunk.content_hash !=
      source_chunk_content_hash(chunk.ordinal, chunk.heading, chunk.page_number, chunk.text)) {
    return bad_chunk("chunk content Hash does not match its canonical content");
  }
  return {};
}

std::string source_chunk_content_hash(std::int64_t ordinal, std::optional<std::string_view> heading,
                                      std::optional<std::int64_t> page_number,
                                      std::string_view text) {
  std::string heading_copy, text_copy;
  const std::string_view heading_text =
      normalized(heading.value_or(std::string_view()), heading_copy);
  const std::string_view body = normalized(text, text_copy);
  // One context per thread, made ready again by each finish: a walk over a source hashes
  // thousands of chunks, and making and freeing a context for each costs more than hashing a
  // few hundred bytes. Nothing between the first update and the finish throws but a panic of the
  // digest itself; a context such a panic left holding half a message is made anew.
  thread_local Sha256 sha;
  thread_local bool unfinished = false;
  if (unfinished) sha = Sha256();
  unfinished = true;
  // Fields enter in a fixed order with a length before each, numbers included. With heading "A"
  // and body "hello" the digest covers 16 bytes for the ordinal, 9 for the heading, 16 for the
  // page and 13 for the body, 54 in all. Reordering them would make existing chunks fail
  // validation.
  feed_prefixed(sha, be64(static_cast<std::uint64_t>(ordinal)));
  feed_prefixed(sha, heading_text);
  feed_prefixed(sha, be64(static_cast<std::uint64_t>(page_number.value_or(0))));
  feed_prefixed(sha, body);
  const Sha256Digest digest = sha.finish();
  unfinished = false;
  return hex_lower(digest);
}

std::expected<void, DomainError> ChunkSetHasher::add(const SourceChunk& chunk) {
  // Validation rehashes the chunk's text; `add_validated` skips that and relies on the caller
  // having done it.
  ORBEL_TRY(validate_source_chunk(chunk));
  return add_validated(view_of(chunk));
}

std::expected<void, DomainError> ChunkSetHasher::add_validated(const SourceChunkView& chunk) {
  // The first chunk fixes the source for the rest. Ordinals must equal the running count, so 0, 1,
  // 2 passes, while a gap, a repeat or another order fails.
  if (!source_file_id_) source_file_id_ = std::string(chunk.source_file_id);
  if (chunk.source_file_id != *source_file_id_ || chunk.ordinal != count_) {
    return bad_chunk("chunks must belong to one source and use contiguous ordinals");
  }
  // Feeds the chunk's hash rather than its text; ordinal, heading, page and text are already
  // inside it.
  feed_prefixed(sha_, chunk.content_hash);
  if (count_ == std::numeric_limits<std::int64_t>::max()) {
    return bad_chunk("source chunk count overflow");
  }
  ++count_;
  return {};
}

std::expected<std::string, DomainError> ChunkSetHasher::finish() {
  // An empty set is an error, not a hash of nothing, in line with the rule that a Ready source has
  // chunks.
  if (count_ == 0) return bad_chunk("a parsed source must contain at least one chunk");
  return hex_lower(sha_.finish());
}

std::expected<std::string, DomainError> source_chunk_set_hash(std::span<const SourceChunk> chunks) {
  ChunkSetHasher hasher;
  for (const SourceChunk& chunk : chunks) {
    ORBEL_TRY(hasher.add(chunk));
  }
  return hasher.finish();
}

std::string sha256_hex_of_bytes(std::span<const std::uint8_t> bytes) {
  return hex_lower(sha256_digest(bytes));
}

}  // namespace orbel::core
