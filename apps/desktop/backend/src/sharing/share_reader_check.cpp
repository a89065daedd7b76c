#include "sharing/share_reader_check.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sharing/share_check_markdown.hpp"
#include "sharing/share_markdown.hpp"

namespace orbel::desktop::sharing {
namespace {

using check::is_container_prefix;
using check::Leaf;
using check::LeafKind;
using check::Lines;
using check::Reading;

constexpr std::string_view kPlaceholder = kLocalLinkPlaceholder;
// Rounds of withholding and reading again before the whole text is withheld.
constexpr int kRounds = 5;
// The CPU time, in nanoseconds per byte of the text, of the readings that follow a passed
// deadline (the rest of a round's and the next round's, their raw HTML withheld unread): about
// 120 ms a megabyte.
constexpr double kReadingsPastTheDeadlinePerByte = 120.0;

// --- withholding on the text --------------------------------------------------------------------

struct Replacement {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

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

// The text with each withheld leaf replaced; none when the positions cannot be trusted. The
// leaves of several readings may name the same block: it is replaced once.
std::optional<std::string> withhold(std::string_view text, const std::vector<Leaf>& withheld) {
  const Lines lines(text);
  std::vector<Replacement> replacements;
  for (const Leaf& leaf : withheld) {
    auto replacement = replacement_for(text, lines, leaf);
    if (!replacement) return std::nullopt;
    replacements.push_back(std::move(*replacement));
  }
  std::sort(replacements.begin(), replacements.end(),
            [](const Replacement& a, const Replacement& b) {
              return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
            });
  replacements.erase(std::unique(replacements.begin(), replacements.end(),
                                 [](const Replacement& a, const Replacement& b) {
                                   return a.begin == b.begin && a.end == b.end && a.text == b.text;
                                 }),
                     replacements.end());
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

// What the readers of every CommonMark version withhold, by the lines of the text: the text read
// by cmark-gfm as written, and read again respelled as each version parts it where that differs
// from every reading before. Whole when any cannot be judged.
std::optional<std::vector<Leaf>> withheld_by_every_reader(std::string_view text,
                                                          const check::CpuDeadline& deadline) {
  std::vector<Leaf> withheld;
  auto take = [&](const Reading& reading) {
    for (const Leaf& leaf : reading.leaves) {
      if (leaf.local) withheld.push_back(leaf);
    }
    withheld.insert(withheld.end(), reading.definitions.begin(), reading.definitions.end());
  };
  const Reading as_written = check::read_markdown(text, &deadline);
  if (as_written.whole) return std::nullopt;
  take(as_written);
  std::vector<std::string> read;
  for (const auto version : {check::CommonMarkVersion::V0_29, check::CommonMarkVersion::V0_30,
                             check::CommonMarkVersion::V0_31}) {
    const check::Spelling spelling = check::commonmark_spelling(text, version);
    if (spelling.text == text || std::find(read.begin(), read.end(), spelling.text) != read.end()) {
      continue;
    }
    // cmark, the reader of 0.30, has no tables.
    const check::Dialect dialect{version != check::CommonMarkVersion::V0_30, false};
    Reading respelled = check::read_markdown(spelling, text, &deadline, dialect);
    if (respelled.whole) return std::nullopt;
    const std::vector<int>& unread = spelling.unread_lines;  // in text order
    for (Leaf& leaf : respelled.leaves) {
      const auto line = std::lower_bound(unread.begin(), unread.end(), leaf.start_line);
      if (leaf.html && line != unread.end() && *line <= leaf.end_line) leaf.local = true;
    }
    take(respelled);
    read.push_back(spelling.text);
  }
  // Then the readers without GFM's tables (cmark), which read a table as one paragraph, and
  // with footnotes (GFM's own site), once the others withhold nothing: a row they withhold
  // goes alone first.
  // Each reads as cmark-gfm does where the text holds no table row, or no "[^".
  if (!withheld.empty()) return withheld;
  const bool rows = std::any_of(as_written.leaves.begin(), as_written.leaves.end(),
                                [](const Leaf& leaf) { return leaf.kind == LeafKind::Row; });
  const bool footnotes = text.find("[^") != std::string_view::npos;
  for (const check::Dialect dialect : {check::Dialect{false, false}, check::Dialect{true, true}}) {
    if (dialect.tables ? !footnotes : !rows) continue;
    const Reading other = check::read_markdown(text, &deadline, dialect);
    if (other.whole) return std::nullopt;
    take(other);
  }
  return withheld;
}

}  // namespace

std::chrono::nanoseconds check_cpu_budget(std::size_t text_bytes) {
  constexpr std::size_t kMegabyte = 1'000'000;
  const std::size_t past = text_bytes > kMegabyte ? text_bytes - kMegabyte : 0;
  const auto per_byte =
      std::chrono::nanoseconds(kCheckCpuBudgetPerMegabyte).count() / static_cast<double>(kMegabyte);
  return kCheckCpuBudget +
         std::chrono::nanoseconds(static_cast<std::int64_t>(per_byte * static_cast<double>(past)));
}

std::string withhold_what_a_reader_finds_local(std::string public_markdown) {
  const std::chrono::nanoseconds budget = check_cpu_budget(public_markdown.size());
  return withhold_what_a_reader_finds_local(std::move(public_markdown), budget);
}

std::string withhold_what_a_reader_finds_local(std::string public_markdown,
                                               std::chrono::nanoseconds cpu_budget) {
  // Past the deadline, the readings still to come read the text again without its raw HTML,
  // each in time linear in its length: the deadline comes before the budget by what they take,
  // so that the check ends within it.
  const auto reserve =
      std::min(cpu_budget / 2,
               std::chrono::nanoseconds(static_cast<std::int64_t>(
                   kReadingsPastTheDeadlinePerByte * static_cast<double>(public_markdown.size()))));
  return withhold_what_a_reader_finds_local(std::move(public_markdown),
                                            check::CpuDeadline(cpu_budget - reserve));
}

std::string withhold_what_a_reader_finds_local(std::string public_markdown,
                                               const check::CpuDeadline& deadline) {
  // The reader's line positions count bytes as the parser stores them; a NUL, which it stores
  // as three bytes, would move them.
  if (public_markdown.find('\0') != std::string::npos) return withheld_whole();
  // Lines in each of which the reader's time grows faster than their length: withheld unread.
  public_markdown = check::within_reader_cost(public_markdown);
  for (int round = 0; round < kRounds; ++round) {
    const auto withheld = withheld_by_every_reader(public_markdown, deadline);
    if (!withheld) return withheld_whole();
    if (withheld->empty()) return public_markdown;
    auto out = withhold(public_markdown, *withheld);
    if (!out || *out == public_markdown) return withheld_whole();
    public_markdown = std::move(*out);
  }
  return withheld_whole();
}

}  // namespace orbel::desktop::sharing
