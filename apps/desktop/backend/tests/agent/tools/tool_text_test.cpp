/*
 * Checks the two steps that turn text from a tool call into stored values: normalising a short
 * text argument, and building a draft block from a kind, its markdown and its properties. Results
 * are flattened to strings so that tables of cases can compare successes and error codes alike.
 * Several rows break two rules at once, which fixes the order of the checks.
 */
#include "agent/tools/tool_text_internal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orbel::desktop::agent {
namespace {

using core::BlockKind;
using core::JsonObject;
using Code = DocumentAgentToolCallError;

// The "ok:" prefix keeps an accepted text from being mistaken for an error code.
std::string code_of(const std::expected<std::string, Code>& result) {
  return result ? "ok:" + *result : std::string(tool_call_error_code(result.error()));
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(ToolText, NormalizeTrimsThenChecksEmptinessNulAndLength) {
  const std::string ideographic_space = "\u3000";
  // Trimming comes before measuring: "  abc\n" becomes three bytes, which fit a limit of 3 but not
  // of 2. The 103-byte text with a NUL breaks two rules and reports the NUL, so that check
  // precedes the length check. Limits count bytes, not characters: 700 three-byte characters make
  // 2100 bytes. Unicode spaces such as U+3000 and U+2003 are trimmed like ASCII ones, and the
  // space inside "a b" stays.
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"  abc\n", 3, "ok:abc"},
      {"  abc\n", 2, "TOOL_ARGUMENT_LIMIT_EXCEEDED"},
      {" \t" + ideographic_space, 10, "TOOL_ARGUMENTS_INVALID"},
      {"", 10, "TOOL_ARGUMENTS_INVALID"},
      {"\u00a0a b\u2028", 3, "ok:a b"},
      {std::string("a\0b", 3) + std::string(100, 'x'), 5, "TOOL_ARGUMENTS_INVALID"},
      {repeat("查", 700), kQueryMaxBytes, "TOOL_ARGUMENT_LIMIT_EXCEEDED"},
      {"\u2003" + std::string(kQueryMaxBytes, 'q') + "\u205f", kQueryMaxBytes,
       "ok:" + std::string(kQueryMaxBytes, 'q')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(normalize_tool_text(c.text, c.limit)), c.expected) << c.text;
  }
  // The third argument replaces the code reported for text over the limit; the rows above, without
  // it, get TOOL_ARGUMENT_LIMIT_EXCEEDED.
  EXPECT_EQ(normalize_tool_text("abcd", 2, Code::ToolArgumentsInvalid).error(),
            Code::ToolArgumentsInvalid);
}

// Keeps just the outcome; what an accepted block contains is checked in PayloadContents.
std::string payload_code(BlockKind kind, std::string markdown, JsonObject properties = {}) {
  auto content = draft_block_from_operation(kind, std::move(markdown), std::move(properties));
  return content ? "ok" : std::string(tool_call_error_code(content.error()));
}

TEST(ToolText, DraftPayloadOutcomes) {
  // The NUL is appended as a char, because a "\0" literal would be read as an empty string and add
  // nothing.
  const std::string two_mib_with_nul = std::string(2 * 1'048'576, 'a') + '\0';
  // The rows fix the order NUL, then size, then kind: an oversized image reports the limit, a
  // small one the unsupported kind. The size limit is inclusive, with 1048576 bytes accepted and
  // 1048577 refused. Table markdown must yield one table and nothing after it. An indent of 6
  // passes, while 7, -1 and 2.5 do not.
  struct Case {
    const char* label;
    BlockKind kind;
    std::string markdown;
    JsonObject properties;
    const char* expected;
  } cases[] = {
      {"paragraph", BlockKind::Paragraph, "some **bold** text", {}, "ok"},
      {"empty paragraph", BlockKind::Paragraph, "", {}, "ok"},
      {"NUL before size", BlockKind::Paragraph, two_mib_with_nul, {}, "TOOL_ARGUMENTS_INVALID"},
      {"exactly one MiB", BlockKind::CodeBlock, std::string(1'048'576, 'a'), {}, "ok"},
      {"over one MiB",
       BlockKind::Paragraph,
       std::string(1'048'577, 'a'),
       {},
       "TOOL_ARGUMENT_LIMIT_EXCEEDED"},
      {"image", BlockKind::Image, "![a](b.png)", {}, "TOOL_BLOCK_KIND_UNSUPPORTED"},
      {"image over one MiB",
       BlockKind::Image,
       std::string(1'048'577, 'a'),
       {},
       "TOOL_ARGUMENT_LIMIT_EXCEEDED"},
      {"thematic break", BlockKind::ThematicBreak, "---", {}, "TOOL_BLOCK_KIND_UNSUPPORTED"},
      {"file reference", BlockKind::FileReference, "x", {}, "TOOL_BLOCK_KIND_UNSUPPORTED"},
      {"code with a number language", BlockKind::CodeBlock, "x = 1", JsonObject{{"language", 5}},
       "TOOL_ARGUMENTS_INVALID"},
      {"table", BlockKind::Table, "| a | b |\n| --- | --- |\n| 1 | 2 |\n", {}, "ok"},
      {"table then paragraph",
       BlockKind::Table,
       "| a |\n| --- |\n| 1 |\n\nmore\n",
       {},
       "TOOL_ARGUMENTS_INVALID"},
      {"table from a paragraph", BlockKind::Table, "just text", {}, "TOOL_ARGUMENTS_INVALID"},
      {"todo checked text", BlockKind::Todo, "do it", JsonObject{{"checked", "yes"}},
       "TOOL_ARGUMENTS_INVALID"},
      {"todo checked", BlockKind::Todo, "do it", JsonObject{{"checked", true}}, "ok"},
      {"indent 7", BlockKind::UnorderedListItem, "x", JsonObject{{"indent", 7}},
       "TOOL_ARGUMENTS_INVALID"},
      {"indent -1", BlockKind::UnorderedListItem, "x", JsonObject{{"indent", -1}},
       "TOOL_ARGUMENTS_INVALID"},
      {"indent 2.5", BlockKind::UnorderedListItem, "x", JsonObject{{"indent", 2.5}},
       "TOOL_ARGUMENTS_INVALID"},
      {"indent 6", BlockKind::UnorderedListItem, "x", JsonObject{{"indent", 6}}, "ok"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(payload_code(c.kind, c.markdown, c.properties), c.expected) << c.label;
  }
}

TEST(ToolText, PayloadContents) {
  auto code = draft_block_from_operation(BlockKind::CodeBlock, "```js\nx\n```", {});
  ASSERT_TRUE(code);
  // Fences are kept as plain text and not parsed: the "js" on the fence does not become the
  // language, which stays empty in the body below.
  EXPECT_EQ(code->content, "```js\nx\n```");
  EXPECT_EQ(code->markdown_source, "```js\nx\n```");
  EXPECT_EQ(std::get<core::CodeContent>(*code->body), (core::CodeContent{"```js\nx\n```", ""}));

  auto tagged = draft_block_from_operation(BlockKind::CodeBlock, "print(1)",
                                           JsonObject{{"language", "py"}, {"wrap", true}});
  ASSERT_TRUE(tagged);
  // The language comes from the properties. It is copied into the body and also stays among the
  // properties, next to the unrelated "wrap".
  EXPECT_EQ(std::get<core::CodeContent>(*tagged->body).language, "py");
  EXPECT_EQ(tagged->properties, (JsonObject{{"language", "py"}, {"wrap", true}}));

  auto paragraph = draft_block_from_operation(BlockKind::Heading2, "a *b*", JsonObject{{"x", 1}});
  ASSERT_TRUE(paragraph);
  // content is the plain text with the emphasis marks gone, while markdown_source keeps the input
  // as given.
  EXPECT_EQ(paragraph->content, "a b");
  EXPECT_EQ(paragraph->markdown_source, "a *b*");
  EXPECT_FALSE(paragraph->original_markdown);
  EXPECT_EQ(paragraph->properties, (JsonObject{{"x", 1}}));

  // The table is parsed from markdown, yet the properties given with the operation still end up on
  // the block.
  auto table = draft_block_from_operation(BlockKind::Table, "| a |\n| --- |\n| 1 |\n",
                                          JsonObject{{"k", "v"}});
  ASSERT_TRUE(table);
  EXPECT_EQ(table->kind, BlockKind::Table);
  EXPECT_FALSE(table->original_markdown);
  EXPECT_EQ(table->properties, (JsonObject{{"k", "v"}}));
}

}  // namespace
}  // namespace orbel::desktop::agent
