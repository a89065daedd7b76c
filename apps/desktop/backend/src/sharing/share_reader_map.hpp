#pragma once
// The text as cmark-gfm parts it, as far as the passes need: code spans, fenced code, HTML blocks,
// runs of inline text, and the inline constructs whose extent decides what is code, a link or
// text. Where unsure it finds less code, not more: the passes leave code alone.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbel::desktop::sharing {

// Whether the byte at `at` is escaped: an odd run of backslashes stands just before it.
bool is_escaped(std::string_view text, std::size_t at);
// The text as a reader takes it: each backslash before ASCII punctuation dropped.
std::string unescape_punctuation(std::string_view text);
// A line feed whose next line is blank: the block ends there.
bool is_blank_line_break(std::string_view text, std::size_t newline);

// [begin, end) ranges of the text, in text order.
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// The range that holds `at`; null when none does.
const Ranges::value_type* range_at(const Ranges& ranges, std::size_t at);
inline bool in_ranges(const Ranges& ranges, std::size_t at) {
  return range_at(ranges, at) != nullptr;
}

// The first range of `ranges` that begins after `at`, as its beginning; npos when none.
std::size_t next_range_after(const Ranges& ranges, std::size_t at);

// The next place of a needle at or after a position, an answer serving every later ask at or
// before it: many openers without a closer read the text once.
class NextOf {
 public:
  NextOf(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  std::size_t operator()(std::size_t at) {
    if (at >= from_ && at <= found_) return found_;
    from_ = at;
    return found_ = text_.find(needle_, at);
  }

 private:
  std::string_view text_;
  std::string_view needle_;
  std::size_t from_ = std::string_view::npos;  // none searched yet
  std::size_t found_ = std::string_view::npos;
};

struct Searches {
  explicit Searches(std::string_view text)
      : double_quote(text, "\""),
        single_quote(text, "'"),
        greater(text, ">"),
        double_dash(text, "--"),
        instruction_end(text, "?>"),
        cdata_end(text, "]]>") {}
  NextOf double_quote, single_quote, greater, double_dash, instruction_end, cdata_end;
};

// The end of the raw HTML that CommonMark reads at the "<" at `at` (an open or closing tag, a
// comment, a processing instruction, a declaration or CDATA) within `limit`; npos when none.
std::size_t raw_html_end(std::string_view text, std::size_t at, std::size_t limit,
                         Searches& search);

// The end of the autolink CommonMark reads at the "<" at `at` within `limit`; npos when none.
std::size_t strict_autolink_end(std::string_view text, std::size_t at, std::size_t limit);

// An inline link's tail as CommonMark reads it from its "(": the destination (inside its angle
// brackets), the title with its quotes (npos: none) and the end after the ")".
struct LinkTail {
  std::size_t destination_begin = 0;
  std::size_t destination_end = 0;
  std::size_t after_destination = 0;  // where the blanks before the title begin
  std::size_t title_begin = std::string_view::npos;
  std::size_t title_end = std::string_view::npos;
  std::size_t end = 0;
};

// The tail of an inline link whose "(" is at `paren`, read within `limit`; none when a reader
// reads no tail there. After a line ending in it, `after_line_ending` is passed over too.
std::optional<LinkTail> link_tail(std::string_view text, std::size_t paren, std::size_t limit,
                                  std::string_view after_line_ending = " \t");

// Where a line's own text begins: behind indentation, quote and list markers, and a task box
// ("> ", "  - ", "3. ", "- [ ] ").
std::size_t after_container_markers(std::string_view text, std::size_t at, std::size_t end);

// The fence a line opens: three or more "`" or "~" behind up to three spaces, a backtick
// fence's info string without a backtick.
struct Fence {
  char marker;
  std::size_t length;
};
std::optional<Fence> opening_fence(std::string_view line);

// The content of code spans and fenced code blocks, and the HTML blocks (passed to the browser as
// written).
struct ReaderMap {
  Ranges code;
  Ranges html;
  Ranges fences;  // the fenced code blocks among the code, which part blocks as well
  Ranges runs;    // the runs of inline text (a paragraph, a heading, a table cell)
};

// Where the run of inline text that holds `at` ends; else its line's end, by `line_feed`.
std::size_t run_end(const ReaderMap& map, std::string_view text, std::size_t at, NextOf& line_feed);
// Where the block that holds `at` ends: its fenced code, run of inline text or HTML block;
// elsewhere (a definition, code in a quote or list item) at the next blank line or block.
std::size_t block_end(const ReaderMap& map, std::string_view text, std::size_t at);

// Whether the line at `at` is a reference definition as cmark-gfm reads one, on its own line; a
// destination (`goes_on` then set) or title may go on to the next line.
bool is_definition_line(std::string_view text, std::size_t at, std::size_t line_end,
                        bool* goes_on = nullptr);

// A link reference definition as CommonMark reads one from the "[" at `at`, the start of a line's
// own text, over the lines of its paragraph (each behind up to its first line's quote markers); a
// title that fails leaves a definition when the destination ends its line. Where readers differ
// it reads a definition when one does (a label of any length, a control character in the
// destination); a title over more than 33 lines is taken for one unread (its end npos), so that
// a text's definitions are read in linear time.
struct ReferenceDefinition {
  std::size_t label_end = 0;          // after the ":" that follows the label
  std::size_t destination_begin = 0;  // the destination as written, its angle brackets included
  std::size_t destination_end = 0;
  bool angle_brackets = false;
  std::size_t title_begin = std::string_view::npos;  // the title with its quotes, when read
  std::size_t title_end = std::string_view::npos;
  std::size_t end = 0;  // the end of its last line, before the line ending
};

std::optional<ReferenceDefinition> reference_definition_at(std::string_view text, std::size_t at);

// Whether the line at `at` is a table's delimiter row: "|", ":", "-" and blanks, a "-" and a "|"
// among them, behind any quote markers.
bool is_delimiter_row(std::string_view text, std::size_t at);

ReaderMap reader_map(std::string_view text);

}  // namespace orbel::desktop::sharing
