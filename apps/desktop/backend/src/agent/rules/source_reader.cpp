// The frozen source reader over the workspace database.

#include "agent/rules/source_reader_internal.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <utility>

#include "agent/rules/text_match_internal.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/storage/tasks/task_scoped_reads.hpp"

namespace orbel::desktop::agent {

namespace {

using Kind = SourceReadError::Kind;

// Searches and reads source chunks by walking each named file afresh through one shared scoped
// walk. The walk checks the file against the task first, then hands chunk after chunk to a visitor
// and answers the file's row. The search visitor keeps matching chunks with a sort key, and the
// read visitor keeps the requested ids. Both fill in file names after the walk, since the row
// arrives only then. Storage errors met on the walk become Unavailable here, while NotInScope
// comes only from the read's own checks.
SourceReadError unavailable(const storage::StorageError& error) {
  return SourceReadError{Kind::Unavailable, error.debug_string()};
}

// The file's row, then its chunks as the task's frozen scope allows them, page by page in
// ordinal order. Any failure is Unavailable; the walk stops at the first.
std::expected<storage::SourceFile, SourceReadError> walk_scoped_chunks(
    storage::DocumentRepository& repository, std::string_view task_id,
    std::string_view source_file_id, const std::function<void(storage::SourceChunk&&)>& visit) {
  auto file = ORBEL_TRY_AS(storage::get_source_file(repository, source_file_id), unavailable);
  auto detail = ORBEL_TRY_AS(storage::get_task_detail(repository, task_id), unavailable);
  // Only the failure matters here: a file outside the task's frozen scope ends the walk before any
  // chunk is read.
  ORBEL_TRY_AS(storage::find_scoped_source_file(detail, source_file_id), unavailable);
  // The scoped file's chunks are frozen: their bounds are checked once for the walk, not once
  // for every page.
  ORBEL_TRY_AS(storage::check_source_chunks_within_limits(repository.connection(), source_file_id),
               unavailable);
  // Starting below zero lets a chunk with ordinal 0 into the first page.
  std::int64_t after = -1;
  for (;;) {
    auto page =
        ORBEL_TRY_AS(storage::list_checked_source_chunks_after(
                         repository.connection(), source_file_id, after, kSourceChunkPageSize),
                     unavailable);
    const std::size_t count = page.size();
    // An empty page has no last element, so `after` moves only when something came back.
    if (count > 0) after = page.back().ordinal;
    for (storage::SourceChunk& chunk : page) visit(std::move(chunk));
    // A short page is the last one. 40 chunks come as 16, 16 and 8; 32 chunks need a third, empty
    // page to end the loop.
    if (count < kSourceChunkPageSize) break;
  }
  return file;
}

// Sort key kept beside the hit, because the hit itself carries neither the match offset nor the
// ordinal.
struct RankedHit {
  std::size_t offset = 0;
  std::int64_t ordinal = 0;
  SourceChunkSearchHit hit;
};

}  // namespace

std::string_view source_read_tool_state_code(SourceReadError::Kind kind) {
  switch (kind) {
    case Kind::Unavailable:
      return "SOURCE_READ_UNAVAILABLE";
    case Kind::NotInScope:
      return "OBJECT_NOT_IN_SCOPE";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a kind is added without a code.
  return "SOURCE_READ_UNAVAILABLE";
}

std::expected<std::vector<SourceChunkSearchHit>, SourceReadError>
StoredSourceReader::search_source_chunks(std::string_view task_id,
                                         std::span<const std::string> source_file_ids,
                                         std::string_view query, std::uint64_t limit) const {
  const std::string needle = lowercase_unicode(query);
  std::vector<RankedHit> ranked;
  for (const std::string& source_file_id : source_file_ids) {
    // Marks where this file's hits begin, so that the loop after the walk names only those.
    const std::size_t first = ranked.size();
    auto file = ORBEL_TRY(walk_scoped_chunks(
        *repository_, task_id, source_file_id, [&](storage::SourceChunk&& chunk) {
          // The offset counts bytes of the lowered text, whose length may differ from the
          // original, so it serves for ranking and must not index `chunk.text`. An empty query
          // matches each chunk at 0.
          const std::size_t at = lowercase_unicode(chunk.text).find(needle);
          if (at == std::string::npos) return;
          ranked.push_back(
              RankedHit{at, chunk.ordinal,
                        SourceChunkSearchHit{chunk.page_number,
                                             source_file_id,
                                             std::move(chunk.id),
                                             {},
                                             search_excerpt(chunk.text, kMatchExcerptChars),
                                             std::move(chunk.content_hash),
                                             std::move(chunk.heading)}});
        }));
    for (std::size_t i = first; i < ranked.size(); ++i) ranked[i].hit.file_name = file.file_name;
  }
  // Offset decides first, then ordinal: (0, 7) comes before (5, 2), which comes before (5, 4).
  // Equal pairs from different files keep the order of the request because the sort is stable.
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedHit& a, const RankedHit& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.ordinal < b.ordinal;
  });
  std::vector<SourceChunkSearchHit> hits;
  // The minimum is taken in 64 bits before the cast, so a huge limit cannot be cut short; a limit
  // of 0 gives no hits.
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(limit, ranked.size()));
  hits.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) hits.push_back(std::move(ranked[i].hit));
  return hits;
}

std::expected<std::vector<FrozenSourceChunk>, SourceReadError>
StoredSourceReader::read_frozen_chunks(std::string_view task_id,
                                       std::span<const std::string> source_file_ids,
                                       std::span<const std::string> chunk_ids) const {
  // The set holds views into `chunk_ids` and folds repeated ids into one; the final loop finds the
  // repeats.
  const std::unordered_set<std::string_view> wanted(chunk_ids.begin(), chunk_ids.end());
  std::vector<FrozenSourceChunk> kept;
  for (const std::string& source_file_id : source_file_ids) {
    const std::size_t first = kept.size();
    auto file = ORBEL_TRY(walk_scoped_chunks(
        *repository_, task_id, source_file_id, [&](storage::SourceChunk&& chunk) {
          if (!wanted.contains(chunk.id)) return;
          kept.push_back(FrozenSourceChunk{std::move(chunk), {}});
        }));
    for (std::size_t i = first; i < kept.size(); ++i) kept[i].file_name = file.file_name;
  }
  // Fewer kept chunks than distinct ids means that some id was in none of the files.
  if (kept.size() != wanted.size()) {
    return std::unexpected(SourceReadError{Kind::NotInScope, "requested chunk not in the files"});
  }
  std::vector<bool> handed_out(kept.size(), false);
  std::vector<FrozenSourceChunk> result;
  result.reserve(chunk_ids.size());
  // Puts the chunks into request order. For ids a, b, a the size check passes with two chunks, and
  // the third request finds a already handed out and fails.
  for (const std::string& id : chunk_ids) {
    std::size_t i = 0;
    while (i < kept.size() && (handed_out[i] || kept[i].chunk.id != id)) ++i;
    if (i == kept.size()) {
      return std::unexpected(SourceReadError{Kind::NotInScope, "chunk requested twice"});
    }
    // The flag must be tested before the id, as a moved-from chunk no longer has a dependable id.
    handed_out[i] = true;
    result.push_back(std::move(kept[i]));
  }
  return result;
}

core::JsonValue source_search_hit_value(const SourceChunkSearchHit& hit) {
  return core::JsonValue(core::JsonObject{
      {"chunkHash", hit.chunk_hash},
      {"chunkId", hit.chunk_id},
      {"excerpt", hit.excerpt},
      {"fileName", hit.file_name},
      {"heading", hit.heading ? core::JsonValue(*hit.heading) : core::JsonValue()},
      {"pageNumber", hit.page_number ? core::JsonValue(*hit.page_number) : core::JsonValue()},
      {"sourceFileId", hit.source_file_id},
  });
}

}  // namespace orbel::desktop::agent
