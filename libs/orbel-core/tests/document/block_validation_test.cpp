/*
 * Checks which Block contents validate_block_content accepts, which sentence it refuses the others
 * with, and which refusal comes first when several apply. Small builders make inline nodes,
 * contents and JSON properties, and check() folds each result into one string so that tables of
 * cases can list acceptances and refusals alike. Further tests pin the plain-text projection and
 * the JSON depth counts that some of those refusals rest on. Expected sentences are compared in
 * full, so rewording a message in the validator means changing it here too.
 */
#include "orbel/core/document/block_validation.hpp"

#include <gtest/gtest.h>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::core {
namespace {

InlineNode text_node(std::string text) { return InlineNode{InlineText{std::move(text)}, {}, {}}; }

// With the defaults there is no body and no properties, and both Markdown fields stay unset, so a
// case can be refused only for what it passes in.
BlockContent content_of(BlockKind kind, std::string text, std::optional<BlockBody> body = {},
                        JsonObject properties = {}) {
  BlockContent content;
  content.kind = kind;
  content.content = std::move(text);
  content.properties = std::move(properties);
  content.body = std::move(body);
  return content;
}

// "ok" or the InvalidBlock sentence.
std::string check(const BlockContent& content) {
  auto result = validate_block_content(content);
  if (result) return "ok";
  // An EXPECT, since the fatal ASSERT macros need a function returning void; the message is still
  // returned and compared after a wrong kind.
  EXPECT_EQ(result.error().kind, DomainError::Kind::InvalidBlock);
  return result.error().message;
}

// The parse result is dereferenced directly, so the literal must be valid JSON with an object at
// its top level.
JsonObject props(std::string_view json) { return parse_json(json)->as_object(); }

constexpr std::string_view kProjection =
    "structured Block body does not match its plain-text projection";
constexpr std::string_view kKind = "structured Block body does not match its Block kind";
constexpr std::string_view kTable =
    "table rows must be non-empty and match the alignment column count";
constexpr std::string_view kIndent = "list indent must be an integer from zero through six";

TEST(BlockValidation, SizeLimitsCountBytes) {
  EXPECT_EQ(check(content_of(BlockKind::Paragraph, std::string(kMaxBlockContentBytes, 'x'))), "ok");
  EXPECT_EQ(check(content_of(BlockKind::Paragraph, std::string(kMaxBlockContentBytes + 1, 'x'))),
            "content exceeds the one MiB block limit");
  std::string wide;  // 1,048,576 bytes of two-byte characters, 524,288 characters
  for (std::size_t i = 0; i < kMaxBlockContentBytes / 2; ++i) wide.append("\xC3\xA9");
  EXPECT_EQ(check(content_of(BlockKind::Paragraph, wide)), "ok");
  // One more byte makes 1,048,577 and is refused, although the text has just 524,289 characters.
  EXPECT_EQ(check(content_of(BlockKind::Paragraph, wide + "x")),
            "content exceeds the one MiB block limit");

  BlockContent c = content_of(BlockKind::Paragraph, "x");
  c.original_markdown = std::string(kMaxOriginalMarkdownBytes, 'm');
  c.markdown_source = std::string(kMaxMarkdownSourceBytes, 'm');
  // All limits are inclusive, and both Markdown fields may be full at the same time.
  EXPECT_EQ(check(c), "ok");
  c.original_markdown->push_back('m');
  EXPECT_EQ(check(c), "original Markdown fragment is too large");
  // Cleared so that the next refusal can come only from markdown_source.
  c.original_markdown.reset();
  c.markdown_source->push_back('m');
  EXPECT_EQ(check(c), "canonical Markdown source is too large");
  c.content = std::string(kMaxBlockContentBytes + 1, 'x');  // first failure wins
  EXPECT_EQ(check(c), "content exceeds the one MiB block limit");
}

TEST(BlockValidation, BodiesMatchTheirProjectionAndKind) {
  // The soft break projects to a single \n, so content "a\nb" matches this body, while a space or
  // \r\n in that place does not.
  InlineContent a_break_b{{text_node("a"), InlineNode{InlineSoftBreak{}, {}, {}}, text_node("b")}};
  // Cells in a row are joined by a tab and rows by a newline, so this table projects to
  // "a\tb\nc\td".
  TableContent two_by_two{{TableAlignment::None, TableAlignment::Left},
                          {{TableCell{{text_node("a")}}, TableCell{{text_node("b")}}},
                           {TableCell{{text_node("c")}}, TableCell{{text_node("d")}}}}};
  struct Case {
    BlockKind kind;
    std::string content;
    BlockBody body;
    JsonObject properties;
    std::string_view expected;
  };
  // Rows that break two rules fix the order of the checks. A Paragraph with empty content and the
  // two-by-two table gives the projection message, not the kind message, and a Table with content
  // "x" and no rows gives it before the row rule. A single row without cells is refused even
  // though it matches zero alignment columns. A code body's language is compared only if the
  // language property is present, and a property that is not a string gets its own message.
  const Case cases[] = {
      {BlockKind::Paragraph, "a\nb", a_break_b, {}, "ok"},
      {BlockKind::Paragraph, "a b", a_break_b, {}, kProjection},
      {BlockKind::Paragraph, "a\r\nb", a_break_b, {}, kProjection},
      {BlockKind::Table, "a\tb\nc\td", two_by_two, {}, "ok"},
      {BlockKind::Table, "", TableContent{{TableAlignment::Left}, {}}, {}, kTable},
      {BlockKind::Table, "x", TableContent{{TableAlignment::Left}, {}}, {}, kProjection},
      {BlockKind::Table, "", TableContent{{}, {{}}}, {}, kTable},
      {BlockKind::Table,
       "a",
       TableContent{{TableAlignment::Left, TableAlignment::Left}, {{TableCell{{text_node("a")}}}}},
       {},
       kTable},
      {BlockKind::Image, "", InlineContent{}, {}, "ok"},
      {BlockKind::FileReference, "", InlineContent{}, {}, "ok"},
      {BlockKind::ThematicBreak, "", InlineContent{}, {}, kKind},
      {BlockKind::CodeBlock, "", InlineContent{}, {}, kKind},
      {BlockKind::Table, "", InlineContent{}, {}, kKind},
      {BlockKind::Paragraph, "x", CodeContent{"x", ""}, {}, kKind},
      {BlockKind::Paragraph, "", two_by_two, {}, kProjection},
      {BlockKind::Quote, "a\tb\nc\td", two_by_two, {}, kKind},
      {BlockKind::Paragraph, "m", MathContent{"m"}, {}, kKind},
      {BlockKind::CodeBlock, "m", MathContent{"m"}, {}, kKind},
      {BlockKind::Table, "r", RawContent{"r"}, {}, "ok"},
      {BlockKind::ThematicBreak, "r", RawContent{"r"}, {}, "ok"},
      {BlockKind::CodeBlock, "x", CodeContent{"x", "c"}, props(R"({"language":"c"})"), "ok"},
      {BlockKind::CodeBlock, "x", CodeContent{"x", "c"}, props(R"({"language":"go"})"),
       "code body language must match codeBlock.language"},
      {BlockKind::CodeBlock, "x", CodeContent{"x", "any"}, {}, "ok"},
      {BlockKind::CodeBlock, "x", CodeContent{"x", "c"}, props(R"({"language":5})"),
       "codeBlock.language must be a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(content_of(c.kind, c.content, c.body, c.properties)), c.expected)
        << block_kind_name(c.kind) << " / " << block_body_kind_name(c.body) << " / " << c.content;
  }
}

TEST(BlockValidation, PropertyRulesByKind) {
  struct Case {
    BlockKind kind;
    std::string_view properties;
    std::string_view expected;
  };
  const Case cases[] = {
      {BlockKind::UnorderedListItem, R"({"indent":0})", "ok"},
      {BlockKind::OrderedListItem, R"({"indent":6})", "ok"},
      {BlockKind::Todo, R"({"indent":7})", kIndent},
      {BlockKind::UnorderedListItem, R"({"indent":-1})", kIndent},
      {BlockKind::UnorderedListItem, R"({"indent":2.0})", kIndent},
      {BlockKind::UnorderedListItem, R"({"indent":"2"})", kIndent},
      {BlockKind::UnorderedListItem, R"({"indent":null})", kIndent},
      {BlockKind::Paragraph, R"({"indent":9})", "ok"},
      {BlockKind::Todo, R"({"checked":true})", "ok"},
      {BlockKind::Todo, R"({"checked":"true"})", "todo.checked must be a boolean"},
      {BlockKind::Todo, R"({"checked":"true","indent":8})", kIndent},
      {BlockKind::UnorderedListItem, R"({"checked":"true"})", "ok"},
      {BlockKind::CodeBlock, R"({"language":"rust"})", "ok"},
      {BlockKind::CodeBlock, R"({"language":["rust"]})", "codeBlock.language must be a string"},
      {BlockKind::Paragraph, R"({"language":5,"checked":1})", "ok"},
  };
  for (const auto& c : cases) {
    // Empty content and no body leave the property rules as the sole possible cause of a refusal.
    EXPECT_EQ(check(content_of(c.kind, "", std::nullopt, props(c.properties))), c.expected)
        << block_kind_name(c.kind) << " " << c.properties;
  }
}

TEST(BlockValidation, PlainTextProjection) {
  InlineNode strong{InlineStrong{}, {}, {text_node("x")}};
  InlineNode link{InlineLink{"https://d", "title"}, {}, {text_node("y")}};
  std::vector<InlineNode> nodes{strong, link};
  // Strong and link nodes contribute their children's text; the link's target and title add
  // nothing.
  EXPECT_EQ(inline_plain_text(nodes), "xy");

  std::vector<InlineNode> leaves{
      InlineNode{InlineCode{"c"}, {}, {text_node("ignored")}},
      InlineNode{InlineMath{"m"}, {}, {}},
      InlineNode{InlineRawExtension{"<r>"}, {}, {}},
      InlineNode{InlineSoftBreak{}, {}, {text_node("ignored")}},
      InlineNode{InlineText{"t"}, {}, {text_node("ignored")}},
      InlineNode{InlineImage{"src", "t"}, {}, {InlineNode{InlineEmphasis{}, {}, {text_node("e")}}}},
      InlineNode{InlineStrikethrough{}, {}, {text_node("s")}},
  };
  // Code, math, raw and text nodes give their own text and a soft break gives \n, all without
  // visiting children. The image gives its children's "e" but neither of its own strings, so the
  // pieces are c, m, <r>, \n, t, e, s.
  EXPECT_EQ(inline_plain_text(leaves), "cm<r>\ntes");

  // The carriage return survives, since code text is projected without changing line endings, and
  // the language is left out.
  EXPECT_EQ(block_plain_text(CodeContent{"a\r\n", "lang"}), "a\r\n");
  EXPECT_EQ(block_plain_text(MathContent{"m"}), "m");
  EXPECT_EQ(block_plain_text(TableContent{{TableAlignment::Left}, {}}), "");
  // Two empty cells still give one tab, and the empty second row still costs a newline.
  EXPECT_EQ(block_plain_text(TableContent{{}, {{TableCell{}, TableCell{}}, {}}}), "\t\n");
}

// A strong node nested `levels` deep around a text leaf.
InlineNode nested(std::size_t levels) {
  // Built from the leaf outwards, one wrapper per pass, so zero levels gives the bare leaf and the
  // whole tree has levels + 1 nodes.
  InlineNode node = text_node("x");
  for (std::size_t i = 0; i < levels; ++i) {
    InlineNode outer{InlineStrong{}, {}, {}};
    outer.children.push_back(std::move(node));  // moved, not copied through an initializer list
    node = std::move(outer);
  }
  return node;
}

JsonValue nested_property(std::size_t levels) {
  // The scalar at the centre has depth 0, so the result's depth equals the number of arrays around
  // it.
  JsonValue value = 1;
  for (std::size_t i = 0; i < levels; ++i) {
    JsonArray outer;
    outer.push_back(std::move(value));
    value = JsonValue(std::move(outer));
  }
  return value;
}

TEST(BlockValidation, DepthsCountTheWrittenJson) {
  // An empty inline body already counts 2 and every node level adds 2, so one text leaf gives 4
  // and a strong around it gives 6. In a table a row adds 1, a cell 2 more and a node 2 more: 3,
  // 5, 7.
  EXPECT_EQ(block_body_json_depth(CodeContent{}), 1u);
  EXPECT_EQ(block_body_json_depth(InlineContent{}), 2u);
  EXPECT_EQ(block_body_json_depth(InlineContent{{text_node("x")}}), 4u);
  EXPECT_EQ(block_body_json_depth(InlineContent{{nested(1)}}), 6u);
  EXPECT_EQ(block_body_json_depth(TableContent{}), 2u);
  EXPECT_EQ(block_body_json_depth(TableContent{{}, {{}}}), 3u);
  EXPECT_EQ(block_body_json_depth(TableContent{{}, {{TableCell{}}}}), 5u);
  EXPECT_EQ(block_body_json_depth(TableContent{{}, {{TableCell{{text_node("x")}}}}}), 7u);
  EXPECT_EQ(json_value_depth(JsonValue(JsonObject{})), 1u);
  EXPECT_EQ(json_value_depth(JsonValue(1)), 0u);
  // One level for the object plus three for the arrays.
  EXPECT_EQ(json_value_depth(JsonValue(JsonObject{{"a", nested_property(3)}})), 4u);
  // The walk stops past the cap instead of descending the whole tree.
  EXPECT_GT(block_body_json_depth(InlineContent{{nested(5000)}}), kMaxBlockJsonDepth);
  EXPECT_GT(json_value_depth(nested_property(200)), kMaxBlockJsonDepth);
}

TEST(BlockValidation, RefusesBodiesAndPropertiesNestedPastTheLimit) {
  // An inline body of tree depth d is 2 + 2d levels deep.
  const std::size_t deepest_tree = (kMaxBlockJsonDepth - 2) / 2;  // levels of the whole tree
  auto body_of = [](std::size_t strong_levels) {
    return BlockBody(InlineContent{{nested(strong_levels)}});
  };
  // The tree has deepest_tree levels once the text leaf is counted, which makes 2 + 2 *
  // deepest_tree. That equals the cap only while the cap is even; an odd cap would end one short
  // and fail here.
  EXPECT_EQ(block_body_json_depth(body_of(deepest_tree - 1)), kMaxBlockJsonDepth);
  EXPECT_EQ(check(content_of(BlockKind::Paragraph, "x", body_of(deepest_tree - 1))), "ok");
  EXPECT_EQ(check(content_of(BlockKind::Paragraph, "x", body_of(deepest_tree))),
            "structured Block body is nested too deeply");
  // Checked before the projection, which would also fail here.
  EXPECT_EQ(check(content_of(BlockKind::Paragraph, "y", body_of(10'000))),
            "structured Block body is nested too deeply");

  // The object itself takes one level, so the value inside may use at most the cap minus one.
  JsonObject at_limit{{"p", nested_property(kMaxBlockJsonDepth - 1)}};
  EXPECT_EQ(check(content_of(BlockKind::Paragraph, "", std::nullopt, at_limit)), "ok");
  JsonObject past_limit{{"p", nested_property(kMaxBlockJsonDepth)}};
  EXPECT_EQ(check(content_of(BlockKind::Paragraph, "", std::nullopt, past_limit)),
            "Block properties are nested too deeply");
}

TEST(BlockValidation, BlockOverloadChecksTheSameFields) {
  Block block;
  block.kind = BlockKind::Todo;
  block.properties = props(R"({"checked":0})");
  auto result = validate_block_content(block);
  // Fatal on purpose: reading error() below makes sense only for a refusal.
  ASSERT_FALSE(result);
  // to_string() puts the prefix for the error kind before the sentence that check() compares
  // alone.
  EXPECT_EQ(result.error().to_string(), "block schema is invalid: todo.checked must be a boolean");
}

}  // namespace
}  // namespace orbel::core
