#pragma once
// The public text read with a CommonMark reader (GFM tables and strikethrough, not GFM's
// autolinks of bare text, which stay the user's words), for the reader's check: every link and
// image destination, autolinks included, judged as the reader resolved it and as it goes into
// the page; every reference definition's destination, as the reader resolves its label; any
// "[[" ... "]]" shown as text outside code or as a link's, an image's or a definition's title;
// and every node of raw HTML in it, which must be as the writer writes it
// (sharing/share_html_writer.hpp). Code is no link and is never judged. Only the reader's public
// interface is used: its tree, its source positions and the links it makes.

#include <cmark-gfm.h>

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
    // Found by memchr: a line ends at the first LF or CR, and a CR LF is one ending.
    std::size_t lf = text.find('\n'), cr = text.find('\r');
    while (lf != std::string_view::npos || cr != std::string_view::npos) {
      const std::size_t at = cr < lf && cr + 1 != lf ? cr : lf;
      starts.push_back(at + 1);
      if (lf <= at) lf = text.find('\n', at + 1);
      if (cr <= at) cr = text.find('\r', at + 1);
    }
    if (starts.back() == text.size() && starts.size() > 1) starts.pop_back();
    ends.reserve(starts.size());
    for (std::size_t k = 0; k < starts.size(); ++k) {
      std::size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
      if (end > starts[k] && text[end - 1] == '\n') --end;
      if (end > starts[k] && text[end - 1] == '\r') --end;
      ends.push_back(end);
    }
  }
  // Where a line counted from 1, as the reader counts, starts and where its content ends.
  std::size_t start_of(int line) const { return starts[static_cast<std::size_t>(line) - 1]; }
  std::size_t end_of(int line) const { return ends[static_cast<std::size_t>(line) - 1]; }
  std::string_view line(std::string_view text, std::size_t k) const {
    return text.substr(starts[k], ends[k] - starts[k]);
  }
  // Whether line k holds nothing but spaces and tabs.
  bool blank(std::string_view text, std::size_t k) const {
    return line(text, k).find_first_not_of(" \t") == std::string_view::npos;
  }
  std::vector<std::size_t> starts;
  std::vector<std::size_t> ends;  // where each line's content ends, before its line ending
};

enum class LeafKind { Paragraph, AtxHeading, SetextHeading, Row, Other };

// A block of the reader's tree that can be withheld on its own: by its 1-based lines and the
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

// The kind of leaf a node of the reader's tree is, if it is one.
std::optional<LeafKind> leaf_kind(cmark_node* node);

struct Reading {
  std::vector<Leaf> leaves;
  // Reference definitions that are local or could not be resolved, by the lines they stand on
  // (each from its label's line to the line before the next definition's); a paragraph or a
  // heading that opens with such a definition is a leaf marked local instead.
  std::vector<Leaf> definitions;
  // The lines (1-based, first and last) of each block of the document's own, in text order: a
  // leaf's replacement changes what the reader reads of its block and the blocks beside it only.
  std::vector<std::pair<int, int>> top_level;
  // The nodes of the reader's tree walked: with the text's bytes, what its reading costs.
  std::size_t nodes = 0;
  bool whole = false;  // something could not be judged: withhold everything
};

// What a reader reads besides CommonMark: GFM's tables (a reader without them reads a table's
// rows as a paragraph, cells past the header's count and all) and footnotes (whose definitions
// hold blocks that a reader without them reads as a definition and code).
struct Dialect {
  bool tables = true;
  bool footnotes = false;
  // GFM's autolinks of bare addresses and task list items, as GitHub reads: an autolink takes in
  // what would otherwise be other inlines (a backtick, a bracket), so its reading parts raw HTML
  // and code otherwise. The links it makes stay unjudged, as bare addresses are.
  bool autolinks_and_tasks = false;
};

// The text read once; `whole` when something could not be judged. A leaf is local where it
// holds raw HTML that the writer would write otherwise.
Reading read_markdown(std::string_view text, Dialect dialect = {});

// A run of the text to be replaced.
struct Rewrite {
  std::size_t begin;
  std::size_t end;
  std::string text;
};
// The raw HTML of the text, as cmark-gfm reads it, written anew: each HTML block's lines
// (behind the markers of its containers, which stay), each inline node (with the text of an
// element that goes with its text, up to its end tag in the same leaf), and nothing for inline
// HTML inside an image's description, where some readers write it raw into the alt attribute.
// A leaf whose raw HTML cannot be placed on the text with certainty is to be withheld instead.
struct WrittenCopy {
  std::vector<Rewrite> rewrites;  // in text order, none overlapping
  std::vector<Leaf> unplaced;
  bool whole = false;
  // The reading the writing read the text with, judged as read_markdown judges it: the
  // reading of the copy as written when nothing was rewritten.
  Reading reading;
  // Every rewrite leaves the reader's parse of the text as it was (a tag respelled as a tag on
  // one line, an HTML block's lines respelled line for line): `reading` is then the copy's own,
  // its raw HTML judged as written.
  bool same_reading = false;
};
WrittenCopy write_raw_html(std::string_view text);

// The versions of CommonMark whose readers part raw HTML otherwise than cmark-gfm does.
// cmark-gfm reads as 0.29 does, except that it does not take "source" for a block's tag, and
// takes a space, a tab, a line feed, a carriage return, a line tabulation and a form feed for a
// blank in a tag (a form feed, not a line tabulation, after a tag alone on its line). Each
// version stands for the readers named with it:
// - 0.29 (markdown-it 10): "source" starts an HTML block that may interrupt a paragraph
//   (condition 6); JavaScript's "\s" (no-break and other Unicode spaces too) is a blank in a
//   tag, after a block's tag name and after a tag alone on its line.
// - 0.30 (cmark 0.30): as 0.29, and "textarea" starts a block that ends only at a line that holds
//   "</textarea>", "</script>", "</pre>" or "</style>" (condition 1), which now also ends a
//   "pre", "script" or "style" block; a "textarea" tag alone on its line no longer starts a block
//   that ends at a blank line (condition 7). Its blanks are cmark-gfm's (space, tab, line feed,
//   carriage return, line tabulation, form feed).
// - 0.31 (commonmark.js 0.31, which has no tables): as 0.30, except that "search" starts a block
//   of condition 6 and "source" does not; "<!-->", "<!--->", comments that hold "--" or end in
//   "-", and declarations in lower case ("<!doctype html>", "<!x>") are raw HTML, inline and as
//   the start of an HTML block. Its blanks are JavaScript's "\s", as for 0.29.
// - 0.31 as markdown-it 15 reads it (with tables): as 0.31, except that only a space, a tab, a
//   line feed and a carriage return are blanks in a tag, and only a space or a tab after a
//   block's tag name or after a tag alone on its line (a line tabulation or a form feed there
//   makes the tag text); and a comment ends at the first "-->" that no "-" stands before.
enum class CommonMarkVersion { V0_29, V0_30, V0_31, V0_31_MarkdownIt };

// The text respelled so that cmark-gfm parts it as a reader of one version does, byte for byte
// the same length, so that every position of a reading of it is a position of the text. Only the
// parting is the respelled text's: the raw HTML of its reading is given back the bytes as
// written before a browser reads it (read_markdown(spelling, written)).
struct Spelling {
  std::string text;
  CommonMarkVersion version = CommonMarkVersion::V0_29;
  // The runs of the text that were respelled, in text order, none inside another.
  Ranges respelled;
  // Lines (1-based) of comments that a browser ends earlier than CommonMark 0.31 does (at a
  // "--!>"): a block with raw HTML on such a line is withheld.
  std::vector<int> unread_lines;
};
Spelling commonmark_spelling(std::string_view text, CommonMarkVersion version);

// The respelled text read as read_markdown reads a text, with each raw HTML node of its tree (an
// HTML block, inline HTML) given the bytes of `written` at the positions it stands on; a leaf
// whose raw HTML holds respelled bytes and cannot be mapped back with certainty is marked local.
Reading read_markdown(const Spelling& spelling, std::string_view written, Dialect dialect = {});

// The reader's time grows with the square of some shapes of its input: the cells of a table
// line, and image openers ("![") in a block that also holds many closing brackets. The text with
// each such shape past a bound withheld before it is read (the line, or the lines of the block),
// so that reading any text takes time linear in its length; the text itself when none is.
std::string within_reader_cost(std::string_view text);

// A byte of a container's marker or indentation: a quote marker, a list marker, a blank.
bool is_container_marker(char c);
// Whether the bytes before a block's content on its line are its containers' markers and
// indentation only.
bool is_container_prefix(std::string_view prefix);

}  // namespace orbel::desktop::sharing::check
