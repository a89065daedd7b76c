// The readers of the editor's structured arguments.

#include "editor/arguments_internal.hpp"

#include <gtest/gtest.h>

#include "orbel/core/json/json_reader.hpp"

namespace orbel::desktop::editor {
namespace {

using core::BlockKind;

// Reads `text` as T the way IPC arguments arrive (a parsed value) and also from text.
template <class T>
core::JsonResult<T> read_both(std::string_view text) {
  // The two routes must agree on accepting or refusing, and on the value when both accept. Only
  // the result of the parsed value is returned, so message checks in the callers cover that route
  // and not the text one.
  auto from_text = core::read_json<T>(text);
  auto value = core::parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto from_value = core::read_json_value<T>(*value);
  EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
  if (from_text && from_value) {
    EXPECT_EQ(*from_text, *from_value) << text;
  }
  return from_value;
}

TEST(EditorArguments, BlockEditorCommandVariants) {
  struct Case {
    std::string_view json;
    BlockEditorCommand expected;
  };
  // The tag may follow the other members, and members the chosen variant does not use are ignored,
  // even a "blockKind" that names no kind. The deltas include both ends of the signed 8-bit range.
  // The alignment "middle" is taken as plain text, so reading does not limit it to a fixed set of
  // words.
  for (const Case& c : {
           Case{R"({"command":"setBlockKind","blockKind":"heading2"})",
                SetBlockKindCommand{BlockKind::Heading2}},
           Case{R"({"blockKind":{"todo":null},"command":"setBlockKind"})",
                SetBlockKindCommand{BlockKind::Todo}},
           Case{R"({"command":"mergeAsCodeBlock","extra":1})", MergeAsCodeBlockCommand{}},
           Case{R"({"command":"replaceMarkdownSources","blockKind":"x"})",
                ReplaceMarkdownSourcesCommand{}},
           Case{R"({"command":"indentList","delta":-1})", IndentListCommand{{-1}}},
           Case{R"({"command":"indentList","delta":127})", IndentListCommand{{127}}},
           Case{R"({"command":"indentList","delta":-128})", IndentListCommand{{-128}}},
           Case{R"({"command":"setImageLayout","alignment":"middle","size":"full"})",
                SetImageLayoutCommand{"middle", "full"}},
       }) {
    auto read = read_both<BlockEditorCommand>(c.json);
    ASSERT_TRUE(read) << c.json << ": " << read.error().to_string();
    EXPECT_EQ(*read, c.expected) << c.json;
  }
}

TEST(EditorArguments, RefusedRecordsNameTheirReason) {
  struct Case {
    std::string_view json;
    std::string_view reason;
  };
  // 200 and -129 fall outside -128 to 127, and 1.0 is refused for its written form although its
  // value would fit. A record without its tag is refused for that, even when the other member is
  // valid.
  for (const Case& c : {
           Case{R"({"command":"setBlockKind"})", "missing field `blockKind`"},
           Case{R"({"blockKind":"todo"})", "missing field `command`"},
           Case{R"({"command":"bold"})", "unknown variant `bold`"},
           Case{R"({"command":"indentList","delta":200})", "expected i8"},
           Case{R"({"command":"indentList","delta":-129})", "expected i8"},
           Case{R"({"command":"indentList","delta":1.0})", "expected i8"},
           Case{R"({"command":"setBlockKind","blockKind":"Heading3"})", "unknown variant"},
           Case{R"({"command":"setImageLayout","alignment":"left"})", "missing field `size`"},
       }) {
    auto read = read_both<BlockEditorCommand>(c.json);
    ASSERT_FALSE(read) << c.json;
    // A part of the message is enough here; full texts are compared in the test of the tags.
    EXPECT_NE(read.error().message().find(c.reason), std::string::npos)
        << c.json << ": " << read.error().message();
  }
  // Repeated keys are visible only in text.
  auto repeated = core::read_json<BlockEditorCommand>(
      R"({"command":"setBlockKind","blockKind":"todo","blockKind":"quote"})");
  // Both kinds are valid on their own, so the repetition alone causes the refusal: neither the
  // first nor the last value wins.
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().message().find("duplicate field `blockKind`"), std::string::npos);
}

TEST(EditorArguments, RangeReplacementVariants) {
  auto text = read_both<DocumentRangeReplacement>(R"({"kind":"inlineText","text":"x"})");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, DocumentRangeReplacement{InlineTextReplacement{"x"}});
  auto markdown =
      read_both<DocumentRangeReplacement>(R"({"markdown":"# a","kind":"structuredMarkdown"})");
  ASSERT_TRUE(markdown);
  EXPECT_EQ(*markdown, DocumentRangeReplacement{StructuredMarkdownReplacement{"# a"}});
  // The break has no members, so the "text" beside it is skipped without a check of its type.
  auto line_break = read_both<DocumentRangeReplacement>(R"({"kind":"paragraphBreak","text":1})");
  ASSERT_TRUE(line_break);
  EXPECT_EQ(*line_break, DocumentRangeReplacement{ParagraphBreakReplacement{}});

  // In turn: the member is missing, the tag is unknown, the tag is missing, and the value is a
  // bare string. Unlike a block kind, a variant cannot be given by its name alone.
  for (std::string_view refused : {R"({"kind":"inlineText"})", R"({"kind":"lineBreak"})",
                                   R"({"text":"x"})", R"("inlineText")"}) {
    EXPECT_FALSE(read_both<DocumentRangeReplacement>(refused)) << refused;
  }
}

// Tags are matched exactly; a refusal names every accepted tag, and a value of another shape
// names the enumeration it expected.
TEST(EditorArguments, TagsAreExactAndRefusalsNameTheirExpectation) {
  struct Case {
    std::string_view json;
    std::string message;
  };
  // The names stand in the order in which the message lists them, so reordering the accepted tags
  // changes these texts.
  const std::string commands =
      "expected one of `setBlockKind`, `replaceMarkdownSources`, `indentList`, "
      "`setImageLayout`, `mergeAsCodeBlock`";
  const std::string kinds = "expected one of `inlineText`, `structuredMarkdown`, `paragraphBreak`";
  // The tags differ from accepted ones only in letter case, and the third belongs to a variant
  // without members, so no other rule could refuse it.
  for (const Case& c : {
           Case{R"({"command":"SetBlockKind","blockKind":"todo"})",
                "unknown variant `SetBlockKind`, " + commands},
           Case{R"({"command":"setblockkind","blockKind":"todo"})",
                "unknown variant `setblockkind`, " + commands},
           Case{R"({"command":"mergeascodeblock"})",
                "unknown variant `mergeascodeblock`, " + commands},
       }) {
    auto read = read_both<BlockEditorCommand>(c.json);
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().message(), c.message) << c.json;
  }
  // An object with a wrong tag gets the list of tags. A string, number or null never gets as far
  // as a tag, and its message names the type expected instead, even when the string spells a valid
  // tag.
  for (const Case& c : {
           Case{R"({"kind":"ParagraphBreak"})", "unknown variant `ParagraphBreak`, " + kinds},
           Case{R"({"kind":"inline_text","text":"x"})", "unknown variant `inline_text`, " + kinds},
           Case{R"("paragraphBreak")",
                "invalid type: string \"paragraphBreak\", expected internally tagged enum "
                "DocumentRangeReplacement"},
           Case{R"(7)",
                "invalid type: integer `7`, expected internally tagged enum "
                "DocumentRangeReplacement"},
           Case{R"(null)",
                "invalid type: null, expected internally tagged enum "
                "DocumentRangeReplacement"},
       }) {
    auto read = read_both<DocumentRangeReplacement>(c.json);
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().message(), c.message) << c.json;
  }

  // The array form: the tag, then the variant's members in order.
  struct ArrayCase {
    std::string_view json;
    DocumentRangeReplacement expected;
  };
  for (const ArrayCase& c : {
           ArrayCase{R"(["inlineText","x"])", InlineTextReplacement{"x"}},
           ArrayCase{R"(["structuredMarkdown","- a"])", StructuredMarkdownReplacement{"- a"}},
           ArrayCase{R"(["paragraphBreak"])", ParagraphBreakReplacement{}},
       }) {
    auto read = read_both<DocumentRangeReplacement>(c.json);
    ASSERT_TRUE(read) << c.json << ": " << read.error().to_string();
    EXPECT_EQ(*read, c.expected) << c.json;
  }
  // In turn: no tag, a tag without its member, an unknown tag, and a member of the wrong type.
  for (std::string_view refused :
       {R"([])", R"(["inlineText"])", R"(["lineBreak"])", R"(["inlineText",1])"}) {
    EXPECT_FALSE(read_both<DocumentRangeReplacement>(refused)) << refused;
  }
}

// Without a tag, the array holds just the members in order, and a short array is refused like an
// object with a missing key.
TEST(EditorArguments, UntaggedRecordsAlsoReadAsArrays) {
  auto object = read_both<EditorSelectionBlockInput>(
      R"({"blockId":"b","expectedHash":"h","markdownSource":"*s*","other":true})");
  auto array = read_both<EditorSelectionBlockInput>(R"(["b","h","*s*"])");
  ASSERT_TRUE(object);
  ASSERT_TRUE(array);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(*object, (EditorSelectionBlockInput{"b", "h", "*s*"}));
  EXPECT_EQ(*array, *object);
  EXPECT_FALSE(read_both<EditorSelectionBlockInput>(R"(["b","h"])"));
  EXPECT_FALSE(read_both<EditorSelectionBlockInput>(R"({"blockId":"b","expectedHash":"h"})"));

  // The end is the largest unsigned 64-bit value and must arrive whole; a detour through a signed
  // or floating-point number would change it.
  auto task = read_both<BlockTaskSelectionBlockInput>(R"(["b","h",0,18446744073709551615])");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->end, 18446744073709551615u);
  // Offsets are unsigned, so a start of -1 is refused and does not wrap around to a huge value.
  EXPECT_FALSE(read_both<BlockTaskSelectionBlockInput>(
      R"({"blockId":"b","expectedHash":"h","start":-1,"end":2})"));

  auto diagram = read_both<DiagramAssetInput>(
      R"({"blockId":"b","sourceHash":"s","mediaType":"image/png","dataBase64":"AA==","width":-3,"height":2147483647})");
  ASSERT_TRUE(diagram);
  // A negative width is accepted: the reader checks only that the number fits its type, not that
  // it makes sense as a size.
  EXPECT_EQ(diagram->width, -3);
  auto no_height = read_both<DiagramAssetInput>(
      R"({"blockId":"b","sourceHash":"s","mediaType":"image/png","dataBase64":"AA==","width":1})");
  ASSERT_FALSE(no_height);
  EXPECT_EQ(no_height.error().message(), "missing field `height`");
  // The height is one above 2147483647, the largest signed 32-bit value, which was accepted above.
  // The empty data and the odd media type are not what is refused here.
  EXPECT_FALSE(read_both<DiagramAssetInput>(
      R"({"blockId":"b","sourceHash":"s","mediaType":"m","dataBase64":"","width":1,"height":2147483648})"));
}

}  // namespace
}  // namespace orbel::desktop::editor
