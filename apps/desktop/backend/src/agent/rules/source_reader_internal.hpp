#pragma once
// The frozen knowledge sources of a task as the document agent's tools read them: a search over
// the chunks of named source files and the read of exact chunks, both through the task's frozen
// scope only (a file must be attached to the task, ready, available or used, and still equal its
// frozen snapshot). Chunks are walked in ordinal order in pages of 16; nothing is cached between
// calls and nothing is written.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/source_rules.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::storage {
class DocumentRepository;
}

namespace orbel::desktop::agent {

// Chunks per page of a scoped walk.
inline constexpr std::uint64_t kSourceChunkPageSize = 16;

// The failure of a source read, one of two kinds; partial results are never returned.
struct SourceReadError {
  enum class Kind : std::uint8_t {
    Unavailable,  // a file or its chunks could not be read, or left the frozen scope
    NotInScope,   // a requested chunk is not in the named files, or was requested twice
  };
  Kind kind = Kind::Unavailable;
  std::string detail;  // for diagnosis only; never shown to the model
};

// The executor's tool-state code of each kind: SOURCE_READ_UNAVAILABLE, OBJECT_NOT_IN_SCOPE.
std::string_view source_read_tool_state_code(SourceReadError::Kind kind);

// One hit of a chunk search.
struct SourceChunkSearchHit {
  std::optional<std::int64_t> page_number;
  std::string source_file_id;  // as given in the request
  std::string chunk_id;
  std::string file_name;  // the file's name at the time of the search
  std::string excerpt;    // search excerpt of the chunk text, at most 240 characters
  std::string chunk_hash;
  std::optional<std::string> heading;
  friend bool operator==(const SourceChunkSearchHit&, const SourceChunkSearchHit&) = default;
};

// One chunk of a read, with the name of its file.
struct FrozenSourceChunk {
  core::SourceChunk chunk;
  std::string file_name;
  friend bool operator==(const FrozenSourceChunk&, const FrozenSourceChunk&) = default;
};

// The interface the executor reads sources through (tests substitute their own).
class DocumentAgentSourceReader {
 public:
  virtual ~DocumentAgentSourceReader() = default;

  // The chunks of `source_file_ids` (in that order) whose lowered text contains the lowered
  // query, at most one hit per chunk, ranked by the byte offset of the first occurrence in the
  // lowered chunk text, then the chunk ordinal, then the order found; the first `limit` of them.
  // Any file that cannot be read or is outside the task's frozen scope fails the whole search
  // (Unavailable), even when other files have hits.
  virtual std::expected<std::vector<SourceChunkSearchHit>, SourceReadError> search_source_chunks(
      std::string_view task_id, std::span<const std::string> source_file_ids,
      std::string_view query, std::uint64_t limit) const = 0;

  // One chunk per requested id, in request order, taken from the scoped chunks of
  // `source_file_ids`. A file that cannot be read is Unavailable; an id found in none of the
  // files, or requested twice, is NotInScope.
  virtual std::expected<std::vector<FrozenSourceChunk>, SourceReadError> read_frozen_chunks(
      std::string_view task_id, std::span<const std::string> source_file_ids,
      std::span<const std::string> chunk_ids) const = 0;
};

// The reader over the workspace database. Borrows the repository, which must outlive it; owns
// nothing else and is meant to live for one tool call, on the thread that holds the repository.
class StoredSourceReader final : public DocumentAgentSourceReader {
 public:
  explicit StoredSourceReader(storage::DocumentRepository& repository) : repository_(&repository) {}

  std::expected<std::vector<SourceChunkSearchHit>, SourceReadError> search_source_chunks(
      std::string_view task_id, std::span<const std::string> source_file_ids,
      std::string_view query, std::uint64_t limit) const override;
  std::expected<std::vector<FrozenSourceChunk>, SourceReadError> read_frozen_chunks(
      std::string_view task_id, std::span<const std::string> source_file_ids,
      std::span<const std::string> chunk_ids) const override;

 private:
  storage::DocumentRepository* repository_;
};

// The hit as the search_sources result shows it: {chunkHash, chunkId, excerpt, fileName,
// heading (text or null), pageNumber (integer or null), sourceFileId}.
core::JsonValue source_search_hit_value(const SourceChunkSearchHit& hit);

}  // namespace orbel::desktop::agent
