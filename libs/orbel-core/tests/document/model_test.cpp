/*
 * Checks the document model's JSON contract and its small helpers. Two sample builders supply a
 * block and a document that fill most optional members in one place and leave them out in another;
 * the written forms are compared with literal text, then read back and written again. Further
 * tests cover the defaults and looser forms a reader accepts, the inputs it refuses with their
 * messages, and the functions that find a block or copy out its content or a document's summary.
 * Each test builds its own samples, so changes made in one don't reach another.
 */
#include "orbel/core/document/model.hpp"

#include <gtest/gtest.h>

#include "orbel/core/document/block_body.hpp"
#include "orbel/core/document/change_set.hpp"

#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::core {
namespace {

// Dereferences the result without checking it, so it may be called only with seconds and
// nanoseconds that from_unix accepts. Nanoseconds are the part below one second.
Timestamp at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return *Timestamp::from_unix(seconds, nanos);
}

// Leaves original_markdown unset to show that an absent member is omitted from the output. The
// hash is a filler of 64 letters, not computed from the content, and reading keeps it as given.
Block sample_block() {
  Block block;
  block.id = "b1";
  block.kind = BlockKind::Paragraph;
  block.content = "Hi";
  // Given in the order b, a, but written as a, b, because the object keeps its keys sorted.
  block.properties = JsonObject{{"b", 1}, {"a", JsonArray{true, nullptr, "x"}}};
  block.version = 3;
  block.content_hash = std::string(64, 'a');
  block.markdown_source = "**Hi**";
  // The ranges count positions in "**Hi**": the strong node spans all six characters, and the text
  // inside runs from 2 to 4, without the asterisks.
  block.body = InlineContent{
      {InlineNode{InlineStrong{}, {0, 6}, {InlineNode{InlineText{"Hi"}, {2, 4}, {}}}}}};
  return block;
}

// Sets values that a careless writer could get wrong: quotes and a line break in the title, a
// negative revision, and a status other than the default. The parent document id stays unset and
// must not appear in the JSON.
Document sample_document() {
  Document document;
  document.id = "d1";
  document.workspace_id = "w1";
  document.notebook_id = "n1";
  document.title = "Title \"q\"\n";
  document.revision = -4;
  document.status = DocumentStatus::Archived;
  document.is_favorite = true;
  // The second block is the mirror image of the first: it has original markdown but neither
  // markdown source nor body, and its properties are empty. Between them the two blocks show each
  // of these members both present and absent.
  document.blocks = {sample_block(), Block{"b2",
                                           BlockKind::ThematicBreak,
                                           "",
                                           {},
                                           1,
                                           std::string(64, 'b'),
                                           "---",
                                           std::nullopt,
                                           std::nullopt}};
  document.created_at = at(1'700'000'000);
  // 61.5 seconds after creation, so 22:13:20 becomes 22:14:21.500 in the written form.
  document.updated_at = at(1'700'000'061, 500'000'000);
  return document;
}

TEST(Model, KindAndStatusNamesInOrder) {
  // The position in this list must equal the enumerator's number, because the loop casts the index
  // to a kind. A new kind needs its name at the matching place.
  const std::string_view kinds[] = {
      "paragraph", "heading1",          "heading2",        "heading3",     "heading4", "heading5",
      "heading6",  "unorderedListItem", "orderedListItem", "todo",         "quote",    "codeBlock",
      "table",     "thematicBreak",     "image",           "fileReference"};
  // Without this, a kind missing from the list would make the loop read past its end.
  static_assert(std::size(kinds) == kBlockKindCount);
  for (std::size_t i = 0; i < kBlockKindCount; ++i) {
    auto kind = static_cast<BlockKind>(i);
    EXPECT_EQ(block_kind_name(kind), kinds[i]);
    // The lookup must undo the naming, which also shows that no two kinds share a name: with a
    // shared name, one of the two would come back as the other.
    EXPECT_EQ(block_kind_from_name(kinds[i]), kind);
    EXPECT_EQ(to_json_string(kind), "\"" + std::string(kinds[i]) + "\"");
  }
  // Names are matched with their case. An unknown name gives no value instead of falling back to
  // some kind.
  EXPECT_EQ(block_kind_from_name("Paragraph"), std::nullopt);
  EXPECT_EQ(document_status_name(DocumentStatus::Deleted), "deleted");
  EXPECT_EQ(document_status_from_name("archived"), DocumentStatus::Archived);
  EXPECT_EQ(to_json_string(DocumentStatus::Active), "\"active\"");
}

// Optional members disappear when unset, but empty properties are still written as {}. The second
// half sets everything and fixes the order in which the members appear.
TEST(Model, BlockContentWrittenForms) {
  // The last three values are the original markdown, the markdown source and the body, all unset.
  BlockContent content{BlockKind::CodeBlock, "x", {}, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_string(content), R"({"kind":"codeBlock","content":"x","properties":{}})");
  content.properties = JsonObject::from_members({{"language", "c"}, {"a", 1.5}});
  content.original_markdown = "```c\nx\n```";
  content.markdown_source = "x";
  content.body = CodeContent{"x", "c"};
  EXPECT_EQ(to_json_string(content),
            R"({"kind":"codeBlock","content":"x","properties":{"a":1.5,"language":"c"},)"
            R"("originalMarkdown":"```c\nx\n```","markdownSource":"x",)"
            R"("body":{"kind":"codeContent","text":"x","language":"c"}})");
}

// One literal holds the whole document, so the order of members, the nesting and the escaping are
// checked together. The text is joined from parts only to insert the two long hashes.
TEST(Model, DocumentWrittenFormAndTimestamps) {
  std::string json = to_json_string(sample_document());
  EXPECT_EQ(
      json,
      R"({"id":"d1","workspaceId":"w1","notebookId":"n1","title":"Title \"q\"\n",)"
      R"("revision":-4,"status":"archived","isFavorite":true,"blocks":[)"
      R"({"id":"b1","kind":"paragraph","content":"Hi","properties":{"a":[true,null,"x"],"b":1},)"
      R"("version":3,"contentHash":")" +
          std::string(64, 'a') +
          R"(","markdownSource":"**Hi**","body":{"kind":"inlineContent","inlines":[)"
          R"({"node":{"kind":"strong"},"sourceRange":{"start":0,"end":6},"children":[)"
          R"({"node":{"kind":"text","text":"Hi"},"sourceRange":{"start":2,"end":4}}]}]}},)"
          R"({"id":"b2","kind":"thematicBreak","content":"","properties":{},"version":1,)"
          R"("contentHash":")" +
          std::string(64, 'b') +
          R"(","originalMarkdown":"---"}],)"
          R"("createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:14:21.500Z"})");

  struct Case {
    Timestamp t;
    std::string_view json;
  };
  // The fraction is left out when zero and otherwise takes three, six or nine digits, whichever is
  // the shortest that loses nothing: 500,000,000 ns gives .500, 1,000 ns gives .000001 and 1 ns
  // gives .000000001.
  const Case times[] = {
      {at(0), "\"1970-01-01T00:00:00Z\""},
      {at(61, 500'000'000), "\"1970-01-01T00:01:01.500Z\""},
      {at(1, 1'000), "\"1970-01-01T00:00:01.000001Z\""},
      {at(1, 1), "\"1970-01-01T00:00:01.000000001Z\""},
  };
  for (const auto& c : times) EXPECT_EQ(to_json_string(c.t), c.json);
}

TEST(Model, EveryRecordRoundTripsByteForByte) {
  Document document = sample_document();
  std::string json = to_json_string(document);
  auto read = read_json<Document>(json);
  ASSERT_TRUE(read) << read.error().to_string();
  // Comparing the values as well as the text matters: a member that was both ignored by the reader
  // and left out by the writer would still give equal text.
  EXPECT_EQ(*read, document);
  EXPECT_EQ(to_json_string(*read), json);

  Block block = sample_block();
  auto read_block = read_json<Block>(to_json_string(block));
  ASSERT_TRUE(read_block) << read_block.error().to_string();
  EXPECT_EQ(to_json_string(*read_block), to_json_string(block));

  // The content record has no id, version or hash, so it goes through its own reader and writer
  // rather than those of Block.
  BlockContent content = block_content_of(block);
  auto read_content = read_json<BlockContent>(to_json_string(content));
  ASSERT_TRUE(read_content) << read_content.error().to_string();
  EXPECT_EQ(*read_content, content);

  // The summary carries the update time but neither the creation time nor the blocks, so the
  // document can't be rebuilt from it.
  DocumentSummary summary = document_summary_of(document);
  std::string summary_json = to_json_string(summary);
  EXPECT_EQ(summary_json,
            R"({"id":"d1","workspaceId":"w1","notebookId":"n1","title":"Title \"q\"\n",)"
            R"("revision":-4,"status":"archived","isFavorite":true,)"
            R"("updatedAt":"2023-11-14T22:14:21.500Z"})");
  auto read_summary = read_json<DocumentSummary>(summary_json);
  ASSERT_TRUE(read_summary) << read_summary.error().to_string();
  EXPECT_EQ(to_json_string(*read_summary), summary_json);

  // The value tree holds the same members, in key order.
  auto tree = parse_json(json);
  ASSERT_TRUE(tree);
  // Parsing the written text and converting the document directly must end in the same tree, which
  // ties the two output routes together.
  EXPECT_EQ(to_json_value(document), *tree);
}

// Covers what may be left out or written differently. A null counts as absent for an optional
// member, unknown members are skipped, and missing properties become an empty object.
TEST(Model, ReadersApplyDefaultsAndAbsence) {
  auto content = read_json<BlockContent>(
      R"({"kind":"quote","content":"q","originalMarkdown":null,"markdownSource":null,"body":null,"extra":[1]})");
  ASSERT_TRUE(content) << content.error().to_string();
  EXPECT_TRUE(content->properties.empty());
  EXPECT_FALSE(content->original_markdown || content->markdown_source || content->body);
  EXPECT_EQ(to_json_string(*content), R"({"kind":"quote","content":"q","properties":{}})");

  // Members arrive in another order than they are written, and isFavorite is missing, so it reads
  // as false. The status comes in object form, with its name as the key and null as the value.
  auto document = read_json<Document>(
      R"({"updatedAt":"2024-01-01T10:00:00+02:00","createdAt":"2024-01-01T00:00:00.5Z",)"
      R"("blocks":[],"status":{"deleted":null},"revision":1,"title":"t","workspaceId":"w",)"
      R"("id":"d","parentDocumentId":null,"notebookId":null})");
  ASSERT_TRUE(document) << document.error().to_string();
  EXPECT_FALSE(document->is_favorite);
  EXPECT_EQ(document->status, DocumentStatus::Deleted);
  EXPECT_FALSE(document->parent_document_id || document->notebook_id);
  // Offsets are converted to UTC and not kept: 10:00 at +02:00 is written back as 08:00Z. A
  // fraction of .5 comes back padded to .500.
  EXPECT_EQ(to_json_string(document->updated_at), "\"2024-01-01T08:00:00Z\"");
  EXPECT_EQ(to_json_string(document->created_at), "\"2024-01-01T00:00:00.500Z\"");

  // The positional form, ending early: the rest default or stay absent.
  auto positional = read_json<Block>(R"(["b","todo","c",{"checked":true},2,"h"])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(
      to_json_string(*positional),
      R"({"id":"b","kind":"todo","content":"c","properties":{"checked":true},"version":2,"contentHash":"h"})");
  auto kind = read_json<BlockKind>(R"({"image":null})");
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, BlockKind::Image);
}

// Inside a one-key object only null stands for a name without data; the table alignment alone
// also takes an empty object. Read from text and from a parsed value alike.
TEST(Model, EnumerationObjectsTakeOnlyNull) {
  struct Case {
    std::string_view text;
    // Whether the reader should take the text. Both routes, from text and from a parsed value,
    // must agree with it.
    bool accepted;
  };
  // The first argument serves only to pick the enumeration type; its value isn't used. A failed
  // ASSERT inside the lambda leaves just that one check, and the loops carry on with the next
  // case.
  auto check = [](auto tag, const Case& c, std::string_view type) {
    using E = decltype(tag);
    auto from_text = read_json<E>(c.text);
    EXPECT_EQ(from_text.has_value(), c.accepted) << type << " " << c.text;
    // The text itself must be valid JSON even when the enumeration refuses it, otherwise the
    // second route would not be tested at all.
    auto value = parse_json(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(read_json_value<E>(*value).has_value(), c.accepted) << type << " " << c.text;
    // The error may be read only if the first read did fail; without the second condition, wrongly
    // accepted text would lead to asking a success for its error.
    if (!c.accepted && !from_text) {
      EXPECT_NE(from_text.error().to_string().find("expected unit"), std::string::npos)
          << type << " " << c.text << ": " << from_text.error().to_string();
    }
  };
  const Case kinds[] = {{R"({"image":null})", true},  {R"({"image":{}})", false},
                        {R"({"image":[]})", false},   {R"({"image":{"a":1}})", false},
                        {R"({"image":0})", false},    {R"({"image":false})", false},
                        {R"({"image":""})", false}};
  for (const Case& c : kinds) check(BlockKind{}, c, "BlockKind");
  const Case statuses[] = {{R"({"archived":null})", true}, {R"({"archived":{}})", false},
                           {R"({"archived":"x"})", false}};
  for (const Case& c : statuses) check(DocumentStatus{}, c, "DocumentStatus");
  const Case actors[] = {{R"({"agent":null})", true}, {R"({"agent":{}})", false},
                         {R"({"agent":1})", false}};
  for (const Case& c : actors) check(ChangeActor{}, c, "ChangeActor");
  // Alignment differs from the others in one row: {"center":{}} is accepted here, while
  // {"image":{}} above is refused. An object with members and an empty array are still refused.
  const Case alignments[] = {{R"({"center":null})", true}, {R"({"center":{}})", true},
                             {R"({"center":{"a":1}})", false}, {R"({"center":[]})", false}};
  for (const Case& c : alignments) check(TableAlignment{}, c, "TableAlignment");
}

TEST(Model, ReaderRefusals) {
  // The valid remainder of a document, without braces, so a case can put its own fault around it.
  // Cases whose fault lies in one of these members spell the whole text out instead.
  const std::string doc_tail =
      R"("revision":1,"status":"active","blocks":[],"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z")";
  struct Case {
    std::string json;
    // Kept apart from the position so that a longer input doesn't change the expected text.
    std::string_view message;  // without the position
    bool document;             // read as a Document, else as a Block
  };
  // Null isn't the same as missing: isFavorite and properties may be left out but not be null. A
  // time without an offset is refused as ended too early. A version of 1.0 is refused by its type,
  // although its value is whole. Status and kind names must match exactly, and the message lists
  // all the accepted ones.
  const Case cases[] = {
      {R"({"id":"d","workspaceId":"w","title":"t",)" + doc_tail + R"(,"isFavorite":null})",
       "invalid type: null, expected a boolean", true},
      {R"({"id":"d","workspaceId":"w","title":"t","revision":1,"status":"active",)"
       R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})",
       "missing field `blocks`", true},
      {R"({"id":"d","id":"e","workspaceId":"w","title":"t",)" + doc_tail + "}",
       "duplicate field `id`", true},
      {R"({"id":"d","workspaceId":"w","title":"t","revision":1,"status":"Active","blocks":[],)"
       R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})",
       "unknown variant `Active`, expected one of `active`, `archived`, `deleted`", true},
      {R"({"id":"d","workspaceId":"w","title":"t","revision":1,"status":"active","blocks":[],)"
       R"("createdAt":"2024-01-01T00:00:00","updatedAt":"2024-01-01T00:00:00Z"})",
       "premature end of input", true},
      {R"({"id":"d","workspaceId":"w","title":"t","revision":1,"status":"active","blocks":[],)"
       R"("createdAt":5,"updatedAt":"2024-01-01T00:00:00Z"})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string", true},
      {R"({"id":"b","kind":"paragraph","content":"c","properties":null,"version":1,"contentHash":"h"})",
       "invalid type: null, expected a map", false},
      {R"({"id":"b","kind":"paragraph","content":"c","version":1})", "missing field `contentHash`",
       false},
      {R"({"id":"b","kind":"para","content":"c","version":1,"contentHash":"h"})",
       "unknown variant `para`, expected one of `paragraph`, `heading1`, `heading2`, `heading3`, "
       "`heading4`, `heading5`, `heading6`, `unorderedListItem`, `orderedListItem`, `todo`, "
       "`quote`, `codeBlock`, `table`, `thematicBreak`, `image`, `fileReference`",
       false},
      {R"({"id":"b","kind":"paragraph","content":"c","version":1.0,"contentHash":"h"})",
       "invalid type: floating point `1.0`, expected i64", false},
      {R"(["b","paragraph"])", "invalid length 2, expected struct Block with 9 elements", false},
  };
  for (const auto& c : cases) {
    std::string message;
    if (c.document) {
      auto read = read_json<Document>(c.json);
      ASSERT_FALSE(read) << c.json;
      message = read.error().message();
      EXPECT_TRUE(read.error().to_string().find(" at line 1 column ") != std::string::npos);
    } else {
      auto read = read_json<Block>(c.json);
      ASSERT_FALSE(read) << c.json;
      message = read.error().message();
    }
    EXPECT_EQ(message, c.message) << c.json;
  }
}

TEST(Model, HelpersCopyFindAndSummarise) {
  Document document = sample_document();
  // Creates a second block with the id b1, and the next line changes its content so the two can be
  // told apart. This comes before any pointer is taken, because growing the vector may move its
  // blocks.
  document.blocks.push_back(document.blocks.front());
  document.blocks.back().content = "second copy";

  const Block* found = find_block(document, "b1");
  ASSERT_NE(found, nullptr);
  // Compares addresses, not values: with duplicate ids the first block wins, and the result points
  // into the document instead of at a copy. Such a pointer is good only as long as the vector
  // isn't changed.
  EXPECT_EQ(found, &document.blocks.front());
  // Ids are matched with their case, and an empty id finds nothing here; both give a null pointer,
  // not an error.
  EXPECT_EQ(find_block(document, "B1"), nullptr);
  EXPECT_EQ(find_block(document, ""), nullptr);

  // Each carried field is compared with its source, so a helper that forgot the body or the
  // markdown source would be caught.
  BlockContent content = block_content_of(document.blocks.front());
  EXPECT_EQ(content.kind, BlockKind::Paragraph);
  EXPECT_EQ(content.content, "Hi");
  EXPECT_EQ(content.properties, document.blocks.front().properties);
  EXPECT_EQ(content.markdown_source, document.blocks.front().markdown_source);
  EXPECT_EQ(content.body, document.blocks.front().body);

  DocumentSummary summary = document_summary_of(document);
  EXPECT_EQ(summary.updated_at, document.updated_at);
  EXPECT_EQ(summary.title, document.title);
  // Searching the written text shows that these members are absent altogether, not present as null
  // or as an empty list.
  EXPECT_EQ(to_json_string(summary).find("createdAt"), std::string::npos);
  EXPECT_EQ(to_json_string(summary).find("blocks"), std::string::npos);
}

}  // namespace
}  // namespace orbel::core
