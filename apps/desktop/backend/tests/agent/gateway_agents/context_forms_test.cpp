/*
 * Checks the JSON forms in which document blocks, source chunks and earlier turns enter a payload,
 * and the measurement of a finished request. The forms are compared as serialised text, so member
 * names, their alphabetical order and the escaping are all fixed here. The helpers only serialise
 * a value or build a message; no client and no changing state is shared between the tests.
 */
#include "agent/gateway_agents/context_forms_internal.hpp"

#include <gtest/gtest.h>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {
namespace {

using core::BlockKind;

std::string text_of(const core::JsonValue& value) { return core::json_value_to_string(value); }

core::TaskMessage message(core::TaskMessageRole role, std::string content) {
  core::TaskMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

TEST(ContextFormsTest, DocumentFormListsBlocksWithTheirKindNames) {
  AgentDocumentContext empty{"doc-1", "Empty", {}};
  EXPECT_EQ(text_of(document_context_json(empty)),
            R"({"blocks":[],"documentId":"doc-1","title":"Empty"})");

  AgentDocumentContext document{"doc-2",
                                "Notes \"1\"",
                                {{"b-1", "Title", BlockKind::Heading2},
                                 {"b-2", "int x;\n", BlockKind::CodeBlock},
                                 {"b-3", "", BlockKind::UnorderedListItem}}};
  EXPECT_EQ(text_of(document_context_json(document)),
            R"({"blocks":[{"blockId":"b-1","content":"Title","kind":"heading2"},)"
            R"({"blockId":"b-2","content":"int x;\n","kind":"codeBlock"},)"
            R"({"blockId":"b-3","content":"","kind":"unorderedListItem"}],)"
            R"("documentId":"doc-2","title":"Notes \"1\""})");
}

TEST(ContextFormsTest, SourceChunkFormWritesAbsentHeadingAndPageAsNull) {
  // Heading and page number stay unset, and the form must still write both members, so that the
  // set of keys is the same for a chunk with or without them.
  SourceContextChunk bare;
  bare.chunk_id = "chunk-1";
  bare.chunk_source_file_id = "src-1";
  bare.source_id = "src-1";
  bare.file_name = "a.pdf";
  bare.text = "text";
  EXPECT_EQ(text_of(source_chunk_json(bare)),
            R"({"chunkId":"chunk-1","fileName":"a.pdf","heading":null,"pageNumber":null,)"
            R"("sourceId":"src-1","text":"text"})");

  SourceContextChunk full = bare;
  full.heading = "Intro";
  // Page 0 is a present value and must come out as 0, so absence cannot be judged by the number
  // being zero. Negative numbers likewise pass through unchanged.
  full.page_number = 0;
  EXPECT_EQ(text_of(source_chunk_json(full)),
            R"({"chunkId":"chunk-1","fileName":"a.pdf","heading":"Intro","pageNumber":0,)"
            R"("sourceId":"src-1","text":"text"})");
  full.page_number = -3;
  EXPECT_NE(text_of(source_chunk_json(full)).find(R"("pageNumber":-3)"), std::string::npos);
}

TEST(ContextFormsTest, HistoryKeepsOnlyUserAndAssistantTurnsInOrder) {
  using R = core::TaskMessageRole;
  // Five turns go in and three come out: the system and tool turns sit between the others, which
  // shows that dropping them does not disturb the order of the rest.
  const std::vector<core::TaskMessage> history{message(R::User, "q1"), message(R::System, "sys"),
                                               message(R::Assistant, "a1"),
                                               message(R::Tool, "tool"), message(R::User, "q2")};
  EXPECT_EQ(text_of(conversation_history_json(history)),
            R"([{"content":"q1","role":"user"},{"content":"a1","role":"assistant"},)"
            R"({"content":"q2","role":"user"}])");
  EXPECT_EQ(text_of(conversation_history_json({})), "[]");
}

TEST(ContextFormsTest, ProjectionMeasuresMessagesFormatAndTools) {
  struct Case {
    const char* request;
    std::optional<GatewayRequestSize> size;  // none: RequestInvalid
  };
  // The first number is the size of the projection, the second that of the request as given. In
  // the first case the request is 29 bytes; leaving out stream and adding an empty tools list
  // gives 26. The last two cases have no messages member, or are not an object at all, and are
  // refused.
  const std::vector<Case> cases{
      // {"messages":[],"tools":[]} is 26 bytes.
      {R"({"messages":[],"stream":true})", GatewayRequestSize{26, 29}},
      // tools given: copied; toolChoice and temperature left out.
      {R"({"messages":[],"temperature":0.1,"toolChoice":"required","tools":[{"name":"x"}]})",
       GatewayRequestSize{
           std::string(R"({"messages":[],"tools":[{"name":"x"}]})").size(),
           std::string(
               R"({"messages":[],"temperature":0.1,"toolChoice":"required","tools":[{"name":"x"}]})")
               .size()}},
      // responseFormat kept when present.
      {R"({"maxOutputTokens":9,"messages":[{"content":"hi","role":"user"}],"responseFormat":{"type":"json_object"}})",
       GatewayRequestSize{
           std::string(
               R"({"messages":[{"content":"hi","role":"user"}],"responseFormat":{"type":"json_object"},"tools":[]})")
               .size(),
           std::string(
               R"({"maxOutputTokens":9,"messages":[{"content":"hi","role":"user"}],"responseFormat":{"type":"json_object"}})")
               .size()}},
      {R"({"stream":true})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const Case& c : cases) {
    // Parsing is asserted on its own so that a typing error in the table is not mistaken for a
    // refusal: [1,2] is valid JSON and must fail only in the projection.
    const auto request = core::parse_json(c.request);
    ASSERT_TRUE(request.has_value()) << c.request;
    const auto size = project_gateway_request_body(*request);
    if (c.size) {
      ASSERT_TRUE(size.has_value()) << c.request;
      EXPECT_EQ(*size, *c.size) << c.request;
    } else {
      ASSERT_FALSE(size.has_value()) << c.request;
      EXPECT_EQ(size.error().kind, GatewayAgentErrorKind::RequestInvalid);
    }
  }
}

}  // namespace
}  // namespace orbel::desktop::agent
