#include "sharing/share_reader_check.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sharing/share_characters.hpp"
#include "sharing/share_check_markdown.hpp"
#include "sharing/share_check_unread_internal.hpp"
#include "sharing/share_markdown.hpp"

namespace orbel::desktop::sharing {
namespace {

using check::is_container_prefix;
using check::Leaf;
using check::LeafKind;
using check::Lines;
using check::Reading;
using check::Rewrite;

const std::string kPlaceholder(kLocalLinkPlaceholder);
// Rounds of withholding and reading again before the whole text is withheld.
constexpr int kRounds = 5;

// Where the line after `line` (counted from 1) starts, or the text's end.
std::size_t after_line(std::string_view text, const Lines& lines, int line) {
  return static_cast<std::size_t>(line) < lines.size() ? lines.start_of(line + 1) : text.size();
}

// What each step costs, in work (nominal nanoseconds). A reading costs by the bytes it reads
// and the nodes of its tree (real READMEs, long lines of tags, paragraphs of links, deep quotes
// all fit the two within a fifth); the writer by each line with a "<" on it; the scans by their
// bytes and the tags they look at. Past a megabyte each costs more, as the text outgrows the
// processor's caches: 1.5 times from 4 MB on (measured 1.55 at 4 MB and 1.66 at 16 MB for real
// READMEs).
constexpr std::uint64_t kWorkPerByteRead = 10;
constexpr std::uint64_t kWorkPerNode = 270;
constexpr std::uint64_t kWorkPerTagLineWritten = 1300;
constexpr std::uint64_t kWorkPerByteScanned = 1;
constexpr std::uint64_t kWorkPerTagScanned = 60;
constexpr std::uint64_t kWorkPerByteOfTheCostPass = 4;

// What a text's reading is taken to cost before its tree tells its nodes: each line and byte
// that may begin an inline node as one, each "<" as two; never less than it costs (for real
// READMEs at most 1.8 times it).
struct Estimate {
  std::uint64_t nodes = 0;
  std::uint64_t tags = 0;
  std::uint64_t tag_lines = 0;
};
Estimate estimate_of(std::string_view text) {
  std::array<std::uint64_t, 256> count{};
  for (const char c : text) ++count[static_cast<unsigned char>(c)];
  Estimate estimate;
  estimate.tags = count['<'];
  estimate.nodes = 2 * count['<'] + count['\n'];
  for (const char c : std::string_view("`*_[]&\\|!")) {
    estimate.nodes += count[static_cast<unsigned char>(c)];
  }
  for (std::size_t at = text.find('<'); at != std::string_view::npos;) {
    ++estimate.tag_lines;
    const std::size_t end = text.find('\n', at);
    at = end == std::string_view::npos ? end : text.find('<', end);
  }
  return estimate;
}

// In tenths, as the costs above grow past a megabyte.
std::uint64_t size_factor(std::size_t bytes) {
  constexpr std::size_t kMegabyte = 1'000'000;
  if (bytes <= kMegabyte) return 10;
  if (bytes >= 4 * kMegabyte) return 15;
  return 10 + (5 * (bytes - kMegabyte)) / (3 * kMegabyte);
}

std::int64_t thread_cpu_nanos() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::atomic<double> budget_scale{1.0};
std::atomic<bool> respelled_read_whole{false};

// A step begins only when its work, told before it, fits the budget (CheckBudget).
class Work {
 public:
  Work(const CheckBudget& budget, std::size_t bytes)
      : budget_(budget.work),
        backstop_(thread_cpu_nanos() +
                  static_cast<std::int64_t>(static_cast<double>(budget.cpu_backstop.count()) *
                                            budget_scale.load())),
        factor_(size_factor(bytes)) {}

  // Whether a step of this much work (as at a megabyte) may begin; it is counted when it may.
  bool begin(std::uint64_t work) {
    work = work / 10 * factor_ + work % 10 * factor_ / 10;
    if (ran_out_ || budget_ - done_ < work || thread_cpu_nanos() > backstop_) {
      ran_out_ = true;
      return false;
    }
    done_ += work;
    return true;
  }
  // A reading of `bytes`, costed by the nodes the last reading of the same text walked, or of a
  // new text by its estimate.
  bool reading(std::size_t bytes, std::uint64_t nodes) {
    return begin(kWorkPerByteRead * bytes + kWorkPerNode * nodes);
  }
  bool reading(std::string_view text) { return reading(text.size(), estimate_of(text).nodes); }
  // What a reading cost beyond what was told before it: counted, so that the next step sees it.
  void walked(std::uint64_t told_nodes, std::uint64_t nodes) {
    if (nodes > told_nodes) {
      done_ += std::min(budget_ - done_, kWorkPerNode * (nodes - told_nodes) / 10 * factor_);
    }
  }
  bool ran_out() const { return ran_out_; }

 private:
  std::uint64_t budget_;
  std::uint64_t done_ = 0;
  std::int64_t backstop_;
  std::uint64_t factor_;  // what a unit of each step costs at the text's length
  bool ran_out_ = false;
};

// The text with the rewrites, in text order, made; none when they overlap or leave the text.
std::optional<std::string> rewritten(std::string_view text, const std::vector<Rewrite>& rewrites) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const Rewrite& rewrite : rewrites) {
    if (rewrite.begin < copied || rewrite.end < rewrite.begin || rewrite.end > text.size()) {
      return std::nullopt;
    }
    out.append(text.substr(copied, rewrite.begin - copied));
    out.append(rewrite.text);
    copied = rewrite.end;
  }
  out.append(text.substr(copied));
  return out;
}

// Where a leaf's content begins on the text: behind its containers' markers. When the column
// the reader gave does not stand behind such markers, the whole line goes.
std::size_t content_begin(std::string_view text, const Lines& lines, const Leaf& leaf) {
  const std::size_t line = lines.start_of(leaf.start_line);
  const std::size_t end = lines.end_of(leaf.start_line);
  const std::size_t at = line + static_cast<std::size_t>(std::max(leaf.start_column, 1) - 1);
  if (at > end || !is_container_prefix(text.substr(line, at - line))) return line;
  return at;
}

std::optional<Rewrite> replacement_for(std::string_view text, const Lines& lines,
                                       const Leaf& leaf) {
  if (leaf.start_line < 1 || leaf.end_line < leaf.start_line ||
      leaf.end_line > static_cast<int>(lines.size())) {
    return std::nullopt;
  }
  const std::size_t begin = content_begin(text, lines, leaf);
  const std::size_t end = lines.end_of(leaf.end_line);
  switch (leaf.kind) {
    case LeafKind::Row: {
      std::string row = "| " + kPlaceholder + " |";
      for (int k = 1; k < leaf.cells; ++k) row += " |";
      return Rewrite{begin, lines.end_of(leaf.start_line), row};
    }
    case LeafKind::AtxHeading: {
      std::size_t at = std::min(text.find_first_not_of('#', begin), end);
      if (at == begin) return Rewrite{begin, end, kPlaceholder};
      at = std::min(text.find_first_not_of(" \t", at), end);
      std::string heading(text.substr(begin, at - begin));
      if (at == end || heading.back() == '#') heading += ' ';
      return Rewrite{begin, end, heading + kPlaceholder};
    }
    case LeafKind::SetextHeading: {
      // The text lines go; the underline stays, so the heading stays a heading.
      const std::size_t last = lines.end_of(leaf.end_line - 1);
      return Rewrite{begin, std::max(begin, last), kPlaceholder};
    }
    case LeafKind::Paragraph:
    case LeafKind::Other:
      break;
  }
  return Rewrite{begin, end, kPlaceholder};
}

// Each leaf's replacement added to `to`; false when the positions cannot be trusted.
bool add_replacements(std::string_view text, const std::vector<Leaf>& leaves,
                      std::vector<Rewrite>& to) {
  const Lines lines(text);
  for (const Leaf& leaf : leaves) {
    auto replacement = replacement_for(text, lines, leaf);
    if (!replacement) return false;
    to.push_back(std::move(*replacement));
  }
  return true;
}

// The text with each withheld leaf replaced; none when the positions cannot be trusted. The
// leaves of several readings may name the same block: it is replaced once.
std::optional<std::string> withhold(std::string_view text, const std::vector<Leaf>& withheld) {
  std::vector<Rewrite> replacements;
  if (!add_replacements(text, withheld, replacements)) return std::nullopt;
  const auto key = [](const Rewrite& r) { return std::tie(r.begin, r.end, r.text); };
  std::ranges::sort(replacements, {}, [](const Rewrite& r) { return std::pair(r.begin, r.end); });
  // Overlapping leaves go as one placeholder.
  std::vector<Rewrite> merged;
  for (Rewrite& replacement : replacements) {
    if (!merged.empty() && key(replacement) == key(merged.back())) continue;
    if (merged.empty() || replacement.begin >= merged.back().end) {
      merged.push_back(std::move(replacement));
    } else {
      merged.back().end = std::max(merged.back().end, replacement.end);
      merged.back().text = kPlaceholder;
    }
  }
  return rewritten(text, merged);
}

std::string withheld_whole() { return "# " + kPlaceholder + "\n\n" + kPlaceholder + "\n"; }

// Where GFM's autolinks of bare addresses may part the text otherwise than a reader without
// them: an autolink runs from its scheme (or "www.") to the next blank or "<", and takes in any
// backtick, backslash or bracket on its way, which would otherwise open code, escape a "<" or
// make a link.
Ranges autolinks_part_otherwise(std::string_view text) {
  Ranges found;
  // Where the last run looked at ended clean: a later start inside it ends at the same place.
  std::size_t clean_until = 0;
  // cmark-gfm's autolinks run on through a line tabulation and a form feed.
  static constexpr ByteSet kRunEnds(" \t\n\r<`\\[]");
  auto takes_in_other_inlines = [&](std::size_t from) {
    if (from < clean_until) return false;
    const std::size_t end = kRunEnds.find(text, from);
    if (end < text.size() && std::string_view("`\\[]").contains(text[end])) return true;
    clean_until = std::min(end, text.size());
    return false;
  };
  for (const std::string_view start : {std::string_view("://"), std::string_view("www.")}) {
    clean_until = 0;
    for (std::size_t at = text.find(start); at != std::string_view::npos;
         at = text.find(start, at + start.size())) {
      if (takes_in_other_inlines(at)) found.emplace_back(at, at + 1);
    }
  }
  return found;
}

using Block = std::pair<int, int>;
using Blocks = std::vector<Block>;

// The blocks in text order, each once.
void sort_once(Blocks& blocks) {
  std::ranges::sort(blocks);
  blocks.erase(std::ranges::unique(blocks).begin(), blocks.end());
}

// The blocks in text order, those that overlap (or, with `gap` 1, meet) joined.
Blocks joined(Blocks blocks, int gap) {
  std::ranges::sort(blocks);
  Blocks out;
  for (const auto& block : blocks) {
    if (!out.empty() && block.first <= out.back().second + gap) {
      out.back().second = std::max(out.back().second, block.second);
    } else {
      out.push_back(block);
    }
  }
  return out;
}

// The block of `blocks` (in text order, apart) that holds `line`, or none.
std::optional<std::size_t> holding(const Blocks& blocks, int line) {
  const auto at = std::ranges::lower_bound(blocks, line, {}, &Block::second);
  if (at == blocks.end() || at->first > line) return std::nullopt;
  return at - blocks.begin();
}

// The line (from 1) that holds a byte of the text, and the lines of runs of it.
int line_at(const Lines& lines, std::size_t at) {
  return static_cast<int>(std::ranges::upper_bound(lines.starts, at) - lines.starts.begin());
}
std::vector<Leaf> lines_of(const Lines& lines, const Ranges& runs) {
  std::vector<Leaf> marks;
  for (const auto& [begin, end] : runs) {
    marks.push_back({.start_line = line_at(lines, begin),
                     .end_line = line_at(lines, std::max(begin, end - 1))});
  }
  return marks;
}

// The lines (first, last) that withholding these leaves can change the reading of: each leaf's
// blocks of the document's own in every reading, and (`beside`) the block before and after them.
// What lies outside reads as it did: a reader starts each such block afresh where the one before
// it ended. Where only a leaf's inlines read otherwise, its blocks alone do.
Blocks regions_of(const std::vector<Leaf>& withheld, Blocks blocks, bool beside = true) {
  // The blocks of every reading as runs of lines that none of them crosses, in text order.
  const Blocks runs = joined(std::move(blocks), 0);
  Blocks regions;
  for (const Leaf& leaf : withheld) {
    int first = leaf.start_line;
    int last = std::max(leaf.end_line, leaf.start_line);
    // The first run that ends at or after the leaf's first line.
    auto at = std::ranges::lower_bound(runs, first, {}, &Block::second);
    if (beside && at != runs.begin()) first = std::prev(at)->first;  // the block before
    while (at != runs.end() && at->first <= last) {
      first = std::min(first, at->first);
      last = std::max(last, at->second);
      ++at;
    }
    if (beside && at != runs.end()) last = at->second;  // the block after
    regions.emplace_back(first, last);
  }
  return joined(std::move(regions), 1);
}

// A reader reads definitions across blocks, so a region is read alone only where no label in it
// that is defined anywhere also stands outside it. Labels are found loosely, so none is missed:
// every bracketed text, a definition where ":" follows and it opens its line; none in code and
// HTML blocks, nor in the code spans of a leaf with nothing that could take their backticks in
// ("<", "](", "]:", "\|"; a row's cells each apart), as parted by the reading that reads them:
// the text as written outside the regions, a region's own reading inside (it parts code as the
// whole text's does up to the first label that reads otherwise, which opens outside code). A
// label with respelled bytes or a character whose case folding holds ASCII ("ß" and "ss", the
// Kelvin sign and "k") matches every label. No respelling gives or takes a bracket, backtick,
// backslash or line.
// A region whose labels cross only to definitions between the blocks as written (lines of no
// block, which read alone as there) is read after copies of those lines, each such label's up to
// the first that surely is a definition (it opens its paragraph, and no cased letter past ASCII
// blurs its label), so that each label resolves as in the whole text.
class LabelsAcross {
 public:
  LabelsAcross(std::string_view text, const Lines& lines, const Reading& as_written)
      : text_(text), lines_(lines), blocks_(as_written.top_level) {
    // No definition without "]:": then no label reads otherwise in a region.
    if (!text.contains("]:")) return;
    code_end_.assign(lines.size() + 1, 0);
    row_.assign(lines.size() + 1, false);
    mark_leaves(as_written.leaves, code_end_, row_);
    scan(code_end_, row_, 1, static_cast<int>(lines.size()), [&](const Label& label) {
      labels_.push_back(label);
      labels_.back().key = key_of(text.substr(label.open + 1, label.close - label.open - 1));
    });
  }

  // For each region (as read in `reading`), the lines between blocks whose definitions it must be
  // read after, in text order; none where a label may read otherwise even so.
  std::optional<std::vector<Blocks>> cross(const Blocks& regions, const Reading& reading,
                                           const Ranges& respelled) const {
    std::vector<Blocks> needs(regions.size());
    if (labels_.empty()) return needs;
    const int count = static_cast<int>(lines_.size());
    std::vector<std::int64_t> code_end = code_end_;
    std::vector<bool> row = row_;
    std::vector<bool> loose(code_end.size(), false);
    for (const auto& [first, last] : regions) {
      for (int at = first; at <= last; ++at) {
        code_end[at] = 0;
        row[at] = false;
        loose[at] = true;
      }
    }
    mark_leaves(reading.leaves, code_end, row);
    // Each label's region, or -1 outside them, or -2 in code as its region's reading parts it.
    std::vector<int> in(labels_.size(), -1);
    for (std::size_t r = 0; r < regions.size(); ++r) {
      scan(code_end, row, regions[r].first, regions[r].second, [&](const Label& label) {
        const auto at = std::ranges::lower_bound(labels_, label.open, {}, &Label::open);
        if (at == labels_.end() || at->open != label.open || at->close != label.close) return;
        in[at - labels_.begin()] = label.open_outside_code ? static_cast<int>(r) : -2;
      });
    }
    std::vector<Key> keys(ids_.size() + 1);
    Key all;
    std::vector<bool> any(labels_.size(), false);
    std::vector<std::vector<std::size_t>> definers(ids_.size() + 1);  // in text order
    auto range = respelled.begin();
    for (std::size_t n = 0; n < labels_.size(); ++n) {
      const Label& label = labels_[n];
      while (range != respelled.end() && range->second <= label.open) ++range;
      any[n] = label.key == kAny || (range != respelled.end() && range->first <= label.close);
      // Inside a region by its reading; else as written, and in the regions in code too.
      const bool open_loose = loose[label.open_line];
      const bool close_loose = loose[label.close_line];
      if (in[n] == -2 || (in[n] == -1 && ((open_loose && close_loose) ||
                                          !(label.open_outside_code || open_loose) ||
                                          !(label.close_outside_code || close_loose)))) {
        continue;
      }
      for (Key* key : {&keys[any[n] ? kAny : label.key], &all}) {
        key->first = std::min(key->first, label.open_line);
        key->last = std::max(key->last, label.close_line);
        key->defined = key->defined || label.defines;
      }
      if (label.defines) definers[any[n] ? kAny : label.key].push_back(n);
    }
    const auto blank = [&](int line) { return lines_.blank(text_, line - 1); };
    for (std::size_t n = 0; n < labels_.size(); ++n) {
      if (in[n] < 0) continue;
      const auto [first, last] = regions[in[n]];
      const auto outside = [&](const Key& key) { return key.first < first || key.last > last; };
      const Key& key = keys[any[n] ? kAny : labels_[n].key];
      const bool defines = labels_[n].defines;
      if (any[n] ? !((defines || all.defined) && outside(all))
                 : !((defines || key.defined || keys[kAny].defined) &&
                     (outside(key) || outside(keys[kAny])))) {
        continue;
      }
      if (any[n] || keys[kAny].defined || outside(keys[kAny])) return std::nullopt;
      Blocks& gaps = needs[in[n]];
      for (const std::size_t m : definers[labels_[n].key]) {
        // The block as written that holds the definition, or the lines of no block around it:
        // outside the regions, or in one whose reading parts it alike and respells none of it.
        const int line = labels_[m].open_line;
        const auto after = std::ranges::lower_bound(blocks_, line, {}, &Block::second);
        const bool block = after != blocks_.end() && after->first <= line;
        const int from = block                      ? after->first
                         : after == blocks_.begin() ? 1
                                                    : std::prev(after)->second + 1;
        const int to = block ? after->second : after == blocks_.end() ? count : after->first - 1;
        const auto region = std::ranges::lower_bound(regions, from, {}, &Block::second);
        // A table's paragraph above it is no block of its own, and may read otherwise: the lines
        // before one, and a block with one, are unsure.
        if (block ? std::count(row_.begin() + from, row_.begin() + to + 1, true) > 0
                  : to < count && !blank(to)) {
          return std::nullopt;
        }
        const bool inside = region != regions.end() && region->first <= from;
        if (inside) {
          const auto& read = reading.top_level;
          const auto next =
              std::ranges::lower_bound(read, block ? from : to + 1, {}, &Block::first);
          const bool alike =
              block ? next != read.end() && *next == std::pair(from, to)
                    : (to == count ? next == read.end()
                                   : next != read.end() && next->first == to + 1) &&
                          (from == 1 ? next == read.begin()
                                     : next != read.begin() && std::prev(next)->second == from - 1);
          const std::size_t begin = lines_.start_of(from);
          const std::size_t end = lines_.end_of(to);
          const auto spelled =
              std::ranges::upper_bound(respelled, begin, {}, &Ranges::value_type::second);
          if (!alike || region->second < to ||
              (spelled != respelled.end() && spelled->first < end)) {
            return std::nullopt;
          }
        }
        if (!inside || region - regions.begin() != in[n]) gaps.emplace_back(from, to);
        // One that opens its paragraph between blocks surely is a definition.
        if (!block && !marked_[labels_[n].key] && (line == from || blank(line - 1))) break;
      }
    }
    for (Blocks& gaps : needs) sort_once(gaps);
    return needs;
  }

  // Whether a label that may define, in the regions (first, last) but not on the `kept` lines,
  // or among `more` (labels' texts), shares its key with a label outside them, which may use
  // what it defines.
  bool defines_for_outside(const Blocks& regions, const std::vector<int>& kept,
                           const std::vector<std::string_view>& more) {
    if (!text_.contains("]:")) return !more.empty();
    std::vector<std::size_t> keys;
    for (const std::string_view label : more) keys.push_back(key_of(label));
    for (const Label& l : labels_) {
      if (l.defines && holding(regions, l.open_line) &&
          !std::ranges::binary_search(kept, l.open_line)) {
        keys.push_back(l.key);
      }
    }
    std::ranges::sort(keys);
    return !keys.empty() && std::ranges::any_of(labels_, [&](const Label& l) {
      return !holding(regions, l.open_line) &&
             (keys.front() == kAny || l.key == kAny || std::ranges::binary_search(keys, l.key));
    });
  }

 private:
  static constexpr std::size_t kAny = 0;
  static constexpr std::string_view kTakeInBackticks[] = {"<", "](", "]:", "\\|"};
  struct Key {
    int first = std::numeric_limits<int>::max();  // lines it is found on
    int last = 0;
    bool defined = false;
  };
  struct Label {
    std::size_t open;  // its brackets, their lines, and whether each is outside code and HTML
    std::size_t close;
    int open_line;
    int close_line;
    bool open_outside_code;
    bool close_outside_code;
    bool defines;
    std::size_t key = kAny;
  };

  // Each line's leaf: -1 in code and HTML; else the end of the leaf where its code spans are
  // found, or 0.
  void mark_leaves(const std::vector<Leaf>& leaves, std::vector<std::int64_t>& code_end,
                   std::vector<bool>& row) const {
    const int count = static_cast<int>(lines_.size());
    for (const Leaf& leaf : leaves) {
      if (leaf.start_line < 1 || leaf.end_line > count || leaf.start_line > leaf.end_line) continue;
      const std::size_t begin = lines_.start_of(leaf.start_line);
      const std::size_t end = lines_.end_of(leaf.end_line);
      const std::string_view inside = text_.substr(begin, end - begin);
      const bool plain = leaf.kind != LeafKind::Other &&
                         std::ranges::none_of(kTakeInBackticks, [&](std::string_view t) {
                           return inside.contains(t);
                         });
      for (int at = leaf.start_line; at <= leaf.end_line; ++at) {
        code_end[at] = leaf.kind == LeafKind::Other ? -1
                       : plain                      ? static_cast<std::int64_t>(end)
                                                    : 0;
        row[at] = leaf.kind == LeafKind::Row;
      }
    }
  }

  // Each label on the lines [first, last], with code as `code_end` and `row` tell it.
  template <typename Found>
  void scan(const std::vector<std::int64_t>& code_end, const std::vector<bool>& row, int first,
            int last, Found&& found) const {
    const std::string_view text = text_;
    const Lines& lines = lines_;
    const int count = static_cast<int>(lines.size());
    const std::size_t end = after_line(text, lines, last);
    // An inline link's tail of a plain destination (nor a table's cell nor code ends in it): no
    // reader looks the label before it up.
    const auto plain_link_tail = [&](std::size_t paren) {
      if (paren >= end || text[paren] != '(') return false;
      std::size_t at = paren + 1;
      while (at < end && text[at] > ' ' && text[at] < 0x7f &&
             !std::string_view("()<\\`|").contains(text[at])) {
        ++at;
      }
      return at > paren + 1 && at < end && text[at] == ')';
    };
    int line = first;
    Label label{};
    bool open = false;
    std::size_t code_from = 0, code_until = 0;  // a code span
    static constexpr ByteSet kMarks("`\\[]");
    for (std::size_t k = lines.start_of(first);
         (k = std::min(kMarks.find(text.substr(0, end), k), end)) < end; ++k) {
      while (line < count && lines.starts[line] <= k) {
        // No label runs on over a blank line.
        if (lines.blank(text, line++)) open = false;
      }
      const std::int64_t leaf_end = code_end[line];
      if (text[k] == '`' && leaf_end > 0 && k >= code_until && (k == 0 || text[k - 1] != '`')) {
        // Its closer: the next run of as many backticks in the leaf (in a row, in the cell).
        const std::size_t limit = std::min(static_cast<std::size_t>(leaf_end),
                                           row[line] ? text.find('|', k) : text.size());
        const std::size_t run = std::min(text.find_first_not_of('`', k), text.size()) - k;
        for (std::size_t at = text.find('`', k + run); at < limit;) {
          const std::size_t after = std::min(text.find_first_not_of('`', at), text.size());
          if (after - at == run) {
            code_from = k;
            code_until = after;
            break;
          }
          at = text.find('`', after);
        }
      }
      const bool outside_code = leaf_end >= 0 && !(k >= code_from && k < code_until);
      if (text[k] == '\\') {
        ++k;
      } else if (text[k] == '[') {
        open = true;
        label.open = k;
        label.open_line = line;
        label.open_outside_code = outside_code;
      } else if (text[k] == ']' && open) {
        open = false;
        if (plain_link_tail(k + 1)) continue;
        // A definition opens its line, behind its containers' markers.
        const std::size_t line_start = lines.start_of(label.open_line);
        label.defines = k + 1 < text.size() && text[k + 1] == ':' &&
                        is_container_prefix(text.substr(line_start, label.open - line_start));
        label.close = k;
        label.close_line = line;
        label.close_outside_code = outside_code;
        found(label);
      }
    }
  }

  // The label as cmark-gfm matches it, or a key that every label it may match shares: ASCII
  // letters in lower case, blanks collapsed, each run that case folding may respell as one mark.
  std::size_t key_of(std::string_view label) {
    std::string key;
    bool blank = false;
    for (std::size_t k = 0; k < label.size(); ++k) {
      const char c = label[k];
      if (is_markdown_whitespace(c)) {
        blank = !key.empty();
        continue;
      }
      if (blank) key += ' ';
      blank = false;
      const auto lead = static_cast<unsigned char>(c);
      if (lead < 0x80) {
        key += lower_ascii(c);
        continue;
      }
      const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
      char32_t point = lead & (0x7f >> length);
      for (std::size_t n = 1; n < length && k + n < label.size(); ++n) {
        point = point << 6 | (static_cast<unsigned char>(label[k + n]) & 0x3f);
      }
      // Those whose folding holds ASCII: "ß", the long s, the Kelvin sign, the ligatures...
      if (point == 0xdf || point == 0x130 || point == 0x149 || point == 0x17f || point == 0x1f0 ||
          (point >= 0x1e96 && point <= 0x1e9e) || point == 0x212a ||
          (point >= 0xfb00 && point <= 0xfb06)) {
        return kAny;
      }
      const bool caseless = (point >= 0x2e80 && point < 0xa640) ||
                            (point >= 0xac00 && point < 0xd800) || point >= 0x1f000;
      if (caseless) {
        key += label.substr(k, length);
      } else if (key.empty() || key.back() != '\x01') {
        key += '\x01';
      }
      k += length - 1;
    }
    const bool marked = key.contains('\x01');
    const auto [at, added] = ids_.try_emplace(std::move(key), ids_.size() + 1);
    if (added) marked_.push_back(marked);
    return at->second;
  }

  std::string_view text_;
  const Lines& lines_;
  const Blocks& blocks_;                // as written, in text order
  std::vector<std::int64_t> code_end_;  // as written
  std::vector<bool> row_;
  std::unordered_map<std::string, std::size_t> ids_;  // kAny before them
  std::vector<bool> marked_{false};  // by key: past ASCII, so one key for several labels
  std::vector<Label> labels_;        // in text order
};

template <typename T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// A reading of lines from `offset` + 1 on, on the lines of the text.
Reading moved(Reading reading, int offset) {
  for (std::vector<Leaf>* leaves : {&reading.leaves, &reading.definitions}) {
    for (Leaf& leaf : *leaves) {
      leaf.start_line += offset;
      leaf.end_line += offset;
    }
  }
  for (auto& [from, to] : reading.top_level) {
    from += offset;
    to += offset;
  }
  return reading;
}

Reading merged(std::vector<Reading> parts) {
  Reading out;
  for (Reading& part : parts) {
    append(out.leaves, part.leaves);
    append(out.definitions, part.definitions);
    append(out.top_level, part.top_level);
    out.nodes += part.nodes;
  }
  return out;
}

// Line endings, a CR LF being one.
int endings(std::string_view text) {
  int count = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    count += text[k] == '\n' || (text[k] == '\r' && (k + 1 == text.size() || text[k + 1] != '\n'));
  }
  return count;
}

// Where a run of `text` (`from`, its length) stands in a text that joins several.
struct Piece {
  std::size_t from;
  std::size_t length;
  std::size_t at;
};

// Regions of `text`, read in one text by `read_joined(joined, pieces)` after copies of the lines
// `after`, each after a thematic break: each one's reading on the text's lines, or none where it
// runs on (its last block is not the one as written there, `written`, or a definition reaches
// its end). None where the reading fails or a block crosses a break (a block may end on the blank
// lines before one, as at the text's end).
template <typename Read>
std::optional<std::vector<std::optional<Reading>>> read_together(
    std::string_view text, const Lines& lines, const Blocks& regions, const Blocks& after,
    const Blocks& written, Read&& read_joined) {
  std::string joined;
  std::vector<Piece> pieces;
  std::vector<int> begins, ends;     // the lines of each region read, in `joined`
  std::vector<std::size_t> read_as;  // for each region, the one read
  int lines_before = 0;
  const auto add = [&](std::string_view piece) {
    joined += piece;
    lines_before += endings(piece);
  };
  const auto add_lines = [&](const Block& b) {
    const std::size_t at = lines.start_of(b.first);
    const std::size_t length = after_line(text, lines, b.second) - at;
    pieces.push_back({at, length, joined.size()});
    add(text.substr(at, length));
  };
  constexpr std::string_view kBreak = "\n\n***\n\n";
  for (const Block& b : after) (add_lines(b), add(kBreak));
  // A region of the same text as one before is read once, as a README's translations repeat
  // their blocks.
  std::unordered_map<std::string_view, std::size_t> seen;
  for (const auto& [from, to] : regions) {
    const std::size_t at = lines.start_of(from);
    const auto [first, added] =
        seen.try_emplace(text.substr(at, after_line(text, lines, to) - at), begins.size());
    read_as.push_back(first->second);
    if (!added) continue;
    if (!begins.empty()) add(kBreak);
    begins.push_back(lines_before);
    ends.push_back(lines_before + to - from + 1);
    add_lines({from, to});
  }
  const std::optional<Reading> reading = read_joined(joined, pieces);
  if (!reading || reading->whole) return std::nullopt;
  // Each item to the region read that holds its line, the last that begins before it.
  const auto owner = [&](int line) {
    return std::ranges::lower_bound(begins, line) - begins.begin() - 1;
  };
  std::vector<Reading> own(begins.size());
  for (const auto* from : {&reading->leaves, &reading->definitions}) {
    for (const Leaf& leaf : *from) {
      const auto u = owner(leaf.start_line);
      if (u < 0 || leaf.start_line > ends[u]) continue;
      (from == &reading->leaves ? own[u].leaves : own[u].definitions).push_back(leaf);
    }
  }
  for (const Block& b : reading->top_level) {
    const auto u = owner(b.second);
    if (u < 0 || b.first == begins[u] - 1 || (b.second > ends[u] + 2 && b.first > ends[u])) {
      continue;  // in the copies, a break, or between regions
    }
    if (b.first <= begins[u] || b.second > ends[u] + 2) return std::nullopt;
    own[u].top_level.emplace_back(b.first, std::min(b.second, ends[u]));
  }
  const int count = static_cast<int>(lines.size());
  std::vector<std::optional<Reading>> out;
  for (std::size_t g = 0; g < regions.size(); ++g) {
    const auto [from, to] = regions[g];
    Reading part = moved(own[read_as[g]], from - 1 - begins[read_as[g]]);
    const auto last = std::ranges::lower_bound(written, to, {}, &Block::second);
    const bool runs_on =
        !written.empty() && to < count &&
        (last == written.end() || last->second != to || part.top_level.empty() ||
         part.top_level.back() != *last ||
         std::ranges::any_of(part.definitions, [&](const Leaf& d) { return d.end_line >= to; }));
    out.push_back(runs_on ? std::nullopt : std::optional(std::move(part)));
  }
  return out;
}

// The regions (`read`, readings `parts`) whose labels cross read again together (`together`)
// after the definitions any of them needs (LabelsAcross; one whose label a region does not hold
// defines nothing it reads), until each was read after all it needs; then `whole`.
template <typename Whole, typename Together>
std::optional<Reading> read_after_definitions(const LabelsAcross& labels, const Blocks& read,
                                              const Ranges& respelled, std::vector<Reading>& parts,
                                              Whole&& whole, Together&& together) {
  Blocks given;
  for (int pass = 0;; ++pass) {
    const auto needs = labels.cross(read, merged(parts), respelled);
    if (!needs) return std::nullopt;
    Blocks group;
    std::vector<std::size_t> again;
    for (std::size_t r = 0; r < read.size(); ++r) {
      if (!std::ranges::includes(given, (*needs)[r])) again.push_back(r);
    }
    if (again.empty()) return whole();
    if (pass == 2) return std::nullopt;
    for (const std::size_t r : again) (append(given, (*needs)[r]), group.push_back(read[r]));
    sort_once(given);
    const auto read_again = together(group, given);
    if (!read_again) return std::nullopt;
    for (std::size_t g = 0; g < again.size(); ++g) {
      if (!(*read_again)[g]) return std::nullopt;
      parts[again[g]] = std::move(*(*read_again)[g]);
    }
  }
}

// Growths of a region that runs on before the whole text is read instead.
constexpr int kRegionGrowths = 4;

// What the readers of every CommonMark version withhold, by the lines of the text: the text read
// by cmark-gfm as written (`as_written`, when the writing's reading stands for it), and respelled
// as each version parts it where that differs. None when any cannot be judged or the work ran out.
std::optional<std::vector<Leaf>> withheld_by_every_reader(std::string_view text, Work& work,
                                                          std::optional<Reading> as_written,
                                                          Blocks* blocks = nullptr) {
  std::vector<Leaf> withheld;
  auto take = [&](const Reading& reading) {
    if (blocks != nullptr) append(*blocks, reading.top_level);
    std::ranges::copy_if(reading.leaves, std::back_inserter(withheld), &Leaf::local);
    append(withheld, reading.definitions);
  };
  const Estimate estimate = estimate_of(text);
  std::uint64_t nodes = as_written ? as_written->nodes : estimate.nodes;
  auto within_budget = [&](auto&& reading_of) -> std::optional<Reading> {
    if (!work.reading(text.size(), nodes)) return std::nullopt;
    Reading reading = reading_of();
    work.walked(nodes, reading.nodes);
    nodes = reading.nodes;
    if (reading.whole) return std::nullopt;
    return reading;
  };
  if (!as_written) {
    as_written = within_budget([&] { return check::read_markdown(text); });
    if (!as_written) return std::nullopt;
  }
  take(*as_written);
  // A reading that differs only on some lines (GitHub's autolinks, tables, footnotes, a
  // respelling) is read there: the regions of the blocks as written that hold those lines
  // (regions_of; for footnotes, with the indented blocks after, which a footnote takes in), read
  // together. A region whose reading runs on past its end (where `judged`) is read again with
  // twice as many blocks after it each time, up to a few times.
  const Lines lines(text);
  const int count = static_cast<int>(lines.size());
  const Blocks& written_blocks = as_written->top_level;  // in text order
  const auto is_row = [](const Leaf& leaf) { return leaf.kind == LeafKind::Row; };
  const auto indented_or_blank = [&](int line) {
    const std::size_t at = lines.start_of(line);
    return text.substr(at).starts_with("    ") || text.substr(at).starts_with('\t') ||
           at == lines.end_of(line);
  };
  // A joined text read where the work allows.
  const auto within_work = [&](auto& read_joined) {
    return [&](const std::string& joined, const std::vector<Piece>& pieces) {
      return work.reading(joined) ? read_joined(joined, pieces) : std::nullopt;
    };
  };
  auto read_regions = [&](Blocks regions, auto&& read_joined, bool judged,
                          Blocks* read = nullptr) -> std::optional<std::vector<Reading>> {
    std::vector<std::optional<Reading>> parts(regions.size());
    for (int growth = 0;; ++growth) {
      Blocks todo;
      for (std::size_t r = 0; r < regions.size(); ++r) {
        if (!parts[r]) todo.push_back(regions[r]);
      }
      auto got = read_together(text, lines, todo, {}, judged ? written_blocks : Blocks{},
                               within_work(read_joined));
      if (!got) return std::nullopt;
      for (std::size_t r = 0, k = 0; r < regions.size(); ++r) {
        if (!parts[r]) parts[r] = std::move((*got)[k++]);
      }
      if (std::ranges::all_of(parts, [](const auto& part) { return part.has_value(); })) {
        std::vector<Reading> out;
        for (auto& part : parts) out.push_back(std::move(*part));
        if (read != nullptr) *read = regions;
        return out;
      }
      if (growth + 1 == kRegionGrowths) return std::nullopt;
      // One that runs on grows, and takes in those it meets, which are read again with it.
      Blocks grown;
      std::vector<std::optional<Reading>> kept;
      for (std::size_t r = 0; r < regions.size(); ++r) {
        auto [first, last] = regions[r];
        if (!parts[r]) {
          const auto next = std::ranges::upper_bound(written_blocks, last, {}, &Block::first);
          const auto after = std::min<long>(written_blocks.end() - next, 1L << growth);
          last = after == 0 ? count : std::max(last, (next + after - 1)->second);
        }
        if (!grown.empty() && first <= grown.back().second + 1) {
          grown.back().second = std::max(grown.back().second, last);
          kept.back().reset();
        } else {
          grown.emplace_back(first, last);
          kept.push_back(std::move(parts[r]));
        }
      }
      regions = std::move(grown);
      parts = std::move(kept);
    }
  };
  auto read_where = [&](const std::vector<Leaf>& marks,
                        check::Dialect dialect) -> std::optional<Reading> {
    // GitHub's autolinks and task lists part no block otherwise.
    Blocks regions = regions_of(marks, written_blocks, !dialect.autolinks_and_tasks);
    for (auto& [first, last] : regions) {
      while (dialect.footnotes && last < count && indented_or_blank(last + 1)) ++last;
    }
    auto parts = read_regions(
        regions,
        [&](const std::string& joined, const auto&) {
          return std::optional(check::read_markdown(joined, dialect));
        },
        false);
    if (!parts) return std::nullopt;
    return merged(std::move(*parts));
  };
  // A respelled text read only where it differs: on its respelled runs and unread lines (and,
  // without tables, the table rows), where a respelling (an HTML block that ends only at its end
  // marker, a block start gone or made) or a definition may run on past a region.
  std::optional<LabelsAcross> labels;  // found once, for every respelling
  auto read_respelled_where_it_differs = [&](const check::Spelling& spelling,
                                             check::Dialect dialect) -> std::optional<Reading> {
    std::vector<Leaf> marks = lines_of(lines, spelling.respelled);
    for (const int line : spelling.unread_lines)
      marks.push_back({.start_line = line, .end_line = line});
    if (!dialect.tables)
      std::ranges::copy_if(as_written->leaves, std::back_inserter(marks), is_row);
    Blocks regions = regions_of(marks, written_blocks);
    // Before the first block there may be definitions, which no block as written holds and a
    // respelled block may take in.
    if (!regions.empty() &&
        (written_blocks.empty() || regions.front().first <= written_blocks.front().first)) {
      regions.front().first = 1;
    }
    // Joined as `text`'s runs, respelled (the lines between blocks it needs hold no respelling).
    const auto read_joined = [&](const std::string& joined, const std::vector<Piece>& pieces) {
      check::Spelling slice{joined, spelling.version, {}, {}};
      for (const Piece& piece : pieces) {
        slice.text.replace(piece.at, piece.length, spelling.text, piece.from, piece.length);
        for (auto at = std::ranges::lower_bound(spelling.respelled, std::pair(piece.from, 0UZ));
             at != spelling.respelled.end() && at->second <= piece.from + piece.length; ++at) {
          slice.respelled.emplace_back(at->first - piece.from + piece.at,
                                       at->second - piece.from + piece.at);
        }
      }
      return std::optional(check::read_markdown(slice, joined, dialect));
    };
    Blocks read;
    auto parts = read_regions(regions, read_joined, true, &read);
    if (!parts) return std::nullopt;
    // Where a region's labels cannot be judged so, the whole text is read instead.
    if (!labels) labels.emplace(text, lines, *as_written);
    return read_after_definitions(
        *labels, read, spelling.respelled, *parts, [&] { return std::optional(merged(*parts)); },
        [&](const Blocks& group, const Blocks& after) {
          return read_together(text, lines, group, after, written_blocks, within_work(read_joined));
        });
  };
  // GitHub's reader, with autolinks and task lists.
  if (const Ranges marked = autolinks_part_otherwise(text); !marked.empty()) {
    auto as_github = read_where(lines_of(lines, marked), {true, false, true});
    if (!as_github) return std::nullopt;
    take(*as_github);
  }
  // The respelled texts read, with or without tables: two versions may respell alike and read
  // tables otherwise.
  std::vector<std::pair<std::string, bool>> read;
  using enum check::CommonMarkVersion;
  for (const auto version : {V0_29, V0_30, V0_31, V0_31_MarkdownIt}) {
    // The spelling reads the text once.
    if (!work.begin(kWorkPerByteScanned * text.size() + kWorkPerTagScanned * estimate.tags)) {
      return std::nullopt;
    }
    const check::Spelling spelling = check::commonmark_spelling(text, version);
    // cmark (0.30) and commonmark.js (0.31) have no tables.
    const bool tables = version == V0_29 || version == V0_31_MarkdownIt;
    // A spelling that respells nothing may still leave lines unread.
    if (spelling.unread_lines.empty() &&
        (spelling.text == text ||
         std::ranges::find(read, std::pair(spelling.text, tables)) != read.end())) {
      continue;
    }
    // One that only leaves lines unread is not read again: every block as written with raw HTML on
    // such a line is withheld.
    const std::vector<int>& unread = spelling.unread_lines;  // in text order
    const auto html_unread = [&](const Leaf& leaf) {
      const auto line = std::ranges::lower_bound(unread, leaf.start_line);
      return leaf.html && line != unread.end() && *line <= leaf.end_line;
    };
    if (spelling.text == text) {
      std::ranges::copy_if(as_written->leaves, std::back_inserter(withheld), html_unread);
      continue;
    }
    // Where the respelling changes little, only the blocks it can change are read.
    std::optional<Reading> respelled;
    if (!respelled_read_whole.load()) {
      respelled = read_respelled_where_it_differs(spelling, check::Dialect{tables});
    }
    if (!respelled) {
      respelled = within_budget(
          [&] { return check::read_markdown(spelling, text, check::Dialect{tables}); });
    }
    if (!respelled) return std::nullopt;
    for (Leaf& leaf : respelled->leaves) leaf.local = leaf.local || html_unread(leaf);
    take(*respelled);
    read.emplace_back(spelling.text, tables);
  }
  // Then the readers without GFM's tables (cmark) and with footnotes (GFM's own site), where the
  // text holds a table row or a "[^". What they withhold where another reading already withholds
  // a leaf waits: a row withheld alone keeps the rest of its table, and the lines around every
  // withheld leaf are read again, by these too.
  const std::size_t before_others = withheld.size();
  std::vector<Leaf> rows;
  std::ranges::copy_if(as_written->leaves, std::back_inserter(rows), is_row);
  Ranges footnotes;
  for (std::size_t at = text.find("[^"); at != std::string_view::npos;
       at = text.find("[^", at + 2)) {
    footnotes.emplace_back(at, at + 2);
  }
  for (const check::Dialect dialect : {check::Dialect{false, false}, check::Dialect{true, true}}) {
    if (dialect.tables ? footnotes.empty() : rows.empty()) continue;
    const auto other = read_where(dialect.tables ? lines_of(lines, footnotes) : rows, dialect);
    if (!other) return std::nullopt;
    const std::size_t from = withheld.size();
    take(*other);
    if (before_others == 0) continue;
    const auto overlaps_earlier = [&](const Leaf& leaf) {
      return std::any_of(
          withheld.begin(), withheld.begin() + before_others, [&](const Leaf& earlier) {
            return leaf.start_line <= earlier.end_line && earlier.start_line <= leaf.end_line;
          });
    };
    withheld.erase(std::remove_if(withheld.begin() + from, withheld.end(), overlaps_earlier),
                   withheld.end());
  }
  return withheld;
}

// The copy (`text`, written from `before` as `copy` tells), where that writing changed how some
// blocks part, written again only there: the regions of those blocks (regions_of; from the
// text's start or to its end at its first or last block), read together, after the definitions
// their labels need. Its reading: the first one outside them, on the copy's lines, and theirs in
// them. None where a region's writing rewrites anything, the block after it reads otherwise, a
// rewrite that gains lines crosses its edge, or a label may resolve otherwise; then the whole
// copy is written again.
std::optional<Reading> written_again_where_it_reparts(std::string_view before,
                                                      std::string_view text,
                                                      const check::WrittenCopy& copy, Work& work) {
  const Reading& first = copy.reading;
  if (respelled_read_whole.load() || !copy.unplaced.empty() || copy.reparted.empty() ||
      !std::ranges::is_sorted(first.leaves, {}, &Leaf::start_line) ||
      !std::ranges::is_sorted(first.definitions, {}, &Leaf::start_line) ||
      !std::ranges::is_sorted(first.top_level) ||
      // The scans of the whole text and its reading: its lines, labels, the reading joined.
      !work.begin(kWorkPerByteScanned * 8 * text.size())) {
    return std::nullopt;
  }
  const Lines was(before), lines(text);
  const int count = static_cast<int>(was.size());
  // The lines the rewrites before each line of `before` gained, kCrossed where one that gains
  // lines crosses its start.
  constexpr int kCrossed = std::numeric_limits<int>::min();
  std::vector<int> gained(count + 2, 0), gains;
  for (const Rewrite& x : copy.rewrites) {
    gains.push_back(endings(x.text) - endings(before.substr(x.begin, x.end - x.begin)));
  }
  int sum = 0;
  for (std::size_t line = 0, r = 0; line <= was.size(); ++line) {
    const std::size_t at = line < was.size() ? was.starts[line] : before.size() + 1;
    for (; r < gains.size() && copy.rewrites[r].end <= at; ++r) sum += gains[r];
    const bool crossed = r < gains.size() && copy.rewrites[r].begin < at && gains[r] != 0;
    gained[line + 1] = crossed ? kCrossed : sum;
  }
  const auto on_copy = [&](int from, int to) -> std::optional<Block> {
    if (gained[from] == kCrossed || gained[to] == kCrossed) return std::nullopt;
    return Block(from + gained[from], to + gained[to]);
  };
  if (gained[count + 1] != std::ssize(lines.starts) - count) return std::nullopt;
  // The blocks as written but those the writing left blank (a comment alone between blank lines).
  Blocks blocks;
  std::ranges::copy_if(first.top_level, std::back_inserter(blocks), [&](const Block& b) {
    const auto on = on_copy(b.first, b.second);
    for (int line = on ? on->first : 1; on && line <= on->second; ++line) {
      if (line < 1 || line > std::ssize(lines.starts) || !lines.blank(text, line - 1)) return true;
    }
    return !on;
  });
  if (blocks.empty()) return std::nullopt;
  Blocks regions = regions_of(lines_of(was, copy.reparted), blocks);
  Blocks read, written;  // the regions, and the blocks as written, on the copy's lines
  if (regions.front().first <= blocks.front().second) regions.front().first = 1;
  if (regions.back().second >= blocks.back().first) regions.back().second = count;
  for (const Block& b : regions) {
    const auto on = on_copy(b.first, b.second + 1);
    if (!on) return std::nullopt;
    read.emplace_back(on->first, on->second - 1);
  }
  for (const Block& b : blocks) {
    if (const auto on = on_copy(b.first, b.second)) written.push_back(*on);
  }
  // The labels that may define in the regions as written before (a "]:" after its "["), each
  // with the lines of no block it stands on, where only its own writing on one line touched them:
  // the outside reads as it did where its labels resolve as they did.
  std::vector<std::pair<std::string_view, Block>> defined;
  for (const auto& [from, to] : regions) {
    const std::size_t begin = was.start_of(from), end = after_line(before, was, to);
    for (std::size_t at = before.find("]:", begin); at < end; at = before.find("]:", at + 2)) {
      const std::size_t open = before.rfind('[', at);
      if (open == std::string_view::npos || open < begin ||
          before.substr(open, at - open).contains(']')) {
        return std::nullopt;
      }
      const int line = line_at(was, open);
      const auto after = std::ranges::upper_bound(blocks, line, {}, &Block::first);
      const int run_first = after == blocks.begin() ? 1 : std::prev(after)->second + 1;
      const int run_last = after == blocks.end() ? count : after->first - 1;
      auto run = run_first <= line ? on_copy(run_first, run_last + 1) : std::nullopt;
      for (auto x = std::ranges::upper_bound(copy.rewrites, run ? was.start_of(run_first) : 0, {},
                                             &Rewrite::end);
           run && x != copy.rewrites.end() && x->begin < after_line(before, was, run_last); ++x) {
        // A definition written on one line is the same one; a block left blank ends them alike.
        const std::string_view was_there = before.substr(x->begin, x->end - x->begin);
        const std::string_view label = was_there.substr(0, was_there.find("]:") + 2);
        if ((!label.starts_with('[') || !label.ends_with("]:") || !x->text.starts_with(label) ||
             endings(x->text) != 0) &&
            (x->text.find_first_not_of(" \t") != std::string::npos ||
             endings(x->text) != endings(was_there))) {
          run.reset();
        }
      }
      defined.emplace_back(before.substr(open + 1, at - open - 1),
                           run ? Block(run->first, run->second - 1) : Block(0, -1));
    }
  }
  // The regions written together, none rewritten.
  const auto together = [&](const Blocks& group, const Blocks& after) {
    return read_together(
        text, lines, group, after, written, [&](const std::string& joined, const auto&) {
          const Estimate estimate = estimate_of(joined);
          std::optional<Reading> reading;
          if (work.begin(kWorkPerByteRead * joined.size() + kWorkPerNode * estimate.nodes +
                         kWorkPerTagLineWritten * estimate.tag_lines)) {
            check::WrittenCopy again = check::write_raw_html(joined);
            if (again.rewrites.empty() && again.unplaced.empty()) {
              reading = std::move(again.reading);
            }
          }
          return reading;
        });
  };
  const auto alone = together(read, {});
  if (!alone || !std::ranges::all_of(*alone, [](const auto& part) { return part.has_value(); })) {
    return std::nullopt;
  }
  std::vector<Reading> parts;
  for (const auto& part : *alone) parts.push_back(*part);
  const auto whole = [&]() -> std::optional<Reading> {
    Reading out = merged(parts);
    out.nodes = first.nodes;
    for (const auto* from : {&first.leaves, &first.definitions}) {
      for (Leaf leaf : *from) {
        if (holding(regions, leaf.start_line)) continue;
        const auto on = on_copy(leaf.start_line, leaf.end_line);
        if (!on || holding(regions, leaf.end_line)) return std::nullopt;
        std::tie(leaf.start_line, leaf.end_line) = *on;
        (from == &first.leaves ? out.leaves : out.definitions).push_back(leaf);
      }
    }
    std::ranges::copy_if(written, std::back_inserter(out.top_level),
                         [&](const Block& b) { return !holding(read, b.first); });
    std::ranges::stable_sort(out.leaves, {}, &Leaf::start_line);
    std::ranges::stable_sort(out.definitions, {}, &Leaf::start_line);
    std::ranges::sort(out.top_level);
    return out;
  };
  // A definition on lines of no block that no region's reading takes in is one as before.
  std::vector<int> kept;
  std::vector<std::string_view> more;
  for (const auto& [label, run] : defined) {
    const auto r = holding(read, run.first);
    const bool in_block = r && std::ranges::any_of(parts[*r].top_level, [&](const Block& b) {
                            return b.first <= run.second && run.first <= b.second;
                          });
    if (run.first == 0 || in_block) more.push_back(label);
    for (int line = std::max(run.first, kept.empty() ? 0 : kept.back() + 1);
         line <= run.second && !in_block; ++line) {
      kept.push_back(line);
    }
  }
  const auto out = whole();
  if (!out) return std::nullopt;
  LabelsAcross labels(text, lines, *out);
  if (labels.defines_for_outside(read, kept, more)) return std::nullopt;
  return read_after_definitions(labels, read, {}, parts, whole, together);
}

// The copy's rewrites made on `text` and its unplaced leaves withheld; false when the positions
// cannot be trusted.
bool write(std::string& text, const check::WrittenCopy& copy) {
  if (copy.rewrites.empty() && copy.unplaced.empty()) return true;
  std::vector<Rewrite> rewrites = copy.rewrites;
  if (!copy.unplaced.empty()) {
    if (!add_replacements(text, copy.unplaced, rewrites)) return false;
    std::ranges::sort(rewrites, {}, &Rewrite::begin);
  }
  auto out = rewritten(text, rewrites);
  if (out) text = std::move(*out);
  return out.has_value();
}

// The text with the leaves withheld, and each region they change read again alone, in rounds,
// until its readers withhold nothing more; none where that does not end or cannot be judged.
std::optional<std::string> withheld_in_regions(std::string_view text,
                                               const std::vector<Leaf>& withheld, Blocks blocks,
                                               Work& work) {
  const Lines lines(text);
  const int count = static_cast<int>(lines.size());
  const Blocks regions = regions_of(withheld, std::move(blocks));
  std::vector<Rewrite> rewrites;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    auto [first, last] = regions[r];
    std::optional<std::string> region;
    std::size_t begin = 0, end = 0;
    for (;;) {
      if (first < 1 || last > count || first > last) return std::nullopt;
      begin = lines.start_of(first);
      end = after_line(text, lines, last);
      std::vector<Leaf> inside;
      for (Leaf leaf : withheld) {
        if (leaf.start_line < first || leaf.start_line > last) continue;
        leaf.start_line -= first - 1;
        leaf.end_line -= first - 1;
        inside.push_back(leaf);
      }
      region = withhold(text.substr(begin, end - begin), inside);
      if (!region) return std::nullopt;
      for (int round = 1;; ++round) {
        if (round == kRounds) return std::nullopt;
        // What a placeholder takes away can part code otherwise (a row's backtick for a reader
        // without tables): the region is written again before it is read.
        if (!work.reading(*region)) return std::nullopt;
        const check::WrittenCopy copy = check::write_raw_html(*region);
        if (copy.whole || !write(*region, copy)) return std::nullopt;
        const auto again = withheld_by_every_reader(*region, work, std::nullopt);
        if (!again) return std::nullopt;
        if (again->empty()) break;
        auto next = withhold(*region, *again);
        if (!next || *next == *region) return std::nullopt;
        region = std::move(next);
      }
      // The block after the region must still begin afresh (a placeholder can leave a list open,
      // which takes in an indented block after a blank line); else the region takes in the next
      // lines up to a blank one.
      int next = last + 1;
      while (next <= count && lines.blank(text, next - 1)) ++next;
      if (next > count) break;
      int through = next;
      while (through < count && !lines.blank(text, through)) ++through;
      const std::size_t chunk_end = after_line(text, lines, through);
      const std::string read_on = *region + std::string(text.substr(end, chunk_end - end));
      if (!work.reading(read_on)) return std::nullopt;
      const Reading on = check::read_markdown(read_on);
      if (on.whole) return std::nullopt;
      const int at = static_cast<int>(Lines(*region).size()) + (next - last);
      if (std::ranges::any_of(on.top_level, [&](const auto& block) { return block.first == at; })) {
        break;
      }
      last = through;
      while (r + 1 < regions.size() && regions[r + 1].first <= last + 1) {
        last = std::max(last, regions[++r].second);
      }
    }
    rewrites.push_back({begin, end, std::move(*region)});
  }
  return rewritten(text, rewrites);
}

}  // namespace

std::string withhold_what_a_reader_finds_local(std::string text, const CheckBudget& budget) {
  Work work(budget, text.size());
  check::forget_judged_blocks();
  // The reader's line positions count bytes as the parser stores them; a NUL, which it stores
  // as three bytes, would move them.
  if (text.contains('\0')) return withheld_whole();
  // Lines in each of which the reader's time grows faster than their length: withheld unread.
  const Estimate estimate = estimate_of(text);
  if (!work.begin(kWorkPerByteOfTheCostPass * text.size())) return check::withheld_unread(text);
  text = check::within_reader_cost(text);
  // The raw HTML written anew, by the writer alone.
  std::optional<Reading> as_written;
  std::uint64_t nodes = estimate.nodes;
  for (int round = 1; !as_written; ++round) {
    if (!work.begin(kWorkPerByteRead * text.size() + kWorkPerNode * nodes +
                    kWorkPerTagLineWritten * estimate.tag_lines)) {
      return check::withheld_unread(text);
    }
    check::WrittenCopy copy = check::write_raw_html(text);
    work.walked(nodes, copy.reading.nodes);
    nodes = copy.reading.nodes;
    const std::string before = copy.reparted.empty() ? std::string() : text;
    if (copy.whole || !write(text, copy)) return withheld_whole();
    // Where the writer changed nothing that parts the text, its reading is the copy's; else the
    // copy (a "<" that stood in code may now stand in text) is written again, where it can be
    // only where it parts otherwise.
    if ((copy.reparted.empty() || copy.rewrites.empty()) && copy.unplaced.empty()) {
      as_written = std::move(copy.reading);
    } else if (auto again = written_again_where_it_reparts(before, text, copy, work)) {
      as_written = std::move(again);
    } else if (round == kRounds) {
      return withheld_whole();
    }
  }
  // The copy read as every reader reads it, withheld and read again as the header says.
  const auto failed = [&] {
    return work.ran_out() ? check::withheld_unread(text) : withheld_whole();
  };
  Blocks blocks;
  const auto withheld = withheld_by_every_reader(text, work, std::move(as_written), &blocks);
  if (!withheld) return failed();
  if (withheld->empty()) return text;
  auto out = withheld_in_regions(text, *withheld, std::move(blocks), work);
  return out ? std::move(*out) : failed();
}

CheckBudget check_budget(std::size_t text_bytes) {
  const std::uint64_t bytes = std::max<std::uint64_t>(text_bytes, 1'000'000);
  const std::uint64_t work = 1200 * bytes;
  const auto cpu = std::chrono::nanoseconds(
      static_cast<std::int64_t>(8.0 * kNanosecondsPerWork * static_cast<double>(work)));
  return {work, cpu + std::chrono::seconds(2)};
}

CheckBudget forced_check_budget(std::chrono::nanoseconds cpu) {
  const auto work =
      static_cast<std::uint64_t>(static_cast<double>(cpu.count()) / kNanosecondsPerWork);
  return {work, 4 * cpu + std::chrono::milliseconds(100)};
}

void scale_check_cpu_budget_for_tests(double factor) { budget_scale.store(factor); }

void read_respelled_texts_whole_for_tests(bool whole) { respelled_read_whole.store(whole); }

std::string withhold_what_a_reader_finds_local(std::string public_markdown) {
  const CheckBudget budget = check_budget(public_markdown.size());
  return withhold_what_a_reader_finds_local(std::move(public_markdown), budget);
}

std::string withhold_what_a_reader_finds_local(std::string public_markdown,
                                               std::chrono::nanoseconds cpu) {
  return withhold_what_a_reader_finds_local(std::move(public_markdown), forced_check_budget(cpu));
}

}  // namespace orbel::desktop::sharing
