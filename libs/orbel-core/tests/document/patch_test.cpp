/*
 * Checks how patch operations pass between their variant form, JSON text and parsed JSON values,
 * and pins the exact bytes and error messages along the way. The larger tests walk tables of rows,
 * and the reader tables send each input through the text reader and then, unless a row opts out,
 * through the value reader to see that both agree. Small builders supply block data that the
 * expected strings spell out by hand, so a builder and its string must change together. A local
 * union that buffers its members covers tags given as numbers, and the last tests cover lists:
 * reading, nesting depth and equality. The fixtures keep no mutable state, so the tests do not
 * depend on their order.
 */
#include "orbel/core/document/patch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::core {
namespace {

// The exact text sample_block() is written as, so member order matters here. Empty properties
// still appear as {}, while a block without a body has no body member at all. Being a string_view,
// it is wrapped in std::string wherever a row joins it with +.
constexpr std::string_view kBlockJson =
    R"({"id":"b1","kind":"paragraph","content":"Hi","properties":{},"version":1,)"
    R"("contentHash":"h1"})";

// Properties and body stay at their defaults, which kBlockJson mirrors as {} and as no member.
// Changing a field here means changing that text and the positional block array in the accepted
// cases.
Block sample_block() {
  Block block;
  block.id = "b1";
  block.kind = BlockKind::Paragraph;
  block.content = "Hi";
  block.version = 1;
  block.content_hash = "h1";
  return block;
}

// The text holds a real tab character, so the written form has to carry the two-character escape
// \t. The same text stands in content and in the body, and "c" stands in properties and in the
// body, because the written form repeats both.
BlockContent sample_replacement() {
  BlockContent content;
  content.kind = BlockKind::CodeBlock;
  content.content = "x\ty";
  content.properties = JsonObject{{"language", "c"}};
  content.body = CodeContent{"x\ty", "c"};
  return content;
}

std::string write(const PatchOperation& operation) {
  std::string out;
  serialize_patch_operation(out, operation);
  return out;
}

// Folds success and failure into one string, so a table can expect success by naming "(read)"
// where other rows name an error message.
std::string message_of(const JsonResult<PatchOperation>& result) {
  return result ? std::string("(read)") : result.error().to_string();
}

// One operation with the exact bytes the writer must give for it.
struct WrittenCase {
  const char* name;
  PatchOperation operation;
  std::string text;
};

std::vector<WrittenCase> written_cases() {
  return {
      {"replace", ReplaceBlock{"b1", "h1", sample_replacement()},
       R"({"operation":"replace_block","block_id":"b1","expected_hash":"h1","replacement":)"
       R"({"kind":"codeBlock","content":"x\ty","properties":{"language":"c"},)"
       R"("body":{"kind":"codeContent","text":"x\ty","language":"c"}}})"},
      {"insert_first", InsertBlock{std::nullopt, std::nullopt, sample_block()},
       std::string(R"({"operation":"insert_block","block":)") + std::string(kBlockJson) + "}"},
      {"insert_after_empty_anchor", InsertBlock{"", "", sample_block()},
       std::string(R"({"operation":"insert_block","after_block_id":"","expected_after_hash":"",)") +
           R"("block":)" + std::string(kBlockJson) + "}"},
      {"delete", DeleteBlock{"b1", "h1"},
       R"({"operation":"delete_block","block_id":"b1","expected_hash":"h1"})"},
      {"move_first", MoveBlock{"b1", "h1", std::nullopt, std::nullopt},
       R"({"operation":"move_block","block_id":"b1","expected_hash":"h1"})"},
      {"move_after", MoveBlock{"b1", "h1", "b0", "h0"},
       R"({"operation":"move_block","block_id":"b1","expected_hash":"h1",)"
       R"("after_block_id":"b0","expected_after_hash":"h0"})"},
      {"rename", RenameDocument{"Old \"t\"", "  New/\xC3\xA9\x1f "},
       R"({"operation":"rename_document","expected_title":"Old \"t\"",)"
       "\"title\":\"  New/\xC3\xA9\\u001f \"}"},
      {"favorite", SetDocumentFavorite{false, true},
       R"({"operation":"set_document_favorite","expected_favorite":false,"favorite":true})"},
      {"status", SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Archived},
       R"({"operation":"set_document_status","expected_status":"active","status":"archived"})"},
      {"move_document_top", MoveDocument{"p1", std::nullopt},
       R"({"operation":"move_document","expected_parent_document_id":"p1"})"},
      {"move_document_none", MoveDocument{}, R"({"operation":"move_document"})"},
  };
}

// Reading and writing again catches what one comparison with the expected text cannot: a member
// that is written but lost on reading, or one that comes back in another form.
TEST(PatchOperation, WrittenFormsReadBackAndWriteAgainTheSameBytes) {
  for (const auto& c : written_cases()) {
    SCOPED_TRACE(c.name);
    std::string text = write(c.operation);
    EXPECT_EQ(text, c.text);
    auto read = deserialize_patch_operation(text);
    // A fatal check, because the lines below dereference the result. The error text is only built
    // when the check fails, so error() is not called on a successful read.
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, c.operation);
    EXPECT_EQ(write(*read), text);

    // The value form holds the same members; read back it is the same operation.
    JsonValue value = patch_operation_to_value(c.operation);
    ASSERT_TRUE(value.is_object());
    EXPECT_EQ(value.as_object().find("operation")->as_string(), patch_operation_name(c.operation));
    auto from_value = deserialize_patch_operation_value(value);
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    EXPECT_EQ(*from_value, c.operation);
    // This text comes from the value form, where members stand in key order and the tag is usually
    // not first. It therefore also proves that the reader finds the tag at a later place.
    EXPECT_EQ(*deserialize_patch_operation(json_value_to_string(value)), c.operation);
  }
}

// The text writer puts the tag first, but the value form sorts by key, so "operation" lands after
// "block_id" and "expected_hash". Anything comparing serialized text must know which of the two
// routes made it.
TEST(PatchOperation, ValueFormListsMembersInKeyOrder) {
  EXPECT_EQ(json_value_to_string(patch_operation_to_value(MoveBlock{"b1", "h1", "b0", "h0"})),
            R"({"after_block_id":"b0","block_id":"b1","expected_after_hash":"h0",)"
            R"("expected_hash":"h1","operation":"move_block"})");
  std::vector<PatchOperation> list{DeleteBlock{"b", "h"}, MoveDocument{}};
  EXPECT_EQ(json_value_to_string(patch_operations_to_value(list)),
            R"([{"block_id":"b","expected_hash":"h","operation":"delete_block"},)"
            R"({"operation":"move_document"}])");
}

// The order of the variant's alternatives is part of the format, since buffered input may give an
// operation by its index. Swapping two alternatives would make 2 mean something other than
// delete_block, and this test would fail.
TEST(PatchOperation, NamesInIndexOrder) {
  const std::vector<PatchOperation> one_of_each{
      ReplaceBlock{},   InsertBlock{},         DeleteBlock{},       MoveBlock{},
      RenameDocument{}, SetDocumentFavorite{}, SetDocumentStatus{}, MoveDocument{}};
  const std::string_view names[] = {
      "replace_block",   "insert_block",          "delete_block",        "move_block",
      "rename_document", "set_document_favorite", "set_document_status", "move_document"};
  // Fails when kPatchOperationCount no longer matches this list, so that a new operation cannot go
  // unnoticed. Stopping here also keeps the loop from running over a list known to be incomplete.
  ASSERT_EQ(one_of_each.size(), kPatchOperationCount);
  for (std::size_t i = 0; i < one_of_each.size(); ++i) {
    EXPECT_EQ(one_of_each[i].index(), i);
    EXPECT_EQ(patch_operation_name(one_of_each[i]), names[i]);
  }
}

// An input the reader must take, with the operation it must yield from text and from a parsed
// value alike.
struct AcceptedCase {
  const char* name;
  std::string text;
  PatchOperation expected;
};

// The rows fix how lenient the reader is. Members may come in any order, unknown ones are dropped
// whatever they nest, and a null anchor equals a missing one. An array may replace the object: the
// name comes first, then the fields in declaration order, and trailing optional fields may be left
// off, so ["move_block","b1","h1"] has no anchor. Empty strings are accepted, so the reader itself
// does not reject an empty title.
TEST(PatchOperation, ReaderAcceptsEveryFormItShould) {
  const std::vector<AcceptedCase> cases{
      {"tag_last", R"({"block_id":"b1","expected_hash":"h1","operation":"delete_block"})",
       DeleteBlock{"b1", "h1"}},
      {"members_of_other_operations_and_unknown_keys_dropped",
       R"({"operation":"delete_block","title":"x","block_id":"b1","extra":{"a":[1,{}]},)"
       R"("expected_hash":"h1","block":null})",
       DeleteBlock{"b1", "h1"}},
      {"null_anchors_are_absent",
       R"({"operation":"move_block","block_id":"b1","expected_hash":"h1",)"
       R"("after_block_id":null,"expected_after_hash":null})",
       MoveBlock{"b1", "h1", std::nullopt, std::nullopt}},
      {"insert_without_anchor",
       std::string(R"({"block":)") + std::string(kBlockJson) + R"(,"operation":"insert_block"})",
       InsertBlock{std::nullopt, std::nullopt, sample_block()}},
      {"whitespace_everywhere",
       " \t\r\n{ \"operation\" : \"set_document_favorite\" ,\n\"favorite\":false,"
       "\"expected_favorite\" : true }\n ",
       SetDocumentFavorite{true, false}},
      {"empty_texts_pass_the_reader",
       R"({"operation":"rename_document","expected_title":"","title":""})", RenameDocument{"", ""}},
      {"status_as_unit_object",
       R"({"operation":"set_document_status","expected_status":{"deleted":null},)"
       R"("status":"active"})",
       SetDocumentStatus{DocumentStatus::Deleted, DocumentStatus::Active}},
      {"positional_move_document_name_only", R"(["move_document"])", MoveDocument{}},
      {"positional_move_document_one", R"(["move_document","p0"])", MoveDocument{"p0", {}}},
      {"positional_delete", R"(["delete_block","b1","h1"])", DeleteBlock{"b1", "h1"}},
      {"positional_insert_null_anchors",
       std::string(R"(["insert_block",null,null,)") + std::string(kBlockJson) + "]",
       InsertBlock{std::nullopt, std::nullopt, sample_block()}},
      {"positional_move_block_without_anchor", R"(["move_block","b1","h1"])",
       MoveBlock{"b1", "h1", std::nullopt, std::nullopt}},
      {"positional_block_inside_object",
       R"({"operation":"insert_block","block":["b1","paragraph","Hi",{},1,"h1"]})",
       InsertBlock{std::nullopt, std::nullopt, sample_block()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = deserialize_patch_operation(c.text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, c.expected);
    // The same text now takes the second route, parsed to a generic value first, and must give an
    // equal operation.
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed);
    auto from_value = deserialize_patch_operation_value(*parsed);
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    EXPECT_EQ(*from_value, c.expected);
  }
}

// Here 1 selects CodeContent. The body's tag also comes after its other members, so they have to
// be kept until the tag is known.
TEST(PatchOperation, BodyInsideAnOperationMayBeTaggedByIndex) {
  // The operation buffers its members, so a body inside its block is read from buffered
  // content, where a body's variant number stands for its name.
  std::string text =
      R"({"operation":"insert_block","block":{"id":"b","kind":"codeBlock","content":"x",)"
      R"("version":1,"contentHash":"h","body":{"text":"x","language":"","kind":1}}})";
  auto read = deserialize_patch_operation(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(std::get<InsertBlock>(*read).block.body, BlockBody(CodeContent{"x", ""}));

  std::string beyond = text;
  // The search hits the body's tag and not the block's kind, because the latter is followed by a
  // quoted name. Both strings are 8 characters long, so the text keeps its length and the error
  // column stays at 153, the end of the input.
  beyond.replace(beyond.find("\"kind\":1"), 8, "\"kind\":5");
  EXPECT_EQ(message_of(deserialize_patch_operation(beyond)),
            "invalid value: integer `5`, expected variant index 0 <= i < 5 at line 1 column 153");
}

// Shared tail of the unknown-name messages. It lists the names in index order, so a new or renamed
// operation changes it too.
constexpr const char* kEightNames =
    "one of `replace_block`, `insert_block`, `delete_block`, `move_block`, `rename_document`, "
    "`set_document_favorite`, `set_document_status`, `move_document`";

// A refused input with the messages for both routes. Besides an explicit message, from_value may
// be empty, "(read)" when the value route succeeds, or "(skip)" when that route is not tried.
struct RefusedCase {
  const char* name;
  std::string text;
  std::string from_text;   // the message with its position
  std::string from_value;  // the same input parsed first; empty: as from_text without position
};

TEST(PatchOperation, ReaderRefusals) {
  // The columns show when an error is found. A bad tag is reported where it stands: 2 in
  // {"operation":2 is column 14. A repeated tag is reported right after its second key, at column
  // 74. Other members are buffered and checked once the object has ended, so a repeated
  // expected_title is reported at column 85, the closing brace. Positional lengths do not count
  // the name: ["insert_block"] gives length 2 because both anchors may be absent and the block,
  // third in order, is the first field that may not.
  const std::vector<RefusedCase> cases{
      {"string", R"("delete_block")",
       "invalid type: string \"delete_block\", expected internally tagged enum PatchOperation "
       "at line 1 column 14",
       ""},
      {"null", "null",
       "invalid type: null, expected internally tagged enum PatchOperation at line 1 column 4", ""},
      {"no_tag", R"({"block_id":"b1","expected_hash":"h1"})",
       "missing field `operation` at line 1 column 38", ""},
      {"empty_array", "[]", "missing field `operation` at line 1 column 2", ""},
      {"two_tags_same_name",
       R"({"operation":"delete_block","block_id":"b","expected_hash":"h",)"
       R"("operation":"delete_block"})",
       "duplicate field `operation` at line 1 column 74",
       // A parsed object cannot hold a key twice; the later one won and the read passes.
       "(read)"},
      {"name_case", R"({"operation":"Delete_block"})",
       std::string("unknown variant `Delete_block`, expected ") + kEightNames +
           " at line 1 column 27",
       ""},
      {"name_trailing_blank", R"({"operation":"move_document "})",
       std::string("unknown variant `move_document `, expected ") + kEightNames +
           " at line 1 column 29",
       ""},
      {"tag_null", R"({"operation":null})",
       "invalid type: null, expected variant identifier at line 1 column 17", ""},
      {"tag_index_outside_buffered_content",
       R"({"operation":2,"block_id":"b","expected_hash":"h"})",
       "invalid type: integer `2`, expected variant identifier at line 1 column 14", ""},
      {"missing_expected_title", R"({"operation":"rename_document","title":"t"})",
       "missing field `expected_title` at line 1 column 43", ""},
      {"duplicate_expected_title",
       R"({"operation":"rename_document","expected_title":"a","expected_title":"a","title":"t"})",
       "duplicate field `expected_title` at line 1 column 85", "(read)"},
      {"duplicate_anchor_first_null",
       R"({"operation":"move_block","block_id":"b","expected_hash":"h","after_block_id":null,)"
       R"("after_block_id":"a"})",
       "duplicate field `after_block_id` at line 1 column 104", "(read)"},
      {"required_text_null", R"({"operation":"delete_block","block_id":null,"expected_hash":"h"})",
       "invalid type: null, expected a string at line 1 column 64", ""},
      {"favorite_as_string",
       R"({"operation":"set_document_favorite","expected_favorite":true,"favorite":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 80", ""},
      {"text_as_number", R"({"operation":"delete_block","block_id":7,"expected_hash":"h"})",
       "invalid type: integer `7`, expected a string at line 1 column 61", ""},
      {"status_capital",
       R"({"operation":"set_document_status","expected_status":"Active","status":"active"})",
       "unknown variant `Active`, expected one of `active`, `archived`, `deleted` at line 1 column "
       "80",
       ""},
      {"insert_without_block", R"({"operation":"insert_block","after_block_id":"a"})",
       "missing field `block` at line 1 column 49", ""},
      {"block_version_float",
       R"({"operation":"insert_block","block":{"id":"b","kind":"paragraph","content":"",)"
       R"("version":1.0,"contentHash":"h"}})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 111", ""},
      {"block_version_too_large",
       R"({"operation":"insert_block","block":{"id":"b","kind":"paragraph","content":"",)"
       R"("version":9223372036854775808,"contentHash":"h"}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 127", ""},
      {"replacement_properties_null",
       R"({"operation":"replace_block","block_id":"b","expected_hash":"h",)"
       R"("replacement":{"kind":"paragraph","content":"","properties":null}})",
       "invalid type: null, expected a map at line 1 column 130", ""},
      {"positional_delete_short", R"(["delete_block","b1"])",
       "invalid length 1, expected struct variant PatchOperation::DeleteBlock with 2 elements "
       "at line 1 column 21",
       ""},
      {"positional_insert_name_only", R"(["insert_block"])",
       "invalid length 2, expected struct variant PatchOperation::InsertBlock with 3 elements "
       "at line 1 column 16",
       ""},
      {"positional_rename_long", R"(["rename_document","a","b","c"])",
       "invalid length 3, expected 2 elements in sequence at line 1 column 31", ""},
      {"trailing_characters", R"({"operation":"move_document"} x)",
       "trailing characters at line 1 column 31", "(skip)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(deserialize_patch_operation(c.text)), c.from_text);
    // Must come before parse_json, since the next assertion demands that the input parses as one
    // whole JSON value.
    if (c.from_value == "(skip)") continue;
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    std::string expected = c.from_value;
    if (expected.empty()) expected = c.from_text.substr(0, c.from_text.rfind(" at line "));
    EXPECT_EQ(message_of(deserialize_patch_operation_value(*parsed)), expected);
  }
}

// A record that buffers its content holding an operation list, as the agent's terminal actions
// do: inside it an operation's tag may be its index.
struct Submit {
  std::vector<PatchOperation> operations;
  friend bool operator==(const Submit&, const Submit&) = default;
};
using Action = std::variant<Submit>;

// A function-local static is built on the first call and lives until the program ends, so the
// returned reference stays valid. It also means that action_union() can call this while building
// itself, without depending on the order of static initialization.
const JsonRecord<Submit>& submit_record() {
  static const JsonRecord<Submit> record{"Submit",
                                         json::required("operations", &Submit::operations)};
  return record;
}
const JsonTaggedUnion<Action>& action_union() {
  static const JsonTaggedUnion<Action> declaration{"action", "internally tagged enum Action",
                                                   json::tag_case("submit", submit_record())};
  return declaration;
}

// Reads an Action from text. The callback captures nothing and gets its target as an untyped
// pointer, so the type in the static_cast must match the variable whose address is passed as the
// last argument. A failed read returns its error in place of out.
JsonResult<Action> read_action(std::string_view text) {
  Action out;
  ORBEL_TRY(read_json_text(
      text, {},
      [](JsonIn& in, void* target) {
        return action_union().read(in, *static_cast<Action*>(target));
      },
      &out));
  return out;
}

// The number refused at top level in the refusal table is accepted here, because the outer object
// has buffered its members before the operations are read. The list mixes the forms on purpose: an
// object with index 2, an array starting with index 7, and an object with a name.
TEST(PatchOperation, IndexTagsOnlyInsideBufferedContent) {
  auto read = read_action(
      R"({"action":"submit","operations":[{"operation":2,"block_id":"b","expected_hash":"h"},)"
      R"([7,"p"],{"operation":"rename_document","expected_title":"a","title":"b"}]})");
  ASSERT_TRUE(read) << read.error().to_string();
  std::vector<PatchOperation> expected{DeleteBlock{"b", "h"}, MoveDocument{"p", {}},
                                       RenameDocument{"a", "b"}};
  EXPECT_TRUE(patch_operations_eq(std::get<Submit>(*read).operations, expected));

  struct Case {
    std::string text;
    std::string message;
  };
  // With eight operations the valid indexes are 0 to 7, so 8 is an invalid value, whereas -1 is
  // refused as the wrong type. The columns point to the end of the whole text, not to the faulty
  // element, since reading happens after buffering: the first text is 50 characters long.
  const Case refusals[] = {
      {R"({"action":"submit","operations":[{"operation":8}]})",
       "invalid value: integer `8`, expected variant index 0 <= i < 8 at line 1 column 50"},
      {R"({"action":"submit","operations":[["delete_block","b","h","x"]]})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 63"},
      {R"({"action":"submit","operations":[{"operation":-1}]})",
       "invalid type: integer `-1`, expected variant identifier at line 1 column 51"},
  };
  for (const auto& c : refusals) {
    auto refused = read_action(c.text);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().to_string(), c.message);
  }
}

// An error in a list carries no element index, only its position in the whole text. Column 80 is
// the end of the third operation's name, after two good elements. A map in place of the list is
// refused at column 0, before anything is consumed.
TEST(PatchOperation, ListsReadElementByElement) {
  auto empty = deserialize_patch_operations(" [ ] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  std::vector<PatchOperation> list{DeleteBlock{"b1", "h1"}, MoveDocument{},
                                   InsertBlock{"b0", "h0", sample_block()}};
  std::string text;
  serialize_patch_operations(text, list);
  auto read = deserialize_patch_operations(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(patch_operations_eq(*read, list));
  auto from_value = deserialize_patch_operations_value(patch_operations_to_value(list));
  ASSERT_TRUE(from_value);
  EXPECT_TRUE(patch_operations_eq(*from_value, list));

  auto third_refused = deserialize_patch_operations(
      R"([{"operation":"move_document"},{"operation":"move_document"},{"operation":"move"}])");
  ASSERT_FALSE(third_refused);
  EXPECT_EQ(third_refused.error().to_string(), std::string("unknown variant `move`, expected ") +
                                                   kEightNames + " at line 1 column 80");
  EXPECT_EQ(deserialize_patch_operations("{}").error().to_string(),
            "invalid type: map, expected a sequence at line 1 column 0");
}

// Pins the limit from both sides: 127 levels pass and 128 do not. The depth sits in a member the
// operation does not know, so dropped content counts towards the limit as well.
TEST(PatchOperation, NestingLimit) {
  // The list is level 1 and the operation level 2; the extra member nests the rest.
  auto nested = [](int levels) {
    std::string text = R"([{"operation":"move_document","x":)";
    // Starting at 2 leaves room for the list and the operation. For levels = 127 the loop adds 125
    // brackets, which makes 127 in total.
    for (int i = 2; i < levels; ++i) text += "[";
    for (int i = 2; i < levels; ++i) text += "]";
    return text + "}]";
  };
  auto deepest = deserialize_patch_operations(nested(127));
  EXPECT_TRUE(deepest) << deepest.error().to_string();
  auto too_deep = deserialize_patch_operations(nested(128));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded");
}

// Equality is strict about list order, blanks, absent against empty, number kind and source
// ranges. The one difference it ignores is the order of keys inside properties.
TEST(PatchOperation, ListEquality) {
  // Dereferences without a check, so it may only be given text that reads successfully.
  auto read = [](std::string_view text) { return *deserialize_patch_operation(text); };
  const PatchOperation del_a = DeleteBlock{"a", "h"};
  const PatchOperation del_b = DeleteBlock{"b", "h"};
  Block v2 = sample_block();
  v2.version = 2;
  // This text and the next hold the same properties with keys swapped at two depths, a and b
  // outside, x and y inside. The third text follows the second's inner order but writes 1.0 for 1,
  // which must count as a different value.
  const std::string replacement_ab =
      R"({"operation":"replace_block","block_id":"b","expected_hash":"h","replacement":)"
      R"({"kind":"paragraph","content":"","properties":{"a":1,"b":[true,{"y":null,"x":2}]}}})";
  const std::string replacement_ba =
      R"({"operation":"replace_block","block_id":"b","expected_hash":"h","replacement":)"
      R"({"kind":"paragraph","content":"","properties":{"b":[true,{"x":2,"y":null}],"a":1}}})";
  const std::string replacement_float =
      R"({"operation":"replace_block","block_id":"b","expected_hash":"h","replacement":)"
      R"({"kind":"paragraph","content":"","properties":{"a":1.0,"b":[true,{"x":2,"y":null}]}}})";

  struct Case {
    const char* name;
    std::vector<PatchOperation> a;
    std::vector<PatchOperation> b;
    bool equal;
  };
  const std::vector<Case> cases{
      {"both_empty", {}, {}, true},
      {"different_length", {del_a}, {del_a, del_a}, false},
      {"same_in_order", {del_a, del_b}, {del_a, del_b}, true},
      {"other_order", {del_a, del_b}, {del_b, del_a}, false},
      {"different_operation_same_members",
       {DeleteBlock{"b", "h"}},
       {MoveBlock{"b", "h", std::nullopt, std::nullopt}},
       false},
      {"block_version", {InsertBlock{{}, {}, sample_block()}}, {InsertBlock{{}, {}, v2}}, false},
      {"absent_and_empty_anchor",
       {InsertBlock{{}, {}, sample_block()}},
       {InsertBlock{"", "", sample_block()}},
       false},
      {"absent_and_empty_parent", {MoveDocument{{}, {}}}, {MoveDocument{{}, ""}}, false},
      {"no_trimming", {RenameDocument{"t", "x"}}, {RenameDocument{"t", "x "}}, false},
      {"properties_in_other_order", {read(replacement_ab)}, {read(replacement_ba)}, true},
      {"integer_and_float_differ", {read(replacement_ab)}, {read(replacement_float)}, false},
      {"bodies_differ_in_source_range",
       {ReplaceBlock{"b", "h",
                     BlockContent{BlockKind::Paragraph,
                                  "x",
                                  {},
                                  {},
                                  {},
                                  InlineContent{{InlineNode{InlineText{"x"}, {0, 1}, {}}}}}}},
       {ReplaceBlock{"b", "h",
                     BlockContent{BlockKind::Paragraph,
                                  "x",
                                  {},
                                  {},
                                  {},
                                  InlineContent{{InlineNode{InlineText{"x"}, {1, 2}, {}}}}}}},
       false},
      {"status_values",
       {SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Deleted}},
       {SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Archived}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(patch_operations_eq(c.a, c.b), c.equal);
    // The swapped call checks symmetry. For lists of different length it also puts the longer one
    // first, where a comparison running to the length of its first argument would go past the
    // second.
    EXPECT_EQ(patch_operations_eq(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace orbel::core
