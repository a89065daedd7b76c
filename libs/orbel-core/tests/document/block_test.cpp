/*
 * Covers how blocks are created from content, how their content hash follows later edits, and how
 * deeply nested blocks survive a round trip through JSON. Creation validates the content first,
 * then yields a block at version 1 with its hash filled in. Editing a field does not update the
 * stored hash, so each edit here is followed by an explicit refresh before the hash is checked.
 */
#include "orbel/core/document/block.hpp"

#include <gtest/gtest.h>

#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/document/hash.hpp"
#include "orbel/core/json/json_reader.hpp"

namespace orbel::core {
namespace {

BlockContent paragraph(std::string text) {
  BlockContent content;
  content.content = std::move(text);
  return content;
}

bool is_lower_hex_64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Block, NewBlockValidatesHashesAndStartsAtVersionOne) {
  BlockContent content = paragraph("Hi");
  content.markdown_source = "Hi";
  content.original_markdown = "Hi\n";
  content.properties = JsonObject{{"k", "v"}};
  const std::string expected_hash = block_hash(content);

  auto a = new_block(content);
  auto b = new_block(content);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->version, 1);
  EXPECT_TRUE(is_lower_hex_64(a->content_hash));
  EXPECT_EQ(a->content_hash, expected_hash);
  EXPECT_EQ(a->content_hash, b->content_hash);
  // Equal content gives equal hashes but separate ids, so a hash cannot serve as a block's
  // identity.
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->id.size(), 36u);
  EXPECT_EQ(block_content_of(*a), content);  // the content moved in unchanged
  EXPECT_EQ(block_hash(*a), expected_hash);
  // A fixed digest catches a change to the hashed form itself, which the comparisons above would
  // miss because both of their sides would change together.
  EXPECT_EQ(block_hash(paragraph("Hi")),
            "9e5b1fdf1b7080ad36ff44fb1065943726aa905caf04dc0b5fcf8ced3c429f04");
}

TEST(Block, InvalidContentIsRefusedWithTheValidationError) {
  BlockContent content = paragraph("x");
  // The kind is left at its default, which does not accept a math body, so validation fails on the
  // pairing rather than on either part alone.
  content.body = MathContent{"x"};
  auto block = new_block(content);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error(), validate_block_content(content).error());
  EXPECT_EQ(block.error().to_string(),
            "block schema is invalid: structured Block body does not match its Block kind");
  auto with_id = new_block_with_id("fixed", content);
  ASSERT_FALSE(with_id);
  EXPECT_EQ(with_id.error(), block.error());
}

TEST(Block, NewBlockWithIdKeepsAnyId) {
  for (std::string id : {"", "  ", "draft-7", "not a uuid"}) {
    auto block = new_block_with_id(id, paragraph("p"));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->id, id);
    EXPECT_EQ(block->version, 1);
    EXPECT_EQ(block->content_hash, block_hash(paragraph("p")));
  }
}

TEST(Block, RefreshFollowsTheHashedFieldsOnly) {
  Block block = *new_block(paragraph("before"));
  const std::string first = block.content_hash;

  // None of these four fields feeds the hash, so the refresh gives the first value again. It also
  // leaves the version at 9, so raising the version is up to the caller.
  block.markdown_source = "**changed**";
  block.original_markdown = "changed";
  block.version = 9;
  block.id = "other";
  refresh_block_hash(block);
  EXPECT_EQ(block.content_hash, first);
  EXPECT_EQ(block.version, 9);

  block.content = "after";
  refresh_block_hash(block);
  EXPECT_EQ(block.content_hash, block_hash(paragraph("after")));

  block.kind = BlockKind::Quote;
  refresh_block_hash(block);
  EXPECT_NE(block.content_hash, block_hash(paragraph("after")));

  // The hash saved below already reflects the Quote kind, so the difference after this refresh
  // comes from the body alone.
  block.body = RawContent{"after"};
  std::string without_body = block.content_hash;
  refresh_block_hash(block);
  EXPECT_NE(block.content_hash, without_body);
}

// A record nested four levels around a document, like a change-set payload around an
// operation's block or a snapshot around a document.
std::string wrapped(const std::string& document_json) {
  return R"({"changeSet":{"operations":[{"snapshot":)" + document_json + "}]}}";
}

// Builds from the inside out: each pass moves the current node into the children of a new strong
// node. Two levels give strong(strong(text)), and zero levels return the bare text node.
InlineNode nested_strong(std::size_t levels) {
  InlineNode node{InlineText{"x"}, {0, 1}, {}};
  for (std::size_t i = 0; i < levels; ++i) {
    InlineNode outer{InlineStrong{}, {0, 1}, {}};
    outer.children.push_back(std::move(node));
    node = std::move(outer);
  }
  return node;
}

TEST(Block, DeepestValidBlockStaysReadableInsideWrappers) {
  // The deepest body and properties that validation accepts.
  const std::size_t levels = (kMaxBlockJsonDepth - 4) / 2;  // strong levels around the leaf
  BlockContent content = paragraph("x");
  content.body = InlineContent{{nested_strong(levels)}};
  // Each strong level adds two to the JSON depth on top of a fixed four. The division rounds down,
  // so an odd limit would leave the body one short, and this assertion stops the test before it
  // could pass without reaching the limit.
  ASSERT_EQ(block_body_json_depth(*content.body), kMaxBlockJsonDepth);
  JsonValue deep = 1;
  // Wraps the number in one array fewer than the limit, because the properties object around it
  // supplies the last level. A limit of 4 would mean three arrays.
  for (std::size_t i = 0; i + 1 < kMaxBlockJsonDepth; ++i) {
    JsonArray outer;
    outer.push_back(std::move(deep));
    deep = JsonValue(std::move(outer));
  }
  content.properties = JsonObject{{"deep", std::move(deep)}};
  auto block = new_block(content);
  ASSERT_TRUE(block) << block.error().to_string();

  Document document;
  document.id = "d";
  document.workspace_id = "w";
  document.title = "t";
  document.blocks.push_back(*block);
  const std::string json = to_json_string(document);
  const std::string text = wrapped(json);

  auto value = parse_json(text);
  ASSERT_TRUE(value) << value.error().to_string();
  // This reference points into the parsed tree, so value has to stay alive and unmodified while
  // the snapshot is read.
  const JsonValue& snapshot = *value->as_object()
                                   .find("changeSet")
                                   ->as_object()
                                   .find("operations")
                                   ->as_array()[0]
                                   .as_object()
                                   .find("snapshot");
  auto read = read_json_value<Document>(snapshot);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(to_json_string(*read), json);
  auto direct = read_json<Document>(json);
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_EQ(*direct, document);

  // One level more is refused before it can be stored.
  content.body = InlineContent{{nested_strong(levels + 1)}};
  // Clearing the properties leaves the extra strong level in the body as the only cause of the
  // refusal.
  content.properties = {};
  EXPECT_FALSE(new_block(content));
}

}  // namespace
}  // namespace orbel::core
