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
// text's length. Past a deadline set before the end of its CPU time budget, the check withholds
// every block of raw HTML unread and reads on. A reading that might not end within the budget is
// not begun: the text is withheld unread instead, every block of it that holds a byte which may
// begin raw HTML, a link, a definition, a character reference or an escape, so that the check
// ends within its budget (a forced 100 ms on 1 MB of real READMEs ends in 46-62 ms, 2 s on 16 MB
// in 1.1-1.7 s; bench/share_publish_bench.cpp), past it by no more than a reading takes beyond
// its estimate.

#include <chrono>
#include <cstddef>
#include <string>

#include "sharing/share_check_html.hpp"

namespace orbel::desktop::sharing {

// The CPU time of the calling thread the check may take: the base for a text of up to a
// megabyte, and more for each megabyte past it, so that a long text of ordinary Markdown, which
// every reading reads whole, is read before the deadline with room to spare; the bound stays
// linear in the text's length.
inline constexpr std::chrono::milliseconds kCheckCpuBudget{1000};
inline constexpr std::chrono::milliseconds kCheckCpuBudgetPerMegabyte{1000};
std::chrono::nanoseconds check_cpu_budget(std::size_t text_bytes);

// What the check of real READMEs one after another takes a megabyte, at most, in a release
// build: measured 0.18-0.34 s for 1 MB, 0.37-0.49 s a megabyte for 4 MB and 0.39-0.59 for 16 MB,
// and up to 0.72 for 4 MB while the machine's other cores are busy. The deadline of the budget
// of every length comes after it, so that such a text is read whole.
inline constexpr std::chrono::milliseconds kRealTextCheckCpuPerMegabyte{750};

// The CPU time, from the check's start, past which it withholds raw HTML unread: before the
// budget's end by 0.18 s a megabyte, three readings of the text (what follows the deadline to the
// check's end takes 0.14-0.27 s a megabyte of real READMEs), and by at most half the budget.
std::chrono::nanoseconds check_raw_html_deadline(std::chrono::nanoseconds cpu_budget,
                                                 std::size_t text_bytes);

// With the budget of the text's length.
std::string withhold_what_a_reader_finds_local(std::string public_markdown);
// For the tests of a build that reads several times slower than a release build (the sanitized
// one), whose documents are to be read whole: the budget of the text's length times `factor`
// (1 unless set), for the whole process.
void scale_check_cpu_budget_for_tests(double factor);
std::string withhold_what_a_reader_finds_local(std::string public_markdown,
                                               std::chrono::nanoseconds cpu_budget);
// Past the deadline, raw HTML withheld unread and the rest read, however long that takes: no end
// of a budget (for tests of what the check does wherever it looks).
std::string withhold_what_a_reader_finds_local(std::string public_markdown,
                                               const check::CpuDeadline& deadline);

}  // namespace orbel::desktop::sharing
