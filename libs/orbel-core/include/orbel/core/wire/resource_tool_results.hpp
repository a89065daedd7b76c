#pragma once
// The results the resource tools hand the model: a page of the frozen manifest, a page of one
// resource's units, search matches, fragment texts and the term ranges the name matcher
// attaches. All are JSON values (objects list their keys in byte order); only a
// `MatchedTermRange` list also has a compact form, {"term":..,"byteStart":n,"byteEnd":n}, which
// bounds its size.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orbel/core/agent/resource_manifest.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::core {

struct ResourceSummary {
  std::string resource_id;
  ResourceRole role = ResourceRole::Reference;
  ResourceRequirement requirement = ResourceRequirement::Optional;
  ResourceMediaType media_type = ResourceMediaType::Document;
  std::string title;
  ResourceParseState parse_state = ResourceParseState::Ready;
  ResourceStructure structure;
  friend bool operator==(const ResourceSummary&, const ResourceSummary&) = default;
};

struct InspectResourcesResult {
  std::vector<ResourceSummary> resources;
  std::optional<std::string> next_cursor;  // only when a further page exists
  friend bool operator==(const InspectResourcesResult&, const InspectResourcesResult&) = default;
};

struct ResourceUnitSummary {
  std::string unit_id;
  std::uint64_t ordinal = 0;
  std::string unit_hash;
  std::vector<std::string> fragment_ids;
  friend bool operator==(const ResourceUnitSummary&, const ResourceUnitSummary&) = default;
};

struct InspectResourceResult {
  std::string resource_id;
  std::vector<ResourceUnitSummary> units;
  std::optional<std::string> next_cursor;
  friend bool operator==(const InspectResourceResult&, const InspectResourceResult&) = default;
};

struct ResourceSearchMatch {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::string fragment_hash;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  std::string excerpt;
  friend bool operator==(const ResourceSearchMatch&, const ResourceSearchMatch&) = default;
};

struct ResourceFragmentText {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::uint64_t sequence = 0;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  std::string fragment_hash;
  std::string text;
  friend bool operator==(const ResourceFragmentText&, const ResourceFragmentText&) = default;
};

struct MatchedTermRange {
  std::string term;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  friend bool operator==(const MatchedTermRange&, const MatchedTermRange&) = default;
};

JsonValue inspect_resources_result_to_value(const InspectResourcesResult& result);
JsonValue inspect_resource_result_to_value(const InspectResourceResult& result);
JsonValue resource_summary_to_value(const ResourceSummary& summary);
JsonValue resource_unit_summary_to_value(const ResourceUnitSummary& unit);
JsonValue resource_search_match_to_value(const ResourceSearchMatch& match);
JsonValue resource_fragment_text_to_value(const ResourceFragmentText& fragment);
JsonValue matched_term_range_to_value(const MatchedTermRange& range);

// Appends the compact form of one range, and of a list of them ("[" ranges "," "]").
void serialize_matched_term_range(std::string& out, const MatchedTermRange& range);
std::string serialize_matched_term_ranges(const std::vector<MatchedTermRange>& ranges);

}  // namespace orbel::core
