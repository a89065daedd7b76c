#include "sharing/share_reader_map.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "sharing/share_characters.hpp"

namespace orbel::desktop::sharing {

using core::is_blank;

namespace {

bool escape_at(std::string_view text, std::size_t at, std::size_t limit) {
  return text[at] == '\\' && at + 1 < limit && is_ascii_punctuation(text[at + 1]);
}

std::size_t fence_start(std::string_view line) {
  return std::min({line.find_first_not_of(' '), line.size(), std::size_t{3}});
}

auto first_range_after(const Ranges& ranges, std::size_t at) {
  return std::ranges::upper_bound(ranges, at, {}, &Ranges::value_type::first);
}

}  // namespace

bool is_escaped(std::string_view text, std::size_t at) {
  std::size_t run = 0;
  while (run < at && text[at - run - 1] == '\\') ++run;
  return run % 2 == 1;
}

std::string unescape_punctuation(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (escape_at(text, i, text.size())) ++i;
    out.push_back(text[i]);
  }
  return out;
}

bool is_blank_line_break(std::string_view text, std::size_t newline) {
  const std::size_t next = newline + 1;
  return is_blank(text.substr(next, text.find('\n', next) - next));
}

const Ranges::value_type* range_at(const Ranges& ranges, std::size_t at) {
  const auto after = first_range_after(ranges, at);
  return after != ranges.begin() && at < std::prev(after)->second ? &*std::prev(after) : nullptr;
}

std::size_t next_range_after(const Ranges& ranges, std::size_t at) {
  const auto after = first_range_after(ranges, at);
  return after == ranges.end() ? npos : after->first;
}

std::size_t raw_html_end(std::string_view text, std::size_t at, std::size_t limit,
                         Searches& search) {
  auto ends_within = [&](std::size_t found, std::size_t length) {
    return found == npos || found + length > limit ? npos : found + length;
  };
  std::size_t i = at + 1;
  if (i >= limit) return npos;
  const char c = text[i];
  auto tag_name = [&] {
    while (i < limit && (is_ascii_alnum(text[i]) || text[i] == '-')) ++i;
  };
  auto skip_whitespace = [&](std::size_t k) {
    while (k < limit && is_markdown_whitespace(text[k])) ++k;
    return k;
  };
  if (is_ascii_letter(c)) {
    tag_name();
    while (true) {
      const std::size_t spaces = i;
      i = skip_whitespace(i);
      if (i < limit && text[i] == '>') return i + 1;
      if (i + 1 < limit && text[i] == '/' && text[i + 1] == '>') return i + 2;
      if (i == spaces || i >= limit ||
          (!is_ascii_letter(text[i]) && text[i] != '_' && text[i] != ':')) {
        return npos;
      }
      while (i < limit && (is_ascii_alnum(text[i]) || std::string_view("_.:-").contains(text[i]))) {
        ++i;
      }
      std::size_t j = skip_whitespace(i);
      if (j >= limit || text[j] != '=') continue;
      j = skip_whitespace(j + 1);
      if (j >= limit) return npos;
      if (text[j] == '"' || text[j] == '\'') {
        const std::size_t close =
            text[j] == '"' ? search.double_quote(j + 1) : search.single_quote(j + 1);
        if (close >= limit) return npos;
        i = close + 1;
      } else {
        i = j;
        while (i < limit && !is_markdown_whitespace(text[i]) &&
               !std::string_view("\"'=<>`").contains(text[i])) {
          ++i;
        }
        if (i == j) return npos;
      }
    }
  }
  if (c == '/') {
    if (++i >= limit || !is_ascii_letter(text[i])) return npos;
    tag_name();
    i = skip_whitespace(i);
    return i < limit && text[i] == '>' ? i + 1 : npos;
  }
  if (c == '?') return ends_within(search.instruction_end(at + 2), 2);
  if (c != '!') return npos;
  const std::string_view rest = text.substr(at, limit - at);
  if (rest.starts_with("<!--")) {
    // As cmark-gfm reads a comment: not begun with ">" or "->", no "--" inside, then "-->".
    if (rest.starts_with("<!-->") || rest.starts_with("<!--->")) return npos;
    const std::size_t dashes = search.double_dash(at + 4);
    if (dashes == npos || dashes + 2 >= limit || text[dashes + 2] != '>') return npos;
    return dashes + 3;
  }
  if (rest.starts_with("<![CDATA[")) return ends_within(search.cdata_end(at + 9), 3);
  if (rest.size() > 2 && rest[2] >= 'A' && rest[2] <= 'Z') {
    return ends_within(search.greater(at + 2), 1);
  }
  return npos;
}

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
  while (i < limit && (is_ascii_alnum(text[i]) || kLocalPart.contains(text[i]))) ++i;
  if (i == at + 1 || i >= limit || text[i] != '@') return npos;
  ++i;
  while (true) {
    const std::size_t label = i;
    while (i < limit && i - label < 63 && (is_ascii_alnum(text[i]) || text[i] == '-')) ++i;
    if (i == label || text[label] == '-' || text[i - 1] == '-') return npos;
    if (i < limit && text[i] == '>') return i + 1;
    if (i >= limit || text[i] != '.') return npos;
    ++i;
  }
}

namespace {

// A link destination as CommonMark reads it at `i`: "<" up to an unescaped ">" on its line, or a
// run up to a blank or control (whatever its parentheses, as cmark-gfm reads it) or whose
// parentheses balance. [begin, end) and the index after it.
struct Destination {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t after = 0;
};

std::optional<Destination> link_destination(std::string_view text, std::size_t i,
                                            std::size_t limit) {
  if (i < limit && text[i] == '<') {
    for (std::size_t j = i + 1; j < limit; ++j) {
      if (escape_at(text, j, limit)) {
        ++j;
      } else if (text[j] == '>') {
        return Destination{i + 1, j, j + 1};
      } else if (is_line_ending(text[j]) || text[j] == '<') {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  int depth = 0;
  std::size_t j = i;
  for (; j < limit; ++j) {
    const char c = text[j];
    const auto u = static_cast<unsigned char>(c);
    if (escape_at(text, j, limit)) {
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
  return depth == 0 ? std::optional(Destination{i, j, j}) : std::nullopt;
}

// The end of a link title at `i` ('"', "'" or "(" up to its unescaped closer); npos when none.
std::size_t link_title_end(std::string_view text, std::size_t i, std::size_t limit) {
  if (i >= limit || (text[i] != '"' && text[i] != '\'' && text[i] != '(')) return npos;
  const char close = text[i] == '(' ? ')' : text[i];
  for (std::size_t j = i + 1; j < limit; ++j) {
    if (escape_at(text, j, limit)) {
      ++j;
    } else if (text[j] == close) {
      return j + 1;
    } else if (close == ')' && text[j] == '(') {
      return npos;
    }
  }
  return npos;
}

// What stands before a line's own text (see after_container_markers).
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
    std::size_t digits = i;
    while (digits < end && digits - i < 9 && is_ascii_digit(text[digits])) ++digits;
    const bool bullet = c == '-' || c == '+' || c == '*';
    const std::size_t after = (bullet ? i : digits) + 1;  // after the list marker
    if ((bullet || (digits > i && digits < end && (text[digits] == '.' || text[digits] == ')'))) &&
        (after == end || is_space_or_tab(text[after]))) {
      markers.item_interrupts = bullet || text.substr(i, digits - i) == "1";
      i = after;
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

}  // namespace

std::optional<LinkTail> link_tail(std::string_view text, std::size_t paren, std::size_t limit,
                                  std::string_view after_line_ending) {
  // Spaces and tabs, and at most one line ending among them.
  auto skip = [&](std::size_t i) {
    while (i < limit && is_space_or_tab(text[i])) ++i;
    const std::size_t ending = i;
    if (i < limit && text[i] == '\r') ++i;
    if (i < limit && text[i] == '\n') ++i;
    while (i > ending && i < limit && after_line_ending.contains(text[i])) ++i;
    return i;
  };
  std::size_t i = skip(paren + 1);
  LinkTail tail{i, i, i};
  if (i < limit && text[i] != ')') {
    const auto destination = link_destination(text, i, limit);
    if (!destination) return std::nullopt;
    tail.destination_begin = destination->begin;
    tail.destination_end = destination->end;
    tail.after_destination = destination->after;
    i = skip(destination->after);
    if (const std::size_t title = i > destination->after ? link_title_end(text, i, limit) : npos;
        title != npos) {
      tail.title_begin = i;
      tail.title_end = title;
      i = skip(title);
    }
  }
  if (i >= limit || text[i] != ')') return std::nullopt;
  tail.end = i + 1;
  return tail;
}

std::size_t after_container_markers(std::string_view text, std::size_t at, std::size_t end) {
  return line_markers(text, at, end).text;
}

std::optional<Fence> opening_fence(std::string_view line) {
  const std::size_t i = fence_start(line);
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
  const char marker = line[i];
  const std::size_t end = std::min(line.find_first_not_of(marker, i), line.size());
  if (end - i < 3 || (marker == '`' && line.find('`', end) != npos)) return std::nullopt;
  return Fence{marker, end - i};
}

std::size_t run_end(const ReaderMap& map, std::string_view text, std::size_t at,
                    NextOf& line_feed) {
  const auto* run = range_at(map.runs, at);
  return run != nullptr ? run->second : std::min(line_feed(at), text.size());
}

std::size_t block_end(const ReaderMap& map, std::string_view text, std::size_t at) {
  std::size_t next_block = text.size();
  for (const Ranges* blocks : {&map.fences, &map.runs, &map.html}) {
    if (const auto* range = range_at(*blocks, at)) return range->second;
    next_block = std::min(next_block, next_range_after(*blocks, at));
  }
  for (std::size_t line = text.find('\n', at); line < next_block;
       line = text.find('\n', line + 1)) {
    if (is_blank_line_break(text, line)) return line;
  }
  return next_block;
}

namespace {

bool closes_fence(std::string_view line, const Fence& fence) {
  const std::size_t i = fence_start(line);
  const std::size_t end = std::min(line.find_first_not_of(fence.marker, i), line.size());
  return end - i >= fence.length && is_blank(line.substr(end));
}

// The code spans of one run of inline text [begin, end), read left to right: an escape, an
// autolink, raw HTML and a link's tail each go before a backtick inside them.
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
  // The closer of an opener of `length` in run `index`, searched as cmark-gfm does: once a search
  // has run to the end, a run of that length last seen at or before the opener means none (a
  // later span can lower that place, so a span after it is missed, as the reader misses it).
  constexpr std::size_t kLongestRun = 80;
  std::array<std::size_t, kLongestRun + 1> seen{};
  bool searched_to_end = false;
  auto closer_of = [&](std::size_t index, std::size_t length) -> std::optional<std::size_t> {
    if (length > kLongestRun) return std::nullopt;
    if (searched_to_end && seen[length] <= runs[index].at + runs[index].length) return std::nullopt;
    for (std::size_t k = index + 1; k < runs.size(); ++k) {
      if (runs[k].length <= kLongestRun) seen[runs[k].length] = runs[k].at;
      if (runs[k].length == length) return k;
    }
    searched_to_end = true;
    return std::nullopt;
  };
  std::size_t next_run = 0;        // the first run not yet passed
  std::vector<bool> openers;       // whether each open bracket opens an image
  std::size_t inactive_below = 0;  // link openers below this are inside a link: no link opens
  for (std::size_t i = begin; i < end;) {
    static constexpr ByteSet kInlineMarks("\\`<[]!");
    i = std::min(kInlineMarks.find(bounded, i), end);
    if (i == end) break;
    const char c = text[i];
    if (c == '\\') {
      i += escape_at(text, i, end) ? 2 : 1;
    } else if (c == '`') {
      while (runs[next_run].at + runs[next_run].length <= i) ++next_run;
      const Run& run = runs[next_run];
      const std::size_t length = run.at + run.length - i;
      if (const auto closer = closer_of(next_run, length)) {
        const Run& close = runs[*closer];
        code.emplace_back(i + length, close.at);
        i = close.at + close.length;
      } else {
        i += length;
      }
    } else if (c == '<') {
      std::size_t after = strict_autolink_end(text, i, end);
      if (after == npos) after = raw_html_end(text, i, end, search);
      i = after == npos ? i + 1 : after;
    } else if (c == '[' || (c == '!' && i + 1 < end && text[i + 1] == '[')) {
      openers.push_back(c == '!');
      i += c == '!' ? 2 : 1;
    } else if (c == ']' && !openers.empty()) {
      const bool image = openers.back();
      openers.pop_back();
      const bool active = image || openers.size() >= inactive_below;
      inactive_below = std::min(inactive_below, openers.size());
      std::optional<LinkTail> tail;
      if (active && i + 1 < end && text[i + 1] == '(') tail = link_tail(text, i + 1, end);
      if (tail) {
        if (!image) inactive_below = openers.size();
        i = tail->end;
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
}

// An HTML block that a line starting at `at` opens (CommonMark's seven kinds), as the text that
// ends it ("" for a blank line); nothing when the line opens none. Kind 7 interrupts no paragraph.
std::optional<std::string_view> html_block_end(std::string_view text, std::size_t at,
                                               std::size_t line_end, bool in_paragraph,
                                               Searches& search) {
  if (at >= line_end || text[at] != '<') return std::nullopt;
  const std::string_view line = text.substr(at, line_end - at);
  auto named = [&](std::string_view name, std::size_t from) {
    if (!starts_with_ignoring_case(line, from, name)) return false;
    const std::size_t after = from + name.size();
    return after == line.size() || is_space_or_tab(line[after]) || line[after] == '>' ||
           line.substr(after).starts_with("/>") || line[after] == '\r';
  };
  for (std::string_view end : {"</script>", "</pre>", "</style>", "</textarea>"}) {
    if (named(end.substr(2, end.size() - 3), 1)) return end;
  }
  if (line.starts_with("<!--")) return "-->";
  if (line.starts_with("<?")) return "?>";
  if (line.starts_with("<![CDATA[")) return "]]>";
  // A declaration: "<!" and an upper-case letter, as cmark-gfm reads it.
  if (line.size() > 2 && line[1] == '!' && line[2] >= 'A' && line[2] <= 'Z') return ">";
  const std::size_t name = line.size() > 1 && line[1] == '/' ? 2 : 1;
  std::size_t name_end = name;
  while (name_end < line.size() && is_ascii_alnum(line[name_end])) ++name_end;
  const std::string tag_name = lowered_ascii(line.substr(name, name_end - name));
  if (is_word_of(kHtmlBlockNames, tag_name) && named(tag_name, name)) return "";
  if (in_paragraph) return std::nullopt;
  // The kinds above took all else that raw_html_end reads: here it reads a tag.
  const std::size_t tag = raw_html_end(text, at, line_end, search);
  if (tag != npos && is_blank(text.substr(tag, line_end - tag))) return "";
  return std::nullopt;
}

// Whether a line's own text is a thematic break or a setext heading's underline: three or more
// of one of "*" and "_", or one or more "=" or "-", and blanks.
bool is_rule_line(std::string_view line) {
  char mark = 0;
  std::size_t count = 0;
  for (const char c : line) {
    if (is_space_or_tab(c) || c == '\r') continue;
    if ((c != '-' && c != '*' && c != '_' && c != '=') || (mark != 0 && c != mark)) return false;
    mark = c;
    ++count;
  }
  return mark == '=' || mark == '-' || count >= 3;
}

std::size_t line_end_from(std::string_view text, std::size_t from) {
  return std::min(text.find_first_of("\r\n", from), text.size());
}

// Where the line at `line` has its own text when it goes on a paragraph of `quotes` quote
// markers; npos when it ends the paragraph: blank, a deeper quote, or a block that interrupts a
// paragraph (indentation not weighed).
std::size_t paragraph_line_text(std::string_view text, std::size_t line, int quotes,
                                Searches& search) {
  const std::size_t end = line_end_from(text, line);
  std::size_t i = line;
  for (int quote = 0;; ++quote) {
    while (i < end && is_space_or_tab(text[i])) ++i;
    if (quote == quotes || i >= end || text[i] != '>') break;
    ++i;
  }
  if (i >= end || text[i] == '>') return npos;
  const std::string_view own = text.substr(i, end - i);
  if (heading_marks(own) > 0 || opening_fence(own) || is_rule_line(own) ||
      line_markers(text, i, end).item_interrupts || html_block_end(text, i, end, true, search)) {
    return npos;
  }
  return i;
}

// Lines a title is read over before it is taken for one unread.
constexpr int kMostTitleLines = 32;

}  // namespace

bool is_definition_line(std::string_view text, std::size_t at, std::size_t line_end,
                        bool* goes_on) {
  if (at >= line_end || text[at] != '[') return false;
  bool blank = true;
  std::size_t i = at + 1;
  for (; i < line_end && i <= at + 1000; ++i) {
    const char c = text[i];
    if (escape_at(text, i, line_end)) {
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
  if (i == after || (text[i] != '"' && text[i] != '\'' && text[i] != '(')) return false;
  const std::size_t title = link_title_end(text, i, line_end);
  // A title may go on to the next line.
  return title == npos || is_blank(text.substr(title, line_end - title));
}

std::optional<ReferenceDefinition> reference_definition_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '[') return std::nullopt;
  // After the line ending before it; npos + 1 is 0.
  const std::size_t line = at == 0 ? 0 : text.find_last_of("\r\n", at - 1) + 1;
  const int quotes = int(std::count(text.begin() + line, text.begin() + at, '>'));
  Searches search(text);
  // From the line ending at `i` to the own text of the paragraph's next line.
  auto next_line = [&](std::size_t& i) {
    const std::size_t next = text.substr(i).starts_with("\r\n") ? i + 2 : i + 1;
    const std::size_t own = paragraph_line_text(text, next, quotes, search);
    if (own != npos) i = own;
    return own != npos;
  };
  auto skip_blanks = [&](std::size_t i) {
    return std::min(text.find_first_not_of(" \t", i), text.size());
  };
  auto at_line_end = [&](std::size_t i) { return i >= text.size() || is_line_ending(text[i]); };

  std::size_t i = at + 1;
  bool blank = true;
  while (i < text.size()) {
    const char c = text[i];
    if (escape_at(text, i, text.size())) {
      blank = false;
      i += 2;
    } else if (c == '[') {
      return std::nullopt;
    } else if (c == ']') {
      break;
    } else if (is_line_ending(c)) {
      if (!next_line(i)) return std::nullopt;
    } else {
      if (!is_markdown_whitespace(c)) blank = false;
      ++i;
    }
  }
  if (blank || i + 1 >= text.size() || text[i + 1] != ':') return std::nullopt;
  ReferenceDefinition definition;
  definition.label_end = i + 2;
  i = skip_blanks(i + 2);
  if (i >= text.size() || (is_line_ending(text[i]) && !next_line(i))) return std::nullopt;

  definition.destination_begin = i;
  if (text[i] == '<') {
    const auto destination = link_destination(text, i, text.size());
    if (!destination) return std::nullopt;
    definition.angle_brackets = true;
    i = destination->after;
  } else {
    // Not link_destination: cmark-gfm keeps a control character, where markdown-it reads no
    // definition.
    int depth = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (escape_at(text, i, text.size())) {
        ++i;
      } else if (is_markdown_whitespace(c)) {
        break;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 0) break;
        --depth;
      }
    }
    if (i == definition.destination_begin || depth != 0) return std::nullopt;
  }
  definition.destination_end = i;

  const std::size_t after = skip_blanks(i);
  const bool ends_line = at_line_end(after);
  auto opens_title = [&](std::size_t t) {
    return text[t] == '"' || text[t] == '\'' || text[t] == '(';
  };
  if (!ends_line && (after == i || !opens_title(after))) return std::nullopt;
  definition.end = ends_line ? after : line_end_from(text, after);
  std::size_t title = after;
  if (ends_line && (after >= text.size() || !next_line(title) || !opens_title(title))) {
    return definition;
  }
  // The title, up to its closing quote or parenthesis, over lines of the paragraph.
  const char close = text[title] == '(' ? ')' : text[title];
  int lines = 0;
  // cmark-gfm's scanner also takes an escaped closer as the title's end, where no later one
  // ends it: its backslash is then the title's last character.
  std::size_t escaped_close = npos;
  auto with_title = [&](std::size_t title_end) {
    definition.title_begin = title;
    definition.title_end = title_end;
    definition.end = skip_blanks(title_end);
    return definition;
  };
  std::size_t k = title + 1;
  while (k < text.size()) {
    const char c = text[k];
    if (escape_at(text, k, text.size())) {
      if (text[k + 1] == close && at_line_end(skip_blanks(k + 2))) escaped_close = k + 2;
      k += 2;
    } else if (c == close) {
      if (!at_line_end(skip_blanks(k + 1))) break;
      return with_title(k + 1);
    } else if (close == ')' && c == '(') {
      break;
    } else if (is_line_ending(c)) {
      if (++lines > kMostTitleLines) {
        definition.title_begin = title;
        return definition;
      }
      if (!next_line(k)) break;
    } else {
      ++k;
    }
  }
  if (escaped_close != npos && at_line_end(k)) return with_title(escaped_close);
  return ends_line ? std::optional(definition) : std::nullopt;
}

bool is_delimiter_row(std::string_view text, std::size_t at) {
  const std::size_t end = std::min(text.find('\n', at), text.size());
  const std::size_t i = std::min(text.find_first_not_of(" \t>", at), end);
  const std::string_view row = text.substr(i, end - i);
  return row.find_first_not_of("-|: \t\r") == npos && row.contains('-') && row.contains('|');
}

// What holds a block: its quote markers, and the column of its list item's text (0: none).
struct Container {
  int quotes = 0;
  std::size_t item_indent = 0;
};

ReaderMap reader_map(std::string_view text) {
  ReaderMap map;
  Searches search(text);
  std::optional<Fence> fence;
  std::size_t fenced_from = 0;
  std::optional<Fence> container_fence;  // a fence open in a quote or list item
  Container fence_in;
  // The text on the line that ends the open HTML block ("" for a blank line).
  std::optional<std::string_view> html_end;
  std::size_t html_from = 0;
  bool html_contained = false;  // the HTML block stands in a quote or list item
  Container html_in;
  std::size_t block = npos;  // where the current run of inline text began
  Container block_in;
  bool definition_goes_on = false;  // a definition's destination stands on the next line
  auto inline_run = [&](std::size_t from, std::size_t to) {
    add_code_spans(text, from, to, search, map.code);
    map.runs.emplace_back(from, to);
  };
  auto end_block = [&](std::size_t at) {
    if (block != npos) inline_run(block, at);
    block = npos;
  };
  auto end_html = [&](std::size_t at) {
    map.html.emplace_back(html_from, at);
    html_end.reset();
  };
  bool in_table = false;  // the line before was a row of a table
  std::size_t line_end = 0;
  for (std::size_t line = 0; line_end < text.size(); line = line_end + 1) {
    line_end = std::min(text.find('\n', line), text.size());
    const std::string_view content = text.substr(line, line_end - line);
    const std::size_t next = std::min(line_end + 1, text.size());
    const bool after_table = std::exchange(in_table, false);
    if (fence) {
      if (closes_fence(content, *fence)) {
        map.fences.emplace_back(fenced_from, line);
        fence.reset();
      }
      continue;
    }
    const LineMarkers markers = line_markers(text, line, line_end);
    const std::size_t indent = std::min(content.find_first_not_of(' '), content.size());
    const Container here{markers.quotes, markers.item ? markers.text - line : 0};
    auto outside = [&](const Container& container) {  // the line stands outside it
      return markers.quotes < container.quotes ||
             (container.item_indent > 0 && markers.quotes == 0 && indent < container.item_indent);
    };
    if (container_fence) {
      const bool container_ended =
          is_blank(content) ? markers.quotes < fence_in.quotes : outside(fence_in);
      if (container_ended || closes_fence(content.substr(markers.text - line), *container_fence)) {
        container_fence.reset();
      }
      if (!container_ended) continue;  // else the line is read as any other
    }
    if (html_end) {
      // An HTML block in a container ends with it: at a blank line, a line with fewer quote
      // markers, or one indented less than the list item's text.
      if (html_contained && (is_blank(content) || outside(html_in))) {
        end_html(line);
      } else {
        // An end tag ends its block in any letter case.
        if (html_end->empty() ? is_blank(content) : contains_ignoring_case(content, *html_end)) {
          end_html(html_end->empty() ? line : next);
        }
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
      const std::size_t own = markers.text;
      const std::string_view own_text = content.substr(own - line);
      const std::string_view unquoted =  // the line behind its quote markers
          content.substr(std::min(content.find_first_not_of(" \t>"), content.size()));
      if ((markers.quotes > 0 && !markers.item && is_blank(own_text)) || is_rule_line(unquoted)) {
        // A quote's blank line, a thematic break or a heading's underline: the block ends.
        end_block(line);
        continue;
      }
      // A quote left of the text of the block's list item is none of the item's.
      const bool quote_outside_item =
          block_in.item_indent > 0 && markers.quotes > 0 && indent < block_in.item_indent;
      // A line outside the quote or list item of an open paragraph continues it only lazily,
      // and then any HTML block may begin there.
      const bool continues_paragraph = block != npos && markers.quotes >= block_in.quotes &&
                                       !(block_in.item_indent > 0 && !is_space_or_tab(text[line]));
      // A list item begins a block, but in a paragraph only one with text, numbered 1 if at all.
      const bool new_item = markers.item && (!continues_paragraph || markers.item_interrupts);
      // So does a deeper quote, or a quote that begins outside the item of the block.
      const bool begins_block =
          block == npos || new_item || markers.quotes > block_in.quotes || quote_outside_item;
      if (const std::size_t hashes = heading_marks(own_text)) {
        end_block(line);
        inline_run(own + hashes, line_end);
      } else if (auto contained = own > line ? opening_fence(own_text) : std::nullopt) {
        // A fence in a quote or list item: its lines, up to its closing fence or its container's
        // end, are neither inline text nor code here.
        end_block(line);
        container_fence = *contained;
        fence_in = here;
      } else if (after_table || (line_end < text.size() && is_delimiter_row(text, next))) {
        // A table row: each cell is read on its own, parted at each unescaped "|".
        end_block(line);
        in_table = true;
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
        html_end = end;
        html_contained = own > line;
        html_in = here;
        // A block may end on the line that opens it.
        if (!end->empty() && contains_ignoring_case(own_text.substr(1), *end)) end_html(next);
      } else if (begins_block) {
        end_block(line);
        // A reference definition: no inline text, nor a paragraph before the next line (or on
        // it, when the destination stands there).
        if (!is_definition_line(text, own, line_end, &definition_goes_on)) {
          block = line;
          block_in = here;
        } else if (std::exchange(definition_goes_on, false) && line_end < text.size() &&
                   !is_blank_line_break(text, line_end)) {
          line_end = std::min(text.find('\n', next), text.size());
        }
      }
    }
  }
  if (fence) map.fences.emplace_back(fenced_from, text.size());  // an open fence runs to the end
  if (html_end) end_html(text.size());
  end_block(text.size());
  map.code.insert(map.code.end(), map.fences.begin(), map.fences.end());
  std::ranges::sort(map.code);
  std::ranges::sort(map.runs);
  return map;
}

}  // namespace orbel::desktop::sharing
