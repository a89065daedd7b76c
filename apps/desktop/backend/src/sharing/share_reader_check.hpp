#pragma once
// The last step of the public Markdown: the cleaned text read as its readers read it. The text
// passes judge the Markdown as written, and a Markdown reader and a browser read some spellings
// otherwise; this check reads the whole public text (heading and body) with a CommonMark reader
// (GFM tables and strikethrough, not GFM's autolinks of bare text, which stay the user's words)
// and the page it renders as every browser may read it, and judges what they would follow, load,
// run or show:
// - every link and image destination, autolinks included, as the reader resolved it (escapes
//   read, character references decoded) and as it goes into the page;
// - every reference definition's destination, as the reader took the definition;
// - in the page, every tag and every run of text of every reading of HTML's tokenizer, both
//   branches taken wherever a text element's start tag may switch it or not, and what only the
//   tree's open elements could tell withheld (sharing/share_check_html.hpp);
// - any "[[" ... "]]" shown as text outside code or as a title (a tooltip).
// The text is read as cmark-gfm reads it, and again as each CommonMark version parts its raw HTML
// where that differs (HTML block starts and ends, comments, declarations), the raw HTML of every
// reading given to the browser as written.
// The smallest block of the reader's tree that holds something local (a paragraph, a table row,
// an HTML or code block, a heading's text) is replaced by the local-link placeholder on the text
// itself, and the result is read again. Code is no link and is never judged. The check only
// withholds: whatever it cannot judge, it withholds too, and when a reading still finds
// something local after a few rounds the whole text is withheld. Each round is linear in the
// text's length; past its CPU time budget, the check withholds every block of raw HTML unread.

#include <chrono>
#include <cstddef>
#include <string>

#include "sharing/share_check_html.hpp"

namespace orbel::desktop::sharing {

// The CPU time of the calling thread the check takes before it withholds raw HTML unread: the
// base for a text of up to a megabyte, and more for each megabyte past it, so that a long text of
// ordinary Markdown, which every reading reads whole (4 MB of READMEs one after another cost
// about 0.6 s a megabyte, more than a shorter text since a second round reads it all again), is
// read within it with room to spare; the bound stays linear in the text's length.
inline constexpr std::chrono::milliseconds kCheckCpuBudget{1000};
inline constexpr std::chrono::milliseconds kCheckCpuBudgetPerMegabyte{1000};
std::chrono::nanoseconds check_cpu_budget(std::size_t text_bytes);

// With the budget of the text's length.
std::string withhold_what_a_reader_finds_local(std::string public_markdown);
std::string withhold_what_a_reader_finds_local(std::string public_markdown,
                                               std::chrono::nanoseconds cpu_budget);
std::string withhold_what_a_reader_finds_local(std::string public_markdown,
                                               const check::CpuDeadline& deadline);

}  // namespace orbel::desktop::sharing
