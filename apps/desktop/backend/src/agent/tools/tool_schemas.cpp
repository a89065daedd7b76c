/*
 * Builds the JSON input schemas bottom up: small helpers make bounded strings, integers and
 * arrays, shared shapes such as ids, hashes and locators combine them, and tool_input_schema picks
 * the finished object by tool name. Objects with named members go through tool_object_schema,
 * which closes them against unknown members. The bounds are literals, so a limit that the reading
 * code also holds as a constant has to be changed in both places. The written schemas are part of
 * the tool definitions, so an edit here also changes the hashes of model requests.
 */
#include "agent/tools/tool_schemas_internal.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "agent/tools/tool_registry_internal.hpp"
#include "orbel/core/base/panic.hpp"

namespace orbel::desktop::agent {
namespace {

using core::JsonArray;
using core::JsonObject;
using core::JsonValue;

JsonValue string_schema(std::uint64_t min_length, std::uint64_t max_length) {
  return JsonObject{{"type", "string"}, {"minLength", min_length}, {"maxLength", max_length}};
}

JsonValue string_at_most(std::uint64_t max_length) {
  return JsonObject{{"type", "string"}, {"maxLength", max_length}};
}

// JSON Schema patterns match anywhere in a string, so each pattern passed here carries its own ^
// and $; without them a longer text that merely contains a hash would fit.
JsonValue pattern_schema(std::string_view pattern) {
  return JsonObject{{"type", "string"}, {"pattern", pattern}};
}

JsonValue integer_from(std::uint64_t minimum) {
  return JsonObject{{"type", "integer"}, {"minimum", minimum}};
}

JsonValue integer_range(std::uint64_t minimum, std::uint64_t maximum) {
  return JsonObject{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}

JsonValue boolean_schema() { return JsonObject{{"type", "boolean"}}; }

JsonValue enum_schema(std::initializer_list<std::string_view> texts) {
  JsonArray values;
  for (std::string_view text : texts) values.emplace_back(text);
  return JsonObject{{"type", "string"}, {"enum", std::move(values)}};
}

// `min_items` 0 leaves out "minItems".
JsonValue array_schema(JsonValue items, std::uint64_t min_items, std::uint64_t max_items,
                       bool unique) {
  // array_schema(x, 0, 8, false) keeps just these three members; array_schema(x, 1, 16, true) adds
  // "minItems":1 and "uniqueItems":true. Without the latter, JSON Schema allows repeated items.
  JsonObject schema{{"type", "array"}, {"items", std::move(items)}, {"maxItems", max_items}};
  if (min_items > 0) schema.insert_or_assign("minItems", min_items);
  if (unique) schema.insert_or_assign("uniqueItems", true);
  return schema;
}

JsonValue block_id_schema() { return string_schema(1, 160); }
// Bare lowercase hex of 64 characters, while a fragment hash carries the prefix "sha256:" and is
// 71 long. Neither form matches the other's pattern, so a block hash cannot stand in for a
// fragment hash.
JsonValue block_hash_schema() { return pattern_schema("^[0-9a-f]{64}$"); }
JsonValue fragment_hash_schema() { return pattern_schema("^sha256:[0-9a-f]{64}$"); }
JsonValue fragment_digest_id_schema() { return pattern_schema("^fd_[0-9a-f]{64}$"); }
// The number equals kResourceQueryMaxBytes but counts characters: 1,000 Chinese characters of
// three bytes each fit this schema and make 3,000 bytes, over that byte limit.
JsonValue search_query_schema() { return string_schema(1, 2048); }
// Same ceiling as kResourceSearchLimit, and the page limit below matches kResourcePageLimit; a
// higher number here would offer the model values above the reader's own limits.
JsonValue search_limit_schema() { return integer_range(1, 20); }
JsonValue page_limit_schema() { return integer_range(1, 16); }
JsonValue resource_cursor_schema() { return string_schema(1, 256); }
JsonValue relevance_schema() { return enum_schema({"relevant", "no_match"}); }

// byteEnd starts at 1 since a range that ends at 0 holds no byte. The schema does not relate the
// two members, so byteStart 9 with byteEnd 4 still fits it.
JsonValue evidence_range_schema() {
  return tool_object_schema({{"byteStart", integer_from(0)}, {"byteEnd", integer_from(1)}},
                            {"byteStart", "byteEnd"});
}

// The thirteen block kinds an agent may write; thematicBreak, image and fileReference are left
// out.
JsonValue block_kind_schema() {
  return enum_schema({"paragraph", "heading1", "heading2", "heading3", "heading4", "heading5",
                      "heading6", "unorderedListItem", "orderedListItem", "todo", "quote",
                      "codeBlock", "table"});
}

JsonValue fragment_locator_schema() {
  return tool_object_schema({{"resourceId", resource_id_schema()},
                             {"unitId", resource_id_schema()},
                             {"fragmentId", resource_id_schema()},
                             {"expectedFragmentHash", fragment_hash_schema()}},
                            {"resourceId", "unitId", "fragmentId", "expectedFragmentHash"});
}

JsonValue plan_step_schema() {
  return tool_object_schema({{"step", string_schema(1, 512)},
                             {"status", enum_schema({"pending", "in_progress", "completed"})}},
                            {"step", "status"});
}

JsonValue answer_citation_schema() {
  JsonValue range = tool_object_schema(
      {{"resourceId", resource_id_schema()},
       {"unitId", resource_id_schema()},
       {"fragmentId", resource_id_schema()},
       {"expectedFragmentHash", fragment_hash_schema()},
       {"byteStart", integer_from(0)},
       {"byteEnd", integer_from(1)}},
      {"resourceId", "unitId", "fragmentId", "expectedFragmentHash", "byteStart", "byteEnd"});
  JsonValue digest =
      tool_object_schema({{"fragmentDigestId", fragment_digest_id_schema()}}, {"fragmentDigestId"});
  // "oneOf" wants exactly one match. Both variants are closed and share no member, so an object
  // with only fragmentDigestId matches the second alone, and one that adds byteStart to it matches
  // neither.
  return JsonObject{{"oneOf", JsonArray{std::move(range), std::move(digest)}}};
}

JsonValue unit_finalization_schema() {
  return tool_object_schema(
      {{"resourceId", resource_id_schema()},
       {"unitId", resource_id_schema()},
       {"status", relevance_schema()},
       {"summary", string_schema(1, 96)},
       {"fragmentDigestIds", array_schema(fragment_digest_id_schema(), 1, 4, true)}},
      {"resourceId", "unitId", "status", "summary", "fragmentDigestIds"});
}

}  // namespace

// `properties` and `required` are not compared. A misspelt required name, say "blockID" beside a
// property "blockId", gives a schema nothing can satisfy: the member must be present, yet
// additionalProperties false refuses it. A property left out of `required` is optional.
JsonValue tool_object_schema(JsonObject properties,
                             std::initializer_list<std::string_view> required) {
  JsonArray names;
  for (std::string_view name : required) names.emplace_back(name);
  return JsonObject{{"type", "object"},
                    {"properties", std::move(properties)},
                    {"required", std::move(names)},
                    {"additionalProperties", false}};
}

JsonValue tool_id_list_schema() { return array_schema(string_schema(1, 160), 1, 16, true); }

// The pattern admits ASCII only, so 64 characters are also 64 bytes and the two ways of counting
// agree. Unit and fragment ids use this form too.
JsonValue resource_id_schema() {
  return JsonObject{
      {"type", "string"}, {"minLength", 1u}, {"maxLength", 64u}, {"pattern", "^[A-Za-z0-9._:-]+$"}};
}

JsonValue bounded_text_list_schema() { return array_schema(string_schema(1, 320), 0, 8, false); }

JsonValue apply_draft_patch_schema() {
  // Both operation variants carry their own copies of one common set of payload schemas.
  const JsonValue kind = block_kind_schema();
  const JsonValue markdown = string_at_most(1'048'576);
  // Schema of a member that is itself called "properties": an object with any members. Neither
  // variant lists it as required, so it may be left out.
  const JsonValue properties = JsonObject{{"type", "object"}};
  JsonValue replace =
      tool_object_schema({{"operation", JsonObject{{"const", "replace_block"}}},
                          {"blockId", block_id_schema()},
                          {"expectedHash", block_hash_schema()},
                          {"kind", kind},
                          {"markdown", markdown},
                          {"properties", properties}},
                         {"operation", "blockId", "expectedHash", "kind", "markdown"});
  // The hash belongs to the block named by afterBlockId, the neighbour the new block follows, not
  // to the inserted block, which has no id in the call.
  JsonValue insert =
      tool_object_schema({{"operation", JsonObject{{"const", "insert_block"}}},
                          {"afterBlockId", block_id_schema()},
                          {"expectedAfterHash", block_hash_schema()},
                          {"kind", kind},
                          {"markdown", markdown},
                          {"properties", properties}},
                         {"operation", "afterBlockId", "expectedAfterHash", "kind", "markdown"});
  // The "const" under "operation" tells the variants apart: an "insert_block" object cannot match
  // the replace variant, so oneOf finds a single match.
  JsonValue operations = array_schema(
      JsonObject{{"oneOf", JsonArray{std::move(replace), std::move(insert)}}}, 1, 16, false);
  return tool_object_schema(
      {{"draftRevision", integer_from(0)}, {"operations", std::move(operations)}},
      {"draftRevision", "operations"});
}

// Every member is required, but the lists may be empty: a "no_match" result still sends claims,
// entities and the rest as []. Six text lists of 8 entries with 320 characters each cap the listed
// text of one item at 15,360 characters.
JsonValue fragment_map_item_schema() {
  return tool_object_schema({{"resourceId", resource_id_schema()},
                             {"unitId", resource_id_schema()},
                             {"fragmentId", resource_id_schema()},
                             {"expectedFragmentHash", fragment_hash_schema()},
                             {"relevance", relevance_schema()},
                             {"claims", bounded_text_list_schema()},
                             {"entities", bounded_text_list_schema()},
                             {"stances", bounded_text_list_schema()},
                             {"classificationSignals", bounded_text_list_schema()},
                             {"counterEvidence", bounded_text_list_schema()},
                             {"exclusions", bounded_text_list_schema()},
                             {"evidence", array_schema(evidence_range_schema(), 0, 4, false)}},
                            {"resourceId", "unitId", "fragmentId", "expectedFragmentHash",
                             "relevance", "claims", "entities", "stances", "classificationSignals",
                             "counterEvidence", "exclusions", "evidence"});
}

JsonValue tool_input_schema(std::string_view name) {
  // The cursor is a plain number here, whereas the resource tools take a string such as "c:16".
  // Nothing is required, so {} is a complete call.
  if (name == kInspectDocument) {
    return tool_object_schema({{"cursor", integer_from(0)}, {"limit", page_limit_schema()}}, {});
  }
  if (name == kReadBlocks) {
    return tool_object_schema({{"blockIds", tool_id_list_schema()}}, {"blockIds"});
  }
  if (name == kSearchDocument) {
    return tool_object_schema({{"query", search_query_schema()}, {"limit", search_limit_schema()}},
                              {"query"});
  }
  // sourceFileIds is required with at least one id, unlike resourceIds of search_resources, where
  // an empty list or none at all fits.
  if (name == kSearchSources) {
    return tool_object_schema({{"query", search_query_schema()},
                               {"sourceFileIds", tool_id_list_schema()},
                               {"limit", search_limit_schema()}},
                              {"query", "sourceFileIds"});
  }
  if (name == kReadSourceChunks) {
    return tool_object_schema({{"chunkIds", tool_id_list_schema()}}, {"chunkIds"});
  }
  if (name == kInspectResources) {
    return tool_object_schema(
        {{"cursor", resource_cursor_schema()}, {"limit", page_limit_schema()}}, {});
  }
  if (name == kInspectResource) {
    return tool_object_schema({{"resourceId", resource_id_schema()},
                               {"cursor", resource_cursor_schema()},
                               {"limit", page_limit_schema()}},
                              {"resourceId"});
  }
  if (name == kSearchResources) {
    return tool_object_schema({{"query", search_query_schema()},
                               {"resourceIds", array_schema(resource_id_schema(), 0, 16, true)},
                               {"limit", search_limit_schema()}},
                              {"query"});
  }
  if (name == kReadResourceFragments) {
    return tool_object_schema(
        {{"fragments", array_schema(fragment_locator_schema(), 1, 16, false)}}, {"fragments"});
  }
  if (name == kReadDraft) {
    return tool_object_schema({{"blockIds", array_schema(block_id_schema(), 0, 16, true)},
                               {"includeDiffSummary", boolean_schema()}},
                              {});
  }
  if (name == kApplyDraftPatch) return apply_draft_patch_schema();
  if (name == kUpdatePlan) {
    return tool_object_schema({{"steps", array_schema(plan_step_schema(), 1, 8, false)}},
                              {"steps"});
  }
  if (name == kSubmitProposal) {
    return tool_object_schema({{"summary", string_schema(1, 4000)},
                               {"citationIds", array_schema(block_id_schema(), 0, 32, true)}},
                              {"summary"});
  }
  if (name == kFinishWithoutChanges) {
    return tool_object_schema(
        {{"reason", string_schema(1, 4000)},
         {"status", enum_schema({"no_changes_needed", "insufficient_context"})}},
        {"reason", "status"});
  }
  // citations must be present even when empty. Uniqueness compares whole objects, so two ranges of
  // one fragment, 0 to 10 and 20 to 30, count as two citations.
  if (name == kSubmitAnswer) {
    return tool_object_schema({{"answer", string_schema(1, 64000)},
                               {"citations", array_schema(answer_citation_schema(), 0, 64, true)}},
                              {"answer", "citations"});
  }
  // One call carries at most 4 results, so 10 fragments take at least three calls.
  if (name == kSubmitFragmentMaps) {
    return tool_object_schema({{"results", array_schema(fragment_map_item_schema(), 1, 4, false)}},
                              {"results"});
  }
  if (name == kFinalizeCoverageUnits) {
    return tool_object_schema({{"results", array_schema(unit_finalization_schema(), 1, 4, false)}},
                              {"results"});
  }
  orbel::panic("registry contains only fixed first-party tools");
}

}  // namespace orbel::desktop::agent
