#pragma once
// Raw HTML as every browser may read it, for the reader's check. The page the reader's renderer
// writes is read once with HTML's tokenizer, with no tree builder (sharing/share_page_readings.hpp):
// where a tree builder would decide whether a text element's start tag switches the tokenizer,
// both branches are followed as readings of their own, and readings that come to stand in the
// same state merge. What would need the tree's namespaces and open elements to judge is withheld
// instead of guessed:
// - foreign content (<svg>, <math>) is read only as a plain drawing: a block is withheld where
//   it holds, in any reading, an element that is not one of a drawing's or a formula's (a
//   style, a script, foreignObject, annotation-xml, a tag that breaks out of foreign content), a
//   tag inside an integration point (SVG's title and desc, MathML's token elements hold text
//   only), an end tag that closes no open foreign element, or "<![CDATA["; foreign content a
//   leaf leaves open withholds the leaf that opened it;
// - a leaf whose HTML ends inside a tag, an attribute, a markup declaration or a bogus comment
//   is withheld: what follows it is each reader's own.
// Every tag and every run of text that any reading emits is judged in its role:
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
// - text, its character references decoded as a browser decodes text: data state text is shown
//   and searched for internal references across every tag of its block (but a <code> element's
//   text with nothing but text before its </code>), inside <template> and foreign content also
//   for every address written in it; a text element's text in its role: a style's as CSS, a
//   script's as code or, for import maps and speculation rules, as JSON whose strings are
//   addresses, any other's for every address written in it and for internal references.
// A run of text that merged readings began at several places is read once for the addresses and
// references in it, as CSS again only from the places where a reading from an earlier one
// stands otherwise than one beginning there, and as JSON from each place. Bounds that hold for any page: at most
// eight readings step through it at once, each run of text is read from at most 32 places, and
// srcdoc is read again at most four deep; a page past them, or past the deadline, is withheld
// unread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "sharing/share_check_work.hpp"

namespace orbel::desktop::sharing::check {

// The CPU time of the calling thread that a check may use, from its construction.
class CpuDeadline {
 public:
  explicit CpuDeadline(std::chrono::nanoseconds budget);
  // A deadline that passes at its `look`-th look (from 1), whatever the time: for tests of what
  // a check does wherever it looks.
  static CpuDeadline passing_at_look(unsigned look);
  bool passed() const;
  // How often passed() was asked.
  unsigned looks() const { return looks_; }

 private:
  std::int64_t deadline_;
  unsigned passing_look_ = 0;
  mutable unsigned looks_ = 0;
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
  // The page could not be read within the bounds (too many readings at once, a run begun at too
  // many places, or the deadline passed): its raw HTML is to be withheld unread.
  bool unread = false;
};

// `segments` in page order, the first at 0. `goes_on`: the reader's own page follows the text,
// so that a tag left open at its end takes in what follows.
PageVerdict read_page(std::string_view page, const std::vector<PageSegment>& segments, bool goes_on,
                      const CpuDeadline* deadline = nullptr);

// The page, then another writing of it (the same leaves in the same segments, its bytes the
// page's own up to some place, as the page a reader with GFM's tag filter writes is), each read
// as read_page() reads it. The other's readings go on from where the page's stood shortly
// before the first byte they differ in: only from there is it read again. The other's verdict
// is unread when the page's is.
std::pair<PageVerdict, PageVerdict> read_page_and_other(
    std::string_view page, const std::vector<PageSegment>& segments, std::string_view other,
    const std::vector<PageSegment>& other_segments, bool goes_on,
    const CpuDeadline* deadline = nullptr);

}  // namespace orbel::desktop::sharing::check
