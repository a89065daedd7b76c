/*
 * Runs JSON texts of the kind a model returns through their decoders, checking which are accepted,
 * what the fields hold and, for some refusals, the error message. Arguments of the intent tools
 * refuse unknown keys, while content replies skip them. Several of the shapes may also come as an
 * array with the fields in a fixed order. Most cases sit in tables that pair a text with the
 * expected result, and a mismatch prints the text.
 */
#include "orbel/core/wire/model_outputs.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "orbel/core/agent/task_record.hpp"

namespace orbel::core {
namespace {

TEST(ModelOutputs, IntentToolArgumentsRefuseUnknownKeys) {
  // No hint is required, so an empty object and an empty array both decode to the default value.
  EXPECT_EQ(decode_respond_to_user_arguments("{}"), RespondToUserArguments{});
  EXPECT_EQ(decode_respond_to_user_arguments("[]"), RespondToUserArguments{});
  auto hints = decode_respond_to_user_arguments(
      R"({"strategy":"coverage_first","deliveryMode":{"answer":null},"requiresHighCostConfirmation":true})");
  ASSERT_TRUE(hints) << hints.error().message();
  EXPECT_EQ(hints->strategy, DocumentAgentStrategy::CoverageFirst);
  EXPECT_EQ(hints->delivery_mode, DocumentAgentDeliveryMode::Answer);
  EXPECT_EQ(hints->requires_high_cost_confirmation, true);
  EXPECT_FALSE(decode_respond_to_user_arguments(
      R"({"strategy":null,"deliveryMode":null,"requiresHighCostConfirmation":null,"x":1})"));
  // Strategies are spelled in snake case, as in `search_first`, whereas the write-scope kinds
  // below are in camel case; mixing the two styles is refused.
  EXPECT_FALSE(decode_respond_to_user_arguments(R"({"strategy":"searchFirst"})"));

  struct Case {
    std::string_view json;
    bool ok;
  };
  // `anchorBlockId` may be missing or null. `blockIds` may be empty but neither missing nor null,
  // and `reason` may be an empty string. The array form holds kind, blockIds, anchorBlockId and
  // reason in that order: four elements pass, two or five do not.
  const Case cases[] = {
      {R"({"kind":"editBlocks","blockIds":["b1","b2"],"reason":"r"})", true},
      {R"({"kind":"editBlocks","blockIds":[],"anchorBlockId":null,"reason":"r"})", true},
      {R"({"kind":{"insertAfterAnchor":null},"blockIds":[],"anchorBlockId":"b3","reason":""})",
       true},
      {R"({"kind":"editDocument","reason":"r"})", false},  // blockIds required for every kind
      {R"({"kind":"edit_blocks","blockIds":[],"reason":"r"})", false},
      {R"({"kind":"EditBlocks","blockIds":[],"reason":"r"})", false},
      {R"({"kind":"editBlocks","blockIds":null,"reason":"r"})", false},
      {R"({"kind":"editBlocks","blockIds":[],"reason":"r","note":1})", false},
      {R"(["editSelection",[],null,"r"])", true},
      {R"(["editSelection",[]])", false},
      {R"(["editSelection",[],null,"r","x"])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_request_write_scope_arguments(c.json).has_value(), c.ok) << c.json;
  }
  auto scope = decode_request_write_scope_arguments(
      R"({"kind":"editBlocks","blockIds":["b1"],"reason":"r"})");
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->kind, WriteScopeRequestKind::EditBlocks);
  // An anchor the model leaves out reads as no value, not as an empty id.
  EXPECT_EQ(scope->anchor_block_id, std::nullopt);
  EXPECT_EQ(write_scope_request_kind_name(WriteScopeRequestKind::InsertAfterAnchor),
            "insertAfterAnchor");
}

// The router's two choice values are read as a name or as {"name":null} and nothing else; the
// write-scope request names its four members when it meets another.
TEST(ModelOutputs, IntentChoiceValuesAndTheWriteScopeMembers) {
  struct Case {
    std::string_view json;
    std::optional<RespondToUserArguments> read;
  };
  // Each expected value sets one hint. The whole struct is compared, so the decoder must also
  // leave the other two empty.
  const RespondToUserArguments search{DocumentAgentStrategy::SearchFirst, std::nullopt,
                                      std::nullopt};
  const RespondToUserArguments proposal{std::nullopt, DocumentAgentDeliveryMode::Proposal,
                                        std::nullopt};
  // The object form needs exactly one member, and its value must be null: `true`, `{}`, a second
  // name or no name at all is refused. The last case repeats a key with an equal value and is
  // still refused.
  for (const Case& c : {
           Case{R"({"strategy":"search_first"})", search},
           Case{R"({"strategy":{"search_first":null}})", search},
           Case{R"({"strategy": { "search_first" : null } })", search},
           Case{R"({"deliveryMode":"proposal"})", proposal},
           Case{R"({"deliveryMode":{"proposal":null}})", proposal},
           Case{R"({"strategy":{"search_first":true}})", std::nullopt},
           Case{R"({"strategy":{"search_first":{}}})", std::nullopt},
           Case{R"({"strategy":{"search_first":null,"direct":null}})", std::nullopt},
           Case{R"({"strategy":{}})", std::nullopt},
           Case{R"({"strategy":{"Search_First":null}})", std::nullopt},
           Case{R"({"strategy":"Direct"})", std::nullopt},
           Case{R"({"strategy":["direct"]})", std::nullopt},
           Case{R"({"deliveryMode":{"answer":false}})", std::nullopt},
           Case{R"({"deliveryMode":{"answer":null,"proposal":null}})", std::nullopt},
           Case{R"({"deliveryMode":"Answer"})", std::nullopt},
           Case{R"({"strategy":"direct","strategy":"direct"})", std::nullopt},
       }) {
    auto read = decode_respond_to_user_arguments(c.json);
    // Stops at the first text whose acceptance is wrong, so the comparison below has a value on
    // both sides.
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.json;
    if (read) {
      EXPECT_EQ(*read, *c.read) << c.json;
    }
  }

  auto added = decode_request_write_scope_arguments(
      R"({"kind":"editBlocks","blockIds":["b1"],"reason":"r","scope":"all"})");
  ASSERT_FALSE(added);
  // Compares the whole message, so the spelling and order of the four names are part of what is
  // pinned.
  EXPECT_EQ(added.error().message(),
            "unknown field `scope`, expected one of `kind`, `blockIds`, `anchorBlockId`, `reason`");
  auto twice = decode_request_write_scope_arguments(
      R"({"kind":"editBlocks","blockIds":[],"reason":"r","reason":"s"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate field `reason`");
  // Keys match by exact case, so `Kind` counts as an unknown key. The check looks for that part of
  // the message alone.
  auto cased =
      decode_request_write_scope_arguments(R"({"Kind":"editBlocks","blockIds":[],"reason":"r"})");
  ASSERT_FALSE(cased);
  EXPECT_NE(cased.error().message().find("unknown field `Kind`"), std::string::npos);
}

TEST(ModelOutputs, ContentRepliesSkipUnknownKeys) {
  // Whitespace around the object is allowed, the keys may come in another order, and the nested
  // value under `x` is skipped whole.
  auto draft = decode_model_draft(
      "\n  {\"content\":\"## T\",\"kind\":\"heading2\",\"x\":{\"deep\":[{\"a\":1}]}}\r\n");
  ASSERT_TRUE(draft) << draft.error().message();
  EXPECT_EQ(draft->kind, BlockKind::Heading2);
  EXPECT_TRUE(draft->cited_chunk_ids.empty());
  EXPECT_TRUE(draft->cited_document_ids.empty());

  struct Case {
    std::string_view json;
    bool ok;
  };
  const Case drafts[] = {
      {R"({"content":"a","kind":null})", true},
      {R"({"content":"a","citedChunkIds":null})", false},
      {R"({"content":"a","kind":"heading7"})", false},
      {R"({"kind":"paragraph"})", false},
      {"```json\n{\"content\":\"a\"}\n```", false},
      {R"({"content":"a"} That is all.)", false},
      {R"({"content":"a","x":1,"x":2})", true},  // repeated unknown keys are skipped
      {R"({"content":"a","content":"b"})", false},
      {R"({"cont\u0065nt":"a"})", true},  // matched after unescaping
      {R"({"Content":"a"})", false},      // another case is another key
      {R"("a")", false},
      {R"(["a","paragraph",["c"],[]])", true},
      {R"(["a",null,[],[],1])", false},
      {R"(["a",])", false},
  };
  for (const Case& c : drafts) {
    EXPECT_EQ(decode_model_draft(c.json).has_value(), c.ok) << c.json;
  }

  // `replacements` must be present but may be empty, and each entry needs its `selectedMarkdown`.
  EXPECT_TRUE(decode_model_selection_draft(R"({"replacements":[]})"));
  EXPECT_FALSE(decode_model_selection_draft(R"({"citedChunkIds":[]})"));
  EXPECT_FALSE(decode_model_selection_draft(R"({"replacements":[{"blockId":"b"}]})"));
  auto selection =
      decode_model_selection_draft(R"({"replacements":[{"blockId":"b","selectedMarkdown":""}]})");
  ASSERT_TRUE(selection);
  // An empty replacement text is a valid value, distinct from the missing one refused above.
  EXPECT_EQ(selection->replacements[0].selected_markdown, "");

  // Nothing is required at the top level of a document draft, but each block needs its `content`.
  EXPECT_EQ(decode_model_document_draft("{}"), ModelDocumentDraft{});
  auto document = decode_model_document_draft(R"({"blocks":[{"content":"x"}],"title":"T"})");
  ASSERT_TRUE(document);
  ASSERT_EQ(document->blocks.size(), 1u);
  EXPECT_EQ(document->blocks[0].kind, std::nullopt);
  // The second block has no `content`, and this refuses the whole draft, including the good first
  // block.
  EXPECT_FALSE(decode_model_document_draft(R"({"blocks":[{"content":"x"},{"kind":"todo"}]})"));

  auto answer = decode_model_conversation_answer(R"({"answer":"A","citedDocumentIds":["d"]})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer, "A");
  // A null answer is refused, not read as an empty text.
  EXPECT_FALSE(decode_model_conversation_answer(R"({"answer":null})"));
}

// The arrays sit under an unknown key, so depth counts even in values that are skipped. With the
// enclosing object, 201 levels are refused and 101 accepted; the limit lies between, and its exact
// value is not pinned here.
TEST(ModelOutputs, NestingIsBounded) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(decode_model_draft(R"({"content":"a","x":)" + deep + "}"));
  std::string shallow(100, '[');
  shallow += std::string(100, ']');
  EXPECT_TRUE(decode_model_draft(R"({"content":"a","x":)" + shallow + "}"));
}

}  // namespace
}  // namespace orbel::core
