/*
 * Drives prepare_model_request with hand-built conversations and checks whether it yields a
 * request or which rejection name comes back. The small builders produce messages, roomy supplies
 * a budget that stays out of the way, and outcome reduces the result to text so that tables can
 * list it. One table varies the conversation under the roomy budget; another keeps two
 * conversations and tightens the budget. The serialized form matters too: its opening and closing
 * bytes are pinned, and its length supplies the exact limit for the byte and token cases.
 */
#include "agent/tools/model_request_prep_internal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orbel::desktop::agent {
namespace {

using core::DocumentAgentModelMessage;
using core::DocumentAgentModelRole;
using core::DocumentAgentModelToolCallWire;
using Messages = std::vector<DocumentAgentModelMessage>;

// Order counts here: the request must list its tools in this order, and the expected serialized
// text opens with inspect_document. The conversation cases also rely on search_sources being
// absent.
const std::vector<std::string> kTools{
    "inspect_document",  "read_blocks", "search_document", "read_draft",
    "apply_draft_patch", "update_plan", "submit_proposal", "finish_without_changes"};

DocumentAgentModelMessage system(std::string text) {
  return {DocumentAgentModelRole::System, std::move(text), {}, std::nullopt};
}
DocumentAgentModelMessage user(std::string text) {
  return {DocumentAgentModelRole::User, std::move(text), {}, std::nullopt};
}
// The defaults form an acceptable call to a tool in kTools, so a case that passes just an id tests
// the shape of the conversation and not the arguments.
DocumentAgentModelToolCallWire call(std::string id, std::string name = "read_blocks",
                                    std::string arguments = R"({"blockIds":["b1"]})") {
  return {std::move(id), std::move(name), std::move(arguments)};
}
// Content stays unset by default because an assistant message with real prose is refused, while
// blank prose beside calls is accepted.
DocumentAgentModelMessage assistant(std::vector<DocumentAgentModelToolCallWire> calls,
                                    std::optional<std::string> content = std::nullopt) {
  return {DocumentAgentModelRole::Assistant, std::move(content), std::move(calls), std::nullopt};
}
// The id has to repeat that of a call in the assistant message being answered; this is how a
// result is paired with its call.
DocumentAgentModelMessage tool(std::string id, std::string text = R"({"ok":true,"result":{}})") {
  return {DocumentAgentModelRole::Tool, std::move(text), {}, std::move(id)};
}

// Raises the token limit to the byte limit, because the request's size in bytes is also what is
// held against max_model_input_tokens. Otherwise the token limit could refuse a request before the
// byte limit under test is reached.
core::DocumentAgentBudget roomy() {
  core::DocumentAgentBudget budget = core::kDocumentAgentHardLimits;
  budget.max_model_input_tokens = budget.max_model_request_bytes;
  return budget;
}

// Takes the messages by value, so a table's conversation is copied and can serve a later case
// again.
std::string outcome(Messages messages, const core::DocumentAgentBudget& budget,
                    const std::vector<std::string>& tools = kTools) {
  auto request = prepare_model_request(std::move(messages), tools, budget);
  return request ? "ok" : std::string(model_request_rejection_name(request.error()));
}

TEST(PrepareModelRequest, OneUserMessageGivesTheFixedRequest) {
  auto request = prepare_model_request({user("hi")}, kTools, roomy());
  ASSERT_TRUE(request);
  ASSERT_EQ(request->tools.size(), kTools.size());
  for (std::size_t i = 0; i < kTools.size(); ++i) EXPECT_EQ(request->tools[i].name, kTools[i]);
  EXPECT_EQ(request->max_output_tokens, roomy().max_model_output_tokens);
  auto bytes = core::serialize_document_agent_model_request(*request);
  ASSERT_TRUE(bytes);
  // Pins key order as well as content: messages come first, and name is the first key of a tool.
  EXPECT_TRUE(bytes->starts_with(
      R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"name":"inspect_document",)"));
  // The 8192 is the hard limit that roomy passes through unchanged, so altering that limit means
  // altering this text too.
  EXPECT_TRUE(bytes->ends_with(
      R"(],"toolChoice":"required","maxOutputTokens":8192,"temperature":0,"stream":false})"));
}

TEST(PrepareModelRequest, ConversationRules) {
  // The enclosing {"a":...} object adds one level to these arrays: 126 + 1 = 127 is accepted, 127
  // + 1 = 128 is refused.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  // The wrapper {"query":""} takes 12 bytes, so the total is 131,072 - 11 + 12 = 131,073. The call
  // names search_document, which is in kTools, so the refusal comes from the size.
  const std::string big_arguments =
      R"({"query":")" + std::string(131'072 - 11, 'q') + R"("})";  // 131,073 bytes
  struct Case {
    const char* what;
    Messages messages;
    const char* expected;
  };
  // Rules pinned here: a system message may not follow a user message, a user message must precede
  // the first assistant turn, a call id may not come back even in a later turn, and the calls of a
  // turn must be answered, in whatever order, before the next user message or the end.
  const std::vector<Case> cases{
      {"system, user, turn, answers",
       {system("rules"), user("go"), assistant({call("c1")}), tool("c1")},
       "ok"},
      {"two users in a row", {user("a"), user("b")}, "ok"},
      {"no messages", {}, "InvalidConversation"},
      {"only a system message", {system("rules")}, "InvalidConversation"},
      {"system message second", {user("go"), system("rules")}, "InvalidConversation"},
      {"blank user text", {user(" \t")}, "InvalidConversation"},
      {"user text with NUL", {user(std::string("a\0b", 3))}, "InvalidConversation"},
      {"user without content",
       {DocumentAgentModelMessage{DocumentAgentModelRole::User, std::nullopt, {}, std::nullopt}},
       "InvalidConversation"},
      {"user with a call id",
       {DocumentAgentModelMessage{DocumentAgentModelRole::User, "go", {}, "c1"}},
       "InvalidConversation"},
      {"assistant before any user",
       {system("rules"), assistant({call("c1")}), tool("c1")},
       "InvalidConversation"},
      {"assistant with prose",
       {user("go"), assistant({call("c1")}, "thinking"), tool("c1")},
       "InvalidConversation"},
      {"assistant with blank prose",
       {user("go"), assistant({call("c1")}, " \n"), tool("c1")},
       "ok"},
      {"assistant without calls", {user("go"), assistant({})}, "InvalidConversation"},
      {"five calls in one turn",
       {user("go"), assistant({call("c1"), call("c2"), call("c3"), call("c4"), call("c5")}),
        tool("c1"), tool("c2"), tool("c3"), tool("c4"), tool("c5")},
       "InvalidConversation"},
      {"answers in reverse order",
       {user("go"), assistant({call("c1"), call("c2")}), tool("c2"), tool("c1")},
       "ok"},
      {"an answer given twice",
       {user("go"), assistant({call("c1"), call("c2")}), tool("c1"), tool("c2"), tool("c1")},
       "InvalidConversation"},
      {"user while a call is open",
       {user("go"), assistant({call("c1")}), user("and?")},
       "InvalidConversation"},
      {"ends inside a turn",
       {user("go"), assistant({call("c1"), call("c2")}), tool("c1")},
       "InvalidConversation"},
      {"answer to an unknown call",
       {user("go"), assistant({call("c1")}), tool("c9")},
       "InvalidConversation"},
      {"call id reused in a later turn",
       {user("go"), assistant({call("c1")}), tool("c1"), assistant({call("c1")}), tool("c1")},
       "InvalidConversation"},
      {"call id twice in a turn",
       {user("go"), assistant({call("c1"), call("c1")}), tool("c1")},
       "InvalidConversation"},
      {"call id with a blank edge",
       {user("go"), assistant({call(" c1")}), tool(" c1")},
       "InvalidConversation"},
      {"call id of 161 bytes",
       {user("go"), assistant({call(std::string(161, 'c'))}), tool(std::string(161, 'c'))},
       "InvalidConversation"},
      {"tool outside the set",
       {user("go"), assistant({call("c1", "search_sources", R"({"query":"q"})")}), tool("c1")},
       "InvalidConversation"},
      {"arguments an array",
       {user("go"), assistant({call("c1", "read_blocks", "[]")}), tool("c1")},
       "InvalidConversation"},
      {"arguments not JSON",
       {user("go"), assistant({call("c1", "read_blocks", "{")}), tool("c1")},
       "InvalidConversation"},
      {"arguments with a NUL string",
       {user("go"), assistant({call("c1", "read_blocks", R"({"blockIds":["b\u0000"]})")}),
        tool("c1")},
       "InvalidConversation"},
      {"arguments nested 127 levels",
       {user("go"), assistant({call("c1", "read_blocks", R"({"a":)" + deep + "}")}), tool("c1")},
       "ok"},
      {"arguments nested 128 levels",
       {user("go"), assistant({call("c1", "read_blocks", R"({"a":)" + too_deep + "}")}),
        tool("c1")},
       "InvalidConversation"},
      {"arguments of 131,073 bytes",
       {user("go"), assistant({call("c1", "search_document", big_arguments)}), tool("c1")},
       "InvalidConversation"},
      {"blank tool result",
       {user("go"), assistant({call("c1")}), tool("c1", " ")},
       "InvalidConversation"},
      {"tool message without call id",
       {user("go"), assistant({call("c1")}),
        DocumentAgentModelMessage{DocumentAgentModelRole::Tool, "{}", {}, std::nullopt}},
       "InvalidConversation"},
  };
  // outcome returns a std::string, so the comparison with the const char* is by content, and the
  // streamed label names the failing row.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.messages, roomy()), c.expected) << c.what;
}

TEST(PrepareModelRequest, BudgetLimits) {
  // One exchange whose two results add up to 600 + 500 = 1,100 bytes.
  const Messages turn{user("go"), assistant({call("c1"), call("c2")}),
                      tool("c1", std::string(600, 'x')), tool("c2", std::string(500, 'x'))};
  // The same 1,100 result bytes split over two exchanges, in five messages. Set against turn, this
  // separates the limit per exchange from the limit on the total.
  const Messages two_turns{user("go"), assistant({call("c1")}), tool("c1", std::string(600, 'x')),
                           assistant({call("c2")}), tool("c2", std::string(500, 'x'))};
  auto measured = prepare_model_request(two_turns, kTools, roomy());
  ASSERT_TRUE(measured);
  // Measured once and reused as an exact limit. That works because the byte and token limits are
  // not written into the request; the output token limit is, and the cases that use this size
  // leave it alone.
  const std::size_t request_bytes = core::serialize_document_agent_model_request(*measured)->size();

  struct Case {
    const char* what;
    const Messages* messages;
    // Edits a roomy budget in place, so a row states just the limits it changes.
    std::function<void(core::DocumentAgentBudget&)> limit;
    const char* expected;
  };
  // Message count, the size of a single result, calls per turn and zero output tokens give
  // InvalidConversation; sums over an exchange, over the results or over the whole request give
  // OverBudget. Limits are inclusive: 1,100 bytes of results pass a limit of 1,100 and fail 1,099.
  const std::vector<Case> cases{
      {"no output tokens", &two_turns, [](auto& b) { b.max_model_output_tokens = 0; },
       "InvalidConversation"},
      {"more messages than allowed", &two_turns, [](auto& b) { b.max_model_messages = 4; },
       "InvalidConversation"},
      {"exactly as many messages", &two_turns, [](auto& b) { b.max_model_messages = 5; }, "ok"},
      {"one result above its limit", &two_turns, [](auto& b) { b.max_tool_result_bytes = 599; },
       "InvalidConversation"},
      {"one exchange above its limit", &turn, [](auto& b) { b.max_tool_exchange_bytes = 1'000; },
       "OverBudget"},
      {"two exchanges within it", &two_turns, [](auto& b) { b.max_tool_exchange_bytes = 1'000; },
       "ok"},
      {"all results above their limit", &two_turns,
       [](auto& b) { b.max_tool_content_bytes = 1'099; }, "OverBudget"},
      {"all results at their limit", &two_turns, [](auto& b) { b.max_tool_content_bytes = 1'100; },
       "ok"},
      {"request at its byte limit", &two_turns,
       [&](auto& b) { b.max_model_request_bytes = b.max_model_input_tokens = request_bytes; },
       "ok"},
      {"request a byte over", &two_turns,
       [&](auto& b) { b.max_model_request_bytes = request_bytes - 1; }, "OverBudget"},
      {"request within bytes, over tokens", &two_turns,
       [&](auto& b) { b.max_model_input_tokens = request_bytes - 1; }, "OverBudget"},
      {"more calls than a turn may carry", &turn,
       [](auto& b) { b.max_tool_calls_per_model_turn = 1; }, "InvalidConversation"},
  };
  for (const Case& c : cases) {
    // A new budget for each row keeps one row's tightened limit from leaking into the next.
    core::DocumentAgentBudget budget = roomy();
    c.limit(budget);
    EXPECT_EQ(outcome(*c.messages, budget), c.expected) << c.what;
  }
}

TEST(PrepareModelRequest, ABrokenToolSetIsRefused) {
  // The conversation is valid, so the refusal comes from the tool list, which has a name outside
  // kTools and lacks seven of its eight. It shares the error of a bad conversation.
  EXPECT_EQ(outcome({user("go")}, roomy(), {"read_blocks", "delete_everything"}),
            "InvalidConversation");
}

}  // namespace
}  // namespace orbel::desktop::agent
