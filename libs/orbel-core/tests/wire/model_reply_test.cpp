/*
 * Feeds reply bodies to three decoders that ask for different things. The full turn needs a usage
 * object with both token counts. The agent reply needs a message with text content and accepts an
 * empty usage. The intent reply needs neither content nor usage. Each skips keys it does not know,
 * but wrong types in the fields it reads are refused.
 */
#include "orbel/core/wire/model_reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orbel::core {
namespace {

// Splices both parts in as raw JSON. `rest` follows a comma, so it must hold at least one member,
// written without outer braces. Passing it replaces the default usage, so a case that needs usage
// has to repeat it.
std::string turn(std::string_view message,
                 std::string_view rest = R"("usage":{"inputTokens":3,"outputTokens":4})") {
  return std::string(R"({"requestId":"req_1","model":"m","message":)") + std::string(message) +
         "," + std::string(rest) + "}";
}

TEST(ModelTurnReply, DecodesAWholeTurn) {
  // Unknown keys appear in the tool call, the message and the top level, and whitespace surrounds
  // the body. The output count is 2^64 - 1, the largest 64-bit value; reading it through a double
  // would round it to 2^64.
  auto reply = decode_model_turn_reply(
      "\n " +
      turn(
          R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
          R"("function":{"name":"read_blocks","arguments":"{\"a\":1}"},"x":[{}]}],"extra":{}})",
          R"("finishReason":"tool_calls","usage":{"inputTokens":0,"outputTokens":18446744073709551615},"unknown":[1,{"a":null}])") +
      "\r\n\t");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->request_id, "req_1");
  EXPECT_EQ(reply->finish_reason, "tool_calls");
  EXPECT_EQ(reply->message.content, std::nullopt);
  ASSERT_EQ(reply->message.tool_calls.size(), 1u);
  // The arguments are JSON text inside a JSON string: one level of escaping is removed and the
  // result is left unparsed.
  EXPECT_EQ(reply->message.tool_calls[0].function.arguments, R"({"a":1})");
  EXPECT_EQ(reply->usage.output_tokens, 18446744073709551615u);
}

// `tool_calls` may be missing or empty but not null. Arguments must be a string, though the string
// need not hold valid JSON. Token counts must be plain integers from 0 to 2^64 - 1, so -1, 12.0,
// 1e2 and 2^64 are all refused.
TEST(ModelTurnReply, FormRules) {
  struct Case {
    std::string body;
    bool ok;
  };
  const std::string plain = R"({"role":"assistant","content":"x"})";
  // Passing a second `message` through `rest` tests a repeated key. The cut after 40 characters
  // ends inside the key `message`. The byte 0xFF never occurs in valid UTF-8, and a string holding
  // it is refused.
  const Case cases[] = {
      {turn(plain), true},
      {turn(R"({"role":"assistant"})"), true},  // no content
      {turn(plain, R"("finishReason":null,"usage":{"inputTokens":1,"outputTokens":1})"), true},
      {turn(R"({"role":"assistant","tool_calls":[]})"), true},
      {turn(R"({"role":"assistant","tool_calls":null})"), false},
      {turn(R"({"role":"assistant","content":1})"), false},
      {turn(R"({"role":"assistant","content":["x"]})"), false},
      {turn(R"({"role":"assistant","finish_reason":"stop","toolCalls":null})"), true},  // unknown
      {turn(plain, R"("usage":{"inputTokens":1})"), false},
      {turn(plain, R"("usage":{"inputTokens":-1,"outputTokens":1})"), false},
      {turn(plain, R"("usage":{"inputTokens":12.0,"outputTokens":1})"), false},
      {turn(plain, R"("usage":{"inputTokens":1e2,"outputTokens":1})"), false},
      {turn(plain, R"("usage":{"inputTokens":18446744073709551616,"outputTokens":1})"), false},
      {turn(plain, R"("usage":{"input_tokens":1,"outputTokens":1})"), false},
      {R"({"requestId":"r","model":"m","message":{"role":"assistant"}})", false},  // no usage
      {turn(
           R"({"role":"assistant","tool_calls":[{"type":"function","function":{"name":"n","arguments":"{}"}}]})"),
       false},
      {turn(
           R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"n","arguments":{}}}]})"),
       false},
      {turn(
           R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"n","arguments":"not json"}}]})"),
       true},
      {turn(plain, R"("message":{"role":"assistant"},"usage":{"inputTokens":1,"outputTokens":1})"),
       false},
      {turn(plain) + " {}", false},
      {turn(plain) + "x", false},
      {turn(plain).substr(0, 40), false},
      {"\"text\"", false},
      {"null", false},
      {"", false},
      {std::string(R"({"requestId":"r)") + "\xff" +
           R"(","model":"m","message":{"role":"a"},"usage":{"inputTokens":1,"outputTokens":1}})",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_model_turn_reply(c.body).has_value(), c.ok) << c.body;
  }
}

TEST(GatewayAgentReply, ContentOnlyAndIntentEnvelopes) {
  // The empty usage and the null `tool_calls` pass here, though the full turn decoder refuses
  // both. The content happens to be JSON and comes back as text.
  auto content = decode_gateway_agent_reply(
      R"({"requestId":"r","model":"m","message":{"role":"assistant","content":"{\"answer\":\"a\"}","tool_calls":null},"finishReason":"stop","usage":{}})");
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(content->message.content, R"({"answer":"a"})");
  // Content must be present and a string. The last body repeats `message` with an equal value and
  // is refused too.
  for (std::string_view body : {R"({"message":{"content":null}})", R"({"message":{}})",
                                R"({"message":{"content":1}})", R"({"message":{"content":{}}})",
                                R"({"message":{"content":"a"},"message":{"content":"a"}})"}) {
    EXPECT_FALSE(decode_gateway_agent_reply(body)) << body;
  }

  // Null content is fine here, since the reply is carried by the tool call; usage is absent
  // altogether.
  auto intent = decode_intent_router_reply(
      R"({"message":{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"respond_to_user","arguments":"{}"}}]},"finishReason":"tool_calls"})");
  ASSERT_TRUE(intent) << intent.error().message();
  ASSERT_EQ(intent->message.tool_calls.size(), 1u);
  EXPECT_EQ(intent->message.tool_calls[0].function.name, "respond_to_user");
  EXPECT_EQ(intent->message.content, std::nullopt);
  EXPECT_TRUE(decode_intent_router_reply(R"({"message":{"role":"assistant"}})"));
  // Leaving `tool_calls` out is accepted just above, but null is not.
  EXPECT_FALSE(decode_intent_router_reply(R"({"message":{"role":"assistant","tool_calls":null}})"));
}

}  // namespace
}  // namespace orbel::core
