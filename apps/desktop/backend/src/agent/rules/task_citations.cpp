// Citation records of replies and of document agent candidates.

#include "agent/rules/task_citations_internal.hpp"

#include <limits>
#include <unordered_set>

#include "agent/rules/text_match_internal.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/sources/source_repository.hpp"

namespace orbel::desktop::agent {

namespace {

// Builds citation records along two paths that meet in `new_task_citation`, where the record rules
// are applied. Replies cite chunk ids, which are matched against the chunks provided in memory,
// and the two public builders differ only in the links they set and the message for an unknown id.
// Agent candidates are instead compared with the file and chunk read back from storage. Either
// path answers complete, validated records or an error, and neither stores anything.
constexpr std::string_view kInvalidCitation = "INVALID_AGENT_CITATION";
constexpr std::string_view kDuplicateMessage = "Agent 返回了重复资料引用";
constexpr std::string_view kNotProvidedToTask = "Agent 引用了未提供给本次任务的资料片段";
constexpr std::string_view kNotProvidedToDiscussion = "Agent 引用了未提供给本次讨论的资料片段";
constexpr std::string_view kRejectedMessage = "Agent 返回的资料引用无效，请重新生成";

// Cuts on UTF-8 character boundaries: after each lead byte it skips the continuation bytes
// (10xxxxxx). One character of the three bytes C3 A9 61 gives C3 A9. A shorter text is returned
// whole.
std::string first_chars(std::string_view text, std::size_t chars) {
  std::size_t index = 0;
  std::size_t seen = 0;
  while (index < text.size() && seen < chars) {
    ++index;
    while (index < text.size() && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) {
      ++index;
    }
    ++seen;
  }
  return std::string(text.substr(0, index));
}

// All or nothing: a failure at a later id drops the citations already built. No cited ids give an
// empty list.
commands::Result<std::vector<core::TaskCitation>> build_reply_citations(
    std::string_view task_id, std::optional<std::string_view> proposal_id,
    std::optional<std::string_view> target_block_id, std::span<const ProvidedChunk> provided,
    std::span<const std::string> cited_chunk_ids, std::string_view not_provided_message,
    const core::Clock& clock) {
  std::unordered_set<std::string_view> seen;
  std::vector<core::TaskCitation> citations;
  citations.reserve(cited_chunk_ids.size());
  std::int64_t sequence = 0;
  for (const std::string& chunk_id : cited_chunk_ids) {
    // `insert` reports false for an id already present, so a, b, a fails at the third id even
    // though a was provided.
    if (!seen.insert(chunk_id).second) {
      return std::unexpected(commands::command_error(kInvalidCitation, kDuplicateMessage));
    }
    const ProvidedChunk* found = nullptr;
    for (const ProvidedChunk& chunk : provided) {
      if (chunk.chunk_id == chunk_id) {
        // The first provided chunk with the id wins if the list names it more than once.
        found = &chunk;
        break;
      }
    }
    if (found == nullptr) {
      return std::unexpected(commands::command_error(kInvalidCitation, not_provided_message));
    }
    // Carries just the fields `new_task_citation` reads; the rest keep their defaults. A field
    // newly read there must also be filled here.
    core::SourceFile file;
    file.id = found->source_file_id;
    file.file_name = found->file_name;
    core::SourceChunk chunk;
    chunk.id = found->chunk_id;
    chunk.source_file_id = found->source_file_id;
    chunk.heading = found->heading;
    chunk.page_number = found->page_number;
    auto citation = new_task_citation(task_id, proposal_id, file, chunk, target_block_id, sequence,
                                      first_chars(found->text, kReplyCitationExcerptChars), clock);
    if (!citation) {
      return std::unexpected(commands::command_error(kInvalidCitation, kRejectedMessage));
    }
    citations.push_back(std::move(*citation));
    // Advances only after a citation is added, so the number equals its index in the result.
    ++sequence;
  }
  return citations;
}

// For failures that did not come from storage, so the `storage` member stays empty.
CitationCandidateError candidate_error(CitationCandidateError::Kind kind, std::string detail) {
  return CitationCandidateError{kind, std::nullopt, std::move(detail)};
}

CitationCandidateError storage_failure(storage::StorageError error) {
  // The text must be taken before the error is moved into the result.
  std::string detail = error.debug_string();
  return CitationCandidateError{CitationCandidateError::Kind::Storage, std::move(error),
                                std::move(detail)};
}

}  // namespace

std::expected<core::TaskCitation, core::DomainError> new_task_citation(
    std::string_view task_id, std::optional<std::string_view> proposal_id,
    const core::SourceFile& file, const core::SourceChunk& chunk,
    std::optional<std::string_view> target_block_id, std::int64_t sequence,
    std::string_view excerpt, const core::Clock& clock) {
  core::TaskCitation citation;
  citation.citation_id = core::new_uuid_v7_string();
  citation.task_id = std::string(task_id);
  // Absent links stay unset instead of becoming empty strings, which keeps a discussion's citation
  // distinct from a proposal's.
  if (proposal_id) citation.proposal_id = std::string(*proposal_id);
  citation.source_file_id = file.id;
  citation.chunk_id = chunk.id;
  if (target_block_id) citation.target_block_id = std::string(*target_block_id);
  citation.sequence = sequence;
  citation.file_name = file.file_name;
  citation.heading = chunk.heading;
  citation.page_number = chunk.page_number;
  citation.excerpt = std::string(excerpt);
  citation.created_at = clock.now();
  // Runs last, when the fields are filled, so that the rules see the record as it will be
  // returned.
  ORBEL_TRY(core::validate_task_citation(citation));
  return citation;
}

commands::Result<std::vector<core::TaskCitation>> build_task_citations(
    std::string_view task_id, std::string_view proposal_id, std::string_view target_block_id,
    std::span<const ProvidedChunk> provided, std::span<const std::string> cited_chunk_ids,
    const core::Clock& clock) {
  return build_reply_citations(task_id, proposal_id, target_block_id, provided, cited_chunk_ids,
                               kNotProvidedToTask, clock);
}

commands::Result<std::vector<core::TaskCitation>> build_discussion_citations(
    std::string_view task_id, std::span<const ProvidedChunk> provided,
    std::span<const std::string> cited_chunk_ids, const core::Clock& clock) {
  return build_reply_citations(task_id, std::nullopt, std::nullopt, provided, cited_chunk_ids,
                               kNotProvidedToDiscussion, clock);
}

// Reads first, then compares, then builds. The candidate's values are used only once they have
// been found equal to the stored ones, apart from the sequence, which the caller supplies.
std::expected<core::TaskCitation, CitationCandidateError> verify_citation_candidate(
    storage::DocumentRepository& repository, std::string_view task_id, std::string_view proposal_id,
    std::string_view target_block_id, const core::DocumentAgentCitationCandidate& candidate,
    std::uint64_t sequence, const core::Clock& clock) {
  using Kind = CitationCandidateError::Kind;
  auto file =
      ORBEL_TRY_AS(storage::get_source_file(repository, candidate.source_file_id), storage_failure);
  auto chunk = ORBEL_TRY_AS(
      storage::get_source_chunk(repository, candidate.source_file_id, candidate.chunk_id),
      storage_failure);
  // The read itself succeeded but found no row, so this is reported as a bad tool call and not as
  // a storage failure.
  if (!chunk) {
    return std::unexpected(candidate_error(Kind::InvalidToolCall, "cited chunk no longer exists"));
  }
  const core::SourceChunk& stored = *chunk;
  // Optional fields are equal when both are absent or both hold the same value: page 3 against no
  // page is a mismatch. The excerpt is computed again from the stored text, so a shortened or
  // reworded one is refused too.
  if (candidate.file_name != file.file_name || stored.source_file_id != candidate.source_file_id ||
      candidate.chunk_hash != stored.content_hash || candidate.heading != stored.heading ||
      candidate.page_number != stored.page_number ||
      candidate.excerpt != citation_excerpt(stored.text)) {
    return std::unexpected(
        candidate_error(Kind::InvalidToolCall, "citation candidate differs from its chunk"));
  }
  // Must come before the cast: 9223372036854775807 still fits, while one more would turn negative
  // as a signed value.
  if (sequence > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(candidate_error(Kind::RuntimeInvariant, "citation sequence overflow"));
  }
  auto citation = new_task_citation(task_id, proposal_id, file, stored, target_block_id,
                                    static_cast<std::int64_t>(sequence), candidate.excerpt, clock);
  // A record the citation rules refuse counts as the tool call's fault, with the rule's error kept
  // as detail.
  if (!citation) {
    return std::unexpected(candidate_error(Kind::InvalidToolCall, citation.error().debug_string()));
  }
  return std::move(*citation);
}

}  // namespace orbel::desktop::agent
