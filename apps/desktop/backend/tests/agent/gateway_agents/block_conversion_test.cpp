/*
 * Pins how a kind and a text supplied by a model become a structured block. One conversion takes
 * the kind and its properties as given and reports BlockConversionFailed; the other accepts a
 * missing kind, works it out from the Markdown, and reports an invalid generation with a reason.
 * Both sets of tests compare the plain content with the source text, because markers and emphasis
 * are removed in some cases and kept as literal text in others.
 */
#include "agent/gateway_agents/block_conversion_internal.hpp"

#include <gtest/gtest.h>

namespace orbel::desktop::agent {
namespace {

using core::BlockKind;
using core::JsonObject;
using Reason = InvalidGenerationReason;

// Code is not read as Markdown: the text is kept exactly, including its final newline. The
// language appears both in the properties and in the body, and the unrelated "wrap" property
// survives.
TEST(ModelBlockToBlockTest, CodeBlockKeepsTextAndTakesTheLanguageProperty) {
  const auto code = model_block_to_block(BlockKind::CodeBlock, "fn main() {}\n",
                                         JsonObject{{"language", "rust"}, {"wrap", true}});
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->kind, BlockKind::CodeBlock);
  EXPECT_EQ(code->content, "fn main() {}\n");
  EXPECT_EQ(code->markdown_source, "fn main() {}\n");
  EXPECT_FALSE(code->original_markdown.has_value());
  EXPECT_EQ(code->properties, (JsonObject{{"language", "rust"}, {"wrap", true}}));
  EXPECT_EQ(code->body, core::BlockBody(core::CodeContent{"fn main() {}\n", "rust"}));

  const auto plain = model_block_to_block(BlockKind::CodeBlock, "```\nx\n```", {});
  ASSERT_TRUE(plain.has_value());
  // Fence lines inside the text are part of the code and are not stripped. Without a language
  // property the body's language is an empty string.
  EXPECT_EQ(plain->body, core::BlockBody(core::CodeContent{"```\nx\n```", ""}));

  // A language that is not text is kept as a property and refused by validation.
  const auto numeric = model_block_to_block(BlockKind::CodeBlock, "x", JsonObject{{"language", 3}});
  ASSERT_FALSE(numeric.has_value());
  EXPECT_EQ(numeric.error().kind, GatewayAgentErrorKind::BlockConversionFailed);
  EXPECT_FALSE(numeric.error().conversion_error.empty());
}

TEST(ModelBlockToBlockTest, TableIsParsedOrFallsBackToParagraph) {
  const auto table = model_block_to_block(BlockKind::Table, "| a | b |\n|:---|---:|\n| 1 | 2 |",
                                          JsonObject{{"ignored", true}});
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->kind, BlockKind::Table);
  EXPECT_FALSE(table->original_markdown.has_value());
  // Unlike a code block, a table does not keep the properties it was given.
  EXPECT_FALSE(table->properties.contains("ignored"));
  const auto* body = std::get_if<core::TableContent>(&*table->body);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->alignments.size(), 2u);
  // The header and the "1 | 2" line make two rows; the delimiter line is not a row and yields the
  // two alignments instead.
  EXPECT_EQ(body->rows.size(), 2u);

  // The second text begins with a table but has a paragraph after it, so it does not count as one.
  // In these cases the full text is kept as a paragraph and the property is dropped.
  for (const char* text : {"Just a sentence.", "| a |\n|---|\n\nafter", ""}) {
    const auto paragraph = model_block_to_block(BlockKind::Table, text, JsonObject{{"x", 1}});
    ASSERT_TRUE(paragraph.has_value()) << text;
    EXPECT_EQ(paragraph->kind, BlockKind::Paragraph) << text;
    EXPECT_TRUE(paragraph->properties.empty()) << text;
    EXPECT_EQ(paragraph->markdown_source, text) << text;
  }
}

TEST(ModelBlockToBlockTest, InlineKindsReadMarkdownWithTheGivenProperties) {
  const auto heading =
      model_block_to_block(BlockKind::Heading2, "A **bold** title", JsonObject{{"anchor", "t"}});
  ASSERT_TRUE(heading.has_value());
  EXPECT_EQ(heading->kind, BlockKind::Heading2);
  // `content` is the text without emphasis marks, while `markdown_source` keeps them.
  EXPECT_EQ(heading->content, "A bold title");
  EXPECT_EQ(heading->markdown_source, "A **bold** title");
  EXPECT_EQ(heading->properties, (JsonObject{{"anchor", "t"}}));

  // As with the numeric language above, a property value of the wrong type refuses the block and
  // is not ignored or converted.
  const auto todo = model_block_to_block(BlockKind::Todo, "done", JsonObject{{"checked", "yes"}});
  ASSERT_FALSE(todo.has_value());
  EXPECT_EQ(todo.error().kind, GatewayAgentErrorKind::BlockConversionFailed);

  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and be just "a".
  const auto nul = model_block_to_block(BlockKind::Paragraph, std::string("a\0b", 3), {});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind, GatewayAgentErrorKind::BlockConversionFailed);
}

// With a kind given, a marker is removed only if it belongs to that kind: "## Plan" becomes "Plan"
// as Heading2 but stays "## Plan" as Quote. Without a kind, the Markdown decides.
TEST(ModelDocumentBlockTest, ParsedOrConvertedByKind) {
  struct Case {
    const char* name;
    std::optional<BlockKind> kind;
    std::string text;
    // A pair means the conversion succeeds with that kind and text; a Reason means it is refused
    // for that reason.
    std::variant<std::pair<BlockKind, std::string>, Reason> expected;  // kind and plain text
  };
  const std::vector<Case> cases{
      {"heading marker, kind given", BlockKind::Heading2, "## Plan",
       std::pair{BlockKind::Heading2, std::string("Plan")}},
      {"same words without marker", BlockKind::Heading2, "Plan",
       std::pair{BlockKind::Heading2, std::string("Plan")}},
      {"list marker, no kind", std::nullopt, "- item",
       std::pair{BlockKind::UnorderedListItem, std::string("item")}},
      {"plain text, no kind", std::nullopt, "Hello *you*",
       std::pair{BlockKind::Paragraph, std::string("Hello you")}},
      {"marker of another kind is text", BlockKind::Quote, "## Plan",
       std::pair{BlockKind::Quote, std::string("## Plan")}},
      {"two paragraphs as one quote", BlockKind::Quote, "one\n\ntwo",
       std::pair{BlockKind::Quote, std::string("one\n\ntwo")}},
      {"thematic break, no kind", std::nullopt, "---", Reason::KindNotAllowed},
      {"kind image", BlockKind::Image, "x", Reason::KindNotAllowed},
      {"kind file reference", BlockKind::FileReference, "x\n\ny", Reason::KindNotAllowed},
      {"NUL", std::nullopt, std::string("a\0b", 3), Reason::MarkdownUnconvertible},
  };
  for (const Case& c : cases) {
    const auto block = model_document_block_to_block(c.kind, c.text);
    // Whichever alternative the case holds selects the branch, so each case checks either the
    // exact error or the block.
    if (const auto* reason = std::get_if<Reason>(&c.expected)) {
      ASSERT_FALSE(block.has_value()) << c.name;
      EXPECT_EQ(block.error(), GatewayAgentError::invalid(*reason)) << c.name;
    } else {
      ASSERT_TRUE(block.has_value()) << c.name;
      const auto& [kind, content] = std::get<std::pair<BlockKind, std::string>>(c.expected);
      EXPECT_EQ(block->kind, kind) << c.name;
      EXPECT_EQ(block->content, content) << c.name;
      // Holds also where the text was not parsed as Markdown of the given kind, such as the quote
      // spanning two paragraphs.
      EXPECT_FALSE(block->original_markdown.has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace orbel::desktop::agent
