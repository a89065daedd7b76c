#include "sharing/share_check_unread_internal.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "sharing/share_characters.hpp"
#include "sharing/share_check_markdown.hpp"
#include "sharing/share_markdown.hpp"

namespace orbel::desktop::sharing::check {
namespace {

// Whether a line's content (behind quote and list markers and indentation) opens a code fence:
// its fence's character and length, or 0.
std::pair<char, std::size_t> fence_at(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && is_container_marker(line[at])) ++at;
  // A list item's number before its marker.
  while (at < line.size() && is_ascii_digit(line[at])) ++at;
  if (at < line.size() && (line[at] == '.' || line[at] == ')')) ++at;
  while (at < line.size() && is_container_marker(line[at])) ++at;
  const char c = at < line.size() ? line[at] : '\0';
  if (c != '`' && c != '~') return {'\0', 0};
  std::size_t end = at;
  while (end < line.size() && line[end] == c) ++end;
  if (end - at < 3) return {'\0', 0};
  if (c == '`' && line.substr(end).find('`') != std::string_view::npos) return {'\0', 0};
  return {c, end - at};
}

}  // namespace

// The text withheld without a reading, in one pass: every block of it (a run of lines between
// blank lines) that holds a byte which may begin raw HTML or an autolink ("<"), a link, an image,
// a definition or a footnote ("[", "]"), a character reference ("&") or an escape (a backslash) is
// replaced by the placeholder. What is kept holds none of them, so that however a reader parts
// it, it holds no raw HTML, no link and no definition, and shows no "[["; each placeholder is a
// paragraph (or the title's heading) of its own, which no "(" or ":" follows on its line. A code
// fence and a <pre> element are one block with the blocks they hold, through their end, kept or
// withheld together: code that lost its fence would be prose, and an address in it a link.
std::string withheld_unread(std::string_view text) {
  const Lines lines(text);
  const std::size_t count = lines.starts.size();
  auto next_start = [&](std::size_t k) {
    return k + 1 < count ? lines.starts[k + 1] : text.size();
  };
  auto line = [&](std::size_t k) {
    return text.substr(lines.starts[k], lines.ends[k] - lines.starts[k]);
  };
  auto blank = [&](std::size_t k) {
    return line(k).find_first_not_of(" \t") == std::string_view::npos;
  };
  // The last line of the code fence or <pre> that line k opens, or k.
  auto end_of_code = [&](std::size_t k) {
    const auto [c, length] = fence_at(line(k));
    if (length > 0) {
      for (std::size_t j = k + 1; j < count; ++j) {
        const auto [d, closing] = fence_at(line(j));
        if (d == c && closing >= length &&
            line(j).find_first_not_of(std::string(1, c) + " \t>", 0) >=
                line(j).find_last_of(c) + 1) {
          return j;
        }
      }
      return count - 1;
    }
    if (contains_ignoring_case(line(k), "<pre")) {
      for (std::size_t j = k; j < count; ++j) {
        if (contains_ignoring_case(line(j), "</pre")) return j;
      }
      return count - 1;
    }
    return k;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < count;) {
    if (blank(k)) {
      out.append(text.substr(lines.starts[k], next_start(k) - lines.starts[k]));
      ++k;
      continue;
    }
    const std::size_t first = k;
    bool withheld = false;
    for (; k < count && !blank(k); ++k) {
      const std::size_t last = end_of_code(k);
      for (std::size_t j = k; j <= last; ++j) {
        for (const char c : line(j)) {
          withheld = withheld || c == '<' || c == '[' || c == ']' || c == '&' || c == '\\';
        }
      }
      k = last;
    }
    const std::size_t begin = lines.starts[first];
    const std::size_t end = lines.ends[k - 1];
    if (withheld) {
      // The title's heading stays a heading.
      if (first == 0 && text.starts_with("# ")) out += "# ";
      out += kLocalLinkPlaceholder;
    } else {
      out.append(text.substr(begin, end - begin));
    }
    out.append(text.substr(end, next_start(k - 1) - end));
  }
  return out;
}

}  // namespace orbel::desktop::sharing::check
