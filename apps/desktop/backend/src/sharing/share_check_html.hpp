#pragma once
// Raw HTML as every browser may read it, for the reader's check. The page the reader's renderer
// writes is read once with HTML's tokenizer (sharing/share_html_tokens.hpp), with no tree
// builder: where a tree builder would decide the tokenizer's next state (a start tag that may
// switch it to a text state, "<![CDATA["), both branches are followed as readings of their own,
// and readings that come to stand in the same state merge. Every tag and every run of text that
// any reading emits is judged in its role:
// - every attribute but those that carry no address (identity, layout, presentation): those
//   that HTML, SVG and MathML define as addresses as addresses (relative references too, srcset
//   candidates and lists one by one, SVG animation of an href), the HTML of srcdoc read again,
//   CSS in style, and in any other every address written in it and CSS url(), image-set() and
//   @import; a refresh's target;
// - the text a reader sees in attributes (alt, title, value, placeholder, label, aria-*, data-*
//   and, where CSS shows them with attr(), all) and in CSS strings, for internal references;
// - each tag as written, for every address written in it;
// - code a browser runs (a script with content, an event handler): what it computes cannot be
//   judged, so it counts as local;
// - text: data state text is shown (outside <code> and <pre>) and searched for internal
//   references; inside an element that did not switch the tokenizer, as its element reads it (a
//   foreign <style>'s as CSS, a foreign <script>'s as code); inside <template>, <svg> and <math>,
//   and in every other text state (RCDATA, RAWTEXT, script data, PLAINTEXT, CDATA), also for
//   every address written in it; a style's text as CSS, a script's as code or, for import maps
//   and speculation rules, as JSON whose strings are addresses.
// Time linear in the page's length, by bounds that hold for any page: at most eight readings
// step through it at once, each run of text is judged from at most 32 places it began (runs of
// readings that merged), and srcdoc is read again at most four deep; a page past them is
// withheld unread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orbel::desktop::sharing::check {

// The CPU time of the calling thread that a check may use, from its construction.
class CpuDeadline {
 public:
  explicit CpuDeadline(std::chrono::nanoseconds budget);
  bool passed() const;

 private:
  std::int64_t deadline_;
};

// A run of the page as the reader's renderer writes it: the HTML of one leaf of the reader's
// tree, or (leaf -1) the renderer's own tags around leaves (a list's, a quote's, a table's).
struct PageSegment {
  std::size_t begin;
  int leaf;
};

struct PageVerdict {
  // Leaves that hold something local as the page holds them. A leaf whose something local only
  // a reading that an earlier leaf left in another state finds is not among them: that earlier
  // leaf, the opener, is, and the next round reads the leaf again without it.
  std::vector<int> local;
  // The page could not be read within the bounds (too many readings at once, or the deadline
  // passed): its raw HTML is to be withheld unread.
  bool unread = false;
};

// `segments` in page order, the first at 0. `goes_on`: the reader's own page follows the text,
// so that a tag left open at its end takes in what follows.
PageVerdict read_page(std::string_view page, const std::vector<PageSegment>& segments, bool goes_on,
                      const CpuDeadline* deadline = nullptr);

// A text read alone, as a page of one leaf that nothing follows (the HTML of srcdoc): whether it
// holds something local.
bool html_holds_something_local(std::string_view html);

}  // namespace orbel::desktop::sharing::check
