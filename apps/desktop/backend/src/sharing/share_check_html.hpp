#pragma once
// Raw HTML as a browser reads it, for the reader's check: one HTML text parsed with the HTML
// standard's tokenizer and tree builder, and what it would follow, load or show judged: every
// attribute that carries an address (srcset candidates one by one, lists of addresses one by
// one), addresses in CSS (style attributes, style elements), a refresh's target and the HTML of
// srcdoc, read again; and the text it shows outside code, for internal references.

#include <string_view>
#include <vector>

#include "sharing/share_check_internal.hpp"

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
  // Whether the text ends where the tokenizer is as it began: in text, outside any tag, comment
  // or element whose content it reads otherwise (raw text, script, foreign content).
  bool leaves_tokenizer_as_found = false;

  bool shows_internal_reference_anywhere() const;
};

// `page_goes_on`: the reader's page goes on after the text (the public text's own end), so a
// tag that the text leaves open takes in what follows it.
HtmlReading read_html(std::string_view html, bool page_goes_on = false);

// A rough bound on the parser's time, read before it runs: the deepest nesting of start tags
// (void and self-closing elements aside) times their number.
bool html_within_cost(std::string_view html);

}  // namespace orbel::desktop::sharing::check
