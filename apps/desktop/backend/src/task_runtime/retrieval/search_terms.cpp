/*
 * Scans free text by hand for two things: a sorted list of search terms without repeats, and the
 * set of page numbers an instruction mentions. Both start by lower-casing the text; term
 * extraction then walks UTF-8 bytes, while page parsing walks decoded scalars, so its positions
 * are character indexes. At each position the page scan tries the forms that can begin there, and
 * a parsed list is merged whole or not at all. The parsers share one number reader and the same
 * limits on range width and list size.
 */
#include "task_runtime/retrieval/search_terms_internal.hpp"

#include <algorithm>
#include <limits>

#include "agent/rules/text_match_internal.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::desktop::task_runtime {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_ascii_alnum(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}
bool is_ascii_alnum_byte(unsigned char c) { return is_ascii_alnum(static_cast<char32_t>(c)); }

// Each scalar of `text`; a byte that starts no well-formed sequence becomes U+FFFD, which no
// rule below matches.
std::u32string decode_scalars(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound for the number of scalars, so the loop never has to grow the
  // string.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (const auto decoded = core::decode_utf8_at(text, i)) {
      out.push_back(decoded->scalar);
      i += decoded->length;
    } else {
      out.push_back(kReplacement);
      // Only one byte is passed over, so a well-formed sequence right after a bad byte is still
      // decoded.
      ++i;
    }
  }
  return out;
}

bool is_stop_character(char32_t c) {
  // Decoded once, on the first call, and then shared by later ones.
  static const std::u32string stops = decode_scalars(kSearchStopCharacters);
  return stops.find(c) != std::u32string::npos;
}

bool is_range_mark(char32_t c) {
  return c == U'-' || c == U'~' || c == U'\u2013' || c == U'\u2014' || c == U'\u5230' ||
         c == U'\u81F3' || c == U'\uFF5E';
}
bool is_list_mark(char32_t c) { return c == U',' || c == U'\u3001' || c == U'\uFF0C'; }
bool is_clause_end(char32_t c) {
  // «页» ends a clause too, so skipping an unusable range resumes right after its page mark and
  // later references in the same sentence are still found.
  return c == U'\n' || c == U';' || c == U'\u9875' || c == U'\uFF1B';
}
// Lets the first number stand loosely after its marker, as in «p. 7» or «page: 4». Between later
// entries parse_page_list allows only white space.
bool is_filler(char32_t c) {
  return core::is_white_space(c) || c == U'#' || c == U'.' || c == U':' || c == U'\uFF1A' ||
         c == U'\u3002';
}

constexpr char32_t kPage = U'\u9875';     // 页
constexpr char32_t kOrdinal = U'\u7B2C';  // 第
constexpr char32_t kCode = U'\u7801';     // 码

class Scanner {
 public:
  explicit Scanner(const std::u32string& c) : c_(c) {}

  std::size_t size() const { return c_.size(); }
  // Checks the bound itself, so callers may look ahead past the end and simply get false.
  bool at(std::size_t p, char32_t ch) const { return p < c_.size() && c_[p] == ch; }

  std::size_t skip_blanks(std::size_t p) const {
    while (p < c_.size() && core::is_white_space(c_[p])) ++p;
    return p;
  }
  std::size_t skip_filler(std::size_t p) const {
    while (p < c_.size() && is_filler(c_[p])) ++p;
    return p;
  }
  // Just after the next clause end, or the end of the text.
  std::size_t skip_clause(std::size_t p) const {
    while (p < c_.size() && !is_clause_end(c_[p])) ++p;
    return p < c_.size() ? p + 1 : p;
  }
  // Past an optional «第» and the filler after it.
  std::size_t skip_ordinal(std::size_t p) const { return at(p, kOrdinal) ? skip_filler(p + 1) : p; }

 private:
  // Held by reference: the string has to outlive the scanner.
  const std::u32string& c_;
};

bool contains(const std::vector<std::int64_t>& list, std::int64_t page) {
  return std::find(list.begin(), list.end(), page) != list.end();
}

// The missing pages of last+1 .. m (m - last is at most 63, so the loop is short).
std::vector<std::int64_t> missing_in_range(const std::vector<std::int64_t>& list, std::int64_t last,
                                           std::int64_t m) {
  std::vector<std::int64_t> missing;
  // Starts at `last`, which the list already holds, and lets the lookup drop it. With list 3, 5, 4
  // and m = 6, pages 4 and 5 are found and only 6 is missing.
  for (std::int64_t page = last; page <= m; ++page) {
    if (!contains(list, page)) missing.push_back(page);
    if (page == m) break;  // m may be INT64_MAX
  }
  return missing;
}

// What the «第 N1 - N2 页» form at one «第» leads to.
struct RangeForm {
  // Fallback leaves the text to parse_page_list, SkipTo drops an unusable range and resumes at
  // `next`, and Merge delivers a finished list.
  enum class Kind : std::uint8_t { Fallback, SkipTo, Merge };
  Kind kind = Kind::Fallback;
  std::size_t next = 0;
  std::vector<std::int64_t> list;
};

RangeForm skip_to(std::size_t next) { return {RangeForm::Kind::SkipTo, next, {}}; }

// Without a first number or a range mark after it, the result is Fallback. Once the range mark is
// seen the form is committed, and a later fault skips the clause: in «第9-3页» the end lies below
// the start, so the scan resumes after «页» with no page taken.
RangeForm try_range_form(const std::u32string& c, std::size_t k) {
  const Scanner s(c);
  std::size_t p = s.skip_filler(k + 1);
  const auto n1 = parse_page_number(c, p);
  if (!n1) return {};
  p = s.skip_blanks(n1->end);
  // The first number may carry its own page mark: «第3页-第5页» passes «页» here, then «-» and the
  // second «第», and gives 3, 4, 5.
  if (s.at(p, kPage)) p = s.skip_blanks(p + 1);
  if (p >= c.size() || !is_range_mark(c[p])) return {};
  p = s.skip_ordinal(s.skip_blanks(p + 1));
  const auto n2 = parse_page_number(c, p);
  if (!n2) return skip_to(s.skip_clause(p));
  // Both values are above zero by the time they are subtracted, so the difference cannot overflow.
  if (!n1->valid || !n2->valid || n2->value < n1->value ||
      n2->value - n1->value > kMaxPageRangeSpan) {
    return skip_to(s.skip_clause(n2->end));
  }
  std::vector<std::int64_t> list;
  // The exit test comes after the push, so a range ending at the largest 64-bit value never
  // increments past it.
  for (std::int64_t page = n1->value;; ++page) {
    list.push_back(page);
    if (page == n2->value) break;
  }
  p = n2->end;
  for (;;) {
    p = s.skip_blanks(p);
    // The closing «页» is required: «第3-5» at the end of the text names no page.
    if (p >= c.size()) return skip_to(p);
    const char32_t ch = c[p];
    if (ch == kPage) return {RangeForm::Kind::Merge, p + 1, std::move(list)};
    if (!is_list_mark(ch) && !is_range_mark(ch)) return skip_to(s.skip_clause(p));
    const std::size_t number_at = s.skip_ordinal(s.skip_blanks(p + 1));
    const auto m = parse_page_number(c, number_at);
    if (!m || !m->valid) return skip_to(s.skip_clause(m ? m->end : number_at));
    p = m->end;
    if (is_list_mark(ch)) {
      if (contains(list, m->value)) continue;
      if (list.size() >= kMaxPageReferences) return skip_to(s.skip_clause(p));
      list.push_back(m->value);
      continue;
    }
    const std::int64_t last = list.back();
    if (m->value < last || m->value - last > kMaxPageRangeSpan) {
      return skip_to(s.skip_clause(p));
    }
    const std::vector<std::int64_t> missing = missing_in_range(list, last, m->value);
    // Only pages not yet in the list count toward the limit here.
    if (list.size() + missing.size() > kMaxPageReferences) return skip_to(s.skip_clause(p));
    list.insert(list.end(), missing.begin(), missing.end());
  }
}

}  // namespace

// Makes two passes over the same lowered bytes, one for ASCII runs and one for Han characters; the
// sort at the end makes their order irrelevant. For example «Q3 a 报告» gives q3, 报 and 告: the lone
// letter is dropped.
std::vector<std::string> extract_search_terms(std::string_view text) {
  const std::string lowered = agent::lowercase_unicode(text);
  std::vector<std::string> terms;
  // Runs of ASCII letters and digits; every other byte (all of UTF-8's multibyte sequences
  // included) separates them.
  for (std::size_t i = 0; i < lowered.size();) {
    if (!is_ascii_alnum_byte(static_cast<unsigned char>(lowered[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < lowered.size() && is_ascii_alnum_byte(static_cast<unsigned char>(lowered[j]))) ++j;
    if (j - i > 1 || (lowered[i] >= '0' && lowered[i] <= '9')) {
      terms.emplace_back(lowered.substr(i, j - i));
    }
    i = j;
  }
  // Han text is indexed by single characters, not by words.
  for (std::size_t i = 0; i < lowered.size();) {
    const auto decoded = core::decode_utf8_at(lowered, i);
    if (!decoded) {
      ++i;
      continue;
    }
    const char32_t c = decoded->scalar;
    if (c >= kHanFirst && c <= kHanLast && !is_stop_character(c)) {
      terms.emplace_back(lowered.substr(i, decoded->length));
    }
    i += decoded->length;
  }
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

// Separates three outcomes: no digits gives nothing, a usable page has `valid` set, and zero or an
// overflow gives a read with `valid` false. `end` is set before the value is computed, so a caller
// can step past an unusable number.
std::optional<PageNumberRead> parse_page_number(const std::u32string& characters,
                                                std::size_t start) {
  std::size_t end = start;
  while (end < characters.size() && characters[end] >= U'0' && characters[end] <= U'9') ++end;
  if (end == start) return std::nullopt;
  PageNumberRead read;
  read.end = end;
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = start; i < end; ++i) {
    const std::int64_t digit = static_cast<std::int64_t>(characters[i] - U'0');
    // Tests before multiplying, because signed overflow is undefined: value * 10 + digit fits
    // exactly when value is at most (kMax - digit) / 10.
    if (value > (kMax - digit) / 10) return read;  // overflow: a number, but not a page
    value = value * 10 + digit;
  }
  read.value = value;
  read.valid = value > 0;
  return read;
}

std::optional<std::vector<std::int64_t>> parse_page_list(const std::u32string& characters,
                                                         std::size_t start,
                                                         bool needs_page_suffix) {
  const Scanner s(characters);
  const auto first = parse_page_number(characters, s.skip_filler(start));
  if (!first || !first->valid) return std::nullopt;
  std::vector<std::int64_t> list{first->value};
  std::size_t after_last = first->end;
  // `p` moves over blanks, while `after_last` stays right behind the last number for the adjacency
  // test below.
  for (std::size_t p = after_last;;) {
    p = s.skip_blanks(p);
    if (p >= characters.size()) {
      if (needs_page_suffix) return std::nullopt;
      return list;
    }
    const char32_t ch = characters[p];
    if (needs_page_suffix && ch == kPage) return list;
    if (!is_list_mark(ch) && !is_range_mark(ch)) {
      if (needs_page_suffix) return std::nullopt;
      // Looks at the character touching the number, not the one after the blanks: «p3 abc» gives
      // 3, while «p3a» gives nothing.
      if (after_last < characters.size() && is_ascii_alnum(characters[after_last])) {
        return std::nullopt;
      }
      return list;
    }
    const auto m = parse_page_number(characters, s.skip_blanks(p + 1));
    // A mark commits the list to another valid number; a dangling mark rejects the whole list,
    // including the pages already read.
    if (!m || !m->valid) return std::nullopt;
    p = after_last = m->end;
    if (is_list_mark(ch)) {
      if (contains(list, m->value)) continue;
      if (list.size() >= kMaxPageReferences) return std::nullopt;
      list.push_back(m->value);
      continue;
    }
    const std::int64_t last = list.back();
    if (m->value < last || m->value - last > kMaxPageRangeSpan) return std::nullopt;
    // `last` is already counted in the list, so a range adds m - last entries: with only 3 listed,
    // «-5» makes 1 + 2 = 3.
    if (list.size() + static_cast<std::size_t>(m->value - last) > kMaxPageReferences) {
      return std::nullopt;
    }
    // May push a page twice: «p5,3-6» gives 5, 3, 4, 5, 6. The repeats count toward the limit
    // above but vanish when the list is merged into the set.
    for (std::int64_t page = last; page < m->value;) list.push_back(++page);
  }
}

// Collects the new pages apart first, so that a refusal leaves `pages` untouched. Pages already
// present cost nothing: with 60 held, a list of 5 new pages is refused, but one of 4 new and 3
// known pages is merged.
bool merge_page_numbers(PageSet& pages, const std::vector<std::int64_t>& list) {
  PageSet added;
  for (const std::int64_t page : list) {
    if (!pages.contains(page)) added.insert(page);
  }
  if (pages.size() + added.size() > kMaxPageReferences) return false;
  pages.insert(added.begin(), added.end());
  return true;
}

PageSet extract_page_references(std::string_view query) {
  const std::u32string c = decode_scalars(agent::lowercase_unicode(query));
  const Scanner s(c);
  PageSet pages;
  std::size_t k = 0;
  while (k < c.size()) {
    std::optional<std::vector<std::int64_t>> list;
    if (c[k] == kOrdinal) {
      // Tried before the plain list because it also accepts «第» and «页» inside a range, and can
      // move the scan beyond text it rejects.
      RangeForm form = try_range_form(c, k);
      if (form.kind == RangeForm::Kind::SkipTo) {
        k = form.next;
        continue;
      }
      if (form.kind == RangeForm::Kind::Merge) {
        if (!merge_page_numbers(pages, form.list)) break;
        k = form.next;
        continue;
      }
      list = parse_page_list(c, k + 1, true);
    } else if (c[k] == kPage && s.at(k + 1, kCode)) {
      // «页码» comes before its number, so no closing page mark is asked for.
      list = parse_page_list(c, k + 2, false);
    } else if (k == 0 || !is_ascii_alnum(c[k - 1])) {
      if (c.compare(k, 4, U"page") == 0) {
        list = parse_page_list(c, k + 4, false);
      } else if (c[k] == U'p') {
        list = parse_page_list(c, k + 1, false);
      }
    }
    if (list && !merge_page_numbers(pages, *list)) break;
    // Moves one character even after a list was read; its digits are passed again harmlessly,
    // since a number without a marker starts no form.
    ++k;
  }
  return pages;
}

}  // namespace orbel::desktop::task_runtime
