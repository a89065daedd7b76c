#include "sharing/share_check_titles_internal.hpp"

#include <algorithm>

#include "sharing/share_characters.hpp"

namespace orbel::desktop::sharing::check {

std::string respelled_title(std::string_view raw) {
  std::string out = "\"";
  const std::string_view inner = raw.substr(1, raw.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    const bool escape = c == '\\' && i + 1 < inner.size() && is_ascii_punctuation(inner[i + 1]);
    const char shown = inner[i + escape];
    if (shown == '"' || shown == '<' || shown == '>') {
      out += shown == '"' ? "&quot;" : shown == '<' ? "&lt;" : "&gt;";
      i += escape;
    } else if (escape) {
      out += inner.substr(i++, 2);
    } else if (c == '\\') {
      // A backslash before a line break would escape the "&" of its reference, and one at the
      // end the closing quote.
      out += i + 1 == inner.size() || is_line_ending(inner[i + 1]) ? "&#92;" : "\\";
    } else if (is_line_ending(c)) {
      out += c == '\r' ? "&#13;" : "&#10;";
      while (i + 1 < inner.size() && std::string_view(" \t>").contains(inner[i + 1])) ++i;
    } else if (c == '&') {
      out += is_well_formed_reference(inner, i) ? "&" : "&amp;";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string respelled_destination(std::string_view raw) {
  std::string_view inner = raw;
  if (inner.size() >= 2 && inner.front() == '<' && inner.back() == '>') {
    inner = inner.substr(1, inner.size() - 2);
  }
  if (inner.empty()) return "#";
  int depth = 0;
  int lowest = 0;
  for (const char c : inner) {
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    lowest = std::min(lowest, depth);
  }
  const bool balanced = depth == 0 && lowest == 0;
  // A URL's own marks, which a reader's page writes as they stand.
  static constexpr std::string_view kUrlMarks = "-._~:/?#[]@!$*+,;=%'&";
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '\\' && i + 1 < inner.size() && is_ascii_punctuation(inner[i + 1])) {
      c = inner[++i];
      // An escaped "&" is no reference's.
      if (c == '&') {
        out += "%26";
        continue;
      }
    }
    if (is_ascii_alnum(c) || kUrlMarks.contains(c) || (balanced && (c == '(' || c == ')'))) {
      out += c;
    } else {
      append_percent_encoded(out, c);
    }
  }
  return out;
}

bool may_begin_markup(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || text[at] != '<') return false;
  const char next = text[at + 1];
  return is_ascii_letter(next) || std::string_view("/!?").contains(next);
}

std::string respelled_label(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '\\' && i + 1 < label.size() && !is_line_ending(label[i + 1])) {
      out += label.substr(i++, 2);
    } else if (is_line_ending(label[i])) {
      // A reader matches labels with their blanks collapsed: one space stands for a line break
      // and the next line's container markers.
      while (i + 1 < label.size() && std::string_view(" \t>\r\n").contains(label[i + 1])) ++i;
      out += ' ';
    } else if (may_begin_markup(label, i)) {
      out += "&lt;";
    } else {
      out += label[i];
    }
  }
  return out;
}

}  // namespace orbel::desktop::sharing::check
