#pragma once
// The deterministic person-name hits handed to the model with every fragment of a coverage map
// call: the names the task goal introduces (quoted, or after a cue such as "叫") found byte for
// byte in the fragment text. The model must account for each hit, and the digest check holds it
// to that. Also the fragment input object and its wire size, by which map calls are packed.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/resource_read_error_internal.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::desktop::agent {

inline constexpr std::size_t kPersonNameMatchLimit = 64;
inline constexpr std::size_t kPersonNameMatchJsonMaxBytes = 4'096;
inline constexpr std::size_t kCoverageGoalMaxBytes = 2'048;

struct PersonNameMatch {
  std::string term;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;  // byte_start plus the term's length
  friend bool operator==(const PersonNameMatch&, const PersonNameMatch&) = default;
};

// The names of `goal` found in `text`, ordered by start then end. No name cue in the goal gives
// no names. LimitExceeded past 64 matches or past 4096 bytes of match JSON.
std::expected<std::vector<PersonNameMatch>, ResourceReadError> match_person_names(
    std::string_view goal, std::string_view text);

// The names themselves (step 1 to 5 of the matcher): sorted by bytes, unique.
std::vector<std::string> goal_person_names(std::string_view goal);

// The fragment input object: deterministicNameMatches, expectedFragmentHash, fragmentId,
// resourceId, text, unitId. A goal of 0 or more than 2048 bytes, or holding U+0000, is
// LimitExceeded.
std::expected<core::JsonValue, ResourceReadError> build_resource_context_value(
    std::string_view goal, std::string_view resource_id, std::string_view unit_id,
    std::string_view fragment_id, std::string_view fragment_text, std::string_view fragment_hash);

// The compact size of that object plus one: the fragment's wire bytes.
std::expected<std::uint64_t, ResourceReadError> resource_context_size(
    std::string_view goal, std::string_view resource_id, std::string_view unit_id,
    std::string_view fragment_id, std::string_view fragment_text, std::string_view fragment_hash);

}  // namespace orbel::desktop::agent
