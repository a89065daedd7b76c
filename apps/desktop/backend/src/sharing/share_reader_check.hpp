#pragma once
// The public Markdown's last step. The passes judge the Markdown as written, but a reader passes
// raw HTML to the page as it stands, and readers and browsers may read those bytes otherwise; so
// no raw HTML passes through:
// - the writer (share_html_writer.hpp) writes every node of raw HTML that cmark-gfm (with tables
//   and strikethrough) finds, in any container, again in one spelling every reader reads alike;
// - every reader the check knows then reads the copy: cmark-gfm as written, with GitHub's
//   autolinks and task lists, without tables, with footnotes, and respelled as each other
//   CommonMark version parts raw HTML (markdown-it 10 and 15, cmark 0.30, commonmark.js 0.31),
//   each judged as share_check_markdown.hpp says; a leaf the readers part otherwise (raw HTML for
//   one, code or text for another) is withheld.
// The smallest block that holds something local (a paragraph, a table row, an HTML or code
// block, a heading's text) is replaced by the local-link placeholder, and only what that can
// change (the leaf's blocks and those beside them) is read again, till nothing more is withheld;
// after a few rounds the whole text is. Code is no link.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orbel::desktop::sharing {

// What the check may do, in work that the text decides (bytes and nodes each reading reads, tags
// written and scanned): a step that would not fit is not begun and the text is withheld unread,
// so the same text publishes the same copy under any load. The CPU time backstop, far past what
// any text within that work takes, only ends a check that something else slowed.
struct CheckBudget {
  std::uint64_t work = 0;
  std::chrono::nanoseconds cpu_backstop{0};
};

// What a unit of work is counted as: nominal, not measured.
inline constexpr double kNanosecondsPerWork = 1.0;

// The budget of a text of this length: 1.2 s of work a megabyte (at least a megabyte's); the
// check of npm READMEs took 0.05 s of CPU a megabyte (release build, 1-16 MB).
CheckBudget check_budget(std::size_t text_bytes);
// A budget given as CPU time (share-publish's --budget-ms), counted as work at
// kNanosecondsPerWork.
CheckBudget forced_check_budget(std::chrono::nanoseconds cpu);

// With the budget of the text's length.
std::string withhold_what_a_reader_finds_local(std::string public_markdown);
std::string withhold_what_a_reader_finds_local(std::string public_markdown,
                                               const CheckBudget& budget);
// With a budget given as CPU time (forced_check_budget).
std::string withhold_what_a_reader_finds_local(std::string public_markdown,
                                               std::chrono::nanoseconds cpu);
// For a sanitized build's tests, which run several times slower: every CPU backstop times
// `factor` (1 unless set), process-wide; the work is unchanged.
void scale_check_cpu_budget_for_tests(double factor);

// For the tests: the check reads each respelled text whole, and writes the copy again whole,
// not only where they read otherwise.
void read_respelled_texts_whole_for_tests(bool whole);

}  // namespace orbel::desktop::sharing
