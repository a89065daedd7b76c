#pragma once
// Markdown into blocks and back.
//
// Two parsers share the import. The block structure is recognised line by line by our own
// rules (`parse_block_lines`): every construct but paragraphs, tables and fenced code is one
// line, and blocks do not nest (list nesting is the `indent` property). Only the inline Markdown
// of a block's text and of each table cell goes to the CommonMark parser, through
// `scan_markdown_events`, which turns its event stream into `InlineNode` trees whose source
// ranges count bytes of the text handed in.
//
// Every parsed block is made by `new_block` (validated, hashed, fresh id, version 1) and keeps
// where it came from:
//   originalMarkdown  the input lines it was made from, line endings included, with the blank
//                     lines after it (a code block takes none; blank lines before the first
//                     block and after a code block belong to no block)
//   markdownSource    the text its body was parsed from:
//     paragraph, heading, list item, to-do, quote  the inline Markdown (line texts joined by LF)
//     codeBlock                                    the code text
//     table    unquoted: originalMarkdown without its trailing White_Space (inner line endings,
//              CR LF included, stay); quoted: the header, delimiter and row texts with their
//              quote markers removed, joined by LF
//     thematicBreak                                the line's text, untrimmed
// Properties written by the parser: `indent` (1..6, list items and to-dos, absent at level 0),
// `checked` (to-dos), `ordinal` (ordered items), `language` (code blocks, always present) and
// `quoted` (true, on a table written inside a quote). The parser never makes `image` or
// `fileReference` blocks.
//
// Lines. The text is cut after every LF; each line keeps its LF, a last piece without one is a
// line too, and an empty text has no lines. The *text* of a line is the line without one final
// LF and then without one final CR. A line is *blank* when its text is empty after trimming
// Unicode White_Space (so a line of U+00A0 or U+3000 is blank). A *fence line* is one whose
// text begins with three backticks at its first byte.
//
// Link and image destinations and titles are CommonMark's values of them, not their source
// text: backslash escapes and entity references resolved, "<...>" and quotes removed; an email
// autolink <a@b.c> has the destination "mailto:a@b.c". The renderer writes them back as they
// stand, so a destination holding a space or ")" does not read back as the same link.
//
// Text must be valid UTF-8 (the JSON the blocks are stored as holds UTF-8 only). Every function
// here is a pure function of its arguments, safe to call from any number of threads at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/document/block_body.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/document/inline_node.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::core {

class MarkdownReferenceDefinitions;  // markdown_events.hpp

// The switches handed from `parse_markdown_blocks` down to every parsing step. Every caller in
// the system uses the defaults; `math` would read "$x$" as inline math.
struct MarkdownOptions {
  bool strikethrough = true;  // "~~s~~" is strikethrough
  bool tables = true;         // the block parser recognises tables
  bool math = false;          // "$x$" is inline math
};

// ---------------------------------------------------------------------------------------------
// Inline Markdown

// Parses `text` as the inline content of one block with the CommonMark parser (strikethrough and
// math as switched, no other extension) and returns its top-level inline nodes. The block
// structure is ours (the line rules below), so no block marker inside the text is read: a list
// marker, a ">", a "#", a setext underline or an indented line stays text, and no character of
// the text is lost from the nodes but the whitespace a paragraph drops (leading spaces and tabs
// of each line, trailing ones of the last line, those before a line ending). Two block-level
// constructs remain: an HTML block where a block may start (the first line, or the line after an
// HTML block that ended), and link reference definitions at the start of the text; both become
// `rawExtension` leaves holding their source, a definition followed by a `softBreak` for its
// line ending when more follows, so that the text renders back as it was. Reference links
// resolve against the definitions of the text itself and, when given, of the whole text it is a
// piece of (`references`); `definitions` false reads a leading definition as text (headings,
// table cells). Hard and soft line breaks both become `softBreak`. Adjacent text is not merged. Containers (strong, emphasis, strikethrough, link, image) cover their
// whole construct; a tree is never more than `kMarkdownMaxInlineDepth` nodes deep (deeper
// delimiters stay text), so its stored JSON always reads back.
// Fails only for a text holding U+0000: `InvalidBlock` "Markdown contains a NUL byte".
std::expected<std::vector<InlineNode>, DomainError> scan_markdown_events(
    std::string_view text, const MarkdownOptions& options = {});
std::expected<std::vector<InlineNode>, DomainError> scan_markdown_events(
    std::string_view text, const MarkdownOptions& options,
    MarkdownReferenceDefinitions* references, bool definitions);
// Whether a block of `kind` may begin with link reference definitions (paragraphs, list items,
// to-dos and quotes; not headings).
bool kind_may_hold_definitions(BlockKind kind);

// A container still open while the event stream is walked: its node (kind and payload), where
// its range starts, and the children collected so far.
struct OpenInlineContainer {
  InlineNodeKind node;
  std::uint64_t start = 0;
  std::vector<InlineNode> children;
};

// Appends the childless node `leaf` to the innermost open container (the back of `open`), or to
// `roots` when none is open.
void push_inline_leaf(std::vector<OpenInlineContainer>& open, std::vector<InlineNode>& roots,
                      InlineNode leaf);

// The content of an inline block of `kind` made from `text`: `content` is the plain text of the
// nodes (`inline_plain_text`), `markdownSource` the text exactly as given, `body` an
// `inlineContent` body with the nodes (empty for an empty text), no properties and no
// originalMarkdown (the caller sets them). Not validated; `new_block` does that. Fails only as
// `scan_markdown_events` does.
std::expected<BlockContent, DomainError> inline_markdown_content(
    BlockKind kind, std::string_view text, const MarkdownOptions& options = {});
// The same, resolving reference links against the definitions of the whole text as well.
std::expected<BlockContent, DomainError> inline_markdown_content(
    BlockKind kind, std::string_view text, const MarkdownOptions& options,
    MarkdownReferenceDefinitions* references);

// As `inline_markdown_content` with the fixed options, then validated
// (`validate_block_content`): the NUL refusal or the first failed check.
std::expected<BlockContent, DomainError> inline_markdown_block_content(BlockKind kind,
                                                                       std::string_view text);
// The same function under the name the task and agent code uses.
inline std::expected<BlockContent, DomainError> content_from_markdown_source(
    BlockKind kind, std::string_view text) {
  return inline_markdown_block_content(kind, text);
}

// ---------------------------------------------------------------------------------------------
// Markdown into blocks

// The blocks of a whole Markdown text, in source order, with the fixed options. Never an empty
// list: a text without a non-blank line gives one paragraph with empty content and no
// originalMarkdown, markdownSource or body. Markdown syntax never fails; the first failure of
// an inline parse (a NUL outside fenced code: "Markdown contains a NUL byte") or of `new_block`
// (the size limits) ends the parse and is returned alone, without any block.
std::expected<std::vector<Block>, DomainError> parse_markdown_blocks(std::string_view text);

// `parse_markdown_blocks` with the given options. At each line, the first rule that applies:
//  1. a blank line is skipped;
//  2. a fence line opens a fenced code block, which runs to the next fence line (its closing
//     fence; what follows its backticks is ignored) or to the end of the text; the language is
//     the rest of the opening line, trimmed and whole; the code text is the lines in between as
//     they stand, without one final LF;
//  3. with tables on, this line and the next may form a table (`split_table_cells` gives both
//     the same number of cells and every cell of the second is a delimiter: "---" with optional
//     ":" at either end fixing the alignment); body rows follow while a line is not blank,
//     holds a "|" and gives as many cells; a header line beginning with ">" makes a quoted table
//     whose every line must carry the quote marker ("> " or ">"), and an unquoted table ends at a
//     line beginning with ">";
//  4. a thematic break line (`is_thematic_break_line`);
//  5. a one-line block (`classify_block_line`);
//  6. otherwise a paragraph: this line and every following one that is not blank, not a fence
//     line, not a thematic break and not a one-line block. Table lines directly under a
//     paragraph line are taken into the paragraph.
// A fence line is tested before tables, so code whose first line is "---" stays code.
std::expected<std::vector<Block>, DomainError> parse_block_lines(std::string_view text,
                                                                 const MarkdownOptions& options);

// What `classify_block_line` finds in a line that forms a block of its own.
struct ClassifiedLine {
  std::string_view text;  // the block's inline Markdown: the line's text after its marker
  BlockKind kind = BlockKind::Paragraph;
  JsonObject properties;
};

// Classifies the text of one line (no line ending), checking in this order:
//   "# " .. "###### " at column 0 (longest first): heading1..heading6, the text after the space;
//   then, with s leading U+0020 spaces (tabs do not count) and level = min(s / 2, 6), on the rest:
//   "- [ ] ", "- [x] ", "- [X] ": todo with `checked`;
//   ">" alone or "> " at column 0: quote;
//   "- ", "* ", "+ ": unorderedListItem;
//   digits, then the first ". " of the rest: orderedListItem with `ordinal` (the digits as a
//   u64, leading zeros allowed, 1 when they do not fit).
// List kinds get `indent` = level when the level is at least 1. Nothing otherwise ("#Title",
// ">x", "1) x", "1.a"). The result's text is a view into `line_text`.
std::optional<ClassifiedLine> classify_block_line(std::string_view line_text);

// True when the trimmed text is non-empty, begins with "*", "-" or "_", holds nothing but that
// character and White_Space, and holds the character at least 3 times.
bool is_thematic_break_line(std::string_view line_text);

// The cell texts of a table line, at least one: the trimmed text loses every "|" at its start
// and every "|" at its end (even one after a backslash), is cut at each other "|" except "\|",
// which becomes a "|" in the cell, and every cell is trimmed. An empty remainder gives one
// empty cell.
std::vector<std::string> split_table_cells(std::string_view line_text);

// The lines of `text`, each a view into it with its line ending.
std::vector<std::string_view> split_markdown_lines(std::string_view text);
// The text of one line: one final LF removed, then one final CR.
std::string_view markdown_line_text(std::string_view line);

// The number of the first line at or after `from` that is not blank, or `lines.size()`.
std::size_t skip_blank_lines(std::span<const std::string_view> lines, std::size_t from);

// ---------------------------------------------------------------------------------------------
// Blocks back to Markdown

// One Markdown text of `blocks`, written from their structure (originalMarkdown is never
// used). By body: a table body as a pipe table (behind "> " on every line when `quoted` is
// true); a code body as "```" language LF code LF "```" LF; otherwise the block's line is the
// kind's prefix ("#"s and a space, "- ", "3. ", "- [x] " / "- [ ] ", "> "; list kinds behind two
// spaces per `indent` level) and the inline Markdown of an inline body, or, for a block without
// one, its markdownSource (else its content); a thematic break is "---". The prefix stands once:
// a text holding line feeds continues without it. Every block is followed by at least one empty
// line. Nothing is escaped, so text that looks like Markdown reads back as Markdown.
// `ordinal` counts only as a non-negative JSON integer (else 1), `indent` likewise (else 0; more
// than 6 counts as 6), `checked` and `quoted` only as true. Cannot fail; no blocks give "".
std::string render_blocks_markdown(std::span<const Block> blocks);

// The inline Markdown of `nodes`, concatenated: text as it stands, "**"/"*"/"~~" around
// strong/emphasis/strikethrough, links and images by `write_link_markdown`, code between single
// backticks, a soft break as LF, math between "$", raw extensions as their source. Children of
// leaves are not written.
std::string render_inline_markdown(std::span<const InlineNode> nodes);
void append_inline_markdown(std::string& out, std::span<const InlineNode> nodes);

// "| " cells joined by " | " " |" LF; each cell's inline Markdown with every "|" written "\|".
std::string render_table_row(std::span<const TableCell> row);

// Appends a link node as "[" children "](" destination [ " \"" title "\"" ] ")", an image node
// as the same behind "!". Any other node appends nothing.
void write_link_markdown(std::string& out, const InlineNode& node);

}  // namespace orbel::core
