/*
 * Checks the arguments a model sends with a tool call and turns them into typed, normalized ones.
 * parse_tool_call_arguments looks the name up, refuses text that is not UTF-8 and picks a parser.
 * The parser reads the JSON into a Raw struct through a record, then applies the count, size, id
 * and repeat rules before moving the values out. The first failed rule ends the call, so the order
 * of the checks decides which error code is reported. The name table and the dispatch switch share
 * one order and must change together.
 */
#include "orbel/core/wire/tool_arguments.hpp"

#include <array>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "orbel/core/base/text.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/json/canonical_json.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/markdown/markdown.hpp"

namespace orbel::core {

using Error = DocumentAgentToolCallError;

namespace {

// The position of a name is the tool's index: document_agent_tool_index returns it and
// parse_tool_call_arguments switches on it. "inspect_document" is 0 and "finish_without_changes"
// is 16, so inserting a name in the middle shifts the case numbers of all that follow.
constexpr std::array<std::string_view, kDocumentAgentToolCount> kToolNames{
    "inspect_document",        "read_blocks",
    "search_document",         "search_sources",
    "read_source_chunks",      "inspect_resources",
    "inspect_resource",        "search_resources",
    "read_resource_fragments", "read_draft",
    "apply_draft_patch",       "update_plan",
    "submit_proposal",         "submit_answer",
    "submit_fragment_maps",    "finalize_coverage_units",
    "finish_without_changes"};

// These limits count bytes of UTF-8, not characters. A value of exactly the limit passes, since
// the tests refuse only what is larger.
constexpr std::size_t kMaxIdBytes = 160;
constexpr std::size_t kMaxResourceIdBytes = 64;
constexpr std::size_t kMaxCursorBytes = 256;
constexpr std::size_t kMaxDraftMarkdownBytes = 1024 * 1024;
constexpr std::size_t kMaxQueryBytes = 2048;
constexpr std::size_t kMaxAnswerBytes = 64000;
constexpr std::size_t kMaxSummaryBytes = 4000;
constexpr std::size_t kMaxPlanStepBytes = 512;
constexpr std::size_t kMaxMapBytes = 2048;
constexpr std::size_t kMaxFindingsBytes = 512;
constexpr std::size_t kMaxFindingBytes = 320;
constexpr std::size_t kMaxFindingEntries = 8;
constexpr std::size_t kMaxUnitSummaryBytes = 96;
constexpr std::size_t kDigestIdBytes = 67;  // "fd_" + 64 digits

// Wraps the code as std::unexpected so that one `return fail(...)` converts to ToolCheck as well
// as to a ToolCallResult of whatever type the caller returns.
std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
// Compares sizes only, which is enough because trimming can do nothing but remove bytes from the
// ends. An empty text counts as trimmed, so callers test for blank or empty text separately.
bool is_trimmed(std::string_view text) { return trim_white_space(text).size() == text.size(); }

// Resource ids are narrower than the ids is_valid_tool_identifier takes: 1 to 64 bytes of ASCII
// letters, digits, ".", "_", ":" and "-". Spaces and non-ASCII bytes are refused anywhere, so no
// separate trim or NUL test is needed.
bool is_resource_identifier(std::string_view id) {
  if (id.empty() || id.size() > kMaxResourceIdBytes) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// For hashes that must already be lowercase. normalize_digest_id uses is_hex instead because it
// accepts both cases and converts.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "fd_" and 64 hexadecimal digits in either case, lowercased in place: stored digest ids are
// lowercase and compared byte for byte later, so an uppercase one must not get that far.
bool normalize_digest_id(std::string& id) {
  // The exact size, 3 + 64 = 67, means the loop covers indexes 3 to 66, which are exactly the 64
  // digits. On a false return the digits before the bad one may already be lowercased, so the
  // caller should drop the id instead of using it.
  if (id.size() != kDigestIdBytes || !id.starts_with(kFragmentDigestPrefix)) return false;
  for (std::size_t i = kFragmentDigestPrefix.size(); i < id.size(); ++i) {
    if (!is_hex(id[i])) return false;
    if (id[i] >= 'A' && id[i] <= 'F') id[i] = static_cast<char>(id[i] - 'A' + 'a');
  }
  return true;
}

// Every string (values and member names) must be UTF-8; JSON text cannot carry anything else,
// so a value tree that does was not made from the model's JSON and is refused. Iterative, so a
// deeply nested value cannot exhaust the stack.
template <class Visit>
bool all_strings(const JsonValue& root, Visit&& visit, bool member_names) {
  // The stack holds pointers into the tree under `root`, so `visit` must not change the tree. The
  // walk stops at the first string the visitor turns down; a tree without strings passes.
  std::vector<const JsonValue*> stack{&root};
  while (!stack.empty()) {
    const JsonValue* value = stack.back();
    stack.pop_back();
    if (const auto* text = value->if_string()) {
      if (!visit(*text)) return false;
    } else if (const auto* array = value->if_array()) {
      // Pushed from the back so that elements are popped, and visited, in their written order.
      for (auto it = array->rbegin(); it != array->rend(); ++it) stack.push_back(&*it);
    } else if (const auto* object = value->if_object()) {
      const auto& members = object->members();
      for (auto it = members.rbegin(); it != members.rend(); ++it) {
        // Names are tested while the members are pushed, so an object's names are all seen before
        // any of its values. With `member_names` false the names are skipped and just string
        // values count.
        if (member_names && !visit(it->key)) return false;
        stack.push_back(&it->value);
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Enumerations: the name string, or an object whose only member is the name with null.

const JsonEnum<DocumentAgentPlanStepStatus>& plan_status_enum() {
  // Names match enumerators by position: read_exact_enum casts the index of a name straight to the
  // enumeration. Reordering the names without the enumerators would swap meanings, not cause a
  // read error.
  static const JsonEnum<DocumentAgentPlanStepStatus> e({"pending", "in_progress", "completed"});
  return e;
}
const JsonEnum<DocumentAgentFinishStatus>& finish_status_enum() {
  static const JsonEnum<DocumentAgentFinishStatus> e({"no_changes_needed", "insufficient_context"});
  return e;
}
const JsonEnum<DocumentQaRelevance>& relevance_enum() {
  static const JsonEnum<DocumentQaRelevance> e({"relevant", "no_match"});
  return e;
}
const JsonEnum<DocumentQaUnitStatus>& unit_status_enum() {
  static const JsonEnum<DocumentQaUnitStatus> e({"relevant", "no_match"});
  return e;
}

// A boolean whose missing value is true ("includeDiffSummary").
struct TrueByDefault {
  bool value = true;
};

}  // namespace

ORBEL_DEFINE_JSON_CODEC(DocumentAgentPlanStepStatus, plan_status_enum)
ORBEL_DEFINE_JSON_CODEC(DocumentAgentFinishStatus, finish_status_enum)
ORBEL_DEFINE_JSON_CODEC(DocumentQaRelevance, relevance_enum)
ORBEL_DEFINE_JSON_CODEC(DocumentQaUnitStatus, unit_status_enum)

template <>
struct JsonCodec<TrueByDefault> {
  // `out` is assigned after the bool has been read, so a failed read leaves the default of true in
  // place.
  static JsonStatus read(JsonIn& in, TrueByDefault& out) {
    auto value = ORBEL_TRY(in.read_bool());
    out.value = value;
    return {};
  }
  static void write(std::string& out, const TrueByDefault& value) {
    out.append(value.value ? "true" : "false");
  }
  static JsonValue to_value(const TrueByDefault& value) { return JsonValue(value.value); }
};

std::string_view plan_step_status_name(DocumentAgentPlanStepStatus status) {
  return plan_status_enum().name_of(status);
}
std::string_view finish_status_name(DocumentAgentFinishStatus status) {
  return finish_status_enum().name_of(status);
}
std::string_view qa_relevance_name(DocumentQaRelevance relevance) {
  return relevance_enum().name_of(relevance);
}
std::string_view qa_unit_status_name(DocumentQaUnitStatus status) {
  return unit_status_enum().name_of(status);
}

// ---------------------------------------------------------------------------------------------
// The shared records.

namespace {

using namespace json;

const JsonRecord<DocumentAgentPlanStep>& plan_step_record() {
  static const JsonRecord<DocumentAgentPlanStep> record{
      "DocumentAgentPlanStep", deny_unknown_fields, required("step", &DocumentAgentPlanStep::step),
      required("status", &DocumentAgentPlanStep::status)};
  return record;
}

// Names one fragment by three ids plus the hash the caller expects it to have. This record checks
// just the shape; id syntax, hash form and repeats are checked in parse_read_resource_fragments.
const JsonRecord<ResourceFragmentArguments>& fragment_locator_record() {
  static const JsonRecord<ResourceFragmentArguments> record{
      "ResourceFragmentArguments",
      deny_unknown_fields,
      required("resourceId", &ResourceFragmentArguments::resource_id),
      required("unitId", &ResourceFragmentArguments::unit_id),
      required("fragmentId", &ResourceFragmentArguments::fragment_id),
      required("expectedFragmentHash", &ResourceFragmentArguments::expected_fragment_hash)};
  return record;
}

const JsonRecord<DocumentQaEvidenceRange>& evidence_record() {
  static const JsonRecord<DocumentQaEvidenceRange> record{
      "DocumentQaEvidenceRange", deny_unknown_fields,
      required("byteStart", &DocumentQaEvidenceRange::byte_start),
      required("byteEnd", &DocumentQaEvidenceRange::byte_end)};
  return record;
}

const JsonRecord<DocumentQaFragmentMap>& fragment_map_record() {
  using M = DocumentQaFragmentMap;
  // The lists are defaulted, so a map without findings can leave them out and they read as empty.
  // Whether empty evidence is acceptable depends on the relevance, and that is decided later in
  // validate_fragment_maps.
  static const JsonRecord<M> record{"DocumentQaFragmentMap",
                                    deny_unknown_fields,
                                    required("resourceId", &M::resource_id),
                                    required("unitId", &M::unit_id),
                                    required("fragmentId", &M::fragment_id),
                                    required("expectedFragmentHash", &M::expected_fragment_hash),
                                    required("relevance", &M::relevance),
                                    defaulted("claims", &M::claims),
                                    defaulted("entities", &M::entities),
                                    defaulted("stances", &M::stances),
                                    defaulted("classificationSignals", &M::classification_signals),
                                    defaulted("counterEvidence", &M::counter_evidence),
                                    defaulted("exclusions", &M::exclusions),
                                    defaulted("evidence", &M::evidence)};
  return record;
}

const JsonRecord<DocumentQaUnitFinalize>& unit_finalize_record() {
  using U = DocumentQaUnitFinalize;
  static const JsonRecord<U> record{"DocumentQaUnitFinalize",
                                    deny_unknown_fields,
                                    required("resourceId", &U::resource_id),
                                    required("unitId", &U::unit_id),
                                    required("status", &U::status),
                                    required("summary", &U::summary),
                                    required("fragmentDigestIds", &U::fragment_digest_ids)};
  return record;
}

const JsonRecord<DocumentAgentAnswerCitation>& answer_citation_record() {
  using C = DocumentAgentAnswerCitation;
  static const JsonRecord<C> record{"DocumentAgentAnswerCitation",
                                    deny_unknown_fields,
                                    required("resourceId", &C::resource_id),
                                    required("unitId", &C::unit_id),
                                    required("fragmentId", &C::fragment_id),
                                    required("expectedFragmentHash", &C::expected_fragment_hash),
                                    required("byteStart", &C::byte_start),
                                    required("byteEnd", &C::byte_end)};
  return record;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(DocumentAgentPlanStep, plan_step_record)
ORBEL_DEFINE_JSON_CODEC(ResourceFragmentArguments, fragment_locator_record)
ORBEL_DEFINE_JSON_CODEC(DocumentQaEvidenceRange, evidence_record)
ORBEL_DEFINE_JSON_CODEC(DocumentQaFragmentMap, fragment_map_record)
ORBEL_DEFINE_JSON_CODEC(DocumentQaUnitFinalize, unit_finalize_record)
ORBEL_DEFINE_JSON_CODEC(DocumentAgentAnswerCitation, answer_citation_record)

JsonStatus JsonCodec<AnswerCitation>::read(JsonIn& in, AnswerCitation& out) {
  // The input is read once into a value so that two shapes can be tried on it in turn. The full
  // citation goes first and wins if both would match.
  JsonValue value;
  ORBEL_TRY(in.read_value(value));
  if (auto full = read_json_value<DocumentAgentAnswerCitation>(value)) {
    out = std::move(*full);
    return {};
  }
  if (auto digest = read_json_value<CoverageDigestCitation>(value)) {
    out = std::move(*digest);
    return {};
  }
  // The errors of the two attempts are dropped, since neither one alone explains why the citation
  // as a whole was refused.
  return std::unexpected(
      in.custom("data did not match any variant of untagged enum DocumentAgentAnswerCitation"));
}
void JsonCodec<AnswerCitation>::write(std::string& out, const AnswerCitation& value) {
  // Writes the held citation with no tag around it. Nothing in the text names the shape, so read
  // has to find it again from the members.
  std::visit([&out](const auto& citation) { write_json(out, citation); }, value);
}
JsonValue JsonCodec<AnswerCitation>::to_value(const AnswerCitation& value) {
  return std::visit([](const auto& citation) { return to_json_value(citation); }, value);
}

// validate_fragment_maps measures the length of this text, so the map limit covers member names,
// punctuation and escapes as well as the findings.
std::string write_fragment_map(const DocumentQaFragmentMap& map) { return to_json_string(map); }
std::string write_unit_finalize(const DocumentQaUnitFinalize& unit) { return to_json_string(unit); }

// ---------------------------------------------------------------------------------------------
// The records of the calls as the model sends them, before any check.

namespace {

using namespace json;

// The Raw structs mirror what was sent and apply no limits. `limit` is optional so that a missing
// one stays distinct from 0: check_limit replaces the first with a default and refuses the second.
struct RawInspectDocument {
  std::uint64_t cursor = 0;
  std::optional<std::uint64_t> limit;
};
struct RawReadBlocks {
  std::vector<std::string> block_ids;
};
struct RawSearchDocument {
  std::string query;
  std::optional<std::uint64_t> limit;
};
struct RawSearchSources {
  std::string query;
  std::vector<std::string> source_file_ids;
  std::optional<std::uint64_t> limit;
};
struct RawReadSourceChunks {
  std::vector<std::string> chunk_ids;
};
struct RawReadDraft {
  std::vector<std::string> block_ids;
  // The wrapper makes a missing member mean true; a plain bool set to its zero value would mean
  // false.
  TrueByDefault include_diff_summary;
};
struct RawReplaceBlock {
  std::string block_id;
  std::string expected_hash;
  // A placeholder: the record requires "kind", so a successful read replaces it.
  BlockKind kind = BlockKind::Paragraph;
  std::string markdown;
  JsonObject properties;
};
struct RawInsertBlock {
  std::string after_block_id;
  std::string expected_after_hash;
  BlockKind kind = BlockKind::Paragraph;
  std::string markdown;
  JsonObject properties;
};
using RawDraftOperation = std::variant<RawReplaceBlock, RawInsertBlock>;
struct RawApplyDraftPatch {
  std::uint64_t draft_revision = 0;
  std::vector<RawDraftOperation> operations;
};
struct RawUpdatePlan {
  std::vector<DocumentAgentPlanStep> steps;
};
struct RawSubmitProposal {
  std::string summary;
  std::vector<std::string> citation_ids;
};
struct RawFinishWithoutChanges {
  std::string reason;
  // Also a placeholder, because "status" is required; a call that leaves it out is refused and
  // does not end up with this value.
  DocumentAgentFinishStatus status = DocumentAgentFinishStatus::NoChangesNeeded;
};
struct RawInspectResources {
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> limit;
};
struct RawInspectResource {
  std::string resource_id;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> limit;
};
struct RawSearchResources {
  std::string query;
  std::vector<std::string> resource_ids;
  std::optional<std::uint64_t> limit;
};
struct RawReadResourceFragments {
  std::vector<ResourceFragmentArguments> fragments;
};
struct RawSubmitAnswer {
  std::string answer;
  std::vector<AnswerCitation> citations;
};
struct RawSubmitFragmentMaps {
  std::vector<DocumentQaFragmentMap> results;
};
struct RawFinalizeCoverageUnits {
  std::vector<DocumentQaUnitFinalize> results;
};

const JsonRecord<RawReplaceBlock>& replace_block_record() {
  using R = RawReplaceBlock;
  static const JsonRecord<R> record{
      "ReplaceBlock",
      deny_unknown_fields,
      expecting("struct variant DraftOperationArguments::ReplaceBlock"),
      required("blockId", &R::block_id),
      required("expectedHash", &R::expected_hash),
      required("kind", &R::kind),
      required("markdown", &R::markdown),
      defaulted("properties", &R::properties)};
  return record;
}
const JsonRecord<RawInsertBlock>& insert_block_record() {
  using R = RawInsertBlock;
  static const JsonRecord<R> record{
      "InsertBlock",
      deny_unknown_fields,
      expecting("struct variant DraftOperationArguments::InsertBlock"),
      required("afterBlockId", &R::after_block_id),
      required("expectedAfterHash", &R::expected_after_hash),
      required("kind", &R::kind),
      required("markdown", &R::markdown),
      defaulted("properties", &R::properties)};
  return record;
}
// The "operation" member picks the record. The cases follow the order of RawDraftOperation's
// alternatives, replace first and insert second, and have to be kept in step with it.
const JsonTaggedUnion<RawDraftOperation>& draft_operation_union() {
  static const JsonTaggedUnion<RawDraftOperation> tagged{
      "operation", "internally tagged enum DraftOperationArguments",
      tag_case("replace_block", replace_block_record()),
      tag_case("insert_block", insert_block_record())};
  return tagged;
}

}  // namespace

// Stands outside the unnamed namespaces because a specialization must be declared in a namespace
// that encloses its template. It also comes before apply_draft_patch_record, whose operations need
// it: a specialization has to be declared before the first use that would instantiate the general
// template.
template <>
struct JsonCodec<RawDraftOperation> : JsonTaggedCodec<RawDraftOperation, &draft_operation_union> {};

namespace {

using namespace json;

// The record of each tool, in tool order.
const JsonRecord<RawInspectDocument>& inspect_document_record() {
  using R = RawInspectDocument;
  static const JsonRecord<R> record{"InspectDocumentArguments", deny_unknown_fields,
                                    defaulted("cursor", &R::cursor), optional("limit", &R::limit)};
  return record;
}
const JsonRecord<RawReadBlocks>& read_blocks_record() {
  static const JsonRecord<RawReadBlocks> record{"ReadBlocksArguments", deny_unknown_fields,
                                                required("blockIds", &RawReadBlocks::block_ids)};
  return record;
}
const JsonRecord<RawSearchDocument>& search_document_record() {
  using R = RawSearchDocument;
  static const JsonRecord<R> record{"SearchDocumentArguments", deny_unknown_fields,
                                    required("query", &R::query), optional("limit", &R::limit)};
  return record;
}
const JsonRecord<RawSearchSources>& search_sources_record() {
  using R = RawSearchSources;
  static const JsonRecord<R> record{
      "SearchSourcesArguments", deny_unknown_fields, required("query", &R::query),
      required("sourceFileIds", &R::source_file_ids), optional("limit", &R::limit)};
  return record;
}
const JsonRecord<RawReadSourceChunks>& read_source_chunks_record() {
  static const JsonRecord<RawReadSourceChunks> record{
      "ReadSourceChunksArguments", deny_unknown_fields,
      required("chunkIds", &RawReadSourceChunks::chunk_ids)};
  return record;
}
const JsonRecord<RawInspectResources>& inspect_resources_record() {
  using R = RawInspectResources;
  static const JsonRecord<R> record{"InspectResourcesArguments", deny_unknown_fields,
                                    optional("cursor", &R::cursor), optional("limit", &R::limit)};
  return record;
}
const JsonRecord<RawInspectResource>& inspect_resource_record() {
  using R = RawInspectResource;
  static const JsonRecord<R> record{"InspectResourceArguments", deny_unknown_fields,
                                    required("resourceId", &R::resource_id),
                                    optional("cursor", &R::cursor), optional("limit", &R::limit)};
  return record;
}
const JsonRecord<RawSearchResources>& search_resources_record() {
  using R = RawSearchResources;
  // "resourceIds" may be left out here, while search_sources requires its "sourceFileIds".
  // parse_search_resources accordingly lets an empty list through.
  static const JsonRecord<R> record{
      "SearchResourcesArguments", deny_unknown_fields, required("query", &R::query),
      defaulted("resourceIds", &R::resource_ids), optional("limit", &R::limit)};
  return record;
}
const JsonRecord<RawReadResourceFragments>& read_resource_fragments_record() {
  static const JsonRecord<RawReadResourceFragments> record{
      "ReadResourceFragmentsArguments", deny_unknown_fields,
      required("fragments", &RawReadResourceFragments::fragments)};
  return record;
}
const JsonRecord<RawReadDraft>& read_draft_record() {
  using R = RawReadDraft;
  static const JsonRecord<R> record{"ReadDraftArguments", deny_unknown_fields,
                                    defaulted("blockIds", &R::block_ids),
                                    defaulted("includeDiffSummary", &R::include_diff_summary)};
  return record;
}
const JsonRecord<RawApplyDraftPatch>& apply_draft_patch_record() {
  using R = RawApplyDraftPatch;
  static const JsonRecord<R> record{"ApplyDraftPatchArguments", deny_unknown_fields,
                                    required("draftRevision", &R::draft_revision),
                                    required("operations", &R::operations)};
  return record;
}
const JsonRecord<RawUpdatePlan>& update_plan_record() {
  static const JsonRecord<RawUpdatePlan> record{"UpdatePlanArguments", deny_unknown_fields,
                                                required("steps", &RawUpdatePlan::steps)};
  return record;
}
const JsonRecord<RawSubmitProposal>& submit_proposal_record() {
  using R = RawSubmitProposal;
  static const JsonRecord<R> record{"SubmitProposalArguments", deny_unknown_fields,
                                    required("summary", &R::summary),
                                    defaulted("citationIds", &R::citation_ids)};
  return record;
}
const JsonRecord<RawSubmitAnswer>& submit_answer_record() {
  using R = RawSubmitAnswer;
  static const JsonRecord<R> record{"SubmitAnswerArguments", deny_unknown_fields,
                                    required("answer", &R::answer),
                                    defaulted("citations", &R::citations)};
  return record;
}
const JsonRecord<RawSubmitFragmentMaps>& submit_fragment_maps_record() {
  static const JsonRecord<RawSubmitFragmentMaps> record{
      "SubmitFragmentMapsArguments", deny_unknown_fields,
      required("results", &RawSubmitFragmentMaps::results)};
  return record;
}
const JsonRecord<RawFinalizeCoverageUnits>& finalize_coverage_units_record() {
  static const JsonRecord<RawFinalizeCoverageUnits> record{
      "FinalizeCoverageUnitsArguments", deny_unknown_fields,
      required("results", &RawFinalizeCoverageUnits::results)};
  return record;
}
const JsonRecord<RawFinishWithoutChanges>& finish_without_changes_record() {
  using R = RawFinishWithoutChanges;
  static const JsonRecord<R> record{"FinishWithoutChangesArguments", deny_unknown_fields,
                                    required("reason", &R::reason), required("status", &R::status)};
  return record;
}

// Reads the arguments into a tool's record. In the array form every member up to the last one
// without a default needs its element (null for an optional member left unsaid).
template <class R>
ToolCallResult<R> read_record(const JsonRecord<R>& record, const JsonValue& arguments) {
  // An array carries no names, so its elements are matched by position. For
  // InspectDocumentArguments, "cursor" is defaulted and "limit" is optional: `needed` becomes 2,
  // so [5] is refused while [5, null] passes this test. For ReadDraftArguments both members are
  // defaulted, `needed` stays 0 and [] passes.
  if (const auto* array = arguments.if_array()) {
    std::size_t needed = 0;
    for (std::size_t i = 0; i < record.size(); ++i) {
      // Overwrites instead of counting, so a defaulted member that stands before a required or
      // optional one still needs its element.
      if (record.field(i).kind() != JsonFieldKind::Defaulted) needed = i + 1;
    }
    if (array->size() < needed) return fail(Error::ToolArgumentsInvalid);
  }
  R out{};
  JsonIn in(arguments);
  // The reader's own message is dropped here; the caller learns only that the arguments do not fit
  // the record.
  if (!record.read(in, out)) return fail(Error::ToolArgumentsInvalid);
  return out;
}

// Both ends are inclusive. With max 20 and fallback 8, a missing limit gives 8 and 20 stays 20,
// while 0 and 21 are refused, not clamped. `out` is written before the test, so it holds a usable
// limit only on success.
ToolCheck check_limit(const std::optional<std::uint64_t>& given, std::uint64_t max,
                      std::uint64_t fallback, std::uint64_t& out) {
  out = given.value_or(fallback);
  if (out < 1 || out > max) return fail(Error::ToolArgumentLimitExceeded);
  return {};
}

// Locator ids: each a resource identifier, the three pairwise different.
ToolCheck check_locator_ids(const std::string& resource_id, const std::string& unit_id,
                            const std::string& fragment_id) {
  // With three ids and a maximum of 3 the count test in validate_resource_id_list cannot fail.
  // What remains is a malformed id or a repeat, so a resource id reused as the unit id is refused.
  const std::array<std::string, 3> ids{resource_id, unit_id, fragment_id};
  if (!validate_resource_id_list(ids, 3)) return fail(Error::ToolArgumentsInvalid);
  return {};
}

// Wants exactly 64 lowercase hexadecimal digits and converts nothing: a hash with one uppercase
// letter is refused, unlike a digest id, which is lowercased.
ToolCheck check_draft_hash(std::string_view hash) {
  if (hash.size() != 64) return fail(Error::ToolArgumentsInvalid);
  for (char c : hash) {
    if (!is_lower_hex(c)) return fail(Error::ToolArgumentsInvalid);
  }
  return {};
}

// `block_id` and `expected_hash` refer to strings inside `raw`, passed separately because the two
// Raw types name them differently. They are moved into the result as the last step, so `raw` must
// not be used again after success.
template <class Raw>
ToolCallResult<DraftPatchOperation> convert_operation(Raw& raw, std::string& block_id,
                                                      std::string& expected_hash) {
  const std::array<std::string, 1> ids{block_id};
  if (auto ok = validate_id_list(ids, 1); !ok) return fail(Error::ToolArgumentsInvalid);
  ORBEL_TRY(check_draft_hash(expected_hash));
  // Errors pass through with their own code, so an unsupported block kind or oversized markdown
  // stays distinct from malformed arguments.
  auto content = ORBEL_TRY(draft_block_from_operation(raw.kind, raw.markdown, raw.properties));
  if constexpr (std::is_same_v<Raw, RawReplaceBlock>) {
    return DraftPatchOperation(
        DraftReplace{std::move(block_id), std::move(expected_hash), std::move(content)});
  } else {
    return DraftPatchOperation(
        DraftInsert{std::move(block_id), std::move(expected_hash), std::move(content)});
  }
}

using Parsed = ToolCallResult<DocumentAgentToolArguments>;

Parsed parse_inspect_document(const JsonValue& arguments) {
  auto raw = ORBEL_TRY(read_record(inspect_document_record(), arguments));
  InspectDocumentArguments out;
  ORBEL_TRY(check_limit(raw.limit, 16, 16, out.limit));
  // The cursor is a plain number here, not a string as in the resource tools. 1,000,000 is
  // accepted and 1,000,001 is refused.
  if (raw.cursor > 1'000'000) return fail(Error::ToolArgumentLimitExceeded);
  out.cursor = raw.cursor;
  return out;
}

Parsed parse_search_document(const JsonValue& arguments) {
  auto raw = ORBEL_TRY(read_record(search_document_record(), arguments));
  SearchDocumentArguments out;
  auto query = ORBEL_TRY(normalize_tool_text(raw.query, kMaxQueryBytes));
  out.query = std::move(query);
  ORBEL_TRY(check_limit(raw.limit, 20, 8, out.limit));
  return out;
}

Parsed parse_search_sources(const JsonValue& arguments) {
  auto raw = ORBEL_TRY(read_record(search_sources_record(), arguments));
  SearchSourcesArguments out;
  // Comes before the query check, so a call with 17 source ids and a blank query reports the
  // exceeded limit. An empty id list is refused here too.
  ORBEL_TRY(validate_id_list(raw.source_file_ids, 16));
  auto query = ORBEL_TRY(normalize_tool_text(raw.query, kMaxQueryBytes));
  out.query = std::move(query);
  ORBEL_TRY(check_limit(raw.limit, 20, 8, out.limit));
  out.source_file_ids = std::move(raw.source_file_ids);
  return out;
}

Parsed parse_inspect_resources(const JsonValue& arguments) {
  auto raw = ORBEL_TRY(read_record(inspect_resources_record(), arguments));
  InspectResourcesArguments out;
  ORBEL_TRY(validate_optional_cursor(raw.cursor));
  // 16 is both the maximum and the fallback, so leaving the limit out asks for the largest page.
  ORBEL_TRY(check_limit(raw.limit, 16, 16, out.limit));
  out.cursor = std::move(raw.cursor);
  return out;
}

Parsed parse_inspect_resource(const JsonValue& arguments) {
  auto raw = ORBEL_TRY(read_record(inspect_resource_record(), arguments));
  InspectResourceArguments out;
  // The id is copied into an array of one so that the list validator can be used on it; the
  // original is still intact for the move below.
  const std::array<std::string, 1> ids{raw.resource_id};
  ORBEL_TRY(validate_resource_id_list(ids, 1));
  ORBEL_TRY(validate_optional_cursor(raw.cursor));
  ORBEL_TRY(check_limit(raw.limit, 16, 16, out.limit));
  out.resource_id = std::move(raw.resource_id);
  out.cursor = std::move(raw.cursor);
  return out;
}

Parsed parse_search_resources(const JsonValue& arguments) {
  auto raw = ORBEL_TRY(read_record(search_resources_record(), arguments));
  SearchResourcesArguments out;
  // An empty list is allowed for this tool, but validate_resource_id_list refuses one, so the call
  // is skipped instead of passing the list on.
  if (!raw.resource_ids.empty()) {
    ORBEL_TRY(validate_resource_id_list(raw.resource_ids, 16));
  }
  auto query = ORBEL_TRY(normalize_tool_text(raw.query, kMaxQueryBytes));
  out.query = std::move(query);
  ORBEL_TRY(check_limit(raw.limit, 20, 8, out.limit));
  out.resource_ids = std::move(raw.resource_ids);
  return out;
}

Parsed parse_read_resource_fragments(const JsonValue& arguments) {
  auto raw = ORBEL_TRY(read_record(read_resource_fragments_record(), arguments));
  if (raw.fragments.empty() || raw.fragments.size() > 16) {
    return fail(Error::ToolArgumentLimitExceeded);
  }
  // The keys are views into `raw.fragments`, so that vector must not be changed while `seen` is in
  // use. It is moved out after the last lookup. Fragments count as repeats when their three ids
  // agree, even if their expected hashes differ.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  for (const auto& fragment : raw.fragments) {
    ORBEL_TRY(check_locator_ids(fragment.resource_id, fragment.unit_id, fragment.fragment_id));
    if (!is_content_hash(fragment.expected_fragment_hash)) return fail(Error::ToolArgumentsInvalid);
    if (!seen.emplace(fragment.resource_id, fragment.unit_id, fragment.fragment_id).second) {
      return fail(Error::ToolArgumentsInvalid);
    }
  }
  return ReadResourceFragmentsArguments{std::move(raw.fragments)};
}

Parsed parse_read_draft(const JsonValue& arguments) {
  auto raw = ORBEL_TRY(read_record(read_draft_record(), arguments));
  // No block ids is a valid request, and validate_id_list would refuse it as an empty list.
  if (!raw.block_ids.empty()) {
    ORBEL_TRY(validate_id_list(raw.block_ids, 16));
  }
  return ReadDraftArguments{std::move(raw.block_ids), raw.include_diff_summary.value};
}

Parsed parse_apply_draft_patch(const JsonValue& arguments) {
  auto raw = ORBEL_TRY(read_record(apply_draft_patch_record(), arguments));
  if (raw.operations.empty() || raw.operations.size() > kMaxDraftPatchOperations) {
    return fail(Error::ToolArgumentLimitExceeded);
  }
  // Inserts are counted before any operation is converted, so a patch with two of them is refused
  // without parsing its markdown. The code is then the limit code, whatever else may be wrong with
  // the operations.
  std::size_t inserts = 0;
  for (const auto& operation : raw.operations) {
    if (std::holds_alternative<RawInsertBlock>(operation)) ++inserts;
  }
  if (inserts > 1) return fail(Error::ToolArgumentLimitExceeded);
  ApplyDraftPatchArguments out;
  out.draft_revision = raw.draft_revision;
  out.operations.reserve(raw.operations.size());
  for (auto& operation : raw.operations) {
    // The first operation that fails ends the whole call. The ones already converted are discarded
    // with `out`, so a patch is returned complete or not at all.
    auto converted = ORBEL_TRY(std::visit(
        [](auto& op) -> ToolCallResult<DraftPatchOperation> {
          if constexpr (std::is_same_v<std::decay_t<decltype(op)>, RawReplaceBlock>) {
            return convert_operation(op, op.block_id, op.expected_hash);
          } else {
            return convert_operation(op, op.after_block_id, op.expected_after_hash);
          }
        },
        operation));
    out.operations.push_back(std::move(converted));
  }
  return out;
}

Parsed parse_update_plan(const JsonValue& arguments) {
  auto raw = ORBEL_TRY(read_record(update_plan_record(), arguments));
  if (raw.steps.empty() || raw.steps.size() > 8) return fail(Error::ToolArgumentLimitExceeded);
  // At most one step may be in progress; none is fine as well. This is tested before the step
  // texts, so two such steps report the limit code even when a text is blank.
  std::size_t in_progress = 0;
  for (const auto& step : raw.steps) {
    if (step.status == DocumentAgentPlanStepStatus::InProgress) ++in_progress;
  }
  if (in_progress > 1) return fail(Error::ToolArgumentLimitExceeded);
  UpdatePlanArguments out;
  for (auto& step : raw.steps) {
    // The stored step is the trimmed text, which is the form validate_plan_steps demands.
    auto text = ORBEL_TRY(normalize_tool_text(step.step, kMaxPlanStepBytes));
    out.steps.push_back({std::move(text), step.status});
  }
  return out;
}

Parsed parse_submit_proposal(const JsonValue& arguments) {
  auto raw = ORBEL_TRY(read_record(submit_proposal_record(), arguments));
  if (raw.citation_ids.size() > 32) return fail(Error::ToolArgumentLimitExceeded);
  // A proposal may cite nothing. The test keeps the empty list away from validate_id_list, which
  // would refuse it.
  if (!raw.citation_ids.empty()) {
    ORBEL_TRY(validate_id_list(raw.citation_ids, 32));
  }
  auto summary = ORBEL_TRY(normalize_tool_text(raw.summary, kMaxSummaryBytes));
  return SubmitProposalArguments{std::move(summary), std::move(raw.citation_ids)};
}

Parsed parse_submit_answer(const JsonValue& arguments) {
  auto raw = ORBEL_TRY(read_record(submit_answer_record(), arguments));
  std::vector<AnswerCitation>& citations = raw.citations;
  if (citations.size() > 64) return fail(Error::ToolArgumentLimitExceeded);
  // Keys are compared as tuples: ids may hold ":", so joined texts could collide.
  std::unordered_set<std::string> digest_keys;
  // The views point into strings held by `raw.citations`, so the vector is moved out only after
  // the loop has finished with these keys.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view, std::uint64_t,
                      std::uint64_t>>
      exact_keys;
  for (auto& citation : citations) {
    if (auto* digest = std::get_if<CoverageDigestCitation>(&citation)) {
      // Changes the citation itself, so the answer carries the lowercase id. It has to come before
      // the insert below: otherwise one digest written in two letter cases would count as two
      // citations.
      if (!normalize_digest_id(digest->fragment_digest_id)) {
        return fail(Error::ToolArgumentsInvalid);
      }
      if (!digest_keys.insert(digest->fragment_digest_id).second) {
        return fail(Error::ToolArgumentsInvalid);
      }
      continue;
    }
    const auto& full = std::get<DocumentAgentAnswerCitation>(citation);
    ORBEL_TRY(check_locator_ids(full.resource_id, full.unit_id, full.fragment_id));
    if (!is_content_hash(full.expected_fragment_hash)) return fail(Error::ToolArgumentsInvalid);
    // Refuses empty and reversed ranges: 10 to 10 fails and 10 to 11 passes. Nothing here compares
    // the range with the length of the fragment.
    if (full.byte_start >= full.byte_end) return fail(Error::ToolArgumentsInvalid);
    // The byte range is part of the key, so a fragment may be cited several times with different
    // ranges. The same ids with 0 to 5 and 0 to 9 are two citations; 0 to 5 twice is a repeat. The
    // expected hash is not part of it.
    if (!exact_keys
             .emplace(full.resource_id, full.unit_id, full.fragment_id, full.byte_start,
                      full.byte_end)
             .second) {
      return fail(Error::ToolArgumentsInvalid);
    }
  }
  auto answer = ORBEL_TRY(normalize_tool_text(raw.answer, kMaxAnswerBytes));
  return SubmitAnswerArguments{std::move(answer), std::move(raw.citations)};
}

Parsed parse_submit_fragment_maps(const JsonValue& arguments) {
  auto raw = ORBEL_TRY(read_record(submit_fragment_maps_record(), arguments));
  // The rules live in a separate function so that they can also be applied to maps that were not
  // read from a call.
  ORBEL_TRY(validate_fragment_maps(raw.results));
  return SubmitFragmentMapsArguments{std::move(raw.results)};
}

Parsed parse_finalize_coverage_units(const JsonValue& arguments) {
  auto raw = ORBEL_TRY(read_record(finalize_coverage_units_record(), arguments));
  // May change `raw.results`, as the digest ids are lowercased in place, so the move has to come
  // after it.
  ORBEL_TRY(validate_unit_finalizations(raw.results));
  return FinalizeCoverageUnitsArguments{std::move(raw.results)};
}

Parsed parse_finish_without_changes(const JsonValue& arguments) {
  auto raw = ORBEL_TRY(read_record(finish_without_changes_record(), arguments));
  auto reason = ORBEL_TRY(normalize_tool_text(raw.reason, kMaxSummaryBytes));
  return FinishWithoutChangesArguments{std::move(reason), raw.status};
}

// Shared by the two tools whose one argument is a list of 1 to 16 ids. `member` tells where the
// list sits in the Raw struct, and Out must be constructible from that one vector. `(raw).*member`
// has to be a non-const lvalue for the move to take effect.
template <class Raw, class Out>
Parsed parse_id_list_tool(const JsonRecord<Raw>& record, std::vector<std::string> Raw::*member,
                          const JsonValue& arguments) {
  auto raw = ORBEL_TRY(read_record(record, arguments));
  ORBEL_TRY(validate_id_list((raw).*member, 16));
  return Out{std::move((raw).*member)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string_view tool_call_error_code(DocumentAgentToolCallError error) {
  switch (error) {
    case Error::ToolRegistryInvalid:
      return "TOOL_REGISTRY_INVALID";
    case Error::UnknownTool:
      return "UNKNOWN_TOOL";
    case Error::ToolArgumentsInvalid:
      return "TOOL_ARGUMENTS_INVALID";
    case Error::ToolArgumentLimitExceeded:
      return "TOOL_ARGUMENT_LIMIT_EXCEEDED";
    case Error::ToolBlockKindUnsupported:
      return "TOOL_BLOCK_KIND_UNSUPPORTED";
  }
  // Reached only by a value that is none of the enumerators, which a cast can produce. The switch
  // has no default label, so compilers that warn about unhandled enumerators can point out a new
  // one.
  return "TOOL_ARGUMENTS_INVALID";
}

// The span refers to a constexpr table with static storage, so it stays valid for the life of the
// program.
std::span<const std::string_view> document_agent_tool_names() { return kToolNames; }

std::optional<std::size_t> document_agent_tool_index(std::string_view name) {
  for (std::size_t i = 0; i < kToolNames.size(); ++i) {
    if (kToolNames[i] == name) return i;
  }
  return std::nullopt;
}

// Terminal here means these three names. Other tools that submit something, "submit_fragment_maps"
// and "finalize_coverage_units", are not among them. The names are spelled out again, so renaming
// one in kToolNames has to be repeated here.
bool is_terminal_tool_name(std::string_view name) {
  return name == "submit_answer" || name == "submit_proposal" || name == "finish_without_changes";
}

// `offered` is the set of tools allowed for this call. A name from kToolNames that was not offered
// gets the same UnknownTool as a name that does not exist, and its arguments are not looked at.
ToolCallResult<DocumentAgentToolArguments> parse_tool_call_arguments(
    std::span<const std::string> offered, std::string_view name, const JsonValue& arguments) {
  bool is_offered = false;
  for (const auto& candidate : offered) is_offered = is_offered || candidate == name;
  auto index = document_agent_tool_index(name);
  if (!is_offered || !index) return fail(Error::UnknownTool);
  // Runs ahead of every parser, over member names as well as values, so the parsers and their byte
  // limits work on valid UTF-8.
  if (!all_strings(
          arguments, [](std::string_view text) { return is_valid_utf8(text); }, true)) {
    return fail(Error::ToolArgumentsInvalid);
  }
  // The case numbers are positions in kToolNames: "submit_answer" is at 13 and so reaches
  // parse_submit_answer. The default stands for 16, the last name. A tool appended to the table
  // without a case of its own would be parsed as finish_without_changes.
  switch (*index) {
    case 0:
      return parse_inspect_document(arguments);
    case 1:
      return parse_id_list_tool<RawReadBlocks, ReadBlocksArguments>(
          read_blocks_record(), &RawReadBlocks::block_ids, arguments);
    case 2:
      return parse_search_document(arguments);
    case 3:
      return parse_search_sources(arguments);
    case 4:
      return parse_id_list_tool<RawReadSourceChunks, ReadSourceChunksArguments>(
          read_source_chunks_record(), &RawReadSourceChunks::chunk_ids, arguments);
    case 5:
      return parse_inspect_resources(arguments);
    case 6:
      return parse_inspect_resource(arguments);
    case 7:
      return parse_search_resources(arguments);
    case 8:
      return parse_read_resource_fragments(arguments);
    case 9:
      return parse_read_draft(arguments);
    case 10:
      return parse_apply_draft_patch(arguments);
    case 11:
      return parse_update_plan(arguments);
    case 12:
      return parse_submit_proposal(arguments);
    case 13:
      return parse_submit_answer(arguments);
    case 14:
      return parse_submit_fragment_maps(arguments);
    case 15:
      return parse_finalize_coverage_units(arguments);
    default:
      return parse_finish_without_changes(arguments);
  }
}

// ---------------------------------------------------------------------------------------------

ToolCallResult<std::string> normalize_tool_text(std::string_view text, std::size_t max_bytes,
                                                DocumentAgentToolCallError limit_code) {
  // Trimming comes first, so surrounding white space does not count toward the limit: with
  // max_bytes 5, "  hello  " is 9 bytes long but passes as "hello". Text of nothing but white
  // space becomes empty and is invalid. `limit_code` replaces just the code for excess length.
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || has_nul(trimmed)) return fail(Error::ToolArgumentsInvalid);
  if (trimmed.size() > max_bytes) return fail(limit_code);
  return std::string(trimmed);
}

// Two codes come out of this: a wrong number of ids, zero included, is a limit error, while a
// malformed or repeated id is an invalid argument. Ids are compared byte for byte, so letter case
// matters.
ToolCheck validate_id_list(std::span<const std::string> ids, std::size_t max) {
  if (ids.empty() || ids.size() > max) return fail(Error::ToolArgumentLimitExceeded);
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids) {
    if (!is_valid_tool_identifier(id) || !seen.insert(id).second) {
      return fail(Error::ToolArgumentsInvalid);
    }
  }
  return {};
}

// Follows the same steps as validate_id_list, but with the narrower resource id syntax. The set
// holds views into `ids`, which is enough because it does not outlive the call.
ToolCheck validate_resource_id_list(std::span<const std::string> ids, std::size_t max) {
  if (ids.empty() || ids.size() > max) return fail(Error::ToolArgumentLimitExceeded);
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids) {
    if (!is_resource_identifier(id) || !seen.insert(id).second) {
      return fail(Error::ToolArgumentsInvalid);
    }
  }
  return {};
}

// No cursor is valid, but an empty one is not. A cursor with outer white space is refused instead
// of trimmed, so the text that gets through is exactly the text that was sent.
ToolCheck validate_optional_cursor(const std::optional<std::string>& cursor) {
  if (!cursor) return {};
  if (cursor->empty() || cursor->size() > kMaxCursorBytes || has_nul(*cursor) ||
      !is_trimmed(*cursor)) {
    return fail(Error::ToolArgumentsInvalid);
  }
  return {};
}

namespace {

void write_string_list(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_json_string(out, list[i]);
  }
  out.push_back(']');
}

// The findings of a map: relevance and the six text lists, compact, in that order.
std::string write_findings(const DocumentQaFragmentMap& map) {
  // validate_fragment_maps holds this text to 512 bytes. The empty frame already takes 127 of
  // them, as "relevant" and "no_match" are equally long, which leaves 385 for entries with their
  // quotes, commas and escapes. One plain ASCII entry of 320 bytes fits; a second one does not.
  std::string out = "{\"relevance\":";
  write_json_string(out, qa_relevance_name(map.relevance));
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"claims", &map.claims},
      {"entities", &map.entities},
      {"stances", &map.stances},
      {"classificationSignals", &map.classification_signals},
      {"counterEvidence", &map.counter_evidence},
      {"exclusions", &map.exclusions}};
  for (const auto& [key, list] : lists) {
    out.push_back(',');
    write_json_string(out, key);
    out.push_back(':');
    write_string_list(out, *list);
  }
  out.push_back('}');
  return out;
}

// The limit is for a single entry; the whole set of findings is held to a tighter total through
// write_findings.
bool is_short_finding(std::string_view text) {
  return !is_blank(text) && is_trimmed(text) && !has_nul(text) && text.size() <= kMaxFindingBytes;
}

// A summary is 1 to 96 bytes on one line, for instance at most 32 characters of three bytes each.
// Control characters are refused inside the text as well, so "a", tab, "b" fails at its second
// character.
bool is_unit_summary(std::string_view text) {
  if (is_blank(text) || !is_trimmed(text) || text.size() > kMaxUnitSummaryBytes) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    // Decodes whole characters because the range 0x80 to 0x9F also occurs as continuation bytes of
    // ordinary UTF-8 text. Testing single bytes would refuse many accented letters.
    auto scalar = decode_utf8_at(text, i);
    if (!scalar) return false;
    char32_t c = scalar->scalar;
    // NUL falls in the first range, which is why this function has no separate has_nul test.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    i += scalar->length;
  }
  return true;
}

}  // namespace

// Takes 1 to 4 maps and stops at the first rule broken. The two size limits are tested ahead of
// ids and hashes, so an oversized map reports the limit code even when its ids are malformed too.
ToolCheck validate_fragment_maps(const std::vector<DocumentQaFragmentMap>& maps) {
  if (maps.empty() || maps.size() > 4) return fail(Error::ToolArgumentLimitExceeded);
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  for (const auto& map : maps) {
    if (write_fragment_map(map).size() > kMaxMapBytes) {
      return fail(Error::ToolArgumentLimitExceeded);
    }
    if (write_findings(map).size() > kMaxFindingsBytes) {
      return fail(Error::ToolArgumentLimitExceeded);
    }
    ORBEL_TRY(check_locator_ids(map.resource_id, map.unit_id, map.fragment_id));
    if (!is_content_hash(map.expected_fragment_hash)) return fail(Error::ToolArgumentsInvalid);
    // Two maps for one fragment are refused whatever their findings say, since the key is the
    // three ids alone.
    if (!seen.emplace(map.resource_id, map.unit_id, map.fragment_id).second) {
      return fail(Error::ToolArgumentsInvalid);
    }
    if (map.evidence.size() > 4) return fail(Error::ToolArgumentsInvalid);
    for (const auto& range : map.evidence) {
      // Each range must hold at least one byte. Ranges are not compared with one another, so
      // overlapping or equal ones pass.
      if (range.byte_start >= range.byte_end) return fail(Error::ToolArgumentsInvalid);
    }
    for (const auto* list : {&map.claims, &map.entities, &map.stances, &map.classification_signals,
                             &map.counter_evidence, &map.exclusions}) {
      // Applies to each list separately: eight claims and eight entities are allowed together as
      // long as the total size permits.
      if (list->size() > kMaxFindingEntries) return fail(Error::ToolArgumentLimitExceeded);
      for (const auto& entry : *list) {
        if (!is_short_finding(entry)) return fail(Error::ToolArgumentLimitExceeded);
      }
    }
    // A relevant map has to point at one range or more. A map marked no_match may have none, and
    // it is not refused for having some.
    if (map.relevance == DocumentQaRelevance::Relevant && map.evidence.empty()) {
      return fail(Error::ToolArgumentsInvalid);
    }
  }
  return {};
}

// Takes the units by non-const reference because the digest ids are lowercased in place. On
// failure, units handled earlier may already have been changed, so a caller should discard the
// vector along with the error.
ToolCheck validate_unit_finalizations(std::vector<DocumentQaUnitFinalize>& units) {
  if (units.empty() || units.size() > 4) return fail(Error::ToolArgumentLimitExceeded);
  std::set<std::pair<std::string, std::string>> seen;
  for (auto& unit : units) {
    // Measured before the ids are lowercased, which makes no difference to the result: lowercasing
    // an ASCII digit keeps its length.
    if (write_unit_finalize(unit).size() > kMaxMapBytes) {
      return fail(Error::ToolArgumentLimitExceeded);
    }
    const std::array<std::string, 2> ids{unit.resource_id, unit.unit_id};
    // Includes the repeat test, so a unit id equal to its resource id is refused. With two ids and
    // a maximum of 2 the count test cannot fail.
    if (!validate_resource_id_list(ids, 2)) return fail(Error::ToolArgumentsInvalid);
    if (!seen.emplace(unit.resource_id, unit.unit_id).second) {
      return fail(Error::ToolArgumentsInvalid);
    }
    if (!is_unit_summary(unit.summary)) return fail(Error::ToolArgumentsInvalid);
    if (unit.fragment_digest_ids.empty() || unit.fragment_digest_ids.size() > 4) {
      return fail(Error::ToolArgumentsInvalid);
    }
    // Lowercased before the repeat test, so one digest in two letter cases is one repeat.
    std::unordered_set<std::string> digests;
    for (auto& id : unit.fragment_digest_ids) {
      if (!normalize_digest_id(id) || !digests.insert(id).second) {
        return fail(Error::ToolArgumentsInvalid);
      }
    }
  }
  return {};
}

// Applies the rules of parse_update_plan to finished steps. That function trims a step for the
// caller, whereas this one refuses a step that still has outer white space, so its input has to be
// normalized already. The answer is a plain bool, with no hint of which rule failed.
bool validate_plan_steps(const std::vector<DocumentAgentPlanStep>& steps) {
  if (steps.empty() || steps.size() > 8) return false;
  std::size_t in_progress = 0;
  for (const auto& step : steps) {
    if (step.status == DocumentAgentPlanStepStatus::InProgress) ++in_progress;
  }
  if (in_progress > 1) return false;
  for (const auto& step : steps) {
    if (is_blank(step.step) || !is_trimmed(step.step) || has_nul(step.step) ||
        step.step.size() > kMaxPlanStepBytes) {
      return false;
    }
  }
  return true;
}

// The wide id syntax: any text of up to 160 bytes that is not blank, has no outer white space and
// holds no NUL. Inner spaces and non-ASCII characters are allowed, unlike in resource ids.
bool is_valid_tool_identifier(std::string_view text) {
  return !is_blank(text) && is_trimmed(text) && !has_nul(text) && text.size() <= kMaxIdBytes;
}

// Inverts all_strings: the visitor accepts strings without NUL, so a false result means one was
// found. Only string values are searched, at any depth; member names are left out.
bool json_value_contains_nul(const JsonValue& value) {
  return !all_strings(
      value, [](std::string_view text) { return !has_nul(text); }, false);
}

// Builds block content in one of three ways: code is kept as literal text, a table is parsed as a
// whole block, and the kinds under the default label are parsed as inline markdown. In all three
// the operation's properties replace whatever properties the content had. NUL and size are tested
// first, so neither parser sees markdown over 1 MiB.
ToolCallResult<BlockContent> draft_block_from_operation(BlockKind kind, std::string_view markdown,
                                                        const JsonObject& properties) {
  if (has_nul(markdown)) return fail(Error::ToolArgumentsInvalid);
  if (markdown.size() > kMaxDraftMarkdownBytes) return fail(Error::ToolArgumentLimitExceeded);
  BlockContent content;
  switch (kind) {
    // These kinds have a code of their own, so a caller can tell a kind that cannot be drafted
    // from markdown that does not parse.
    case BlockKind::ThematicBreak:
    case BlockKind::Image:
    case BlockKind::FileReference:
      return fail(Error::ToolBlockKindUnsupported);
    case BlockKind::CodeBlock: {
      const JsonValue* language = properties.find("language");
      CodeContent code{std::string(markdown), {}};
      // A "language" that is missing or not a string leaves the code body's language at its
      // default. The properties are copied whole further down, so the member itself is kept there.
      if (language != nullptr && language->is_string()) code.language = language->as_string();
      content.kind = BlockKind::CodeBlock;
      // The same text goes into the code body, the content and the markdown source, unparsed, so
      // markdown characters inside code stay as they are.
      content.content = std::string(markdown);
      content.markdown_source = std::string(markdown);
      content.properties = properties;
      content.body = BlockBody(std::move(code));
      break;
    }
    case BlockKind::Table: {
      auto blocks = parse_markdown_blocks(markdown);
      // The markdown must be one table and nothing else. A table followed by a paragraph gives two
      // blocks and is refused, as is a single block of another kind.
      if (!blocks || blocks->size() != 1 || blocks->front().kind != BlockKind::Table) {
        return fail(Error::ToolArgumentsInvalid);
      }
      content = block_content_of(blocks->front());
      // Clears the original markdown that came with the parsed block, so the result does not carry
      // it next to the operation's own properties.
      content.original_markdown.reset();
      content.properties = properties;
      break;
    }
    default: {
      // `kind` is passed along with the text, so the parser gets the kind the operation asked for.
      auto parsed = inline_markdown_block_content(kind, markdown);
      if (!parsed) return fail(Error::ToolArgumentsInvalid);
      content = std::move(*parsed);
      content.properties = properties;
      break;
    }
  }
  // Runs last, on the finished content, because the properties are set after parsing and have to
  // be in place when the block is checked.
  if (!validate_block_content(content)) return fail(Error::ToolArgumentsInvalid);
  return content;
}

}  // namespace orbel::core
