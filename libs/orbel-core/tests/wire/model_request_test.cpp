/*
 * Pins how a model request turns into JSON, in two forms that must not drift. One sample request
 * feeds both: the compact text, whose exact bytes and SHA-256 are compared with constants, and the
 * value form, whose object members come out in key order. The messages taken from the value form
 * are then read back, once from the tree and once from its text, and must equal the originals. A
 * table of small JSON inputs settles which message shapes the readers accept, running both the
 * text reader and the tree reader on them.
 */
#include "orbel/core/wire/model_request.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::core {
namespace {

// A schema built in the order a tool author writes it: type, properties, required,
// additionalProperties.
JsonValue read_blocks_schema() {
  // The key order here differs from the expected bytes on purpose: additionalProperties comes last
  // here but first in kSampleBytes, and maxItems moves ahead of type, so the test shows that
  // schema keys are sorted before hashing.
  auto schema = parse_json(
      R"({"type":"object","properties":{"blockIds":{"type":"array","items":{"type":"string"},)"
      R"("maxItems":32}},"required":["blockIds"],"additionalProperties":false})");
  EXPECT_TRUE(schema);
  return *schema;
}

// Has one message for each of the four roles, so both the present and the left-out optional
// members show up in the expected text. It is rebuilt from scratch on each call, which lets the
// hash test compare independent instances.
DocumentAgentModelRequest sample_request() {
  DocumentAgentModelRequest request;
  request.messages.push_back({DocumentAgentModelRole::System, "你是文档助手。", {}, {}});
  request.messages.push_back({DocumentAgentModelRole::User, "say \"hi\"\n\x1f/\x7f", {}, {}});
  // The arguments are JSON text held in a string, so they are escaped a second time on output:
  // b\\1 here becomes b\\\\1 in kSampleBytes.
  request.messages.push_back({DocumentAgentModelRole::Assistant,
                              std::nullopt,
                              {{"call_1", "read_blocks", R"({"blockIds":["b\\1","\"x\""]})"}},
                              std::nullopt});
  request.messages.push_back({DocumentAgentModelRole::Tool, R"({"ok":true})", {}, "call_1"});
  request.tools.push_back({"read_blocks", "Reads blocks.", read_blocks_schema()});
  request.max_output_tokens = 4096;
  return request;
}

// The exact bytes whose hash a prepared model call records. Changing any of them changes the
// hash of every stored run's prepared call, and resumes would then be refused.
constexpr std::string_view kSampleBytes =
    R"({"messages":[{"role":"system","content":"你是文档助手。"},)"
    R"({"role":"user","content":"say \"hi\"\n\u001f/)"
    "\x7f"
    R"("},)"
    R"({"role":"assistant","content":null,"toolCalls":[{"id":"call_1","name":"read_blocks",)"
    R"("arguments":"{\"blockIds\":[\"b\\\\1\",\"\\\"x\\\"\"]}"}]},)"
    R"({"role":"tool","content":"{\"ok\":true}","toolCallId":"call_1"}],)"
    R"("tools":[{"name":"read_blocks","description":"Reads blocks.","inputSchema":)"
    R"({"additionalProperties":false,"properties":{"blockIds":{"items":{"type":"string"},)"
    R"("maxItems":32,"type":"array"}},"required":["blockIds"],"type":"object"}}],)"
    R"("toolChoice":"required","maxOutputTokens":4096,"temperature":0,"stream":false})";

TEST(ModelRequest, CompactBytesAndHashAreFixed) {
  auto bytes = serialize_document_agent_model_request(sample_request());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kSampleBytes);
  // sha256 of kSampleBytes, computed outside this code base.
  EXPECT_EQ(model_request_sha256_hex(sample_request()),
            "be8b435228bb35ac85cb474cc599a86da45288cd94288d5dfecf28c2c2061d83");
  // Rebuilding the same request (a resume after a restart) reproduces the bytes.
  EXPECT_EQ(serialize_document_agent_model_request(sample_request()), bytes);
}

TEST(ModelRequest, EdgesOfTheCompactForm) {
  DocumentAgentModelRequest empty;
  // The largest 64-bit value has to come out digit for digit; a detour through a double would
  // round it up to 18446744073709551616.
  empty.max_output_tokens = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(serialize_document_agent_model_request(empty),
            R"({"messages":[],"tools":[],"toolChoice":"required",)"
            R"("maxOutputTokens":18446744073709551615,"temperature":0,"stream":false})");

  // An empty toolCalls list is left out entirely, whatever the role.
  DocumentAgentModelMessage assistant{DocumentAgentModelRole::Assistant, "done", {}, {}};
  EXPECT_EQ(to_json_string(assistant), R"({"role":"assistant","content":"done"})");
}

TEST(ModelRequest, ValueFormHasTheSameMembersInKeyOrder) {
  auto value = document_agent_model_request_to_value(sample_request());
  ASSERT_TRUE(value);
  // The searches below include neighbouring keys and punctuation, so they fail if a member moves,
  // not just if it goes missing.
  const std::string text = json_value_to_string(*value);
  EXPECT_TRUE(text.starts_with(R"({"maxOutputTokens":4096,"messages":[{"content":)")) << text;
  EXPECT_NE(text.find(R"({"content":null,"role":"assistant","toolCalls":[{"arguments":)"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"content":"{\"ok\":true}","role":"tool","toolCallId":"call_1"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"description":"Reads blocks.","inputSchema":)"), std::string::npos);
  EXPECT_NE(text.find(R"(],"stream":false,"temperature":0,"toolChoice":"required","tools":[)"),
            std::string::npos);
  const JsonObject& object = value->as_object();
  EXPECT_EQ(*object.find("temperature"), JsonValue(0));
  EXPECT_EQ(*object.find("toolChoice"), JsonValue("required"));
  EXPECT_EQ(*object.find("stream"), JsonValue(false));

  // The checkpoint keeps the conversation in the value form and reads it back unchanged.
  const JsonValue& messages = *object.find("messages");
  auto back = read_json_value<std::vector<DocumentAgentModelMessage>>(messages);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample_request().messages);
  auto from_text =
      read_json<std::vector<DocumentAgentModelMessage>>(json_value_to_string(messages));
  ASSERT_TRUE(from_text);
  EXPECT_EQ(*from_text, sample_request().messages);
}

TEST(ModelRequest, ReadingMessagesBack) {
  struct Case {
    std::string_view json;
    bool ok;
  };
  // A role reads as a plain string or as an object with exactly one known key whose value is null.
  // Content and toolCallId may be null or absent, but toolCalls may be absent and not null,
  // unknown keys are refused at both levels, and arguments must be a string.
  const Case cases[] = {
      {R"({"role":"user"})", true},
      {R"({"role":"user","content":null,"toolCallId":null})", true},
      {R"({"role":{"tool":null},"content":"x"})", true},
      {R"({"role":"user","content":"x","extra":1})", false},
      {R"({"role":{"tool":1}})", false},
      {R"({"role":{"tool":null,"user":null}})", false},
      {R"({"role":{}})", false},
      {R"({"role":3})", false},
      {R"({"role":"User"})", false},
      {R"({"role":"user","toolCalls":null})", false},
      {R"({"content":"x"})", false},
      {R"({"role":"assistant","toolCalls":[{"id":"c","name":"n"}]})", false},
      {R"({"role":"assistant","toolCalls":[{"id":"c","name":"n","arguments":{}}]})", false},
      {R"({"role":"assistant","toolCalls":[{"id":"c","name":"n","arguments":"{}","x":0}]})", false},
  };
  for (const Case& c : cases) {
    // The two readers have to agree on each input; otherwise a message could be accepted from text
    // and refused from a checkpoint tree.
    auto text = read_json<DocumentAgentModelMessage>(c.json);
    EXPECT_EQ(text.has_value(), c.ok) << c.json;
    auto tree = parse_json(c.json);
    if (tree) {
      auto value = read_json_value<DocumentAgentModelMessage>(*tree);
      EXPECT_EQ(value.has_value(), c.ok) << c.json;
    }
  }
  auto tool = read_json<DocumentAgentModelMessage>(R"({"role":{"tool":null},"content":"x"})");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->role, DocumentAgentModelRole::Tool);
  // The message for an unknown role lists the accepted names, in this order.
  auto unknown = read_json<DocumentAgentModelMessage>(R"({"role":"robot"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("`system`, `user`, `assistant`, `tool`"),
            std::string::npos)
      << unknown.error().message();
}

}  // namespace
}  // namespace orbel::core
