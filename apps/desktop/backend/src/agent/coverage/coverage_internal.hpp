#pragma once
// Reading the stored fragment digests of a coverage runtime, shared by the call checks and the
// digest step. A stored map is the JSON the accepted map was written as.

#include <span>
#include <string>
#include <string_view>

#include "orbel/core/agent/coverage_runtime.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::desktop::agent {

// The map's "relevance" is "relevant".
bool stored_map_is_relevant(const core::JsonValue& map);
// The map's "evidence" is a non-empty list.
bool stored_map_has_evidence(const core::JsonValue& map);
// The string member `key` of the stored record, or null.
const std::string* stored_text(const core::JsonValue& record, std::string_view key);
// The first stored digest whose id equals `digest_id` in lower case, or null.
const core::StoredFragmentDigest* find_fragment_digest(
    std::span<const core::StoredFragmentDigest> digests, std::string_view digest_id);

}  // namespace orbel::desktop::agent
