// Inline Markdown into node trees, and blocks rendered back to Markdown.

#include "orbel/core/markdown/markdown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markdown_test_support.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/markdown/markdown_events.hpp"

namespace orbel::core {
namespace {

using testing::block_of;
using testing::inline_body;
using testing::node;
using testing::show;
using testing::text_node;

// Returns the tree printed by show, or the error message behind "error: ". Folding a failure into
// the string keeps the helper usable inside EXPECT_EQ: a refused input shows up as a readable
// mismatch, while an ASSERT macro could not stand in a function that returns a value.
std::string scan(std::string_view text, const MarkdownOptions& options = {}) {
  auto nodes = scan_markdown_events(text, options);
  if (!nodes) return "error: " + nodes.error().message;
  return show(*nodes);
}

// A row pairs Markdown with its tree in show's notation: node kind, value, source range, then
// children in parentheses. Ranges are byte offsets into the input with the end excluded, and links
// and images print their value as destination|title. So "[a *b*](u 't')", 14 bytes long, gives
// link(u|t)0-14.
struct ScanCase {
  std::string input;
  std::string tree;
};

// A container's range takes in its markers, while its text covers only what lies between them:
// "**b**" is strong 0-5 around text 2-3. Breaks own the bytes that cause them, so two spaces and a
// line feed after "line" become one softBreak 4-7, and a backslash break or a CRLF takes two
// bytes. Indentation before text belongs to no node.
TEST(ScanMarkdownEvents, TreesAndRanges) {
  // Ranges measure the source and not the value: "&amp; \*" spans 0-8 though its text has three
  // characters, and the div leaf spans 0-14 though its value gains a final line feed. In "a *b
  // **c***" the closing run of three is split, two bytes (8-10) ending the strong and the last
  // (10-11) ending the emphasis around it.
  const std::vector<ScanCase> cases = {
      {"", ""},
      {"plain", "text\"plain\"0-5"},
      {"~~s~~", "strikethrough0-5(text\"s\"2-3)"},
      {"~s~ ~~~t~~~", "text\"~s~ ~~~t~~~\"0-11"},  // single and triple tildes stay text
      {"$x$", "text\"$x$\"0-3"},
      {"**b**", "strong0-5(text\"b\"2-3)"},
      {"a *b **c***", "text\"a \"0-2 emphasis2-11(text\"b \"3-5 strong5-10(text\"c\"7-8))"},
      {"line  \nnext", "text\"line\"0-4 softBreak4-7 text\"next\"7-11"},
      {"a\\\nb", "text\"a\"0-1 softBreak1-3 text\"b\"3-4"},
      {"a\r\nb", "text\"a\"0-1 softBreak1-3 text\"b\"3-4"},
      {"![alt](x.png)", "image(x.png|)0-13(text\"alt\"2-5)"},
      {"[a *b*](u 't')", "link(u|t)0-14(text\"a \"1-3 emphasis3-6(text\"b\"4-5))"},
      {"<b>x</b>", "rawExtension\"<b>\"0-3 text\"x\"3-4 rawExtension\"</b>\"4-8"},
      {"`a|b`", "inlineCode\"a|b\"0-5"},
      {"&amp; \\*", "text\"& *\"0-8"},
      // Block markers inside a block's text stay text; an HTML block stays one raw leaf.
      {"1) x", "text\"1) x\"0-4"},
      {"> q", "text\"> q\"0-3"},
      {"# h", "text\"# h\"0-3"},
      {"    code", "text\"code\"4-8"},
      {"<div>\nx\n</div>", "rawExtension\"<div>\nx\n</div>\n\"0-14"},
      // A leading reference definition resolves and stays, as written, in a raw leaf.
      {"[a]: /u \"T\"\n[a]",
       "rawExtension\"[a]: /u \"T\"\"0-11 softBreak11-12 link(/u|T)12-15(text\"a\"13-14)"},
  };
  for (const ScanCase& c : cases) EXPECT_EQ(scan(c.input), c.tree) << c.input;
}

// Destinations and titles are CommonMark's values: escapes and entities resolved, angle
// brackets and quotes removed, and "mailto:" before an email autolink.
TEST(ScanMarkdownEvents, LinkDestinationsAndTitlesAreCommonMarkValues) {
  const std::vector<ScanCase> cases = {
      {"[a](<u v> \"t &amp; \\\"q\\\"\")", "link(u v|t & \"q\")0-26(text\"a\"1-2)"},
      {"[a](\\(x\\))", "link((x)|)0-10(text\"a\"1-2)"},
      {"[a](u%20v&#x41;)", "link(u%20vA|)0-16(text\"a\"1-2)"},
      {"<https://e.x/a>", "link(https://e.x/a|)0-15(text\"https://e.x/a\"1-14)"},
      {"<a@b.c>", "link(mailto:a@b.c|)0-7(text\"a@b.c\"1-6)"},
      {"![i](<p q.png> (T))", "image(p q.png|T)0-19(text\"i\"2-3)"},
  };
  for (const ScanCase& c : cases) EXPECT_EQ(scan(c.input), c.tree) << c.input;
}

// Each switch is tested against its default: with default options "$x$" stays text and "~~s~~" is
// a strikethrough, as the first table shows.
TEST(ScanMarkdownEvents, Switches) {
  MarkdownOptions math;
  math.math = true;
  EXPECT_EQ(scan("$x$", math), "inlineMath\"x\"0-3");
  // A fresh options object, so that math stays at its default and only strikethrough differs.
  MarkdownOptions no_strike;
  no_strike.strikethrough = false;
  EXPECT_EQ(scan("~~s~~", no_strike), "text\"~~s~~\"0-5");
}

TEST(ScanMarkdownEvents, NulIsRefusedAnywhere) {
  // The lengths are given explicitly because a std::string built from a plain literal would end at
  // the first NUL. The byte stands alone, between letters, and inside an emphasis, so neither its
  // position nor the markup around it may let it through.
  for (std::string text : {std::string("\0", 1), std::string("a\0b", 3), std::string("*a\0*", 4)}) {
    auto nodes = scan_markdown_events(text);
    ASSERT_FALSE(nodes);
    EXPECT_EQ(nodes.error(), DomainError::invalid_block("Markdown contains a NUL byte"));
    // The bare message is what scan shows after "error: "; to_string puts the error kind's own
    // prefix before it.
    EXPECT_EQ(nodes.error().to_string(), "block schema is invalid: Markdown contains a NUL byte");
  }
}

// Counts levels with leaves included: an empty list is 0, a lone text 1, and a strong holding a
// text 2. It recurses once per level, so it relies on the scanner's cap to stay shallow.
std::size_t tree_depth(const std::vector<InlineNode>& nodes) {
  std::size_t deepest = 0;
  for (const InlineNode& n : nodes) deepest = std::max(deepest, 1 + tree_depth(n.children));
  return deepest;
}

// Every range lies inside the text and inside its parent's; siblings come in order.
void expect_ranges_nested(const std::vector<InlineNode>& nodes, std::uint64_t lo,
                          std::uint64_t hi, const std::string& input) {
  // Starting from the parent's lower bound lets one comparison cover both rules: the first child
  // may not begin before its parent, and each later one may not begin before its predecessor ends.
  // Touching ranges and gaps pass, since markers such as "**" leave bytes that no child covers.
  std::uint64_t previous_end = lo;
  for (const InlineNode& n : nodes) {
    EXPECT_LE(previous_end, n.source_range.start) << input;
    EXPECT_LE(n.source_range.start, n.source_range.end) << input;
    EXPECT_LE(n.source_range.end, hi) << input;
    previous_end = n.source_range.end;
    // Children are held to this node's own range, not to the whole text, so nesting is checked at
    // each level.
    expect_ranges_nested(n.children, n.source_range.start, n.source_range.end, input);
  }
}

// Each input pushes nesting by another route: one long delimiter run (126 asterisks could pair
// into 63 strongs), unmatched link brackets, images within images, alternating delimiters, and a
// shallow mix of forms over several lines as a contrast.
TEST(ScanMarkdownEvents, DeepNestingIsCappedAndRangesStayNested) {
  const std::vector<std::string> inputs = {
      std::string(126, '*') + "word" + std::string(126, '*'),
      std::string(300, '[') + "x" + std::string(300, ']'),
      [] {
        std::string s;
        for (int k = 0; k < 100; ++k) s += "![";
        s += "x";
        for (int k = 0; k < 100; ++k) s += "](u)";
        return s;
      }(),
      [] {
        std::string s;
        for (int k = 0; k < 80; ++k) s += k % 2 ? "_" : "~~";
        s += "x";
        // Counting down closes in mirror order: the last marker opened, k = 79, is "_" and is
        // closed first, and the "~~" of k = 0 comes last. Counting up would cross the pairs
        // instead of nesting them.
        for (int k = 79; k >= 0; --k) s += k % 2 ? "_" : "~~";
        return s;
      }(),
      "**a *b* c** [l](u) `c` <i>x</i>\n> q *e*\n- [ ] t ~~s~~",
  };
  for (const std::string& input : inputs) {
    auto nodes = scan_markdown_events(input);
    // Excess nesting must not turn into an error; the scan still has to return a tree, which the
    // next checks then measure.
    ASSERT_TRUE(nodes) << input;
    EXPECT_LE(tree_depth(*nodes), static_cast<std::size_t>(kMarkdownMaxInlineDepth)) << input;
    expect_ranges_nested(*nodes, 0, input.size(), input);
    // A second limit, apart from the inline cap: the body also nests when written as JSON, so a
    // tree at the inline cap must still fit the depth allowed for a block. Raising the inline cap
    // alone could break this.
    EXPECT_LE(block_body_json_depth(InlineContent{*nodes}), kMaxBlockJsonDepth) << input;
  }
}

// The vector of open containers is a stack with the innermost at its back. With nothing open, a
// leaf goes to the roots.
TEST(PushInlineLeaf, GoesToTheInnermostOpenContainer) {
  std::vector<OpenInlineContainer> open;
  std::vector<InlineNode> roots;
  push_inline_leaf(open, roots, text_node("a", 0, 1));
  open.push_back(OpenInlineContainer{InlineStrong{}, 1, {}});
  open.push_back(OpenInlineContainer{InlineEmphasis{}, 3, {}});
  push_inline_leaf(open, roots, text_node("b", 4, 5));
  // The roots still hold only the first leaf: open containers do not appear there, and the strong,
  // being the outer one, receives nothing directly.
  EXPECT_EQ(show(roots), "text\"a\"0-1");
  EXPECT_TRUE(open[0].children.empty());
  EXPECT_EQ(show(open[1].children), "text\"b\"4-5");
}

// Content is the tree flattened to text: a break becomes one line feed without the spaces before
// it, an image gives its alt text, raw HTML stays as written, and outer padding goes. The source
// keeps all of it, so "  padded  " has the content "padded" but an unchanged markdown_source.
TEST(InlineMarkdownContent, ContentIsThePlainTextAndTheSourceIsKept) {
  struct Case {
    std::string input;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"**bold**", "bold"},
      {"line  \nnext", "line\nnext"},
      {"![alt](x.png)", "alt"},
      {"<b>x</b>", "<b>x</b>"},
      {"[a](u) `c` ~~s~~", "a c s"},
      {"  padded  ", "padded"},
  };
  for (const Case& c : cases) {
    auto content = inline_markdown_content(BlockKind::Quote, c.input);
    ASSERT_TRUE(content) << c.input;
    EXPECT_EQ(content->kind, BlockKind::Quote);
    EXPECT_EQ(content->content, c.content) << c.input;
    EXPECT_EQ(content->markdown_source, c.input);
    EXPECT_TRUE(content->properties.empty());
    EXPECT_FALSE(content->original_markdown);
    ASSERT_TRUE(content->body);
    ASSERT_TRUE(std::holds_alternative<InlineContent>(*content->body));
    // Content must agree with the body it was made from, so flattening the stored tree again has
    // to give the same string.
    EXPECT_EQ(inline_plain_text(std::get<InlineContent>(*content->body).inlines), c.content);
  }
}

TEST(InlineMarkdownBlockContent, ValidatesAndAnswersUnderBothNames) {
  auto bold = inline_markdown_block_content(BlockKind::Paragraph, "**bold**");
  ASSERT_TRUE(bold);
  EXPECT_EQ(bold->content, "bold");
  EXPECT_EQ(bold->markdown_source, "**bold**");
  EXPECT_TRUE(bold->properties.empty());
  // Compares the whole results, so the two names must agree on body, source and properties as well
  // as on the text.
  EXPECT_EQ(content_from_markdown_source(BlockKind::Paragraph, "**bold**"), bold);

  auto nul = inline_markdown_block_content(BlockKind::Paragraph, std::string("a\0", 2));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "Markdown contains a NUL byte");

  // An inline body on a kind that may not carry one, and an oversized source.
  auto kind = content_from_markdown_source(BlockKind::CodeBlock, "x");
  // "x" scans without trouble; the refusal comes from validation, because a code block may not
  // carry an inline body.
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message, "structured Block body does not match its Block kind");
  // One byte over the limit, in plain letters, so that nothing but the size can be the reason for
  // refusal.
  auto big = inline_markdown_block_content(BlockKind::Paragraph,
                                           std::string(kMaxBlockContentBytes + 1, 'a'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "content exceeds the one MiB block limit");
}

// ---------------------------------------------------------------------------------------------
// Rendering

InlineNode link(std::string destination, std::string title, std::vector<InlineNode> children) {
  return node(InlineLink{std::move(destination), std::move(title)}, std::move(children));
}
InlineNode image(std::string destination, std::string title, std::vector<InlineNode> children) {
  return node(InlineImage{std::move(destination), std::move(title)}, std::move(children));
}
// The 0-0 range is a placeholder: the expected renderings follow from node values, not from source
// positions.
InlineNode text(std::string t) { return text_node(std::move(t), 0, 0); }

// Builds cells of a single text node each. Rows are neither padded nor cut to the number of
// alignments, which lets a case hold rows of uneven width.
TableContent table_of(std::vector<TableAlignment> alignments,
                      std::vector<std::vector<std::string>> rows) {
  TableContent table{std::move(alignments), {}};
  for (auto& row : rows) {
    std::vector<TableCell> cells;
    for (auto& cell : row) cells.push_back(TableCell{{text(cell)}});
    table.rows.push_back(std::move(cells));
  }
  return table;
}

struct RenderCase {
  const char* name;
  std::vector<Block> blocks;
  std::string markdown;
};

// Blocks are joined by the empty line that ends each one, list items included. Properties count
// only with the right type: an ordinal of "3", -3 or 3.0 falls back to 1, and a checked of "true"
// leaves the box empty.
TEST(RenderBlocksMarkdown, OneCasePerForm) {
  using K = BlockKind;
  using A = TableAlignment;
  const TableContent ab12 = table_of({A::None, A::Center}, {{"a", "b"}, {"1", "2"}});
  // Each indent step writes two spaces up to six steps, so 2 gives four spaces and 1 << 62 gives
  // twelve. Without an inline body the source is written, or the content if there is no source,
  // still behind the kind's marker: "# src". In the last case the first paragraph already ends in
  // a line feed and gets one more, and the empty paragraph adds a single one, which makes three in
  // all.
  const std::vector<RenderCase> cases = {
      {"nothing", {}, ""},
      {"heading", {block_of(K::Heading2, inline_body({text("Title")}))}, "## Title\n\n"},
      {"heading6", {block_of(K::Heading6, inline_body({text("x")}))}, "###### x\n\n"},
      {"soft break",
       {block_of(K::Paragraph, inline_body({text("a"), node(InlineSoftBreak{}), text("b")}))},
       "a\nb\n\n"},
      {"ordered, indented",
       {block_of(K::OrderedListItem, inline_body({text("x")}), {{"ordinal", 3}, {"indent", 2}})},
       "    3. x\n\n"},
      {"ordinal absent", {block_of(K::OrderedListItem, inline_body({text("x")}))}, "1. x\n\n"},
      {"ordinal a string",
       {block_of(K::OrderedListItem, inline_body({text("x")}), {{"ordinal", "3"}})},
       "1. x\n\n"},
      {"ordinal negative or float",
       {block_of(K::OrderedListItem, inline_body({text("x")}), {{"ordinal", -3}}),
        block_of(K::OrderedListItem, inline_body({text("y")}), {{"ordinal", 3.0}})},
       "1. x\n\n1. y\n\n"},
      {"todo",
       {block_of(K::Todo, inline_body({text("a")}), {{"checked", true}}),
        block_of(K::Todo, inline_body({text("b")}), {{"checked", false}}),
        block_of(K::Todo, inline_body({text("c")})),
        block_of(K::Todo, inline_body({text("d")}), {{"checked", "true"}, {"indent", 1}})},
       "- [x] a\n\n- [ ] b\n\n- [ ] c\n\n  - [ ] d\n\n"},
      {"list items each followed by an empty line",
       {block_of(K::UnorderedListItem, inline_body({text("a")})),
        block_of(K::UnorderedListItem, inline_body({text("b")}), {{"indent", 6}})},
       "- a\n\n            - b\n\n"},
      {"indent on a paragraph is not written",
       {block_of(K::Paragraph, inline_body({text("p")}), {{"indent", 2}})}, "p\n\n"},
      {"indent beyond six stays at six",
       {block_of(K::UnorderedListItem, inline_body({text("a")}),
                 {{"indent", std::uint64_t{1} << 62}})},
       "            - a\n\n"},
      {"quote continues without its marker",
       {block_of(K::Quote, inline_body({text("a"), node(InlineSoftBreak{}), text("b")}))},
       "> a\nb\n\n"},
      {"thematic break ignores its text",
       {block_of(K::ThematicBreak, std::nullopt, {}, "zz", "***")}, "---\n\n"},
      {"code, fenced longer than a run inside",
       {block_of(K::CodeBlock, CodeContent{"x", ""}, {}, "x"),
        block_of(K::CodeBlock, CodeContent{"```\nin", "js"}, {}, "```\nin")},
       "```\nx\n```\n\n````js\n```\nin\n````\n\n"},
      {"a language's line endings written as spaces",
       {block_of(K::CodeBlock, CodeContent{"x", "a\nb\r"}, {}, "x")}, "```a b \nx\n```\n\n"},
      {"code body on another kind", {block_of(K::Paragraph, CodeContent{"c", "sh"})},
       "```sh\nc\n```\n\n"},
      {"table", {block_of(K::Table, ab12)}, "| a | b |\n| --- | :---: |\n| 1 | 2 |\n\n"},
      {"table without rows", {block_of(K::Table, table_of({A::None, A::None}, {}))},
       "|  |  |\n| --- | --- |\n\n"},
      {"table alignments", {block_of(K::Table, table_of({A::Left, A::Right}, {{"l", "r"}}))},
       "| l | r |\n| :--- | ---: |\n\n"},
      {"quoted table", {block_of(K::Table, ab12, {{"quoted", true}})},
       "> | a | b |\n> | --- | :---: |\n> | 1 | 2 |\n\n"},
      {"quoted only when true", {block_of(K::Table, ab12, {{"quoted", "true"}})},
       "| a | b |\n| --- | :---: |\n| 1 | 2 |\n\n"},
      {"rows are written as they stand",
       {block_of(K::Table, table_of({A::None}, {{"a", "b"}, {}}))}, "| a | b |\n| --- |\n|  |\n\n"},
      {"pipes in cells are escaped",
       {block_of(K::Table,
                 TableContent{{A::None},
                              {{TableCell{{text("a|b")}}},
                               {TableCell{{node(InlineCode{"x|y"})}}}}})},
       "| a\\|b |\n| --- |\n| `x\\|y` |\n\n"},
      {"links and images",
       {block_of(K::Paragraph,
                 inline_body({link("u", "", {text("a")}), text(" "), link("u", "t", {text("a")}),
                              text(" "), image("i.png", "", {text("alt")}), text(" "),
                              image("i", "t", {})}))},
       "[a](u) [a](u \"t\") ![alt](i.png) ![](i \"t\")\n\n"},
      {"every inline form",
       {block_of(K::Paragraph,
                 inline_body({node(InlineStrong{}, {text("s")}),
                              node(InlineEmphasis{}, {text("e")}),
                              node(InlineStrikethrough{}, {text("x")}), node(InlineCode{"c`d"}),
                              node(InlineMath{"m"}), node(InlineRawExtension{"<b>"}),
                              text("*raw*")}))},
       "**s***e*~~x~~``c`d``$m$<b>\\*raw\\*\n\n"},
      {"children of a leaf are not written",
       {block_of(K::Paragraph, inline_body({InlineNode{InlineText{"t"}, {}, {text("hidden")}}}))},
       "t\n\n"},
      {"no inline body: source, else content",
       {block_of(K::CodeBlock, std::nullopt, {}, "content", "source"),
        block_of(K::Table, std::nullopt, {}, "only content"),
        block_of(K::Heading1, BlockBody{RawContent{"raw"}}, {}, "raw", "src"),
        block_of(K::Image, BlockBody{MathContent{"m"}}, {}, "m")},
       "source\n\nonly content\n\n# src\n\nm\n\n"},
      {"a text ending in a line feed gets one more",
       {block_of(K::Paragraph, inline_body({text("a"), node(InlineSoftBreak{})})),
        block_of(K::Paragraph, inline_body({}))},
       "a\n\n\n"},
  };
  for (const RenderCase& c : cases) {
    EXPECT_EQ(render_blocks_markdown(c.blocks), c.markdown) << c.name;
  }
}

TEST(RenderInlineMarkdown, RowsAndLinksOnTheirOwn) {
  EXPECT_EQ(render_table_row(std::vector<TableCell>{TableCell{{text("a|b")}}, TableCell{}}),
            "| a\\|b |  |\n");
  // A row without cells still comes out as one empty cell, so the line remains a table row.
  EXPECT_EQ(render_table_row(std::vector<TableCell>{}), "|  |\n");
  std::string out = "x";
  write_link_markdown(out, image("u", "t", {node(InlineEmphasis{}, {text("a")})}));
  EXPECT_EQ(out, "x![*a*](u \"t\")");
  // A node that is neither link nor image appends nothing, so the output from the call before must
  // be unchanged.
  write_link_markdown(out, text("ignored"));
  EXPECT_EQ(out, "x![*a*](u \"t\")");
  // Siblings are joined with nothing between them and no line feed after, unlike the block
  // renderer, which closes each block with an empty line.
  EXPECT_EQ(render_inline_markdown(std::vector<InlineNode>{text("a"), text("b")}), "ab");
}

}  // namespace
}  // namespace orbel::core
