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

// What stands before a line's own text: its indentation and its containers' markers.
std::string_view prefix_of(std::string_view line) {
  return line.substr(0, after_container_markers(line, 0, line.size()));
}

// The block that a line's own text opens and a blank line does not end: a code fence (its
// character and length) or an HTML block of CommonMark's conditions 1 to 5 (its end marker).
// Alike when every reader opens it so and holds its lines up to its end: a fence or a comment,
// processing instruction, CDATA or declaration in capitals, behind at most 3 spaces of
// indentation in its containers. Which end tags end a <pre>, <script> or <style> differs by
// version, a <textarea> or a declaration in small letters opens nothing for cmark-gfm and
// markdown-it 10, and each reader takes other blanks behind a tag's name.
struct Opener {
  char fence = '\0';
  std::size_t length = 0;
  std::string_view end;
  bool alike = true;
};

Opener opener_at(std::string_view line) {
  const std::string_view prefix = prefix_of(line);
  const std::string_view own = line.substr(prefix.size());
  Opener o;
  o.alike = !prefix.contains('\t') && !prefix.contains("    ");
  const char c = own.empty() || prefix.contains('[') ? '\0' : own[0];
  if (c == '`' || c == '~') {
    const std::size_t length = std::min(own.find_first_not_of(c), own.size());
    if (length >= 3 && (c == '~' || !own.substr(length).contains('`')))
      o = {c, length, "", o.alike};
    return o;
  }
  if (c != '<') return o;
  o.alike = o.alike &&
            (!own.starts_with("<!") || own.starts_with("<!--") || own.starts_with("<![CDATA[") ||
             (own.size() > 2 && own[2] >= 'A' && own[2] <= 'Z'));
  for (const std::string_view end : {"</script>", "</pre>", "</style>", "</textarea>"}) {
    const std::size_t after = end.size() - 2;
    if (starts_with_ignoring_case(own, 1, end.substr(2, after - 1)) &&
        (after == own.size() || own[after] == '>' || is_markdown_whitespace(own[after]) ||
         static_cast<unsigned char>(own[after]) >= 0x80)) {
      return {'\0', 0, end, false};
    }
  }
  if (own.starts_with("<!--")) o.end = "-->";
  if (own.starts_with("<?")) o.end = "?>";
  if (own.starts_with("<![CDATA[")) o.end = "]]>";
  if (own.size() > 2 && own[1] == '!' && is_ascii_letter(own[2])) o.end = ">";
  return o;
}

// Whether a line stays in the containers that stand before an opener's own text: behind the
// same quote markers, with blanks where the prefix has anything else.
bool inside(std::string_view line, std::string_view prefix) {
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char want = prefix[i] == '>' ? '>' : ' ';
    if (i < line.size() ? line[i] != want : want == '>') return false;
  }
  return true;
}

// A line behind its quote markers and blanks, and the quote markers before it.
std::pair<std::string_view, std::ptrdiff_t> unquoted(std::string_view line) {
  const std::size_t at = std::min(line.find_first_not_of(" \t>"), line.size());
  return {line.substr(at), std::count(line.begin(), line.begin() + at, '>')};
}

}  // namespace

// What is kept holds no "<" (raw HTML, autolinks), "[" or "]" (links, images, definitions,
// footnotes), "&" or backslash, so that however a reader parts it, it holds no raw HTML, link or
// definition and shows no "[["; each placeholder is a paragraph (or the title's heading) of its
// own, which no "(" or ":" follows on its line. A code fence or HTML block goes whole: code that
// lost its fence would be prose, and an address in it or in the rest of a comment a link.
std::string withheld_unread(std::string_view text) {
  const Lines lines(text);
  const std::size_t count = lines.starts.size();
  auto line = [&](std::size_t k) { return lines.line(text, k); };
  // The last line of the code fence or HTML block that line k opens (k for none), and the last
  // through which every reader holds the lines after k in it (k when some reader may not).
  auto end_of_code = [&](std::size_t k) -> std::pair<std::size_t, std::size_t> {
    const Opener o = opener_at(line(k));
    std::size_t last = k;
    if (o.length > 0) {
      // Its closing fence: in the same quote, indented at most 3 more, its character and blanks.
      const auto quotes = unquoted(line(k)).second;
      const std::size_t most = prefix_of(line(k)).size() + 3;
      for (last = k + 1; last < count; ++last) {
        const auto [rest, depth] = unquoted(line(last));
        const std::size_t run = std::min(rest.find_first_not_of(o.fence), rest.size());
        if (depth == quotes && line(last).size() - rest.size() <= most && run >= o.length &&
            rest.find_first_not_of(" \t", run) == std::string_view::npos) {
          break;
        }
      }
    } else if (!o.end.empty()) {
      while (last < count && !contains_ignoring_case(line(last), o.end)) ++last;
    }
    last = std::min(last, count - 1);
    std::size_t held = k;
    while (o.alike && held < last && inside(line(held + 1), prefix_of(line(k)))) ++held;
    return {last, held};
  };
  // The line after the block that begins at line k: the run of lines up to a blank line, which
  // stands alone, with every code fence and HTML block that opens in it. A line in such a block
  // that some reader reads as its own, and opens a block there, takes the rest of the text.
  auto block_after = [&](std::size_t k) {
    const std::size_t first = k;
    for (std::size_t reach = k;;) {
      const auto [last, held] = end_of_code(k);
      reach = std::max(reach, last);
      for (k = held + 1; k <= reach; ++k) {
        const Opener o = opener_at(line(k));
        if (o.length > 0 || (!o.end.empty() && !contains_ignoring_case(line(k), o.end))) {
          return count;
        }
      }
      if (k >= count || lines.blank(text, first) || lines.blank(text, k)) return k;
    }
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < count;) {
    const std::size_t first = k;
    k = block_after(k);
    // The placeholder stands behind the first line's containers, a list marker with its blank.
    // Where a later line may close or open a list item otherwise (a marker or less indentation;
    // after a quote at the line's start, a marker before a line's quote), the indented blocks
    // after it go too, up to a line that closes them all.
    std::string prefix(prefix_of(line(first)).substr(0, prefix_of(line(first)).find('[')));
    if (!prefix.empty() && !is_space_or_tab(prefix.back())) prefix += ' ';
    const bool quote = prefix.starts_with('>');
    bool withheld = false;
    bool same_items = !prefix.contains('\t');
    for (std::size_t j = first + 1; j < k; ++j) {
      const std::string_view markers = prefix_of(line(j));
      const std::string_view before =
          markers.substr(0, quote ? markers.find('>') : std::string_view::npos);
      same_items = same_items && (lines.blank(text, j) || markers == prefix_of(line(first)) ||
                                  (before.find_first_not_of(' ') == std::string_view::npos &&
                                   (quote || before.size() >= prefix.size())));
    }
    for (std::size_t j = first; j < k; ++j) {
      withheld = withheld || line(j).find_first_of("<[]&\\") != std::string_view::npos;
    }
    for (std::size_t next = k; withheld && !same_items && next < count;) {
      if (lines.blank(text, next)) {
        ++next;
      } else if (is_space_or_tab(line(next)[0])) {
        k = next = block_after(next);
      } else {
        break;
      }
    }
    const std::size_t begin = lines.starts[first];
    const std::size_t end = lines.ends[k - 1];
    if (withheld) {
      // The title's heading stays a heading.
      out += first == 0 && text.starts_with("# ") ? "# " : prefix;
      out += kLocalLinkPlaceholder;
    } else {
      out.append(text.substr(begin, end - begin));
    }
    out.append(text.substr(end, k < count ? lines.starts[k] - end : std::string_view::npos));
  }
  return out;
}

}  // namespace orbel::desktop::sharing::check
