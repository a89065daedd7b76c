/*
 * Pins the JSON form of inline node trees in both directions, along with their equality. Trees are
 * written directly to text or turned into a value tree, and are read either straight from text or
 * wrapped in a block body, which takes the buffered path. The table tests use that second path:
 * accepted inputs are written again and compared with the strict form, and refused inputs are
 * compared by their exact message. Small helpers build leaves, write a node and do the wrapping.
 */
#include "orbel/core/document/inline_node.hpp"

#include <gtest/gtest.h>

#include "orbel/core/document/block_body.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::core {
namespace {

// Builds a childless text node. The range isn't checked against the length of the text, so tests
// may pick positions freely.
InlineNode text_node(std::string text, std::uint64_t start, std::uint64_t end) {
  return InlineNode{InlineText{std::move(text)}, {start, end}, {}};
}

// The writer appends to a string it is given, so each call starts from a fresh empty one.
std::string written(const InlineNode& node) {
  std::string out;
  write_inline_node(out, node);
  return out;
}

// Stored inline nodes are always reached through a block body, which buffers its members;
// this reads one node that way, as the system does.
JsonResult<InlineNode> read_through_body(std::string_view node_json) {
  // The node's text is pasted in unchanged, so malformed or odd input reaches the reader exactly
  // as a test wrote it.
  std::string body = "{\"kind\":\"inlineContent\",\"inlines\":[";
  body.append(node_json);
  body.append("]}");
  // On a refusal the macro returns the error from this function, which is how the messages in the
  // refusal table reach the caller.
  auto read = ORBEL_TRY(deserialize_block_body(body));
  // The wrapper fixes the body kind as inlineContent, so the variant must hold that alternative;
  // with another kind std::get would throw.
  const auto& inlines = std::get<InlineContent>(read).inlines;
  // Guards front() on the next line: a list that came back empty would make it undefined, and a
  // longer one would hide extra nodes.
  if (inlines.size() != 1) return std::unexpected(JsonError::custom("expected one node"));
  // Returns a copy, because the list belongs to a local that ends here.
  return inlines.front();
}

// Turns success into "ok", which matches none of the expected messages, so input that is wrongly
// accepted shows up as a plain mismatch rather than a crash on a missing error.
std::string message_of(const JsonResult<InlineNode>& result) {
  return result ? std::string("ok") : result.error().message();
}

TEST(InlineNode, WritesTheExactForm) {
  // The written order is node, sourceRange, children. The inner text node has no children and
  // leaves that member out instead of writing an empty list.
  InlineNode strong{InlineStrong{}, {0, 6}, {text_node("hi", 2, 4)}};
  EXPECT_EQ(written(strong),
            R"({"node":{"kind":"strong"},"sourceRange":{"start":0,"end":6},"children":[)"
            R"({"node":{"kind":"text","text":"hi"},"sourceRange":{"start":2,"end":4}}]})");

  // Pairs a kind with just the JSON of its node member; the loop adds the surrounding object and
  // the range.
  struct Case {
    InlineNodeKind kind;
    std::string_view json;
  };
  const Case cases[] = {
      {InlineSoftBreak{}, R"({"kind":"softBreak"})"},
      {InlineLink{"u", ""}, R"({"kind":"link","destination":"u","title":""})"},
      {InlineImage{"i.png", "t"}, R"({"kind":"image","destination":"i.png","title":"t"})"},
      {InlineCode{"a\tb"}, R"({"kind":"inlineCode","code":"a\tb"})"},
      {InlineMath{"x^2"}, R"({"kind":"inlineMath","source":"x^2"})"},
      {InlineRawExtension{"<b>"}, R"({"kind":"rawExtension","source":"<b>"})"},
      {InlineEmphasis{}, R"({"kind":"emphasis"})"},
      {InlineStrikethrough{}, R"({"kind":"strikethrough"})"},
      {InlineText{"\x01/\"\\"}, R"({"kind":"text","text":"\u0001/\"\\"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(InlineNode{c.kind, {1, 2}, {}}),
              std::string(R"({"node":)") + std::string(c.json) +
                  R"(,"sourceRange":{"start":1,"end":2}})");
  }
}

// Member order differs from the direct writer: the value tree sorts keys, so children comes before
// node and end before start. Text from the two routes therefore can't be compared byte for byte,
// although the data is the same.
TEST(InlineNode, ValueTreeSortsMembersAndOmitsEmptyChildren) {
  InlineNode link{InlineLink{"u", "t"}, {0, 9}, {text_node("x", 1, 2)}};
  EXPECT_EQ(
      json_value_to_string(inline_node_to_value(link)),
      R"({"children":[{"node":{"kind":"text","text":"x"},"sourceRange":{"end":2,"start":1}}],)"
      R"("node":{"destination":"u","kind":"link","title":"t"},)"
      R"("sourceRange":{"end":9,"start":0}})");
}

TEST(InlineNode, ReadsWhatItWritesByteForByte) {
  // Three levels deep, with a leaf before the nested link and quotes inside the destination, so
  // nesting, sibling order and escaping are all exercised at once.
  InlineNode tree{InlineEmphasis{},
                  {0, 20},
                  {text_node("a", 1, 2), InlineNode{InlineSoftBreak{}, {2, 3}, {}},
                   InlineNode{InlineLink{"https://x/?a=\"b\"", ""},
                              {3, 19},
                              {InlineNode{InlineCode{"c"}, {4, 7}, {}}}}}};
  std::string json = written(tree);
  // Reads without a surrounding body first, then through one below. Both must give back the same
  // bytes, since buffering may not lose or reorder anything that is written.
  auto direct = read_json<InlineNode>(json);
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_TRUE(inline_node_eq(*direct, tree));
  EXPECT_EQ(written(*direct), json);
  auto buffered = read_through_body(json);
  ASSERT_TRUE(buffered) << buffered.error().to_string();
  EXPECT_EQ(written(*buffered), json);
}

// Input may be looser than output. Whatever form is read, writing it again yields the strict one:
// named members, a text tag, and no empty children list.
TEST(InlineNode, ReaderAcceptsTheLenientForms) {
  struct Case {
    std::string_view json;
    // A view, often into the leaf string below, which has to outlive the table.
    std::string_view rewritten;  // the node written back
  };
  const std::string leaf =
      R"({"node":{"kind":"text","text":"t"},"sourceRange":{"start":0,"end":1}})";
  // A numeric tag counts kinds from zero in their declared order, so 0 is text and 4 is link.
  // Arrays give members by position, with the tag first for a node. A reversed range such as [9,2]
  // passes, so code that uses ranges can't assume start <= end. 18446744073709551615 is the
  // largest unsigned 64-bit value and is kept exactly.
  const Case cases[] = {
      // no children, empty children, extra member
      {R"({"node":{"kind":"text","text":"t"},"sourceRange":{"start":0,"end":1}})", leaf},
      {R"({"children":[],"sourceRange":{"start":0,"end":1},"node":{"kind":"text","text":"t"}})",
       leaf},
      {R"({"x":[1,{"y":null}],"node":{"kind":"text","text":"t"},"sourceRange":{"start":0,"end":1}})",
       leaf},
      // tag last
      {R"({"node":{"text":"t","kind":"text"},"sourceRange":{"start":0,"end":1}})", leaf},
      // positional forms
      {R"([["text","t"],[0,1]])", leaf},
      {R"([{"kind":"text","text":"t"},{"end":1,"start":0},[]])", leaf},
      // an index tag, inside buffered content
      {R"({"node":{"kind":0,"text":"t"},"sourceRange":[0,1]})", leaf},
      {R"({"node":{"kind":4,"destination":"d","title":"t"},"sourceRange":[0,1]})",
       R"({"node":{"kind":"link","destination":"d","title":"t"},"sourceRange":{"start":0,"end":1}})"},
      // payload-less kinds skip other members, keys of other kinds included
      {R"({"node":{"kind":"strong","text":"ignored","z":1},"sourceRange":[0,1]})",
       R"({"node":{"kind":"strong"},"sourceRange":{"start":0,"end":1}})"},
      {R"({"node":["strong"],"sourceRange":[0,1]})",
       R"({"node":{"kind":"strong"},"sourceRange":{"start":0,"end":1}})"},
      {R"({"node":["link","d","t"],"sourceRange":[0,1]})",
       R"({"node":{"kind":"link","destination":"d","title":"t"},"sourceRange":{"start":0,"end":1}})"},
      // ranges are not checked against each other
      {R"({"node":["softBreak"],"sourceRange":[9,2]})",
       R"({"node":{"kind":"softBreak"},"sourceRange":{"start":9,"end":2}})"},
      {R"({"node":["softBreak"],"sourceRange":[0,18446744073709551615]})",
       R"({"node":{"kind":"softBreak"},"sourceRange":{"start":0,"end":18446744073709551615}})"},
  };
  for (const auto& c : cases) {
    auto read = read_through_body(c.json);
    // Stops before the result is dereferenced, and shows both the input and the reason.
    ASSERT_TRUE(read) << c.json << ": " << read.error().to_string();
    EXPECT_EQ(written(*read), c.rewritten) << c.json;
  }
}

// Messages are matched in full, so a change in wording or in the order of checks is visible. With
// several faults in one input, only the first one found is reported.
TEST(InlineNode, ReaderRefusals) {
  struct Case {
    std::string_view json;
    std::string_view message;
  };
  // A list that is too short names the expected struct, while one that is too long says only how
  // many elements were expected. Lengths of a positional node leave out the tag, so ["link","d"]
  // has length 1. When several members are missing the first declared is named, so {} complains
  // about node. An integer one above the unsigned 64-bit maximum is parsed as floating point and
  // refused by type. Null children are refused, although leaving them out is fine. Strong with an
  // extra array element fails, while extra object members are skipped.
  const Case cases[] = {
      {R"("x")", "invalid type: string \"x\", expected struct InlineNode"},
      {R"([])", "invalid length 0, expected struct InlineNode with 3 elements"},
      {R"([["strong"]])", "invalid length 1, expected struct InlineNode with 3 elements"},
      {R"([["strong"],[0,1],[],1])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"sourceRange":[0,1]})", "missing field `node`"},
      {R"({"node":["strong"]})", "missing field `sourceRange`"},
      {R"({})", "missing field `node`"},
      {R"({"node":["strong"],"node":["strong"],"sourceRange":[0,1]})", "duplicate field `node`"},
      {R"({"node":["strong"],"sourceRange":[0,1],"children":null})",
       "invalid type: null, expected a sequence"},
      // ranges
      {R"({"node":["strong"],"sourceRange":1})",
       "invalid type: integer `1`, expected struct SourceRange"},
      {R"({"node":["strong"],"sourceRange":[1]})",
       "invalid length 1, expected struct SourceRange with 2 elements"},
      {R"({"node":["strong"],"sourceRange":[1,2,3]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"node":["strong"],"sourceRange":{"end":1}})", "missing field `start`"},
      {R"({"node":["strong"],"sourceRange":{}})", "missing field `start`"},
      {R"({"node":["strong"],"sourceRange":{"start":1}})", "missing field `end`"},
      {R"({"node":["strong"],"sourceRange":{"start":1,"start":1,"end":2}})",
       "duplicate field `start`"},
      {R"({"node":["strong"],"sourceRange":[-1,2]})", "invalid value: integer `-1`, expected u64"},
      {R"({"node":["strong"],"sourceRange":[1.5,2]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"node":["strong"],"sourceRange":["1",2]})", "invalid type: string \"1\", expected u64"},
      {R"({"node":["strong"],"sourceRange":[0,18446744073709551616]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      // kinds
      {R"({"node":"text","sourceRange":[0,1]})",
       "invalid type: string \"text\", expected internally tagged enum InlineNodeKind"},
      {R"({"node":{"text":"t"},"sourceRange":[0,1]})", "missing field `kind`"},
      {R"({"node":[],"sourceRange":[0,1]})", "missing field `kind`"},
      {R"({"node":{"kind":"text","kind":"text","text":"t"},"sourceRange":[0,1]})",
       "duplicate field `kind`"},
      {R"({"node":{"kind":"Text","text":"t"},"sourceRange":[0,1]})",
       "unknown variant `Text`, expected one of `text`, `strong`, `emphasis`, `strikethrough`, "
       "`link`, `image`, `inlineCode`, `softBreak`, `inlineMath`, `rawExtension`"},
      {R"({"node":{"kind":10},"sourceRange":[0,1]})",
       "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {R"({"node":{"kind":-1},"sourceRange":[0,1]})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"node":{"kind":true},"sourceRange":[0,1]})",
       "invalid type: boolean `true`, expected variant identifier"},
      {R"({"node":{"kind":"link","destination":"d"},"sourceRange":[0,1]})",
       "missing field `title`"},
      {R"({"node":{"kind":"link"},"sourceRange":[0,1]})", "missing field `destination`"},
      {R"({"node":{"kind":"link","destination":"d","title":null},"sourceRange":[0,1]})",
       "invalid type: null, expected a string"},
      {R"({"node":{"kind":"text","text":"a","text":"b"},"sourceRange":[0,1]})",
       "duplicate field `text`"},
      {R"({"node":["link","d"],"sourceRange":[0,1]})",
       "invalid length 1, expected struct variant InlineNodeKind::Link with 2 elements"},
      {R"({"node":["image"],"sourceRange":[0,1]})",
       "invalid length 0, expected struct variant InlineNodeKind::Image with 2 elements"},
      {R"({"node":["text"],"sourceRange":[0,1]})",
       "invalid length 0, expected struct variant InlineNodeKind::Text with 1 element"},
      {R"({"node":["inlineCode"],"sourceRange":[0,1]})",
       "invalid length 0, expected struct variant InlineNodeKind::InlineCode with 1 element"},
      {R"({"node":["inlineMath"],"sourceRange":[0,1]})",
       "invalid length 0, expected struct variant InlineNodeKind::InlineMath with 1 element"},
      {R"({"node":["rawExtension"],"sourceRange":[0,1]})",
       "invalid length 0, expected struct variant InlineNodeKind::RawExtension with 1 element"},
      {R"({"node":["text","a","b"],"sourceRange":[0,1]})",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"node":["strong","x"],"sourceRange":[0,1]})",
       "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) {
    // The comparison uses the message without its position, because the wrapper text would shift
    // every column.
    EXPECT_EQ(message_of(read_through_body(c.json)), c.message) << c.json;
  }
}

// Equality covers the kind, its strings, both ends of the range and the children. Two nodes that
// would look alike on screen but come from different places in the source are therefore unequal.
TEST(InlineNode, EqualityIsStructuralAndCountsRanges) {
  InlineNode a = text_node("x", 0, 1);
  EXPECT_TRUE(inline_node_eq(a, text_node("x", 0, 1)));
  EXPECT_FALSE(inline_node_eq(a, text_node("x", 1, 2)));
  EXPECT_FALSE(inline_node_eq(a, text_node("x", 0, 2)));
  EXPECT_FALSE(inline_node_eq(a, text_node("y", 0, 1)));
  // The same string and range under another kind is still different.
  EXPECT_FALSE(inline_node_eq(a, InlineNode{InlineCode{"x"}, {0, 1}, {}}));
  // Link and image hold the same pair of strings, so only the kind can tell them apart here.
  EXPECT_FALSE(inline_node_eq(InlineNode{InlineLink{"d", "t"}, {0, 1}, {}},
                              InlineNode{InlineImage{"d", "t"}, {0, 1}, {}}));
  EXPECT_FALSE(inline_node_eq(InlineNode{InlineLink{"d", "t"}, {0, 1}, {}},
                              InlineNode{InlineLink{"d", "u"}, {0, 1}, {}}));

  // Three trees with the same root: two with the children swapped and one that stops after the
  // first child. They catch a comparison that ignores order or that ends with the shorter list.
  InlineNode ab{InlineStrong{}, {0, 9}, {text_node("a", 1, 2), text_node("b", 2, 3)}};
  InlineNode ba{InlineStrong{}, {0, 9}, {text_node("b", 2, 3), text_node("a", 1, 2)}};
  InlineNode a_only{InlineStrong{}, {0, 9}, {text_node("a", 1, 2)}};
  EXPECT_TRUE(inline_node_eq(ab, ab));
  EXPECT_FALSE(inline_node_eq(ab, ba));
  EXPECT_FALSE(inline_node_eq(ab, a_only));
  EXPECT_TRUE(ab == InlineNode(ab));
  // The first elements match, so the result depends on the lengths being compared.
  EXPECT_FALSE(inline_nodes_eq(std::vector{a}, std::vector{a, a}));
}

}  // namespace
}  // namespace orbel::core
