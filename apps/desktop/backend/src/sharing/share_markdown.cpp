#include "sharing/share_markdown.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "orbel/core/base/text.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/net/url.hpp"
#include "sharing/share_html_internal.hpp"
#include "sharing/share_reader_check.hpp"

namespace orbel::desktop::sharing {
namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower_ascii(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

// The White_Space scalar at `at`, as its byte length; 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) return byte == ' ' || (byte >= '\t' && byte <= '\r') ? 1 : 0;
  auto decoded = core::decode_utf8_at(text, at);
  return decoded && core::is_white_space(decoded->scalar) ? decoded->length : 0;
}

bool is_ascii_punctuation(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) ||
         (u >= 0x7B && u <= 0x7E);
}

// Whether the byte at `at` is escaped: an odd run of backslashes stands just before it.
bool is_escaped(std::string_view text, std::size_t at) {
  std::size_t run = 0;
  while (run < at && text[at - run - 1] == '\\') ++run;
  return run % 2 == 1;
}

// The text as a reader takes it: each backslash before ASCII punctuation dropped.
std::string unescape_punctuation(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && is_ascii_punctuation(text[i + 1])) ++i;
    out.push_back(text[i]);
  }
  return out;
}

bool is_blank(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t ws = white_space_at(line, i);
    if (ws == 0) return false;
    i += ws;
  }
  return true;
}

bool is_blank_line_break(std::string_view text, std::size_t newline) {
  // A line feed whose next line is blank: the block ends there.
  std::size_t i = newline + 1;
  while (i < text.size() && text[i] != '\n') {
    const std::size_t ws = white_space_at(text, i);
    if (ws == 0) return false;
    i += ws;
  }
  return true;
}

// A set of bytes, to find the next of them in a text by a table: find_first_of searches the
// set once for every byte of the text.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (const char c : bytes) in_[static_cast<unsigned char>(c)] = true;
  }
  std::size_t find(std::string_view text, std::size_t from = 0) const {
    for (; from < text.size(); ++from) {
      if (in_[static_cast<unsigned char>(text[from])]) return from;
    }
    return std::string_view::npos;
  }

 private:
  std::array<bool, 256> in_{};
};

// --- the text as a CommonMark reader parts it ---------------------------------------------------

// [begin, end) ranges of the text, in text order.
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

bool in_ranges(const Ranges& ranges, std::size_t at) {
  auto after = std::upper_bound(ranges.begin(), ranges.end(), at,
                                [](std::size_t k, const auto& range) { return k < range.first; });
  return after != ranges.begin() && at < std::prev(after)->second;
}

// The first range of `ranges` that begins after `at`, as its beginning; npos when none.
std::size_t next_range_after(const Ranges& ranges, std::size_t at) {
  auto after = std::upper_bound(ranges.begin(), ranges.end(), at,
                                [](std::size_t k, const auto& range) { return k < range.first; });
  return after == ranges.end() ? std::string_view::npos : after->first;
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// CommonMark's whitespace inside tags and link tails.
bool is_markdown_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The next place of a needle at or after a position. A search that found nothing, or found a
// place at or beyond the one asked for, answers that one again, so that many openers without
// their closer read the text once.
class NextOf {
 public:
  NextOf(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  std::size_t operator()(std::size_t at) {
    if (searched_ && at >= from_ && at <= found_) return found_;
    searched_ = true;
    from_ = at;
    found_ = text_.find(needle_, at);
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view needle_;
  bool searched_ = false;
  std::size_t from_ = 0;
  std::size_t found_ = std::string_view::npos;
};

struct Searches {
  explicit Searches(std::string_view text)
      : double_quote(text, "\""),
        single_quote(text, "'"),
        greater(text, ">"),
        double_dash(text, "--"),
        instruction_end(text, "?>"),
        cdata_end(text, "]]>") {}
  NextOf double_quote, single_quote, greater, double_dash, instruction_end, cdata_end;
};

// The end of the raw HTML that CommonMark reads at the "<" at `at` (an open or closing tag, a
// comment, a processing instruction, a declaration or CDATA) within `limit`; npos when none.
std::size_t raw_html_end(std::string_view text, std::size_t at, std::size_t limit,
                         Searches& search) {
  auto ends_within = [&](std::size_t found, std::size_t length) {
    return found == std::string_view::npos || found + length > limit ? std::string_view::npos
                                                                     : found + length;
  };
  std::size_t i = at + 1;
  if (i >= limit) return std::string_view::npos;
  const char c = text[i];
  auto tag_name = [&] {
    while (i < limit && (is_ascii_letter(text[i]) || is_ascii_digit(text[i]) || text[i] == '-')) {
      ++i;
    }
  };
  if (is_ascii_letter(c)) {
    tag_name();
    while (true) {
      const std::size_t spaces = i;
      while (i < limit && is_markdown_whitespace(text[i])) ++i;
      if (i < limit && text[i] == '>') return i + 1;
      if (i + 1 < limit && text[i] == '/' && text[i + 1] == '>') return i + 2;
      if (i == spaces || i >= limit) return std::string_view::npos;
      if (!is_ascii_letter(text[i]) && text[i] != '_' && text[i] != ':') {
        return std::string_view::npos;
      }
      while (i < limit && (is_ascii_letter(text[i]) || is_ascii_digit(text[i]) || text[i] == '_' ||
                           text[i] == '.' || text[i] == ':' || text[i] == '-')) {
        ++i;
      }
      std::size_t j = i;
      while (j < limit && is_markdown_whitespace(text[j])) ++j;
      if (j >= limit || text[j] != '=') continue;
      ++j;
      while (j < limit && is_markdown_whitespace(text[j])) ++j;
      if (j >= limit) return std::string_view::npos;
      if (text[j] == '"' || text[j] == '\'') {
        const std::size_t close =
            text[j] == '"' ? search.double_quote(j + 1) : search.single_quote(j + 1);
        if (close == std::string_view::npos || close >= limit) return std::string_view::npos;
        i = close + 1;
      } else {
        std::size_t k = j;
        while (k < limit && !is_markdown_whitespace(text[k]) &&
               std::string_view("\"'=<>`").find(text[k]) == std::string_view::npos) {
          ++k;
        }
        if (k == j) return std::string_view::npos;
        i = k;
      }
    }
  }
  if (c == '/') {
    ++i;
    if (i >= limit || !is_ascii_letter(text[i])) return std::string_view::npos;
    tag_name();
    while (i < limit && is_markdown_whitespace(text[i])) ++i;
    return i < limit && text[i] == '>' ? i + 1 : std::string_view::npos;
  }
  if (c == '?') return ends_within(search.instruction_end(at + 2), 2);
  if (c != '!') return std::string_view::npos;
  const std::string_view rest = text.substr(at, limit - at);
  if (rest.starts_with("<!--")) {
    // As cmark-gfm reads a comment: not begun with ">" or "->", no "--" inside, then "-->".
    if (rest.starts_with("<!-->") || rest.starts_with("<!--->")) return std::string_view::npos;
    const std::size_t dashes = search.double_dash(at + 4);
    if (dashes == std::string_view::npos || dashes + 2 >= limit || text[dashes + 2] != '>') {
      return std::string_view::npos;
    }
    return dashes + 3;
  }
  if (rest.starts_with("<![CDATA[")) return ends_within(search.cdata_end(at + 9), 3);
  if (rest.size() > 2 && rest[2] >= 'A' && rest[2] <= 'Z') {
    return ends_within(search.greater(at + 2), 1);
  }
  return std::string_view::npos;
}

bool is_scheme_char(char c, bool first) {
  if (first) return is_ascii_letter(c);
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// The end of the autolink that CommonMark reads at the "<" at `at` within `limit`: a scheme of
// 2 to 32 characters, ":", then no control, space, "<" or ">" up to the ">"; or an e-mail
// address. npos when none.
std::size_t strict_autolink_end(std::string_view text, std::size_t at, std::size_t limit) {
  std::size_t i = at + 1;
  while (i < limit && i - at - 1 < 33 && is_scheme_char(text[i], i == at + 1)) ++i;
  const std::size_t scheme = i - at - 1;
  if (scheme >= 2 && scheme <= 32 && i < limit && text[i] == ':') {
    for (++i; i < limit; ++i) {
      const auto u = static_cast<unsigned char>(text[i]);
      if (text[i] == '>') return i + 1;
      if (u <= 0x20 || u == 0x7F || text[i] == '<') break;
    }
  }
  static constexpr std::string_view kLocalPart = ".!#$%&'*+/=?^_`{|}~-";
  i = at + 1;
  while (i < limit && (is_ascii_letter(text[i]) || is_ascii_digit(text[i]) ||
                       kLocalPart.find(text[i]) != std::string_view::npos)) {
    ++i;
  }
  if (i == at + 1 || i >= limit || text[i] != '@') return std::string_view::npos;
  ++i;
  while (true) {
    const std::size_t label = i;
    while (i < limit && i - label < 63 &&
           (is_ascii_letter(text[i]) || is_ascii_digit(text[i]) || text[i] == '-')) {
      ++i;
    }
    if (i == label || text[label] == '-' || text[i - 1] == '-') return std::string_view::npos;
    if (i < limit && text[i] == '>') return i + 1;
    if (i >= limit || text[i] != '.') return std::string_view::npos;
    ++i;
  }
}

// An inline link's tail as CommonMark reads it from its "(": the destination (between its
// angle brackets when it has them) and the end after the ")".
struct LinkTail {
  std::size_t destination_begin = 0;
  std::size_t destination_end = 0;
  std::size_t end = 0;
};

// Spaces and tabs, and at most one line ending among them.
std::size_t skip_spaces_and_a_line_ending(std::string_view text, std::size_t i, std::size_t limit) {
  while (i < limit && is_space_or_tab(text[i])) ++i;
  if (i < limit && text[i] == '\r') ++i;
  if (i < limit && text[i] == '\n') ++i;
  while (i < limit && is_space_or_tab(text[i])) ++i;
  return i;
}

// A link destination as CommonMark reads it at `i`: "<" up to an unescaped ">" on the same
// line without an unescaped "<", or a run without controls or spaces whose unescaped
// parentheses balance (or that a blank ends). [begin, end) of the destination and the index
// after it.
struct Destination {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t after = 0;
};

std::optional<Destination> link_destination(std::string_view text, std::size_t i,
                                            std::size_t limit) {
  if (i < limit && text[i] == '<') {
    for (std::size_t j = i + 1; j < limit; ++j) {
      const char c = text[j];
      if (c == '\\' && j + 1 < limit && is_ascii_punctuation(text[j + 1])) {
        ++j;
      } else if (c == '>') {
        return Destination{i + 1, j, j + 1};
      } else if (c == '\n' || c == '\r' || c == '<') {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  // As cmark-gfm reads it: a blank or a control ends it whatever its parentheses, a ")" only
  // when they balance.
  int depth = 0;
  std::size_t j = i;
  for (; j < limit; ++j) {
    const char c = text[j];
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' && j + 1 < limit && is_ascii_punctuation(text[j + 1])) {
      ++j;
    } else if (u <= 0x20 || u == 0x7F) {
      return Destination{i, j, j};
    } else if (c == '(') {
      if (++depth > 32) return std::nullopt;
    } else if (c == ')') {
      if (depth == 0) break;
      --depth;
    }
  }
  if (depth != 0) return std::nullopt;
  return Destination{i, j, j};
}

// The end of a link title at `i` ('"', "'" or "(" up to its unescaped closer); npos when none.
std::size_t link_title_end(std::string_view text, std::size_t i, std::size_t limit) {
  if (i >= limit || (text[i] != '"' && text[i] != '\'' && text[i] != '(')) {
    return std::string_view::npos;
  }
  const char close = text[i] == '(' ? ')' : text[i];
  for (std::size_t j = i + 1; j < limit; ++j) {
    if (text[j] == '\\' && j + 1 < limit && is_ascii_punctuation(text[j + 1])) {
      ++j;
    } else if (text[j] == close) {
      return j + 1;
    } else if (close == ')' && text[j] == '(') {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

std::optional<LinkTail> link_tail(std::string_view text, std::size_t paren, std::size_t limit) {
  std::size_t i = skip_spaces_and_a_line_ending(text, paren + 1, limit);
  LinkTail tail{i, i, 0};
  if (i < limit && text[i] != ')') {
    const auto destination = link_destination(text, i, limit);
    if (!destination) return std::nullopt;
    tail.destination_begin = destination->begin;
    tail.destination_end = destination->end;
    i = destination->after;
    const std::size_t spaced = skip_spaces_and_a_line_ending(text, i, limit);
    if (spaced > i) {
      const std::size_t title = link_title_end(text, spaced, limit);
      i = title == std::string_view::npos ? spaced
                                          : skip_spaces_and_a_line_ending(text, title, limit);
    }
  }
  if (i >= limit || text[i] != ')') return std::nullopt;
  tail.end = i + 1;
  return tail;
}

// What stands before a line's own text: indentation, quote markers, list bullets and numbers,
// and a task box behind a list marker ("> ", "  - ", "3. ", "- [ ] ").
struct LineMarkers {
  std::size_t text = 0;  // where the line's own text begins
  int quotes = 0;
  bool item = false;  // a list item begins on the line
  // ... and may begin inside a paragraph: it holds text, and a number is 1
  bool item_interrupts = false;
};

LineMarkers line_markers(std::string_view text, std::size_t at, std::size_t end) {
  LineMarkers markers;
  std::size_t i = at;
  bool after_list_marker = false;
  while (true) {
    while (i < end && is_space_or_tab(text[i])) ++i;
    markers.text = i;
    if (i >= end) {
      markers.item_interrupts = false;  // an empty item
      return markers;
    }
    const char c = text[i];
    if (c == '>') {
      ++i;
      ++markers.quotes;
      after_list_marker = false;
      continue;
    }
    if ((c == '-' || c == '+' || c == '*') && (i + 1 == end || is_space_or_tab(text[i + 1]))) {
      ++i;
      after_list_marker = markers.item = markers.item_interrupts = true;
      continue;
    }
    std::size_t digits = i;
    while (digits < end && digits - i < 9 && is_ascii_digit(text[digits])) ++digits;
    if (digits > i && digits < end && (text[digits] == '.' || text[digits] == ')') &&
        (digits + 1 == end || is_space_or_tab(text[digits + 1]))) {
      markers.item_interrupts = text.substr(i, digits - i) == "1";
      i = digits + 1;
      after_list_marker = markers.item = true;
      continue;
    }
    if (after_list_marker && c == '[' && i + 3 < end &&
        (text[i + 1] == ' ' || text[i + 1] == 'x' || text[i + 1] == 'X') && text[i + 2] == ']' &&
        is_space_or_tab(text[i + 3])) {
      i += 3;
      after_list_marker = false;
      continue;
    }
    return markers;
  }
}

std::size_t after_container_markers(std::string_view text, std::size_t at, std::size_t end) {
  return line_markers(text, at, end).text;
}

struct Fence {
  char marker;
  std::size_t length;
};

// The fence a line opens: three or more "`" or "~" behind up to three spaces, a backtick
// fence's info string without a backtick.
std::optional<Fence> opening_fence(std::string_view line) {
  std::size_t i = 0;
  while (i < 3 && i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
  const char marker = line[i];
  std::size_t end = i;
  while (end < line.size() && line[end] == marker) ++end;
  if (end - i < 3) return std::nullopt;
  if (marker == '`' && line.find('`', end) != std::string_view::npos) return std::nullopt;
  return Fence{marker, end - i};
}

bool closes_fence(std::string_view line, const Fence& fence) {
  std::size_t i = 0;
  while (i < 3 && i < line.size() && line[i] == ' ') ++i;
  std::size_t end = i;
  while (end < line.size() && line[end] == fence.marker) ++end;
  return end - i >= fence.length && is_blank(line.substr(end));
}

// The text as a reader parts it, as far as the passes need it: the content of code spans and
// fenced code blocks, and the HTML blocks, which a reader passes to the browser as written.
// Where the reading is unsure it finds less code rather than more: code is what the passes
// leave alone.
struct ReaderMap {
  Ranges code;
  Ranges html;
  Ranges fences;  // the fenced code blocks among the code, which part blocks as well
  Ranges runs;    // the runs of inline text (a paragraph, a heading, a table cell)
};

// Where the run of inline text that holds `at` ends; the end of its line when it is in none.
std::size_t run_end(const ReaderMap& map, std::string_view text, std::size_t at) {
  auto after = std::upper_bound(map.runs.begin(), map.runs.end(), at,
                                [](std::size_t k, const auto& range) { return k < range.first; });
  if (after != map.runs.begin() && at < std::prev(after)->second) return std::prev(after)->second;
  return std::min(text.find('\n', at), text.size());
}

// The code spans of one run of inline text [begin, end): read left to right, a backslash
// escape, an autolink, raw HTML and a link's tail ("(" destination title ")") each go before a
// backtick inside them; a backtick run opens a span that the next run of the same length
// closes, else it is text.
void add_code_spans(std::string_view text, std::size_t begin, std::size_t end, Searches& search,
                    Ranges& code) {
  struct Run {
    std::size_t at;
    std::size_t length;
  };
  const std::string_view bounded = text.substr(0, end);
  std::vector<Run> runs;
  for (std::size_t i = bounded.find('`', begin); i < end; i = bounded.find('`', i)) {
    const std::size_t run = i;
    while (i < end && text[i] == '`') ++i;
    runs.push_back({run, i - run});
  }
  if (runs.size() < 2) return;  // no span without two runs
  // The closer of an opener of `length` in run `index`: the next run of that length, searched as
  // cmark-gfm searches it. It remembers where it last saw a run of each length, and once a search
  // has run to the end it takes a remembered place at or before the opener for none; a later
  // span can lower that place, so that a span after it is missed. Following that finds the code
  // the reader finds, and not more.
  constexpr std::size_t kLongestRun = 80;
  std::array<std::size_t, kLongestRun + 1> seen{};
  bool searched_to_end = false;
  auto closer_of = [&](std::size_t index, std::size_t length) -> std::optional<std::size_t> {
    if (length > kLongestRun) return std::nullopt;
    if (searched_to_end && seen[length] <= runs[index].at + runs[index].length) {
      return std::nullopt;
    }
    for (std::size_t k = index + 1; k < runs.size(); ++k) {
      if (runs[k].length <= kLongestRun) seen[runs[k].length] = runs[k].at;
      if (runs[k].length == length) return k;
    }
    searched_to_end = true;
    return std::nullopt;
  };
  std::size_t next_run = 0;  // the first run not yet passed
  struct Opener {
    bool image;
  };
  std::vector<Opener> openers;
  std::size_t inactive_below = 0;  // link openers below this are inside a link: no link opens
  for (std::size_t i = begin; i < end;) {
    static constexpr ByteSet kInlineMarks("\\`<[]!");
    i = std::min(kInlineMarks.find(bounded, i), end);
    if (i == end) break;
    const char c = text[i];
    if (c == '\\') {
      i += i + 1 < end && is_ascii_punctuation(text[i + 1]) ? 2 : 1;
    } else if (c == '`') {
      while (runs[next_run].at + runs[next_run].length <= i) ++next_run;
      const Run& run = runs[next_run];
      const std::size_t length = run.at + run.length - i;
      const std::optional<std::size_t> closer = closer_of(next_run, length);
      if (!closer) {
        i += length;
        continue;
      }
      const Run& close = runs[*closer];
      code.emplace_back(i + length, close.at);
      i = close.at + close.length;
    } else if (c == '<') {
      std::size_t after = strict_autolink_end(text, i, end);
      if (after == std::string_view::npos) after = raw_html_end(text, i, end, search);
      i = after == std::string_view::npos ? i + 1 : after;
    } else if (c == '[' || (c == '!' && i + 1 < end && text[i + 1] == '[')) {
      openers.push_back({c == '!'});
      i += c == '!' ? 2 : 1;
    } else if (c == ']' && !openers.empty()) {
      const Opener opener = openers.back();
      openers.pop_back();
      const bool active = opener.image || openers.size() >= inactive_below;
      inactive_below = std::min(inactive_below, openers.size());
      std::optional<LinkTail> tail;
      if (active && i + 1 < end && text[i + 1] == '(') tail = link_tail(text, i + 1, end);
      if (tail) {
        if (!opener.image) inactive_below = openers.size();
        i = tail->end;
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
}

// Whether `text` holds `needle` (lower case) in any letter case.
bool contains_ignoring_case(std::string_view text, std::string_view needle) {
  for (std::size_t k = 0; k + needle.size() <= text.size(); ++k) {
    if (starts_with_ignoring_case(text, k, needle)) return true;
  }
  return false;
}

// An HTML block that a line starting at `at` opens (CommonMark's seven kinds), as the text that
// ends it on some line ("" for a blank line); nothing when the line opens none. Kind 7, a
// complete tag alone on its line, cannot interrupt a paragraph.
std::optional<std::string_view> html_block_end(std::string_view text, std::size_t at,
                                               std::size_t line_end, bool in_paragraph,
                                               Searches& search) {
  if (at >= line_end || text[at] != '<') return std::nullopt;
  const std::string_view line = text.substr(at, line_end - at);
  auto named = [&](std::string_view name, std::size_t from) {
    if (!starts_with_ignoring_case(line, from, name)) return false;
    const std::size_t after = from + name.size();
    return after == line.size() || is_space_or_tab(line[after]) || line[after] == '>' ||
           (line[after] == '/' && after + 1 < line.size() && line[after + 1] == '>') ||
           line[after] == '\r';
  };
  for (std::string_view name : {"script", "pre", "style", "textarea"}) {
    if (named(name, 1)) {
      static constexpr std::string_view kEnds[] = {"</script>", "</pre>", "</style>",
                                                   "</textarea>"};
      for (std::string_view end : kEnds) {
        if (end.substr(2, name.size()) == name) return end;
      }
    }
  }
  if (line.starts_with("<!--")) return "-->";
  if (line.starts_with("<?")) return "?>";
  if (line.starts_with("<![CDATA[")) return "]]>";
  // A declaration: "<!" and an upper-case letter, as cmark-gfm reads it.
  if (line.size() > 2 && line[1] == '!' && line[2] >= 'A' && line[2] <= 'Z') return ">";
  static constexpr std::string_view kBlockNames[] = {
      "address", "article",  "aside",  "base",     "basefont", "blockquote", "body",
      "caption", "center",   "col",    "colgroup", "dd",       "details",    "dialog",
      "dir",     "div",      "dl",     "dt",       "fieldset", "figcaption", "figure",
      "footer",  "form",     "frame",  "frameset", "h1",       "h2",         "h3",
      "h4",      "h5",       "h6",     "head",     "header",   "hr",         "html",
      "iframe",  "legend",   "li",     "link",     "main",     "menu",       "menuitem",
      "nav",     "noframes", "ol",     "optgroup", "option",   "p",          "param",
      "search",  "section",  "source", "summary",  "table",    "tbody",      "td",
      "tfoot",   "th",       "thead",  "title",    "tr",       "track",      "ul"};
  const std::size_t name = line.size() > 1 && line[1] == '/' ? 2 : 1;
  for (std::string_view block : kBlockNames) {
    if (named(block, name)) return "";
  }
  if (in_paragraph) return std::nullopt;
  const std::size_t tag = raw_html_end(text, at, line_end, search);
  if (tag == std::string_view::npos || (line[1] != '/' && !is_ascii_letter(line[1]))) {
    return std::nullopt;
  }
  return is_blank(text.substr(tag, line_end - tag)) ? std::optional<std::string_view>("")
                                                    : std::nullopt;
}

// Whether a line's own text is a thematic break or a setext heading's underline: three or more
// of one of "*" and "_", or one or more "=" or "-", and blanks.
bool is_rule_line(std::string_view line) {
  char mark = 0;
  std::size_t count = 0;
  for (const char c : line) {
    if (is_space_or_tab(c) || c == '\r') continue;
    if (c != '-' && c != '*' && c != '_' && c != '=') return false;
    if (mark != 0 && c != mark) return false;
    mark = c;
    ++count;
  }
  return mark == '=' || mark == '-' ? count >= 1 : count >= 3;
}

// Whether the line at `at` is a reference definition as cmark-gfm reads one: "[", a label without
// an unescaped bracket that is not blank, "]:", a destination ("<" ... ">", or a run without
// blanks, its parentheses as they come) and an optional title, then nothing on the line. A
// destination or title that goes on to the next line counts as one too.
bool is_definition_line(std::string_view text, std::size_t at, std::size_t line_end,
                        bool* goes_on = nullptr) {
  if (at >= line_end || text[at] != '[') return false;
  bool blank = true;
  std::size_t i = at + 1;
  for (; i < line_end && i <= at + 1000; ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < line_end && is_ascii_punctuation(text[i + 1])) {
      ++i;
      blank = false;
    } else if (c == '[') {
      return false;
    } else if (c == ']') {
      break;
    } else if (!is_space_or_tab(c)) {
      blank = false;
    }
  }
  if (blank || i + 1 >= line_end || text[i] != ']' || text[i + 1] != ':') {
    return !blank && i + 1 == line_end && text[i] == ']';  // "]" ends the line: ":" may follow
  }
  i += 2;
  while (i < line_end && is_space_or_tab(text[i])) ++i;
  if (i >= line_end) {  // the destination on the next line
    if (goes_on != nullptr) *goes_on = true;
    return true;
  }
  if (text[i] == '<') {
    while (i < line_end && text[i] != '>') i += text[i] == '\\' ? 2 : 1;
    if (i >= line_end) return false;
    ++i;
  } else {
    while (i<line_end&& static_cast<unsigned char>(text[i])> 0x20) ++i;
  }
  const std::size_t after = i;
  while (i < line_end && is_space_or_tab(text[i])) ++i;
  if (i >= line_end) return true;
  if (i == after) return false;
  if (text[i] != '"' && text[i] != '\'' && text[i] != '(') return false;
  const std::size_t title = link_title_end(text, i, line_end);
  if (title == std::string_view::npos) return true;  // a title may go on to the next line
  return is_blank(text.substr(title, line_end - title));
}

// Whether the line at `at` is a table's delimiter row: "|", ":", "-" and blanks only, a "-"
// and a "|" among them, behind any quote markers. The line before it is the table's header,
// which may begin without a "|", and so may the rows after it.
bool is_delimiter_row(std::string_view text, std::size_t at) {
  const std::size_t end = std::min(text.find('\n', at), text.size());
  std::size_t i = at;
  while (i < end && (is_space_or_tab(text[i]) || text[i] == '>')) ++i;
  bool dash = false;
  bool pipe = false;
  for (; i < end; ++i) {
    const char c = text[i];
    if (c == '-') {
      dash = true;
    } else if (c == '|') {
      pipe = true;
    } else if (c != ':' && !is_space_or_tab(c) && c != '\r') {
      return false;
    }
  }
  return dash && pipe;
}

ReaderMap reader_map(std::string_view text) {
  ReaderMap map;
  Searches search(text);
  std::optional<Fence> fence;
  std::size_t fenced_from = 0;
  std::optional<Fence> container_fence;  // a fence open in a quote or list item
  int fence_quotes = 0;
  std::size_t fence_indent = 0;
  bool in_html = false;       // an HTML block is open
  std::string_view html_end;  // the text on the line that ends it ("" for a blank line)
  std::size_t html_from = 0;
  bool html_contained = false;  // the HTML block stands in a quote or list item
  int html_quotes = 0;
  std::size_t html_indent = 0;                 // the column of the list item's text that holds it
  std::size_t block = std::string_view::npos;  // where the current run of inline text began
  int block_quotes = 0;
  bool definition_goes_on = false;    // a definition's destination stands on the next line
  bool block_in_item = false;         // the block began behind a list marker
  std::size_t block_item_indent = 0;  // ... whose text begins in this column
  auto inline_run = [&](std::size_t from, std::size_t to) {
    add_code_spans(text, from, to, search, map.code);
    map.runs.emplace_back(from, to);
  };
  auto end_block = [&](std::size_t at) {
    if (block != std::string_view::npos) inline_run(block, at);
    block = std::string_view::npos;
  };
  bool in_table = false;  // the line before was a row of a table
  for (std::size_t line = 0;;) {
    std::size_t line_end = text.find('\n', line);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view content = text.substr(line, line_end - line);
    const std::size_t next = std::min(line_end + 1, text.size());
    bool table_line = false;
    if (fence) {
      if (closes_fence(content, *fence)) {
        map.code.emplace_back(fenced_from, line);
        map.fences.emplace_back(fenced_from, line);
        fence.reset();
      }
      in_table = false;
      if (line_end == text.size()) break;
      line = line_end + 1;
      continue;
    }
    if (container_fence) {
      const LineMarkers markers = line_markers(text, line, line_end);
      std::size_t indent = 0;
      while (indent < content.size() && content[indent] == ' ') ++indent;
      const bool container_ended =
          markers.quotes < fence_quotes ||
          (fence_indent > 0 && markers.quotes == 0 && indent < fence_indent && !is_blank(content));
      if (container_ended) {
        container_fence.reset();  // and the line is read as any other
      } else {
        if (closes_fence(text.substr(markers.text, line_end - markers.text), *container_fence)) {
          container_fence.reset();
        }
        in_table = false;
        if (line_end == text.size()) break;
        line = line_end + 1;
        continue;
      }
    }
    if (in_html) {
      // An HTML block in a container ends with it: at a blank line, a line with fewer quote
      // markers, or one indented less than the list item's text.
      const LineMarkers markers = line_markers(text, line, line_end);
      std::size_t indent = 0;
      while (indent < content.size() && content[indent] == ' ') ++indent;
      const bool container_ended =
          html_contained && (is_blank(content) || markers.quotes < html_quotes ||
                             (html_indent > 0 && markers.quotes == 0 && indent < html_indent));
      if (container_ended) {
        map.html.emplace_back(html_from, line);
        in_html = false;
      } else {
        bool ends = false;
        if (html_end.empty()) {
          ends = is_blank(content);
        } else if (html_end.starts_with("</")) {
          ends = contains_ignoring_case(content, html_end);
        } else {
          ends = content.find(html_end) != std::string_view::npos;
        }
        if (ends) {
          map.html.emplace_back(html_from, html_end.empty() ? line : next);
          in_html = false;
        }
        in_table = false;
        if (line_end == text.size()) break;
        line = line_end + 1;
        continue;
      }
    }
    if (auto opened = opening_fence(content)) {
      end_block(line);
      fence = opened;
      fenced_from = next;
    } else if (is_blank(content)) {
      end_block(line);
    } else {
      const LineMarkers markers = line_markers(text, line, line_end);
      const std::size_t own = markers.text;
      std::size_t unquoted = line;  // the line behind its quote markers
      while (unquoted < line_end && (is_space_or_tab(text[unquoted]) || text[unquoted] == '>')) {
        ++unquoted;
      }
      if ((markers.quotes > 0 && !markers.item && is_blank(text.substr(own, line_end - own))) ||
          is_rule_line(text.substr(unquoted, line_end - unquoted))) {
        // A quote's blank line, a thematic break or a heading's underline: the block ends.
        end_block(line);
        in_table = false;
        if (line_end == text.size()) break;
        line = line_end + 1;
        continue;
      }
      std::size_t indent = 0;
      while (line + indent < line_end && text[line + indent] == ' ') ++indent;
      // A quote that begins left of the text of the list item that holds the block is none of
      // the item's.
      const bool quote_outside_item =
          block_in_item && markers.quotes > 0 && indent < block_item_indent;
      // A line outside the quote or list item of an open paragraph continues it only lazily,
      // and then any HTML block may begin there.
      const bool continues_paragraph = block != std::string_view::npos &&
                                       markers.quotes >= block_quotes &&
                                       !(block_in_item && !is_space_or_tab(text[line]));
      // A list item begins a block, but inside a paragraph only one with text and, numbered,
      // numbered 1.
      const bool new_item = markers.item && (!continues_paragraph || markers.item_interrupts);
      std::size_t hashes = own;
      while (hashes < line_end && hashes - own < 7 && text[hashes] == '#') ++hashes;
      const bool heading = hashes > own && hashes - own <= 6 &&
                           (hashes == line_end || is_space_or_tab(text[hashes]));
      if (heading) {
        end_block(line);
        inline_run(hashes, line_end);
      } else if (auto contained =
                     own > line ? opening_fence(text.substr(own, line_end - own)) : std::nullopt) {
        // A fence in a quote or list item: its lines, up to its closing fence or the end of its
        // container, are no inline text; what they hold is not read as code here.
        end_block(line);
        container_fence = *contained;
        fence_quotes = markers.quotes;
        fence_indent = markers.item ? own - line : 0;
      } else if (in_table || (line_end < text.size() && is_delimiter_row(text, next))) {
        // A table row: each cell is read on its own, parted at each unescaped "|".
        end_block(line);
        in_table = true;
        table_line = true;
        std::size_t cell = own;
        for (std::size_t k = own; k < line_end; ++k) {
          if (text[k] == '\\') {
            ++k;
          } else if (text[k] == '|') {
            inline_run(cell, k);
            cell = k + 1;
          }
        }
        inline_run(cell, line_end);
      } else if (auto end = html_block_end(text, own, line_end, continues_paragraph, search)) {
        end_block(line);
        html_from = line;
        in_html = true;
        html_end = *end;
        html_contained = own > line;
        html_quotes = markers.quotes;
        html_indent = markers.item ? own - line : 0;
        // A block may end on the line that opens it.
        const std::string_view rest = text.substr(own + 1, line_end - own - 1);
        if (!end->empty() && (end->starts_with("</") ? contains_ignoring_case(rest, *end)
                                                     : rest.find(*end) != std::string_view::npos)) {
          map.html.emplace_back(html_from, next);
          in_html = false;
        }
      } else if ((block == std::string_view::npos || new_item || markers.quotes > block_quotes ||
                  quote_outside_item) &&
                 is_definition_line(text, own, line_end, &definition_goes_on)) {
        // A reference definition, which a paragraph begins with: its text is no inline text,
        // nor does a paragraph begin before the next line, nor on it when the destination
        // stands there.
        end_block(line);
        in_table = false;
        if (definition_goes_on && line_end < text.size()) {
          definition_goes_on = false;
          const std::size_t after = std::min(text.find('\n', next), text.size());
          if (!is_blank(text.substr(next, after - next))) {
            if (after == text.size()) break;
            line = after + 1;
            continue;
          }
        }
      } else if (block == std::string_view::npos || new_item || markers.quotes > block_quotes ||
                 quote_outside_item) {
        // A new item, a deeper quote, or a quote that begins outside the item of the block.
        end_block(line);
        block = line;
        block_quotes = markers.quotes;
        block_in_item = markers.item;
        block_item_indent = markers.item ? own - line : 0;
      }
    }
    in_table = table_line;
    if (line_end == text.size()) break;
    line = line_end + 1;
  }
  if (fence) {  // an open fence runs to the end
    map.code.emplace_back(fenced_from, text.size());
    map.fences.emplace_back(fenced_from, text.size());
  }
  if (in_html) map.html.emplace_back(html_from, text.size());
  end_block(text.size());
  std::sort(map.code.begin(), map.code.end());
  std::sort(map.runs.begin(), map.runs.end());
  return map;
}

// --- internal references ------------------------------------------------------------------------

// The bracket `bracket` ("[" or "]") at or after `from`, as a reader takes it: where its
// character begins (at the backslash when it is escaped) and whether it is escaped. In code a
// backslash is the code's own: a bracket there is only itself.
struct ReadBracket {
  std::size_t begin = std::string_view::npos;
  std::size_t end = std::string_view::npos;
  bool escaped = false;
};

ReadBracket next_bracket(std::string_view text, const Ranges& code, char bracket,
                         std::size_t from) {
  const std::size_t at = text.find(bracket, from);
  if (at == std::string_view::npos) return {};
  const bool escaped = !in_ranges(code, at) && is_escaped(text, at);
  return {escaped ? at - 1 : at, at + 1, escaped};
}

// The end of the "]]" that closes an internal reference whose "[[" ends at `from`; none when
// there is none. A reader takes "\]" as "]", so "]]", "\]]", "]\]" and "\]\]" all close, and in
// code only "]]". But where the renderer escapes nothing outside code (addresses, math, a
// block's own source) a backslash is the text's own: a bare "]" followed by "\]" may be such
// text and no close. It closes only when no other close follows, and then the last one does, so
// that the reference is never cut short.
std::optional<std::size_t> reference_close(std::string_view text, const Ranges& code,
                                           std::size_t from) {
  std::optional<std::size_t> last_unsure;
  ReadBracket previous = next_bracket(text, code, ']', from);
  while (previous.end != std::string_view::npos) {
    const ReadBracket next = next_bracket(text, code, ']', previous.end);
    if (next.begin == previous.end) {
      if (previous.escaped || !next.escaped) return next.end;
      last_unsure = next.end;
    }
    previous = next;
  }
  return last_unsure;
}

// The first run of non-White_Space characters of `text`, with "<" and ">" stripped from both
// ends.
std::string_view link_target(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t ws = white_space_at(text, start);
    if (ws == 0) break;
    start += ws;
  }
  std::size_t end = start;
  while (end < text.size() && white_space_at(text, end) == 0) {
    if (static_cast<unsigned char>(text[end]) < 0x80) {
      ++end;
      continue;
    }
    auto decoded = core::decode_utf8_at(text, end);
    end += decoded ? decoded->length : 1;
  }
  std::string_view target = text.substr(start, end - start);
  while (!target.empty() && (target.front() == '<' || target.front() == '>')) {
    target.remove_prefix(1);
  }
  while (!target.empty() && (target.back() == '<' || target.back() == '>')) target.remove_suffix(1);
  return target;
}

bool is_local(std::string_view target) {
  return classify_share_link(target) == ShareLinkClass::Local;
}

bool in_ipv4_ranges(std::uint32_t a) {
  struct Range {
    std::uint32_t base;
    int bits;
  };
  static constexpr Range kLocal[] = {
      {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16},
      {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},
  };
  if (a == 0 || a == 0xFFFFFFFF) return true;
  for (const Range& range : kLocal) {
    const std::uint32_t mask = 0xFFFFFFFFu << (32 - range.bits);
    if ((a & mask) == range.base) return true;
  }
  return false;
}

bool is_local_ipv6(std::string_view bracketed) {
  if (bracketed.size() < 2) return true;
  const std::string inner(bracketed.substr(1, bracketed.size() - 2));
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET6, inner.c_str(), b.data()) != 1) return true;
  bool zero_prefix = true;
  for (int i = 0; i < 10; ++i) zero_prefix = zero_prefix && b[i] == 0;
  if (zero_prefix && b[10] == 0xFF && b[11] == 0xFF) {
    const std::uint32_t v4 = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                             (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]};
    return in_ipv4_ranges(v4);
  }
  bool unspecified_or_loopback = true;
  for (int i = 0; i < 15; ++i) unspecified_or_loopback = unspecified_or_loopback && b[i] == 0;
  if (unspecified_or_loopback && b[15] <= 1) return true;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  return b[0] == 0xFF;                                     // ff00::/8
}

// --- character references ---------------------------------------------------------------------

// The named references whose characters the URL parser may read as ASCII: the character
// itself, or what UTS #46 maps it to (letter-like and mathematical letters, ligatures,
// superscripts, "™", "№"), or nothing (the soft hyphen, zero-width characters); and those whose
// characters it refuses in a host (spaces, spacing accents, direction and joining marks, among
// others), which leave the decoded address unparsable. Every other named reference of HTML
// stands for characters that stay outside ASCII in a host, where they make an international
// label: that adds no dot and no user name, is no number, and ends in neither .local nor
// .localhost, so it cannot make a public host local. (Taken from HTML's whole table by parsing
// each reference's characters inside a host with net::parse_url.) Sorted by name; the names
// without ";" are the legacy ones a browser reads without it.
struct NamedReference {
  std::string_view name;
  std::string_view text;
};

// clang-format off
constexpr NamedReference kNamedReferences[] = {
    {"AMP", "&"}, {"AMP;", "&"}, {"Afr;", "\U0001D504"}, {"Aopf;", "\U0001D538"},
    {"ApplyFunction;", "\u2061"}, {"Ascr;", "\U0001D49C"}, {"Bernoullis;", "\u212C"},
    {"Bfr;", "\U0001D505"}, {"Bopf;", "\U0001D539"}, {"Breve;", "\u02D8"}, {"Bscr;", "\u212C"},
    {"CapitalDifferentialD;", "\u2145"}, {"Cayleys;", "\u212D"}, {"Cedilla;", "\u00B8"},
    {"Cfr;", "\u212D"}, {"Colone;", "\u2A74"}, {"Copf;", "\u2102"}, {"Cscr;", "\U0001D49E"},
    {"DD;", "\u2145"}, {"Dfr;", "\U0001D507"}, {"DiacriticalAcute;", "\u00B4"},
    {"DiacriticalDot;", "\u02D9"}, {"DiacriticalDoubleAcute;", "\u02DD"},
    {"DiacriticalGrave;", "`"}, {"DiacriticalTilde;", "\u02DC"}, {"DifferentialD;", "\u2146"},
    {"Dopf;", "\U0001D53B"}, {"Dot;", "\u00A8"}, {"DoubleDot;", "\u00A8"}, {"Dscr;", "\U0001D49F"},
    {"Efr;", "\U0001D508"}, {"Eopf;", "\U0001D53C"}, {"Equal;", "\u2A75"}, {"Escr;", "\u2130"},
    {"ExponentialE;", "\u2147"}, {"Ffr;", "\U0001D509"}, {"Fopf;", "\U0001D53D"},
    {"Fouriertrf;", "\u2131"}, {"Fscr;", "\u2131"}, {"GT", ">"}, {"GT;", ">"},
    {"Gfr;", "\U0001D50A"}, {"Gopf;", "\U0001D53E"}, {"Gscr;", "\U0001D4A2"}, {"Hat;", "^"},
    {"Hfr;", "\u210C"}, {"HilbertSpace;", "\u210B"}, {"Hopf;", "\u210D"}, {"Hscr;", "\u210B"},
    {"IJlig;", "\u0132"}, {"Ifr;", "\u2111"}, {"Im;", "\u2111"}, {"ImaginaryI;", "\u2148"},
    {"InvisibleComma;", "\u2063"}, {"InvisibleTimes;", "\u2062"}, {"Iopf;", "\U0001D540"},
    {"Iscr;", "\u2110"}, {"Jfr;", "\U0001D50D"}, {"Jopf;", "\U0001D541"}, {"Jscr;", "\U0001D4A5"},
    {"Kfr;", "\U0001D50E"}, {"Kopf;", "\U0001D542"}, {"Kscr;", "\U0001D4A6"}, {"LT", "<"},
    {"LT;", "<"}, {"Laplacetrf;", "\u2112"}, {"Lfr;", "\U0001D50F"}, {"Lopf;", "\U0001D543"},
    {"Lscr;", "\u2112"}, {"MediumSpace;", "\u205F"}, {"Mellintrf;", "\u2133"},
    {"Mfr;", "\U0001D510"}, {"Mopf;", "\U0001D544"}, {"Mscr;", "\u2133"},
    {"NegativeMediumSpace;", "\u200B"}, {"NegativeThickSpace;", "\u200B"},
    {"NegativeThinSpace;", "\u200B"}, {"NegativeVeryThinSpace;", "\u200B"}, {"NewLine;", "\n"},
    {"Nfr;", "\U0001D511"}, {"NoBreak;", "\u2060"}, {"NonBreakingSpace;", "\u00A0"},
    {"Nopf;", "\u2115"}, {"Nscr;", "\U0001D4A9"}, {"Ofr;", "\U0001D512"}, {"Oopf;", "\U0001D546"},
    {"Oscr;", "\U0001D4AA"}, {"OverBar;", "\u203E"}, {"Pfr;", "\U0001D513"},
    {"Poincareplane;", "\u210C"}, {"Popf;", "\u2119"}, {"Pscr;", "\U0001D4AB"}, {"QUOT", "\""},
    {"QUOT;", "\""}, {"Qfr;", "\U0001D514"}, {"Qopf;", "\u211A"}, {"Qscr;", "\U0001D4AC"},
    {"Re;", "\u211C"}, {"Rfr;", "\u211C"}, {"Ropf;", "\u211D"}, {"Rscr;", "\u211B"},
    {"Sfr;", "\U0001D516"}, {"Sopf;", "\U0001D54A"}, {"Sscr;", "\U0001D4AE"}, {"TRADE;", "\u2122"},
    {"Tab;", "\t"}, {"Tfr;", "\U0001D517"}, {"ThickSpace;", "\u205F\u200A"},
    {"ThinSpace;", "\u2009"}, {"Topf;", "\U0001D54B"}, {"Tscr;", "\U0001D4AF"},
    {"Ufr;", "\U0001D518"}, {"UnderBar;", "_"}, {"Uopf;", "\U0001D54C"}, {"Uscr;", "\U0001D4B0"},
    {"VerticalLine;", "|"}, {"VeryThinSpace;", "\u200A"}, {"Vfr;", "\U0001D519"},
    {"Vopf;", "\U0001D54D"}, {"Vscr;", "\U0001D4B1"}, {"Wfr;", "\U0001D51A"},
    {"Wopf;", "\U0001D54E"}, {"Wscr;", "\U0001D4B2"}, {"Xfr;", "\U0001D51B"},
    {"Xopf;", "\U0001D54F"}, {"Xscr;", "\U0001D4B3"}, {"Yfr;", "\U0001D51C"},
    {"Yopf;", "\U0001D550"}, {"Yscr;", "\U0001D4B4"}, {"ZeroWidthSpace;", "\u200B"},
    {"Zfr;", "\u2128"}, {"Zopf;", "\u2124"}, {"Zscr;", "\U0001D4B5"}, {"acute", "\u00B4"},
    {"acute;", "\u00B4"}, {"af;", "\u2061"}, {"afr;", "\U0001D51E"}, {"alefsym;", "\u2135"},
    {"aleph;", "\u2135"}, {"amp", "&"}, {"amp;", "&"}, {"aopf;", "\U0001D552"}, {"apos;", "'"},
    {"ascr;", "\U0001D4B6"}, {"ast;", "*"}, {"bernou;", "\u212C"}, {"beth;", "\u2136"},
    {"bfr;", "\U0001D51F"}, {"bne;", "=\u20E5"}, {"bopf;", "\U0001D553"}, {"breve;", "\u02D8"},
    {"bscr;", "\U0001D4B7"}, {"bsol;", "\\"}, {"cedil", "\u00B8"}, {"cedil;", "\u00B8"},
    {"cfr;", "\U0001D520"}, {"circledS;", "\u24C8"}, {"colon;", ":"}, {"comma;", ","},
    {"commat;", "@"}, {"complexes;", "\u2102"}, {"copf;", "\U0001D554"}, {"cscr;", "\U0001D4B8"},
    {"daleth;", "\u2138"}, {"dblac;", "\u02DD"}, {"dd;", "\u2146"}, {"dfr;", "\U0001D521"},
    {"die;", "\u00A8"}, {"dollar;", "$"}, {"dopf;", "\U0001D555"}, {"dot;", "\u02D9"},
    {"dscr;", "\U0001D4B9"}, {"ee;", "\u2147"}, {"efr;", "\U0001D522"}, {"ell;", "\u2113"},
    {"emsp13;", "\u2004"}, {"emsp14;", "\u2005"}, {"emsp;", "\u2003"}, {"ensp;", "\u2002"},
    {"eopf;", "\U0001D556"}, {"equals;", "="}, {"escr;", "\u212F"}, {"excl;", "!"},
    {"expectation;", "\u2130"}, {"exponentiale;", "\u2147"}, {"ffilig;", "\uFB03"},
    {"fflig;", "\uFB00"}, {"ffllig;", "\uFB04"}, {"ffr;", "\U0001D523"}, {"filig;", "\uFB01"},
    {"fjlig;", "fj"}, {"fllig;", "\uFB02"}, {"fopf;", "\U0001D557"}, {"fscr;", "\U0001D4BB"},
    {"gfr;", "\U0001D524"}, {"gimel;", "\u2137"}, {"gopf;", "\U0001D558"}, {"grave;", "`"},
    {"gscr;", "\u210A"}, {"gt", ">"}, {"gt;", ">"}, {"hairsp;", "\u200A"}, {"hamilt;", "\u210B"},
    {"hellip;", "\u2026"}, {"hfr;", "\U0001D525"}, {"hopf;", "\U0001D559"}, {"hscr;", "\U0001D4BD"},
    {"ic;", "\u2063"}, {"ifr;", "\U0001D526"}, {"ii;", "\u2148"}, {"ijlig;", "\u0133"},
    {"image;", "\u2111"}, {"imagline;", "\u2110"}, {"imagpart;", "\u2111"}, {"incare;", "\u2105"},
    {"integers;", "\u2124"}, {"iopf;", "\U0001D55A"}, {"iscr;", "\U0001D4BE"}, {"it;", "\u2062"},
    {"jfr;", "\U0001D527"}, {"jopf;", "\U0001D55B"}, {"jscr;", "\U0001D4BF"},
    {"kfr;", "\U0001D528"}, {"kopf;", "\U0001D55C"}, {"kscr;", "\U0001D4C0"}, {"lagran;", "\u2112"},
    {"lbrace;", "{"}, {"lbrack;", "["}, {"lcub;", "{"}, {"lfr;", "\U0001D529"},
    {"lopf;", "\U0001D55D"}, {"lowbar;", "_"}, {"lpar;", "("}, {"lrm;", "\u200E"},
    {"lscr;", "\U0001D4C1"}, {"lsqb;", "["}, {"lt", "<"}, {"lt;", "<"}, {"macr", "\u00AF"},
    {"macr;", "\u00AF"}, {"mfr;", "\U0001D52A"}, {"midast;", "*"}, {"mldr;", "\u2026"},
    {"mopf;", "\U0001D55E"}, {"mscr;", "\U0001D4C2"}, {"naturals;", "\u2115"}, {"nbsp", "\u00A0"},
    {"nbsp;", "\u00A0"}, {"nfr;", "\U0001D52B"}, {"nldr;", "\u2025"}, {"nopf;", "\U0001D55F"},
    {"nscr;", "\U0001D4C3"}, {"num;", "#"}, {"numero;", "\u2116"}, {"numsp;", "\u2007"},
    {"nvgt;", ">\u20D2"}, {"nvlt;", "<\u20D2"}, {"oS;", "\u24C8"}, {"ofr;", "\U0001D52C"},
    {"ogon;", "\u02DB"}, {"oline;", "\u203E"}, {"oopf;", "\U0001D560"}, {"order;", "\u2134"},
    {"orderof;", "\u2134"}, {"ordf", "\u00AA"}, {"ordf;", "\u00AA"}, {"ordm", "\u00BA"},
    {"ordm;", "\u00BA"}, {"oscr;", "\u2134"}, {"percnt;", "%"}, {"period;", "."},
    {"pfr;", "\U0001D52D"}, {"phmmat;", "\u2133"}, {"planckh;", "\u210E"}, {"plus;", "+"},
    {"popf;", "\U0001D561"}, {"primes;", "\u2119"}, {"pscr;", "\U0001D4C5"}, {"puncsp;", "\u2008"},
    {"qfr;", "\U0001D52E"}, {"qopf;", "\U0001D562"}, {"qscr;", "\U0001D4C6"},
    {"quaternions;", "\u210D"}, {"quest;", "?"}, {"quot", "\""}, {"quot;", "\""},
    {"rationals;", "\u211A"}, {"rbrace;", "}"}, {"rbrack;", "]"}, {"rcub;", "}"},
    {"real;", "\u211C"}, {"realine;", "\u211B"}, {"realpart;", "\u211C"}, {"reals;", "\u211D"},
    {"rfr;", "\U0001D52F"}, {"ring;", "\u02DA"}, {"rlm;", "\u200F"}, {"ropf;", "\U0001D563"},
    {"rpar;", ")"}, {"rscr;", "\U0001D4C7"}, {"rsqb;", "]"}, {"semi;", ";"}, {"sfr;", "\U0001D530"},
    {"shy", "\u00AD"}, {"shy;", "\u00AD"}, {"sol;", "/"}, {"sopf;", "\U0001D564"},
    {"sscr;", "\U0001D4C8"}, {"strns;", "\u00AF"}, {"sup1", "\u00B9"}, {"sup1;", "\u00B9"},
    {"sup2", "\u00B2"}, {"sup2;", "\u00B2"}, {"sup3", "\u00B3"}, {"sup3;", "\u00B3"},
    {"tfr;", "\U0001D531"}, {"thinsp;", "\u2009"}, {"tilde;", "\u02DC"}, {"topf;", "\U0001D565"},
    {"trade;", "\u2122"}, {"tscr;", "\U0001D4C9"}, {"ufr;", "\U0001D532"}, {"uml", "\u00A8"},
    {"uml;", "\u00A8"}, {"uopf;", "\U0001D566"}, {"uscr;", "\U0001D4CA"}, {"verbar;", "|"},
    {"vert;", "|"}, {"vfr;", "\U0001D533"}, {"vopf;", "\U0001D567"}, {"vscr;", "\U0001D4CB"},
    {"wfr;", "\U0001D534"}, {"wopf;", "\U0001D568"}, {"wscr;", "\U0001D4CC"},
    {"xfr;", "\U0001D535"}, {"xopf;", "\U0001D569"}, {"xscr;", "\U0001D4CD"},
    {"yfr;", "\U0001D536"}, {"yopf;", "\U0001D56A"}, {"yscr;", "\U0001D4CE"}, {"zeetrf;", "\u2128"},
    {"zfr;", "\U0001D537"}, {"zopf;", "\U0001D56B"}, {"zscr;", "\U0001D4CF"}, {"zwj;", "\u200D"},
    {"zwnj;", "\u200C"}
};
// clang-format on
constexpr std::size_t kLongestReferenceName = 23;

static_assert(std::is_sorted(std::begin(kNamedReferences), std::end(kNamedReferences),
                             [](const NamedReference& a, const NamedReference& b) {
                               return a.name < b.name;
                             }));

// What a browser reads for the numeric references 0x80 to 0x9F: the windows-1252 character;
// 0 where the number stands for itself.
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return lower_ascii(c) - 'a' + 10;
}

// The numeric reference whose "&#" is at `at`, appended to `out` as a browser reads it: decimal
// or hexadecimal digits, the ";" optional; 0, a surrogate or a number past U+10FFFF reads as
// U+FFFD, and 0x80 to 0x9F as windows-1252. The index after it, or `at` when no digit follows.
std::size_t append_numeric_reference(std::string_view text, std::size_t at, std::string& out) {
  std::size_t i = at + 2;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  const std::size_t digits = i;
  char32_t number = 0;
  for (; i < text.size() && (hex ? is_hex_digit(text[i]) : text[i] >= '0' && text[i] <= '9'); ++i) {
    // Past U+10FFFF the value no longer matters: it reads as U+FFFD.
    if (number <= 0x10FFFF) {
      number = number * (hex ? 16 : 10) +
               static_cast<char32_t>(hex ? hex_value(text[i]) : text[i] - '0');
    }
  }
  if (i == digits) return at;
  if (i < text.size() && text[i] == ';') ++i;
  if (number == 0 || number > 0x10FFFF || (number >= 0xD800 && number <= 0xDFFF)) {
    number = 0xFFFD;
  } else if (number >= 0x80 && number <= 0x9F && kC1Replacements[number - 0x80] != 0) {
    number = kC1Replacements[number - 0x80];
  }
  core::append_utf8(out, number);
  return i;
}

// The longest name of the table that the text after the "&" at `at` begins with.
const NamedReference* named_reference_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at + 1, kLongestReferenceName);
  for (std::size_t length = rest.size(); length > 0; --length) {
    const std::string_view name = rest.substr(0, length);
    const auto* found = std::lower_bound(
        std::begin(kNamedReferences), std::end(kNamedReferences), name,
        [](const NamedReference& reference, std::string_view key) { return reference.name < key; });
    if (found != std::end(kNamedReferences) && found->name == name) return found;
  }
  return nullptr;
}

// An attribute value as a browser reads it: numeric references, and the named references of
// the table, decoded. A name read without its ";" and followed by "=" or a letter or digit stays
// as written, as a browser leaves it in an attribute.
std::string decode_character_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(i, amp - i));
    i = amp + 1;
    if (amp + 1 < text.size() && text[amp + 1] == '#') {
      const std::size_t after = append_numeric_reference(text, amp, out);
      if (after != amp) {
        i = after;
        continue;
      }
    } else if (const NamedReference* reference = named_reference_at(text, amp)) {
      const std::size_t after = amp + 1 + reference->name.size();
      const bool held = reference->name.back() != ';' && after < text.size() &&
                        (text[after] == '=' || is_ascii_alnum(text[after]));
      if (!held) {
        out.append(reference->text);
        i = after;
        continue;
      }
    }
    out.push_back('&');
  }
  out.append(text.substr(i));
  return out;
}

// A domain without a final dot: local when it has no dot (localhost itself) or ends in .local
// or .localhost.
bool is_local_domain(std::string_view host) {
  return host.find('.') == std::string_view::npos || host.ends_with(".localhost") ||
         host.ends_with(".local");
}

// The answer for the plainest targets, without the URL parser, which costs far more per link:
// "http://" or "https://", a host of lower-case letters, digits, dots and hyphens (every label
// 1 to 63 of them, none "xn--"), an optional port of at most 65535, then nothing or the path,
// query or fragment. For these the parser's host is the text itself: a dotted address of four
// decimal parts without leading zeros, or a domain when the last label is no number. Every
// other target, a number in any other form included, is left to the parser; nothing here
// answers otherwise than it would.
std::optional<ShareLinkClass> classify_plain_link(std::string_view target) {
  std::size_t i = 0;
  if (target.starts_with("http://")) {
    i = 7;
  } else if (target.starts_with("https://")) {
    i = 8;
  } else {
    return std::nullopt;
  }
  const std::size_t host_start = i;
  while (i < target.size() && ((target[i] >= 'a' && target[i] <= 'z') ||
                               is_ascii_digit(target[i]) || target[i] == '.' || target[i] == '-')) {
    ++i;
  }
  const std::string_view host = target.substr(host_start, i - host_start);
  if (host.empty() || host.size() > 253) return std::nullopt;
  if (i < target.size() && target[i] == ':') {
    const std::size_t port = ++i;
    std::uint32_t value = 0;
    while (i < target.size() && is_ascii_digit(target[i]) && i - port < 5) {
      value = value * 10 + static_cast<std::uint32_t>(target[i++] - '0');
    }
    if (i == port || value > 65535) return std::nullopt;
  }
  if (i < target.size() && target[i] != '/' && target[i] != '?' && target[i] != '#') {
    return std::nullopt;
  }
  std::array<std::uint32_t, 4> parts{};
  std::size_t labels = 0;
  bool decimal = true;  // every label so far a decimal part of an address
  std::string_view last;
  for (std::size_t start = 0; start <= host.size();) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    last = host.substr(start, dot - start);
    if (last.empty() || last.size() > 63 || last.starts_with("xn--")) return std::nullopt;
    const bool part = last.size() <= 3 && (last.size() == 1 || last.front() != '0') &&
                      std::all_of(last.begin(), last.end(), is_ascii_digit);
    if (part && labels < 4) {
      std::uint32_t value = 0;
      for (const char c : last) value = value * 10 + static_cast<std::uint32_t>(c - '0');
      parts[labels] = value;
      decimal = decimal && value <= 255;
    } else {
      decimal = false;
    }
    ++labels;
    start = dot + 1;
  }
  if (decimal && labels == 4) {
    const std::uint32_t address = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    return in_ipv4_ranges(address) ? ShareLinkClass::Local : ShareLinkClass::Public;
  }
  // A last label of digits, or "0x" and hex digits, makes the parser read the host as a number.
  if (std::all_of(last.begin(), last.end(), is_ascii_digit) || last.starts_with("0x")) {
    return std::nullopt;
  }
  return is_local_domain(host) ? ShareLinkClass::Local : ShareLinkClass::Public;
}

// --- the forms of a link target beyond the inline one ------------------------------------------

// Whether a Markdown link target is local: `between` is what stands between "](" and ")", or
// after a definition's ":". The renderer may have escaped characters of it ("\_", "\*"), and a
// reader decodes character references in it ("&#x2F;"), so it is judged as written, with the
// escapes read and with the references decoded: local when any of them is.
bool is_local_markdown_target(std::string_view between) {
  std::string_view target = link_target(between);
  if (is_local(target)) return true;
  std::string read;
  if (between.find('\\') != std::string_view::npos) {
    read = unescape_punctuation(between);
    target = link_target(read);
    if (is_local(target)) return true;
  }
  return target.find('&') != std::string_view::npos &&
         is_local(decode_character_references(target));
}

// Whether a destination is local as a reader takes it: the whole destination, blanks and all
// when it stands in angle brackets and parentheses that balance, with its escapes and character
// references read. `classify_share_link` judges it as the browser meets it, percent-encoded.
bool is_local_reader_destination(std::string_view destination) {
  std::string read = unescape_punctuation(destination);
  if (read.find('&') != std::string::npos) read = decode_character_references(read);
  return is_local(read);
}

// The reference definition whose "[" is at `at`, when its target is local: from the "[" to the
// end of the line that holds the target. The label holds no unescaped bracket and something not
// blank, in at most 999 characters and no blank line; the target follows the ":" on its line or,
// when nothing does, on the next one (behind any quote markers).
std::optional<std::pair<std::size_t, std::size_t>> local_definition_at(std::string_view text,
                                                                       const Ranges& code,
                                                                       std::size_t at) {
  if (at >= text.size() || text[at] != '[') return std::nullopt;
  bool blank = true;
  std::size_t i = at + 1;
  for (; i < text.size() && i <= at + 1000; ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && is_ascii_punctuation(text[i + 1])) {
      ++i;
      blank = false;
    } else if (c == '[' || c == ']') {
      break;
    } else if (c == '\n') {
      if (is_blank_line_break(text, i)) return std::nullopt;
    } else if (!is_space_or_tab(c) && c != '\r') {
      blank = false;
    }
  }
  if (blank || i + 1 >= text.size() || text[i] != ']' || text[i + 1] != ':') return std::nullopt;
  std::size_t from = i + 2;
  std::size_t line_end = std::min(text.find('\n', from), text.size());
  if (is_blank(text.substr(from, line_end - from)) && line_end < text.size() &&
      !is_blank_line_break(text, line_end)) {
    from = line_end + 1;
    while (from < text.size() && (is_space_or_tab(text[from]) || text[from] == '>')) ++from;
    line_end = std::min(text.find('\n', from), text.size());
  }
  std::size_t begin = from;
  while (begin < line_end && is_space_or_tab(text[begin])) ++begin;
  const auto destination = link_destination(text, begin, line_end);
  // What a reader reads as a definition holds no code; a line that only looks like one may,
  // and its code stays.
  if (next_range_after(code, at) <= line_end &&
      !is_definition_line(text, at, std::min(text.find('\n', at), text.size()))) {
    return std::nullopt;
  }
  const bool local =
      is_local_markdown_target(text.substr(from, line_end - from)) ||
      (destination && is_local_reader_destination(
                          text.substr(destination->begin, destination->end - destination->begin)));
  if (!local) return std::nullopt;
  return std::pair{at, line_end};
}

// Reference definitions ("[label]: target", at the start of a line or behind its container
// markers) whose target is local: the definition goes, through the end of its target's line. A
// line of code or of an HTML block is no definition.
std::string withhold_reference_definitions(std::string_view text, const ReaderMap& map) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t line = 0; line < text.size();) {
    std::size_t line_end = std::min(text.find('\n', line), text.size());
    const std::size_t label = after_container_markers(text, line, line_end);
    if (in_ranges(map.code, label) || in_ranges(map.html, label)) {
      line = line_end + 1;
      continue;
    }
    if (const auto withheld = local_definition_at(text, map.code, label)) {
      out.append(text.substr(copied, withheld->first - copied));
      out.append(kLocalLinkPlaceholder);
      copied = withheld->second;
      line_end = withheld->second;
    }
    line = line_end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

// The length of the autolink at `at` ("<" scheme ":" ... ">" or "<" address "@" ... ">", no
// White_Space, "<" or ">" inside), and whether it is an e-mail address; 0 when none is there.
std::size_t autolink_at(std::string_view text, std::size_t at, bool& email) {
  std::size_t end = at + 1;
  while (end < text.size() && text[end] != '>' && text[end] != '<' &&
         white_space_at(text, end) == 0) {
    ++end;
  }
  if (end >= text.size() || text[end] != '>' || end == at + 1) return 0;
  const std::string_view inner = text.substr(at + 1, end - at - 1);
  std::size_t scheme = 0;
  while (scheme < inner.size() && is_scheme_char(inner[scheme], scheme == 0)) ++scheme;
  if (scheme >= 2 && scheme <= 32 && scheme < inner.size() && inner[scheme] == ':') {
    email = false;
    return end - at + 1;
  }
  const std::size_t at_sign = inner.find('@');
  if (at_sign != std::string_view::npos && at_sign > 0 && at_sign + 1 < inner.size() &&
      inner.find(':') == std::string_view::npos) {
    email = true;
    return end - at + 1;
  }
  return 0;
}

constexpr std::string_view kAddressAttributes[] = {
    "href", "src", "srcset", "action", "formaction", "poster", "cite", "background", "data",
};

bool is_address_attribute(std::string_view name) {
  for (std::string_view attribute : kAddressAttributes) {
    if (name.size() != attribute.size()) continue;
    if (starts_with_ignoring_case(name, 0, attribute)) return true;
  }
  return false;
}

bool is_local_srcset(std::string_view value) {
  for (std::string_view address : srcset_addresses(value)) {
    if (is_local(address)) return true;
  }
  return false;
}

// Whether an address attribute's value, as written, holds a local target: a srcset names
// several.
bool is_local_written_value(std::string_view name, std::string_view value) {
  if (name.size() != 6 || !starts_with_ignoring_case(name, 0, "srcset")) return is_local(value);
  return is_local_srcset(value);
}

// Whether an address attribute's value holds a local target, as written or as a browser reads
// it with its character references decoded ("&#x2F;" for "/", say).
bool is_local_attribute_value(std::string_view name, std::string_view value) {
  if (is_local_written_value(name, value)) return true;
  return value.find('&') != std::string_view::npos &&
         is_local_written_value(name, decode_character_references(value));
}

bool is_attribute_name_char(char c) {
  return c != '=' && c != '>' && c != '/' && c != '"' && c != '\'' && c != ' ' && c != '\t' &&
         c != '\n' && c != '\r' && c != '\f';
}

// Rewrites the attributes of the tag whose "<" is at `at` into `out`, reading no further than
// `limit`; the index after what it read, or `at` when no tag starts there. A quoted value that
// does not close before `limit` is no value, and neither is one that does not close on its own
// line unless `complete` (a reader has read the whole tag): the tag is read only up to its
// quote.
std::size_t rewrite_tag(std::string_view text, std::size_t at, std::size_t limit, bool complete,
                        std::string& out) {
  std::size_t i = at + 1;
  if (i >= limit || !is_ascii_letter(text[i])) return at;
  if (complete) {
    while (i < limit && (is_ascii_letter(text[i]) || is_ascii_digit(text[i]) || text[i] == '-')) {
      ++i;
    }
    if (i < limit && !is_html_space(text[i]) && text[i] != '/' && text[i] != '>') return at;
  } else {
    // A browser's tag name runs to a blank, "/" or ">".
    while (i < limit && !is_html_space(text[i]) && text[i] != '/' && text[i] != '>') ++i;
  }
  out.append(text.substr(at, i - at));
  while (i < limit && text[i] != '>') {
    if (!is_attribute_name_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t name_start = i;
    while (i < limit && is_attribute_name_char(text[i])) ++i;
    const std::string_view name = text.substr(name_start, i - name_start);
    out.append(name);
    std::size_t j = i;
    while (j < limit && is_html_space(text[j])) ++j;
    if (j >= limit || text[j] != '=') continue;
    ++j;
    while (j < limit && is_html_space(text[j])) ++j;
    std::size_t value_start = j;
    std::size_t value_end = j;
    std::size_t after = j;
    if (j < limit && (text[j] == '"' || text[j] == '\'')) {
      std::size_t bound = limit;
      if (!complete) bound = std::min(bound, std::min(text.find('\n', j), text.size()));
      const std::size_t close = text.substr(0, bound).find(text[j], j + 1);
      if (close == std::string_view::npos) {
        // A browser reads a value left open in an HTML block on into what follows; its address
        // is what stands at its start. A local one is withheld, and the value closed.
        const std::string_view open = text.substr(j + 1, limit - j - 1);
        if (!complete && is_address_attribute(name) && is_local_attribute_value(name, open)) {
          out.append(text.substr(i, j + 1 - i));
          out.push_back('#');
          out.push_back(text[j]);
          // The value's line goes with it; the lines after it stay, and a browser reads on in
          // them for more of the tag.
          i = bound;
          continue;
        }
        out.append(text.substr(i, j - i));
        return j;
      }
      value_start = j + 1;
      value_end = close;
      after = close + 1;
    } else {
      while (value_end < limit && !is_html_space(text[value_end]) && text[value_end] != '>') {
        ++value_end;
      }
      after = value_end;
    }
    const std::string_view value = text.substr(value_start, value_end - value_start);
    out.append(text.substr(i, value_start - i));
    if (is_address_attribute(name) && is_local_attribute_value(name, value)) {
      out.push_back('#');
    } else {
      out.append(value);
    }
    out.append(text.substr(value_end, after - value_end));
    i = after;
  }
  return i;
}

// Autolinks with a local target become the link placeholder; address attributes of raw HTML
// tags with a local target get "#". Nothing in code, and no escaped "<", is a tag or an
// autolink. Outside HTML blocks a tag is one only as a reader reads it there, whole within its
// block; in an HTML block the browser reads what stands there, so the attributes of a tag cut
// short count as well. A placeholder followed by "(", "[" or ":" would read as a link or a
// definition of its own: that character is escaped; so is a "<" before it that would open an
// autolink through it.
std::string withhold_autolinks_and_attributes(std::string_view text, const ReaderMap& map) {
  Searches search(text);
  std::string out;
  out.reserve(text.size());
  // The last "<" written as text that a placeholder after it could make an autolink of, with
  // nothing between that ends one (a blank, a control, "<" or ">").
  std::size_t open_lt = std::string::npos;
  auto copy = [&](std::string_view chunk) {
    if (open_lt != std::string::npos && std::any_of(chunk.begin(), chunk.end(), [](char c) {
          return static_cast<unsigned char>(c) <= 0x20 || c == '>' || c == '<';
        })) {
      open_lt = std::string::npos;
    }
    out.append(chunk);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) {
      copy(text.substr(i));
      break;
    }
    copy(text.substr(i, lt - i));
    const bool html_block = in_ranges(map.html, lt);
    if (in_ranges(map.code, lt) || (!html_block && is_escaped(text, lt))) {
      out.push_back('<');
      open_lt = std::string::npos;
      i = lt + 1;
      continue;
    }
    bool email = false;
    if (const std::size_t length = autolink_at(text, lt, email); length > 0) {
      const std::string_view inner = text.substr(lt + 1, length - 2);
      // A reader decodes character references in an autolink's address as well.
      const bool local = email || is_local(inner) ||
                         (inner.find('&') != std::string_view::npos &&
                          is_local(decode_character_references(inner)));
      i = lt + length;
      if (local) {
        // The placeholder holds nothing that ends an autolink: an earlier "<" is escaped so
        // that it does not open one through it.
        if (open_lt != std::string::npos) out.insert(open_lt, 1, '\\');
        open_lt = std::string::npos;
        out.append(kLocalLinkPlaceholder);
        if (i < text.size() && (text[i] == '(' || text[i] == '[' || text[i] == ':')) {
          out.push_back('\\');
        }
      } else {
        copy(text.substr(lt, length));
      }
      continue;
    }
    std::size_t limit = text.size();
    if (html_block) {
      auto range = std::upper_bound(map.html.begin(), map.html.end(), lt,
                                    [](std::size_t k, const auto& html) { return k < html.first; });
      limit = std::prev(range)->second;
    } else {
      limit = run_end(map, text, lt);
    }
    limit = std::min(limit, next_range_after(map.code, lt));
    const std::size_t whole = raw_html_end(text, lt, limit, search);
    // A comment or a declaration, which a browser ends where a reader does: nothing in it is
    // followed, and changing it could end it elsewhere. (A browser ends an instruction or CDATA
    // at its first ">", so what follows that is judged.)
    if (whole != std::string_view::npos && lt + 2 < text.size() && text[lt + 1] == '!' &&
        text[lt + 2] != '[') {
      copy(text.substr(lt, whole - lt));
      i = whole;
      continue;
    }
    std::size_t after = lt;
    if (whole != std::string_view::npos) {
      after = rewrite_tag(text, lt, whole, true, out);
    } else if (html_block) {
      after = rewrite_tag(text, lt, limit, false, out);
    }
    if (after == lt) {
      open_lt = html_block ? std::string::npos : out.size();
      out.push_back('<');
      i = lt + 1;
    } else {
      open_lt = std::string::npos;
      i = after;
    }
  }
  return out;
}

// Inline links and images, left to right: a "](" with the first ")" after it. A local target
// replaces the link through that ")" from the "[" that opens it (bracket matching within its
// block), else from its own "]": a "](" without an opener takes no text before it, which may be
// a public link or a paragraph above. An image's "!" goes with it, and so does the backslash of
// a bracket the renderer escaped. The text before each link is copied first, so brackets are
// matched in the text as already cleaned, as a rescan of the whole text would see it; the
// openers are kept on a stack while it is copied, so each byte is read once. A placeholder
// followed by "(" reads as a "](" of its own, so that target is judged too.
//
// The target is also judged as a reader reads the link's tail: the whole destination, which may
// hold blanks in angle brackets or parentheses that balance, and the link then ends at the
// reader's ")". Code is left as it is: a "](" in code is no link, nor is one with code before
// its first ")", and a bracket in code opens nothing.
std::string withhold_inline_links(std::string_view text, const ReaderMap& map) {
  NextOf next_close(text, ")");  // a ")" in code may be met again from every "](" before it
  std::string out;
  out.reserve(text.size());
  std::vector<std::size_t> open;  // each "[" in `out` not yet closed in the current block
  auto copy = [&](std::size_t from, std::size_t to) {
    const std::string_view chunk = text.substr(from, to - from);
    const std::size_t base = out.size();
    out.append(chunk);
    static constexpr ByteSet kBrackets("[]\n");
    for (std::size_t k = kBrackets.find(chunk); k != std::string_view::npos;
         k = kBrackets.find(chunk, k + 1)) {
      if (chunk[k] == '\n') {
        if (is_blank_line_break(text, from + k) || in_ranges(map.fences, from + k + 1)) {
          open.clear();
        }
      } else if (in_ranges(map.code, from + k)) {
        continue;
      } else if (chunk[k] == '[') {
        open.push_back(base + k);
      } else if (!open.empty()) {
        open.pop_back();
      }
    }
  };
  std::size_t position = 0;
  std::optional<std::size_t> placeholder_at;  // the placeholder that `position` follows
  while (true) {
    const std::optional<std::size_t> after = std::exchange(placeholder_at, std::nullopt);
    bool chained = after && position < text.size() && text[position] == '(';
    bool after_placeholder = chained;  // a placeholder of this pass or an earlier one
    std::size_t paren = position;
    if (!chained) {
      const std::size_t bracket = text.find("](", position);
      if (bracket == std::string_view::npos) break;
      if (in_ranges(map.code, bracket)) {
        copy(position, bracket + 1);
        position = bracket + 1;
        continue;
      }
      paren = bracket + 1;
      for (std::string_view placeholder : {kLocalLinkPlaceholder, kLocalAttachmentPlaceholder,
                                           kLocalPathPlaceholder, kInternalReferencePlaceholder}) {
        after_placeholder = after_placeholder || text.substr(0, paren).ends_with(placeholder);
      }
    }
    // A reader reads a tail only after a "]" of its own, not an escaped one, and a tail that
    // runs into code is none: a reader that read it would have read no code there.
    std::optional<LinkTail> tail;
    if (chained || !is_escaped(text, paren - 1)) {
      tail = link_tail(text, paren, run_end(map, text, paren));
    }
    if (tail && tail->end > next_range_after(map.code, paren)) tail.reset();
    const std::size_t close = next_close(paren + 1);
    if (close == std::string_view::npos) break;
    // After a placeholder a "(" that a reader reads as no link's tail is the text's own.
    if (in_ranges(map.code, close) || next_range_after(map.code, paren) < close ||
        (after_placeholder && !tail)) {
      if (!chained) {
        copy(position, paren);
        position = paren;
      }
      continue;
    }
    const std::size_t end = tail ? tail->end : close + 1;
    const bool local =
        is_local_markdown_target(text.substr(paren + 1, close - paren - 1)) ||
        (tail && is_local_reader_destination(text.substr(
                     tail->destination_begin, tail->destination_end - tail->destination_begin)));
    if (!local) {
      // A kept link's tail is passed over. Where a reader reads none, the "(" is only text and
      // a "](" after it is still judged, as it is after a placeholder.
      if (!chained) {
        const std::size_t resume = tail ? end : paren;
        copy(position, resume);
        position = resume;
      }
      continue;
    }
    std::size_t start = 0;
    bool from_open = true;
    if (chained) {
      // The placeholder's own "[": a placeholder never follows an escaping backslash.
      start = *after;
    } else {
      copy(position, paren - 1);  // up to the "]"
      if (open.empty()) {
        start = out.size();
        from_open = false;
      } else {
        start = open.back();
        open.pop_back();
      }
      if (is_escaped(out, start)) --start;
    }
    position = end;
    std::string_view placeholder = kLocalLinkPlaceholder;
    if (from_open && start > 0 && out[start - 1] == '!') {
      --start;
      placeholder = kLocalAttachmentPlaceholder;
    }
    out.resize(start);
    placeholder_at = out.size();
    out.append(placeholder);
  }
  out.append(text.substr(position));
  return out;
}

// An http(s) URL judged by its user info and host.
ShareLinkClass classify_parsed_link(const net::Url& url) {
  if (!url.username.empty() || !url.password.empty() || url.host.empty()) {
    return ShareLinkClass::Local;
  }
  switch (url.host_kind) {
    case net::Url::HostKind::Ipv4: {
      auto address = net::url_ipv4_address(url);
      return !address || in_ipv4_ranges(*address) ? ShareLinkClass::Local : ShareLinkClass::Public;
    }
    case net::Url::HostKind::Ipv6:
      return is_local_ipv6(url.host) ? ShareLinkClass::Local : ShareLinkClass::Public;
    case net::Url::HostKind::Domain:
      break;
  }
  std::string_view host = url.host;
  // "localhost." names localhost as well: a final dot does not make a name public.
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return is_local_domain(host) ? ShareLinkClass::Local : ShareLinkClass::Public;
}

// An address as a CommonMark reader writes it into the page: every byte but ASCII letters,
// digits and !#$%&'()*+,-./:;=?@_~ percent-encoded.
std::string encoded_as_reader_writes(std::string_view address) {
  static constexpr std::string_view kKept = "!#$%&'()*+,-./:;=?@_~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(address.size());
  for (const char c : address) {
    if (is_ascii_alnum(c) || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      const auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// The quote that opens an attribute's value just before `at` ('"' after "=", blanks
// between allowed), or 0.
char quoted_value_before(std::string_view text, std::size_t at) {
  if (at == 0 || (text[at - 1] != '"' && text[at - 1] != '\'')) return 0;
  std::size_t i = at - 1;
  while (i > 0 && is_space_or_tab(text[i - 1])) --i;
  return i > 0 && text[i - 1] == '=' ? text[at - 1] : 0;
}

}  // namespace

std::string redact_internal_references_for_share(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const Ranges code = reader_map(text).code;
  std::size_t copied = 0;
  ReadBracket first = next_bracket(text, code, '[', 0);
  while (first.end != std::string_view::npos) {
    const ReadBracket second = next_bracket(text, code, '[', first.end);
    if (second.begin != first.end) {
      first = second;
      continue;
    }
    const std::optional<std::size_t> close = reference_close(text, code, second.end);
    if (!close) break;
    out.append(text.substr(copied, first.begin - copied));
    out.append(kInternalReferencePlaceholder);
    copied = *close;
    first = next_bracket(text, code, '[', copied);
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_local_paths_for_share(std::string_view input) {
  static constexpr std::string_view kPrefixes[] = {"file://", "kez-orbel://", "attachment://"};
  std::string text(input);
  for (std::string_view prefix : kPrefixes) {
    // One scan per prefix gives what searching again from the start would: the placeholder
    // holds no prefix, and nothing before a match can join with it into one. Every prefix ends
    // in "://", which is rare in text: the scan goes from one to the next.
    const std::size_t lead = prefix.size() - 3;  // the prefix's bytes before its "://"
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = text.find("://", lead); at != std::string::npos;
         at = text.find("://", at + 1)) {
      const std::size_t i = at - lead;
      if (i < copied || !starts_with_ignoring_case(text, i, prefix)) continue;
      // An address that is an attribute's quoted value ends at its quote as well, which
      // would otherwise go with it and leave the value open to the end of the page.
      const char quote = quoted_value_before(text, i);
      std::size_t end = i + prefix.size();
      while (end < text.size()) {
        const char c = text[end];
        if (c == ')' || c == '>' || c == ']' || (quote != 0 && c == quote) ||
            white_space_at(text, end) > 0) {
          break;
        }
        ++end;
      }
      if (out.empty()) out.reserve(text.size());
      out.append(text, copied, i - copied);
      out.append(kLocalPathPlaceholder);
      copied = end;
      at = end - 1;  // past the span: `end` is after this "://"
    }
    if (copied == 0) continue;  // the prefix does not occur
    out.append(text, copied);
    text = std::move(out);
  }
  return text;
}

std::string sanitize_share_markdown_links(std::string_view text) {
  // What a pass withholds can change how a reader parts the text after it (a backtick taken
  // away pairs others otherwise, a placeholder makes a definition of its line), and each pass
  // judged the text as it was: the passes run again over their own text while it changes, a
  // few times at most. The reading is made again only of a text that changed.
  std::string out(text);
  ReaderMap map = reader_map(out);
  auto step = [&](std::string next) {
    if (next == out) return false;
    out = std::move(next);
    map = reader_map(out);
    return true;
  };
  for (int round = 0; round < 4; ++round) {
    bool changed = step(withhold_inline_links(out, map));
    changed = step(withhold_reference_definitions(out, map)) || changed;
    changed = step(withhold_autolinks_and_attributes(out, map)) || changed;
    // Without a backtick or a "<" there is no code, raw HTML or autolink whose reading a
    // change could move.
    if (!changed || (out.find('`') == std::string::npos && out.find('<') == std::string::npos)) {
      break;
    }
  }
  return out;
}

ShareLinkClass classify_share_link(std::string_view target) {
  if (!target.empty() && target.front() == '#') return ShareLinkClass::Public;
  if (target.empty()) return ShareLinkClass::Local;
  if (const auto plain = classify_plain_link(target)) return *plain;
  auto url = net::parse_url(target);
  if (!url) return ShareLinkClass::Local;  // relative, unparsable, or not http(s)
  if (classify_parsed_link(*url) == ShareLinkClass::Local) return ShareLinkClass::Local;
  // A Markdown reader percent-encodes what an address may not hold (blanks, "\", characters
  // past ASCII) before a browser reads it: a "\" then no longer ends the host, nor does a blank
  // end the address, and what stands after an "@" becomes the host. Local when that is.
  const std::string encoded = encoded_as_reader_writes(target);
  if (encoded != target) {
    auto read = net::parse_url(encoded);
    if (read && classify_parsed_link(*read) == ShareLinkClass::Local) return ShareLinkClass::Local;
  }
  return ShareLinkClass::Public;
}

std::string public_share_markdown_of_the_passes(const core::Document& document) {
  auto clean = [](std::string_view text) {
    return sanitize_share_markdown_links(
        redact_local_paths_for_share(redact_internal_references_for_share(text)));
  };
  std::string title = document.title;
  for (char& c : title) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // The title is cleaned as the heading it becomes, where no line-start rule of a paragraph
  // holds. It stays Markdown as written: a label in it that a definition of the body would link
  // is judged with the whole text by the reader's check.
  title = clean("# " + std::string(core::trim_white_space(title))).substr(2);
  if (title.empty()) title = kUntitledShareTitle;
  const std::string body = clean(core::render_blocks_markdown(document.blocks));
  std::string out = "# ";
  out += title;
  out += "\n\n";
  out += core::trim_white_space(body);
  out += '\n';
  return out;
}

std::string build_public_share_markdown(const core::Document& document) {
  return withhold_what_a_reader_finds_local(public_share_markdown_of_the_passes(document));
}

}  // namespace orbel::desktop::sharing
