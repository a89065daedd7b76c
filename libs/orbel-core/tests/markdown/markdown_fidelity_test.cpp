// What the user wrote survives import and rendering: block texts are read as inline content
// only, reference links keep their destinations, literal text is escaped on rendering, code
// is fenced with runs longer than any inside, and tilde and indented fences open code.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markdown_test_support.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/markdown/markdown.hpp"

namespace orbel::core {
namespace {

using testing::block_of;
using testing::inline_body;
using testing::node;
using testing::show;
using testing::text_node;
using K = BlockKind;

struct Shape {
  BlockKind kind;
  std::string content;
  std::string properties;
  friend bool operator==(const Shape&, const Shape&) = default;
};

std::vector<Shape> shapes(const std::vector<Block>& blocks) {
  std::vector<Shape> out;
  for (const Block& b : blocks) {
    std::string properties;
    write_json_object(properties, b.properties);
    out.push_back(Shape{b.kind, b.content, properties});
  }
  return out;
}

std::string describe(const std::vector<Shape>& list) {
  std::string out;
  for (const Shape& s : list)
    out += std::string(block_kind_name(s.kind)) + " \"" + s.content + "\" " + s.properties + "\n";
  return out;
}

std::vector<Block> parse(const std::string& text) {
  auto blocks = parse_markdown_blocks(text);
  EXPECT_TRUE(blocks) << blocks.error().to_string();
  return blocks ? std::move(*blocks) : std::vector<Block>{};
}

struct FidelityCase {
  const char* name;
  std::string input;
  std::vector<Shape> blocks;  // kind, content, properties of each block read
  std::string rendered;       // the rendering of those blocks
};

// One table for the five classes: what the blocks hold, how they render, and that the
// rendering reads back as the same blocks and renders to itself.
TEST(MarkdownFidelity, FiveClasses) {
  const std::vector<FidelityCase> cases = {
      // Block markers inside a block's text stay text.
      {"ordered marker in a heading",
       "### 1. Jenkins release access",
       {{K::Heading3, "1. Jenkins release access", "{}"}},
       "### 1\\. Jenkins release access\n\n"},
      {"ordered marker and emphasis in a quote",
       "> 1. Set _x_.",
       {{K::Quote, "1. Set x.", "{}"}},
       "> 1\\. Set *x*.\n\n"},
      {"quote marker in a table cell",
       "| v |\n| --- |\n| >= 10.15 |",
       {{K::Table, "v\n>= 10.15", "{}"}},
       "| v |\n| --- |\n| >= 10.15 |\n\n"},
      {"parenthesis list marker",
       "1) Neither",
       {{K::Paragraph, "1) Neither", "{}"}},
       "1\\) Neither\n\n"},
      {"a lone hyphen", "-", {{K::Paragraph, "-", "{}"}}, "\\-\n\n"},
      {"setext underline stays a line",
       "crcmod mirror\n=====\nUnofficial build.",
       {{K::Paragraph, "crcmod mirror\n=====\nUnofficial build.", "{}"}},
       "crcmod mirror\n\\=====\nUnofficial build.\n\n"},
      {"quote markers",
       ">x\n\n> > y\n\n  > z",
       {{K::Paragraph, ">x", "{}"}, {K::Quote, "> y", "{}"}, {K::Paragraph, "> z", "{}"}},
       "\\>x\n\n> \\> y\n\n\\> z\n\n"},
      {"heading marker, indented line and tab inside a paragraph",
       "a\n # b\n     c\n\t- d",
       {{K::Paragraph, "a\n# b\nc\n- d", "{}"}},
       "a\n\\# b\nc\n\\- d\n\n"},
      // Reference links keep their destination; the definition stays in the document.
      {"reference links",
       "See [the docs][D] and [d].\n\n[d]: https://x.test/a \"T\"\n",
       {{K::Paragraph, "See the docs and d.", "{}"},
        {K::Paragraph, "[d]: https://x.test/a \"T\"", "{}"}},
       "See [the docs](https://x.test/a \"T\") and [d](https://x.test/a \"T\").\n\n"
       "[d]: https://x.test/a \"T\"\n\n"},
      {"definitions before their use, in a list item, first one wins",
       "- [a]: /one\n[a]: /two\n[b]: </x y>\n\n[a][] [b]",
       {{K::UnorderedListItem, "[a]: /one", "{}"},
        {K::Paragraph, "[a]: /two\n[b]: </x y>", "{}"},
        {K::Paragraph, "a b", "{}"}},
       "- [a]: /one\n\n[a]: /two\n[b]: </x y>\n\n[a](/one) [b](</x y>)\n\n"},
      {"a definition in a heading is text",
       "# [h]: /u\n\n[h]",
       {{K::Heading1, "[h]: /u", "{}"}, {K::Paragraph, "[h]", "{}"}},
       "# \\[h\\]: /u\n\n\\[h\\]\n\n"},
      // Literal text is escaped where it would read as Markdown or HTML.
      {"escaped emphasis and tag",
       "use \\_can\\_ and \\<kbd>",
       {{K::Paragraph, "use _can_ and <kbd>", "{}"}},
       "use \\_can\\_ and \\<kbd>\n\n"},
      {"escaped markers and entities",
       "\\# h\n\n\\- i\n\n1\\. o\n\n\\*e\\* \\[l\\](u) \\`c\\` &amp;copy; a\\\\b snake_case",
       {{K::Paragraph, "# h", "{}"},
        {K::Paragraph, "- i", "{}"},
        {K::Paragraph, "1. o", "{}"},
        {K::Paragraph, "*e* [l](u) `c` &copy; a\\b snake_case", "{}"}},
       "\\# h\n\n\\- i\n\n1\\. o\n\n\\*e\\* \\[l\\](u) \\`c\\` \\&copy; a\\b snake_case\n\n"},
      {"a line of no-break spaces",
       "a\n\n&nbsp;\n\nb",
       {{K::Paragraph, "a", "{}"}, {K::Paragraph, "\xc2\xa0", "{}"}, {K::Paragraph, "b", "{}"}},
       "a\n\n&#xA0;\n\nb\n\n"},
      {"text that reads as an autolink or a tag",
       "&lt;75pound@x.test&gt; and &lt;b>",
       {{K::Paragraph, "<75pound@x.test> and <b>", "{}"}},
       "\\<75pound@x.test> and \\<b>\n\n"},
      {"raw HTML stays raw",
       "<b>x</b> and <!-- c -->",
       {{K::Paragraph, "<b>x</b> and <!-- c -->", "{}"}},
       "<b>x</b> and <!-- c -->\n\n"},
      // Code spans and fences are written with longer runs.
      {"code span holding a backtick",
       "``a`b`` and `` `x` ``",
       {{K::Paragraph, "a`b and `x`", "{}"}},
       "``a`b`` and `` `x` ``\n\n"},
      {"fence holding a fence",
       "````md\n```js\nx\n```\n````",
       {{K::CodeBlock, "```js\nx\n```", R"({"language":"md"})"}},
       "````md\n```js\nx\n```\n````\n\n"},
      {"language holding a backtick",
       "~~~a`b\nx\n~~~",
       {{K::CodeBlock, "x", R"({"language":"a`b"})"}},
       "~~~a`b\nx\n~~~\n\n"},
      // Tilde fences and fences indented by up to three spaces open code.
      {"tilde fence",
       "~~~\n*x*\n```\n~~~\nafter",
       {{K::CodeBlock, "*x*\n```", R"({"language":""})"}, {K::Paragraph, "after", "{}"}},
       "````\n*x*\n```\n````\n\nafter\n\n"},
      {"indented fence loses its indentation in the code",
       "  ```js\n  a\n    b\nc\n   ```",
       {{K::CodeBlock, "a\n  b\nc", R"({"language":"js"})"}},
       "```js\na\n  b\nc\n```\n\n"},
      {"four spaces are no fence",
       "    ```\nx",
       {{K::Paragraph, "```\nx", "{}"}},
       "\\`\\`\\`\nx\n\n"},
      {"a closing fence needs the opening run and nothing after it",
       "````\n```\n```` x\n````\nend",
       {{K::CodeBlock, "```\n```` x", R"({"language":""})"}, {K::Paragraph, "end", "{}"}},
       "`````\n```\n```` x\n`````\n\nend\n\n"},
  };
  for (const FidelityCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Block> blocks = parse(c.input);
    EXPECT_EQ(describe(shapes(blocks)), describe(c.blocks));
    const std::string rendered = render_blocks_markdown(blocks);
    EXPECT_EQ(rendered, c.rendered);
    const std::vector<Block> back = parse(rendered);
    EXPECT_EQ(describe(shapes(back)), describe(shapes(blocks)));
    EXPECT_EQ(render_blocks_markdown(back), rendered);
  }
}

// Whitespace that a reader drops (spaces before a line ending, here before a backslash break)
// is not written, so that the first rendering is already the fixed point.
TEST(MarkdownFidelity, RenderingIsAFixedPoint) {
  for (const std::string input :
       {"`a` \\\nb", "x \n\ny", "  \xc2\xa0\n\nz", "[l](<a b> 't')\n[r]: <c d>"}) {
    SCOPED_TRACE(input);
    const std::string once = render_blocks_markdown(parse(input));
    EXPECT_EQ(render_blocks_markdown(parse(once)), once);
  }
}

TEST(MarkdownFidelity, InlineTreesKeepEveryCharacter) {
  struct Row {
    std::string text;
    std::string nodes;
  };
  const std::vector<Row> rows = {
      {"1. a", "text\"1. a\"0-4"},
      {"> q", "text\"> q\"0-3"},
      {"a\n===", "text\"a\"0-1 softBreak1-2 text\"===\"2-5"},
      {"  x  ", "text\"x\"2-3"},
      {"a\n\nb", "text\"a\"0-1 softBreak1-2 softBreak2-3 text\"b\"3-4"},
      // An HTML block where a block may start is one raw leaf, as before.
      {"<div>\n*a*\n</div>", "rawExtension\"<div>\n*a*\n</div>\n\"0-16"},
      {"<!-- c -->\n*a*", "rawExtension\"<!-- c -->\n\"0-10 emphasis11-14(text\"a\"12-13)"},
      {"[r]: /u\n[r]", "rawExtension\"[r]: /u\"0-7 softBreak7-8 link(/u|)8-11(text\"r\"9-10)"},
  };
  for (const Row& row : rows) {
    auto nodes = scan_markdown_events(row.text);
    ASSERT_TRUE(nodes) << row.text;
    EXPECT_EQ(show(*nodes), row.nodes) << row.text;
  }
  // Table cells and headings never begin with a definition.
  auto cell = scan_markdown_events("[r]: /u", {}, nullptr, false);
  ASSERT_TRUE(cell);
  EXPECT_EQ(show(*cell), "text\"[r]: /u\"0-7");
}

// A line ending in code is written as the space every reader reads it as: no line starts
// inside a span, where a "#" or a fence would begin a block.
TEST(MarkdownFidelity, CodeLineEndingsAreWrittenAsSpaces) {
  struct Row {
    std::string code;
    std::string rendered;
    std::string read;
  };
  const std::vector<Row> rows = {
      {"a\n# b", "`a # b`", "a # b"},
      {"a\r\n```", "` a ``` `", "a ```"},
      {"\nx\r", "`  x  `", " x "},
      {"\n\n", "`  `", "  "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    const std::vector<InlineNode> nodes = {node(InlineCode{row.code})};
    const std::string rendered = render_inline_markdown(nodes);
    EXPECT_EQ(rendered, row.rendered);
    auto back = scan_markdown_events(rendered);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u) << show(*back);
    EXPECT_EQ(back->front().node, InlineNodeKind(InlineCode{row.read})) << show(*back);
  }
}

TEST(MarkdownFidelity, LinksAndCodeRenderSoTheyReadBack) {
  struct Row {
    const char* name;
    InlineNode node;
    std::string rendered;
  };
  const std::vector<Row> rows = {
      {"destination with a space and parentheses",
       node(InlineLink{"a b(c", "say \"hi\""}, {text_node("l", 0, 0)}),
       "[l](<a b(c> \"say \\\"hi\\\"\")"},
      {"balanced parentheses stay plain", node(InlineLink{"/a(b)", ""}, {text_node("l", 0, 0)}),
       "[l](/a(b))"},
      {"angle brackets and backslashes", node(InlineImage{"<x>\\y", ""}, {text_node("i", 0, 0)}),
       "![i](<\\<x\\>\\\\y>)"},
      {"empty destination", node(InlineLink{"", ""}, {text_node("e", 0, 0)}), "[e]()"},
      // The shortest run the code lacks: three only when it holds runs of one and two.
      {"code with a run of two", node(InlineCode{"a``b"}), "`a``b`"},
      {"code with runs of one and three", node(InlineCode{"a`b```c"}), "``a`b```c``"},
      {"code with runs of one and two", node(InlineCode{"a`b``c````d"}), "```a`b``c````d```"},
      {"code beginning with a U+2028 and a run of two", node(InlineCode{"\u2028``x"}),
       "`\u2028``x`"},
      {"code ending in runs of two and one", node(InlineCode{"x``\u2029`"}), "``` x``\u2029` ```"},
      {"code with spaces at both ends", node(InlineCode{" x "}), "`  x  `"},
      {"code of spaces only", node(InlineCode{"  "}), "`  `"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<InlineNode> nodes = {row.node};
    const std::string rendered = render_inline_markdown(nodes);
    EXPECT_EQ(rendered, row.rendered);
    auto back = scan_markdown_events(rendered);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u) << show(*back);
    EXPECT_EQ(back->front().node, row.node.node) << show(*back);
  }
}

}  // namespace
}  // namespace orbel::core
