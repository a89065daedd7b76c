#include "sharing/share_reader_check.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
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
// The CPU time of one reading of the text without its page (the reader's parse, its tree walked,
// its links and definitions judged), in nanoseconds per byte, at most: real READMEs one after
// another take 18-27 ns a byte at 1 MB and 25-37 at 4 and 16 MB in a release build, and up to
// 1.6 times that while the machine's other cores are busy.
constexpr double kReadingPerByte = 60.0;
// The readings the deadline comes before the budget's end by. Those that follow it, their raw
// HTML withheld unread (the rest of the one it passed in, of its round and the next round's),
// take 140-270 ns a byte for real READMEs from the check's start to its end
// (bench/share_publish_bench.cpp, BM_ReaderCheckPastItsDeadline): a deadline earlier by all of
// them would come before the check of real text ends where the machine is slow. What does not
// fit is not begun.
constexpr int kReadingsPastTheDeadline = 3;

std::int64_t thread_cpu_nanos() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The end of the check's budget. No reading begins that would end past it, by the longest
// reading timed since the deadline passed or one of kReadingPerByte, whichever is longer: the
// text is withheld unread instead (withheld_unread). So the check ends within its budget, past
// it by at most what a reading takes beyond that estimate and the linear steps between readings.
class BudgetEnd {
 public:
  BudgetEnd(std::int64_t deadline, std::int64_t end, std::size_t bytes)
      : deadline_(deadline),
        end_(end),
        longest_(static_cast<std::int64_t>(kReadingPerByte * static_cast<double>(bytes))) {}

  // The reading, or none when it might not end within the budget or cannot be judged.
  template <class Read>
  std::optional<check::Reading> read(Read&& reading_of) {
    const std::int64_t began = thread_cpu_nanos();
    if (!room_at(began)) return std::nullopt;
    check::Reading reading = reading_of();
    // Before the deadline, a reading reads its page too, which those after it do not.
    if (began >= deadline_) longest_ = std::max(longest_, thread_cpu_nanos() - began);
    if (reading.whole) return std::nullopt;
    return reading;
  }

  // Whether a reading may begin now.
  bool room() { return room_at(thread_cpu_nanos()); }
  bool ran_out() const { return ran_out_; }

 private:
  bool room_at(std::int64_t now) {
    ran_out_ = ran_out_ || now + longest_ > end_;
    return !ran_out_;
  }

  std::int64_t deadline_;
  std::int64_t end_;
  std::int64_t longest_;
  bool ran_out_ = false;
};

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

// The text withheld without a reading, in one pass: every block of it (a run of lines between
// blank lines) that holds a byte which may begin raw HTML or an autolink ("<"), a link, an image,
// a definition or a footnote ("[", "]"), a character reference ("&") or an escape (a backslash) is
// replaced by the placeholder. What is kept holds none of them, so that however a reader parts
// it, it holds no raw HTML, no link and no definition, and shows no "[["; each placeholder is a
// paragraph (or the title's heading) of its own, which no "(" or ":" follows on its line.
std::string withheld_unread(std::string_view text) {
  const Lines lines(text);
  const std::size_t count = lines.starts.size();
  auto next_start = [&](std::size_t k) {
    return k + 1 < count ? lines.starts[k + 1] : text.size();
  };
  auto blank = [&](std::size_t k) {
    for (std::size_t at = lines.starts[k]; at < lines.ends[k]; ++at) {
      if (text[at] != ' ' && text[at] != '\t') return false;
    }
    return true;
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
      for (std::size_t at = lines.starts[k]; !withheld && at < lines.ends[k]; ++at) {
        const char c = text[at];
        withheld = c == '<' || c == '[' || c == ']' || c == '&' || c == '\\';
      }
    }
    const std::size_t begin = lines.starts[first];
    const std::size_t end = lines.ends[k - 1];
    if (withheld) {
      // The title's heading stays a heading.
      if (first == 0 && text.starts_with("# ")) out += "# ";
      out += kPlaceholder;
    } else {
      out.append(text.substr(begin, end - begin));
    }
    out.append(text.substr(end, next_start(k - 1) - end));
  }
  return out;
}

// Whether GFM's autolinks of bare addresses may part the text otherwise than a reader without
// them: an autolink runs from its scheme (or "www.") to the next blank or "<", and takes in any
// backtick, backslash or bracket on its way, which would otherwise open code, escape a "<" or
// make a link. Without one, its reading holds the same raw HTML, code and links (but its own,
// which stay unjudged as bare addresses are).
bool autolinks_part_otherwise(std::string_view text) {
  // Where the last run looked at ended clean: a later start inside it ends at the same place.
  std::size_t clean_until = 0;
  auto takes_in_other_inlines = [&](std::size_t from) {
    if (from < clean_until) return false;
    for (std::size_t k = from; k < text.size(); ++k) {
      const char c = text[k];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '<') {
        clean_until = k;
        return false;
      }
      if (c == '`' || c == '\\' || c == '[' || c == ']') return true;
    }
    clean_until = text.size();
    return false;
  };
  for (const std::string_view start : {std::string_view("://"), std::string_view("www.")}) {
    clean_until = 0;
    for (std::size_t at = text.find(start); at != std::string_view::npos;
         at = text.find(start, at + start.size())) {
      if (takes_in_other_inlines(at)) return true;
    }
  }
  return false;
}

// What the readers of every CommonMark version withhold, by the lines of the text: the text read
// by cmark-gfm as written, and read again respelled as each version parts it where that differs
// from every reading before. Whole when any cannot be judged.
std::optional<std::vector<Leaf>> withheld_by_every_reader(std::string_view text,
                                                          const check::CpuDeadline& deadline,
                                                          BudgetEnd* end) {
  std::vector<Leaf> withheld;
  auto take = [&](const Reading& reading) {
    for (const Leaf& leaf : reading.leaves) {
      if (leaf.local) withheld.push_back(leaf);
    }
    withheld.insert(withheld.end(), reading.definitions.begin(), reading.definitions.end());
  };
  // Each reading, within the budget's end when there is one.
  auto within_budget = [end](auto&& reading_of) -> std::optional<Reading> {
    if (end != nullptr) return end->read(reading_of);
    Reading reading = reading_of();
    if (reading.whole) return std::nullopt;
    return reading;
  };
  const auto as_written = within_budget([&] { return check::read_markdown(text, &deadline); });
  if (!as_written) return std::nullopt;
  take(*as_written);
  // GitHub's reader: autolinks and task lists, and the tag filter every reading's page is read
  // with as well.
  if (autolinks_part_otherwise(text)) {
    const auto as_github = within_budget([&] {
      return check::read_markdown(text, &deadline, {true, false, true});
    });
    if (!as_github) return std::nullopt;
    take(*as_github);
  }
  std::vector<std::string> read;
  for (const auto version :
       {check::CommonMarkVersion::V0_29, check::CommonMarkVersion::V0_30,
        check::CommonMarkVersion::V0_31, check::CommonMarkVersion::V0_31_MarkdownIt}) {
    const check::Spelling spelling = check::commonmark_spelling(text, version);
    // A spelling that respells nothing may still leave lines unread.
    if (spelling.unread_lines.empty() &&
        (spelling.text == text ||
         std::find(read.begin(), read.end(), spelling.text) != read.end())) {
      continue;
    }
    // One that only leaves lines unread is not read again: the reading as written parts the text
    // alike, and every block of it with raw HTML on such a line is withheld, which takes the
    // line's raw HTML out of the text; the next round reads what is left with every reader.
    if (spelling.text == text) {
      const std::vector<int>& unread = spelling.unread_lines;  // in text order
      for (const Leaf& leaf : as_written->leaves) {
        const auto line = std::lower_bound(unread.begin(), unread.end(), leaf.start_line);
        if (leaf.html && line != unread.end() && *line <= leaf.end_line) {
          Leaf held = leaf;
          held.local = true;
          withheld.push_back(held);
        }
      }
      continue;
    }
    // cmark (0.30) and commonmark.js (0.31) have no tables.
    const check::Dialect dialect{version == check::CommonMarkVersion::V0_29 ||
                                     version == check::CommonMarkVersion::V0_31_MarkdownIt,
                                 false};
    auto respelled =
        within_budget([&] { return check::read_markdown(spelling, text, &deadline, dialect); });
    if (!respelled) return std::nullopt;
    const std::vector<int>& unread = spelling.unread_lines;  // in text order
    for (Leaf& leaf : respelled->leaves) {
      const auto line = std::lower_bound(unread.begin(), unread.end(), leaf.start_line);
      if (leaf.html && line != unread.end() && *line <= leaf.end_line) leaf.local = true;
    }
    take(*respelled);
    read.push_back(spelling.text);
  }
  // Then the readers without GFM's tables (cmark), which read a table as one paragraph, and
  // with footnotes (GFM's own site), once the others withhold nothing: a row they withhold
  // goes alone first.
  // Each reads as cmark-gfm does where the text holds no table row, or no "[^".
  if (!withheld.empty()) return withheld;
  const bool rows = std::any_of(as_written->leaves.begin(), as_written->leaves.end(),
                                [](const Leaf& leaf) { return leaf.kind == LeafKind::Row; });
  const bool footnotes = text.find("[^") != std::string_view::npos;
  for (const check::Dialect dialect : {check::Dialect{false, false}, check::Dialect{true, true}}) {
    if (dialect.tables ? !footnotes : !rows) continue;
    const auto other =
        within_budget([&] { return check::read_markdown(text, &deadline, dialect); });
    if (!other) return std::nullopt;
    take(*other);
  }
  return withheld;
}

std::string withheld_in_rounds(std::string public_markdown, const check::CpuDeadline& deadline,
                               BudgetEnd* end) {
  // The reader's line positions count bytes as the parser stores them; a NUL, which it stores
  // as three bytes, would move them.
  if (public_markdown.find('\0') != std::string::npos) return withheld_whole();
  // A budget with no room for a reading has none for the pass before the readings either.
  if (end != nullptr && !end->room()) return withheld_unread(public_markdown);
  // Lines in each of which the reader's time grows faster than their length: withheld unread.
  public_markdown = check::within_reader_cost(public_markdown);
  for (int round = 0; round < kRounds; ++round) {
    const auto withheld = withheld_by_every_reader(public_markdown, deadline, end);
    if (!withheld && end != nullptr && end->ran_out()) return withheld_unread(public_markdown);
    if (!withheld) return withheld_whole();
    if (withheld->empty()) return public_markdown;
    auto out = withhold(public_markdown, *withheld);
    if (!out || *out == public_markdown) return withheld_whole();
    public_markdown = std::move(*out);
  }
  return withheld_whole();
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

namespace {
std::atomic<double> budget_scale{1.0};
}  // namespace

void scale_check_cpu_budget_for_tests(double factor) { budget_scale.store(factor); }

std::string withhold_what_a_reader_finds_local(std::string public_markdown) {
  const std::chrono::nanoseconds budget = std::chrono::nanoseconds(static_cast<std::int64_t>(
      static_cast<double>(check_cpu_budget(public_markdown.size()).count()) * budget_scale.load()));
  return withhold_what_a_reader_finds_local(std::move(public_markdown), budget);
}

std::chrono::nanoseconds check_raw_html_deadline(std::chrono::nanoseconds cpu_budget,
                                                 std::size_t text_bytes) {
  // Past the deadline, the readings still to come read the text again without its raw HTML,
  // each in time linear in its length: the deadline comes before the budget's end by some of
  // them, and the rest are begun only where they may end within it (BudgetEnd).
  const auto reserve =
      std::min(cpu_budget / 2,
               std::chrono::nanoseconds(static_cast<std::int64_t>(
                   kReadingsPastTheDeadline * kReadingPerByte * static_cast<double>(text_bytes))));
  return cpu_budget - reserve;
}

std::string withhold_what_a_reader_finds_local(std::string public_markdown,
                                               std::chrono::nanoseconds cpu_budget) {
  const std::int64_t start = thread_cpu_nanos();
  const std::chrono::nanoseconds deadline =
      check_raw_html_deadline(cpu_budget, public_markdown.size());
  BudgetEnd end(start + deadline.count(), start + cpu_budget.count(), public_markdown.size());
  return withheld_in_rounds(std::move(public_markdown), check::CpuDeadline(deadline), &end);
}

std::string withhold_what_a_reader_finds_local(std::string public_markdown,
                                               const check::CpuDeadline& deadline) {
  return withheld_in_rounds(std::move(public_markdown), deadline, nullptr);
}

}  // namespace orbel::desktop::sharing
