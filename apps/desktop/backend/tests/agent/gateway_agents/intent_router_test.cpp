/*
 * Checks the path from a user's instruction to a document intent route, which is either an answer
 * or a requested write scope. The request builder is compared with exact text, the reply reader is
 * run over a table of bodies, and the full route call is driven through a scripted client that
 * records what it was sent. Blocks carry real ids such as id-3 here, while the model sees and
 * returns position refs such as b3, so the tests follow that translation in both directions.
 * Answers are queued before the call that consumes them, and no state passes between tests.
 */
#include "agent/gateway_agents/intent_router_internal.hpp"

#include <gtest/gtest.h>

#include "agent/gateway_agents/gateway_agents_test_support.hpp"
#include "agent/gateway_agents/system_prompts_internal.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {
namespace {

using namespace std::chrono_literals;
using core::BlockKind;
using core::JsonArray;
using core::JsonObject;
using core::JsonValue;
using core::WriteScopeRequestKind;
using Reason = InvalidGenerationReason;
using testing::json_string;

// Counting from 1 makes id-N, text N and the ref bN name the same block: document_of(2) gives id-1
// as a heading and id-2 as a paragraph. Ids are spelled unlike refs, so a route that kept an
// untranslated ref would not compare equal.
AgentDocumentContext document_of(std::size_t blocks) {
  AgentDocumentContext document{"doc-1", "Plan", {}};
  for (std::size_t i = 1; i <= blocks; ++i) {
    document.blocks.push_back({"id-" + std::to_string(i), "text " + std::to_string(i),
                               i == 1 ? BlockKind::Heading1 : BlockKind::Paragraph});
  }
  return document;
}

// The defaults form an envelope the reader accepts, so a case overrides just the part it wants to
// break. The arguments go in as a JSON string, not as an object, so broken text such as {strategy}
// still sits inside a well-formed envelope.
std::string intent_reply(std::string_view name, std::string_view arguments,
                         std::optional<std::string_view> finish = "tool_calls",
                         std::string_view role = "assistant",
                         std::optional<std::string_view> content = std::nullopt,
                         std::string_view type = "function", int calls = 1) {
  JsonArray tool_calls;
  // Copies are identical, id included. With 0 the tool_calls array is present but empty, which is
  // a different reply from one that lacks the member.
  for (int i = 0; i < calls; ++i) {
    tool_calls.emplace_back(
        JsonObject{{"id", "call-1"},
                   {"type", type},
                   {"function", JsonObject{{"name", name}, {"arguments", arguments}}}});
  }
  JsonObject message{{"role", role}, {"tool_calls", std::move(tool_calls)}};
  // No value leaves the member out altogether; a JSON null content needs a handwritten body, as in
  // the "null content is fine" case.
  if (content) message.insert_or_assign("content", *content);
  JsonObject body{{"message", std::move(message)}};
  if (finish) body.insert_or_assign("finishReason", *finish);
  return core::json_value_to_string(body);
}

TEST(IntentRouterTest, SystemPromptIsTheFixedText) {
  // The size is in bytes, and each Chinese character takes several in UTF-8, so it is well above
  // the number of visible characters. An edit that changes the prompt's length must change this
  // number too.
  EXPECT_EQ(kDocumentIntentSystemPrompt.size(), 1659u);
  EXPECT_TRUE(kDocumentIntentSystemPrompt.starts_with("你是 Kez Orbel 的只读规划 Agent。"));
  // The column order told to the model has to agree with the rows the builder writes, such as 1,
  // tab, b1, tab, heading1 in the golden payload of the next test.
  EXPECT_NE(kDocumentIntentSystemPrompt.find("“1-based序号<TAB>targetRef<TAB>kind”"),
            std::string_view::npos);
  EXPECT_TRUE(kDocumentIntentSystemPrompt.ends_with("不要把“怎么写”“有什么建议”误判为写入。"));
}

TEST(IntentRouterTest, RequestBodyIsGolden) {
  const AgentDocumentContext document = document_of(2);
  // The excerpt holds just the second block, yet the payload must call it b2: refs come from the
  // position in the whole document, not from the position in the excerpt.
  const AgentDocumentContext excerpt{"doc-1", "Plan", {document.blocks[1]}};
  core::TaskMessage earlier;
  earlier.role = core::TaskMessageRole::User;
  earlier.content = "earlier";
  // A tool message in the history must not reach the model; conversationHistory in the payload
  // keeps the user message alone.
  core::TaskMessage tool;
  tool.role = core::TaskMessageRole::Tool;
  tool.content = "left out";
  const auto request = build_document_intent_gateway_request("Shorten it", {earlier, tool},
                                                             document.blocks, excerpt, false, 256);
  ASSERT_TRUE(request.has_value());

  // In these raw strings \t and \n are a backslash and a letter, that is, the JSON escapes inside
  // the payload text. Members stand in alphabetical order, and the real ids id-1 and id-2 appear
  // nowhere.
  const std::string payload =
      R"({"blockIndex":"1\tb1\theading1\n2\tb2\tparagraph\n",)"
      R"("context":{"blocks":[{"blockId":"b2","content":"text 2","kind":"paragraph"}],)"
      R"("documentId":"doc-1","title":"Plan"},)"
      R"("conversationHistory":[{"content":"earlier","role":"user"}],)"
      R"("hasExactSelection":false,"instruction":"Shorten it","operation":"routeDocumentIntent"})";
  // respond_to_user has no required list, which fits the reader taking empty arguments as a direct
  // answer. The schema is wider than the reader in places: it offers the proposal delivery mode,
  // which the reader refuses as ContentInvalid.
  const std::string tools =
      R"([{"description":"标记为只读回答；该工具不生成回答正文。","inputSchema":{"additionalProperties":false,)"
      R"("properties":{"deliveryMode":{"enum":["answer","proposal"],"type":"string"},)"
      R"("requiresHighCostConfirmation":{"type":"boolean"},)"
      R"("strategy":{"enum":["direct","search_first","coverage_first"],"type":"string"}},)"
      R"("type":"object"},"name":"respond_to_user"},)"
      R"({"description":"请求用户确认一次精确的文档写入范围；该工具本身不写入。","inputSchema":{)"
      R"("additionalProperties":false,"properties":{"anchorBlockId":{"type":["string","null"]},)"
      R"("blockIds":{"description":"editSelection、editDocument 和 insertAfterAnchor 必须为空；仅 editBlocks 填写 targetRef。",)"
      R"("items":{"type":"string"},"maxItems":32,"type":"array"},)"
      R"("kind":{"enum":["editSelection","editBlocks","editDocument","insertAfterAnchor"],"type":"string"},)"
      R"("reason":{"maxLength":1000,"type":"string"}},)"
      R"("required":["kind","blockIds","anchorBlockId","reason"],"type":"object"},)"
      R"("name":"request_write_scope"}])";
  // The payload is itself JSON text carried as a string in the user message, so json_string
  // escapes it a second time. A tab in the block index therefore ends up as two backslashes and a
  // t in the request.
  const std::string expected = R"({"maxOutputTokens":256,"messages":[{"content":)" +
                               json_string(kDocumentIntentSystemPrompt) +
                               R"(,"role":"system"},{"content":)" + json_string(payload) +
                               R"(,"role":"user"}],"stream":false,"temperature":0.1,)"
                               R"("toolChoice":"required","tools":)" +
                               tools + "}";
  EXPECT_EQ(core::json_value_to_string(*request), expected);
}

TEST(IntentRouterTest, BlockIndexNumbersEveryBlockAndEmptyDocumentGivesEmptyIndex) {
  const AgentDocumentContext document = document_of(12);
  // The context has no blocks at all, so the twelve rows can only come from the full block list
  // given as the third argument.
  const auto request = build_document_intent_gateway_request("q", {}, document.blocks,
                                                             {"doc-1", "Plan", {}}, true, 1);
  ASSERT_TRUE(request.has_value());
  // Index 1 is the user message, after the system prompt. Its content has lost the outer escaping
  // but is still JSON text, so the search below looks for literal backslash escapes.
  const std::string& payload =
      request->as_object().find("messages")->as_array()[1].as_object().find("content")->as_string();
  // Rows 10 to 12 show that two-digit numbers are written without padding and in document order.
  // The closing quote in the pattern pins the end of the index: a newline after the last row and
  // no thirteenth row.
  EXPECT_NE(payload.find(R"(\n10\tb10\tparagraph\n11\tb11\tparagraph\n12\tb12\tparagraph\n")"),
            std::string::npos);

  const auto empty =
      build_document_intent_gateway_request("q", {}, {}, {"doc-1", "Plan", {}}, false, 1);
  ASSERT_TRUE(empty.has_value());
  // This searches the whole serialized request instead of the extracted payload, so the inner
  // quotes carry a backslash.
  EXPECT_NE(core::json_value_to_string(*empty).find(R"(\"blockIndex\":\"\")"), std::string::npos);
}

TEST(IntentRouterTest, RequestFailsBeforeAnyCall) {
  // No answers are queued, so a call that slipped through would both be recorded and report a test
  // failure of its own.
  testing::ScriptedModelClient client;
  const AgentDocumentContext document = document_of(2);
  // A context block must also be in the document, because its ref is its position there; an
  // unknown id has no ref to send.
  const AgentDocumentContext stray{"doc-1", "Plan", {{"not-in-doc", "x", BlockKind::Paragraph}}};
  const auto unknown_block =
      route_document_intent(client, "Edit", {}, document, stray, false, 64, 10s);
  ASSERT_FALSE(unknown_block.has_value());
  EXPECT_EQ(unknown_block.error(), GatewayAgentError::of(GatewayAgentErrorKind::RequestInvalid));

  // The last character is U+3000, the ideographic space, so blankness covers more than ASCII
  // whitespace.
  const auto blank =
      route_document_intent(client, " \n\t\u3000", {}, document, document, false, 64, 10s);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), GatewayAgentError::of(GatewayAgentErrorKind::EmptyInstruction));

  // Text that is not UTF-8 cannot be sent as JSON.
  const AgentDocumentContext broken{"doc-1", "Plan\xff", {}};
  const auto invalid = route_document_intent(client, "Edit", {}, broken, broken, false, 64, 10s);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind, GatewayAgentErrorKind::RequestInvalid);
  // Holds for all three failures above, since they share one client.
  EXPECT_TRUE(client.calls.empty());
}

TEST(IntentRouterTest, OneJsonCallWithTrimmedInstructionDeadlineAndDebugRecord) {
  testing::ScriptedModelClient client;
  testing::NotingRecorder noting;
  const AgentDocumentContext document = document_of(3);
  const std::string body =
      intent_reply("request_write_scope", R"({"kind":"insertAfterAnchor","blockIds":[],)"
                                          R"("anchorBlockId":"b3","reason":"Add a summary"})");
  client.reply(body, "srv-7");
  // The same document serves as block list and context here. The padded instruction, the 42 second
  // budget and the recorder are each followed to where they end up below.
  const auto route = route_document_intent(client, "  Add a summary \n", {}, document, document,
                                           false, 128, 42s, noting.recorder());
  ASSERT_TRUE(route.has_value());
  const auto& scope = std::get<DocumentIntentWriteScope>(*route);
  EXPECT_EQ(scope.kind, WriteScopeRequestKind::InsertAfterAnchor);
  // The reply named the anchor b3; the route carries the real id of the third block.
  EXPECT_EQ(scope.anchor_block_id, "id-3");
  EXPECT_TRUE(scope.block_ids.empty());
  EXPECT_EQ(scope.reason, "Add a summary");

  ASSERT_EQ(client.calls.size(), 1u);
  const auto& call = client.calls[0];
  EXPECT_EQ(call.method, "json");
  EXPECT_EQ(call.budget, std::chrono::nanoseconds(42s));
  // A UUID in text form has 36 characters. Eight digits, a dash, four digits and a dash fill
  // indexes 0 to 13, so index 14 is the version digit.
  EXPECT_EQ(call.key.size(), 36u);
  EXPECT_EQ(call.key[14], '7');  // a version 7 UUID
  EXPECT_NE(call.request.find(R"(\"instruction\":\"Add a summary\")"), std::string::npos);
  ASSERT_EQ(noting.entries.size(), 1u);
  EXPECT_EQ(noting.entries[0].operation, "routeDocumentIntent");
  // One key links the two sides: the idempotency key sent with the call is also the request id
  // given to the recorder.
  EXPECT_EQ(noting.entries[0].client_request_id, call.key);
  EXPECT_EQ(noting.entries[0].server_request_id, "srv-7");
  // The recorder gets the body exactly as it arrived, not a form rewritten from the parsed route.
  EXPECT_EQ(noting.entries[0].body, body);
}

TEST(IntentRouterTest, FailuresCarryTheCallsIdentity) {
  testing::ScriptedModelClient client;
  testing::NotingRecorder noting;
  const AgentDocumentContext document = document_of(1);
  // The body is valid JSON, but message is a string where an object is expected, so reading stops
  // at the envelope.
  client.reply(R"({"message":"nope"})", "srv-2");
  const auto invalid =
      route_document_intent(client, "q", {}, document, document, false, 1, 1s, noting.recorder());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind, GatewayAgentErrorKind::InvalidGeneration);
  EXPECT_EQ(invalid.error().reason, Reason::EnvelopeUnreadable);
  EXPECT_EQ(invalid.error().client_request_id, client.calls[0].key);
  EXPECT_EQ(invalid.error().server_request_id, "srv-2");
  // An unreadable reply is still recorded, and the name returned by the recorder travels in the
  // error, so the raw body can be found from the failure.
  EXPECT_EQ(invalid.error().debug_record, "record-1");

  // Here the call itself fails, so there is no body to record. The account error is carried as the
  // cause under ModelCallFailed, and both request ids are still present.
  client.fail(AccountErrorKind::PersonalQuotaExceeded, "srv-3");
  const auto failed =
      route_document_intent(client, "q", {}, document, document, false, 1, 1s, noting.recorder());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, GatewayAgentErrorKind::ModelCallFailed);
  EXPECT_EQ(failed.error().cause, GatewayAgentErrorKind::QuotaExceeded);
  EXPECT_EQ(failed.error().client_request_id, client.calls[1].key);
  EXPECT_EQ(failed.error().server_request_id, "srv-3");
  EXPECT_EQ(noting.entries.size(), 1u);  // nothing recorded for a failed call
}

// One row of the reply table. selection is handed to the reader as its flag for an exact
// selection, and name appears in the failure message to tell the rows apart.
struct ReplyCase {
  const char* name;
  std::string body;
  bool selection;
  // Holds the full route when the reply must be accepted, or the reason when it must be refused;
  // the loop picks its checks by which one is present.
  std::variant<DocumentIntentRoute, Reason> expected;
};

TEST(IntentRouterTest, RepliesAreReadStrictly) {
  const AgentDocumentContext document = document_of(4);
  // The confirmation flag is derived from the strategy because the two must agree: the table
  // refuses coverage_first without it and search_first with it.
  const auto answer = [](DocumentIntentStrategy strategy) {
    return DocumentIntentRoute(
        DocumentIntentAnswer{strategy, strategy == DocumentIntentStrategy::CoverageFirst,
                             core::DocumentAgentDeliveryMode::Answer});
  };
  // The fixed reason matches the default one in write below, so a case that leaves the reason
  // alone compares equal.
  const auto scope = [](WriteScopeRequestKind kind, std::vector<std::string> ids,
                        std::optional<std::string> anchor) {
    return DocumentIntentRoute(
        DocumentIntentWriteScope{kind, std::move(ids), std::move(anchor), "Because"});
  };
  // Only kind is quoted here. The ids, anchor and reason are spliced in as raw JSON, so callers
  // bring their own brackets and quotes, and the default anchor is a JSON null, not the text
  // "null".
  const auto write = [](std::string_view kind, std::string_view ids,
                        std::string_view anchor = "null", std::string_view reason = "\"Because\"") {
    return intent_reply("request_write_scope", std::string(R"({"kind":")") + std::string(kind) +
                                                   R"(","blockIds":)" + std::string(ids) +
                                                   R"(,"anchorBlockId":)" + std::string(anchor) +
                                                   R"(,"reason":)" + std::string(reason) + "}");
  };
  // The last character takes three bytes, giving 1000 characters in 1002 bytes. Its acceptance
  // shows that the limit counts characters; a byte count would refuse it.
  const std::string reason_1000 = json_string(std::string(999, 'a') + "\xe6\x96\x87");
  const std::string reason_1001 = json_string(std::string(1001, 'a'));
  // The opening text is 20 bytes, so 65,515 spaces and the closing brace bring it to 65,536.
  // Blanks inside an object are legal JSON, and so is the one appended for the 65,537 case, which
  // leaves size as the sole reason to refuse that one.
  std::string big_arguments = R"({"strategy":"direct")";
  big_arguments += std::string(65'536 - big_arguments.size() - 1, ' ') + "}";
  ASSERT_EQ(big_arguments.size(), 65'536u);

  // Refusals come in layers: a bad envelope, then a call or arguments of the wrong shape, then
  // well-shaped arguments that break a rule, which give ContentInvalid. Refs are read against four
  // blocks, so b4 and b2 become id-4 and id-2 in the model's order, while b0, b5 and b02 are
  // refused. Surplus ids are treated differently by kind: editSelection drops them, editDocument
  // refuses the reply.
  const std::vector<ReplyCase> cases{
      // Envelope (reason 0).
      {"not JSON", "hello", false, Reason::EnvelopeUnreadable},
      {"finish stop", intent_reply("respond_to_user", "{}", "stop"), false,
       Reason::EnvelopeUnreadable},
      {"no finish reason", intent_reply("respond_to_user", "{}", std::nullopt), false,
       Reason::EnvelopeUnreadable},
      {"role tool", intent_reply("respond_to_user", "{}", "tool_calls", "tool"), false,
       Reason::EnvelopeUnreadable},
      {"two calls",
       intent_reply("respond_to_user", "{}", "tool_calls", "assistant", std::nullopt, "function",
                    2),
       false, Reason::EnvelopeUnreadable},
      {"no call",
       intent_reply("respond_to_user", "{}", "tool_calls", "assistant", std::nullopt, "function",
                    0),
       false, Reason::EnvelopeUnreadable},
      {"talks beside its call",
       intent_reply("respond_to_user", "{}", "tool_calls", "assistant", "Sure!"), false,
       Reason::EnvelopeUnreadable},
      {"blank content is fine",
       intent_reply("respond_to_user", "{}", "tool_calls", "assistant", " \n"), false,
       answer(DocumentIntentStrategy::Direct)},
      {"null content is fine",
       R"({"message":{"role":"assistant","content":null,"tool_calls":[{"type":"function",)"
       R"("function":{"name":"respond_to_user","arguments":"{}"}}]},"finishReason":"tool_calls"})",
       false, answer(DocumentIntentStrategy::Direct)},
      {"invalid UTF-8 in the body",
       "{\"message\":{\"role\":\"assistant\",\"content\":\"\xc3\",\"tool_calls\":[]},"
       "\"finishReason\":\"tool_calls\"}",
       false, Reason::EnvelopeUnreadable},
      // Call and arguments (reason 1).
      {"not a function",
       intent_reply("respond_to_user", "{}", "tool_calls", "assistant", std::nullopt, "custom"),
       false, Reason::ReplyNotAgreedJson},
      {"unknown tool", intent_reply("submit_answer", "{}"), false, Reason::ReplyNotAgreedJson},
      {"arguments not JSON", intent_reply("respond_to_user", "{strategy}"), false,
       Reason::ReplyNotAgreedJson},
      {"extra member", intent_reply("respond_to_user", R"({"strategy":"direct","x":1})"), false,
       Reason::ReplyNotAgreedJson},
      {"unknown strategy", intent_reply("respond_to_user", R"({"strategy":"guess"})"), false,
       Reason::ReplyNotAgreedJson},
      {"arguments of 65536 bytes", intent_reply("respond_to_user", big_arguments), false,
       answer(DocumentIntentStrategy::Direct)},
      {"arguments of 65537 bytes", intent_reply("respond_to_user", big_arguments + " "), false,
       Reason::ReplyNotAgreedJson},
      {"write scope without blockIds",
       intent_reply("request_write_scope", R"({"kind":"editDocument","reason":"r"})"), false,
       Reason::ReplyNotAgreedJson},
      // respond_to_user rules.
      {"empty arguments", intent_reply("respond_to_user", "{}"), false,
       answer(DocumentIntentStrategy::Direct)},
      {"all null",
       intent_reply("respond_to_user", R"({"strategy":null,"deliveryMode":null,)"
                                       R"("requiresHighCostConfirmation":null})"),
       false, answer(DocumentIntentStrategy::Direct)},
      {"search first",
       intent_reply("respond_to_user", R"({"strategy":"search_first",)"
                                       R"("deliveryMode":"answer"})"),
       false, answer(DocumentIntentStrategy::SearchFirst)},
      {"coverage first confirmed",
       intent_reply("respond_to_user",
                    R"({"strategy":"coverage_first","requiresHighCostConfirmation":true})"),
       false, answer(DocumentIntentStrategy::CoverageFirst)},
      {"coverage first unconfirmed",
       intent_reply("respond_to_user", R"({"strategy":"coverage_first"})"), false,
       Reason::ContentInvalid},
      {"search first confirmed",
       intent_reply("respond_to_user",
                    R"({"strategy":"search_first","requiresHighCostConfirmation":true})"),
       false, Reason::ContentInvalid},
      {"proposal", intent_reply("respond_to_user", R"({"deliveryMode":"proposal"})"), false,
       Reason::ContentInvalid},
      // request_write_scope rules.
      {"edit selection empties ids", write("editSelection", R"(["b1"])"), true,
       scope(WriteScopeRequestKind::EditSelection, {}, std::nullopt)},
      {"edit selection without a selection", write("editSelection", "[]"), false,
       Reason::ContentInvalid},
      {"edit selection with an anchor", write("editSelection", "[]", R"("b1")"), true,
       Reason::ContentInvalid},
      {"edit blocks in model order", write("editBlocks", R"(["b4","b2"])"), false,
       scope(WriteScopeRequestKind::EditBlocks, {"id-4", "id-2"}, std::nullopt)},
      {"edit blocks with a selection", write("editBlocks", R"(["b2"])"), true,
       Reason::ContentInvalid},
      {"edit blocks empty", write("editBlocks", "[]"), false, Reason::ContentInvalid},
      {"duplicate ref", write("editBlocks", R"(["b2","b2"])"), false, Reason::ContentInvalid},
      {"padded ref", write("editBlocks", R"([" b2"])"), false, Reason::ContentInvalid},
      {"blank ref", write("editBlocks", R"(["  "])"), false, Reason::ContentInvalid},
      {"b0", write("editBlocks", R"(["b0"])"), false, Reason::ContentInvalid},
      {"past the last block", write("editBlocks", R"(["b5"])"), false, Reason::ContentInvalid},
      {"leading zero", write("editBlocks", R"(["b02"])"), false, Reason::ContentInvalid},
      {"real id instead of a ref", write("editBlocks", R"(["id-2"])"), false,
       Reason::ContentInvalid},
      {"33 refs",
       write(
           "editBlocks", "[" +
                             [] {
                               std::string ids;
                               // Makes one entry more than the maxItems of 32 in the tool schema.
                               // The comma is skipped for the first entry, so the text stays a
                               // valid array and gets past JSON parsing.
                               for (int i = 0; i < 33; ++i)
                                 ids += std::string(i ? "," : "") + "\"b1\"";
                               return ids;
                             }() +
                             "]"),
       false, Reason::ContentInvalid},
      {"edit document", write("editDocument", "[]"), false,
       scope(WriteScopeRequestKind::EditDocument, {}, std::nullopt)},
      {"edit document with ids", write("editDocument", R"(["b1"])"), false, Reason::ContentInvalid},
      {"insert after anchor", write("insertAfterAnchor", "[]", R"("b3")"), false,
       scope(WriteScopeRequestKind::InsertAfterAnchor, {}, "id-3")},
      {"insert without anchor", write("insertAfterAnchor", "[]"), false, Reason::ContentInvalid},
      {"insert with a selection", write("insertAfterAnchor", "[]", R"("b3")"), true,
       Reason::ContentInvalid},
      {"unknown anchor", write("insertAfterAnchor", "[]", R"("b9")"), false,
       Reason::ContentInvalid},
      {"reason of 1000 characters", write("editDocument", "[]", "null", reason_1000), false,
       DocumentIntentRoute(DocumentIntentWriteScope{WriteScopeRequestKind::EditDocument,
                                                    {},
                                                    std::nullopt,
                                                    std::string(999, 'a') + "\xe6\x96\x87"})},
      {"reason of 1001 characters", write("editDocument", "[]", "null", reason_1001), false,
       Reason::ContentInvalid},
      {"reason with trailing blank", write("editDocument", "[]", "null", R"("Because ")"), false,
       Reason::ContentInvalid},
      {"reason with NUL", write("editDocument", "[]", "null", R"("Be\u0000cause")"), false,
       Reason::ContentInvalid},
      {"blank reason", write("editDocument", "[]", "null", R"("   ")"), false,
       Reason::ContentInvalid},
  };
  for (const ReplyCase& c : cases) {
    // The reader is called directly, without a client, so these cases test the reading of a body
    // alone.
    const auto route = read_document_intent_reply(c.body, document.blocks, c.selection);
    if (const auto* reason = std::get_if<Reason>(&c.expected)) {
      // The fatal form is needed because error() may be read only when there is no value. It also
      // ends the whole test, so rows after the first wrong outcome do not run.
      ASSERT_FALSE(route.has_value()) << c.name;
      // The whole error is compared, not just its reason: the reader leaves the request ids and
      // debug record unset, and they appear in errors from the full route call.
      EXPECT_EQ(route.error(), GatewayAgentError::invalid(*reason)) << c.name;
    } else {
      // The printed number is the reason's enum value, the same numbering used in the table's
      // headings. Checking first also keeps the dereference below valid.
      ASSERT_TRUE(route.has_value())
          << c.name << ": reason " << static_cast<int>(route.error().reason);
      EXPECT_EQ(*route, std::get<DocumentIntentRoute>(c.expected)) << c.name;
    }
  }
}

TEST(IntentRouterTest, EmptyDocumentAllowsOnlyWholeDocumentOrSelection) {
  // With no blocks there is no valid ref, since even b1 lies past the end. Kinds that need a ref
  // must therefore fail, while those that need none still work.
  const std::vector<ContextBlock> none;
  const auto write = [](std::string_view kind, std::string_view ids, std::string_view anchor) {
    return intent_reply("request_write_scope", std::string(R"({"kind":")") + std::string(kind) +
                                                   R"(","blockIds":)" + std::string(ids) +
                                                   R"(,"anchorBlockId":)" + std::string(anchor) +
                                                   R"(,"reason":"r"})");
  };
  EXPECT_TRUE(read_document_intent_reply(write("editDocument", "[]", "null"), none, false));
  // The selection flag is true here because editSelection is refused without one, whatever the
  // document holds.
  EXPECT_TRUE(read_document_intent_reply(write("editSelection", "[]", "null"), none, true));
  EXPECT_FALSE(read_document_intent_reply(write("editBlocks", R"(["b1"])", "null"), none, false));
  EXPECT_FALSE(
      read_document_intent_reply(write("insertAfterAnchor", "[]", R"("b1")"), none, false));
}

}  // namespace
}  // namespace orbel::desktop::agent
