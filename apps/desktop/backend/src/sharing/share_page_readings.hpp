#pragma once
// The readings of a page, for the reader's check: HTML's tokenizer (sharing/share_html_tokens.hpp)
// run over the whole page with no tree builder, each branch of the builder's choices a reading of
// its own, readings that come to stand alike merged, and what the judges find owed to the leaf of
// the reader's tree that it stands in, or to the leaf that left the page in the state that made
// it so. What is judged, and which choices have two branches, the judges decide
// (sharing/share_check_html.cpp); this part schedules, branches, merges and blames.
//
// A `Judge` gives:
// - `State`, what a reading carries for the judges, copied at a branch;
// - `tag(Readings&, Reading&, const HtmlTagToken&)` and
//   `text(Readings&, Reading&, HtmlTextState, Range, std::span<const std::size_t>)`, what the
//   tokenizer emits;
// - `choose(Readings&, Reading&) -> bool`, at a choice: whether both branches are read; when not,
//   the judge has settled the choice on the reading's tokenizer itself;
// - `branched(Reading& kept, Reading& other)`, after both branches were taken: `kept` kept the
//   data state (or read a comment), `other` switched to the text state (or read a section);
// - `clean(const State&)`, nothing open that a leaf read alone would not have open;
// - `mergeable(const State&, const State&)` and `merge(State& into, const State& from)`;
// - `leaf_ended(Readings&, Reading&)`, at the end of a leaf of the reading;
// - `page_ended(Readings&, Reading&)`, and `finished(Readings&)` once every reading ended.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sharing/share_check_html.hpp"
#include "sharing/share_html_syntax.hpp"
#include "sharing/share_html_tokens.hpp"

namespace orbel::desktop::sharing::check {

// Readings at once past which the page is withheld unread. Readings part only at a text
// element's start tag and merge where they meet again; a page needs many text elements left
// open inside one another to hold this many.
inline constexpr std::size_t kMostReadings = 8;
// The places one open text run of merged readings may have begun.
inline constexpr std::size_t kMostRunStarts = 32;
// Steps between two looks at the clock (a long step through text counts as one), and the
// characters the judges read between two looks: few enough that the slowest judgement per
// character (an address judged in every few characters) stays well within a tenth of the
// budget between looks.
inline constexpr unsigned kStepsPerLook = 1u << 10;
inline constexpr std::size_t kWorkPerLook = std::size_t{1} << 16;

// Where something local was found, and to whom it is owed: the leaf it stands in when the reading
// entered that leaf as a text read alone would (`alone`), else the opener, the leaf where the
// reading last left that state.
struct Blame {
  int leaf;
  bool alone;
  int opener;
};

inline bool operator==(const Blame& a, const Blame& b) {
  return a.leaf == b.leaf && a.alone == b.alone && a.opener == b.opener;
}

// Where a reading stands among the page's segments.
struct Place {
  std::size_t segment = 0;
  bool alone = true;
  int opener = -1;
  int departed_in = -1;  // the leaf where it last left the data state with nothing open
  bool clean = true;
  bool token_in_segment = false;  // a token began in this segment already
  bool ended = false;             // at the page's end, every segment ended
};

// Bytes past every reading's place that one step may look at before it consumes them.
inline constexpr std::size_t kLookAhead = 64;

template <class Judge>
class PageReadings {
 public:
  struct Reading {
    HtmlTokenizer tokenizer;
    Place place;
    typename Judge::State state;
  };

  // The readings of a page as they stood at a look at the clock before some place, and the
  // judge as it stood: another writing of the page whose bytes and segments are the same up to
  // that place reads on from there as a reading of it from its start would.
  struct Kept {
    std::vector<Reading> readings;
    std::vector<bool> alone_local;
    std::vector<std::pair<int, int>> owed;
    bool whole = false;
    std::size_t over_at = std::string_view::npos;
    std::optional<Judge> judge;
  };

  // Not copied: its meter points at it.
  PageReadings(const PageReadings&) = delete;
  PageReadings& operator=(const PageReadings&) = delete;
  PageReadings(std::string_view page, const std::vector<PageSegment>& segments, bool goes_on,
               const CpuDeadline* deadline, Judge& judge)
      : page_(page),
        segments_(segments),
        goes_on_(goes_on),
        deadline_(deadline),
        judge_(judge),
        alone_local_(leaf_count(segments), false) {}

  // Another writing of a page read from what a reading of the page kept: `judge` a copy of
  // the kept one.
  PageReadings(std::string_view page, const std::vector<PageSegment>& segments, bool goes_on,
               const CpuDeadline* deadline, Judge& judge, Kept&& kept)
      : PageReadings(page, segments, goes_on, deadline, judge) {
    readings_ = std::move(kept.readings);
    for (Reading& reading : readings_) reading.tokenizer.read_on_in(page_);
    alone_local_ = std::move(kept.alone_local);
    owed_ = std::move(kept.owed);
    whole_ = kept.whole;
    over_at_ = kept.over_at;
  }

  // At each look at the clock, while every reading stands further than kLookAhead before
  // `before`, what read() reached is kept in `kept`.
  void keep_before(std::size_t before, Kept* kept) {
    keep_before_ = before;
    kept_ = kept;
  }

  PageVerdict read() {
    PageVerdict verdict;
    if (readings_.empty()) readings_.push_back({HtmlTokenizer(page_), {}, {}});
    unsigned steps = 0;
    keep();
    while (!unread_) {
      // The reading that stands furthest back goes on, so that readings meet where they merge.
      std::size_t k = readings_.size();
      for (std::size_t j = 0; j < readings_.size(); ++j) {
        if (readings_[j].tokenizer.done()) continue;
        if (k == readings_.size() ||
            readings_[j].tokenizer.position() < readings_[k].tokenizer.position()) {
          k = j;
        }
      }
      if (k == readings_.size()) break;
      if (++steps % kStepsPerLook == 0 && !look_at_the_clock()) keep();
      const std::size_t count = readings_.size();
      step(k);
      // Only the reading that stepped, and the copy it made, stand anew.
      if (readings_.size() > count) merge_reading(readings_.size() - 1);
      merge_reading(k);
      bound_readings();
    }
    // The last step may have been a long one.
    look_at_the_clock();
    if (unread_) return {{}, true};
    for (Reading& reading : readings_) judge_.page_ended(*this, reading);
    judge_.finished(*this);
    if (unread_ || whole_) return {{}, true};
    for (std::size_t leaf = 0; leaf < alone_local_.size(); ++leaf) {
      if (alone_local_[leaf]) verdict.local.push_back(static_cast<int>(leaf));
    }
    for (const auto& [leaf, opener] : owed_) {
      if (leaf >= 0 && alone_local_[static_cast<std::size_t>(leaf)]) continue;
      if (opener < 0) return {{}, true};
      verdict.local.push_back(opener);
    }
    std::sort(verdict.local.begin(), verdict.local.end());
    verdict.local.erase(std::unique(verdict.local.begin(), verdict.local.end()),
                        verdict.local.end());
    return verdict;
  }

  // --- for the judges -----------------------------------------------------------------------

  std::string_view page() const { return page_; }
  bool goes_on() const { return goes_on_; }
  const CpuDeadline* deadline() const { return deadline_; }

  // Whether the deadline passed: then the page is withheld unread. The judges look between the
  // parts of one long judgement.
  bool look_at_the_clock() {
    if (deadline_ != nullptr && deadline_->passed()) unread_ = true;
    return unread_;
  }
  // Work the judges did, in characters read: past every kWorkPerLook of it, a look at the clock.
  bool worked(std::size_t characters) {
    work_ += characters;
    if (work_ < kWorkPerLook) return unread_;
    work_ = 0;
    return look_at_the_clock();
  }
  // The judges' work as a meter for the judgements they call, which tell it as they go.
  const WorkMeter& meter() const { return meter_; }
  // What could not be read within the bounds: the page is withheld unread.
  void give_up() { unread_ = true; }

  Blame blame_at(const Reading& reading, std::size_t at) const {
    return {leaf_at(at), reading.place.alone, reading.place.opener};
  }

  void record(const Blame& blame) {
    if (blame.alone) {
      if (blame.leaf < 0) {
        whole_ = true;
        return;
      }
      alone_local_[static_cast<std::size_t>(blame.leaf)] = true;
    } else {
      owed_.emplace_back(blame.leaf, blame.opener);
    }
  }

  void report(const Reading& reading, std::size_t at) { record(blame_at(reading, at)); }

  // The leaf the reading stands in, -1 in the renderer's own tags.
  int leaf_of(const Reading& reading) const { return segments_[reading.place.segment].leaf; }

  // Whether a token beginning now is the first of a leaf's HTML, or stands in the renderer's own
  // tags around leaves: a tag the renderer wrote there, or that begins a block's HTML.
  bool at_a_block_edge(const Reading& reading) const {
    return leaf_of(reading) < 0 || !reading.place.token_in_segment;
  }

 private:
  class Sink : public HtmlTokenSink {
   public:
    Sink(PageReadings& readings, std::size_t k) : readings_(readings), k_(k) {}
    void tag(const HtmlTagToken& tag) override {
      Reading& reading = readings_.readings_[k_];
      readings_.judge_.tag(readings_, reading, tag);
      reading.place.token_in_segment = true;
      readings_.worked(tag.range.end - tag.range.begin);
    }
    void text(HtmlTextState state, Range range,
              std::span<const std::size_t> later_starts) override {
      Reading& reading = readings_.readings_[k_];
      readings_.judge_.text(readings_, reading, state, range, later_starts);
      readings_.worked((range.end - range.begin) * (1 + later_starts.size()));
      // Text of this segment's own, but the blanks a block's HTML may begin with.
      const std::size_t begin = readings_.segments_[reading.place.segment].begin;
      if (range.begin >= begin && !trim_html_space(readings_.page_.substr(
                                      range.begin, range.end - range.begin)).empty()) {
        reading.place.token_in_segment = true;
      }
    }

   private:
    PageReadings& readings_;
    std::size_t k_;
  };

  // What keep_before() asked for, while every reading stands far enough before its place.
  void keep() {
    if (kept_ == nullptr) return;
    for (const Reading& reading : readings_) {
      if (reading.tokenizer.done() || reading.tokenizer.position() + kLookAhead >= keep_before_) {
        kept_ = nullptr;  // places only grow: nothing more is kept
        return;
      }
    }
    kept_->readings = readings_;
    kept_->alone_local = alone_local_;
    kept_->owed = owed_;
    kept_->whole = whole_;
    kept_->over_at = over_at_;
    kept_->judge.emplace(judge_);
  }

  static std::size_t leaf_count(const std::vector<PageSegment>& segments) {
    int most = -1;
    for (const PageSegment& segment : segments) most = std::max(most, segment.leaf);
    return static_cast<std::size_t>(most + 1);
  }

  // The leaf `at` stands in; in the renderer's own tags (which hold no text but blanks), the
  // leaf after them, or before them at the page's end.
  int leaf_at(std::size_t at) const {
    auto after = std::upper_bound(segments_.begin(), segments_.end(), at,
                                  [](std::size_t k, const PageSegment& s) { return k < s.begin; });
    if (after == segments_.begin()) return -1;
    auto segment = std::prev(after);
    if (segment->leaf >= 0) return segment->leaf;
    for (auto next = after; next != segments_.end(); ++next) {
      if (next->leaf >= 0) return next->leaf;
    }
    while (segment != segments_.begin()) {
      --segment;
      if (segment->leaf >= 0) return segment->leaf;
    }
    return -1;
  }

  // Where the segment after the reading's begins (the page's end after the last).
  std::size_t next_boundary(const Reading& reading) const {
    const std::size_t next = reading.place.segment + 1;
    return next < segments_.size() ? segments_[next].begin : page_.size();
  }

  void step(std::size_t k) {
    enter_segments(k);
    if (readings_[k].tokenizer.position() >= page_.size()) leave_segments(k);
    const int leaf = leaf_of(readings_[k]);
    const std::size_t count = readings_.size();
    {
      Sink sink(*this, k);
      readings_[k].tokenizer.step(sink, next_boundary(readings_[k]));
    }
    if (readings_[k].tokenizer.choice() != HtmlChoice::None) choose(k);
    note_departure(readings_[k], leaf);
    if (readings_.size() > count) note_departure(readings_.back(), leaf);
  }

  // Both branches of the tree builder's choice, where the judges read both: the reading as it
  // is keeps the data state (or reads a comment), a copy of it switches (or reads a section).
  void choose(std::size_t k) {
    if (!judge_.choose(*this, readings_[k])) return;
    Reading copy = readings_[k];
    if (readings_[k].tokenizer.choice() == HtmlChoice::Cdata) {
      readings_[k].tokenizer.read_cdata(false);
      copy.tokenizer.read_cdata(true);
    } else {
      readings_[k].tokenizer.keep_data_state();
      copy.tokenizer.switch_to_text_state();
    }
    judge_.branched(readings_[k], copy);
    readings_.push_back(std::move(copy));
  }

  // A reading that stands where another stands, in the same state, reads the rest as it does:
  // the reading `k` goes into the first such other.
  void merge_reading(std::size_t k) {
    if (k >= readings_.size()) return;
    for (std::size_t j = 0; j < readings_.size(); ++j) {
      if (j == k) continue;
      Reading& x = readings_[j];
      const Reading& y = readings_[k];
      if (x.tokenizer.position() != y.tokenizer.position() || !x.tokenizer.same_as(y.tokenizer) || x.place.segment != y.place.segment ||
          !judge_.mergeable(x.state, y.state)) {
        continue;
      }
      x.tokenizer.absorb(y.tokenizer);
      if (x.tokenizer.run_starts() > kMostRunStarts) unread_ = true;
      judge_.merge(x.state, y.state);
      x.place.alone = x.place.alone || y.place.alone;
      x.place.opener = x.place.alone ? -1 : earliest(x.place.opener, y.place.opener);
      x.place.departed_in = earliest(x.place.departed_in, y.place.departed_in);
      x.place.token_in_segment = x.place.token_in_segment || y.place.token_in_segment;
      readings_.erase(readings_.begin() + static_cast<std::ptrdiff_t>(k));
      return;
    }
  }

  // More readings than the bound once every reading has stepped past the place where the count
  // grew, so that readings standing there had their turn to merge.
  void bound_readings() {
    if (readings_.size() <= kMostReadings) {
      over_at_ = std::string_view::npos;
      return;
    }
    std::size_t furthest_back = page_.size() + 1;
    for (const Reading& reading : readings_) {
      if (!reading.tokenizer.done()) {
        furthest_back = std::min(furthest_back, reading.tokenizer.position());
      }
    }
    if (over_at_ == std::string_view::npos) {
      over_at_ = furthest_back;
    } else if (furthest_back > over_at_) {
      unread_ = true;
    }
  }

  static int earliest(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
  }

  // Moves the reading into the segment its tokenizer stands in; each leaf it leaves is told
  // to the judges as the tokenizer stands at its end.
  void enter_segments(std::size_t k) {
    Reading& reading = readings_[k];
    const std::size_t at = reading.tokenizer.position();
    while (reading.place.segment + 1 < segments_.size() &&
           segments_[reading.place.segment + 1].begin <= at) {
      end_segment(k);
      ++reading.place.segment;
      reading.place.token_in_segment = false;
      // The renderer's own tags too: what a reading that stands there otherwise than a fresh one
      // meets in them is owed to the leaf that left it so, not to the leaf after them.
      reading.place.clean = is_clean(reading);
      reading.place.alone = reading.place.clean;
      reading.place.opener = reading.place.clean ? -1 : reading.place.departed_in;
    }
  }

  // At the page's end, before the tokenizer reads it: the last segments end.
  void leave_segments(std::size_t k) {
    Reading& reading = readings_[k];
    if (reading.place.ended) return;
    while (reading.place.segment + 1 < segments_.size()) {
      end_segment(k);
      ++reading.place.segment;
      reading.place.token_in_segment = false;
    }
    end_segment(k);
    reading.place.ended = true;
  }

  void end_segment(std::size_t k) {
    Reading& reading = readings_[k];
    const int leaf = segments_[reading.place.segment].leaf;
    if (leaf < 0) return;
    // A leaf whose HTML ends inside a token hands what follows to it, and each reader writes its
    // own bytes there (a list's start, a task's checkbox, its own blanks): the leaf goes, or the
    // leaf where the token began when the reading entered this one inside it. A text that
    // nothing follows drops what it ends inside.
    const bool last = reading.place.segment + 1 == segments_.size();
    if (reading.tokenizer.inside_token() && (goes_on_ || !last)) {
      record({leaf, reading.place.alone, reading.place.opener});
    }
    judge_.leaf_ended(*this, reading);
  }

  bool is_clean(const Reading& reading) const {
    return reading.tokenizer.in_data() && judge_.clean(reading.state);
  }

  void note_departure(Reading& reading, int leaf) {
    const bool clean = is_clean(reading);
    if (reading.place.clean && !clean) reading.place.departed_in = leaf;
    reading.place.clean = clean;
  }

  std::string_view page_;
  const std::vector<PageSegment>& segments_;
  bool goes_on_;
  const CpuDeadline* deadline_;
  Judge& judge_;
  std::vector<Reading> readings_;
  std::vector<bool> alone_local_;
  std::vector<std::pair<int, int>> owed_;  // (leaf, opener) of what was not found alone
  bool whole_ = false;
  bool unread_ = false;
  std::size_t work_ = 0;
  std::size_t over_at_ = std::string_view::npos;
  std::size_t keep_before_ = 0;
  Kept* kept_ = nullptr;
  struct Tell {
    PageReadings* readings;
    bool operator()(std::size_t characters) const { return readings->worked(characters); }
  };
  Tell tell_{this};
  WorkMeter meter_{tell_};
};

}  // namespace orbel::desktop::sharing::check
