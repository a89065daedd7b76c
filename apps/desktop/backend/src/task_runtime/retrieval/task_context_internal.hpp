#pragma once
// The knowledge-source excerpts a task hands its model: `retrieve_task_context` reads the chunks
// of a task's frozen source files, either all of them (full coverage) or the best few for the
// instruction (relevant mode: scored by the search terms of the query and the blocks, at most 8,
// at most 24,000 characters in all). Local and deterministic: no index, no model, no network.
//
// Also `fail_task_with_error`, which records a failure on a running task and hands the error
// back.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/core/agent/source_rules.hpp"
#include "orbel/core/document/model.hpp"
#include "task_runtime/retrieval/search_terms_internal.hpp"

namespace orbel::storage {
class DocumentRepository;
}

namespace orbel::desktop::task_runtime {

inline constexpr std::uint64_t kSourceChunkPageSize = 32;
inline constexpr std::size_t kRetrievedChunkLimit = 8;
inline constexpr std::size_t kMaxCandidateChunkChars = 24'000;
inline constexpr std::size_t kRetrievalBudgetChars = 24'000;

// Per occurrence of a term, and the occurrences counted: text 1 (8), heading 3 (4), file name
// 32 (2); a chunk on a page the instruction names gets 64 more.
inline constexpr std::uint64_t kTextHitWeight = 1;
inline constexpr std::uint32_t kTextHitCap = 8;
inline constexpr std::uint64_t kHeadingHitWeight = 3;
inline constexpr std::uint32_t kHeadingHitCap = 4;
inline constexpr std::uint64_t kFileNameHitWeight = 32;
inline constexpr std::uint32_t kFileNameHitCap = 2;
inline constexpr std::uint64_t kPageHitBonus = 64;

// One source chunk as handed to a model, with the record of its file.
struct RetrievedSourceChunk {
  core::SourceFile source_file;
  core::SourceChunk chunk;
  friend bool operator==(const RetrievedSourceChunk&, const RetrievedSourceChunk&) = default;
};

// Counts, for a fixed list of lower-cased terms, their non-overlapping occurrences in a text in
// one pass over it: an automaton over the ASCII terms and a table of the Han characters, so the
// cost per chunk does not grow with the number of terms. Not thread-safe (it keeps its counters).
class SearchTermCounter {
 public:
  explicit SearchTermCounter(std::span<const std::string> terms);
  ~SearchTermCounter();
  SearchTermCounter(const SearchTermCounter&) = delete;
  SearchTermCounter& operator=(const SearchTermCounter&) = delete;

  // Sum over the terms of min(cap, occurrences in `lowered`) times `weight`. `lowered` is
  // already lower-cased.
  std::uint64_t weighted_count(std::string_view lowered, std::uint32_t cap, std::uint64_t weight);

 private:
  struct Tables;
  std::unique_ptr<Tables> tables_;
};

// What a chunk is scored against: the terms, the pages and the file it belongs to (its
// position in the caller's list, and the file-name part of the score, the same for each chunk).
struct ChunkScoringContext {
  SearchTermCounter* terms = nullptr;
  const PageSet* pages = nullptr;
  const core::SourceFile* file = nullptr;
  std::size_t file_position = 0;
  std::uint64_t file_name_score = 0;
};

// The file-name part of every chunk score of `file`.
std::uint64_t score_file_name(SearchTermCounter& terms, const core::SourceFile& file);

struct ScoredSourceChunk {
  RetrievedSourceChunk retrieved;
  std::uint64_t score = 0;
  std::size_t file_position = 0;
  std::size_t text_chars = 0;
};

// The candidate of `chunk`, or nothing when its text has more than 24,000 characters. A chunk
// that matches nothing is a candidate with score 0.
std::optional<ScoredSourceChunk> score_source_chunk(const ChunkScoringContext& context,
                                                    const core::SourceChunk& chunk);

// The excerpts of `source_files` (in preference order) for task `task_id`, each file checked
// against the task's frozen scope; "document repository" is taken once per file and released
// before the next, so the caller must not hold it.
// - `read_whole_sources` (full coverage): every chunk of every file, file by file, in ordinal
//   order; no size limit.
// - otherwise: the terms of `query` and of each block's content, and the pages `query` names;
//   the 8 best chunks over all files (score descending, then file position, then ordinal), of
//   which those that fit a running total of 24,000 characters, in that order.
// A lock, task, scope or chunk read failure fails the whole call (storage errors as
// `map_storage_error` maps them); nothing partial is returned.
commands::Result<std::vector<RetrievedSourceChunk>> retrieve_task_context(
    commands::AppState& state, std::string_view task_id, bool read_whole_sources,
    std::string_view query, std::span<const core::Block> blocks,
    std::span<const core::SourceFile> source_files);

// Fails the running task with `error`'s message and answers `error`; when storing the failure
// fails, answers that storage error (mapped) instead. The caller holds "document repository".
commands::CommandError fail_task_with_error(storage::DocumentRepository& repository,
                                            std::string_view task_id, commands::CommandError error);

}  // namespace orbel::desktop::task_runtime
