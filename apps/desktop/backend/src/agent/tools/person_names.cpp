/*
 * Finds the names that a task goal introduces and locates them byte for byte in a fragment's text.
 * goal_person_names collects candidates from the goal, match_person_names searches the text for
 * each and caps the hits by count and by JSON size, and build_resource_context_value puts the hits
 * into the fragment object. resource_context_size serializes that same object, so the size follows
 * whatever the builder emits. No state is kept between calls.
 */
#include "agent/tools/person_names_internal.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "orbel/core/base/text.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {
namespace {

using Kind = ResourceReadError::Kind;

// Wider than kCueForms: 人名 alone lets quoted spans count without itself starting a name. A goal of
// 人名"张三" passes this gate and gets 张三 from the quote scan only.
constexpr std::array<std::string_view, 5> kNameCues{"姓名", "名字", "人名", "名为", "叫"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kQuotePairs{{
    {"\u201c", "\u201d"},
    {"\u300c", "\u300d"},
    {"\u300e", "\u300f"},
    {"\"", "\""},
}};
// The forms overlap: 姓名为 also contains 名为, so 姓名为张三 yields 张三 twice until goal_person_names
// removes duplicates.
constexpr std::array<std::string_view, 4> kCueForms{"姓名为", "名字为", "名为", "叫"};

// Limits in characters, not bytes: 张三 is 2 characters but 6 bytes.
constexpr std::size_t kNameMinChars = 2;
constexpr std::size_t kNameMaxChars = 32;

// The scalar at `index` and its length; an invalid byte counts as one character of its own.
core::DecodedScalar scalar_at(std::string_view text, std::size_t index) {
  if (auto decoded = core::decode_utf8_at(text, index)) return *decoded;
  // The length of 1 keeps the scanning loops moving. U+FFFD is neither skipped nor a name end, so
  // a stray byte stays part of the candidate.
  return core::DecodedScalar{0xFFFD, 1};
}

bool skipped_after_cue(char32_t c) {
  return core::is_white_space(c) || c == U'"' || c == U':' || c == U'\u201c' || c == U'\uff1a';
}

// White space ends a name, so an unquoted 叫 John Smith gives John.
bool ends_name(char32_t c) {
  switch (c) {
    case U'!':
    case U'"':
    case U',':
    case U';':
    case U'?':
    case U'\u201d':
    case U'\u3002':
    case U'\uff01':
    case U'\uff0c':
    case U'\uff1b':
    case U'\uff1f':
      return true;
    default:
      return core::is_white_space(c);
  }
}

// Drops unfit candidates silently. Empty spans, from "" or from a cue at the very end of the goal,
// count 0 characters and are dropped here too.
void keep_candidate(std::string_view candidate, std::vector<std::string>& names) {
  const std::size_t chars = core::utf8_scalar_count(candidate);
  if (chars < kNameMinChars || chars > kNameMaxChars) return;
  if (candidate.find('\0') != std::string_view::npos) return;
  names.emplace_back(candidate);
}

// Used only to measure the matches against the byte cap; the field names must stay in step with
// build_resource_context_value or the cap measures something else.
std::string write_matches(const std::vector<PersonNameMatch>& matches) {
  std::string out = "[";
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"term\":";
    core::write_json_string(out, matches[i].term);
    out += ",\"byteStart\":";
    core::write_json_u64(out, matches[i].byte_start);
    out += ",\"byteEnd\":";
    core::write_json_u64(out, matches[i].byte_end);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace

std::vector<std::string> goal_person_names(std::string_view goal) {
  std::vector<std::string> names;
  const bool cued = std::any_of(kNameCues.begin(), kNameCues.end(), [&](std::string_view cue) {
    return goal.find(cue) != std::string_view::npos;
  });
  if (!cued) return names;

  for (const auto& [opening, closing] : kQuotePairs) {
    std::size_t pos = 0;
    while (true) {
      const std::size_t start = goal.find(opening, pos);
      if (start == std::string_view::npos) break;
      const std::size_t inner = start + opening.size();
      const std::size_t end = goal.find(closing, inner);
      // With no closing mark after this opening one, no later opening can be closed either, so the
      // scan for this pair ends.
      if (end == std::string_view::npos) break;
      keep_candidate(core::trim_white_space(goal.substr(inner, end - inner)), names);
      // Resumes after the closing mark. For the ASCII pair, whose two marks are equal, resuming on
      // it would read the text between two quoted names as a name.
      pos = end + closing.size();
    }
  }

  for (std::string_view form : kCueForms) {
    std::size_t pos = 0;
    while (true) {
      const std::size_t found = goal.find(form, pos);
      if (found == std::string_view::npos) break;
      // Resumes right after the cue, not after the name, so a cue inside a candidate starts
      // another: 叫小叫天 gives 小叫天, then 天, which is too short to keep.
      pos = found + form.size();
      std::size_t begin = pos;
      while (begin < goal.size()) {
        const core::DecodedScalar c = scalar_at(goal, begin);
        if (!skipped_after_cue(c.scalar)) break;
        begin += c.length;
      }
      std::size_t end = begin;
      while (end < goal.size()) {
        const core::DecodedScalar c = scalar_at(goal, end);
        if (ends_name(c.scalar)) break;
        end += c.length;
      }
      keep_candidate(goal.substr(begin, end - begin), names);
    }
  }

  // unique removes only adjacent equals, so the sort must come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::expected<std::vector<PersonNameMatch>, ResourceReadError> match_person_names(
    std::string_view goal, std::string_view text) {
  std::vector<PersonNameMatch> matches;
  for (const std::string& name : goal_person_names(goal)) {
    std::size_t pos = 0;
    while (true) {
      const std::size_t found = text.find(name, pos);
      if (found == std::string_view::npos) break;
      // Tested before the push and across all names: 64 matches pass, the 65th fails the call.
      if (matches.size() == kPersonNameMatchLimit) {
        return std::unexpected(
            ResourceReadError::of(Kind::LimitExceeded, "more than 64 person-name matches"));
      }
      matches.push_back(PersonNameMatch{name, found, found + name.size()});
      // Hits of one name never overlap, but hits of different names may: 张三 and 张三丰 can both start
      // at byte 0. The two-character minimum rules out an empty name, which would never advance
      // this loop.
      pos = found + name.size();
    }
  }
  // Matches arrive grouped by name; this puts them in text order, the shorter first on a shared
  // start, as [0,6) before [0,9).
  std::stable_sort(
      matches.begin(), matches.end(), [](const PersonNameMatch& a, const PersonNameMatch& b) {
        return std::pair(a.byte_start, a.byte_end) < std::pair(b.byte_start, b.byte_end);
      });
  if (write_matches(matches).size() > kPersonNameMatchJsonMaxBytes) {
    return std::unexpected(
        ResourceReadError::of(Kind::LimitExceeded, "person-name matches exceed 4096 bytes"));
  }
  return matches;
}

std::expected<core::JsonValue, ResourceReadError> build_resource_context_value(
    std::string_view goal, std::string_view resource_id, std::string_view unit_id,
    std::string_view fragment_id, std::string_view fragment_text, std::string_view fragment_hash) {
  // The goal is bounded here only; match_person_names accepts a goal of any size.
  if (goal.empty() || goal.size() > kCoverageGoalMaxBytes ||
      goal.find('\0') != std::string_view::npos) {
    return std::unexpected(ResourceReadError::of(Kind::LimitExceeded, "coverage goal is invalid"));
  }
  auto matches = ORBEL_TRY(match_person_names(goal, fragment_text));
  core::JsonArray hits;
  hits.reserve(matches.size());
  for (PersonNameMatch& match : matches) {
    hits.emplace_back(core::JsonObject{{"term", std::move(match.term)},
                                       {"byteStart", match.byte_start},
                                       {"byteEnd", match.byte_end}});
  }
  return core::JsonObject{
      {"resourceId", resource_id}, {"unitId", unit_id},
      {"fragmentId", fragment_id}, {"expectedFragmentHash", fragment_hash},
      {"text", fragment_text},     {"deterministicNameMatches", std::move(hits)}};
}

std::expected<std::uint64_t, ResourceReadError> resource_context_size(
    std::string_view goal, std::string_view resource_id, std::string_view unit_id,
    std::string_view fragment_id, std::string_view fragment_text, std::string_view fragment_hash) {
  // Measures the real serialized object, so JSON escaping and the name matches are counted, and a
  // goal the builder refuses gives its error instead of a size.
  auto value = ORBEL_TRY(build_resource_context_value(goal, resource_id, unit_id, fragment_id,
                                                      fragment_text, fragment_hash));
  return core::json_value_to_string(value).size() + 1;
}

}  // namespace orbel::desktop::agent
