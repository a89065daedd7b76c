/*
 * Checks the reading of documents and block kinds from JSON: which shapes and values are accepted,
 * and the wording of most refusals. The document tests edit one small valid record as text, parse
 * it, and hand the parsed value to the reader, so a refusal comes from the record rules and not
 * from JSON syntax. A round trip through the writer then ties reading and writing together. Block
 * kinds have two readers, one over a parsed value and one over raw text, and both are held to the
 * same table.
 */
#include "documents/document_record_internal.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_reader.hpp"

namespace orbel::desktop::documents {
namespace {

// Replaces the value of `key` in the minimal record (or drops the key when `value` is empty).
std::string record_with(std::string_view key, std::string_view value) {
  struct Member {
    std::string_view key;
    std::string_view value;
  };
  // Only required members stand here. Parent, notebook and favorite flag are absent, so a test
  // that leaves them alone also checks that they may be missing.
  const Member members[] = {
      {"id", R"("d1")"},
      {"workspaceId", R"("w1")"},
      {"title", R"(" T ")"},
      {"revision", "7"},
      {"status", R"("active")"},
      {"blocks", "[]"},
      {"createdAt", R"("2024-01-01T00:00:00Z")"},
      {"updatedAt", R"("2024-01-01T00:00:00.5Z")"},
  };
  std::string text = "{";
  bool replaced = false;
  for (const Member& m : members) {
    std::string_view v = m.value;
    if (m.key == key) {
      replaced = true;
      if (value.empty()) continue;
      v = value;
    }
    // The size test, not the loop position, decides on the comma: when "id" is dropped the text is
    // still "{" at "workspaceId", which must then start without one.
    if (text.size() > 1) text += ',';
    text += '"';
    text += m.key;
    text += "\":";
    text += v;
  }
  // The leading comma is valid because an unmatched key means that all the table's members were
  // written before it.
  if (!replaced && !value.empty()) {
    text += ",\"";
    text += key;
    text += "\":";
    text += value;
  }
  return text + "}";
}

// Takes valid JSON only; a text that does not parse fails the test here, apart from any refusal by
// the record reader.
core::JsonResult<core::Document> read_text(const std::string& text) {
  auto value = core::parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return document_from_json_value(*value);
}

TEST(DocumentRecord, ReadsTheObjectForm) {
  // An explicit null for the parent reads the same as leaving the key out.
  auto document = read_text(record_with("parentDocumentId", "null"));
  ASSERT_TRUE(document.has_value()) << document.error().message();
  EXPECT_EQ(document->id, "d1");
  EXPECT_EQ(document->title, " T ");  // not trimmed
  EXPECT_EQ(document->revision, 7);
  EXPECT_FALSE(document->is_favorite);
  EXPECT_FALSE(document->parent_document_id.has_value());
  EXPECT_FALSE(document->notebook_id.has_value());
  // The fraction ".5" is half a second, so it must become 500,000,000 nanoseconds and not 5.
  EXPECT_EQ(document->updated_at, *core::Timestamp::from_unix(1704067200, 500'000'000));

  // A future key, whatever its value, changes nothing.
  auto with_extra = read_text(record_with("futureField", R"({"deep":[1,{"x":null}]})"));
  ASSERT_TRUE(with_extra.has_value());
  EXPECT_EQ(*with_extra, *document);
}

TEST(DocumentRecord, ValueRules) {
  struct Case {
    const char* key;
    const char* value;  // "" drops the key
    bool accepted;
    const char* message;  // for refusals: a part of the message
  };
  // The first and third rows sit on either side of the largest signed 64-bit integer. 3.0 is
  // refused although its value is whole, because the number's written form counts. A null favorite
  // flag is refused even though a missing one reads as false. An enumeration name may also come as
  // an object with that single key and a null value.
  const Case cases[] = {
      {"revision", "9223372036854775807", true, ""},
      {"revision", "-5", true, ""},
      {"revision", "9223372036854775808", false, "expected i64"},
      {"revision", "3.0", false, "invalid type: floating point"},
      {"revision", "1.5", false, "invalid type: floating point"},
      {"status", R"("archived")", true, ""},
      {"status", R"({"archived":null})", true, ""},
      {"status", R"({"archived":null,"deleted":null})", false, "single key"},
      {"status", R"("Active")", false, "unknown variant `Active`"},
      {"isFavorite", "true", true, ""},
      {"isFavorite", "null", false, "invalid type: null"},
      {"notebookId", R"("n1")", true, ""},
      {"notebookId", "5", false, "invalid type: integer `5`"},
      {"title", "null", false, "invalid type: null"},
      {"blocks", "{}", false, "invalid type: map"},
      {"createdAt", R"("2024-01-02T03:04:05+08:00")", true, ""},
      {"createdAt", R"("yesterday")", false, ""},
      {"id", "", false, "missing field `id`"},
      {"updatedAt", "", false, "missing field `updatedAt`"},
  };
  for (const Case& c : cases) {
    auto document = read_text(record_with(c.key, c.value));
    EXPECT_EQ(document.has_value(), c.accepted) << c.key << " = " << c.value;
    if (!c.accepted && document.has_value() == false) {
      // An empty expected message is found in any text, so the "yesterday" row checks the refusal
      // alone and leaves its wording open.
      EXPECT_NE(document.error().message().find(c.message), std::string::npos)
          << c.key << " = " << c.value << ": " << document.error().message();
    }
  }
}

TEST(DocumentRecord, OffsetsAreConvertedToUtc) {
  // 03:04:05 at +08:00 is eight hours ahead of UTC, which moves the result back over midnight to
  // 19:04:05 on January 1.
  auto document = read_text(record_with("createdAt", R"("2024-01-02T03:04:05+08:00")"));
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(core::to_json_string(document->created_at), "\"2024-01-01T19:04:05Z\"");
}

TEST(DocumentRecord, MissingFieldsAreNamedInRecordOrder) {
  const std::string text =
      R"({"id":"d1","workspaceId":"w1","revision":1,"status":"active",)"
      R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})";
  auto document = read_text(text);  // neither title nor blocks
  ASSERT_FALSE(document.has_value());
  // Two fields are missing but one is reported: the title, which comes before the blocks in the
  // record.
  EXPECT_EQ(document.error().message(), "missing field `title`");
}

TEST(DocumentRecord, ArrayFormNeedsExactlyElevenValues) {
  // The closing bracket is left off so that each case below can end the array at ten, eleven or
  // twelve values. The null in third place is the absent parent, since array members are known by
  // position alone.
  const std::string ten =
      R"(["d1","w1",null,"n1","T",2,"deleted",true,[],"2024-01-01T00:00:00Z")";
  auto eleven = read_text(ten + R"(,"2024-01-01T00:00:01Z"])");
  ASSERT_TRUE(eleven.has_value()) << eleven.error().message();
  EXPECT_EQ(eleven->notebook_id, "n1");
  EXPECT_EQ(eleven->status, core::DocumentStatus::Deleted);
  EXPECT_TRUE(eleven->is_favorite);

  auto short_form = read_text(ten + "]");
  ASSERT_FALSE(short_form.has_value());
  EXPECT_EQ(short_form.error().message(),
            "invalid length 10, expected struct Document with 11 elements");

  auto long_form = read_text(ten + R"(,"2024-01-01T00:00:01Z",1])");
  ASSERT_FALSE(long_form.has_value());
  // Surplus values get a different wording from missing ones, and the length given is that of the
  // whole array.
  EXPECT_EQ(long_form.error().message(), "invalid length 12, expected fewer elements in array");

  auto scalar = document_from_json_value(core::JsonValue("d1"));
  ASSERT_FALSE(scalar.has_value());
  EXPECT_EQ(scalar.error().message(), R"(invalid type: string "d1", expected struct Document)");
}

// The parent stays unset, so the round trip covers an absent optional beside a present one.
TEST(DocumentRecord, WrittenDocumentsReadBackEqual) {
  core::Document document;
  document.id = "d1";
  document.workspace_id = "w1";
  document.notebook_id = "n1";
  document.title = "标题";
  document.revision = 42;
  document.status = core::DocumentStatus::Archived;
  document.is_favorite = true;
  core::Block block;
  block.id = "b1";
  block.kind = core::BlockKind::Heading2;
  block.content = "Head";
  block.properties = core::JsonObject{{"level", core::JsonValue(2)}};
  block.version = 4;
  block.content_hash = std::string(64, 'f');
  block.markdown_source = "## Head";
  document.blocks.push_back(block);
  // One nanosecond needs all nine fraction digits and 999,000 nanoseconds need six, so a writer or
  // reader that cut the fraction to milliseconds would break the equality below.
  document.created_at = *core::Timestamp::from_unix(1704067200, 1);
  document.updated_at = *core::Timestamp::from_unix(1704067201, 999'000);

  auto value = core::parse_json(core::to_json_string(document));
  ASSERT_TRUE(value.has_value());
  auto back = document_from_json_value(*value);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, document);
}

TEST(BlockKindReaders, AcceptNamesAndUnitObjectsOnly) {
  struct Case {
    const char* json;
    bool accepted;
  };
  // The object form takes exactly one key with a null value: no key, two keys or a value of 1 are
  // all refused, as is a name in the wrong case.
  const Case cases[] = {
      {R"("heading3")", true},          {R"({"heading3":null})", true},
      {R"("fileReference")", true},     {R"("Heading3")", false},
      {R"({"heading3":null,"todo":null})", false},
      {R"({"heading3":1})", false},     {"3", false},
      {"null", false},                  {"{}", false},
  };
  for (const Case& c : cases) {
    auto value = core::parse_json(c.json);
    ASSERT_TRUE(value.has_value());
    auto from_value = block_kind_from_json_value(*value);
    EXPECT_EQ(from_value.has_value(), c.accepted) << c.json;

    // The second reader works straight from the text and must give the same verdict as the first
    // for each row.
    core::JsonReader reader(c.json);
    core::JsonIn in(reader);
    core::BlockKind kind{};
    EXPECT_EQ(read_block_kind(in, kind).has_value(), c.accepted) << c.json;
    // The kinds are compared only for accepted rows, since a refused one leaves no value to
    // dereference.
    if (c.accepted) {
      EXPECT_EQ(*from_value, kind);
    }
  }
  // Agreement alone would not notice both readers giving the same wrong kind, so one name is
  // pinned to its enumerator.
  auto heading = block_kind_from_json_value(core::JsonValue("heading3"));
  ASSERT_TRUE(heading.has_value());
  EXPECT_EQ(*heading, core::BlockKind::Heading3);
}

}  // namespace
}  // namespace orbel::desktop::documents
