#pragma once
// Raw HTML as a browser reads it, for the reader's check: one HTML text read as the page after
// its heading holds it (parsed as the body's content, so that no "<frameset>", "<html>" or
// "<body>" starts a document anew), with scripting off and with it on (where <noscript> holds
// raw text), and as the current standard ends foreign content at "</br>" and "</p>". In each
// reading, every start and end tag that the HTML standard's tokenizer emits is judged, whatever
// the tree builder then keeps, moves or drops:
// - every attribute but those that carry no address (identity, layout, presentation): those
//   that HTML, SVG and MathML define as addresses as addresses (relative references too, srcset
//   candidates and lists one by one, SVG animation of an href), the HTML of srcdoc read again,
//   CSS in style, and in any other every address written in it and CSS url(), image-set() and
//   @import; a refresh's target;
// - the text a reader sees in attributes (alt, title, value, placeholder, label, aria-*, data-*
//   and, where CSS shows them with attr(), all) and in CSS strings, for internal references;
// - each tag as written, for every address written in it;
// - code a browser runs (a script with content, an event handler): what it computes cannot be
//   judged, so it counts as local.
// From the tree: below the markup, every address written in the text that the page does not
// show as running text (raw text, style sheets, data blocks, templates; the JSON of import maps
// and speculation rules with its escapes decoded), and the running text and SVG's tooltips
// (<title>, <desc>), for internal references.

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
  // element at its own offset outside foreign content, the last node of the tree, inside no
  // element that the text opened and that changes how the parser reads what follows (a table's
  // parts, a select, a template): what follows the text is read as if the text were not there.
  bool ends_as_begun = false;

  bool shows_internal_reference_anywhere() const;
};

enum class HtmlEnd {
  Alone,       // nothing follows the text
  PageGoesOn,  // the reader's own page follows, unknown: a tag left open takes it in
  Test,        // the text is tested for the state it leaves the parser in
};

// Where the text stands in the reader's page.
struct HtmlContext {
  // Ranges of the text that the reader's renderer wrote around the leaves (a list's, a quote's,
  // a table's tags), in the text's order: the elements they open are the page's, not the
  // text's.
  std::vector<Range> containers;
  // For HtmlEnd::Test: what the page writes before whatever follows the text (a table's next
  // row begins "<tr><td>").
  std::string_view reopen;
};

HtmlReading read_html(std::string_view html, HtmlEnd end = HtmlEnd::Alone,
                      const HtmlContext& context = {});

}  // namespace orbel::desktop::sharing::check
