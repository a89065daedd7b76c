/*
 * Selects which chunks of a task's source files are returned as context. In whole-source mode
 * every chunk is returned, file by file; otherwise terms from the query and the blocks feed one
 * counter, chunks are scored by file name, text, heading and page, and the best few are fitted
 * into a character budget. Both modes use the same page walk, which locks the repository for each
 * file and looks the file up again in the task's scope. The counter keeps mutable state between
 * calls, so one counter must not be used by two threads at once.
 */
#include "task_runtime/retrieval/task_context_internal.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

#include "agent/rules/text_match_internal.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/tasks/task_scoped_reads.hpp"

namespace orbel::desktop::task_runtime {

using commands::CommandError;
using commands::Result;

namespace {

constexpr std::size_t kAlphabet = 36;  // a-z, 0-9
constexpr std::int32_t kNoTerm = -1;

// The automaton symbol of an ASCII byte, or -1 for a byte no ASCII term contains.
int symbol_of(unsigned char c) {
  // Letters take 0 to 25 and digits follow, so c is 2 and 7 is 33. Upper case gives -1, which is
  // why text has to be lowered before matching.
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '0' && c <= '9') return 26 + (c - '0');
  return -1;
}

}  // namespace

// An Aho-Corasick automaton for the ASCII terms, a direct table for single Han characters, and
// counters shared by both kinds under one term index.
struct SearchTermCounter::Tables {
  struct Node {
    // While terms are added, 0 means no child, which is unambiguous because node 0 is the root and
    // nobody's child. After link() it means a transition back to the root.
    std::array<std::int32_t, kAlphabet> next{};
    std::int32_t fail = 0;
    std::int32_t term = kNoTerm;  // the term that ends here
    std::int32_t output = 0;      // the next node on the fail chain where a term ends (0: none)
  };
  std::vector<Node> nodes;
  std::vector<std::size_t> term_length;  // bytes of each ASCII term, by term index
  std::vector<std::int32_t> han;         // U+3400..U+9FFF -> term index
  // Per term: the call it was last touched in, its count then, and the byte offset before which
  // a new occurrence would overlap the last one counted.
  std::vector<std::uint64_t> epoch;
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> next_start;
  std::uint64_t current = 0;

  // The term may hold only lower-case letters and digits, since a symbol of -1 would index out of
  // range. Nodes are addressed by index throughout because emplace_back may move the whole vector.
  void add_ascii(std::string_view term, std::int32_t index) {
    std::int32_t node = 0;
    for (const char c : term) {
      const int symbol = symbol_of(static_cast<unsigned char>(c));
      if (nodes[static_cast<std::size_t>(node)].next[static_cast<std::size_t>(symbol)] == 0) {
        nodes[static_cast<std::size_t>(node)].next[static_cast<std::size_t>(symbol)] =
            static_cast<std::int32_t>(nodes.size());
        nodes.emplace_back();
      }
      node = nodes[static_cast<std::size_t>(node)].next[static_cast<std::size_t>(symbol)];
    }
    nodes[static_cast<std::size_t>(node)].term = index;
  }

  // Fail links, output links and the full transition table, breadth first.
  void link() {
    std::deque<std::int32_t> queue;
    for (std::size_t s = 0; s < kAlphabet; ++s) {
      // Nodes at depth one keep their default fail link, the root.
      const std::int32_t child = nodes[0].next[s];
      if (child != 0) queue.push_back(child);
    }
    while (!queue.empty()) {
      const auto v = static_cast<std::size_t>(queue.front());
      queue.pop_front();
      const auto fail = static_cast<std::size_t>(nodes[v].fail);
      // The fail node is shallower, so breadth-first order has already settled its output link.
      // Following these links visits only nodes where a term ends.
      nodes[v].output = nodes[fail].term != kNoTerm ? nodes[v].fail : nodes[fail].output;
      for (std::size_t s = 0; s < kAlphabet; ++s) {
        const std::int32_t child = nodes[v].next[s];
        if (child != 0) {
          // With the terms abc and bc, node ab fails to b, so node abc gets bc as its fail node
          // and both terms are found at the same c.
          nodes[static_cast<std::size_t>(child)].fail = nodes[fail].next[s];
          queue.push_back(child);
        } else {
          // Filling the gap from the fail node lets matching take one table step for each byte,
          // without walking fail links.
          nodes[v].next[s] = nodes[fail].next[s];
        }
      }
    }
  }

  // One occurrence of `term` that ends just before byte `end`: counted unless it overlaps the
  // last one counted or the term reached `cap`.
  bool hit(std::int32_t term, std::size_t start, std::size_t end, std::uint32_t cap) {
    const auto t = static_cast<std::size_t>(term);
    // Counters are reset on a term's first hit in a call, so a call does not have to clear the
    // arrays for all terms.
    if (epoch[t] != current) {
      epoch[t] = current;
      count[t] = 0;
      next_start[t] = 0;
    }
    // The term aa in aaa counts once: the first hit spans bytes 0 to 2, and the second would start
    // at 1.
    if (count[t] >= cap || start < next_start[t]) return false;
    ++count[t];
    next_start[t] = end;
    return true;
  }
};

SearchTermCounter::SearchTermCounter(std::span<const std::string> terms)
    : tables_(std::make_unique<Tables>()) {
  Tables& t = *tables_;
  // The root has to exist before any term is added.
  t.nodes.emplace_back();
  t.han.assign(kHanLast - kHanFirst + 1, kNoTerm);
  std::int32_t index = 0;
  for (const std::string& term : terms) {
    if (term.empty()) continue;
    const auto decoded = core::decode_utf8_at(term, 0);
    if (decoded && decoded->length == term.size() && decoded->scalar >= kHanFirst &&
        decoded->scalar <= kHanLast) {
      t.han[decoded->scalar - kHanFirst] = index;
    } else if (std::all_of(term.begin(), term.end(),
                           [](char c) { return symbol_of(static_cast<unsigned char>(c)) >= 0; })) {
      t.add_ascii(term, index);
    } else {
      continue;  // no such term comes out of the extraction
    }
    // Han terms take a slot here too, so the same index fits the lengths and the counters; skipped
    // terms use none.
    t.term_length.push_back(term.size());
    ++index;
  }
  // Has to follow the last add_ascii: it fills empty transitions, which a later insertion would
  // mistake for children.
  t.link();
  const auto n = static_cast<std::size_t>(index);
  t.epoch.assign(n, 0);
  t.count.assign(n, 0);
  t.next_start.assign(n, 0);
}

// Defined where Tables is complete, because destroying the unique_ptr deletes it.
SearchTermCounter::~SearchTermCounter() = default;

// Counts non-overlapping hits, at most `cap` for each term, and multiplies the sum by `weight`.
// `lowered` must already be lower-case. ASCII terms match inside longer words too, so art counts
// in start.
std::uint64_t SearchTermCounter::weighted_count(std::string_view lowered, std::uint32_t cap,
                                                std::uint64_t weight) {
  Tables& t = *tables_;
  if (t.term_length.empty() || cap == 0) return 0;
  // Raised before use: the epochs start at 0, so on the first call no term looks already touched.
  ++t.current;
  std::uint64_t hits = 0;
  std::size_t state = 0;
  std::size_t i = 0;
  while (i < lowered.size()) {
    const auto byte = static_cast<unsigned char>(lowered[i]);
    if (byte < 0x80) {
      const int symbol = symbol_of(byte);
      // Advanced before the hits are reported, so `i` is the end of the match and `i` minus the
      // term length its start.
      ++i;
      if (symbol < 0) {
        // A separator sends the automaton back to the root, so no term can match across it.
        state = 0;
        continue;
      }
      state = static_cast<std::size_t>(t.nodes[state].next[static_cast<std::size_t>(symbol)]);
      std::size_t v =
          t.nodes[state].term != kNoTerm ? state : static_cast<std::size_t>(t.nodes[state].output);
      // Reports every term ending at this byte, longest first; the root ends the chain.
      while (v != 0) {
        const std::int32_t term = t.nodes[v].term;
        if (t.hit(term, i - t.term_length[static_cast<std::size_t>(term)], i, cap)) ++hits;
        v = static_cast<std::size_t>(t.nodes[v].output);
      }
      continue;
    }
    state = 0;
    const auto decoded = core::decode_utf8_at(lowered, i);
    if (!decoded) {
      ++i;
      continue;
    }
    if (decoded->scalar >= kHanFirst && decoded->scalar <= kHanLast) {
      const std::int32_t term = t.han[decoded->scalar - kHanFirst];
      if (term != kNoTerm && t.hit(term, i, i + decoded->length, cap)) ++hits;
    }
    i += decoded->length;
  }
  return hits * weight;
}

std::uint64_t score_file_name(SearchTermCounter& terms, const core::SourceFile& file) {
  return terms.weighted_count(agent::lowercase_unicode(file.file_name), kFileNameHitCap,
                              kFileNameHitWeight);
}

// An empty result means the chunk is too long to be a candidate. A score of 0 is still a
// candidate, so a query without any match can return chunks, ordered by file and ordinal.
std::optional<ScoredSourceChunk> score_source_chunk(const ChunkScoringContext& context,
                                                    const core::SourceChunk& chunk) {
  // Counted before any lowering, so an oversized chunk costs one pass over its bytes.
  const std::size_t chars = core::utf8_scalar_count(chunk.text);
  if (chars > kMaxCandidateChunkChars) return std::nullopt;
  // Each chunk starts from its file's name score, computed once per file by the caller.
  std::uint64_t score = context.file_name_score;
  if (context.terms != nullptr) {
    score += context.terms->weighted_count(agent::lowercase_unicode(chunk.text), kTextHitCap,
                                           kTextHitWeight);
    if (chunk.heading) {
      score += context.terms->weighted_count(agent::lowercase_unicode(*chunk.heading),
                                             kHeadingHitCap, kHeadingHitWeight);
    }
  }
  if (chunk.page_number && context.pages != nullptr &&
      context.pages->contains(*chunk.page_number)) {
    score += kPageHitBonus;
  }
  return ScoredSourceChunk{RetrievedSourceChunk{*context.file, chunk}, score, context.file_position,
                           chars};
}

namespace {

// Breaks ties by file position and then ordinal, so equal scores have a fixed order even though
// std::sort is not stable.
bool ranks_before(const ScoredSourceChunk& a, const ScoredSourceChunk& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.file_position != b.file_position) return a.file_position < b.file_position;
  return a.retrieved.chunk.ordinal < b.retrieved.chunk.ordinal;
}

// The file's record as the task's scope admits it now, under the held lock.
Result<core::SourceFile> scoped_source_file(storage::DocumentRepository& repository,
                                            std::string_view task_id,
                                            const core::SourceFile& file) {
  // Only the id of the passed file is used; the record returned is the one found through the
  // task's stored detail.
  auto detail =
      ORBEL_TRY_AS(storage::get_task_detail(repository, task_id), commands::map_storage_error);
  auto scoped =
      ORBEL_TRY_AS(storage::find_scoped_source_file(detail, file.id), commands::map_storage_error);
  return std::move(scoped.source);
}

// Hands every chunk page of the file to `visit`, in ordinal order, under one lock hold.
template <class Visit>
Result<void> for_each_chunk_page(commands::AppState& state, std::string_view task_id,
                                 const core::SourceFile& file, Visit&& visit) {
  // Held until the walk ends, so `visit` runs under the lock and must not take it again.
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  auto scoped = ORBEL_TRY(scoped_source_file(*repository, task_id, file));
  // The scoped file's chunks are frozen: their bounds are checked once for the walk, not once
  // for every page.
  ORBEL_TRY_AS(storage::check_source_chunks_within_limits(repository->connection(), file.id),
               commands::map_storage_error);
  // The cursor is exclusive, so -1 lets the first page include ordinal 0.
  std::int64_t after = -1;
  for (;;) {
    auto page = ORBEL_TRY_AS(storage::list_checked_source_chunks_after(
                                 repository->connection(), file.id, after, kSourceChunkPageSize),
                             commands::map_storage_error);
    // Size and last ordinal are read before the page is moved away. A file whose chunk count is an
    // exact multiple of the page size, or zero, ends with an empty page, which `visit` has to
    // accept.
    const bool last = page.size() < kSourceChunkPageSize;
    if (!page.empty()) after = page.back().ordinal;
    visit(scoped, std::move(page));
    if (last) return {};
  }
}

}  // namespace

Result<std::vector<RetrievedSourceChunk>> retrieve_task_context(
    commands::AppState& state, std::string_view task_id, bool read_whole_sources,
    std::string_view query, std::span<const core::Block> blocks,
    std::span<const core::SourceFile> source_files) {
  std::vector<RetrievedSourceChunk> out;
  if (source_files.empty()) return out;

  // This mode ignores the query, the chunk limit and the character budget. An error in any file
  // discards what was gathered so far.
  if (read_whole_sources) {
    for (const core::SourceFile& file : source_files) {
      ORBEL_TRY(for_each_chunk_page(
          state, task_id, file,
          [&](const core::SourceFile& scoped, std::vector<core::SourceChunk> page) {
            for (core::SourceChunk& chunk : page) {
              out.push_back(RetrievedSourceChunk{scoped, std::move(chunk)});
            }
          }));
    }
    return out;
  }

  std::vector<std::string> terms = extract_search_terms(query);
  for (const core::Block& block : blocks) {
    std::vector<std::string> more = extract_search_terms(block.content);
    terms.insert(terms.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  // Each extracted list is free of repeats, but the joined one may not be. The counter gives each
  // accepted term its own slot, so repeats have to go first.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  SearchTermCounter counter(terms);
  // Page references come from the query alone; numbers in the blocks act only as search terms.
  const PageSet pages = extract_page_references(query);

  // Cut back to the best 8 after every page, so it never holds more than 8 + 32 entries.
  std::vector<ScoredSourceChunk> candidates;
  for (std::size_t position = 0; position < source_files.size(); ++position) {
    std::optional<ChunkScoringContext> context;
    ORBEL_TRY(for_each_chunk_page(
        state, task_id, source_files[position],
        [&](const core::SourceFile& scoped, std::vector<core::SourceChunk> page) {
          // Built on the first page because the scoped record exists only inside the walk. The
          // pointer to it stays good for all pages of this file, and the next file starts with a
          // fresh context.
          if (!context) {
            context = ChunkScoringContext{&counter, &pages, &scoped, position,
                                          score_file_name(counter, scoped)};
          }
          for (const core::SourceChunk& chunk : page) {
            if (auto candidate = score_source_chunk(*context, chunk)) {
              candidates.push_back(std::move(*candidate));
            }
          }
          std::sort(candidates.begin(), candidates.end(), ranks_before);
          // Dropping the rest early loses nothing: scores do not change, so a chunk already behind
          // eight better ones cannot return to the top.
          if (candidates.size() > kRetrievedChunkLimit) candidates.resize(kRetrievedChunkLimit);
        }));
  }

  std::size_t total = 0;
  for (ScoredSourceChunk& candidate : candidates) {
    // Skips a chunk that does not fit instead of stopping, so a smaller one ranked lower can still
    // use the space. With a budget of 100, sizes 60, 50 and 30 would yield the first and the
    // third.
    if (total + candidate.text_chars > kRetrievalBudgetChars) continue;
    total += candidate.text_chars;
    out.push_back(std::move(candidate.retrieved));
  }
  return out;
}

// Stores the message as the task's failure and hands the same error back for the caller to return.
// If storing fails, the storage error is returned in its place.
CommandError fail_task_with_error(storage::DocumentRepository& repository, std::string_view task_id,
                                  CommandError error) {
  auto failed = storage::fail_task(repository, task_id, error.message);
  if (!failed) return commands::map_storage_error(std::move(failed.error()));
  return error;
}

}  // namespace orbel::desktop::task_runtime
