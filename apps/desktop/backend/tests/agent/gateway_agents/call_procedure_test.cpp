/*
 * Checks the shared path of a model call at three points: a text buffer is zeroed in place over
 * its whole capacity, a payload is turned into text only when it is valid UTF-8, and a reply goes
 * to the recorder before its envelope is parsed. The call test scripts the client's reply, so no
 * real model is reached.
 */
#include "agent/gateway_agents/call_procedure_internal.hpp"

#include <gtest/gtest.h>

#include "agent/gateway_agents/gateway_agents_test_support.hpp"

namespace orbel::desktop::agent {
namespace {

TEST(WipedTextTest, WipesTheWholeCapacityIncludingBytesPastTheEnd) {
  WipedText text(std::string(200, 'k'));
  text.text().resize(10);  // the other 190 bytes stay in the buffer
  // Pointer and capacity are taken before the wipe, because the check afterwards reads the same
  // buffer up to its capacity, beyond the string's size.
  const char* data = text.text().data();
  const std::size_t capacity = text.text().capacity();
  ASSERT_GE(capacity, 200u);
  text.wipe();
  // clear() keeps the buffer, so what it held can still be looked at.
  EXPECT_EQ(text.text().data(), data);
  EXPECT_EQ(std::string(data, capacity), std::string(capacity, '\0'));

  WipedText moved_from(std::string(100, 'x'));
  WipedText moved_to(std::move(moved_from));
  EXPECT_EQ(moved_to.text(), std::string(100, 'x'));
  EXPECT_TRUE(moved_from.text().empty());  // NOLINT(bugprone-use-after-move)
}

TEST(CallProcedureTest, PayloadThatIsNotUtf8IsRefusedBeforeAnyCall) {
  EXPECT_EQ(payload_text(core::JsonObject{{"a", "ok \xe6\x96\x87"}}).value(),
            "{\"a\":\"ok \xe6\x96\x87\"}");
  // A byte that cannot occur in UTF-8, a three-byte character cut after two bytes, and an encoded
  // surrogate.
  for (const char* broken : {"\xff", "\xe6\x96", "\xed\xa0\x80"}) {
    const auto text = payload_text(core::JsonObject{{"a", broken}});
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), GatewayAgentError::of(GatewayAgentErrorKind::RequestInvalid));
  }
}

TEST(CallProcedureTest, EditingRequestShape) {
  EXPECT_EQ(core::json_value_to_string(editing_request("sys", "{}", 77)),
            R"({"maxOutputTokens":77,"messages":[{"content":"sys","role":"system"},)"
            R"({"content":"{}","role":"user"}],"responseFormat":{"type":"json_object"},)"
            R"("stream":true,"temperature":0.2})");
}

TEST(CallProcedureTest, ReplyIsRecordedBeforeItsEnvelopeIsRead) {
  testing::ScriptedModelClient client;
  testing::NotingRecorder noting;
  client.reply("\xff not even JSON", std::nullopt);
  const auto content =
      call_for_content(client, core::JsonObject{}, "op", std::nullopt, {}, noting.recorder());
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(content.error().reason, InvalidGenerationReason::EnvelopeUnreadable);
  // The scripted reply carried no server id, so both the error and the record leave it empty.
  EXPECT_FALSE(content.error().server_request_id.has_value());
  EXPECT_EQ(content.error().debug_record, "record-1");
  ASSERT_EQ(noting.entries.size(), 1u);
  EXPECT_EQ(noting.entries[0].body, "\xff not even JSON");
  EXPECT_FALSE(noting.entries[0].server_request_id.has_value());
}

}  // namespace
}  // namespace orbel::desktop::agent
