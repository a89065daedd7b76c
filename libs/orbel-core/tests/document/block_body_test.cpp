/*
 * Checks the JSON form of block bodies in both directions, using tables of cases that pair a body
 * or an error message with its JSON. Input reaches the reader by up to three routes: straight from
 * text, from a parsed value tree, and from content buffered inside a tagged wrapper record. The
 * routes agree on well-formed bodies but differ in two ways pinned here: numeric tags work only in
 * buffered content, and errors from a value tree carry no position. The wrapper's codec has to be
 * in place before the helper that reads through it.
 */
#include "orbel/core/document/block_body.hpp"

#include <gtest/gtest.h>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::core {
namespace {

// The source range is taken as given and is not derived from the text, so a test can vary the two
// independently. The node has no children.
InlineNode text_node(std::string text, std::uint64_t start, std::uint64_t end) {
  return InlineNode{InlineText{std::move(text)}, {start, end}, {}};
}

// A tagged record around a body, so that the body is read from buffered content, as a block
// inside a patch operation is.
struct Holder {
  BlockBody body;
};
using HolderUnion = std::variant<Holder>;

// Both descriptions are function-local statics, so they are built once on first use and the
// returned reference stays valid afterwards. The record comes first because the union's case is
// built from it.
const JsonTaggedUnion<HolderUnion>& holder_union() {
  using namespace json;
  static const JsonRecord<Holder> holder{"Holder", required("body", &Holder::body)};
  static const JsonTaggedUnion<HolderUnion> tagged{"operation", "internally tagged enum Holder",
                                                   tag_case("hold", holder)};
  return tagged;
}

}  // namespace

// A specialization cannot be declared inside the unnamed namespace, which is why that namespace is
// closed here and reopened below. It must also come before the first use of read_json with
// HolderUnion, which would otherwise pick the unspecialized codec.
template <>
struct JsonCodec<HolderUnion> : JsonTaggedCodec<HolderUnion, &holder_union> {};

namespace {

// Splices the body into {"operation":"hold","body":...} and reads the whole as the wrapper union.
// The body text is inserted unchecked, so it has to be one complete JSON value. A read error
// returns early through ORBEL_TRY and becomes the result; after that std::get cannot fail on the
// type, since the variant has a single alternative.
JsonResult<BlockBody> read_buffered(std::string_view body_json) {
  std::string text = "{\"operation\":\"hold\",\"body\":";
  text.append(body_json);
  text.push_back('}');
  auto read = ORBEL_TRY(read_json<HolderUnion>(text));
  return std::get<Holder>(read).body;
}

// Returning "ok" for a success lets an unexpected success show up as a plain string mismatch, with
// no access to an error that is not there.
std::string message_of(const JsonResult<BlockBody>& result) {
  return result ? std::string("ok") : result.error().message();
}

TEST(BlockBody, WritesTheExactForm) {
  struct Case {
    BlockBody body;
    std::string_view json;
  };
  const Case cases[] = {
      {InlineContent{}, R"({"kind":"inlineContent","inlines":[]})"},
      {InlineContent{{text_node("a", 0, 1)}},
       R"({"kind":"inlineContent","inlines":[{"node":{"kind":"text","text":"a"},"sourceRange":{"start":0,"end":1}}]})"},
      {CodeContent{"x", ""}, R"({"kind":"codeContent","text":"x","language":""})"},
      {CodeContent{"\t\x1f/", "rust"},
       R"({"kind":"codeContent","text":"\t\u001f/","language":"rust"})"},
      {TableContent{}, R"({"kind":"tableContent","alignments":[],"rows":[]})"},
      {TableContent{{TableAlignment::Left, TableAlignment::Center}, {{TableCell{}, TableCell{}}}},
       R"({"kind":"tableContent","alignments":["left","center"],"rows":[[{"inlines":[]},{"inlines":[]}]]})"},
      {MathContent{"x^2"}, R"({"kind":"mathContent","source":"x^2"})"},
      {RawContent{"<div>"}, R"({"kind":"rawContent","source":"<div>"})"},
  };
  // The text must match byte for byte, including key order and escapes, and must be reproduced
  // when the body read back is written again. The same body then has to survive the value tree and
  // the buffered route, so a codec change that breaks just one route is still caught.
  for (const auto& c : cases) {
    std::string json = serialize_block_body(c.body);
    EXPECT_EQ(json, c.json);
    auto from_text = deserialize_block_body(json);
    ASSERT_TRUE(from_text) << json << ": " << from_text.error().to_string();
    EXPECT_EQ(*from_text, c.body);
    EXPECT_EQ(serialize_block_body(*from_text), json);
    auto from_value = deserialize_block_body_value(block_body_to_value(c.body));
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    EXPECT_EQ(*from_value, c.body);
    auto buffered = read_buffered(json);
    ASSERT_TRUE(buffered) << buffered.error().to_string();
    EXPECT_EQ(*buffered, c.body);
  }
}

TEST(BlockBody, ValueTreeListsKeysInByteOrder) {
  // Here "kind" sorts between "alignments" and "rows", whereas the direct text writer puts it
  // first. Code that compares JSON strings therefore cannot mix the two outputs.
  EXPECT_EQ(json_value_to_string(
                block_body_to_value(TableContent{{TableAlignment::Right}, {{TableCell{}}}})),
            R"({"alignments":["right"],"kind":"tableContent","rows":[[{"inlines":[]}]]})");
  EXPECT_EQ(json_value_to_string(block_body_to_value(CodeContent{"t", "l"})),
            R"({"kind":"codeContent","language":"l","text":"t"})");
  EXPECT_EQ(json_value_to_string(block_body_to_value(InlineContent{})),
            R"({"inlines":[],"kind":"inlineContent"})");
}

TEST(BlockBody, ReaderAcceptsTheLenientForms) {
  struct Case {
    std::string_view json;
    BlockBody body;
  };
  // The tag may come last, unknown keys are skipped, and an array may replace the object if the
  // tag is its first element. In the table case, "center", {"center":null} and {"center":{}} all
  // give Center. The cell [[]] is the array form of a cell: its one element is the empty inlines
  // list, so it equals {"inlines":[]}.
  const Case cases[] = {
      {R"({"kind":"codeContent","text":"t","language":"l"})", CodeContent{"t", "l"}},
      {R"({"text":"t","language":"l","kind":"codeContent"})", CodeContent{"t", "l"}},
      {R"({"text":"t","extra":{"a":[1]},"language":"l","kind":"codeContent"})",
       CodeContent{"t", "l"}},
      {R"(["mathContent","s"])", MathContent{"s"}},
      {R"(["codeContent","t","l"])", CodeContent{"t", "l"}},
      {R"({"kind":"tableContent","alignments":["center",{"center":null},{"center":{}}],"rows":[[{"inlines":[]},[[]],{"x":1,"inlines":[]}]]})",
       TableContent{{TableAlignment::Center, TableAlignment::Center, TableAlignment::Center},
                    {{TableCell{}, TableCell{}, TableCell{}}}}},
  };
  for (const auto& c : cases) {
    auto from_text = deserialize_block_body(c.json);
    ASSERT_TRUE(from_text) << c.json << ": " << from_text.error().to_string();
    EXPECT_EQ(*from_text, c.body) << c.json;
    auto buffered = read_buffered(c.json);
    ASSERT_TRUE(buffered) << c.json << ": " << buffered.error().to_string();
    EXPECT_EQ(*buffered, c.body) << c.json;
  }
}

TEST(BlockBody, ReaderRefusals) {
  struct Case {
    std::string_view json;
    std::string_view message;  // read from text, without the position
  };
  // Array lengths in these messages count the elements after the tag: ["mathContent"] has length 0
  // and ["mathContent","a","b"] has length 2. Too few elements name the variant, while too many
  // give the general sequence message. Cells have no tag, so in "rows":[[[]]] the innermost array
  // is a cell of length 0, and in [[[[],[]]]] it is a cell of length 2.
  const Case cases[] = {
      {R"("inlineContent")",
       "invalid type: string \"inlineContent\", expected internally tagged enum BlockBody"},
      {R"(null)", "invalid type: null, expected internally tagged enum BlockBody"},
      {R"({})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":"mathContent","kind":"mathContent","source":"s"})", "duplicate field `kind`"},
      {R"({"kind":"MathContent","source":"s"})",
       "unknown variant `MathContent`, expected one of `inlineContent`, `codeContent`, "
       "`tableContent`, `mathContent`, `rawContent`"},
      {R"({"kind":"mathContent","text":"s"})", "missing field `source`"},
      {R"({"kind":"codeContent","text":"s"})", "missing field `language`"},
      {R"({"kind":"codeContent","text":"s","language":null})",
       "invalid type: null, expected a string"},
      {R"({"kind":"codeContent","text":"s","text":"t","language":""})", "duplicate field `text`"},
      {R"(["mathContent"])",
       "invalid length 0, expected struct variant BlockBody::MathContent with 1 element"},
      {R"(["inlineContent"])",
       "invalid length 0, expected struct variant BlockBody::InlineContent with 1 element"},
      {R"(["codeContent","t"])",
       "invalid length 1, expected struct variant BlockBody::CodeContent with 2 elements"},
      {R"(["tableContent"])",
       "invalid length 0, expected struct variant BlockBody::TableContent with 2 elements"},
      {R"(["rawContent"])",
       "invalid length 0, expected struct variant BlockBody::RawContent with 1 element"},
      {R"(["mathContent","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":1,"text":"t","language":"l"})",
       "invalid type: integer `1`, expected variant identifier"},
      // tables
      {R"({"kind":"tableContent","alignments":[{"center":null,"left":null}],"rows":[]})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"tableContent","alignments":[{}],"rows":[]})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"tableContent","alignments":[{"center":1}],"rows":[]})",
       "invalid type: integer `1`, expected unit"},
      {R"({"kind":"tableContent","alignments":[2],"rows":[]})",
       "invalid type: integer `2`, expected string or map"},
      {R"({"kind":"tableContent","alignments":["middle"],"rows":[]})",
       "unknown variant `middle`, expected one of `none`, `left`, `center`, `right`"},
      {R"({"kind":"tableContent","alignments":{},"rows":[]})",
       "invalid type: map, expected a sequence"},
      {R"({"kind":"tableContent","alignments":[],"rows":[{}]})",
       "invalid type: map, expected a sequence"},
      {R"({"kind":"tableContent","alignments":[],"rows":[[{}]]})", "missing field `inlines`"},
      {R"({"kind":"tableContent","alignments":[],"rows":[[[]]]})",
       "invalid length 0, expected struct TableCell with 1 element"},
      {R"({"kind":"tableContent","alignments":[],"rows":[[[[],[]]]]})",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"tableContent","alignments":[],"rows":[["x"]]})",
       "invalid type: string \"x\", expected struct TableCell"},
  };
  for (const auto& c : cases) {
    auto read = deserialize_block_body(c.json);
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().message(), c.message) << c.json;
    // The position is held apart from message(), so the table can compare exact wording while this
    // line still requires each text error to have a location.
    EXPECT_TRUE(read.error().position().has_value()) << c.json;
  }
}

TEST(BlockBody, IndexTagsOnlyInsideBufferedContent) {
  const std::string_view code = R"({"kind":1,"text":"t","language":"l"})";
  // Tag numbers are zero-based in the order the variants are listed, so 1 selects codeContent.
  // With five variants the highest index is 4, and 5 is refused with a range message.
  auto buffered = read_buffered(code);
  ASSERT_TRUE(buffered) << buffered.error().to_string();
  EXPECT_EQ(*buffered, BlockBody(CodeContent{"t", "l"}));
  EXPECT_EQ(message_of(read_buffered(R"({"kind":5,"source":"s"})")),
            "invalid value: integer `5`, expected variant index 0 <= i < 5");

  // The same JSON is refused when read directly, whether from text or from a value tree.
  // Acceptance of a numeric tag depends on the route, not on the input.
  const std::string expected = "invalid type: integer `1`, expected variant identifier";
  EXPECT_EQ(message_of(deserialize_block_body(code)), expected);
  auto value = parse_json(code);
  ASSERT_TRUE(value);
  EXPECT_EQ(message_of(deserialize_block_body_value(*value)), expected);
}

TEST(BlockBody, ErrorsFromTextCarryAPosition) {
  auto read = deserialize_block_body(R"({"kind":"codeContent","text":"t"})");
  ASSERT_FALSE(read);
  // Column 33 is the closing brace, the last of the 33 characters, because a field is known to be
  // missing only once the object ends. The value tree keeps no positions, so the same error below
  // has no suffix.
  EXPECT_EQ(read.error().to_string(), "missing field `language` at line 1 column 33");
  auto value = parse_json(R"({"kind":"codeContent","text":"t"})");
  ASSERT_TRUE(value);
  auto from_value = deserialize_block_body_value(*value);
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().to_string(), "missing field `language`");
}

TEST(BlockBody, EqualityComparesVariantAndFields) {
  // Both hold the same string, so only the variant alternative tells them apart.
  EXPECT_NE(BlockBody(MathContent{"s"}), BlockBody(RawContent{"s"}));
  EXPECT_NE(BlockBody(TableContent{{}, {{TableCell{}}}}),
            BlockBody(TableContent{{}, {{TableCell{}, TableCell{}}}}));
  // The text is the same and only the end offset differs, so source ranges take part in equality.
  EXPECT_NE(BlockBody(InlineContent{{text_node("a", 0, 1)}}),
            BlockBody(InlineContent{{text_node("a", 0, 2)}}));
  EXPECT_EQ(block_body_kind_name(TableContent{}), "tableContent");
  EXPECT_EQ(table_alignment_name(TableAlignment::None), "none");
}

}  // namespace
}  // namespace orbel::core
