/*
 * Looks into stored coverage JSON without assuming its shape, so a value that is no object, a
 * missing member or one of another type ends as null or false, not as an error.
 */
#include "agent/coverage/coverage_internal.hpp"

#include "agent/coverage/coverage_calls_internal.hpp"

namespace orbel::desktop::agent {

const std::string* stored_text(const core::JsonValue& record, std::string_view key) {
  const auto* object = record.if_object();
  const core::JsonValue* value = object != nullptr ? object->find(key) : nullptr;
  // The pointer leads into `record`, so the record must outlive its use.
  return value != nullptr ? value->if_string() : nullptr;
}

bool stored_map_is_relevant(const core::JsonValue& map) {
  const std::string* relevance = stored_text(map, "relevance");
  return relevance != nullptr && *relevance == "relevant";
}

bool stored_map_has_evidence(const core::JsonValue& map) {
  const auto* object = map.if_object();
  const core::JsonValue* evidence = object != nullptr ? object->find("evidence") : nullptr;
  const auto* ranges = evidence != nullptr ? evidence->if_array() : nullptr;
  return ranges != nullptr && !ranges->empty();
}

const core::StoredFragmentDigest* find_fragment_digest(
    std::span<const core::StoredFragmentDigest> digests, std::string_view digest_id) {
  // Scans in stored order; an empty list gives null, and the result points into the caller's
  // storage.
  for (const core::StoredFragmentDigest& digest : digests) {
    if (digest_ids_equal(digest.digest_id, digest_id)) return &digest;
  }
  return nullptr;
}

}  // namespace orbel::desktop::agent
