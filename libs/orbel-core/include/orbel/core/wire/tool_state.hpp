#pragma once
// The document agent's per-run tool state: the frozen scope, the readable base blocks of the
// target document, the working draft, the user-visible plan and the source chunks the run may
// cite. It travels as "toolState" of the runtime checkpoint.
//
// JSON forms (declaration order; inside a checkpoint payload the keys come out sorted):
//   DocumentAgentToolState {"taskId","scope":{TaskScope},"documentId","baseRevision",
//     "targetReadableBlockIds":[..],"baseBlocks":[Block..],"draft":{DocumentAgentDraft},
//     "plan":[DocumentAgentPlanStep..],"citationCandidates":[..]}  all nine always written
//   DocumentAgentCitationCandidate {"citationId","sourceFileId","chunkId","fileName",
//     "heading":..|null,"pageNumber":n|null,"excerpt","chunkHash"}  all eight always written
// Read strictly: unknown or repeated keys refused; "plan" and "citationCandidates" may be
// missing (empty); the array form needs 7 to 9 elements for the state and all 8 for a
// candidate.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/draft.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/document/patch.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/wire/tool_arguments.hpp"

namespace orbel::core {

inline constexpr std::size_t kMaxCitationExcerptChars = 240;

struct DocumentAgentCitationCandidate {
  std::string citation_id;
  std::string source_file_id;
  std::string chunk_id;
  std::string file_name;
  std::optional<std::string> heading;
  std::optional<std::int64_t> page_number;
  std::string excerpt;     // the chunk's text trimmed, at most 240 characters
  std::string chunk_hash;  // 64 lowercase hexadecimal digits
  friend bool operator==(const DocumentAgentCitationCandidate&,
                         const DocumentAgentCitationCandidate&) = default;
};

struct DocumentAgentToolState {
  std::string task_id;
  TaskScope scope;
  std::string document_id;
  std::int64_t base_revision = 0;
  std::vector<std::string> target_readable_block_ids;
  std::vector<Block> base_blocks;  // in document order
  DocumentAgentDraft draft;
  std::vector<DocumentAgentPlanStep> plan;
  std::vector<DocumentAgentCitationCandidate> citation_candidates;
  friend bool operator==(const DocumentAgentToolState&, const DocumentAgentToolState&) = default;
};

// The failure of a tool state check: a tool-state error code such as "TOOL_STATE_INVALID",
// "FROZEN_CONTENT_CHANGED", "OBJECT_NOT_IN_SCOPE" or one of the draft codes.
template <class T>
using ToolStateResult = std::expected<T, std::string_view>;

// The tool state of a new run: the task id must be the scope's (TOOL_STATE_INVALID); the
// document readable and at its frozen revision (FROZEN_CONTENT_CHANGED); its readable blocks,
// in document order, each as frozen (FROZEN_CONTENT_CHANGED), at least one (OBJECT_NOT_IN_SCOPE)
// and all of them under full coverage (TOOL_STATE_INVALID); the initial draft (its code); and
// the result must pass `validate_document_agent_tool_state`.
ToolStateResult<DocumentAgentToolState> build_document_agent_tool_state(
    std::string_view task_id, const TaskScope& scope, const Document& document,
    std::uint64_t max_draft_bytes, Timestamp now);

// The consistency rules in their fixed order; the first failure decides. `draft_known_valid`
// says the caller found this very draft valid for this very scope under the same bound (a state
// that passed, whose draft and scope are unchanged): its own check, the costliest (every block
// hashed, the journal undone and replayed), is then not made again.
ToolStateResult<void> validate_document_agent_tool_state(const DocumentAgentToolState& state,
                                                         std::uint64_t max_draft_bytes,
                                                         bool draft_known_valid = false);

// The diff summary `read_draft` reports: {"insertionCount","operationCount","replacementCount"}
// counted over the operations the draft derives.
JsonValue draft_diff_summary(const std::vector<PatchOperation>& operations);

ORBEL_DECLARE_JSON_CODEC(DocumentAgentCitationCandidate)
ORBEL_DECLARE_JSON_CODEC(DocumentAgentToolState)

}  // namespace orbel::core
