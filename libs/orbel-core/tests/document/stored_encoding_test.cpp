/*
 * Fixes the stored JSON of blocks and documents byte for byte, together with the error texts and
 * columns of their readers. Sample builders feed the serializers, whose output is compared with
 * literals and then read back, both from text and from a parsed JsonValue. Refusal tests edit one
 * valid literal at a time and compare the whole message. Serializers append to the string they are
 * given, so a test that reuses a string clears it between calls. Changing a sample value or
 * literal therefore shifts expected texts, columns and digests elsewhere.
 */
#include "orbel/core/document/stored_encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/json/json_reader.hpp"

namespace orbel::core {
namespace {

// Unwraps the result directly; the seconds and nanoseconds passed must form a timestamp from_unix
// accepts.
Timestamp at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return *Timestamp::from_unix(seconds, nanos);
}

// 2023-11-14T22:13:20Z
constexpr std::int64_t kSeconds = 1'700'000'000;

// The smallest block the tests use. Properties, both markdown texts and the body keep their
// defaults, which is why its written form shows an empty properties map and none of the other
// three keys. kBlock is the same block as text, so the two have to change together.
Block plain_block() {
  Block block;
  block.id = "b";
  block.kind = BlockKind::Paragraph;
  block.content = "Hi";
  block.version = 1;
  block.content_hash = "h";
  return block;
}

// Both timestamps are the same instant, and parent, notebook, status, favourite flag and blocks
// keep their defaults. kDocument is the written form of this value; keep them in step.
Document plain_document() {
  Document document;
  document.id = "d";
  document.workspace_id = "w";
  document.title = "T";
  document.revision = 2;
  document.created_at = at(kSeconds);
  document.updated_at = at(kSeconds);
  return document;
}

// The two blocks of the golden snapshot below, properties given out of order.
std::vector<Block> golden_blocks() {
  Block heading = plain_block();
  heading.id = "b1";
  heading.kind = BlockKind::Heading2;
  heading.content = "Line\nnext \x1f / \xC3\xA9\xE6\xBC\xA2";
  // Given as b before a, and y before x inside b. The golden text has a before b and x before y,
  // so ordering applies to nested objects as well, while array elements keep their places.
  heading.properties =
      JsonObject::from_members({{"b", JsonObject::from_members({{"y", nullptr}, {"x", true}})},
                                {"a", JsonArray{1, -2, 0.5}}});
  heading.version = 2;
  heading.content_hash = "c1";
  heading.markdown_source = "## Line";
  Block code = plain_block();
  code.id = "b2";
  code.kind = BlockKind::CodeBlock;
  code.content = "x";
  code.properties = JsonObject{{"language", "c"}};
  code.content_hash = "c2";
  code.original_markdown = "```c\nx\n```";
  code.body = CodeContent{"x", "c"};
  return {heading, code};
}

// The first pieces are ordinary literals because the UTF-8 bytes are spelled as hex escapes, which
// a raw literal would leave as plain characters. In the raw pieces \n is a backslash and an n,
// just as JSON writes it.
constexpr std::string_view kGoldenBlocks =
    "[{\"id\":\"b1\",\"kind\":\"heading2\",\"content\":\"Line\\nnext \\u001f / "
    "\xC3\xA9\xE6\xBC\xA2\","
    R"("properties":{"a":[1,-2,0.5],"b":{"x":true,"y":null}},"version":2,"contentHash":"c1",)"
    R"("markdownSource":"## Line"},{"id":"b2","kind":"codeBlock","content":"x",)"
    R"("properties":{"language":"c"},"version":1,"contentHash":"c2",)"
    R"("originalMarkdown":"```c\nx\n```",)"
    R"("body":{"kind":"codeContent","text":"x","language":"c"}}])";

template <class T>
std::string message_of(const JsonResult<T>& result) {
  // Success yields the marker (read), so an input that is wrongly accepted shows up as a plain
  // text mismatch, and a table can also state that a read is expected to succeed.
  return result ? std::string("(read)") : result.error().to_string();
}

TEST(StoredEncoding, BlockAndDocumentWrittenForms) {
  std::string out;
  serialize_block(out, plain_block());
  EXPECT_EQ(out, R"({"id":"b","kind":"paragraph","content":"Hi","properties":{},"version":1,)"
                 R"("contentHash":"h"})");

  out.clear();
  serialize_blocks(out, golden_blocks());
  EXPECT_EQ(out, kGoldenBlocks);

  out.clear();
  // The content form leaves out id, version and contentHash, and keeps the remaining keys in the
  // same order as the block.
  serialize_block_content(out, block_content_of(golden_blocks()[1]));
  EXPECT_EQ(out, R"({"kind":"codeBlock","content":"x","properties":{"language":"c"},)"
                 R"("originalMarkdown":"```c\nx\n```","body":{"kind":"codeContent","text":"x",)"
                 R"("language":"c"}})");

  out.clear();
  serialize_document(out, plain_document());
  EXPECT_EQ(out, R"({"id":"d","workspaceId":"w","title":"T","revision":2,"status":"active",)"
                 R"("isFavorite":false,"blocks":[],"createdAt":"2023-11-14T22:13:20Z",)"
                 R"("updatedAt":"2023-11-14T22:13:20Z"})");

  // Sets what the plain document leaves at its defaults. The two optional ids appear between
  // workspaceId and title, and the negative revision shows that the number is signed.
  Document full = plain_document();
  full.parent_document_id = "p";
  full.notebook_id = "n";
  full.revision = -9;
  full.status = DocumentStatus::Deleted;
  full.is_favorite = true;
  full.blocks = {plain_block()};
  out.clear();
  serialize_document(out, full);
  EXPECT_EQ(out,
            R"({"id":"d","workspaceId":"w","parentDocumentId":"p","notebookId":"n","title":"T",)"
            R"("revision":-9,"status":"deleted","isFavorite":true,"blocks":[{"id":"b",)"
            R"("kind":"paragraph","content":"Hi","properties":{},"version":1,"contentHash":"h"}],)"
            R"("createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20Z"})");

  out.clear();
  // Writes the properties map alone, with the same key order it has inside a block.
  serialize_block_properties(out, golden_blocks()[0].properties);
  EXPECT_EQ(out, R"({"a":[1,-2,0.5],"b":{"x":true,"y":null}})");
}

TEST(StoredEncoding, TimestampFractions) {
  struct Case {
    std::uint32_t nanos;
    const char* written;
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing. So 250'000'000
  // ns gives .250, and 120'000 ns is 120 microseconds and gives .000120 with its last zero kept.
  const Case cases[] = {
      {0, "2023-11-14T22:13:20Z"},
      {250'000'000, "2023-11-14T22:13:20.250Z"},
      {1'000, "2023-11-14T22:13:20.000001Z"},
      {1, "2023-11-14T22:13:20.000000001Z"},
      {120'000, "2023-11-14T22:13:20.000120Z"},
  };
  for (const auto& c : cases) {
    Document document = plain_document();
    document.updated_at = at(kSeconds, c.nanos);
    std::string out;
    serialize_document(out, document);
    // The closing quote and brace are part of the search, so extra digits after the expected
    // fraction would make it fail, as would any member after updatedAt.
    EXPECT_NE(out.find(std::string("\"updatedAt\":\"") + c.written + "\"}"), std::string::npos)
        << out;
  }

  std::string text;
  serialize_document(text, plain_document());
  // Replaces the first match, which is createdAt; updatedAt keeps its Z form. 06:13:20 at +08:00
  // on the 15th is 22:13:20 UTC on the 14th, the same instant as kSeconds. The offset is not kept,
  // so writing the document again gives no +08:00.
  text.replace(text.find("2023-11-14T22:13:20Z"), 20, "2023-11-15T06:13:20+08:00");
  auto read = deserialize_document(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->created_at, at(kSeconds));
  std::string again;
  serialize_document(again, *read);
  EXPECT_EQ(again.find("+08:00"), std::string::npos);
}

TEST(StoredEncoding, EnumerationColumnTexts) {
  // Walks the kinds by casting an index, which relies on the enumerators running from 0 to
  // kBlockKindCount - 1 without gaps. A new kind is covered once the count includes it.
  for (std::size_t i = 0; i < kBlockKindCount; ++i) {
    auto kind = static_cast<BlockKind>(i);
    std::string text = block_kind_json(kind);
    EXPECT_EQ(text, "\"" + std::string(block_kind_name(kind)) + "\"");
    EXPECT_EQ(deserialize_block_kind(text), kind);
  }
  EXPECT_EQ(document_status_json(DocumentStatus::Archived), "\"archived\"");
  // Two writes into one string without clearing it: the second text lands directly behind the
  // first, which shows that serializers append and add no separator.
  std::string out;
  serialize_document_status(out, DocumentStatus::Deleted);
  serialize_block_kind(out, BlockKind::FileReference);
  EXPECT_EQ(out, "\"deleted\"\"fileReference\"");

  // Whitespace around the value is allowed. The next two checks cover the other accepted spelling,
  // an object with the variant name as its one key and null as its value.
  EXPECT_EQ(deserialize_document_status(" \t\"active\"\r\n"), DocumentStatus::Active);
  EXPECT_EQ(deserialize_document_status(R"({"archived":null})"), DocumentStatus::Archived);
  EXPECT_EQ(deserialize_document_status_value(JsonObject{{"archived", nullptr}}),
            DocumentStatus::Archived);
  EXPECT_EQ(deserialize_block_kind_value(JsonValue("todo")), BlockKind::Todo);

  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1. A bad name is reported at its closing quote, the 8th character of
  // "Active" with its quotes, while trailing text is reported at its own first character, here the
  // 9th.
  const Case refused[] = {
      {R"("Active")",
       "unknown variant `Active`, expected one of `active`, `archived`, `deleted` at line 1 "
       "column 8"},
      {R"("active"x)", "trailing characters at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(message_of(deserialize_document_status(c.text)), c.message) << c.text;
  }
  // The 49 characters end just inside the list of accepted names, so the test need not repeat
  // every block kind.
  EXPECT_EQ(message_of(deserialize_block_kind(R"("Paragraph")")).substr(0, 49),
            "unknown variant `Paragraph`, expected one of `par");
  // Readers that take a parsed value have no text to point into, so their messages carry no line
  // and column. Two keys and no keys are refused alike, since neither names one variant.
  EXPECT_EQ(message_of(deserialize_document_status_value(
                JsonObject{{"archived", nullptr}, {"active", nullptr}})),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(message_of(deserialize_document_status_value(JsonObject{})),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(message_of(deserialize_block_kind_value(JsonValue(2))),
            "invalid type: integer `2`, expected string or map");
}

TEST(StoredEncoding, EnumerationColumnsNameTheTypeTheyHold) {
  struct Case {
    const char* text;
    std::string message;
  };
  // The column is that of the last character of the offending value, not its start: in " null "
  // the word ends at column 5, and an array or object is reported at its closing bracket. For
  // {"active":1} this gives 12, the closing brace, although the message is about the 1 before it.
  const Case statuses[] = {
      {"0", "invalid type: integer `0`, expected string or map at line 1 column 1"},
      {" null ", "invalid type: null, expected string or map at line 1 column 5"},
      {"true", "invalid type: boolean `true`, expected string or map at line 1 column 4"},
      {R"(["active"])", "invalid type: sequence, expected string or map at line 1 column 10"},
      {R"({"active":null,"deleted":null})",
       "invalid value: map, expected map with a single key at line 1 column 30"},
      {R"({"active":1})", "invalid type: integer `1`, expected unit at line 1 column 12"},
      {R"({"Active":null})",
       "unknown variant `Active`, expected one of `active`, `archived`, `deleted` at line 1 "
       "column 15"},
  };
  for (const Case& c : statuses) {
    EXPECT_EQ(message_of(deserialize_document_status(c.text)), c.message) << c.text;
  }
  EXPECT_EQ(message_of(deserialize_block_kind("11")),
            "invalid type: integer `11`, expected string or map at line 1 column 2");
  EXPECT_EQ(message_of(deserialize_block_kind("{}")),
            "invalid value: map, expected map with a single key at line 1 column 2");
  EXPECT_EQ(deserialize_block_kind(R"( {"codeBlock":null} )"), BlockKind::CodeBlock);
  // The whole text is still one JSON document within the nesting limit.
  EXPECT_EQ(message_of(deserialize_block_kind(R"("todo" "todo")")),
            "trailing characters at line 1 column 8");
  // The 128th opening bracket goes past the nesting limit. That error wins over the complaint that
  // a sequence is no status, because the text is never read as far as the end of the array.
  EXPECT_EQ(message_of(deserialize_document_status(std::string(128, '[') + std::string(128, ']'))),
            "recursion limit exceeded at line 1 column 128");
  // Inside a block or a document, too.
  EXPECT_EQ(message_of(deserialize_block(
                R"({"id":"b","kind":3,"content":"","version":1,"contentHash":"h"})")),
            "invalid type: integer `3`, expected string or map at line 1 column 18");
  // This text also lacks blocks and both timestamps, yet status is what gets reported: a bad value
  // stops the read where it stands, before absent fields are looked for.
  EXPECT_EQ(message_of(deserialize_document(
                R"({"id":"d","workspaceId":"w","title":"t","revision":0,"status":null})")),
            "invalid type: null, expected string or map at line 1 column 66");
}

TEST(StoredEncoding, BodyPartsReadOnTheirOwn) {
  // Unwraps the parse directly, so the texts below must be valid JSON. What is tested is the step
  // from a parsed value to a record, hence messages without positions.
  auto read = [](std::string_view text) { return *parse_json(text); };
  // The end is 2^64 - 1, the largest u64, so the parsed value has to keep it as an exact integer;
  // a double could not. The keys also come in reverse order.
  EXPECT_EQ(deserialize_source_range_value(read(R"({"end":18446744073709551615,"start":3})")),
            (SourceRange{3, 18446744073709551615u}));
  EXPECT_EQ(deserialize_table_cell_value(read(R"({"inlines":[],"x":1})")), TableCell{});
  // A strong node carries no text of its own, so that key is ignored, and leaving out children
  // gives an empty list.
  auto node = deserialize_inline_node_value(
      read(R"({"node":{"kind":"strong","text":"skipped"},"sourceRange":{"start":0,"end":5}})"));
  ASSERT_TRUE(node) << node.error().to_string();
  EXPECT_EQ(*node, (InlineNode{InlineStrong{}, {0, 5}, {}}));

  using Decode = std::string (*)(const JsonValue&);
  // None of these three lambdas captures anything, so each converts to a plain function pointer.
  // By returning the message text they hide their different result types, and one table can hold
  // cases for all of them.
  const Decode range = [](const JsonValue& v) {
    return message_of(deserialize_source_range_value(v));
  };
  const Decode cell = [](const JsonValue& v) {
    return message_of(deserialize_table_cell_value(v));
  };
  const Decode inline_node = [](const JsonValue& v) {
    return message_of(deserialize_inline_node_value(v));
  };
  struct Case {
    const char* name;
    Decode decode;
    const char* text;
    std::string message;
  };
  // Absent and null are different here. Children may be left out, as shown above, but children set
  // to null is a type error, and so is inlines set to null. When both node and sourceRange are
  // missing, node is the one named.
  const Case cases[] = {
      {"start_fraction", range, R"({"start":1.5,"end":2})",
       "invalid type: floating point `1.5`, expected u64"},
      {"start_negative", range, R"({"start":-1,"end":2})",
       "invalid value: integer `-1`, expected u64"},
      {"end_missing", range, R"({"start":1})", "missing field `end`"},
      {"cell_without_inlines", cell, R"({})", "missing field `inlines`"},
      {"cell_inlines_null", cell, R"({"inlines":null})", "invalid type: null, expected a sequence"},
      {"node_and_range_missing", inline_node, R"({"children":[]})", "missing field `node`"},
      {"range_missing", inline_node, R"({"node":{"kind":"softBreak"}})",
       "missing field `sourceRange`"},
      {"children_null", inline_node,
       R"({"node":{"kind":"softBreak"},"sourceRange":{"start":0,"end":1},"children":null})",
       "invalid type: null, expected a sequence"},
      {"link_without_title", inline_node,
       R"({"node":{"kind":"link","destination":"u"},"sourceRange":{"start":0,"end":1}})",
       "missing field `title`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(read(c.text)), c.message);
  }
}

TEST(StoredEncoding, EveryRecordReadsBackEqualAndWritesTheSameBytes) {
  std::vector<Block> blocks = golden_blocks();
  // Adds a block without optional parts and a table, so the loop covers blocks with no body, a
  // code body and a nested table body.
  blocks.push_back(plain_block());
  Block table = plain_block();
  table.kind = BlockKind::Table;
  table.content = "a";
  // One left-aligned column and one row with a single cell, whose inline text a spans the source
  // range 0 to 1.
  table.body = TableContent{{TableAlignment::Left},
                            {{TableCell{{InlineNode{InlineText{"a"}, {0, 1}, {}}}}}}};
  blocks.push_back(table);
  for (const Block& block : blocks) {
    SCOPED_TRACE(block.id);
    std::string text;
    serialize_block(text, block);
    auto read = deserialize_block(text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, block);
    // Comparing the second text as well as the value catches output that reads back equal but is
    // spelled differently, which would change a hash taken over the bytes.
    std::string again;
    serialize_block(again, *read);
    EXPECT_EQ(again, text);
    // The same block has to come back through the value tree too, both from the JsonValue and from
    // its object directly.
    JsonValue value = to_json_value(block);
    EXPECT_EQ(deserialize_block_value(value), block);
    EXPECT_EQ(visit_block_map_value(value.as_object()), block);

    // Repeats the round trip for the content form. The strings are cleared first because the
    // serializers append to them.
    BlockContent content = block_content_of(block);
    text.clear();
    serialize_block_content(text, content);
    auto content_read = deserialize_block_content(text);
    ASSERT_TRUE(content_read) << content_read.error().to_string();
    EXPECT_EQ(*content_read, content);
    again.clear();
    serialize_block_content(again, *content_read);
    EXPECT_EQ(again, text);
    EXPECT_EQ(deserialize_block_content_value(to_json_value(content)), content);

    text.clear();
    serialize_block_properties(text, block.properties);
    EXPECT_EQ(deserialize_block_properties(text), block.properties);
  }

  Document document = plain_document();
  document.parent_document_id = "";
  document.notebook_id = "n";
  document.is_favorite = true;
  document.status = DocumentStatus::Archived;
  document.blocks = blocks;
  // 7 ns needs all nine fraction digits, so any loss of precision on the way would make the
  // documents unequal.
  document.updated_at = at(kSeconds, 7);
  // The plain document runs through the same checks, so absent optional ids and an empty block
  // list are covered next to the filled ones.
  for (const Document& d : {plain_document(), document}) {
    std::string text;
    serialize_document(text, d);
    auto read = deserialize_document(text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, d);
    std::string again;
    serialize_document(again, *read);
    EXPECT_EQ(again, text);
    EXPECT_EQ(deserialize_document_value(to_json_value(d)), d);
  }
}

TEST(StoredEncoding, BlocksHashCoversTheExactBytes) {
  // Digests taken with sha256sum over the texts.
  EXPECT_EQ(document_blocks_sha256_hex(golden_blocks()),
            "e9fb8513892d5d1abb2ffb35a39f6e72e9b5ebd6fd20992b26bac5e66000356c");
  // With no blocks the hashed text is [], not zero bytes.
  EXPECT_EQ(document_blocks_sha256_hex({}),
            "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  std::vector<Block> changed = golden_blocks();
  // Raises the version from 1 to 3 and leaves content_hash at c2, so the two digests can differ
  // through the version alone.
  changed[1].version = 3;  // not part of the content hash, but part of the snapshot
  EXPECT_NE(document_blocks_sha256_hex(changed), document_blocks_sha256_hex(golden_blocks()));
}

// Written form of plain_block, 90 characters long. The columns expected in the refusal tests are
// counted in this text: without its contentHash member, 18 characters with the comma, it ends at
// column 72.
constexpr std::string_view kBlock =
    R"({"id":"b","kind":"paragraph","content":"Hi","properties":{},"version":1,"contentHash":"h"})";
constexpr std::string_view kDocument =
    R"({"id":"d","workspaceId":"w","title":"T","revision":2,"status":"active","isFavorite":false,)"
    R"("blocks":[],"createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20Z"})";

// Replaces the first occurrence of from. A pattern that is not found fails the test and returns
// the base unchanged, so an edit that no longer matches its literal cannot pass unnoticed as a
// valid input.
std::string with(std::string_view base, std::string_view from, std::string_view to) {
  std::string text(base);
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(StoredEncoding, ReadersAcceptEveryFormTheyShould) {
  Block with_props = plain_block();
  with_props.properties = JsonObject{{"k", JsonObject{{"a", 1}}}};
  Block negative = plain_block();
  negative.version = -3;
  struct Case {
    const char* name;
    std::string text;
    Block expected;
  };
  // Each text must give the same block whether it is read directly or parsed first. Besides the
  // keyed form, a block may be an array in field order, where the three optional parts at the end
  // can be null or left off. Unknown keys are dropped at block level, while inside properties
  // every key is data and a repeated one keeps its later value.
  const std::vector<Case> cases{
      {"keyed", std::string(kBlock), plain_block()},
      {"without_properties", with(kBlock, R"("properties":{},)", ""), plain_block()},
      {"nulls_are_absent",
       with(kBlock, R"("contentHash":"h")",
            R"("contentHash":"h","body":null,"originalMarkdown":null,"markdownSource":null)"),
       plain_block()},
      {"unknown_key_dropped", with(kBlock, R"("id":"b",)", R"("documentId":"d","id":"b",)"),
       plain_block()},
      {"repeated_key_inside_properties_keeps_the_later",
       with(kBlock, R"("properties":{})", R"("properties":{"k":1,"k":{"a":1}})"), with_props},
      {"negative_version", with(kBlock, R"("version":1)", R"("version":-3)"), negative},
      {"kind_as_unit_object", with(kBlock, R"("paragraph")", R"({"paragraph":null})"),
       plain_block()},
      {"positional_six", R"(["b","paragraph","Hi",{},1,"h"])", plain_block()},
      {"positional_nine", R"(["b","paragraph","Hi",{},1,"h",null,null,null])", plain_block()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deserialize_block(c.text), c.expected);
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(deserialize_block_value(*parsed), c.expected);
  }

  Document plain = plain_document();
  // A missing isFavorite reads as false, and null for either optional id equals leaving the key
  // out.
  EXPECT_EQ(deserialize_document(with(kDocument, R"("isFavorite":false,)", "")), plain);
  EXPECT_EQ(deserialize_document(with(kDocument, R"("title")",
                                      R"("parentDocumentId":null,"notebookId":null,"title")")),
            plain);
  // In the array form the two absent ids still need their nulls, since position alone decides
  // which field an element belongs to.
  EXPECT_EQ(
      deserialize_document(R"(["d","w",null,null,"T",2,"active",false,[],"2023-11-14T22:13:20Z",)"
                           R"("2023-11-14T22:13:20Z"])"),
      plain);
  // Kind and content are enough for a content record; the other four fields fall back to empty
  // properties and absent parts.
  BlockContent two{BlockKind::Quote, "x", {}, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(deserialize_block_content(R"(["quote","x"])"), two);
  EXPECT_EQ(deserialize_block_content(R"({"content":"x","kind":"quote"})"), two);
}

// One refused text with the message expected from each reader. The from_value text (skip) marks
// input that is not a single valid JSON text and so gives no value to pass on.
struct RefusedCase {
  const char* name;
  std::string text;
  std::string from_text;
  std::string from_value;  // empty: as from_text without its position
};

// The readers come in as callables because those for blocks and documents return different types;
// message_of turns either into text.
template <class Text, class Value>
void expect_refusals(const std::vector<RefusedCase>& cases, Text from_text, Value from_value) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(from_text(c.text)), c.from_text);
    if (c.from_value == "(skip)") continue;
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    std::string expected = c.from_value;
    if (expected.empty()) expected = c.from_text.substr(0, c.from_text.rfind(" at line "));
    EXPECT_EQ(message_of(from_value(*parsed)), expected);
  }
}

TEST(StoredEncoding, BlockRefusals) {
  // The two readers part ways in two cases. A repeated id is refused in text, but parsing has
  // already folded it into one key, so the value reads. A tenth array element is trailing
  // characters in text and a wrong length as a value. For short arrays the number is the index of
  // the first required element not found: with three elements, index 3 is properties, which may be
  // absent, so version at index 4 is reported as length 4.
  const std::vector<RefusedCase> cases{
      {"missing_content_hash", with(kBlock, R"(,"contentHash":"h")", ""),
       "missing field `contentHash` at line 1 column 72", ""},
      {"missing_kind_and_version",
       with(with(kBlock, R"("kind":"paragraph",)", ""), R"("version":1,)", ""),
       "missing field `kind` at line 1 column 59", ""},
      {"two_ids", with(kBlock, R"("id":"b",)", R"("id":"b","id":"c",)"),
       "duplicate field `id` at line 1 column 14", "(read)"},
      {"properties_null", with(kBlock, R"("properties":{})", R"("properties":null)"),
       "invalid type: null, expected a map at line 1 column 61", ""},
      {"version_fraction", with(kBlock, R"("version":1)", R"("version":1.0)"),
       "invalid type: floating point `1.0`, expected i64 at line 1 column 73", ""},
      {"version_exponent", with(kBlock, R"("version":1)", R"("version":1e2)"),
       "invalid type: floating point `100.0`, expected i64 at line 1 column 73", ""},
      {"version_above_i64", with(kBlock, R"("version":1)", R"("version":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 89", ""},
      {"id_number", with(kBlock, R"("id":"b")", R"("id":5)"),
       "invalid type: integer `5`, expected a string at line 1 column 7", ""},
      {"body_tag_index_outside_an_operation",
       with(kBlock, R"("contentHash":"h")",
            R"("contentHash":"h","body":{"kind":1,"text":"x","language":""})"),
       "invalid type: integer `1`, expected variant identifier at line 1 column 106", ""},
      {"positional_three", R"(["b","paragraph","Hi"])",
       "invalid length 4, expected struct Block with 9 elements at line 1 column 22", ""},
      {"positional_ten", R"(["b","paragraph","Hi",{},1,"h",null,null,null,1])",
       "trailing characters at line 1 column 47",
       "invalid length 10, expected fewer elements in array"},
      {"positional_trailing_comma", R"(["b","paragraph","Hi",{},1,"h",null,null,null,])",
       "trailing comma at line 1 column 47", "(skip)"},
      {"not_a_record", "true",
       "invalid type: boolean `true`, expected struct Block at line 1 column 4", ""},
  };
  expect_refusals(
      cases, [](std::string_view text) { return deserialize_block(text); },
      [](const JsonValue& value) { return deserialize_block_value(value); });

  // The same counting: content, at index 1, is the first required element missing.
  EXPECT_EQ(message_of(deserialize_block_content(R"(["paragraph"])")),
            "invalid length 1, expected struct BlockContent with 6 elements at line 1 column 13");
}

TEST(StoredEncoding, DocumentRefusals) {
  // isFavorite may be left out but not null, and a string that spells true is not converted. The
  // blocks list is required even though it may be empty. Ten positional elements leave updatedAt,
  // index 10, unfilled, which gives length 10.
  const std::vector<RefusedCase> cases{
      {"favorite_null", with(kDocument, R"("isFavorite":false)", R"("isFavorite":null)"),
       "invalid type: null, expected a boolean at line 1 column 88", ""},
      {"favorite_string", with(kDocument, R"("isFavorite":false)", R"("isFavorite":"true")"),
       "invalid type: string \"true\", expected a boolean at line 1 column 90", ""},
      {"missing_blocks", with(kDocument, R"("blocks":[],)", ""),
       "missing field `blocks` at line 1 column 160", ""},
      {"status_capital", with(kDocument, R"("active")", R"("Active")"),
       "unknown variant `Active`, expected one of `active`, `archived`, `deleted` at line 1 "
       "column 70",
       ""},
      {"positional_ten", R"(["d","w",null,null,"T",2,"active",false,[],"2023-11-14T22:13:20Z"])",
       "invalid length 10, expected struct Document with 11 elements at line 1 column 66", ""},
      {"trailing_characters", std::string(kDocument) + " {}",
       "trailing characters at line 1 column 174", "(skip)"},
  };
  expect_refusals(
      cases, [](std::string_view text) { return deserialize_document(text); },
      [](const JsonValue& value) { return deserialize_document_value(value); });
}

TEST(StoredEncoding, NestingLimit) {
  // The block is level 1 and its properties level 2; arrays fill the rest.
  auto nested = [](int levels) {
    // Two levels are already used, so nested(127) opens 125 arrays and nested(128) opens 126.
    std::string value(static_cast<std::size_t>(levels - 2), '[');
    value.append(static_cast<std::size_t>(levels - 2), ']');
    return with(kBlock, R"("properties":{})", R"("properties":{"x":)" + value + "}");
  };
  // 127 levels is the deepest accepted block, and it must also be written back unchanged.
  auto deepest = deserialize_block(nested(127));
  ASSERT_TRUE(deepest) << deepest.error().to_string();
  std::string again;
  serialize_block(again, *deepest);
  EXPECT_EQ(again, nested(127));
  // The arrays start after 62 characters, so the 126th bracket, the one that opens level 128,
  // stands at column 188.
  EXPECT_EQ(message_of(deserialize_block(nested(128))),
            "recursion limit exceeded at line 1 column 188");
}

}  // namespace
}  // namespace orbel::core
