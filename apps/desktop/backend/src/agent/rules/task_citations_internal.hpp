#pragma once
// Stored citations of source chunks: a new citation record, the citations of a fast-edit or
// discussion reply (only chunks given to the model with the task, each at most once), and the
// check that a document agent's citation candidate still describes its chunk as stored.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_error.hpp"
#include "orbel/core/agent/source_rules.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/wire/tool_state.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {
class DocumentRepository;
}

namespace orbel::desktop::agent {

// Characters of a reply citation's excerpt.
inline constexpr std::size_t kReplyCitationExcerptChars = 320;

// A citation of `chunk` (of `file`) with a new id, the clock's time and no message id or
// attempt, checked with the task-citation rules (their error unchanged). `sequence` must not be
// negative.
std::expected<core::TaskCitation, core::DomainError> new_task_citation(
    std::string_view task_id, std::optional<std::string_view> proposal_id,
    const core::SourceFile& file, const core::SourceChunk& chunk,
    std::optional<std::string_view> target_block_id, std::int64_t sequence,
    std::string_view excerpt, const core::Clock& clock);

// One chunk given to the model with a task.
struct ProvidedChunk {
  std::string chunk_id;
  std::string source_file_id;
  std::string file_name;
  std::optional<std::string> heading;
  std::optional<std::int64_t> page_number;
  std::string text;
};

// The citations of a reply, one per cited id in reply order, numbered 0, 1, 2 ...; each excerpt
// the first 320 characters of the chunk text as it is. INVALID_AGENT_CITATION: "Agent
// 返回了重复资料引用" for an id cited twice (tested before membership), "Agent
// 引用了未提供给本次任务的资料片段" for an id not provided, "Agent 返回的资料引用无效，请重新生成"
// for a record the citation rules refuse. The first failure ends the walk.
commands::Result<std::vector<core::TaskCitation>> build_task_citations(
    std::string_view task_id, std::string_view proposal_id, std::string_view target_block_id,
    std::span<const ProvidedChunk> provided, std::span<const std::string> cited_chunk_ids,
    const core::Clock& clock);

// As `build_task_citations` for a read-only discussion: no proposal, no target block, and "Agent
// 引用了未提供给本次讨论的资料片段" for an id not provided.
commands::Result<std::vector<core::TaskCitation>> build_discussion_citations(
    std::string_view task_id, std::span<const ProvidedChunk> provided,
    std::span<const std::string> cited_chunk_ids, const core::Clock& clock);

// Why a citation candidate cannot be filed, as the runner reports it.
struct CitationCandidateError {
  enum class Kind : std::uint8_t {
    Storage,           // reading the file or the chunk failed; `storage` holds the error
    InvalidToolCall,   // the candidate no longer describes what is stored
    RuntimeInvariant,  // the sequence number does not fit a signed 64-bit value
  };
  Kind kind = Kind::InvalidToolCall;
  std::optional<storage::StorageError> storage;
  std::string detail;  // for diagnosis only
};

// The task citation of `candidate` under `proposal_id` and `target_block_id`, numbered
// `sequence`, once its file and chunk are read back and it still names them exactly: file name,
// owning file, chunk hash, heading and page number (absent exactly when the chunk has none) and
// the citation excerpt of the chunk text. The citation keeps the candidate's excerpt.
std::expected<core::TaskCitation, CitationCandidateError> verify_citation_candidate(
    storage::DocumentRepository& repository, std::string_view task_id, std::string_view proposal_id,
    std::string_view target_block_id, const core::DocumentAgentCitationCandidate& candidate,
    std::uint64_t sequence, const core::Clock& clock);

}  // namespace orbel::desktop::agent
