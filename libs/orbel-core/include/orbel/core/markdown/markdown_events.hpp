#pragma once
// Markdown event stream: a CommonMark 0.31.2 parser of our own that reports the exact byte range
// of every construct it finds.
//
// `parse_markdown_event_stream` parses one text as a whole CommonMark document (block structure
// included) and returns a flat list of events in document order. Extensions: strikethrough with
// double tildes only ("~~s~~"; a single tilde, or three or more, stay text) and, when switched on,
// inline math between dollar signs. Nothing else: no tables, no extended autolinks, footnotes,
// task lists or smart punctuation.
//
// Byte ranges. Every event carries [start, end) in bytes of the text handed in. The ranges are
// stored and hashed by callers, so the rules below are part of this interface and must not change:
//   - Every range lies within the text; the ranges of the events between a Start and its End lie
//     within that container's range; leaf events (everything but Start and End) come in
//     increasing, non-overlapping order.
//   - Inline containers (emphasis, strong, strikethrough, link, image): Start and End carry the
//     same range, the whole construct: delimiters, brackets, destination, title and reference
//     label included. A partly used delimiter run contributes only the characters used (for
//     "***a**" the strong covers bytes 1..6 and "*" stays text at 0..1). An autolink's range is
//     the whole "<...>"; its one Text child covers what stands between the angle brackets.
//   - Text: one event per maximal run of literal text between two other events; escapes, entity
//     references and unmatched delimiters, brackets and "!" are literal text and merge into the
//     run around them. Two Text events are never adjacent in the stream. The text is decoded
//     (backslash escapes and entity references resolved); the range covers the source bytes.
//     CommonMark's stripped whitespace is covered by no event: the indentation of paragraph
//     lines, the spaces before a soft line ending, and the spaces and tabs at the end of a
//     paragraph or heading. A leading "#" sequence, a closing "#" sequence and a setext underline are
//     covered only by their heading's range.
//   - Code (code span): the range covers the span with its backticks; the text is the content
//     after CommonMark's rules (line endings become spaces, then one space is stripped from each
//     end when both ends have one and the content is not all spaces).
//   - Math (only with `math` on): "$...$" or "$$...$$"; the range covers the dollar signs, the
//     text is the content between them as written.
//   - Html: inline raw HTML (range and text: the tag, comment, ... as written), and the content
//     of an HTML block (see below).
//   - SoftBreak: the range is the line ending alone (one byte, or two for CR LF).
//   - HardBreak: the range starts at the backslash, or at the first of the trailing spaces,
//     and ends after the line ending.
//   - Blocks: a block's range starts at its first byte (the ">" of a block quote, the marker of a
//     list item or heading, the first byte of a paragraph's content after the reference
//     definitions it may start with, the indentation of an HTML block, the first content byte of
//     an indented code block; a setext heading starts where its paragraph did) and ends at the
//     end of its last non-blank line, trailing spaces and tabs and the line ending excluded. A
//     code or HTML block also covers its content event (below), and a fenced code block its
//     closing fence. A container covers its children; a list covers its items.
//   - Code blocks and HTML blocks carry their content as one event (Text for code, Html for an
//     HTML block) whose text is CommonMark's literal: each content line, with its container
//     markers and the code block's indentation removed, followed by a LF. Its range runs from the
//     first byte of the first content line to the end of the last content line, line ending
//     excluded (trailing whitespace of that line included); container markers of the lines in
//     between fall inside it. A code block without content lines has no Text event.
//
// Nesting caps, so that hostile input can neither nest without bound nor slow the parser down:
//   - Inline: the inline tree (leaves and emphasis, strong, strikethrough, link and image, block
//     events not counted) is never deeper than `kMarkdownMaxInlineDepth` nodes; a construct that
//     would make it deeper is not recognised and its delimiters or brackets stay text.
//   - Blocks: at most `kMarkdownMaxBlockNesting` block quotes and list items are open inside one
//     another; a further ">" or list marker stays text.
//   - References: the destinations and titles that reference links copy out of their
//     definitions may add up to the length of the text, or 100,000 bytes when that is more; a
//     reference link beyond that stays text, so one long definition used many times cannot blow up
//     the output.
// Parsing time is linear in the length of the text.
//
// Input bytes that are not valid UTF-8 are passed through unchanged; for the flanking rules of
// emphasis an invalid sequence counts as U+FFFD.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/base/try.hpp"

namespace orbel::core {

// Deepest inline tree that the parser builds (a top-level node is at depth 1).
inline constexpr int kMarkdownMaxInlineDepth = 32;
// Most block quotes and list items open inside one another.
inline constexpr int kMarkdownMaxBlockNesting = 32;

struct MarkdownEventOptions {
  bool strikethrough = true;  // "~~s~~"
  bool math = false;          // "$x$" and "$$x$$"
  // Reads the text as the inline content of one block instead of a whole document: no block
  // quote, list, heading, thematic break, code block or setext underline is recognised (their
  // markers stay text), every line is a line of one paragraph (its leading spaces and tabs, and
  // the trailing ones of the last line, are covered by no event, as in a paragraph), and a blank
  // line inside is a line ending like any other. Only two things stay block-level: HTML blocks,
  // which open where a block may start (the first line, or the line after an HTML block that
  // ended), and, with `definitions`, link reference definitions at the start of the paragraph,
  // which become kDefinition events instead of vanishing.
  bool inline_only = false;
  bool definitions = true;  // inline_only: the paragraph may begin with reference definitions
};

enum class MarkdownEventKind : std::uint8_t {
  kStart,      // a container opens: see `tag`
  kEnd,        // the container opened by the matching kStart closes
  kText,       // literal text, decoded
  kCode,       // code span content
  kMath,       // inline math content
  kHtml,       // inline raw HTML, or the content of an HTML block
  kSoftBreak,  // a line ending inside a paragraph or heading
  kHardBreak,  // a line ending after a backslash or after two or more spaces
  kDefinition,  // inline_only: a link reference definition, `text` its source as written
};

enum class MarkdownTag : std::uint8_t {
  kParagraph,
  kHeading,        // `level` 1 to 6
  kBlockQuote,
  kList,           // `ordered`, `list_start`, `tight`
  kListItem,
  kCodeBlock,      // `text` holds the info string (decoded) on Start; `fenced`
  kHtmlBlock,
  kThematicBreak,  // Start is directly followed by its End
  kEmphasis,
  kStrong,
  kStrikethrough,
  kLink,           // `text` holds the destination and `title` the title on Start
  kImage,          // as kLink; the children are the alternative text
};

struct MarkdownEvent {
  MarkdownEventKind kind = MarkdownEventKind::kText;
  MarkdownTag tag = MarkdownTag::kParagraph;  // kStart and kEnd only
  std::size_t start = 0;                      // byte range [start, end) of the text
  std::size_t end = 0;
  // kText, kCode, kMath, kHtml: the content. kStart of kLink and kImage: the destination as
  // CommonMark defines its value (escapes and entities resolved, "<...>" removed; an email
  // autolink gets "mailto:" in front, as its HTML href does). kStart of kCodeBlock: the info
  // string (escapes and entities resolved, trimmed; empty for an indented block). Else empty.
  std::string text;
  // kStart of kLink and kImage: the title, escapes and entities resolved and quotes removed;
  // empty when there is none. Else empty.
  std::string title;
  // Block details, set on both kStart and kEnd of their container.
  std::uint8_t level = 0;        // kHeading
  bool ordered = false;          // kList
  bool tight = false;            // kList: no blank line between items or their blocks
  bool fenced = false;           // kCodeBlock
  std::uint32_t list_start = 0;  // kList when ordered: the first item's number
};

struct MarkdownEventError {
  enum class Kind : std::uint8_t {
    kNulByte,  // the text holds a byte 0
  };
  Kind kind = Kind::kNulByte;
  std::size_t offset = 0;  // where the first offending byte is

  // "Markdown contains a NUL byte".
  std::string message() const;
};

// The link reference definitions of one whole text, gathered before its pieces are parsed one
// by one with `inline_only`, so that a reference link in any piece resolves against every
// definition of the text, the first definition of a label winning, as in one CommonMark
// document. It also holds the budget of destination and title bytes that reference links may
// copy (the text's length or 100,000 bytes, whichever is more), shared by all the pieces.
class MarkdownReferenceDefinitions {
 public:
  explicit MarkdownReferenceDefinitions(std::size_t text_size);
  ~MarkdownReferenceDefinitions();
  MarkdownReferenceDefinitions(const MarkdownReferenceDefinitions&) = delete;
  MarkdownReferenceDefinitions& operator=(const MarkdownReferenceDefinitions&) = delete;

  // Adds the definitions that `piece`, read with `inline_only`, begins with.
  void collect(std::string_view piece);
  std::size_t size() const;

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Parses `text` as described above. Fails only when the text holds a NUL byte; every other input
// gives a stream, whatever it holds (what is not recognised stays text). The result is a pure
// function of the arguments; safe to call from any number of threads at once.
std::expected<std::vector<MarkdownEvent>, MarkdownEventError> parse_markdown_event_stream(
    std::string_view text, const MarkdownEventOptions& options = {});
// The same with the definitions of the whole text that `text` is a piece of (read with
// `inline_only`); definitions found in `text` are added to them.
std::expected<std::vector<MarkdownEvent>, MarkdownEventError> parse_markdown_event_stream(
    std::string_view text, const MarkdownEventOptions& options,
    MarkdownReferenceDefinitions* references);
// The same into `out` (cleared first), so that a caller parsing many pieces reuses its storage.
std::expected<void, MarkdownEventError> parse_markdown_events_into(
    std::string_view text, const MarkdownEventOptions& options,
    MarkdownReferenceDefinitions* references, std::vector<MarkdownEvent>& out);

}  // namespace orbel::core
