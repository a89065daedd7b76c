/*
 * Pins the JSON forms of change sets, patch proposals and block diffs, and the exact errors their
 * readers give. Builders make sample records, the write() overloads turn them into text, and the
 * records come back by two routes: a reader of text and a reader of an already parsed JsonValue.
 * Both routes should give equal records for well-formed input, while refusals from the value
 * reader carry no line and column. Many refusal cases edit a fixed JSON text, so their expected
 * columns depend on its exact spelling. The last test compares two documents through
 * block_diffs_of.
 */
#include "orbel/core/document/change_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::core {
namespace {

// Dereferences the conversion result directly, so callers must pass a time that Timestamp can
// represent.
Timestamp at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return *Timestamp::from_unix(seconds, nanos);
}

// 2023-11-14T22:13:20Z
constexpr std::int64_t kSeconds = 1'700'000'000;

// The hash is a fixed "h", not computed from the content, so these blocks suit tests that compare
// or carry blocks without checking hashes.
Block block(std::string id, BlockKind kind, std::string content) {
  Block b;
  b.id = std::move(id);
  b.kind = kind;
  b.content = std::move(content);
  b.version = 1;
  b.content_hash = "h";
  return b;
}

// The two empty optionals are the task id and the id of the undone change; tests that need them
// set them on a copy.
ChangeSet sample_change_set() {
  return ChangeSet{"c1",
                   "w1",
                   "d1",
                   "dev1",
                   3,
                   ChangeActor::Human,
                   std::nullopt,
                   std::nullopt,
                   {DeleteBlock{"b1", "h1"}},
                   at(kSeconds)};
}

PatchProposal sample_proposal() {
  PatchProposal proposal;
  proposal.id = "p1";
  proposal.document_id = "d1";
  // Inserted with taskId first, yet the written forms below expect level first: the output follows
  // key order, not insertion order.
  proposal.task_scope = JsonObject{{"taskId", "t1"}, {"level", "document"}};
  proposal.base_revision = 7;
  proposal.operations = {RenameDocument{"a", "b"}};
  proposal.diff = {BlockDiff{"b1", "", "new", BlockKind::Paragraph, BlockKind::Paragraph}};
  // 1,000 nanoseconds is one microsecond, which the written form shows as .000001.
  proposal.created_at = at(kSeconds, 1'000);
  return proposal;
}

std::string write(const ChangeSet& change_set) {
  std::string out;
  serialize_change_set(out, change_set);
  return out;
}

std::string write(const PatchProposal& proposal) {
  std::string out;
  serialize_patch_proposal(out, proposal);
  return out;
}

// Turns success into "(read)", so a table can expect an acceptance and a refusal in the same
// string column. The parentheses keep it apart from the reader's own messages.
template <class T>
std::string message_of(const JsonResult<T>& result) {
  return result ? std::string("(read)") : result.error().to_string();
}

TEST(ChangeActor, NamesColumnTextAndReads) {
  const std::string_view names[] = {"human", "agent", "undo", "import"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    // The index is cast straight to the enum, so the names must stay in the order of its values,
    // from human at 0 to import at 3.
    auto actor = static_cast<ChangeActor>(i);
    EXPECT_EQ(change_actor_name(actor), names[i]);
    EXPECT_EQ(change_actor_json(actor), "\"" + std::string(names[i]) + "\"");
    EXPECT_EQ(deserialize_change_actor(change_actor_json(actor)), actor);
  }
  // An actor may also be an object with the actor's name as its one key and null as the value.
  // Spaces around the JSON text are accepted.
  EXPECT_EQ(deserialize_change_actor(R"( {"agent":null} )"), ChangeActor::Agent);
  EXPECT_EQ(deserialize_change_actor_value(JsonObject{{"undo", nullptr}}), ChangeActor::Undo);

  struct Case {
    std::string text;
    std::string message;
  };
  // Columns mostly mark the end of the refused token: "Human" with its quotes is 7 characters
  // long, hence column 7. In {"agent":1} the number stands at column 10 but the error is placed at
  // the closing brace, column 11.
  const Case refused[] = {
      {R"("Human")",
       "unknown variant `Human`, expected one of `human`, `agent`, `undo`, `import` at line 1 "
       "column 7"},
      {R"({"agent":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {R"({"agent":null,"undo":null})",
       "invalid value: map, expected map with a single key at line 1 column 26"},
      // A value of another JSON type is named, as the value reader names it.
      {"1", "invalid type: integer `1`, expected string or map at line 1 column 1"},
      {"null", "invalid type: null, expected string or map at line 1 column 4"},
      {R"(["human"])", "invalid type: sequence, expected string or map at line 1 column 9"},
      {R"("human" x)", "trailing characters at line 1 column 9"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(message_of(deserialize_change_actor(c.text)), c.message) << c.text;
  }
  // The value reader has no text to point into, so the same sentences come without a position.
  EXPECT_EQ(
      message_of(deserialize_change_actor_value(JsonObject{{"agent", nullptr}, {"undo", nullptr}})),
      "invalid value: map, expected map with a single key");
  EXPECT_EQ(message_of(deserialize_change_actor_value(JsonValue(1))),
            "invalid type: integer `1`, expected string or map");
}

TEST(ChangeSet, WrittenForms) {
  EXPECT_EQ(write(sample_change_set()),
            R"({"id":"c1","workspaceId":"w1","documentId":"d1","deviceId":"dev1",)"
            R"("baseRevision":3,"actor":"human","operations":[{"operation":"delete_block",)"
            R"("block_id":"b1","expected_hash":"h1"}],"createdAt":"2023-11-14T22:13:20Z"})");

  // Covers what the first form leaves out: both optional ids appear between actor and operations,
  // a negative revision keeps its sign, an empty operations list is still written as [], and
  // 250,000,000 nanoseconds comes out as .250.
  ChangeSet undo = sample_change_set();
  undo.actor = ChangeActor::Undo;
  undo.base_revision = -1;
  undo.task_id = "t1";
  undo.undoes_change_id = "c0";
  undo.operations.clear();
  undo.created_at = at(kSeconds, 250'000'000);
  EXPECT_EQ(write(undo), R"({"id":"c1","workspaceId":"w1","documentId":"d1","deviceId":"dev1",)"
                         R"("baseRevision":-1,"actor":"undo","taskId":"t1","undoesChangeId":"c0",)"
                         R"("operations":[],"createdAt":"2023-11-14T22:13:20.250Z"})");
}

TEST(PatchProposal, WrittenForms) {
  EXPECT_EQ(write(sample_proposal()),
            R"({"id":"p1","documentId":"d1","taskScope":{"level":"document","taskId":"t1"},)"
            R"("baseRevision":7,"operations":[{"operation":"rename_document",)"
            R"("expected_title":"a","title":"b"}],"diff":[{"blockId":"b1","before":"",)"
            R"("after":"new","beforeKind":"paragraph","afterKind":"paragraph"}],)"
            R"("createdAt":"2023-11-14T22:13:20.000001Z"})");

  // Empty operations and diff are written as [], but citedDocumentIds appears only when it has
  // entries; the sample above omits the key. One nanosecond needs all nine fraction digits.
  PatchProposal cited = sample_proposal();
  cited.operations.clear();
  cited.diff.clear();
  cited.cited_document_ids = {"d2", "d3"};
  cited.created_at = at(kSeconds, 1);
  EXPECT_EQ(write(cited),
            R"({"id":"p1","documentId":"d1","taskScope":{"level":"document","taskId":"t1"},)"
            R"("baseRevision":7,"operations":[],"diff":[],"citedDocumentIds":["d2","d3"],)"
            R"("createdAt":"2023-11-14T22:13:20.000000001Z"})");
}

TEST(ChangeSet, RecordsReadBackEqualAndWriteTheSameBytes) {
  ChangeSet agent = sample_change_set();
  agent.actor = ChangeActor::Agent;
  // An empty task id must come back as an empty string, distinct from no task id at all.
  agent.task_id = "";
  // The newline and the control character \x01 have to be escaped in JSON, so this content tests
  // both the escaping and its reversal.
  Block todo = block("b", BlockKind::Todo, "x\n\x01");
  todo.properties = JsonObject{{"checked", true}};
  // The first optional is absent and the second is present but empty, and the round trip must keep
  // them apart.
  agent.operations = {InsertBlock{std::nullopt, "", todo},
                      SetDocumentStatus{DocumentStatus::Archived, DocumentStatus::Deleted}};
  // Equality shows that no field is lost, and writing the read record again shows that the bytes
  // are stable too, which equality alone would not. The second route skips text entirely and goes
  // through to_json_value.
  for (const ChangeSet& change_set : {sample_change_set(), agent}) {
    std::string text = write(change_set);
    auto read = deserialize_change_set(text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, change_set);
    EXPECT_EQ(write(*read), text);
    auto from_value = deserialize_change_set_value(to_json_value(change_set));
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    EXPECT_EQ(*from_value, change_set);
  }

  PatchProposal cited = sample_proposal();
  cited.cited_document_ids = {"d2"};
  for (const PatchProposal& proposal : {sample_proposal(), cited}) {
    std::string text = write(proposal);
    auto read = deserialize_patch_proposal(text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, proposal);
    EXPECT_EQ(write(*read), text);
    auto from_value = deserialize_patch_proposal_value(to_json_value(proposal));
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    EXPECT_EQ(*from_value, proposal);
  }

  // The kind changes along with the text, and the tab and quotes in the new text must be escaped.
  BlockDiff diff{"b1", "Title", "Title\t\"x\"", BlockKind::Heading1, BlockKind::Paragraph};
  std::string text;
  serialize_block_diff(text, diff);
  EXPECT_EQ(text,
            R"({"blockId":"b1","before":"Title","after":"Title\t\"x\"","beforeKind":"heading1",)"
            R"("afterKind":"paragraph"})");
  auto read = deserialize_block_diff(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, diff);
}

TEST(ChangeSet, FiveHundredTwelveOperationsRoundTrip) {
  ChangeSet change_set = sample_change_set();
  change_set.operations.clear();
  // The remainder picks one of eight operation types, so each occurs 64 times among the 512. Ids
  // and texts carry the index, which makes a dropped or swapped operation show up as a difference.
  for (int i = 0; i < 512; ++i) {
    std::string n = std::to_string(i);
    switch (i % 8) {
      case 0:
        // The inline range covers the whole text: for i = 8 the text is "t8" and the range is {0,
        // 2}, one for the letter plus the digits of the index.
        change_set.operations.push_back(ReplaceBlock{
            "b" + n, "h" + n,
            BlockContent{BlockKind::Heading2, "t" + n, JsonObject{{"n", i}}, "## t" + n, "t" + n,
                         InlineContent{{InlineNode{InlineText{"t" + n}, {0, n.size() + 1}, {}}}}}});
        break;
      case 1:
        // Both optionals are absent when i % 16 is 1 and present when it is 9, so i = 1 has
        // neither and i = 9 has "a9" and "ah9". The two forms alternate, 32 of each.
        change_set.operations.push_back(
            InsertBlock{i % 16 == 1 ? std::optional<std::string>() : "a" + n,
                        i % 16 == 1 ? std::optional<std::string>() : "ah" + n,
                        Block{"b" + n, BlockKind::CodeBlock, "x", JsonObject{{"language", "c"}}, i,
                              "h", std::nullopt, std::nullopt, CodeContent{"x", "c"}}});
        break;
      case 2:
        change_set.operations.push_back(DeleteBlock{"b" + n, "h" + n});
        break;
      case 3:
        change_set.operations.push_back(MoveBlock{"b" + n, "h" + n, "a" + n, "ah" + n});
        break;
      case 4:
        // The accented letter puts text outside ASCII through the writer and the readers.
        change_set.operations.push_back(RenameDocument{"t" + n, "t\u00e9" + n});
        break;
      case 5:
        // The two flags are opposites: i = 5 gives false then true, i = 21 gives true then false.
        change_set.operations.push_back(SetDocumentFavorite{i % 3 == 0, i % 3 != 0});
        break;
      case 6:
        change_set.operations.push_back(
            SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Archived});
        break;
      default:
        change_set.operations.push_back(MoveDocument{std::nullopt, "p" + n});
        break;
    }
  }
  std::string text = write(change_set);
  auto read = deserialize_change_set(text);
  ASSERT_TRUE(read) << read.error().to_string();
  // Checked first and fatally, so a wrong count stops the test before the larger comparisons.
  ASSERT_EQ(read->operations.size(), 512u);
  EXPECT_TRUE(patch_operations_eq(read->operations, change_set.operations));
  EXPECT_EQ(*read, change_set);
  EXPECT_EQ(write(*read), text);

  auto from_value = deserialize_change_set_value(to_json_value(change_set));
  ASSERT_TRUE(from_value) << from_value.error().to_string();
  EXPECT_EQ(write(*from_value), text);
}

TEST(ChangeSet, DeepestValidBlockStaysReadableInsideItsWrappers) {
  // Validation caps body and properties depth; a block at that cap must still read back when a
  // change set or a proposal carries it inside an operation.
  InlineNode node{InlineText{"x"}, {0, 1}, {}};
  BlockBody body = InlineContent{{node}};
  // The body starts at depth 4 and each strong around it adds 2. The loop stops when another
  // wrapper would pass the cap, which leaves the depth at the cap or one below it, depending on
  // whether the cap is even.
  while (block_body_json_depth(body) + 2 <= kMaxBlockJsonDepth) {
    node = InlineNode{InlineStrong{}, {0, 1}, {node}};
    body = InlineContent{{node}};
  }
  JsonValue deep = JsonArray{};
  // An empty array inside the object counts 2, and each pass adds one array, so this loop can
  // reach the cap exactly.
  while (json_object_depth(JsonObject{{"deep", deep}}) < kMaxBlockJsonDepth) {
    deep = JsonArray{deep};
  }
  BlockContent content{BlockKind::Paragraph, "x",          JsonObject{{"deep", deep}},
                       std::nullopt,         std::nullopt, body};
  // Guards the test itself: if the loops stopped short, the reads below would pass without coming
  // near the cap.
  ASSERT_GE(block_body_json_depth(*content.body), kMaxBlockJsonDepth - 1);
  ASSERT_EQ(json_object_depth(content.properties), kMaxBlockJsonDepth);
  // From here on the local name hides the block() builder in this test.
  auto block = new_block(content);
  ASSERT_TRUE(block) << block.error().to_string();

  ChangeSet change_set = sample_change_set();
  // The same deep content travels once inside a whole Block and once as bare BlockContent, since
  // each operation wraps it differently. A reader whose own nesting limit were no higher than the
  // validation cap would refuse both.
  change_set.operations = {InsertBlock{"a", "h", *block}, ReplaceBlock{"b", "h", content}};
  std::string text = write(change_set);
  auto read = deserialize_change_set(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, change_set);

  PatchProposal proposal = sample_proposal();
  proposal.operations = change_set.operations;
  auto proposal_read = deserialize_patch_proposal(write(proposal));
  ASSERT_TRUE(proposal_read) << proposal_read.error().to_string();
  EXPECT_EQ(*proposal_read, proposal);
}

// Compact, with keys in the order the writer uses and no optional keys, so writing the record it
// describes gives exactly these bytes. It is 144 characters long and the actor's value starts at
// column 86; any edit here shifts the columns expected in ReaderRefusals.
constexpr std::string_view kKeyed =
    R"({"id":"c","workspaceId":"w","documentId":"d","deviceId":"v","baseRevision":3,)"
    R"("actor":"human","operations":[],"createdAt":"2024-01-01T00:00:00Z"})";

// `kKeyed` with `from` replaced by `to`.
std::string keyed_with(std::string_view from, std::string_view to) {
  // Replaces the first match only. If there is no match the test is marked as failed and the text
  // comes back unchanged, since calling replace at npos would throw.
  std::string text(kKeyed);
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ChangeSet, ReaderAcceptsEveryFormItShould) {
  ChangeSet expected{"c",
                     "w",
                     "d",
                     "v",
                     3,
                     ChangeActor::Human,
                     std::nullopt,
                     std::nullopt,
                     {},
                     *Timestamp::from_civil({{2024, 1, 1}, 0, 0, 0, 0})};
  ChangeSet agent = expected;
  agent.actor = ChangeActor::Agent;
  ChangeSet negative = expected;
  negative.base_revision = -1;
  ChangeSet with_task = expected;
  with_task.task_id = "t";
  ChangeSet earlier = expected;
  // Midnight on 1 January at +08:00 is 16:00 UTC on the day before, so the date and the year
  // change as well.
  earlier.created_at = *Timestamp::from_civil({{2023, 12, 31}, 16, 0, 0, 0});

  struct Case {
    const char* name;
    std::string text;
    ChangeSet expected;
  };
  // Each text must give the same record by both readers. A null optional id reads as absent,
  // unknown keys are skipped together with their nested values, and an array lists the ten fields
  // in order, with null holding the place of an absent id.
  const std::vector<Case> cases{
      {"keyed", std::string(kKeyed), expected},
      {"task_null_is_none",
       keyed_with(R"("actor")", R"("taskId":null,"undoesChangeId":null,"actor")"), expected},
      {"unknown_key_dropped", keyed_with(R"("id":"c")", R"("note":{"x":[1]},"id":"c")"), expected},
      {"actor_unit_object", keyed_with(R"("human")", R"({"agent":null})"), agent},
      {"negative_revision", keyed_with(R"("baseRevision":3)", R"("baseRevision":-1)"), negative},
      {"task_id", keyed_with(R"("operations")", R"("taskId":"t","operations")"), with_task},
      {"offset_converted_to_utc", keyed_with("2024-01-01T00:00:00Z", "2024-01-01T00:00:00+08:00"),
       earlier},
      {"positional_ten", R"(["c","w","d","v",3,"human",null,null,[],"2024-01-01T00:00:00Z"])",
       expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = deserialize_change_set(c.text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, c.expected);
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed);
    auto from_value = deserialize_change_set_value(*parsed);
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    EXPECT_EQ(*from_value, c.expected);
  }
  // Written again, the null and the offset are gone.
  EXPECT_EQ(write(*deserialize_change_set(cases[1].text)), kKeyed);
  // 07:30:00.5 at +07:30 is half a second past midnight UTC, and the writer pads the fraction to
  // .500.
  auto converted =
      deserialize_change_set(keyed_with("2024-01-01T00:00:00Z", "2024-01-01T07:30:00.5+07:30"));
  ASSERT_TRUE(converted);
  EXPECT_EQ(write(*converted), keyed_with("2024-01-01T00:00:00Z", "2024-01-01T00:00:00.500Z"));
}

// One input with the error expected from each reader. Besides a message, from_value can be
// "(read)" when the value reader accepts the input, or "(skip)", which ReaderRefusals handles
// itself.
struct RefusedCase {
  const char* name;
  std::string text;
  std::string from_text;
  std::string from_value;  // empty: as from_text without its position
};

void expect_refusals(const std::vector<RefusedCase>& cases, bool proposal) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json(c.text);
    // The text must be well-formed JSON, because the value reader needs a parsed value to work on.
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    std::string expected = c.from_value;
    // Cuts at the last " at line ", so the same words earlier in a message would be kept.
    if (expected.empty()) expected = c.from_text.substr(0, c.from_text.rfind(" at line "));
    if (proposal) {
      EXPECT_EQ(message_of(deserialize_patch_proposal(c.text)), c.from_text);
      EXPECT_EQ(message_of(deserialize_patch_proposal_value(*parsed)), expected);
    } else {
      EXPECT_EQ(message_of(deserialize_change_set(c.text)), c.from_text);
      EXPECT_EQ(message_of(deserialize_change_set_value(*parsed)), expected);
    }
  }
}

TEST(ChangeSet, ReaderRefusals) {
  // Most columns can be counted from the 144 characters of kKeyed. Without the 15 characters of
  // the deviceId entry the closing brace falls at 129, where the missing field is reported. A
  // repeated key is refused by the text reader at the end of the second key, even if the first
  // value was null, but a parsed object no longer shows the repeat, so the value reader accepts
  // it. An array ending after the actor has six elements yet reports length 8: both optional ids
  // may be left out, and operations, at index 8, is the first field that may not.
  const std::vector<RefusedCase> cases{
      {"missing_device", keyed_with(R"("deviceId":"v",)", ""),
       "missing field `deviceId` at line 1 column 129", ""},
      {"duplicate_actor", keyed_with(R"("actor":"human")", R"("actor":"human","actor":"undo")"),
       "duplicate field `actor` at line 1 column 100", "(read)"},
      {"duplicate_task_first_null",
       keyed_with(R"("operations")", R"("taskId":null,"taskId":"t","operations")"),
       "duplicate field `taskId` at line 1 column 115", "(read)"},
      {"actor_capital", keyed_with(R"("human")", R"("Human")"),
       "unknown variant `Human`, expected one of `human`, `agent`, `undo`, `import` at line 1 "
       "column 92",
       ""},
      {"actor_unit_object_with_value", keyed_with(R"("human")", R"({"agent":1})"),
       "invalid type: integer `1`, expected unit at line 1 column 96", ""},
      {"actor_object_two_keys", keyed_with(R"("human")", R"({"agent":null,"undo":null})"),
       "invalid value: map, expected map with a single key at line 1 column 111", ""},
      {"actor_number", keyed_with(R"("human")", "1"),
       "invalid type: integer `1`, expected string or map at line 1 column 86", ""},
      {"actor_null", keyed_with(R"("human")", "null"),
       "invalid type: null, expected string or map at line 1 column 89", ""},
      {"revision_float", keyed_with(R"("baseRevision":3)", R"("baseRevision":3.0)"),
       "invalid type: floating point `3.0`, expected i64 at line 1 column 78", ""},
      {"revision_exponent", keyed_with(R"("baseRevision":3)", R"("baseRevision":3e0)"),
       "invalid type: floating point `3.0`, expected i64 at line 1 column 78", ""},
      {"revision_above_i64",
       keyed_with(R"("baseRevision":3)", R"("baseRevision":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 94", ""},
      {"operations_null", keyed_with(R"("operations":[])", R"("operations":null)"),
       "invalid type: null, expected a sequence at line 1 column 110", ""},
      {"bad_operation_inside",
       keyed_with(R"("operations":[])", R"("operations":[{"operation":"delete_block"}])"),
       "missing field `block_id` at line 1 column 136", ""},
      {"created_not_a_string", keyed_with(R"("2024-01-01T00:00:00Z")", "5"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 122",
       ""},
      {"created_without_offset", keyed_with("2024-01-01T00:00:00Z", "2024-01-01T00:00:00"),
       "premature end of input at line 1 column 142", ""},
      {"positional_nine", R"(["c","w","d","v",3,"human",null,null,[]])",
       "invalid length 9, expected struct ChangeSet with 10 elements at line 1 column 40", ""},
      {"positional_stops_after_actor", R"(["c","w","d","v",3,"human"])",
       "invalid length 8, expected struct ChangeSet with 10 elements at line 1 column 27", ""},
      {"positional_eleven", R"(["c","w","d","v",3,"human",null,null,[],"2024-01-01T00:00:00Z",1])",
       "trailing characters at line 1 column 64",
       "invalid length 11, expected fewer elements in array"},
      {"positional_trailing_comma",
       R"(["c","w","d","v",3,"human",null,null,[],"2024-01-01T00:00:00Z",])",
       "trailing comma at line 1 column 64", "(skip)"},
      {"string", R"("c")",
       "invalid type: string \"c\", expected struct ChangeSet at line 1 column 3", ""},
  };
  std::vector<RefusedCase> parsable;
  for (const auto& c : cases) {
    // A trailing comma is not valid JSON, so parse_json would stop expect_refusals; this case is
    // checked through the text reader alone.
    if (c.from_value == "(skip)") {
      EXPECT_EQ(message_of(deserialize_change_set(c.text)), c.from_text) << c.name;
    } else {
      parsable.push_back(c);
    }
  }
  expect_refusals(parsable, false);
}

// Leaves out citedDocumentIds, the key that may be absent, and is compact so that it can be
// compared with the written bytes. Its length of 120 characters underlies the columns expected
// below.
constexpr std::string_view kProposal =
    R"({"id":"p","documentId":"d","taskScope":{},"baseRevision":1,"operations":[],"diff":[],)"
    R"("createdAt":"2024-01-01T00:00:00Z"})";

std::string proposal_with(std::string_view from, std::string_view to) {
  std::string text(kProposal);
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(PatchProposal, ReaderDefaultsAndRefusals) {
  auto read = deserialize_patch_proposal(kProposal);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(read->cited_document_ids.empty());
  // The empty list read from the absent key is not written back, so the bytes stay the same.
  EXPECT_EQ(write(*read), kProposal);
  // In the array form the cited ids take the seventh place, between diff and the creation time.
  auto positional = deserialize_patch_proposal(
      R"(["p","d",{"taskId":"t"},1,[],[],["d2"],"2024-01-01T00:00:00Z"])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(positional->cited_document_ids, CitedDocumentIds({"d2"}));

  // A missing citedDocumentIds is fine but null is refused, unlike the optional ids of a change
  // set. A bad diff element is reported at the end of its own string, column 169. The scope error
  // is placed at column 39, the colon just before the opening bracket.
  const std::vector<RefusedCase> cases{
      {"cited_null", proposal_with(R"("diff":[],)", R"("diff":[],"citedDocumentIds":null,)"),
       "invalid type: null, expected a sequence at line 1 column 108", ""},
      {"missing_diff", proposal_with(R"("diff":[],)", ""),
       "missing field `diff` at line 1 column 110", ""},
      {"diff_element_refused",
       proposal_with(R"("diff":[])", R"("diff":[{"blockId":"b","before":"","after":"",)"
                                     R"("beforeKind":"paragraph","afterKind":"Paragraph"}])"),
       "unknown variant `Paragraph`, expected one of `paragraph`, `heading1`, `heading2`, "
       "`heading3`, `heading4`, `heading5`, `heading6`, `unorderedListItem`, "
       "`orderedListItem`, `todo`, `quote`, `codeBlock`, `table`, `thematicBreak`, `image`, "
       "`fileReference` at line 1 column 169",
       ""},
      {"scope_not_an_object", proposal_with(R"("taskScope":{})", R"("taskScope":[])"),
       "invalid type: sequence, expected a map at line 1 column 39", ""},
      {"positional_short", R"(["p","d",{},1,[]])",
       "invalid length 5, expected struct PatchProposal with 8 elements at line 1 column 17", ""},
  };
  expect_refusals(cases, true);

  // A diff has no optional fields to skip, so the reported length is the real element count.
  EXPECT_EQ(message_of(deserialize_block_diff(R"(["b","","","paragraph"])")),
            "invalid length 4, expected struct BlockDiff with 5 elements at line 1 column 23");
  EXPECT_EQ(message_of(deserialize_block_diff(
                R"({"blockId":"b","before":"","after":"","beforeKind":"todo"})")),
            "missing field `afterKind` at line 1 column 58");
}

TEST(BlockDiff, OneDiffPerChangedBlockInTheGivenOrder) {
  Document before;
  before.blocks = {block("kept", BlockKind::Heading1, "Title"),
                   block("gone", BlockKind::Quote, "old quote")};
  Document after;
  after.blocks = {block("new", BlockKind::Paragraph, "fresh"),
                  block("kept", BlockKind::Paragraph, "Title")};

  // This order differs from both documents' block order, so the result can match only if the diffs
  // follow the list of ids.
  std::vector<std::string> changed{"new", "kept", "gone"};
  auto diffs = block_diffs_of(before, after, changed);
  ASSERT_TRUE(diffs);
  // A block missing from one side gets empty text there and borrows its kind from the other side,
  // so "new" has Paragraph twice and "gone" has Quote twice. For "kept" the text is equal and only
  // the kind differs, and it still yields a diff.
  const std::vector<BlockDiff> expected{
      {"new", "", "fresh", BlockKind::Paragraph, BlockKind::Paragraph},
      {"kept", "Title", "Title", BlockKind::Heading1, BlockKind::Paragraph},
      {"gone", "old quote", "", BlockKind::Quote, BlockKind::Quote},
  };
  EXPECT_EQ(*diffs, expected);

  // "kept" could be resolved, but one id found in neither document makes the whole call fail, and
  // the error carries that id.
  std::vector<std::string> unknown{"kept", "nowhere"};
  auto refused = block_diffs_of(before, after, unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DomainError::with_text(DomainError::Kind::BlockNotFound, "nowhere"));
}

}  // namespace
}  // namespace orbel::core
