/*
 * Checks that reported coverage work agrees with the scheduled action and with the stored fragment
 * digests. One function compares a turn's single tool call with the action, one compares a unit's
 * finalization with that unit's digests, and one checks the citations of an answer. They rest on
 * small helpers that look up JSON members by key and yield null for a missing member or a wrong
 * type, so malformed JSON fails to match instead of raising an error.
 */
#include "orbel/core/wire/coverage_work.hpp"

#include <string_view>

namespace orbel::core {

namespace {

// The string member `key` of `object`, or null when absent or not a string.
const std::string* string_member(const JsonValue& object, std::string_view key) {
  const auto* members = object.if_object();
  if (members == nullptr) return nullptr;
  const JsonValue* value = members->find(key);
  return value != nullptr ? value->if_string() : nullptr;
}

// A null text matches nothing, not even an empty expected string, so a missing member stays
// distinct from an empty one.
bool equals(const std::string* text, std::string_view expected) {
  return text != nullptr && *text == expected;
}

const JsonArray* results_of(const DocumentAgentModelToolCall& call) {
  const auto* object = call.arguments.if_object();
  if (object == nullptr) return nullptr;
  const JsonValue* results = object->find("results");
  return results != nullptr ? results->if_array() : nullptr;
}

bool map_is_relevant(const JsonValue& map) {
  return equals(string_member(map, "relevance"), "relevant");
}

// Needs a non-empty evidence array. The entries themselves are not examined.
bool map_has_evidence(const JsonValue& map) {
  const auto* object = map.if_object();
  const JsonValue* evidence = object != nullptr ? object->find("evidence") : nullptr;
  const auto* ranges = evidence != nullptr ? evidence->if_array() : nullptr;
  return ranges != nullptr && !ranges->empty();
}

}  // namespace

bool coverage_turn_matches_action(const CoverageScheduleAction& action,
                                  std::span<const DocumentAgentModelToolCall> calls) {
  if (calls.size() != 1) return false;
  const DocumentAgentModelToolCall& call = calls.front();
  if (const auto* batch = std::get_if<CoverageMapBatch>(&action)) {
    const JsonArray* results = results_of(call);
    if (call.name != "submit_fragment_maps" || results == nullptr ||
        results->size() != batch->fragments.size()) {
      return false;
    }
    // Results are paired with fragments by position, so the right fragments in another order are
    // refused. Only these four identifying members are compared; the rest of each map is not
    // looked at.
    for (std::size_t i = 0; i < results->size(); ++i) {
      const auto& work = batch->fragments[i];
      const JsonValue& map = (*results)[i];
      if (!equals(string_member(map, "resourceId"), work.resource_id) ||
          !equals(string_member(map, "unitId"), work.unit_id) ||
          !equals(string_member(map, "fragmentId"), work.fragment_id) ||
          !equals(string_member(map, "expectedFragmentHash"), work.fragment_hash)) {
        return false;
      }
    }
    return true;
  }
  if (const auto* finalize = std::get_if<CoverageFinalizeUnits>(&action)) {
    const JsonArray* results = results_of(call);
    if (call.name != "finalize_coverage_units" || results == nullptr ||
        results->size() != finalize->units.size()) {
      return false;
    }
    for (std::size_t i = 0; i < results->size(); ++i) {
      const auto& work = finalize->units[i];
      if (!equals(string_member((*results)[i], "resourceId"), work.resource_id) ||
          !equals(string_member((*results)[i], "unitId"), work.unit_id)) {
        return false;
      }
    }
    return true;
  }
  // For an answer only the tool name is checked here, not its arguments. An action of any other
  // kind matches no turn.
  if (std::holds_alternative<CoverageSubmitAnswer>(action)) return call.name == "submit_answer";
  return false;
}

bool unit_finalization_matches_digests(const CoverageRuntimeCheckpoint& runtime,
                                       const DocumentQaUnitFinalize& finalize) {
  // Keeps this unit's digests in stored order, because the ids are compared by position below. The
  // pointers refer into runtime, which stays unchanged during the call.
  std::vector<const StoredFragmentDigest*> unit_digests;
  for (const auto& digest : runtime.fragment_digests) {
    if (equals(string_member(digest.map, "resourceId"), finalize.resource_id) &&
        equals(string_member(digest.map, "unitId"), finalize.unit_id)) {
      unit_digests.push_back(&digest);
    }
  }
  if (unit_digests.empty() || unit_digests.size() != finalize.fragment_digest_ids.size()) {
    return false;
  }
  bool any_relevant = false;
  for (std::size_t i = 0; i < unit_digests.size(); ++i) {
    if (unit_digests[i]->digest_id != finalize.fragment_digest_ids[i]) return false;
    any_relevant = any_relevant || map_is_relevant(unit_digests[i]->map);
  }
  // NoMatch must be reported exactly when no digest is relevant. NoMatch with a relevant digest
  // compares true with false and is refused; another status with no relevant digest compares false
  // with true and is refused too.
  return (finalize.status == DocumentQaUnitStatus::NoMatch) == !any_relevant;
}

bool coverage_answer_citations_valid(const CoverageRuntimeCheckpoint& runtime,
                                     std::span<const AnswerCitation> citations) {
  bool any_relevant = false;
  for (const auto& digest : runtime.fragment_digests) {
    any_relevant = any_relevant || map_is_relevant(digest.map);
  }
  // Citations are required when some digest is relevant and forbidden when none is. With neither,
  // false is compared with true, the loop below has nothing to do and the answer passes.
  if (any_relevant == citations.empty()) return false;
  for (const auto& citation : citations) {
    const auto* cited = std::get_if<CoverageDigestCitation>(&citation);
    if (cited == nullptr) return false;
    bool found = false;
    for (const auto& digest : runtime.fragment_digests) {
      // Matching the id is not enough: the cited digest must itself be relevant and carry
      // evidence. Citing one digest twice is accepted, since each citation is looked up
      // separately.
      if (digest.digest_id == cited->fragment_digest_id && map_is_relevant(digest.map) &&
          map_has_evidence(digest.map)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace orbel::core
