#pragma once
// The local text machinery a task uses to pick knowledge-source excerpts: the search terms of a
// free text (Latin runs and single Han characters) and the page numbers an instruction names
// («第3页», «第3-5页», «页码12», «page 4, 6», «p.7»). Deterministic and pure; nothing here fails:
// text without terms or page references gives empty results.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orbel::desktop::task_runtime {

// Han characters from U+3400 to U+9FFF are indexed one by one.
inline constexpr char32_t kHanFirst = 0x3400;
inline constexpr char32_t kHanLast = 0x9FFF;

// Han characters that are never terms (particles and the words every instruction carries).
inline constexpr std::string_view kSearchStopCharacters =
    "的一是在和了与及或把被将这那请根据进行内容资料文档";

// The most pages an instruction may name, and the widest range (end - start).
inline constexpr std::size_t kMaxPageReferences = 64;
inline constexpr std::int64_t kMaxPageRangeSpan = 63;

// The terms of `text`, fully lower-cased: every run of ASCII letters and digits except single
// letters (single digits stay), and every Han character outside the stop list; sorted by bytes,
// without duplicates.
std::vector<std::string> extract_search_terms(std::string_view text);

// Positive page numbers, at most 64.
using PageSet = std::set<std::int64_t>;

// The pages the lower-cased `query` names. A reference that would take the set past 64 pages ends
// the scan; the pages named before it are kept.
PageSet extract_page_references(std::string_view query);

// A page number read at a position: the longest run of ASCII digits there (none: no number),
// valid when it fits a signed 64-bit value and is above zero; `end` is after the digits either way.
struct PageNumberRead {
  std::int64_t value = 0;
  bool valid = false;
  std::size_t end = 0;
};
std::optional<PageNumberRead> parse_page_number(const std::u32string& characters,
                                                std::size_t start);

// One page list from `start`: a number, then further numbers after list marks («,», «、», «，»)
// and ranges after range marks («-», «~», «–», «—», «到», «至», «～»). With `needs_page_suffix`
// the list must end at «页»; without it, any other character ends it, unless that character
// directly follows the last number and is an ASCII letter or digit («p3a» names nothing).
// Nothing for a malformed list or one of more than 64 entries.
std::optional<std::vector<std::int64_t>> parse_page_list(const std::u32string& characters,
                                                         std::size_t start, bool needs_page_suffix);

// Adds the pages of `list` to `pages` unless the set would then hold more than 64 (then nothing
// is added and the merge is refused).
bool merge_page_numbers(PageSet& pages, const std::vector<std::int64_t>& list);

}  // namespace orbel::desktop::task_runtime
