#include "sharing/share_check_unread_internal.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "sharing/share_characters.hpp"
#include "sharing/share_check_markdown.hpp"
#include "sharing/share_markdown.hpp"
#include "sharing/share_reader_map.hpp"

namespace orbel::desktop::sharing::check {
namespace {

// A line's own text, where a block may begin: behind up to 3 spaces and its containers' markers.
// Empty on a line indented as code, and behind a task box, which begins a paragraph.
std::string_view own_text(std::string_view line) {
  const std::size_t lead = line.find_first_not_of(' ');
  if (lead == std::string_view::npos || lead > 3 || line[lead] == '\t') return {};
  const std::size_t own = after_container_markers(line, 0, line.size());
  return line.substr(0, own).contains('[') ? "" : line.substr(own);
}

// The code fence a line opens: its fence's character and length, or 0.
std::pair<char, std::size_t> fence_at(std::string_view line) {
  const std::string_view own = own_text(line);
  const char c = own.empty() ? '\0' : own[0];
  if (c != '`' && c != '~') return {'\0', 0};
  const std::size_t length = std::min(own.find_first_not_of(c), own.size());
  if (length < 3 || (c == '`' && own.substr(length).contains('`'))) return {'\0', 0};
  return {c, length};
}

// What ends the HTML block a line opens, of those a blank line does not end (CommonMark's
// conditions 1 to 5); empty for none. "textarea" is taken as 0.30 takes it, and each element ends
// at its own end tag only, the latest end among the readers.
std::string_view html_block_end(std::string_view line) {
  const std::string_view own = own_text(line);
  if (!own.starts_with('<')) return "";
  for (const std::string_view end : {"</script>", "</pre>", "</style>", "</textarea>"}) {
    const std::size_t after = end.size() - 2;
    if (starts_with_ignoring_case(own, 1, end.substr(2, after - 1)) &&
        (after == own.size() || own[after] == '>' || is_markdown_whitespace(own[after]))) {
      return end;
    }
  }
  if (own.starts_with("<!--")) return "-->";
  if (own.starts_with("<?")) return "?>";
  if (own.starts_with("<![CDATA[")) return "]]>";
  if (own.size() > 2 && own[1] == '!' && is_ascii_letter(own[2])) return ">";
  return "";
}

// A line behind its quote markers and blanks, and the quote markers before it.
std::pair<std::string_view, std::ptrdiff_t> unquoted(std::string_view line) {
  const std::size_t at = std::min(line.find_first_not_of(" \t>"), line.size());
  return {line.substr(at), std::count(line.begin(), line.begin() + at, '>')};
}

}  // namespace

// What is kept holds no "<" (raw HTML, autolinks), "[" or "]" (links, images, definitions,
// footnotes), "&" or backslash, nor a line with a backtick and a U+2028 or U+2029 (commonmark.js
// looks for a fence's backtick no further), so that however a reader parts it, it holds no raw
// HTML, link or definition and shows no "[["; each placeholder is a paragraph (or the title's
// heading) of its own, which no "(" or ":" follows on its line. A code fence or HTML block goes
// whole: code that lost its fence would be prose, and an address in it or in the rest of a comment
// a link. Their lines open no other such block.
std::string withheld_unread(std::string_view text) {
  const Lines lines(text);
  const std::size_t count = lines.starts.size();
  auto line = [&](std::size_t k) { return lines.line(text, k); };
  // The last line of the code fence or HTML block that line k opens, or k.
  auto end_of_code = [&](std::size_t k) {
    if (const auto [c, length] = fence_at(line(k)); length > 0) {
      // Its closing fence: in the same quote, indented at most 3 more, its character and blanks.
      const auto quotes = unquoted(line(k)).second;
      const std::size_t most = line(k).size() - own_text(line(k)).size() + 3;
      for (std::size_t j = k + 1; j < count; ++j) {
        const auto [rest, depth] = unquoted(line(j));
        const std::size_t run = std::min(rest.find_first_not_of(c), rest.size());
        if (depth == quotes && line(j).size() - rest.size() <= most && run >= length &&
            rest.find_first_not_of(" \t", run) == std::string_view::npos) {
          return j;
        }
      }
      return count - 1;
    }
    const std::string_view end = html_block_end(line(k));
    if (end.empty()) return k;
    for (std::size_t j = k; j < count; ++j) {
      if (contains_ignoring_case(line(j), end)) return j;
    }
    return count - 1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < count;) {
    // A block runs on to the next blank line, which stands alone.
    const std::size_t first = k;
    bool withheld = false;
    do {
      const std::size_t last = end_of_code(k);
      for (std::size_t j = k; j <= last; ++j) {
        const std::string_view at = line(j);
        withheld = withheld || at.find_first_of("<[]&\\") != std::string_view::npos ||
                   (at.contains('`') && (at.contains("\u2028") || at.contains("\u2029")));
      }
      k = last + 1;
    } while (k < count && !lines.blank(text, first) && !lines.blank(text, k));
    const std::size_t begin = lines.starts[first];
    const std::size_t end = lines.ends[k - 1];
    if (withheld) {
      // The title's heading stays a heading.
      if (first == 0 && text.starts_with("# ")) out += "# ";
      out += kLocalLinkPlaceholder;
    } else {
      out.append(text.substr(begin, end - begin));
    }
    out.append(text.substr(end, k < count ? lines.starts[k] - end : std::string_view::npos));
  }
  return out;
}

}  // namespace orbel::desktop::sharing::check
