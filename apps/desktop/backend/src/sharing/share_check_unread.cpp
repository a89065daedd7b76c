#include "sharing/share_check_unread_internal.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "sharing/share_characters.hpp"
#include "sharing/share_check_markdown.hpp"
#include "sharing/share_markdown.hpp"
#include "sharing/share_reader_map.hpp"

namespace orbel::desktop::sharing::check {
namespace {

// A line's indentation and containers' markers, before its own text.
std::string_view prefix_of(std::string_view line) {
  return line.substr(0, after_container_markers(line, 0, line.size()));
}

// The block that a line's own text opens and a blank line does not end: a code fence (its
// character and length) or an HTML block of CommonMark's conditions 1 to 5 (its end marker).
// Alike where every reader holds the lines indented as far as it in its block (or, as indented
// code, in code): no tab before it, no raw text element (whose end tags and the blanks after
// their names differ by reader), no declaration in small letters (not read by cmark-gfm and
// markdown-it 10).
struct Opener {
  char fence;
  std::size_t length;
  std::string_view end;
  bool alike;
};

Opener opener_at(std::string_view line) {
  const std::string_view prefix = prefix_of(line);
  // Behind a task box nothing opens.
  const std::string_view own = prefix.contains('[') ? "" : line.substr(prefix.size());
  Opener o{'\0', 0, "", !prefix.contains('\t')};
  if (const auto fence = opening_fence(own)) return {fence->marker, fence->length, "", o.alike};
  if (!own.starts_with('<')) return o;
  for (const std::string_view end : {"</script>", "</pre>", "</style>", "</textarea>"}) {
    const std::size_t after = end.size() - 2;
    if (starts_with_ignoring_case(own, 1, end.substr(2, after - 1)) &&
        (after == own.size() || !is_ascii_alnum(own[after]))) {
      return {'\0', 0, end, false};
    }
  }
  if (own.starts_with("<?")) o.end = "?>";
  if (own.size() > 2 && own[1] == '!' && is_ascii_letter(own[2])) {
    o = {'\0', 0, ">", o.alike && own[2] <= 'Z'};
  }
  if (own.starts_with("<!--")) o.end = "-->";
  if (own.starts_with("<![CDATA[")) o.end = "]]>";
  return o;
}

// Whether a line stays in the containers of an opener's prefix: its quote markers where the
// prefix has them, blanks where it has anything else.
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

std::string withheld_unread(std::string_view text) {
  const Lines lines(text);
  const std::size_t count = lines.starts.size();
  auto line = [&](std::size_t k) { return lines.line(text, k); };
  // The last line of the code fence or HTML block that line k opens (k for none), and the last
  // through which every reader holds the lines after k in it.
  auto end_of_code = [&](std::size_t k) {
    const Opener o = opener_at(line(k));
    const std::string_view prefix = prefix_of(line(k));
    std::size_t last = k;
    if (o.length > 0) {
      // Its closing fence: in the same quote, indented at most 3 more, its character and blanks.
      const auto quotes = unquoted(line(k)).second;
      for (last = k + 1; last < count; ++last) {
        const auto [rest, depth] = unquoted(line(last));
        const std::size_t run = std::min(rest.find_first_not_of(o.fence), rest.size());
        if (depth == quotes && line(last).size() - rest.size() <= prefix.size() + 3 &&
            run >= o.length && rest.find_first_not_of(" \t", run) == npos) {
          break;
        }
      }
    } else if (!o.end.empty()) {
      while (last < count && !contains_ignoring_case(line(last), o.end)) ++last;
    }
    last = std::min(last, count - 1);
    std::size_t held = k;
    while (o.alike && held < last && inside(line(held + 1), prefix)) ++held;
    return std::pair(last, held);
  };
  // The line after the block that begins at line k: the lines up to a blank one (which stands
  // alone), with the code fences and HTML blocks opened in them. A line of such a block that some
  // reader may read as its own and that opens one there takes the rest of the text.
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
    // Where a later line may close or open a list item otherwise (by other markers or less
    // indentation), the indented blocks after it go too, up to a line that closes every item.
    const std::string_view markers = prefix_of(line(first));
    std::string prefix(markers.substr(0, markers.find('[')));
    if (!prefix.empty() && !is_space_or_tab(prefix.back())) prefix += ' ';
    bool withheld = false;
    bool same_items = !prefix.contains('\t');
    for (std::size_t j = first; j < k; ++j) {
      const std::string_view at = line(j);
      withheld = withheld || at.find_first_of("<[]&\\") != npos ||
                 (at.contains('`') && (at.contains("\u2028") || at.contains("\u2029")));
      const std::string_view before = prefix_of(at);
      same_items =
          same_items && (lines.blank(text, j) || before == markers ||
                         (before.find_first_not_of(' ') == npos && before.size() >= prefix.size()));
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
    out.append(text.substr(end, k < count ? lines.starts[k] - end : npos));
  }
  return out;
}

}  // namespace orbel::desktop::sharing::check
