// Markdown into blocks: the line rules, the blocks they make, and the round trip through the
// renderer.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "markdown_test_support.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::core {
namespace {

using testing::show;

// Marks an absent text so that it stays distinct from an empty one: a lone ">" yields a quote
// whose source is "", which must not pass for a missing source.
constexpr const char* kNone = "<none>";

// What a test expects of one block. `original` and `source` are kNone for an absent text.
struct Expect {
  BlockKind kind;
  std::string content;
  // The exact JSON text of the properties, so keys must be listed in byte order, as in
  // {"checked":false,"indent":1}.
  std::string properties = "{}";
  std::string original = kNone;
  std::string source = kNone;
};

std::string or_none(const std::optional<std::string>& text) { return text ? *text : kNone; }

// Parses the input and compares the blocks one by one with what is expected. A failed ASSERT
// leaves only this helper, so a caller looping over a case table still runs its remaining cases.
void expect_blocks(const std::string& input, const std::vector<Expect>& expected) {
  SCOPED_TRACE("input: \"" + input + "\"");
  auto blocks = parse_markdown_blocks(input);
  ASSERT_TRUE(blocks) << blocks.error().to_string();
  // Must be fatal, because the loop indexes the parsed blocks by the expected count.
  ASSERT_EQ(blocks->size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE("block " + std::to_string(k));
    const Block& b = (*blocks)[k];
    // Names are compared instead of enum values so that a mismatch prints readable kinds.
    EXPECT_EQ(block_kind_name(b.kind), block_kind_name(expected[k].kind));
    EXPECT_EQ(b.content, expected[k].content);
    // Declared inside the loop because write_json_object appends; a string kept across blocks
    // would still hold the previous block's properties.
    std::string properties;
    write_json_object(properties, b.properties);
    EXPECT_EQ(properties, expected[k].properties);
    EXPECT_EQ(or_none(b.original_markdown), expected[k].original);
    EXPECT_EQ(or_none(b.markdown_source), expected[k].source);
    EXPECT_EQ(b.version, 1);
    // Recomputing the hash from the finished block catches a parser that hashes first and changes
    // a field afterwards.
    EXPECT_EQ(b.content_hash, block_hash(b));
  }
}

struct Case {
  const char* name;
  std::string input;
  std::vector<Expect> blocks;
};

using K = BlockKind;

TEST(ParseMarkdownBlocks, EmptyAndBlankTexts) {
  // Blank covers more than ASCII: C2 A0 is the no-break space and E3 80 80 the ideographic space
  // in UTF-8. Such inputs still give one block, so callers never get an empty list for them.
  for (std::string input : {"", "\n", " \t\n\n", "\xc2\xa0\xc2\xa0\n", "\xe3\x80\x80", "\r\n"}) {
    auto blocks = parse_markdown_blocks(input);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 1u) << input;
    const Block& b = blocks->front();
    EXPECT_EQ(b.kind, BlockKind::Paragraph);
    EXPECT_EQ(b.content, "");
    EXPECT_TRUE(b.properties.empty());
    // The blank text itself is not kept: with no original fragment, the input cannot be rebuilt
    // from this block.
    EXPECT_FALSE(b.original_markdown || b.markdown_source || b.body);
    EXPECT_EQ(b.version, 1);
    // A default BlockContent hashes the same as this block, so the empty paragraph is the default
    // content and the block's id plays no part in the hash.
    EXPECT_EQ(b.content_hash, block_hash(BlockContent{}));
  }
}

TEST(ParseMarkdownBlocks, OneLineBlocks) {
  // Each expected block lists kind, content, properties, original and source. The original keeps
  // the marker, the line ending and the blank lines that follow, while the source is the text
  // after the marker: "# Title\n\n" against "Title". Indentation counts two spaces per level,
  // rounded down, so 3 spaces give 1 and 13 give 6. An ordinal up to 18446744073709551615 is kept;
  // thirty nines do not fit in 64 bits and fall back to 1.
  const std::vector<Case> cases = {
      {"heading then paragraph", "# Title\n\nText\n",
       {{K::Heading1, "Title", "{}", "# Title\n\n", "Title"},
        {K::Paragraph, "Text", "{}", "Text\n", "Text"}}},
      {"blank lines before the first block", "\n \n## T",
       {{K::Heading2, "T", "{}", "## T", "T"}}},
      {"heading levels", "###### six\n####### seven\n#Title\n # indented",
       {{K::Heading6, "six", "{}", "###### six\n", "six"},
        // Inside a paragraph " # indented" is text; only the indentation goes.
        {K::Paragraph, "####### seven\n#Title\n# indented", "{}",
         "####### seven\n#Title\n # indented", "####### seven\n#Title\n # indented"}}},
      {"heading text is untrimmed", "#  **b** ",
       {{K::Heading1, "b", "{}", "#  **b** ", " **b** "}}},
      {"to-dos", "- [X] done\n- [x] a\n- [ ] b\n- [ ]",
       {{K::Todo, "done", R"({"checked":true})", "- [X] done\n", "done"},
        {K::Todo, "a", R"({"checked":true})", "- [x] a\n", "a"},
        {K::Todo, "b", R"({"checked":false})", "- [ ] b\n", "b"},
        {K::UnorderedListItem, "[ ]", "{}", "- [ ]", "[ ]"}}},
      {"indentation", "  - item\n" + std::string(13, ' ') + "- deep\n - one space\n   * three\n"
                      "  - [ ] todo\n    4. four\n\t- tab",
       {{K::UnorderedListItem, "item", R"({"indent":1})", "  - item\n", "item"},
        {K::UnorderedListItem, "deep", R"({"indent":6})", std::string(13, ' ') + "- deep\n",
         "deep"},
        {K::UnorderedListItem, "one space", "{}", " - one space\n", "one space"},
        {K::UnorderedListItem, "three", R"({"indent":1})", "   * three\n", "three"},
        {K::Todo, "todo", R"({"checked":false,"indent":1})", "  - [ ] todo\n", "todo"},
        {K::OrderedListItem, "four", R"({"indent":2,"ordinal":4})", "    4. four\n", "four"},
        // A tab is no indentation here; the line is paragraph text without its tab.
        {K::Paragraph, "- tab", "{}", "\t- tab", "\t- tab"}}},
      {"ordinals", "007. a\n" + std::string(30, '9') + ". b\n2024. Year\n18446744073709551615. m",
       {{K::OrderedListItem, "a", R"({"ordinal":7})", "007. a\n", "a"},
        {K::OrderedListItem, "b", R"({"ordinal":1})", std::string(30, '9') + ". b\n", "b"},
        {K::OrderedListItem, "Year", R"({"ordinal":2024})", "2024. Year\n", "Year"},
        {K::OrderedListItem, "m", R"({"ordinal":18446744073709551615})",
         "18446744073709551615. m", "m"}}},
      {"not ordered items", "1.a\n\n1) a\n\nDone. Next\n\n1.5. x\n\n1.",
       {{K::Paragraph, "1.a", "{}", "1.a\n\n", "1.a"},
        {K::Paragraph, "1) a", "{}", "1) a\n\n", "1) a"},
        {K::Paragraph, "Done. Next", "{}", "Done. Next\n\n", "Done. Next"},
        {K::Paragraph, "1.5. x", "{}", "1.5. x\n\n", "1.5. x"},
        {K::Paragraph, "1.", "{}", "1.", "1."}}},
      {"quotes", "> one\n> two\n>\n> > x",
       {{K::Quote, "one", "{}", "> one\n", "one"},
        {K::Quote, "two", "{}", "> two\n", "two"},
        {K::Quote, "", "{}", ">\n", ""},
        {K::Quote, "> x", "{}", "> > x", "> x"}}},
      {"quote markers off column 0 or without a space are text", ">x\n\n > y",
       {{K::Paragraph, ">x", "{}", ">x\n\n", ">x"}, {K::Paragraph, "> y", "{}", " > y", " > y"}}},
      {"thematic breaks", "***\n\n - - -\n___\n",
       {{K::ThematicBreak, "", "{}", "***\n\n", "***"},
        {K::ThematicBreak, "", "{}", " - - -\n", " - - -"},
        {K::ThematicBreak, "", "{}", "___\n", "___"}}},
      {"image alone on a line", "![alt](x.png)",
       {{K::Paragraph, "alt", "{}", "![alt](x.png)", "![alt](x.png)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_blocks(c.input, c.blocks);
  }
}

TEST(ParseMarkdownBlocks, Paragraphs) {
  // A paragraph's source loses just its last line ending and the blank lines after it, while inner
  // spaces stay; the content is what inline parsing makes of that source. So "  a  \nb\n\n\n" has
  // the source "  a  \nb" and the content "a\nb". Once a paragraph has begun, a header and
  // delimiter pair no longer opens a table, but list items, fences and thematic breaks do end it.
  const std::vector<Case> cases = {
      {"lines joined by LF, nothing trimmed", "  a  \nb\n\n\nc",
       {{K::Paragraph, "a\nb", "{}", "  a  \nb\n\n\n", "  a  \nb"},
        {K::Paragraph, "c", "{}", "c", "c"}}},
      {"ended by a list item", "para\n- item",
       {{K::Paragraph, "para", "{}", "para\n", "para"},
        {K::UnorderedListItem, "item", "{}", "- item", "item"}}},
      {"ended by a fence line", "para\n```\ncode\n```",
       {{K::Paragraph, "para", "{}", "para\n", "para"},
        {K::CodeBlock, "code", R"({"language":""})", "```\ncode\n```", "code"}}},
      {"ended by a thematic break", "para\nmore\n***",
       {{K::Paragraph, "para\nmore", "{}", "para\nmore\n", "para\nmore"},
        {K::ThematicBreak, "", "{}", "***", "***"}}},
      {"takes table lines under it", "para\na | b\n--- | ---\n1 | 2",
       {{K::Paragraph, "para\na | b\n--- | ---\n1 | 2", "{}", "para\na | b\n--- | ---\n1 | 2",
         "para\na | b\n--- | ---\n1 | 2"}}},
      {"setext equals signs", "Title\n===",
       {{K::Paragraph, "Title\n===", "{}", "Title\n===", "Title\n==="}}},
      {"hard break becomes soft", "line  \nnext",
       {{K::Paragraph, "line\nnext", "{}", "line  \nnext", "line  \nnext"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_blocks(c.input, c.blocks);
  }
}

TEST(ParseMarkdownBlocks, FencedCode) {
  // Code is the lines between the fences with the final LF removed. Only that LF goes, which is
  // why a CR LF file leaves "x\r". The strings holding a NUL are built with explicit lengths, 11
  // and 3 bytes, because construction from a plain literal would stop at the NUL.
  const std::vector<Case> cases = {
      {"info string kept whole", "```js title\nx\n```",
       {{K::CodeBlock, "x", R"({"language":"js title"})", "```js title\nx\n```", "x"}}},
      {"info string trimmed", "```\xc2\xa0 py \t\nx\n```",
       {{K::CodeBlock, "x", R"({"language":"py"})", "```\xc2\xa0 py \t\nx\n```", "x"}}},
      {"empty code", "```\n```\n",
       {{K::CodeBlock, "", R"({"language":""})", "```\n```\n", ""}}},
      {"unclosed fence takes the rest", "```\na\n\n# b\n",
       {{K::CodeBlock, "a\n\n# b", R"({"language":""})", "```\na\n\n# b\n", "a\n\n# b"}}},
      {"closing fence with trailing spaces, blank lines after belong to nothing",
       "```\n  a\n```  \n\n\nnext",
       {{K::CodeBlock, "  a", R"({"language":""})", "```\n  a\n```  \n", "  a"},
        {K::Paragraph, "next", "{}", "next", "next"}}},
      {"a fence line with text after it does not close", "```\na\n```js\n```",
       {{K::CodeBlock, "a\n```js", R"({"language":""})", "```\na\n```js\n```", "a\n```js"}}},
      {"CR LF: one CR stays", "```\r\nx\r\n```\r\n",
       {{K::CodeBlock, "x\r", R"({"language":""})", "```\r\nx\r\n```\r\n", "x\r"}}},
      {"indented fence opens code", " ```\n x",
       {{K::CodeBlock, "x", R"({"language":""})", " ```\n x", "x"}}},
      // A fence line directly followed by "---" stays code; it is not a one-column table.
      {"code starting with three hyphens", "```yaml\n---\nkey: v\n```\nafter\n",
       {{K::CodeBlock, "---\nkey: v", R"({"language":"yaml"})", "```yaml\n---\nkey: v\n```\n",
         "---\nkey: v"},
        {K::Paragraph, "after", "{}", "after\n", "after"}}},
      {"NUL inside code is kept", std::string("```\na\0b\n```", 11),
       {{K::CodeBlock, std::string("a\0b", 3), R"({"language":""})",
         std::string("```\na\0b\n```", 11), std::string("a\0b", 3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_blocks(c.input, c.blocks);
  }
  auto blocks = parse_markdown_blocks("```sh\necho\n```");
  ASSERT_TRUE(blocks);
  // The cases above look at the content and properties; this one checks that the typed body
  // carries the same code and language.
  EXPECT_EQ(blocks->front().body, BlockBody(CodeContent{"echo", "sh"}));
}

TEST(ParseMarkdownBlocks, Tables) {
  // A table needs a header line and a delimiter line with equal cell counts, both quoted or both
  // unquoted. The content joins cells with tabs and rows with line feeds and leaves out the
  // delimiter row: "a | b" over "1 | 2" becomes "a\tb\n1\t2". Quote markers stay in the original
  // but are cut from the source, and the quoted property records them. When the pair does not
  // match, each line is read by the other rules, so "---" under "a | b" becomes a thematic break.
  const std::vector<Case> cases = {
      {"one column from any line and three hyphens", "Title\n---",
       {{K::Table, "Title", "{}", "Title\n---", "Title\n---"}}},
      {"heading line over hyphens", "# H\n---\n",
       {{K::Table, "# H", "{}", "# H\n---\n", "# H\n---"}}},
      {"two columns, body row, trailing blank line", "a | b\n--- | :---:\n1 | 2\n\nx",
       {{K::Table, "a\tb\n1\t2", "{}", "a | b\n--- | :---:\n1 | 2\n\n",
         "a | b\n--- | :---:\n1 | 2"},
        {K::Paragraph, "x", "{}", "x", "x"}}},
      {"a row with another cell count ends the table", "a | b\n--- | ---\n1 | 2 | 3\n",
       {{K::Table, "a\tb", "{}", "a | b\n--- | ---\n", "a | b\n--- | ---"},
        {K::Paragraph, "1 | 2 | 3", "{}", "1 | 2 | 3\n", "1 | 2 | 3"}}},
      {"a row without a pipe ends the table", "| a |\n| --- |\nplain\n",
       {{K::Table, "a", "{}", "| a |\n| --- |\n", "| a |\n| --- |"},
        {K::Paragraph, "plain", "{}", "plain\n", "plain"}}},
      {"a quote line ends an unquoted table", "| a |\n| --- |\n> | q |",
       {{K::Table, "a", "{}", "| a |\n| --- |\n", "| a |\n| --- |"},
        {K::Quote, "| q |", "{}", "> | q |", "| q |"}}},
      {"quoted table", "> | a |\n> | --- |\n> | 1 |",
       {{K::Table, "a\n1", R"({"quoted":true})", "> | a |\n> | --- |\n> | 1 |",
         "| a |\n| --- |\n| 1 |"}}},
      {"quoted table with bare markers, ended by an unquoted line",
       ">a|b\n>---|---\n> 1|2\n3|4\n",
       {{K::Table, "a\tb\n1\t2", R"({"quoted":true})", ">a|b\n>---|---\n> 1|2\n",
         "a|b\n---|---\n1|2"},
        {K::Paragraph, "3|4", "{}", "3|4\n", "3|4"}}},
      {"unquoted table", "| a |\n| --- |\n| 1 |",
       {{K::Table, "a\n1", "{}", "| a |\n| --- |\n| 1 |", "| a |\n| --- |\n| 1 |"}}},
      {"quoted header over an unquoted delimiter is no table", "> a\n---",
       {{K::Quote, "a", "{}", "> a\n", "a"}, {K::ThematicBreak, "", "{}", "---", "---"}}},
      {"unquoted header over a quoted delimiter is no table", "a\n> ---",
       {{K::Paragraph, "a", "{}", "a\n", "a"}, {K::Quote, "---", "{}", "> ---", "---"}}},
      {"escaped pipe in a cell", "a \\| b\n---",
       {{K::Table, "a | b", "{}", "a \\| b\n---", "a \\| b\n---"}}},
      {"too short delimiters", "a\n--\n\nb\n:-:",
       {{K::Paragraph, "a\n--", "{}", "a\n--\n\n", "a\n--"},
        {K::Paragraph, "b\n:-:", "{}", "b\n:-:", "b\n:-:"}}},
      {"header and delimiter cell counts differ", "a | b\n---",
       {{K::Paragraph, "a | b", "{}", "a | b\n", "a | b"},
        {K::ThematicBreak, "", "{}", "---", "---"}}},
      {"CR LF stays inside the source", "| x |\r\n| --- |\r\n| 1 |\r\n\r\n",
       {{K::Table, "x\n1", "{}", "| x |\r\n| --- |\r\n| 1 |\r\n\r\n",
         "| x |\r\n| --- |\r\n| 1 |"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_blocks(c.input, c.blocks);
  }
}

TEST(ParseMarkdownBlocks, TableBodiesAndCellRanges) {
  // The second body cell looks like a delimiter at its start, and the third holds an escaped pipe
  // inside code. Neither may disturb the split into three columns.
  auto blocks = parse_markdown_blocks(
      "| a \\| b | *e* | r |\n| --- | :--- | ---: |\n| 1 | :---: center | `x\\|y` |\n");
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  const auto& table = std::get<TableContent>(*blocks->front().body);
  EXPECT_EQ(table.alignments,
            (std::vector<TableAlignment>{TableAlignment::None, TableAlignment::Left,
                                         TableAlignment::Right}));
  ASSERT_EQ(table.rows.size(), 2u);
  // Rows are flattened in reading order, so two rows of three cells give six strings.
  std::vector<std::string> cells;
  for (const auto& row : table.rows)
    for (const TableCell& cell : row) cells.push_back(show(cell.inlines));
  // Ranges count bytes of each cell's own text after the split ("a | b", not "a \| b").
  EXPECT_EQ(cells, (std::vector<std::string>{"text\"a | b\"0-5", "emphasis0-3(text\"e\"1-2)",
                                             "text\"r\"0-1", "text\"1\"0-1",
                                             "text\":---: center\"0-12", "inlineCode\"x|y\"0-5"}));
  EXPECT_EQ(blocks->front().content, "a | b\te\tr\n1\t:---: center\tx|y");

  // Colons at the ends set the alignment, and repeated colons count as one: "::-----::" is centred
  // like ":---:". Spaces around the colons are ignored. The header "h" has one cell, matching each
  // one-cell delimiter.
  for (const auto& [delimiter, alignment] :
       std::vector<std::pair<std::string, TableAlignment>>{{"---", TableAlignment::None},
                                                           {":---", TableAlignment::Left},
                                                           {"---:", TableAlignment::Right},
                                                           {":---:", TableAlignment::Center},
                                                           {"::-----::", TableAlignment::Center},
                                                           {" : --- : ", TableAlignment::Center}}) {
    auto one = parse_markdown_blocks("h\n" + delimiter);
    ASSERT_TRUE(one);
    // Fatal on purpose: the std::get below would throw if the body were not a table.
    ASSERT_EQ(one->front().kind, BlockKind::Table) << delimiter;
    EXPECT_EQ(std::get<TableContent>(*one->front().body).alignments.front(), alignment)
        << delimiter;
  }
}

TEST(ParseMarkdownBlocks, HeadingRanges) {
  auto blocks = parse_markdown_blocks("# **b**");
  ASSERT_TRUE(blocks);
  const Block& heading = blocks->front();
  EXPECT_EQ(heading.kind, BlockKind::Heading1);
  EXPECT_EQ(heading.markdown_source, "**b**");
  // Ranges count from the start of markdown_source, not of the line. With "# " removed, the strong
  // node covers all five bytes of "**b**" and its text sits at 2-3; counted from the line they
  // would be 2-7 and 4-5.
  EXPECT_EQ(show(std::get<InlineContent>(*heading.body).inlines), "strong0-5(text\"b\"2-3)");

  auto image = parse_markdown_blocks("![alt](x.png)");
  ASSERT_TRUE(image);
  // The outer range covers the whole image markup, 13 bytes, while the alt text keeps its own
  // place inside it at 2-5.
  EXPECT_EQ(show(std::get<InlineContent>(*image->front().body).inlines),
            "image(x.png|)0-13(text\"alt\"2-5)");
}

TEST(ParseMarkdownBlocks, FailuresEndTheParseWithoutBlocks) {
  struct Failure {
    const char* name;
    std::string input;
    std::string message;
  };
  // The explicit length is needed because std::string("\0") would be empty and the NUL cases would
  // then parse without error.
  const std::string nul("\0", 1);
  // The sizes are chosen so that one limit is hit at a time. The fence line takes 4 bytes, so the
  // code case totals exactly kMaxOriginalMarkdownBytes and fails on its content alone. In the last
  // case the content is just "a", but the blank lines join its fragment and push it 2 bytes over.
  // The first case has a good paragraph before the bad one, and that paragraph is not returned.
  const std::vector<Failure> failures = {
      {"NUL in a paragraph", "ok\n\nbad " + nul, "Markdown contains a NUL byte"},
      {"NUL in a heading", "# " + nul, "Markdown contains a NUL byte"},
      {"NUL in a table cell", "a\n---\n| x" + nul + " |", "Markdown contains a NUL byte"},
      {"NUL in a header cell", nul + "|a\n---|---", "Markdown contains a NUL byte"},
      {"content over one MiB", std::string(kMaxBlockContentBytes + 1, 'a'),
       "content exceeds the one MiB block limit"},
      {"code over one MiB", "```\n" + std::string(kMaxOriginalMarkdownBytes - 4, 'a'),
       "content exceeds the one MiB block limit"},
      {"original fragment over two MiB with small content",
       "a\n" + std::string(kMaxOriginalMarkdownBytes, '\n'),
       "original Markdown fragment is too large"},
  };
  for (const Failure& f : failures) {
    auto blocks = parse_markdown_blocks(f.input);
    ASSERT_FALSE(blocks) << f.name;
    EXPECT_EQ(blocks.error(), DomainError::invalid_block(f.message)) << f.name;
  }
}

// The concatenation of the blocks' fragments gives the input back, except the blank lines
// before the first block and after code blocks.
TEST(ParseMarkdownBlocks, FragmentsConcatenateToTheInput) {
  // The inputs start with text and have no blank lines after a closing fence, since those are the
  // places where input belongs to no block. They mix CR LF, lone CR, whitespace-only lines and a
  // missing final line feed.
  const std::vector<std::string> inputs = {
      "# T\r\n\r\npara one\r\nline two\r\n\r\n- a\r\n| x | y |\r\n| --- | --- |\r\n| 1 | 2 |"
      "\r\n\r\n---\r\n> q\r\n```\r\nc\r\n```",
      "a\rb\n\n  \t\nc\n- [ ] d\n\n3. e\n> | t |\n> | --- |\n\n***\nend",
      "no final line feed",
  };
  for (const std::string& input : inputs) {
    auto blocks = parse_markdown_blocks(input);
    ASSERT_TRUE(blocks);
    std::string joined;
    for (const Block& b : *blocks) joined += b.original_markdown.value_or("");
    EXPECT_EQ(joined, input);
  }
}

TEST(ParseMarkdownBlocks, LineEndingsPerBlockKind) {
  // Paragraph sources have CR LF turned into LF, while their originals keep it. Table sources keep
  // the inner CR LF and lose only the final line ending, so "- a\r\n---\r\n" has the source "-
  // a\r\n---".
  expect_blocks(
      "# T\r\n\r\npara one\r\nline two\r\n- a\r\n---\r\n> q\r\n",
      {{K::Heading1, "T", "{}", "# T\r\n\r\n", "T"},
       {K::Paragraph, "para one\nline two", "{}", "para one\r\nline two\r\n",
        "para one\nline two"},
       // "- a" over "---" is a one-column table, as any line over three hyphens.
       {K::Table, "- a", "{}", "- a\r\n---\r\n", "- a\r\n---"},
       {K::Quote, "q", "{}", "> q\r\n", "q"}});
  // A lone CR does not end a line for the block parser; the inline parser reads it as one.
  expect_blocks("a\rb\r", {{K::Paragraph, "a\nb", "{}", "a\rb\r", "a\rb"}});
}

// 126 asterisks on each side of a word: the inline parser caps the nesting, so the block's
// stored JSON reads back.
TEST(ParseMarkdownBlocks, DeepNestingStaysReadable) {
  // Three places where nesting can grow: emphasis in a paragraph, brackets in a list item and
  // emphasis in a table cell. The cell matters separately because its inlines sit deeper in the
  // stored JSON, below rows and cells.
  for (const std::string& input :
       {std::string(126, '*') + "word" + std::string(126, '*'),
        "- " + std::string(200, '[') + "x" + std::string(200, ']') + "(u)",
        "| " + std::string(126, '_') + "w" + std::string(126, '_') + " |\n| --- |"}) {
    auto blocks = parse_markdown_blocks(input);
    ASSERT_TRUE(blocks);
    for (const Block& block : *blocks) {
      const std::string json = to_json_string(block);
      auto read = read_json<Block>(json);
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(*read, block);
      // Byte equality asks for more than the value comparison above: reading and writing again
      // must reproduce the stored text itself.
      EXPECT_EQ(to_json_string(*read), json);
    }
  }
}

// Hashes depend on content alone, so parsing a text twice gives equal hashes and equal block
// contents under fresh ids. Mixing the id into the hash would break this.
TEST(ParseMarkdownBlocks, SameTextSameHashesNewIds) {
  const std::string text = "# a\n\nb *c*\n\n| x |\n| --- |\n";
  auto first = parse_markdown_blocks(text);
  auto second = parse_markdown_blocks(text);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->size(), second->size());
  for (std::size_t k = 0; k < first->size(); ++k) {
    EXPECT_EQ((*first)[k].content_hash, (*second)[k].content_hash);
    EXPECT_NE((*first)[k].id, (*second)[k].id);
    EXPECT_EQ(block_content_of((*first)[k]), block_content_of((*second)[k]));
  }
}

// Texts made of Markdown's significant pieces, in a fixed pseudo-random order: every parse
// that succeeds gives valid, correctly hashed blocks whose stored JSON reads back byte for
// byte, whose fragments stand in the input in order with only blank lines between them, and
// whose inline ranges lie inside the text they were parsed from.
TEST(ParseMarkdownBlocks, GeneratedTextsKeepTheInvariants) {
  // The pieces include no NUL, and the longest is 8 bytes, so 40 of them reach at most 320 bytes.
  // Neither the NUL rule nor the size limits can therefore reject an input, and a failed parse is
  // an error here.
  static const char* const kPieces[] = {
      "\n",  "\r\n", "\r",   " ",    "  ",   "\t",   "a",     "word", "# ",  "## ", "- ",
      "* ",  "+ ",   "1. ",  "007. ", "> ",  ">",    "- [ ] ", "- [x] ", "|",  "\\|", "---",
      ":---", "***",  "___",  "```",  "```js", "*",   "**",   "_",    "~~",  "`",  "[",
      "]",   "(u)",  "![",   "<b>",  "</b>", "<div>", "&amp;", "\\",  "$",  "\xc2\xa0",
      "\xe3\x80\x80", "[r]: /x\n", "[r]", "<a@b.c>", "===",
  };
  // The starting state must not be zero. The xor and shift steps below would keep zero forever,
  // and each round would then build the same input: one piece, index 0, "\n".
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  // An xorshift step that updates the captured state, so the sequence is the same in each run and
  // a failing input can be reproduced. The unsigned type makes bits shifted out at the top simply
  // disappear.
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 1500; ++round) {
    std::string input;
    const std::size_t pieces = 1 + next() % 40;
    for (std::size_t k = 0; k < pieces; ++k) input += kPieces[next() % std::size(kPieces)];
    SCOPED_TRACE("input: \"" + input + "\"");
    auto blocks = parse_markdown_blocks(input);
    ASSERT_TRUE(blocks) << blocks.error().to_string();
    ASSERT_FALSE(blocks->empty());
    // The end of the last matched fragment. Searching from here forces fragments to appear in
    // block order without overlapping.
    std::size_t at = 0;
    for (const Block& block : *blocks) {
      ASSERT_TRUE(validate_block_content(block));
      EXPECT_EQ(block.content_hash, block_hash(block));
      const std::string json = to_json_string(block);
      auto read = read_json<Block>(json);
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(to_json_string(*read), json);
      // The block made from a wholly blank input has no fragment; its text is covered by the check
      // on the remaining tail after the loop.
      if (!block.original_markdown) continue;
      const std::size_t found = input.find(*block.original_markdown, at);
      ASSERT_NE(found, std::string::npos);
      // The gap before a fragment may hold blank lines only. If the parser dropped a line of text,
      // that text would show up here.
      EXPECT_TRUE(is_blank(std::string_view(input).substr(at, found - at)));
      at = found + block.original_markdown->size();
      // Only inline bodies are checked against the block's source. Ranges in a table count within
      // each cell's own text, so that comparison would say nothing about them.
      if (block.body && std::holds_alternative<InlineContent>(*block.body)) {
        for (const InlineNode& n : std::get<InlineContent>(*block.body).inlines)
          EXPECT_LE(n.source_range.end, block.markdown_source->size());
      }
    }
    EXPECT_TRUE(is_blank(std::string_view(input).substr(at)));
    // Rendering never fails, and what it writes parses as long as no NUL is involved.
    EXPECT_TRUE(parse_markdown_blocks(render_blocks_markdown(*blocks)));
  }
}

// With tables on, these two lines would form one table. Switched off, the delimiter line is plain
// text, since the pipe keeps it from being a thematic break, and both lines join into one
// paragraph.
TEST(ParseBlockLines, TablesSwitchOff) {
  MarkdownOptions options;
  options.tables = false;
  auto blocks = parse_block_lines("a | b\n--- | ---\n", options);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ(blocks->front().kind, BlockKind::Paragraph);
}

// ---------------------------------------------------------------------------------------------
// The line helpers

TEST(ClassifyBlockLine, Table) {
  struct Row {
    std::string line;
    // Empty when the line opens no block of its own and is left to paragraph text; the text and
    // properties of such a row are not compared.
    std::optional<BlockKind> kind;
    std::string text;
    std::string properties = "{}";
  };
  // The rows sit close to the edges of each rule. A to-do needs a space after its bracket, so "- [
  // ]" is a list item with the text "[ ]". Levels stop at 6: twenty spaces would give 10 but are
  // expected as 6. The ordinal 18446744073709551616 is one past the 64-bit maximum and becomes 1.
  const std::vector<Row> rows = {
      {"# T", K::Heading1, "T"},
      {"# ", K::Heading1, ""},
      {"###### x", K::Heading6, "x"},
      {"### x y ", K::Heading3, "x y "},
      {"####### x", std::nullopt, ""},
      {"#Title", std::nullopt, ""},
      {" # x", std::nullopt, ""},
      {"#", std::nullopt, ""},
      {"- [ ] a", K::Todo, "a", R"({"checked":false})"},
      {"- [X] ", K::Todo, "", R"({"checked":true})"},
      {"- [ ]", K::UnorderedListItem, "[ ]"},
      {"- [y] a", K::UnorderedListItem, "[y] a"},
      {"    - [x] a", K::Todo, "a", R"({"checked":true,"indent":2})"},
      {">", K::Quote, ""},
      {"> q", K::Quote, "q"},
      {">  q", K::Quote, " q"},
      {">x", std::nullopt, ""},
      {" > x", std::nullopt, ""},
      {"- a", K::UnorderedListItem, "a"},
      {"* a", K::UnorderedListItem, "a"},
      {"+ a", K::UnorderedListItem, "a"},
      {"- ", K::UnorderedListItem, ""},
      {"-a", std::nullopt, ""},
      {"-", std::nullopt, ""},
      {"\t- a", std::nullopt, ""},
      {"   + a", K::UnorderedListItem, "a", R"({"indent":1})"},
      {std::string(20, ' ') + "* a", K::UnorderedListItem, "a", R"({"indent":6})"},
      {"1. a", K::OrderedListItem, "a", R"({"ordinal":1})"},
      {"0. ", K::OrderedListItem, "", R"({"ordinal":0})"},
      {"  12. x. y", K::OrderedListItem, "x. y", R"({"indent":1,"ordinal":12})"},
      {"18446744073709551616. a", K::OrderedListItem, "a", R"({"ordinal":1})"},
      {"1.", std::nullopt, ""},
      {". a", std::nullopt, ""},
      {"1) a", std::nullopt, ""},
      {"1.5. x", std::nullopt, ""},
      {"a1. x", std::nullopt, ""},
      {"plain", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    auto classified = classify_block_line(row.line);
    // Comparing presence first, fatally, lets the code below dereference row.kind: once classified
    // holds a value, the row is known to have a kind too.
    ASSERT_EQ(classified.has_value(), row.kind.has_value()) << row.line;
    if (!classified) continue;
    EXPECT_EQ(classified->kind, *row.kind) << row.line;
    EXPECT_EQ(classified->text, row.text) << row.line;
    std::string properties;
    write_json_object(properties, classified->properties);
    EXPECT_EQ(properties, row.properties) << row.line;
  }
}

TEST(IsThematicBreakLine, Table) {
  // A break needs at least three marks of one kind with nothing but whitespace between them,
  // Unicode spaces included. "*-*" has three marks but mixes them, and "-- -\xff" has three
  // hyphens but ends in a byte that is not whitespace.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"***", true},         {"---", true},      {"___", true},  {" * * * ", true},
      {"- - - -", true},     {"-\xc2\xa0-\xe3\x80\x80-", true},  {"**", false},
      {"*-*", false},        {"***a", false},    {"", false},    {"   ", false},
      {"+++", false},        {"===", false},     {"-- -\xff", false},
  };
  for (const auto& [line, expected] : rows)
    EXPECT_EQ(is_thematic_break_line(line), expected) << line;
}

TEST(SplitTableCells, Table) {
  using Cells = std::vector<std::string>;
  // Outer pipes are dropped however many there are, while an empty cell between inner pipes is
  // kept. They go before escapes are read, so the text a \| loses its pipe and leaves a lone
  // backslash. An escaped pipe loses one backslash and does not split. The literals with C2 A0 and
  // E3 80 80 are written in two parts because the letters after them are hex digits and would be
  // taken into the escape.
  const std::vector<std::pair<std::string, Cells>> rows = {
      {"| a | b |", {"a", "b"}},
      {"a|b", {"a", "b"}},
      {" | a |  | b | ", {"a", "", "b"}},
      {"", {""}},
      {"|", {""}},
      {"||", {""}},
      {"|||a|||", {"a"}},
      {"a \\| b", {"a | b"}},
      {"a \\\\| b", {"a \\| b"}},
      {"a \\|", {"a \\"}},
      {"\\", {"\\"}},
      {"\\a|b", {"\\a", "b"}},
      {"\xc2\xa0" "a\xc2\xa0|\xe3\x80\x80" "b", {"a", "b"}},
  };
  for (const auto& [line, cells] : rows) EXPECT_EQ(split_table_cells(line), cells) << line;
}

TEST(MarkdownLines, CutAfterLineFeedsAndTextsLoseOneLineEnding) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_markdown_lines(""), Lines{});
  EXPECT_EQ(split_markdown_lines("a"), Lines{"a"});
  EXPECT_EQ(split_markdown_lines("a\n"), Lines{"a\n"});
  // Only LF cuts a line, and each piece keeps its ending, so joining the pieces gives the text
  // back. The lone CR stays inside the last piece.
  EXPECT_EQ(split_markdown_lines("a\r\n\nb\rc"), (Lines{"a\r\n", "\n", "b\rc"}));
  EXPECT_EQ(markdown_line_text("a\r\n"), "a");
  // At most one LF and then one CR are removed, so the first of two CRs remains. The order matters
  // in "a\n\r" too: no LF stands at the end, the CR goes, and the LF before it stays.
  EXPECT_EQ(markdown_line_text("a\r\r\n"), "a\r");
  EXPECT_EQ(markdown_line_text("a\r"), "a");
  EXPECT_EQ(markdown_line_text("a\n\r"), "a\n");  // not a line as split_markdown_lines cuts
  EXPECT_EQ(markdown_line_text("\n"), "");

  const Lines lines = {"a\n", " \n", "\xc2\xa0\r\n", "b"};
  EXPECT_EQ(skip_blank_lines(lines, 0), 0u);
  // Starting at 1, the lines at 1 and 2 are blank and the result is 3, the index of "b". A start
  // equal to the size is allowed and comes back unchanged, so the result may be one past the last
  // line.
  EXPECT_EQ(skip_blank_lines(lines, 1), 3u);
  EXPECT_EQ(skip_blank_lines(lines, 4), 4u);
  EXPECT_EQ(skip_blank_lines(Lines{"\n"}, 0), 1u);
}

// ---------------------------------------------------------------------------------------------
// Round trip with the renderer

struct Shape {
  // What must survive rendering and parsing. Ids differ between parses, and originals and sources
  // may change with the renderer's chosen markup, so comparing whole blocks would fail on
  // differences that are allowed.
  BlockKind kind;
  std::string content;
  JsonObject properties;
  friend bool operator==(const Shape&, const Shape&) = default;
};

std::vector<Shape> shapes(const std::vector<Block>& blocks) {
  std::vector<Shape> out;
  for (const Block& b : blocks) out.push_back(Shape{b.kind, b.content, b.properties});
  return out;
}

TEST(RenderBlocksMarkdown, ParsedBlocksReadBackFromTheirRendering) {
  // Gathers the block kinds together with forms that the renderer rewrites: "_em_", a hard break,
  // unpiped table edges and the ordinal 007, which is kept as the number 7 and so loses its zeros.
  std::string input =
      "# One\n###### Six\n- item\n" + std::string(12, ' ') + "- six deep\n    3. third\n"
      "- [x] done\n  - [ ] open\n> quote with *em*\n\n"
      "| a \\| b | `c\\|d` |\n| :--- | ---: |\n| 1 | 2 |\n\n"
      "> | q | r |\n> | :---: | --- |\n> | v | w |\n\n"
      "***\n\n```js\ncode\n  more\n```\n\n```\n```\n\n"
      "Para with **strong**, _em_, ~~s~~, `code`, [link](u \"t\") and ![img](i.png).\n"
      "Second line  \nhard break.\n\n"
      "a | b\n--- | ---\n\n007. leading zeros\n";
  auto first = parse_markdown_blocks(input);
  ASSERT_TRUE(first);
  const std::string rendered = render_blocks_markdown(*first);
  auto second = parse_markdown_blocks(rendered);
  ASSERT_TRUE(second) << rendered;
  EXPECT_EQ(shapes(*second), shapes(*first)) << rendered;
  // The renderer's own form is a fixed point.
  EXPECT_EQ(render_blocks_markdown(*second), rendered);
  // Markup written with other characters comes back in the renderer's form.
  EXPECT_NE(rendered.find("*em*, ~~s~~"), std::string::npos) << rendered;
  EXPECT_NE(rendered.find("Second line\nhard break."), std::string::npos) << rendered;
}

// Text that looks like Markdown and code that holds a fence read back as they were; inline
// math is written between dollar signs and reads back as text.
TEST(RenderBlocksMarkdown, MarkdownLookalikesReadBack) {
  using testing::block_of;
  using testing::inline_body;
  using testing::text_node;
  // Written out bare, the first block would read back as a list item, and the ``` line inside the
  // second would close a three-backtick fence after "a". The renderer has to guard both.
  const std::vector<Block> blocks = {
      block_of(K::Paragraph, inline_body({text_node("- x", 0, 3)}), {}, "- x"),
      block_of(K::CodeBlock, CodeContent{"a\n```\nb", ""}, JsonObject{{"language", ""}},
               "a\n```\nb"),
  };
  for (const Block& block : blocks) {
    // Each block is rendered alone, so its neighbours cannot affect how its lines are read.
    auto back = parse_markdown_blocks(render_blocks_markdown(std::vector<Block>{block}));
    ASSERT_TRUE(back);
    EXPECT_EQ(shapes(*back), shapes({block})) << render_blocks_markdown(std::vector<Block>{block});
  }
  auto math = parse_markdown_blocks(render_blocks_markdown(std::vector<Block>{
      block_of(K::Paragraph, inline_body({testing::node(InlineMath{"x"})}), {}, "x")}));
  ASSERT_TRUE(math);
  // The content is not the original "x": the dollar signs come back as ordinary characters, so
  // inline math does not survive a round trip as math.
  EXPECT_EQ(math->front().content, "$x$");
}

}  // namespace
}  // namespace orbel::core
