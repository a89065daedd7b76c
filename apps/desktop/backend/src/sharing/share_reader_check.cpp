#include "sharing/share_reader_check.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sharing/share_check_markdown.hpp"
#include "sharing/share_markdown.hpp"

namespace orbel::desktop::sharing {
namespace {

using check::Leaf;
using check::LeafKind;
using check::Lines;
using check::Reading;

constexpr std::string_view kPlaceholder = kLocalLinkPlaceholder;
// Rounds of withholding and reading again before the whole text is withheld.
constexpr int kRounds = 4;

// --- withholding on the text --------------------------------------------------------------------

struct Replacement {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

bool is_container_prefix(std::string_view prefix) {
  return std::all_of(prefix.begin(), prefix.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '>' || c == '-' || c == '+' || c == '*' || c == '.' ||
           c == ')' || (c >= '0' && c <= '9');
  });
}

// Where a leaf's content begins on the text: behind its containers' markers. When the column
// the reader gave does not stand behind such markers, the whole line goes.
std::size_t content_begin(std::string_view text, const Lines& lines, const Leaf& leaf) {
  const std::size_t line = lines.starts[static_cast<std::size_t>(leaf.start_line - 1)];
  const std::size_t end = lines.ends[static_cast<std::size_t>(leaf.start_line - 1)];
  const std::size_t at = line + static_cast<std::size_t>(std::max(leaf.start_column, 1) - 1);
  if (at > end || !is_container_prefix(text.substr(line, at - line))) return line;
  return at;
}

std::optional<Replacement> replacement_for(std::string_view text, const Lines& lines,
                                           const Leaf& leaf) {
  const auto count = static_cast<int>(lines.starts.size());
  if (leaf.start_line < 1 || leaf.start_line > count || leaf.end_line < leaf.start_line ||
      leaf.end_line > count) {
    return std::nullopt;
  }
  const std::size_t begin = content_begin(text, lines, leaf);
  const std::size_t end = lines.ends[static_cast<std::size_t>(leaf.end_line - 1)];
  switch (leaf.kind) {
    case LeafKind::Row: {
      std::string row = "| ";
      row += kPlaceholder;
      row += " |";
      for (int k = 1; k < leaf.cells; ++k) row += " |";
      return Replacement{begin, lines.ends[static_cast<std::size_t>(leaf.start_line - 1)], row};
    }
    case LeafKind::AtxHeading: {
      std::size_t at = begin;
      while (at < end && text[at] == '#') ++at;
      if (at == begin) return Replacement{begin, end, std::string(kPlaceholder)};
      while (at < end && (text[at] == ' ' || text[at] == '\t')) ++at;
      std::string heading(text.substr(begin, at - begin));
      if (at == end || heading.back() == '#') heading += ' ';
      return Replacement{begin, end, heading + std::string(kPlaceholder)};
    }
    case LeafKind::SetextHeading: {
      // The text lines go; the underline stays, so the heading stays a heading.
      const std::size_t last = lines.ends[static_cast<std::size_t>(leaf.end_line - 2)];
      return Replacement{begin, std::max(begin, last), std::string(kPlaceholder)};
    }
    case LeafKind::Paragraph:
    case LeafKind::Other:
      break;
  }
  return Replacement{begin, end, std::string(kPlaceholder)};
}

// The text with each withheld leaf replaced; none when the positions cannot be trusted.
std::optional<std::string> withhold(std::string_view text, const Reading& reading) {
  const Lines lines(text);
  std::vector<Replacement> replacements;
  auto add = [&](const Leaf& leaf) {
    auto replacement = replacement_for(text, lines, leaf);
    if (!replacement) return false;
    replacements.push_back(std::move(*replacement));
    return true;
  };
  for (const Leaf& leaf : reading.leaves) {
    if (leaf.local && !add(leaf)) return std::nullopt;
  }
  for (const Leaf& leaf : reading.definitions) {
    if (!add(leaf)) return std::nullopt;
  }
  std::sort(replacements.begin(), replacements.end(),
            [](const Replacement& a, const Replacement& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t k = 0; k < replacements.size();) {
    Replacement merged = replacements[k++];
    while (k < replacements.size() && replacements[k].begin < merged.end) {
      merged.end = std::max(merged.end, replacements[k++].end);
      merged.text = kPlaceholder;
    }
    if (merged.begin < copied) return std::nullopt;
    out.append(text.substr(copied, merged.begin - copied));
    out.append(merged.text);
    copied = merged.end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string withheld_whole() {
  std::string out = "# ";
  out += kPlaceholder;
  out += "\n\n";
  out += kPlaceholder;
  out += '\n';
  return out;
}

}  // namespace

std::string withhold_what_a_reader_finds_local(std::string public_markdown) {
  // The reader's line positions count bytes as the parser stores them; a NUL, which it stores
  // as three bytes, would move them.
  if (public_markdown.find('\0') != std::string::npos) return withheld_whole();
  for (int round = 0; round < kRounds; ++round) {
    const Reading reading = check::read_markdown(public_markdown);
    if (reading.whole) return withheld_whole();
    const bool any =
        !reading.definitions.empty() || std::any_of(reading.leaves.begin(), reading.leaves.end(),
                                                    [](const Leaf& leaf) { return leaf.local; });
    if (!any) return public_markdown;
    auto withheld = withhold(public_markdown, reading);
    if (!withheld || *withheld == public_markdown) return withheld_whole();
    public_markdown = std::move(*withheld);
  }
  return withheld_whole();
}

}  // namespace orbel::desktop::sharing
