#pragma once
// The public text read with a CommonMark reader (GFM tables and strikethrough; GFM's autolinks
// of bare text stay the user's words) for the reader's check, which judges every link and image
// destination (autolinks too) as resolved and as it goes into the page, every reference
// definition's destination by its label, any "[[" ... "]]" shown (in text, code or a title), and
// every raw HTML node, which must be as the writer writes it.
// Only the reader's public interface is used: its tree, source positions and links.

#include <cmark-gfm.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/share_reader_map.hpp"

namespace orbel::desktop::sharing::check {

// Lines as the reader counts them: a line ends at LF, CR LF or CR.
struct Lines {
  explicit Lines(std::string_view text) {
    starts.push_back(0);
    // By memchr.
    std::size_t lf = text.find('\n'), cr = text.find('\r');
    while (std::min(lf, cr) != std::string_view::npos) {
      const std::size_t at = cr < lf && cr + 1 != lf ? cr : lf;
      ends.push_back(std::min(cr, lf));
      starts.push_back(at + 1);
      if (lf <= at) lf = text.find('\n', at + 1);
      if (cr <= at) cr = text.find('\r', at + 1);
    }
    if (starts.back() == text.size() && starts.size() > 1) {
      starts.pop_back();
    } else {
      ends.push_back(text.size());
    }
  }
  // Where line `line` (from 1) starts, and where its content ends.
  std::size_t start_of(int line) const { return starts[std::size_t(line) - 1]; }
  std::size_t end_of(int line) const { return ends[std::size_t(line) - 1]; }
  std::size_t size() const { return starts.size(); }
  std::string_view line(std::string_view text, std::size_t k) const {
    return text.substr(starts[k], ends[k] - starts[k]);
  }
  bool blank(std::string_view text, std::size_t k) const {
    return line(text, k).find_first_not_of(" \t") == std::string_view::npos;
  }
  std::vector<std::size_t> starts;
  std::vector<std::size_t> ends;  // before each line's ending
};

enum class LeafKind { Paragraph, AtxHeading, SetextHeading, Row, Other };

// A block of the reader's tree that can be withheld on its own, by its 1-based lines and the
// column its content starts at.
struct Leaf {
  cmark_node* node = nullptr;
  LeafKind kind = LeafKind::Other;
  int start_line = 0;
  int start_column = 0;
  int end_line = 0;
  int cells = 0;
  bool html = false;  // holds raw HTML
  bool local = false;
};

struct Reading {
  std::vector<Leaf> leaves;
  // Reference definitions that are local or unresolved, by their lines (a label's line to the
  // line before the next definition's); one opening a paragraph or heading makes a local leaf.
  std::vector<Leaf> definitions;
  // The 1-based first and last lines of each of the document's own blocks, in text order: a
  // leaf's replacement changes how the reader reads its block and the blocks beside it only.
  std::vector<std::pair<int, int>> top_level;
  // Nodes walked: with the text's bytes, the reading's cost.
  std::size_t nodes = 0;
  bool whole = false;  // something could not be judged: withhold everything
};

// What a reader reads besides CommonMark: GFM's tables (a reader without them reads the rows as a
// paragraph, cells past the header's count and all) and footnotes (whose definitions hold blocks
// a reader without them reads as a definition and code).
struct Dialect {
  bool tables = true;
  bool footnotes = false;
  // GFM's autolinks of bare addresses and task list items, as GitHub reads; its links stay
  // unjudged, as bare addresses are.
  bool autolinks_and_tasks = false;
};

// The text read once. A leaf is local where it holds raw HTML the writer would write otherwise.
Reading read_markdown(std::string_view text, Dialect dialect = {});

struct Rewrite {
  std::size_t begin;
  std::size_t end;
  std::string text;
};
// The text's raw HTML, as cmark-gfm reads it, written anew: each HTML block's lines (behind its
// containers' markers, which stay), each inline node (an element that goes with its text takes
// that text, up to its end tag in the leaf), and nothing for inline HTML in an image's
// description, which some readers write raw into the alt attribute. A leaf whose raw HTML cannot
// be placed with certainty is to be withheld instead.
struct WrittenCopy {
  std::vector<Rewrite> rewrites;  // in text order, none overlapping
  std::vector<Leaf> unplaced;
  bool whole = false;
  // The text's reading, judged as read_markdown judges: the copy's when nothing was rewritten.
  Reading reading;
  // The runs of the rewrites that change how the reader parts the text; outside them (all of it
  // where none: a tag respelled as a tag on one line, an HTML block respelled line for line)
  // `reading` stands for the copy's, its raw HTML judged as written.
  Ranges reparted;
  void reparts(std::size_t begin, std::size_t end) { reparted.emplace_back(begin, end); }
};
WrittenCopy write_raw_html(std::string_view text);
// The HTML blocks judged before forgotten, as a check begins.
void forget_judged_blocks();

// The CommonMark versions whose readers part raw HTML otherwise than cmark-gfm, which reads as
// 0.29 but takes no "source" for a block's tag, its blanks in a tag being space, tab, LF, CR, line
// tabulation and form feed (a form feed, not a line tabulation, after a tag alone on its line).
// Each stands for the readers named:
// - 0.29 (markdown-it 10): "source" starts an HTML block that may interrupt a paragraph
//   (condition 6); JavaScript's "\s" (Unicode spaces too) is a blank in a tag, after a block's
//   tag name and after a tag alone on its line.
// - 0.30 (cmark 0.30): as 0.29, and "textarea" starts a block that ends only at a line holding
//   "</textarea>", "</script>", "</pre>" or "</style>" (condition 1), which now also ends a
//   "pre", "script" or "style" block; a "textarea" tag alone on its line no longer starts a
//   block ending at a blank line (condition 7). Its blanks are cmark-gfm's.
// - 0.31 (commonmark.js 0.31, no tables): as 0.30, but "search" starts a block of condition 6
//   and "source" does not; "<!-->", "<!--->", comments holding "--" or ending in "-", and
//   lower-case declarations ("<!doctype html>", "<!x>") are raw HTML, inline and as an HTML
//   block's start. Its blanks are JavaScript's "\s".
// - 0.31 as markdown-it 15 reads it (with tables): as 0.31, but only space, tab, LF and CR are
//   blanks in a tag, and only space or tab after a block's tag name or a tag alone on its line
//   (a line tabulation or form feed there makes the tag text); a comment ends at the first "-->"
//   with no "-" before it.
enum class CommonMarkVersion { V0_29, V0_30, V0_31, V0_31_MarkdownIt };

// The text respelled at the same length (a reading's positions are the text's) for cmark-gfm to
// part it as a reader of one version does; only the parting is the respelling's.
struct Spelling {
  std::string text;
  CommonMarkVersion version = CommonMarkVersion::V0_29;
  Ranges respelled;  // in text order, none inside another
  // 1-based lines whose tag cmark-gfm starts an HTML block at where the others read a lazy
  // paragraph line: a block with raw HTML on one is withheld.
  std::vector<int> unread_lines;
};
Spelling commonmark_spelling(std::string_view text, CommonMarkVersion version);

// The respelled text read as read_markdown reads, each raw HTML node given the bytes of `written`
// (the text respelled) where it stands; a leaf whose raw HTML cannot be mapped back is local.
Reading read_markdown(const Spelling& spelling, std::string_view written, Dialect dialect = {});

// The reader's time grows with the square of some shapes: a table line's cells, and image
// openers ("![") in a block with many closing brackets. The text with each such shape past a
// bound withheld (the line, or the block's lines), so that reading takes linear time.
std::string within_reader_cost(std::string_view text);

// Whether the bytes before a block's content on its line are only containers' markers and
// indentation.
bool is_container_prefix(std::string_view prefix);

}  // namespace orbel::desktop::sharing::check
