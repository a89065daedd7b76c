/*
 * Converts the results of the resource tools into JSON values, building from the inside out:
 * structures, summaries and lists are made first and then placed in the result that holds them.
 * Lists keep the order of the vectors they come from. Matched term ranges also have a direct text
 * form that repeats the member names and order of the value form, so a change to one has to be
 * made in the other.
 */
#include "orbel/core/wire/resource_tool_results.hpp"

#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::core {

namespace {

// An empty vector gives an empty array, so a unit without fragments still has its "fragmentIds"
// member.
JsonValue string_list(const std::vector<std::string>& items) {
  JsonArray out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return JsonValue(std::move(out));
}

// `to_value` runs once per item, in order, and returns something a JsonArray can hold. That lets
// the converters below be passed by plain function name.
template <class T, class Fn>
JsonValue value_list(const std::vector<T>& items, Fn to_value) {
  JsonArray out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(to_value(item));
  return JsonValue(std::move(out));
}

}  // namespace

JsonValue resource_summary_to_value(const ResourceSummary& summary) {
  JsonObject structure{{"unit", to_json_value(summary.structure.unit)},
                       {"unitCount", summary.structure.unit_count},
                       {"fragmentCount", summary.structure.fragment_count},
                       {"outlineAvailable", summary.structure.outline_available}};
  return JsonValue(JsonObject{{"resourceId", summary.resource_id},
                              {"role", to_json_value(summary.role)},
                              {"requirement", to_json_value(summary.requirement)},
                              {"mediaType", to_json_value(summary.media_type)},
                              {"title", summary.title},
                              {"parseState", to_json_value(summary.parse_state)},
                              {"structure", JsonValue(std::move(structure))}});
}

JsonValue inspect_resources_result_to_value(const InspectResourcesResult& result) {
  JsonObject out{{"resources", value_list(result.resources, resource_summary_to_value)}};
  // Without a cursor the member is left out, not written as null, so a reader has to test for its
  // presence.
  if (result.next_cursor) out.insert_or_assign("nextCursor", *result.next_cursor);
  return JsonValue(std::move(out));
}

JsonValue resource_unit_summary_to_value(const ResourceUnitSummary& unit) {
  return JsonValue(JsonObject{{"unitId", unit.unit_id},
                              {"ordinal", unit.ordinal},
                              {"unitHash", unit.unit_hash},
                              {"fragmentIds", string_list(unit.fragment_ids)}});
}

JsonValue inspect_resource_result_to_value(const InspectResourceResult& result) {
  JsonObject out{{"resourceId", result.resource_id},
                 {"units", value_list(result.units, resource_unit_summary_to_value)}};
  if (result.next_cursor) out.insert_or_assign("nextCursor", *result.next_cursor);
  return JsonValue(std::move(out));
}

JsonValue resource_search_match_to_value(const ResourceSearchMatch& match) {
  return JsonValue(JsonObject{{"resourceId", match.resource_id},
                              {"unitId", match.unit_id},
                              {"fragmentId", match.fragment_id},
                              {"fragmentHash", match.fragment_hash},
                              {"byteStart", match.byte_start},
                              {"byteEnd", match.byte_end},
                              {"excerpt", match.excerpt}});
}

JsonValue resource_fragment_text_to_value(const ResourceFragmentText& fragment) {
  return JsonValue(JsonObject{{"resourceId", fragment.resource_id},
                              {"unitId", fragment.unit_id},
                              {"fragmentId", fragment.fragment_id},
                              {"sequence", fragment.sequence},
                              {"byteStart", fragment.byte_start},
                              {"byteEnd", fragment.byte_end},
                              {"fragmentHash", fragment.fragment_hash},
                              {"text", fragment.text}});
}

JsonValue matched_term_range_to_value(const MatchedTermRange& range) {
  return JsonValue(JsonObject{
      {"term", range.term}, {"byteStart", range.byte_start}, {"byteEnd", range.byte_end}});
}

// Appends to `out` and leaves what is already there, which lets serialize_matched_term_ranges
// build the whole array in one buffer. The term goes through write_json_string because it may hold
// quotes or other characters that need escapes; the member names are fixed and need none.
void serialize_matched_term_range(std::string& out, const MatchedTermRange& range) {
  out.append("{\"term\":");
  write_json_string(out, range.term);
  out.append(",\"byteStart\":");
  write_json_u64(out, range.byte_start);
  out.append(",\"byteEnd\":");
  write_json_u64(out, range.byte_end);
  out.push_back('}');
}

std::string serialize_matched_term_ranges(const std::vector<MatchedTermRange>& ranges) {
  std::string out = "[";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The comma goes before every range but the first, so no ranges give "[]", one range gives no
    // comma and three ranges give two.
    if (i > 0) out.push_back(',');
    serialize_matched_term_range(out, ranges[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace orbel::core
