/*
 * Pins how JSON arguments for the document agent's tools are decoded, and which error code wins
 * when several rules are broken. Most tests build JSON text with small string helpers, run it
 * through `outcome` and compare the code with a table row; `decoded` is used where the resulting
 * values matter. The ToolChecks tests and the size cap test call the single validators directly.
 * Many rows sit on both sides of a limit or break two rules at once, so a changed limit or a
 * changed order of checks shows up as a different code.
 */
#include "orbel/core/wire/tool_arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/json/json_reader.hpp"

namespace orbel::core {
namespace {

using Error = DocumentAgentToolCallError;

// Three hash shapes that are not interchangeable. Fragment locators want `sha256:` plus 64
// lowercase hex digits, draft blocks want the bare 64 digits, and digest ids want `fd_` plus 64
// digits. The tables below swap these shapes on purpose and expect a refusal.
const std::string kHash = "sha256:" + std::string(64, 'a');
const std::string kDraftHash(64, 'b');
const std::string kDigest = "fd_" + std::string(64, 'c');

// Copies the names into owned strings, the form the parser takes for its list of offered tools.
// Offering the full list keeps the offer check out of the way, so table rows reach the argument
// rules.
std::vector<std::string> all_tools() {
  std::vector<std::string> names;
  for (auto name : document_agent_tool_names()) names.emplace_back(name);
  return names;
}

// "ok" or the error code of decoding `arguments` (JSON text) for `tool`, all tools offered.
std::string outcome(std::string_view tool, std::string_view arguments) {
  auto value = parse_json(arguments);
  EXPECT_TRUE(value) << arguments;
  // Broken JSON in a row is a mistake in the test itself. The text returned here equals none of
  // the expected codes, so the row fails a second time instead of passing by chance.
  if (!value) return "unparsed";
  auto parsed = parse_tool_call_arguments(all_tools(), tool, *value);
  return parsed ? "ok" : std::string(tool_call_error_code(parsed.error()));
}

// Returns the decoded variant for value checks. After a failure it hands back a default variant
// rather than reading an absent result; a `std::get` for another alternative then throws, which
// also fails the test.
DocumentAgentToolArguments decoded(std::string_view tool, std::string_view arguments) {
  auto value = parse_json(arguments);
  EXPECT_TRUE(value) << arguments;
  auto parsed = parse_tool_call_arguments(all_tools(), tool, value ? *value : JsonValue());
  EXPECT_TRUE(parsed) << tool << " " << arguments;
  return parsed ? *parsed : DocumentAgentToolArguments{};
}

struct Case {
  std::string arguments;
  std::string expected;
};

void expect_table(std::string_view tool, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Rows have no names, so the tool and the JSON text are printed to identify the one that
    // failed.
    EXPECT_EQ(outcome(tool, c.arguments), c.expected) << tool << " " << c.arguments;
  }
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// Builds distinct ids: a count of 3 gives `["id0","id1","id2"]`. Because no two are equal, a list
// that is one too long fails on its count and not on the duplicate rule. The prefix can also make
// each entry bad, as `" "` does.
std::string quoted_list(std::size_t count, std::string_view prefix = "id") {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += "\"" + std::string(prefix) + std::to_string(i) + "\"";
  }
  return out + "]";
}

// The first value is what `outcome` returns on success, the other three are error codes. Broadly,
// a limit code answers a count, size or range that is out of bounds, but several rows below get
// the invalid code for an over-long value, so look at the row before assuming.
constexpr const char* kOk = "ok";
constexpr const char* kInvalid = "TOOL_ARGUMENTS_INVALID";
constexpr const char* kLimit = "TOOL_ARGUMENT_LIMIT_EXCEEDED";
constexpr const char* kKind = "TOOL_BLOCK_KIND_UNSUPPORTED";

// A tool must be both offered and known. `read_blocks` is known but missing from the coverage
// list, `delete_everything` is offered but unknown, and `Read_Blocks` differs in case; all three
// get the same error.
TEST(ToolArguments, OfferCheckComesFirst) {
  auto args = parse_json(R"({"blockIds":["b1"]})");
  std::vector<std::string> coverage{"submit_fragment_maps", "finalize_coverage_units",
                                    "submit_answer"};
  EXPECT_EQ(parse_tool_call_arguments(coverage, "read_blocks", *args).error(), Error::UnknownTool);
  std::vector<std::string> odd{"read_blocks", "delete_everything"};
  EXPECT_EQ(parse_tool_call_arguments(odd, "delete_everything", *args).error(), Error::UnknownTool);
  EXPECT_EQ(parse_tool_call_arguments(odd, "Read_Blocks", *args).error(), Error::UnknownTool);
  EXPECT_TRUE(parse_tool_call_arguments(odd, "read_blocks", *args));
  // An unknown tool wins over arguments that would not decode either.
  EXPECT_EQ(parse_tool_call_arguments(coverage, "read_blocks", JsonValue(5)).error(),
            Error::UnknownTool);
}

TEST(ToolArguments, InspectDocument) {
  // Null stands for the default in `limit` but is refused in `cursor`. Numbers must be written as
  // integers, so `1e2` fails although it equals 100. A cursor of 1000001 is a valid integer beyond
  // the range and gets the limit code, while 18446744073709551616 is 2^64, does not fit 64 bits
  // and counts as invalid.
  expect_table("inspect_document", {
                                       {"{}", kOk},
                                       {R"({"cursor":null})", kInvalid},
                                       {R"({"limit":null})", kOk},
                                       {R"({"limit":5})", kOk},
                                       {R"({"limit":5.0})", kInvalid},
                                       {R"({"limit":-1})", kInvalid},
                                       {R"({"limit":"5"})", kInvalid},
                                       {R"({"cursor":1e2})", kInvalid},
                                       {R"({"cursor":2.5})", kInvalid},
                                       {R"({"cursor":1000000})", kOk},
                                       {R"({"cursor":1000001})", kLimit},
                                       {R"({"limit":0})", kLimit},
                                       {R"({"limit":17})", kLimit},
                                       {R"({"limit":16,"extra":1})", kInvalid},
                                       {R"({"cursor":18446744073709551616})", kInvalid},
                                       {"[]", kInvalid},       // limit needs its element
                                       {"[3,null]", kOk},      // positional form
                                       {"[3,4,5]", kInvalid},  // too many elements
                                       {"\"x\"", kInvalid},
                                       {"null", kInvalid},
                                   });
  auto value = std::get<InspectDocumentArguments>(decoded("inspect_document", "{}"));
  // The initializer order is cursor, then limit. The default limit of 16 is also the largest
  // accepted one, since 17 is refused above.
  EXPECT_EQ(value, (InspectDocumentArguments{0, 16}));
  value =
      std::get<InspectDocumentArguments>(decoded("inspect_document", R"({"cursor":7,"limit":3})"));
  EXPECT_EQ(value, (InspectDocumentArguments{7, 3}));
}

TEST(ToolArguments, IdListTools) {
  const std::string id160(160, 'x');
  const std::string id161(161, 'x');
  // Both tools follow the same id rules and differ in the member name, so one table serves both
  // with the key swapped in.
  for (const char* tool : {"read_blocks", "read_source_chunks"}) {
    std::string key = std::string(tool) == "read_blocks" ? "blockIds" : "chunkIds";
    auto args = [&](const std::string& list) { return "{\"" + key + "\":" + list + "}"; };
    expect_table(tool, {
                           {args(R"(["b1"])"), kOk},
                           {args("[]"), kLimit},
                           {args(quoted_list(16)), kOk},
                           {args(quoted_list(17)), kLimit},
                           {args(R"(["b1","b1"])"), kInvalid},
                           {args(R"(["b1","B1"])"), kOk},
                           {args(R"([" b1"])"), kInvalid},
                           {args(R"(["b1 "])"), kInvalid},
                           {args(R"(["\u3000"])"), kInvalid},
                           {args(R"(["a\u0000b"])"), kInvalid},
                           {args("[\"" + id160 + "\"]"), kOk},
                           {args("[\"" + id161 + "\"]"), kInvalid},
                           {args(R"(["b1",null])"), kInvalid},
                           {args("null"), kInvalid},
                           {"{}", kInvalid},
                           {R"({")" + key + R"(":["b1"],"limit":3})", kInvalid},
                       });
  }
  // The count is checked before any entry.
  EXPECT_EQ(outcome("read_blocks", "{\"blockIds\":" + quoted_list(17, " ") + "}"), kLimit);
}

TEST(ToolArguments, SearchDocument) {
  // The query is trimmed before it is measured: 2048 letters with two spaces on both sides pass.
  // The limit counts bytes, as 700 copies of a character that takes three bytes in UTF-8 make 2100
  // and go over 2048. In the array form the limit's place must be filled, if only with null.
  expect_table("search_document",
               {
                   {R"({"query":"plan"})", kOk},
                   {R"({"query":"   "})", kInvalid},
                   {R"({"query":""})", kInvalid},
                   {R"({"query":"a\u0000b"})", kInvalid},
                   {"{\"query\":\"" + std::string(2048, 'q') + "\"}", kOk},
                   {"{\"query\":\"  " + std::string(2048, 'q') + "  \"}", kOk},
                   {"{\"query\":\"" + std::string(2049, 'q') + "\"}", kLimit},
                   {"{\"query\":\"" + repeat("\u4e2d", 700) + "\"}", kLimit},
                   {R"({"query":"q","limit":20})", kOk},
                   {R"({"query":"q","limit":21})", kLimit},
                   {R"({"query":"q","limit":0})", kLimit},
                   {R"({"query":"  ","limit":21})", kInvalid},  // query before limit
                   {R"({"limit":3})", kInvalid},
                   {R"({"query":"q","sourceFileIds":["s"]})", kInvalid},
                   {R"(["q",null])", kOk},
                   {R"(["q"])", kInvalid},
               });
  auto value =
      std::get<SearchDocumentArguments>(decoded("search_document", R"({"query":"  plan  "})"));
  EXPECT_EQ(value.query, "plan");
  // The default of 8 is lower than the accepted maximum of 20, unlike `inspect_document`, where
  // the two are equal.
  EXPECT_EQ(value.limit, 8u);
}

TEST(ToolArguments, SearchSources) {
  // The id list is required here and must not be empty. The row with a blank query and an empty
  // list breaks two rules; the limit code shows that the list was judged first, since a blank
  // query alone would give the invalid code.
  expect_table(
      "search_sources",
      {
          {R"({"query":"q","sourceFileIds":["s1"]})", kOk},
          {R"({"query":"q"})", kInvalid},
          {R"({"query":"q","sourceFileIds":[]})", kLimit},
          {"{\"query\":\"q\",\"sourceFileIds\":" + quoted_list(17) + "}", kLimit},
          {R"({"query":"q","sourceFileIds":["s","s"]})", kInvalid},
          {R"({"query":"q","sourceFileIds":["s "]})", kInvalid},
          {"{\"query\":\"q\",\"sourceFileIds\":[\"" + std::string(161, 's') + "\"]}", kInvalid},
          {R"({"query":"q","sourceFileIds":["s",null]})", kInvalid},
          // ids are checked before the query
          {R"({"query":" ","sourceFileIds":[]})", kLimit},
          {R"({"query":"q","sourceFileIds":["s"],"limit":21})", kLimit},
      });
}

TEST(ToolArguments, InspectResources) {
  const std::string cursor256(256, 'c');
  const std::string cursor257(257, 'c');
  // The cursor is text here, not a number, and null means that there is none. An empty cursor is
  // still an error, and 257 characters give the invalid code, not the limit one. With an empty
  // cursor and a limit of 17 the invalid code wins, so the cursor is checked before the limit.
  expect_table("inspect_resources", {
                                        {"{}", kOk},
                                        {R"({"cursor":null})", kOk},
                                        {R"({"cursor":"c:16"})", kOk},
                                        {R"({"cursor":0})", kInvalid},
                                        {R"({"cursor":""})", kInvalid},
                                        {R"({"cursor":" c:1"})", kInvalid},
                                        {R"({"cursor":"c\u0000"})", kInvalid},
                                        {"{\"cursor\":\"" + cursor256 + "\"}", kOk},
                                        {"{\"cursor\":\"" + cursor257 + "\"}", kInvalid},
                                        {R"({"limit":17})", kLimit},
                                        {R"({"cursor":"","limit":17})", kInvalid},
                                    });
  auto value = std::get<InspectResourcesArguments>(decoded("inspect_resources", "{}"));
  // The initializer order is limit, then cursor, the reverse of `InspectDocumentArguments`.
  EXPECT_EQ(value, (InspectResourcesArguments{16, std::nullopt}));
}

TEST(ToolArguments, InspectResource) {
  // Resource ids have a narrower form than block ids: ASCII letters, digits and `._:-`, up to 64
  // characters. A slash, a space and an accented letter are refused. The array form needs three
  // elements, so `["r"]` fails while `["r",null,null]` passes with both optional values unset.
  expect_table("inspect_resource",
               {
                   {R"({"resourceId":"r:1"})", kOk},
                   {R"({"resourceId":"Az09._:-"})", kOk},
                   {R"({"resourceId":""})", kInvalid},
                   {R"({"resourceId":"r/1"})", kInvalid},
                   {R"({"resourceId":"r 1"})", kInvalid},
                   {R"({"resourceId":"r\u00e9"})", kInvalid},
                   {"{\"resourceId\":\"" + std::string(64, 'r') + "\"}", kOk},
                   {"{\"resourceId\":\"" + std::string(65, 'r') + "\"}", kInvalid},
                   {R"({"resourceId":"r","cursor":" c"})", kInvalid},
                   {R"({"resourceId":"r","limit":0})", kLimit},
                   {R"({"cursor":"c"})", kInvalid},
                   {R"(["r"])", kInvalid},
                   {R"(["r",null,null])", kOk},
               });
}

TEST(ToolArguments, SearchResources) {
  // An empty `resourceIds` is accepted here, in contrast to `sourceFileIds` in `search_sources`,
  // where it gives the limit code. Null is still refused. The 17 generated ids, `r0` to `r16`, are
  // well formed and distinct, so that row can fail on the count alone.
  expect_table(
      "search_resources",
      {
          {R"({"query":"q"})", kOk},
          {R"({"query":"q","resourceIds":[]})", kOk},
          {R"({"query":"q","resourceIds":null})", kInvalid},
          {R"({"query":"q","resourceIds":["r/1"]})", kInvalid},
          {"{\"query\":\"q\",\"resourceIds\":[\"" + std::string(65, 'r') + "\"]}", kInvalid},
          {R"({"query":"q","resourceIds":["r","r"]})", kInvalid},
          {"{\"query\":\"q\",\"resourceIds\":" + quoted_list(17, "r") + "}", kLimit},
          {R"({"query":"","resourceIds":["r"]})", kInvalid},
          {R"({"query":"q","limit":21})", kLimit},
      });
}

// Pastes its arguments between quotes without escaping them, so they must already be valid as the
// inside of a JSON string.
std::string fragment(std::string_view r, std::string_view u, std::string_view f,
                     std::string_view hash) {
  return "{\"resourceId\":\"" + std::string(r) + "\",\"unitId\":\"" + std::string(u) +
         "\",\"fragmentId\":\"" + std::string(f) + "\",\"expectedFragmentHash\":\"" +
         std::string(hash) + "\"}";
}

TEST(ToolArguments, ReadResourceFragments) {
  auto args = [](const std::vector<std::string>& items) {
    std::string out = "{\"fragments\":[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]}";
  };
  // Ids `f0` to `f16` make 17 different locators, so neither the duplicate rule nor the id rules
  // can decide the row that uses them.
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i)
    seventeen.push_back(fragment("r", "u", "f" + std::to_string(i), kHash));
  // A second well-formed hash. Paired with the same three ids it must still count as a repeat,
  // which shows that the hash is not part of a locator's identity.
  const std::string other_hash = "sha256:" + std::string(64, 'b');
  const std::string upper_hash = "sha256:" + std::string(64, 'A');
  // The unit id may not equal the resource id, and the fragment id may not equal the unit id, even
  // when each is well formed. The hash is matched strictly: uppercase digits fail, and so do 64
  // correct digits without the `sha256:` prefix.
  expect_table(
      "read_resource_fragments",
      {
          {args({fragment("r", "u", "f", kHash)}), kOk},
          {args({}), kLimit},
          {args(seventeen), kLimit},
          {args({fragment("r", "r", "f", kHash)}), kInvalid},
          {args({fragment("r", "u", "u", kHash)}), kInvalid},
          {args({fragment("r", "u", "f/1", kHash)}), kInvalid},
          {args({fragment("r", "u", "f", upper_hash)}), kInvalid},
          {args({fragment("r", "u", "f", std::string(64, 'a'))}), kInvalid},
          {args({fragment("r", "u", "f", kHash), fragment("r", "u", "f", other_hash)}), kInvalid},
          {args({fragment("r", "u", "f1", kHash), fragment("r", "u", "f2", kHash)}), kOk},
          // A locator with an extra member fails the whole call.
          {R"({"fragments":[{"resourceId":"r","unitId":"u","fragmentId":"f",)"
           R"("expectedFragmentHash":")" +
               kHash + R"(","byteStart":0}]})",
           kInvalid},
          // Positional form in the list: four strings, not three.
          {R"({"fragments":[["r","u","f",")" + kHash + R"("]]})", kOk},
          {R"({"fragments":[["r","u","f"]]})", kInvalid},
      });
}

TEST(ToolArguments, ReadDraft) {
  // Both members have defaults, so even the empty array decodes, unlike for `inspect_document`. A
  // default covers an absent member, not a null one: null is refused for both. An empty `blockIds`
  // is fine and comes out the same as leaving it off.
  expect_table("read_draft", {
                                 {"{}", kOk},
                                 {"[]", kOk},
                                 {R"({"includeDiffSummary":null})", kInvalid},
                                 {R"({"blockIds":null})", kInvalid},
                                 {R"({"blockIds":[]})", kOk},
                                 {R"({"blockIds":["b","b"]})", kInvalid},
                                 {"{\"blockIds\":" + quoted_list(17) + "}", kLimit},
                                 {R"({"includeDiffSummary":"false"})", kInvalid},
                             });
  EXPECT_EQ(std::get<ReadDraftArguments>(decoded("read_draft", "{}")),
            (ReadDraftArguments{{}, true}));
  EXPECT_EQ(std::get<ReadDraftArguments>(decoded("read_draft", R"({"includeDiffSummary":false})")),
            (ReadDraftArguments{{}, false}));
}

// `extra` lands right after the markdown value, inside the object, so it has to start with its own
// comma. The markdown is not escaped either: a line break must arrive as a backslash and an `n`,
// which C++ source spells `\\n`.
std::string replace_op(std::string_view kind, std::string_view markdown,
                       std::string_view extra = "") {
  return "{\"operation\":\"replace_block\",\"blockId\":\"b1\",\"expectedHash\":\"" + kDraftHash +
         "\",\"kind\":\"" + std::string(kind) + "\",\"markdown\":\"" + std::string(markdown) +
         "\"" + std::string(extra) + "}";
}
// Uses an unprefixed hash and a valid body, so the anchor id is the one part a row can spoil.
std::string insert_op(std::string_view after = "b1") {
  return "{\"operation\":\"insert_block\",\"afterBlockId\":\"" + std::string(after) +
         "\",\"expectedAfterHash\":\"" + kDraftHash +
         "\",\"kind\":\"paragraph\",\"markdown\":\"new\"}";
}
std::string patch(const std::vector<std::string>& operations) {
  // The opening `{"draftRevision":0,` is 19 characters long. One row of the patch table cuts
  // exactly that many with `substr(19)` to put in another revision, so a change to this text must
  // change that number as well.
  std::string out = "{\"draftRevision\":0,\"operations\":[";
  for (std::size_t i = 0; i < operations.size(); ++i) out += (i ? "," : "") + operations[i];
  return out + "]}";
}

TEST(ToolArguments, ApplyDraftPatch) {
  // Fifteen replaces and one insert make sixteen operations, the largest accepted patch, with the
  // single insert that is allowed. The replaces all name the same block and still pass, so
  // repeated targets are not refused at this stage.
  std::vector<std::string> sixteen(15, replace_op("paragraph", "x"));
  sixteen.push_back(insert_op());
  std::vector<std::string> seventeen(17, replace_op("paragraph", "x"));
  // Draft hashes must be lowercase hex. This differs from digest ids, where uppercase digits are
  // accepted and folded.
  const std::string upper =
      "{\"operation\":\"replace_block\",\"blockId\":\"b1\",\"expectedHash\":\"" +
      std::string(64, 'B') + "\",\"kind\":\"paragraph\",\"markdown\":\"x\"}";
  // The digits are right but carry the prefix that fragment hashes need, which is an error for
  // draft blocks.
  const std::string prefixed =
      "{\"operation\":\"replace_block\",\"blockId\":\"b1\",\"expectedHash\":\"sha256:" +
      kDraftHash + "\",\"kind\":\"paragraph\",\"markdown\":\"x\"}";
  // Kinds that are known but can't be written get their own code, while a misspelt kind such as
  // `Heading3` is merely invalid. Properties must be an object and are checked against the kind:
  // indent 6 passes and 7 fails. A table's markdown must hold the table and nothing after it. The
  // revision goes up to 18446744073709551615, or 2^64 - 1; one more is invalid.
  expect_table(
      "apply_draft_patch",
      {
          {patch({replace_op("paragraph", "**new** text")}), kOk},
          {patch({replace_op("heading3", "Title")}), kOk},
          {patch({replace_op("Heading3", "Title")}), kInvalid},
          {patch({replace_op("paragraph", "x", ",\"properties\":null")}), kInvalid},
          {patch({replace_op("paragraph", "x", ",\"properties\":[]")}), kInvalid},
          {patch({replace_op("paragraph", "x", ",\"afterBlockId\":\"b0\"")}), kInvalid},
          {patch({R"({"blockId":"b1"})"}), kInvalid},
          {patch({R"({"operation":"delete_block","blockId":"b1"})"}), kInvalid},
          {patch({}), kLimit},
          {patch(seventeen), kLimit},
          {patch(sixteen), kOk},
          // Two inserts are refused before any operation is looked at.
          {patch({insert_op(" bad "), insert_op(" bad ")}), kLimit},
          {patch({upper}), kInvalid},
          {patch({prefixed}), kInvalid},
          {patch({insert_op(" b1")}), kInvalid},
          {patch({replace_op("thematicBreak", "---")}), kKind},
          {patch({replace_op("image", "![a](b.png)")}), kKind},
          {patch({replace_op("fileReference", "f")}), kKind},
          {patch({replace_op("codeBlock", "```\\nx\\n```")}), kOk},
          {patch({replace_op("codeBlock", "x", ",\"properties\":{\"language\":5}")}), kInvalid},
          {patch({replace_op("table", "| a |\\n| --- |\\n| 1 |")}), kOk},
          {patch({replace_op("table", "| a |\\n| --- |\\n| 1 |\\n\\npara")}), kInvalid},
          {patch({replace_op("table", "just text")}), kInvalid},
          {patch({replace_op("todo", "t", ",\"properties\":{\"checked\":\"yes\"}")}), kInvalid},
          {patch({replace_op("unorderedListItem", "i", ",\"properties\":{\"indent\":7}")}),
           kInvalid},
          {patch({replace_op("unorderedListItem", "i", ",\"properties\":{\"indent\":6}")}), kOk},
          {R"({"operations":[]})", kInvalid},
          {R"({"draftRevision":18446744073709551616,"operations":[]})", kInvalid},
          {"{\"draftRevision\":18446744073709551615," +
               patch({replace_op("paragraph", "x")}).substr(19),
           kOk},
          {R"({"draftRevision":-1,"operations":[]})", kInvalid},
          // Positional operation: the tag, then four values; properties default.
          {"{\"draftRevision\":0,\"operations\":[[\"insert_block\",\"b1\",\"" + kDraftHash +
               "\",\"paragraph\",\"x\"]]}",
           kOk},
          {"{\"draftRevision\":0,\"operations\":[[\"b1\",\"" + kDraftHash +
               "\",\"paragraph\",\"x\"]]}",
           kInvalid},
      });

  auto value = std::get<ApplyDraftPatchArguments>(decoded(
      "apply_draft_patch", patch({replace_op("codeBlock", "```\\nx\\n```",
                                             ",\"properties\":{\"language\":\"c\",\"wrap\":true}"),
                                  insert_op()})));
  // Stops the test if the count is wrong, because indexing past the end of the vector below would
  // be undefined behaviour.
  ASSERT_EQ(value.operations.size(), 2u);
  const auto& replace = std::get<DraftReplace>(value.operations[0]);
  EXPECT_EQ(replace.block_id, "b1");
  EXPECT_EQ(replace.expected_hash, kDraftHash);
  EXPECT_EQ(replace.content.kind, BlockKind::CodeBlock);
  EXPECT_EQ(replace.content.content, "```\nx\n```");  // fences kept as code
  // The language moves from the properties into the code body. The unknown `wrap` is not an error
  // and stays among the properties.
  EXPECT_EQ(std::get<CodeContent>(*replace.content.body).language, "c");
  EXPECT_TRUE(replace.content.properties.contains("wrap"));
  // Operations keep the order they had in the JSON, so the insert is found second.
  const auto& insert = std::get<DraftInsert>(value.operations[1]);
  EXPECT_EQ(insert.after_block_id, "b1");
  EXPECT_EQ(insert.content.content, "new");
}

TEST(ToolArguments, UpdatePlan) {
  auto step = [](std::string_view text, std::string_view status) {
    return "{\"step\":\"" + std::string(text) + "\",\"status\":\"" + std::string(status) + "\"}";
  };
  auto plan = [](const std::vector<std::string>& steps) {
    std::string out = "{\"steps\":[";
    for (std::size_t i = 0; i < steps.size(); ++i) out += (i ? "," : "") + steps[i];
    return out + "]}";
  };
  // Status names are exact snake_case. A status may also be an object with the name as its one key
  // and null as its value; an empty object or a non-null value fails. Two steps in progress give
  // the limit code, as do no steps, nine steps or a text of 513 characters. Blank text is invalid
  // instead.
  expect_table("update_plan",
               {
                   {plan({step("read", "in_progress"), step("write", "pending")}), kOk},
                   {plan({step("read", "inProgress")}), kInvalid},
                   {plan({step("read", "In_progress")}), kInvalid},
                   {R"({"steps":[{"step":"read","status":{"in_progress":null}}]})", kOk},
                   {R"({"steps":[{"step":"read","status":{}}]})", kInvalid},
                   {R"({"steps":[{"step":"read","status":{"pending":{}}}]})", kInvalid},
                   {plan({step("a", "in_progress"), step("b", "in_progress")}), kLimit},
                   {plan({}), kLimit},
                   {plan(std::vector<std::string>(9, step("a", "pending"))), kLimit},
                   {plan({step(std::string(512, 's'), "completed")}), kOk},
                   {plan({step(std::string(513, 's'), "completed")}), kLimit},
                   {plan({step("   ", "completed")}), kInvalid},
                   {R"({"steps":[{"step":"a","status":"pending","note":1}]})", kInvalid},
                   {R"({"steps":[["a","pending"]]})", kOk},
                   {R"({"steps":[["a"]]})", kInvalid},
               });
  auto value =
      std::get<UpdatePlanArguments>(decoded("update_plan", plan({step("  read  ", "completed")})));
  // The step text is trimmed on the way in, from `"  read  "` to `"read"`.
  EXPECT_EQ(value.steps,
            (std::vector<DocumentAgentPlanStep>{{"read", DocumentAgentPlanStepStatus::Completed}}));
}

TEST(ToolArguments, SubmitProposalAndFinish) {
  // `citationIds` may be left off but not set to null. The list takes 32 ids and refuses 33 with
  // the limit code, while a repeated id is invalid.
  expect_table("submit_proposal",
               {
                   {R"({"summary":"done"})", kOk},
                   {R"({"summary":"done","citationIds":null})", kInvalid},
                   {"{\"summary\":\"s\",\"citationIds\":" + quoted_list(32) + "}", kOk},
                   {"{\"summary\":\"s\",\"citationIds\":" + quoted_list(33) + "}", kLimit},
                   {R"({"summary":"s","citationIds":["c","c"]})", kInvalid},
                   {"{\"summary\":\"" + std::string(4001, 's') + "\"}", kLimit},
                   {R"({"summary":" "})", kInvalid},
                   {R"({"summary":"s","reason":"r"})", kInvalid},
               });
  // The array form is reason first, then status. With the two swapped, `r` is read as a status and
  // fails. `completed` is a valid status for a plan step but not for finishing.
  expect_table(
      "finish_without_changes",
      {
          {R"({"reason":"fine","status":"no_changes_needed"})", kOk},
          {R"({"reason":"need more","status":"insufficient_context"})", kOk},
          {R"({"status":"no_changes_needed"})", kInvalid},
          {R"({"reason":"r","status":"completed"})", kInvalid},
          {"{\"reason\":\"" + std::string(4001, 'r') + "\",\"status\":\"no_changes_needed\"}",
           kLimit},
          {R"(["r","no_changes_needed"])", kOk},
          {R"(["no_changes_needed","r"])", kInvalid},
      });
  auto finish = std::get<FinishWithoutChangesArguments>(
      decoded("finish_without_changes", R"({"reason":" why ","status":"insufficient_context"})"));
  // The reason comes back trimmed, `" why "` as `"why"`.
  EXPECT_EQ(finish,
            (FinishWithoutChangesArguments{"why", DocumentAgentFinishStatus::InsufficientContext}));
}

// The offsets go in as plain numbers without any check, so rows can pass ranges such as 3 to 3,
// which the parser refuses because the end must be greater than the start.
std::string locator_citation(std::string_view r, std::string_view u, std::string_view f, int start,
                             int end) {
  return "{\"resourceId\":\"" + std::string(r) + "\",\"unitId\":\"" + std::string(u) +
         "\",\"fragmentId\":\"" + std::string(f) + "\",\"expectedFragmentHash\":\"" + kHash +
         "\",\"byteStart\":" + std::to_string(start) + ",\"byteEnd\":" + std::to_string(end) + "}";
}
std::string digest_citation(std::string_view id) {
  return "{\"fragmentDigestId\":\"" + std::string(id) + "\"}";
}
// With no citations this still writes `"citations":[]`. Rows that need the member absent or null
// spell out their JSON by hand.
std::string answer(std::string_view text, const std::vector<std::string>& citations) {
  std::string out = "{\"answer\":\"" + std::string(text) + "\",\"citations\":[";
  for (std::size_t i = 0; i < citations.size(); ++i) out += (i ? "," : "") + citations[i];
  return out + "]}";
}

TEST(ToolArguments, SubmitAnswer) {
  std::vector<std::string> many;
  // Gives 65 ranges, 0 to 1, 1 to 2 and so on, that are all different. The row using them also has
  // an empty answer, so the limit code can come from the count alone.
  for (int i = 0; i < 65; ++i) many.push_back(locator_citation("r", "u", "f", i, i + 1));
  // The same id as `kDigest` with uppercase digits. It passes alone but counts as a repeat next to
  // `kDigest`, so ids are folded before they are compared.
  const std::string upper_digest = "fd_" + std::string(64, 'C');
  // A citation is either a digest or a full locator, and mixing members of the two is refused.
  // Case folding covers the hex digits but not the prefix, so `FD_` fails. The byte range is part
  // of a locator's identity here: 0 to 1 and 0 to 2 in one fragment are two citations. The 64000
  // limit applies after trimming.
  expect_table(
      "submit_answer",
      {
          {R"({"answer":"ok"})", kOk},
          {R"({"answer":"ok","citations":null})", kInvalid},
          {answer("a", {digest_citation(kDigest)}), kOk},
          {answer("a", {locator_citation("r", "u", "f", 0, 4)}), kOk},
          {answer("a", {R"({"fragmentDigestId":")" + kDigest + R"(","resourceId":"r"})"}),
           kInvalid},
          {answer("a", {R"({"resourceId":"r","unitId":"u"})"}), kInvalid},
          {answer("", many), kLimit},  // the count before the answer
          {answer("a", {digest_citation(kDigest), digest_citation(kDigest)}), kInvalid},
          {answer("a", {digest_citation(kDigest), digest_citation(upper_digest)}), kInvalid},
          {answer("a", {digest_citation(upper_digest)}), kOk},
          {answer("a", {digest_citation("fd_" + std::string(63, 'c'))}), kInvalid},
          {answer("a", {digest_citation("FD_" + std::string(64, 'c'))}), kInvalid},
          {answer("a", {digest_citation("ud_" + std::string(64, 'c'))}), kInvalid},
          {answer("a", {locator_citation("r", "u", "f", 3, 3)}), kInvalid},
          {answer("a", {locator_citation("r", "r", "f", 0, 1)}), kInvalid},
          {answer("a",
                  {locator_citation("r", "u", "f", 0, 1), locator_citation("r", "u", "f", 0, 1)}),
           kInvalid},
          {answer("a",
                  {locator_citation("r", "u", "f", 0, 1), locator_citation("r", "u", "f", 0, 2)}),
           kOk},
          // Ids holding ":" that would join to the same text are different tuples.
          {answer("a", {locator_citation("r:u", "x", "f", 0, 1),
                        locator_citation("r", "u:x", "f", 0, 1)}),
           kOk},
          {"{\"answer\":\"" + std::string(64001, 'a') + "\"}", kLimit},
          {"{\"answer\":\"  " + std::string(64000, 'a') + " \"}", kOk},
          {R"({"answer":"  "})", kInvalid},
      });
  auto value = std::get<SubmitAnswerArguments>(
      decoded("submit_answer", answer(" yes ", {digest_citation(upper_digest)})));
  EXPECT_EQ(value.answer, "yes");
  ASSERT_EQ(value.citations.size(), 1u);
  // The stored id is the lowercase form, not the text that was sent.
  EXPECT_EQ(std::get<CoverageDigestCitation>(value.citations[0]).fragment_digest_id, kDigest);
}

// `lists` is pasted in after the relevance and needs its own leading comma. `evidence` is raw
// JSON, defaulting to one range from 0 to 4, so a row with relevance `relevant` is valid unless it
// overrides something.
std::string fragment_map(std::string_view relevance, std::string_view lists,
                         std::string_view evidence = "[{\"byteStart\":0,\"byteEnd\":4}]",
                         std::string_view f = "f") {
  return "{\"resourceId\":\"r\",\"unitId\":\"u\",\"fragmentId\":\"" + std::string(f) +
         "\",\"expectedFragmentHash\":\"" + kHash + "\",\"relevance\":\"" + std::string(relevance) +
         "\"" + std::string(lists) + ",\"evidence\":" + std::string(evidence) + "}";
}
// Wraps ready-made JSON objects in a `results` array. The coverage unit test uses it too, because
// both tools share this outer shape.
std::string maps(const std::vector<std::string>& items) {
  std::string out = "{\"results\":[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

TEST(ToolArguments, SubmitFragmentMaps) {
  const std::string claim320(320, 'c');
  const std::string claim321(321, 'c');
  std::string nine = ",\"claims\":" + quoted_list(9, "c");
  // Five maps that would each pass alone, with different fragment ids and no evidence, so the row
  // that uses them fails on the count.
  std::vector<std::string> five;
  for (int i = 0; i < 5; ++i)
    five.push_back(fragment_map("no_match", "", "[]", "f" + std::to_string(i)));
  // Four ranges with a trailing comma plus a last one without it make five. Too many ranges give
  // the invalid code, whereas too many maps or claims give the limit code.
  const std::string evidence5 =
      "[" + repeat("{\"byteStart\":0,\"byteEnd\":1},", 4) + "{\"byteStart\":0,\"byteEnd\":1}]";
  // Relevance and evidence are tied together: `relevant` needs at least one range, `no_match` may
  // have none. Faults in the text of a list entry, such as a trailing space or an empty string,
  // give the limit code here and not the invalid one. Two maps for the same fragment are refused
  // even if their relevance differs.
  expect_table(
      "submit_fragment_maps",
      {
          {maps({fragment_map("relevant", "")}), kOk},
          {maps({fragment_map("no_match", "", "[]")}), kOk},
          {maps({fragment_map("relevant", "", "[]")}), kInvalid},
          {maps({fragment_map("Relevant", "")}), kInvalid},
          {maps({fragment_map("relevant", ",\"claims\":null")}), kInvalid},
          {maps({fragment_map("relevant", ",\"confidence\":1")}), kInvalid},
          {maps({}), kLimit},
          {maps(five), kLimit},
          {maps({fragment_map("relevant", nine)}), kLimit},
          {maps({fragment_map("relevant", ",\"claims\":[\"" + claim320 + "\"]")}), kOk},
          {maps({fragment_map("relevant", ",\"claims\":[\"" + claim321 + "\"]")}), kLimit},
          {maps({fragment_map("relevant",
                              ",\"claims\":[\"" + claim320 + "\",\"" + claim320 + "\"]")}),
           kLimit},
          {maps({fragment_map("relevant", ",\"claims\":[\"ends \"]")}), kLimit},
          {maps({fragment_map("relevant", ",\"stances\":[\"\"]")}), kLimit},
          {maps({fragment_map("relevant", "", evidence5)}), kInvalid},
          {maps({fragment_map("relevant", "", "[{\"byteStart\":3,\"byteEnd\":3}]")}), kInvalid},
          {maps({fragment_map("relevant", "", "[{\"byteStart\":3.0,\"byteEnd\":4}]")}), kInvalid},
          {maps({fragment_map("relevant", "", "[{\"byteStart\":0,\"byteEnd\":-1}]")}), kInvalid},
          {maps({fragment_map("relevant", "", "[{\"byteStart\":0}]")}), kInvalid},
          {maps({fragment_map("relevant", "", "[[0,4]]")}), kOk},
          // Positional map: the four locator strings and the relevance, lists left off.
          {maps({R"(["r","u","f",")" + kHash + R"(","no_match"])"}), kOk},
          {maps({R"(["r","u","f",")" + kHash + R"("])"}), kInvalid},
          {maps({fragment_map("no_match", ",\"summary\":\"s\"", "[]")}), kInvalid},
          {maps({fragment_map("relevant", ""), fragment_map("no_match", "", "[]")}), kInvalid},
          {maps(
               {R"({"resourceId":"r","unitId":"u","fragmentId":"f","expectedFragmentHash":"sha256:)" +
                std::string(64, 'A') + R"(","relevance":"no_match"})"}),
           kInvalid},
          {maps({R"({"resourceId":"r","unitId":"u","fragmentId":"f","expectedFragmentHash":")" +
                 kHash + R"(","relevance":"no_match"})"}),
           kOk},
      });
}

TEST(ToolArguments, FragmentMapSizeCapsCountBytes) {
  DocumentQaFragmentMap map;
  map.resource_id = "r";
  map.unit_id = "u";
  map.fragment_id = "f";
  map.expected_fragment_hash = kHash;
  // The size with a one-byte resource id. Replacing that id with one of 2048 - base + 1 bytes
  // gives exactly 2048 in total: if base were 300, the id would be 1749 bytes long and the rest
  // 299.
  const std::size_t base = write_fragment_map(map).size();
  // Pad through an over-long resource id: the size step runs first, so the code tells which
  // step decided (the id rule answers Invalid, the size cap LimitExceeded).
  map.resource_id = std::string(2048 - base + 1, 'r');
  EXPECT_EQ(write_fragment_map(map).size(), 2048u);
  EXPECT_EQ(validate_fragment_maps({map}).error(), Error::ToolArgumentsInvalid);  // 64-byte rule
  // One more byte makes 2049 and the code changes, so 2048 itself is still within the cap.
  map.resource_id.push_back('r');
  EXPECT_EQ(validate_fragment_maps({map}).error(), Error::ToolArgumentLimitExceeded);

  // Fixes the member order and shows that empty lists are written out, not skipped. These bytes
  // count towards the size cap, so any change in the written form also moves the point where a map
  // becomes too large.
  EXPECT_EQ(write_fragment_map(DocumentQaFragmentMap{
                "r", "u", "f", kHash, DocumentQaRelevance::NoMatch, {}, {}, {}, {}, {}, {}, {}}),
            "{\"resourceId\":\"r\",\"unitId\":\"u\",\"fragmentId\":\"f\",\"expectedFragmentHash\":"
            "\"" +
                kHash +
                "\",\"relevance\":\"no_match\",\"claims\":[],\"entities\":[],\"stances\":[],"
                "\"classificationSignals\":[],\"counterEvidence\":[],\"exclusions\":[],"
                "\"evidence\":[]}");
}

TEST(ToolArguments, FinalizeCoverageUnits) {
  // `ids` is raw JSON, so a row can pass an empty or malformed list; the other arguments are
  // placed between quotes.
  auto unit = [](std::string_view r, std::string_view u, std::string_view summary,
                 std::string_view ids, std::string_view status = "relevant") {
    return "{\"resourceId\":\"" + std::string(r) + "\",\"unitId\":\"" + std::string(u) +
           "\",\"status\":\"" + std::string(status) + "\",\"summary\":\"" + std::string(summary) +
           "\",\"fragmentDigestIds\":" + std::string(ids) + "}";
  };
  const std::string one = "[\"" + kDigest + "\"]";
  const std::string upper = "[\"fd_" + std::string(64, 'C') + "\"]";
  const std::string five = "[" + repeat("\"" + kDigest + "\",", 4) + "\"" + kDigest + "\"]";
  // Summaries are held to stricter rules than answers: a leading space is refused, not trimmed, a
  // line break or U+0085 is invalid, and 97 characters give the invalid code, not the limit one.
  // Five copies of one unit give the limit code, so the count is checked before repeats. Two
  // results for the same unit clash even when their summaries differ.
  expect_table(
      "finalize_coverage_units",
      {
          {maps({unit("r", "u", "sum", one)}), kOk},
          {maps({unit("r", "u", "sum", one, "no_match")}), kOk},
          {maps({unit("r", "u", "sum", one, "covered")}), kInvalid},
          {maps({}), kLimit},
          {maps(std::vector<std::string>(5, unit("r", "u", "s", one))), kLimit},
          {maps({unit("r", "u", std::string(96, 's'), one)}), kOk},
          {maps({unit("r", "u", std::string(97, 's'), one)}), kInvalid},
          {maps({unit("r", "u", "a\\nb", one)}), kInvalid},
          {maps({unit("r", "u", "a\\u0085b", one)}), kInvalid},
          {maps({unit("r", "u", " s", one)}), kInvalid},
          {maps({unit("r", "u", "s", "[]")}), kInvalid},
          {maps({unit("r", "u", "s", five)}), kInvalid},
          {maps({unit("r", "u", "s", upper)}), kOk},
          {maps({unit("r", "u", "s", "[\"fd_" + std::string(63, 'c') + "\"]")}), kInvalid},
          {maps({unit("r", "u", "s", "[\"" + kDigest + "\",\"" + kDigest + "\"]")}), kInvalid},
          {maps({unit("r", "u", "s", "[\"" + kDigest + "\",\"fd_" + std::string(64, 'C') + "\"]")}),
           kInvalid},
          {maps({unit("r", "r", "s", one)}), kInvalid},
          {maps({unit("r", "u", "s", one), unit("r", "u", "t", one)}), kInvalid},
          {maps({unit("r", "u1", "s", one), unit("r", "u2", "t", one)}), kOk},
          {R"({"results":[{"resourceId":"r","unitId":"u","status":"relevant","summary":"s"}]})",
           kInvalid},
          {R"({"results":[{"resourceId":"r","unitId":"u","status":"relevant","summary":null,"fragmentDigestIds":[]}]})",
           kInvalid},
      });
  auto value = std::get<FinalizeCoverageUnitsArguments>(
      decoded("finalize_coverage_units", maps({unit("r", "u", "s", upper)})));
  // Digest ids are folded to lowercase here as well, so they match the form that `submit_answer`
  // stores.
  EXPECT_EQ(value.results.at(0).fragment_digest_ids, (std::vector<std::string>{kDigest}));
}

TEST(ToolArguments, HostileValues) {
  std::vector<std::string> tools = all_tools();
  // Invalid UTF-8 in a value tree is not JSON text the model could have sent.
  JsonValue bad(JsonObject{{"query", std::string("q\xff")}});
  // The byte 0xFF can't occur in UTF-8. The value tree is built by hand, so the bad text reaches
  // the argument checks without passing through the JSON parser.
  EXPECT_EQ(parse_tool_call_arguments(tools, "search_document", bad).error(),
            Error::ToolArgumentsInvalid);
  // 0xC3 starts a two-byte sequence that is never finished. It sits in a member name, so names
  // have to be checked as well as values.
  JsonValue bad_key(JsonObject{{std::string("\xc3"), 1}});
  EXPECT_EQ(parse_tool_call_arguments(tools, "inspect_document", bad_key).error(),
            Error::ToolArgumentsInvalid);
  // Deep nesting inside a free-form member does not recurse through the checks.
  JsonValue deep = JsonValue(JsonObject{});
  // Each round moves the tree into a new array, so 5000 levels are built without copying what is
  // already there.
  for (int i = 0; i < 5000; ++i) {
    JsonArray wrap;
    wrap.push_back(std::move(deep));
    deep = JsonValue(std::move(wrap));
  }
  JsonArray ids;
  ids.push_back(std::move(deep));
  JsonObject members;
  members.insert_or_assign("blockIds", JsonValue(std::move(ids)));
  JsonValue args(std::move(members));
  // The one entry of `blockIds` is an array where a string is needed, so the call fails as
  // invalid.
  EXPECT_EQ(parse_tool_call_arguments(tools, "read_blocks", args).error(),
            Error::ToolArgumentsInvalid);
  // This search does have to look through the nested arrays, so it must cope with 5000 levels too.
  // It finds no NUL.
  EXPECT_FALSE(json_value_contains_nul(args));
  // A huge text is refused by its limit, not cut.
  JsonValue huge(JsonObject{{"query", std::string(8 * 1024 * 1024, 'q')}});
  // The query is 8 MiB against a limit of 2048 bytes.
  EXPECT_EQ(parse_tool_call_arguments(tools, "search_document", huge).error(),
            Error::ToolArgumentLimitExceeded);
}

TEST(ToolChecks, PlanStepsIdentifiersAndNul) {
  using S = DocumentAgentPlanStepStatus;
  EXPECT_FALSE(validate_plan_steps({}));
  EXPECT_FALSE(validate_plan_steps(std::vector<DocumentAgentPlanStep>(9, {"a", S::Pending})));
  EXPECT_FALSE(validate_plan_steps({{"a", S::InProgress}, {"b", S::InProgress}}));
  EXPECT_TRUE(validate_plan_steps({{std::string(512, 's'), S::Pending}}));
  EXPECT_FALSE(validate_plan_steps({{std::string(513, 's'), S::Pending}}));
  // This check expects text that is already trimmed and refuses a leading space. `update_plan`
  // accepts the same kind of text because decoding trims it first.
  EXPECT_FALSE(validate_plan_steps({{" a", S::Pending}}));

  EXPECT_TRUE(is_valid_tool_identifier(std::string(160, 'i')));
  EXPECT_FALSE(is_valid_tool_identifier(std::string(161, 'i')));
  EXPECT_FALSE(is_valid_tool_identifier(" call_1"));
  EXPECT_FALSE(is_valid_tool_identifier(""));
  // The explicit length of 3 keeps the NUL in the string; without it the text would end at `a` and
  // the identifier would be valid.
  EXPECT_FALSE(is_valid_tool_identifier(std::string("a\0b", 3)));

  JsonValue nested(JsonObject{{"a", JsonArray{1, std::string("x\0y", 3)}}});
  EXPECT_TRUE(json_value_contains_nul(nested));
  JsonValue in_key(JsonObject{{std::string("k\0", 2), "v"}});
  // Only values are searched: a NUL in a member name is not reported.
  EXPECT_FALSE(json_value_contains_nul(in_key));
  EXPECT_TRUE(json_value_contains_nul(JsonValue(std::string(1, '\0'))));
  EXPECT_FALSE(json_value_contains_nul(JsonValue(nullptr)));
}

TEST(ToolChecks, NormalizeToolText) {
  // The maximum applies to the trimmed text: six characters go in, three remain, and 3 is enough.
  // With a maximum of 2 the same text is over the limit.
  EXPECT_EQ(*normalize_tool_text("  abc\n", 3), "abc");
  EXPECT_EQ(normalize_tool_text("  abc\n", 2).error(), Error::ToolArgumentLimitExceeded);
  EXPECT_EQ(normalize_tool_text(" \u3000 ", 10).error(), Error::ToolArgumentsInvalid);
  // Emptiness and NUL come before the length.
  EXPECT_EQ(normalize_tool_text(std::string(10, 'a') + '\0' + "b", 2).error(),
            Error::ToolArgumentsInvalid);
  // A no-break space and a paragraph separator are trimmed like ordinary blanks, which leaves one
  // byte for a maximum of 1.
  EXPECT_EQ(*normalize_tool_text("\u00a0x\u2029", 1), "x");
}

TEST(ToolChecks, DraftBlockPayloads) {
  // Together with the next two checks this fixes the order of the rules. Text that is both too
  // long and holds a NUL is invalid, so the NUL is looked for first. An image one byte over 1 MiB
  // gets the limit code, so size comes before kind. A short image then fails on its kind.
  EXPECT_EQ(
      draft_block_from_operation(BlockKind::Paragraph, std::string(2 * 1024 * 1024, 'a') + '\0', {})
          .error(),
      Error::ToolArgumentsInvalid);
  EXPECT_EQ(
      draft_block_from_operation(BlockKind::Image, std::string(1024 * 1024 + 1, 'a'), {}).error(),
      Error::ToolArgumentLimitExceeded);
  EXPECT_EQ(draft_block_from_operation(BlockKind::Image, "![a](b)", {}).error(),
            Error::ToolBlockKindUnsupported);
  // A code block needs neither fences nor a language property; the language is then empty and the
  // source stays as given.
  auto code = draft_block_from_operation(BlockKind::CodeBlock, "x = 1", {});
  ASSERT_TRUE(code);
  EXPECT_EQ(std::get<CodeContent>(*code->body).language, "");
  EXPECT_EQ(code->markdown_source, "x = 1");
  // `content` holds the text without its marks, `markdown_source` the markdown as sent, and
  // `original_markdown` stays unset for a block made this way. The unknown property `x` is kept.
  auto paragraph =
      draft_block_from_operation(BlockKind::Paragraph, "**bold**", JsonObject{{"x", 1}});
  ASSERT_TRUE(paragraph);
  EXPECT_EQ(paragraph->content, "bold");
  EXPECT_EQ(paragraph->markdown_source, "**bold**");
  EXPECT_FALSE(paragraph->original_markdown);
  EXPECT_TRUE(paragraph->properties.contains("x"));
  auto table = draft_block_from_operation(BlockKind::Table, "| a |\n| --- |\n| 1 |", {});
  ASSERT_TRUE(table);
  EXPECT_FALSE(table->original_markdown);
  EXPECT_EQ(table->kind, BlockKind::Table);
  // An indent must be a whole number and not negative; 2.5 and -1 both give the invalid code.
  EXPECT_EQ(
      draft_block_from_operation(BlockKind::UnorderedListItem, "i", JsonObject{{"indent", 2.5}})
          .error(),
      Error::ToolArgumentsInvalid);
  EXPECT_EQ(
      draft_block_from_operation(BlockKind::UnorderedListItem, "i", JsonObject{{"indent", -1}})
          .error(),
      Error::ToolArgumentsInvalid);
}

TEST(ToolChecks, ResourceIdsAndCursor) {
  // An empty list is refused by this check, so a tool that allows one, such as `search_resources`,
  // has to accept it before or without this step.
  EXPECT_EQ(validate_resource_id_list({}, 16).error(), Error::ToolArgumentLimitExceeded);
  std::vector<std::string> ids{"a", "a"};
  EXPECT_EQ(validate_resource_id_list(ids, 16).error(), Error::ToolArgumentsInvalid);
  ids = {"Az09._:-"};
  EXPECT_TRUE(validate_resource_id_list(ids, 1));
  // No cursor is fine, but a cursor that is present must not be empty. At 257 characters it is
  // invalid, not over a limit, just as in the `inspect_resources` table.
  EXPECT_TRUE(validate_optional_cursor(std::nullopt));
  EXPECT_EQ(validate_optional_cursor(std::string()).error(), Error::ToolArgumentsInvalid);
  EXPECT_TRUE(validate_optional_cursor(std::string(256, 'c')));
  EXPECT_EQ(validate_optional_cursor(std::string(257, 'c')).error(), Error::ToolArgumentsInvalid);
}

}  // namespace
}  // namespace orbel::core
