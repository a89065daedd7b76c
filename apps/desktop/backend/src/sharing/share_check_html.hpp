#pragma once
// Raw HTML as a browser reads it, for the reader's check: one HTML text parsed with the HTML
// standard's tokenizer and tree builder, with scripting off and with it on (where <noscript>
// holds raw text), and as the current standard ends foreign content at "</br>" and "</p>". In
// each reading, what a browser would follow, load or show is judged:
// - every attribute but those that carry no address (identity, layout, presentation): those
//   that HTML, SVG and MathML define as addresses as addresses (relative references too, srcset
//   candidates and lists one by one, SVG animation of an href), the HTML of srcdoc read again,
//   CSS in style, and in any other every address written in it and CSS url(), image-set() and
//   @import; a refresh's target;
// - the text a reader sees in attributes (alt, title, value, placeholder, label, aria-*, data-*
//   and, where CSS shows them with attr(), all) and in CSS strings, for internal references;
// - below the markup, every address written anywhere in the text but in what the page shows as
//   running text (a bare address there is the user's words): scripts, handlers, JSON, style
//   sheets, lists with any separator, each tag as written;
// - the running text, for internal references.

#include <string_view>
#include <vector>

#include "sharing/share_check_references_internal.hpp"
#include "sharing/share_html_syntax.hpp"

namespace orbel::desktop::sharing::check {

// Text shown outside code, in a run as a browser lays it out (a block element ends a run):
// where its text came from, and whether it shows an internal reference.
struct ShownRun {
  std::vector<Range> pieces;
  ReferenceSearch search;
};

struct HtmlReading {
  std::vector<Range> findings;  // what is local, as ranges of the text
  std::vector<ShownRun> runs;
  // Attributes whose value shows an internal reference once CSS shows it (attr()).
  std::vector<Range> attribute_references;
  bool shows_attributes = false;  // its CSS shows attributes' values
  // For HtmlEnd::Test: a start tag put after the text came back, in every reading, as an HTML
  // element at its own offset outside foreign content: what follows the text is read as if the
  // text were not there.
  bool ends_as_begun = false;

  bool shows_internal_reference_anywhere() const;
};

enum class HtmlEnd {
  Alone,       // nothing follows the text
  PageGoesOn,  // the reader's own page follows, unknown: a tag left open takes it in
  Test,        // the text is tested for the state it leaves the parser in
};

HtmlReading read_html(std::string_view html, HtmlEnd end = HtmlEnd::Alone);

// A rough bound on the parser's time, read before it runs: the deepest nesting of start tags
// (void and self-closing elements aside) times their number.
bool html_within_cost(std::string_view html);

}  // namespace orbel::desktop::sharing::check
