#pragma once
// The arguments of the document agent's tool calls: the records a call's JSON arguments are
// read into, and `parse_tool_call_arguments`, which reads them, applies every limit of the
// called tool and answers either one checked value or one error code.
//
// The model's arguments are hostile input. Reading is strict: records refuse unknown members,
// enumeration values are their exact names (a string, or an object holding only the name with
// the value null, as every enumeration of the wire formats), null is accepted only for the optional
// members that say so, integers are unsigned and written without fraction or exponent, and any
// fault anywhere (also inside one list element) refuses the whole call. A record may also be
// given as a JSON array of its values in declaration order; it may end early only where every
// member after its end has a default. The reader's own account of a refusal is dropped: the
// caller only learns the code, so nothing of the arguments is echoed back.
//
// Written forms (compact, declaration order, every member written, lists also when empty):
//   DocumentAgentPlanStep {"step":..,"status":"pending"|"in_progress"|"completed"}
//   DocumentQaEvidenceRange {"byteStart":n,"byteEnd":n}
//   DocumentQaFragmentMap {"resourceId","unitId","fragmentId","expectedFragmentHash",
//     "relevance":"relevant"|"no_match","claims","entities","stances","classificationSignals",
//     "counterEvidence","exclusions","evidence"}
//   DocumentQaUnitFinalize {"resourceId","unitId","status","summary","fragmentDigestIds"}
//   DocumentAgentAnswerCitation {"resourceId","unitId","fragmentId","expectedFragmentHash",
//     "byteStart","byteEnd"}
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orbel/core/agent/coverage_runtime.hpp"
#include "orbel/core/agent/draft.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::core {

// The error codes of tool-call decoding, in their fixed order.
enum class DocumentAgentToolCallError : std::uint8_t {
  ToolRegistryInvalid,        // the run's tool set could not be made; decoding never answers it
  UnknownTool,                // not offered, or none of the seventeen tools
  ToolArgumentsInvalid,       // shape or form: type, member, empty, blank, NUL, pattern, repeat
  ToolArgumentLimitExceeded,  // a count, byte length or number outside the tool's bounds
  ToolBlockKindUnsupported,   // a draft operation asks for a kind drafts cannot create
};
// "TOOL_REGISTRY_INVALID", "UNKNOWN_TOOL", "TOOL_ARGUMENTS_INVALID",
// "TOOL_ARGUMENT_LIMIT_EXCEEDED", "TOOL_BLOCK_KIND_UNSUPPORTED".
std::string_view tool_call_error_code(DocumentAgentToolCallError error);

template <class T>
using ToolCallResult = std::expected<T, DocumentAgentToolCallError>;
using ToolCheck = std::expected<void, DocumentAgentToolCallError>;

// The seventeen tools in the order of the variants of `DocumentAgentToolArguments`.
inline constexpr std::size_t kDocumentAgentToolCount = 17;
std::span<const std::string_view> document_agent_tool_names();
std::optional<std::size_t> document_agent_tool_index(std::string_view name);
// "submit_answer", "submit_proposal" and "finish_without_changes", byte for byte.
bool is_terminal_tool_name(std::string_view name);

// Enumerations, written as their names.
enum class DocumentAgentPlanStepStatus : std::uint8_t { Pending, InProgress, Completed };
enum class DocumentAgentFinishStatus : std::uint8_t { NoChangesNeeded, InsufficientContext };
enum class DocumentQaRelevance : std::uint8_t { Relevant, NoMatch };
enum class DocumentQaUnitStatus : std::uint8_t { Relevant, NoMatch };
std::string_view plan_step_status_name(DocumentAgentPlanStepStatus status);
std::string_view finish_status_name(DocumentAgentFinishStatus status);
std::string_view qa_relevance_name(DocumentQaRelevance relevance);
std::string_view qa_unit_status_name(DocumentQaUnitStatus status);

// One step of the user-visible plan; "update_plan" sends the same form.
struct DocumentAgentPlanStep {
  std::string step;
  DocumentAgentPlanStepStatus status = DocumentAgentPlanStepStatus::Pending;
  friend bool operator==(const DocumentAgentPlanStep&, const DocumentAgentPlanStep&) = default;
};
using PlanStepArguments = DocumentAgentPlanStep;

// One fragment locator of "read_resource_fragments".
struct ResourceFragmentArguments {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::string expected_fragment_hash;
  friend bool operator==(const ResourceFragmentArguments&,
                         const ResourceFragmentArguments&) = default;
};

// A range of a fragment's text in bytes of its UTF-8 form.
struct DocumentQaEvidenceRange {
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  friend bool operator==(const DocumentQaEvidenceRange&, const DocumentQaEvidenceRange&) = default;
};

// The map result of one fragment (document-qa-v1).
struct DocumentQaFragmentMap {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::string expected_fragment_hash;
  DocumentQaRelevance relevance = DocumentQaRelevance::NoMatch;
  std::vector<std::string> claims;
  std::vector<std::string> entities;
  std::vector<std::string> stances;
  std::vector<std::string> classification_signals;
  std::vector<std::string> counter_evidence;
  std::vector<std::string> exclusions;
  std::vector<DocumentQaEvidenceRange> evidence;
  friend bool operator==(const DocumentQaFragmentMap&, const DocumentQaFragmentMap&) = default;
};

// The finalization of one unit over its fragment digests.
struct DocumentQaUnitFinalize {
  std::string resource_id;
  std::string unit_id;
  DocumentQaUnitStatus status = DocumentQaUnitStatus::NoMatch;
  std::string summary;
  std::vector<std::string> fragment_digest_ids;  // lowercase once decoded
  friend bool operator==(const DocumentQaUnitFinalize&, const DocumentQaUnitFinalize&) = default;
};

// The full answer citation: a byte range of one frozen fragment.
struct DocumentAgentAnswerCitation {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::string expected_fragment_hash;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  friend bool operator==(const DocumentAgentAnswerCitation&,
                         const DocumentAgentAnswerCitation&) = default;
};
// An answer citation as "submit_answer" sends it: the full form, or the coverage-phase form
// naming an accepted fragment digest (its id lowercase once decoded).
using AnswerCitation = std::variant<DocumentAgentAnswerCitation, CoverageDigestCitation>;

// The checked values, one per tool; limits with their defaults applied, free texts trimmed,
// lists in the model's order.
struct InspectDocumentArguments {
  std::uint64_t cursor = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const InspectDocumentArguments&,
                         const InspectDocumentArguments&) = default;
};
struct ReadBlocksArguments {
  std::vector<std::string> block_ids;
  friend bool operator==(const ReadBlocksArguments&, const ReadBlocksArguments&) = default;
};
struct SearchDocumentArguments {
  std::uint64_t limit = 0;
  std::string query;
  friend bool operator==(const SearchDocumentArguments&, const SearchDocumentArguments&) = default;
};
struct SearchSourcesArguments {
  std::uint64_t limit = 0;
  std::string query;
  std::vector<std::string> source_file_ids;
  friend bool operator==(const SearchSourcesArguments&, const SearchSourcesArguments&) = default;
};
struct ReadSourceChunksArguments {
  std::vector<std::string> chunk_ids;
  friend bool operator==(const ReadSourceChunksArguments&,
                         const ReadSourceChunksArguments&) = default;
};
struct InspectResourcesArguments {
  std::uint64_t limit = 0;
  std::optional<std::string> cursor;
  friend bool operator==(const InspectResourcesArguments&,
                         const InspectResourcesArguments&) = default;
};
struct InspectResourceArguments {
  std::uint64_t limit = 0;
  std::string resource_id;
  std::optional<std::string> cursor;
  friend bool operator==(const InspectResourceArguments&,
                         const InspectResourceArguments&) = default;
};
struct SearchResourcesArguments {
  std::uint64_t limit = 0;
  std::string query;
  std::vector<std::string> resource_ids;  // empty: every resource
  friend bool operator==(const SearchResourcesArguments&,
                         const SearchResourcesArguments&) = default;
};
struct ReadResourceFragmentsArguments {
  std::vector<ResourceFragmentArguments> fragments;
  friend bool operator==(const ReadResourceFragmentsArguments&,
                         const ReadResourceFragmentsArguments&) = default;
};
struct ReadDraftArguments {
  std::vector<std::string> block_ids;  // empty: the whole draft
  bool include_diff_summary = true;
  friend bool operator==(const ReadDraftArguments&, const ReadDraftArguments&) = default;
};
struct ApplyDraftPatchArguments {
  std::uint64_t draft_revision = 0;
  std::vector<DraftPatchOperation> operations;  // block contents built and validated
  friend bool operator==(const ApplyDraftPatchArguments&,
                         const ApplyDraftPatchArguments&) = default;
};
struct UpdatePlanArguments {
  std::vector<DocumentAgentPlanStep> steps;
  friend bool operator==(const UpdatePlanArguments&, const UpdatePlanArguments&) = default;
};
struct SubmitProposalArguments {
  std::string summary;
  std::vector<std::string> citation_ids;
  friend bool operator==(const SubmitProposalArguments&, const SubmitProposalArguments&) = default;
};
struct SubmitAnswerArguments {
  std::string answer;
  std::vector<AnswerCitation> citations;
  friend bool operator==(const SubmitAnswerArguments&, const SubmitAnswerArguments&) = default;
};
struct SubmitFragmentMapsArguments {
  std::vector<DocumentQaFragmentMap> results;
  friend bool operator==(const SubmitFragmentMapsArguments&,
                         const SubmitFragmentMapsArguments&) = default;
};
struct FinalizeCoverageUnitsArguments {
  std::vector<DocumentQaUnitFinalize> results;
  friend bool operator==(const FinalizeCoverageUnitsArguments&,
                         const FinalizeCoverageUnitsArguments&) = default;
};
struct FinishWithoutChangesArguments {
  std::string reason;
  DocumentAgentFinishStatus status = DocumentAgentFinishStatus::NoChangesNeeded;
  friend bool operator==(const FinishWithoutChangesArguments&,
                         const FinishWithoutChangesArguments&) = default;
};

// One variant per tool, in the order of `document_agent_tool_names`.
using DocumentAgentToolArguments =
    std::variant<InspectDocumentArguments, ReadBlocksArguments, SearchDocumentArguments,
                 SearchSourcesArguments, ReadSourceChunksArguments, InspectResourcesArguments,
                 InspectResourceArguments, SearchResourcesArguments, ReadResourceFragmentsArguments,
                 ReadDraftArguments, ApplyDraftPatchArguments, UpdatePlanArguments,
                 SubmitProposalArguments, SubmitAnswerArguments, SubmitFragmentMapsArguments,
                 FinalizeCoverageUnitsArguments, FinishWithoutChangesArguments>;

// Decodes one call: `name` must equal one of `offered` byte for byte and be one of the seventeen
// tools (UnknownTool); `arguments` must read as the tool's record (ToolArgumentsInvalid); then
// the tool's checks run in their fixed order and the first failure decides. Pure; the inputs are
// only read.
ToolCallResult<DocumentAgentToolArguments> parse_tool_call_arguments(
    std::span<const std::string> offered, std::string_view name, const JsonValue& arguments);

// ---------------------------------------------------------------------------------------------
// The checks, each also used on its own by the tool state and turn checks.

// Blank: the Unicode White_Space characters (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// The trimmed copy of `text`: blank or holding NUL is ToolArgumentsInvalid, longer than
// `max_bytes` once trimmed is `limit_code`.
ToolCallResult<std::string> normalize_tool_text(
    std::string_view text, std::size_t max_bytes,
    DocumentAgentToolCallError limit_code = DocumentAgentToolCallError::ToolArgumentLimitExceeded);
// 1..`max` ids (else LimitExceeded), each non-blank, trimmed, without NUL, at most 160 bytes and
// unlike every earlier one (else Invalid).
ToolCheck validate_id_list(std::span<const std::string> ids, std::size_t max);
// 1..`max` ids (else LimitExceeded), each 1..64 bytes of A-Z a-z 0-9 . _ : - and unlike every
// earlier one (else Invalid).
ToolCheck validate_resource_id_list(std::span<const std::string> ids, std::size_t max);
// Absent passes; else 1..256 bytes, no NUL, trimmed (else Invalid).
ToolCheck validate_optional_cursor(const std::optional<std::string>& cursor);
// 1..4 maps; each at most 2048 bytes of compact JSON and 512 of findings, its locator ids valid
// and distinct, a content hash, a new locator, at most 4 evidence ranges each non-empty, short
// trimmed texts, evidence when relevant.
ToolCheck validate_fragment_maps(const std::vector<DocumentQaFragmentMap>& maps);
// 1..4 units; each at most 2048 bytes of compact JSON, ids valid and distinct, a new unit, a
// short one-line summary, 1..4 distinct digest ids "fd_" + 64 hexadecimal digits. Takes the
// units by reference to lowercase the digest ids in place.
ToolCheck validate_unit_finalizations(std::vector<DocumentQaUnitFinalize>& units);
// 1..8 steps, at most one in progress, each text non-blank, trimmed, without NUL, <= 512 bytes.
bool validate_plan_steps(const std::vector<DocumentAgentPlanStep>& steps);
// Non-blank, trimmed, without NUL, at most 160 bytes.
bool is_valid_tool_identifier(std::string_view text);
// Whether a string anywhere in `value` (not a member name) holds U+0000.
bool json_value_contains_nul(const JsonValue& value);

// The block content of one draft operation's payload: NUL is Invalid, more than 1 MiB of
// Markdown LimitExceeded; text kinds read the Markdown as inline Markdown, codeBlock keeps it as
// code (language from the string property "language"), table parses exactly one table block;
// thematicBreak, image and fileReference are KindUnsupported; the result must validate (Invalid).
ToolCallResult<BlockContent> draft_block_from_operation(BlockKind kind, std::string_view markdown,
                                                        const JsonObject& properties);

// The compact JSON of the records, in declaration order.
std::string write_fragment_map(const DocumentQaFragmentMap& map);
std::string write_unit_finalize(const DocumentQaUnitFinalize& unit);

ORBEL_DECLARE_JSON_CODEC(DocumentAgentPlanStepStatus)
ORBEL_DECLARE_JSON_CODEC(DocumentAgentFinishStatus)
ORBEL_DECLARE_JSON_CODEC(DocumentQaRelevance)
ORBEL_DECLARE_JSON_CODEC(DocumentQaUnitStatus)
ORBEL_DECLARE_JSON_CODEC(DocumentAgentPlanStep)
ORBEL_DECLARE_JSON_CODEC(ResourceFragmentArguments)
ORBEL_DECLARE_JSON_CODEC(DocumentQaEvidenceRange)
ORBEL_DECLARE_JSON_CODEC(DocumentQaFragmentMap)
ORBEL_DECLARE_JSON_CODEC(DocumentQaUnitFinalize)
ORBEL_DECLARE_JSON_CODEC(DocumentAgentAnswerCitation)
// Untagged: the full form first, then the digest form; an element of neither is refused.
ORBEL_DECLARE_JSON_CODEC(AnswerCitation)

}  // namespace orbel::core
