/*
 * Checks how a provider address and a model name are normalised and how a model request in JSON
 * becomes a chat-completions body. The address and name tests call the normalisers directly, while
 * the body tests feed raw JSON through the two helpers and compare the compact output byte for
 * byte. Refusals carry a kind: NotConfigured for an address, ByokModelIncompatible for a request.
 * The tests share no state, so their order does not matter.
 */
#include "agent/byok/provider_request_internal.hpp"

#include <gtest/gtest.h>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {
namespace {

using account::AccountErrorKind;

// A parse failure is recorded with EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value. The caller then goes on with a default JsonValue.
core::JsonValue json(std::string_view text) {
  auto parsed = core::parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : core::JsonValue();
}

// Collapses a refusal to the text "error", which cannot be mistaken for an encoded JSON object, so
// one EXPECT_EQ covers both outcomes.
std::string body_of(std::string_view request, bool stream = false) {
  auto body = build_chat_completions_body(json(request), "m-1", stream);
  if (!body) return "error";
  return core::json_value_to_string(*body);
}

TEST(ByokBaseUrlTest, NormalisesTheBaseAndTheFullEndpointAlike) {
  struct Case {
    std::string_view in, base, host, endpoint;
  };
  // The base always ends in one slash: a missing one is added, and "/api//" shrinks to "/api/". In
  // the last row the blanks around the address go, scheme and host become lower case, and port
  // 8443 stays in the base and endpoint but not in the host.
  const Case cases[] = {
      {"https://api.example.com/api/chat/completions/", "https://api.example.com/api/",
       "api.example.com", "https://api.example.com/api/chat/completions"},
      {"https://api.example.com", "https://api.example.com/", "api.example.com",
       "https://api.example.com/chat/completions"},
      {"https://api.example.com/", "https://api.example.com/", "api.example.com",
       "https://api.example.com/chat/completions"},
      {"https://api.example.com/chat/completions", "https://api.example.com/", "api.example.com",
       "https://api.example.com/chat/completions"},
      {"https://api.example.com/api", "https://api.example.com/api/", "api.example.com",
       "https://api.example.com/api/chat/completions"},
      {"https://api.example.com/api//", "https://api.example.com/api/", "api.example.com",
       "https://api.example.com/api/chat/completions"},
      {" \tHTTPS://API.Example.com:8443/v1\n", "https://api.example.com:8443/v1/",
       "api.example.com", "https://api.example.com:8443/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    auto normalized = normalize_byok_base_url(c.in);
    ASSERT_TRUE(normalized) << c.in;
    EXPECT_EQ(normalized->base_url, c.base) << c.in;
    EXPECT_EQ(normalized->endpoint_host, c.host) << c.in;
    EXPECT_EQ(byok_chat_completions_url(c.in).value_or("error"), c.endpoint) << c.in;
  }
  // A bare "?" or "#" is refused even with nothing after it, as is a user name with or without a
  // password. An address without a scheme is not completed to https.
  for (std::string_view bad :
       {"", "   ", "http://api.example.com/v1", "https://api.example.com/v1?",
        "https://api.example.com/v1#", "https://api.example.com/v1?a=1",
        "https://user@api.example.com/", "https://u:p@api.example.com/", "api.example.com/v1",
        "ftp://api.example.com/"}) {
    EXPECT_EQ(normalize_byok_base_url(bad).error(), AccountErrorKind::NotConfigured) << bad;
  }
  EXPECT_FALSE(normalize_byok_base_url("https://a.example/" + std::string(2048, 'p')));
  // The explicit length 20 counts 18 characters of address, the NUL and the "x". Without it the
  // string would end at the NUL and the test would pass a plain valid address.
  EXPECT_FALSE(normalize_byok_base_url(std::string("https://a.example/\0x", 20)));
}

TEST(ByokModelTest, TrimsAndBoundsTheName) {
  // Trimming covers Unicode blanks as well: U+3000 is the ideographic space. Control characters
  // inside the name, such as a tab or U+0085, are refused and not removed.
  EXPECT_EQ(normalize_byok_model(" gpt-x \u3000").value_or(""), "gpt-x");
  EXPECT_TRUE(normalize_byok_model(std::string(256, 'm')));
  EXPECT_FALSE(normalize_byok_model(std::string(257, 'm')));
  EXPECT_FALSE(normalize_byok_model("a\tb"));
  EXPECT_FALSE(normalize_byok_model("a\u0085b"));
  EXPECT_FALSE(normalize_byok_model("  "));
}

TEST(ChatCompletionsBodyTest, MapsTheModelRequestToTheWireBody) {
  // Golden: members in byte order, compact, camelCase mapped, the request's stream ignored.
  EXPECT_EQ(
      body_of(
          R"({"messages":[{"role":"system","content":"s"},{"role":"assistant","content":null,"toolCalls":[{"id":"c1","name":"read","arguments":"{\"a\":1}","argumentHash":"h"}]},{"role":"tool","toolCallId":"c1","name":"read","content":"r"}],"tools":[{"name":"read","description":"Read.","inputSchema":{"type":"object"}}],"toolChoice":"required","maxOutputTokens":100,"temperature":0.2,"stream":true,"responseFormat":{"type":"json_schema","jsonSchema":{"name":"x"}}})"),
      R"({"max_tokens":100,"messages":[{"content":"s","role":"system"},{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"read"},"id":"c1","type":"function"}]},{"content":"r","name":"read","role":"tool","tool_call_id":"c1"}],"model":"m-1","response_format":{"json_schema":{"name":"x"},"type":"json_schema"},"stream":false,"temperature":0.2,"tool_choice":"required","tools":[{"function":{"description":"Read.","name":"read","parameters":{"type":"object"}},"type":"function"}]})");
  // Absent and null differ by member: a message without content gets an explicit null, a null
  // temperature is passed on, and an empty tools array stays. The true for stream comes from the
  // argument, as the request has no such member.
  EXPECT_EQ(
      body_of(R"({"messages":[{"role":"user"}],"temperature":null,"toolCalls":null,"tools":[]})",
              true),
      R"({"messages":[{"content":null,"role":"user"}],"model":"m-1","stream":true,"temperature":null,"tools":[]})");
  // A tools value that is not an array is dropped, not refused, and so is a null toolCalls inside
  // a message.
  EXPECT_EQ(body_of(R"({"messages":[{"role":"user","content":"x","toolCalls":null}],"tools":{}})"),
            R"({"messages":[{"content":"x","role":"user"}],"model":"m-1","stream":false})");
  // A missing description becomes an empty string, and the schema is copied as it is, even when it
  // is the bare value true.
  EXPECT_EQ(
      body_of(
          R"({"messages":[{"role":"user","content":"x"}],"tools":[{"name":"t","inputSchema":true}]})"),
      R"({"messages":[{"content":"x","role":"user"}],"model":"m-1","stream":false,"tools":[{"function":{"description":"","name":"t","parameters":true},"type":"function"}]})");
}

TEST(ChatCompletionsBodyTest, RefusesRequestsItCannotMap) {
  std::string many = R"({"messages":[)";
  for (int i = 0; i < 512; ++i)
    many += std::string(i ? "," : "") + R"({"role":"user","content":"x"})";
  // The array is still open after the loop, so each check closes it in its own way: 512 messages
  // pass, and one more makes 513 and is refused.
  EXPECT_NE(body_of(many + "]}"), "error");
  EXPECT_EQ(body_of(many + R"(,{"role":"user","content":"x"}]})"), "error");
  // Roles match by exact case, and tool call arguments must be text, not an object. A user message
  // without content is acceptable by itself, so the rows that use one are refused for their tools
  // or responseFormat.
  for (
      std::string_view bad : {
          R"([])",
          R"({"messages":{}})",
          R"({"messages":[]})",
          R"({"messages":[{"role":"developer","content":"x"}]})",
          R"({"messages":[{"role":"System","content":"x"}]})",
          R"({"messages":["x"]})",
          R"({"messages":[{"role":"assistant","toolCalls":[{"id":"c","name":"n","arguments":{}}]}]})",
          R"({"messages":[{"role":"user"}],"tools":[{"name":"t"}]})",
          R"({"messages":[{"role":"user"}],"tools":[{"name":1,"inputSchema":{}}]})",
          R"({"messages":[{"role":"user"}],"responseFormat":"json"})",
      }) {
    auto body = build_chat_completions_body(json(bad), "m", false);
    ASSERT_FALSE(body) << bad;
    EXPECT_EQ(body.error(), AccountErrorKind::ByokModelIncompatible) << bad;
  }
}

}  // namespace
}  // namespace orbel::desktop::agent
