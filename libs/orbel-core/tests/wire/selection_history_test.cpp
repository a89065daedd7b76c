/*
 * Two sets of checks on wire data that share no state. The first turns JSON arguments into a block
 * selection and pins which shapes decode and which error text comes back. The second turns task
 * messages into the gateway's history array and compares the exact JSON text.
 */
#include <gtest/gtest.h>

#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/wire/gateway_history.hpp"
#include "orbel/core/wire/selection_input.hpp"

namespace orbel::core {
namespace {

TEST(BlockTaskSelectionBlockInput, DecodesFromTheArgumentValue) {
  struct Case {
    std::string_view json;
    std::string_view error;  // empty: decodes
  };
  // Objects match by name in any order and ignore the extra `more`, while the array form must hold
  // exactly four values. Decoding doesn't compare the offsets, so start 9 with end 4 still passes
  // here.
  const Case cases[] = {
      {R"({"blockId":"b","expectedHash":"h","start":0,"end":4})", ""},
      {R"({"end":4,"start":4,"expectedHash":"h","blockId":"b","more":[1]})", ""},
      {R"({"blockId":"b","expectedHash":"h","start":9,"end":4})", ""},  // checked later
      {R"(["b","h",1,2])", ""},
      {R"({"blockId":"b","expectedHash":"h","start":0})", "missing field `end`"},
      {R"({"blockId":"b","expectedHash":"h","start":-1,"end":4})", "invalid value"},
      {R"({"blockId":"b","expectedHash":"h","start":1.0,"end":4})", "invalid type"},
      {R"({"blockId":"b","expectedHash":"h","start":"1","end":4})", "invalid type"},
      {R"({"BlockId":"b","expectedHash":"h","start":0,"end":4})", "missing field `blockId`"},
      {R"(["b","h",1])", "invalid length"},
      {R"(["b","h",1,2,3])", "invalid length"},
      {R"("b")", "invalid type"},
  };
  for (const Case& c : cases) {
    auto value = parse_json(c.json);
    ASSERT_TRUE(value) << c.json;
    auto input = read_json_value<BlockTaskSelectionBlockInput>(*value);
    if (c.error.empty()) {
      EXPECT_TRUE(input) << c.json << ": " << input.error().message();
    } else {
      ASSERT_FALSE(input) << c.json;
      // A substring match, so the message may carry more text around the expected phrase.
      EXPECT_NE(input.error().message().find(c.error), std::string::npos)
          << c.json << ": " << input.error().message();
    }
  }
  auto input = read_json_value<BlockTaskSelectionBlockInput>(*parse_json(R"(["b","h",1,2])"));
  EXPECT_EQ(*input, (BlockTaskSelectionBlockInput{"b", "h", 1, 2}));
}

TaskMessage message(TaskMessageRole role, std::string content) {
  TaskMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

TEST(GatewayHistory, KeepsUserAndAssistantTurnsWhole) {
  // Spaces at both ends, quotes, a backslash, a newline and multi-byte text: trimming or wrong
  // escaping would change the output below.
  const std::string tricky = "  他说 \"好\" \\ 下一行\n  ";
  const std::vector<TaskMessage> conversation = {
      message(TaskMessageRole::User, "first"), message(TaskMessageRole::Assistant, ""),
      message(TaskMessageRole::System, "sys"), message(TaskMessageRole::Tool, "tool"),
      message(TaskMessageRole::User, tricky),  message(TaskMessageRole::User, tricky)};
  // Six messages give four entries: system and tool turns drop out, the empty assistant turn
  // stays, and the repeated user turn is not merged.
  EXPECT_EQ(json_value_to_string(gateway_conversation_history(conversation)),
            "[{\"content\":\"first\",\"role\":\"user\"},{\"content\":\"\",\"role\":"
            "\"assistant\"},{\"content\":\"  他说 \\\"好\\\" \\\\ 下一行\\n  \",\"role\":\"user\"},"
            "{\"content\":\"  他说 \\\"好\\\" \\\\ 下一行\\n  \",\"role\":\"user\"}]");
  // Index 2 is the system message, which yields no entry at all.
  EXPECT_EQ(gateway_history_entry(conversation[2]), std::nullopt);
  const std::vector<TaskMessage> hidden = {message(TaskMessageRole::System, "s"),
                                           message(TaskMessageRole::Tool, "t")};
  EXPECT_EQ(json_value_to_string(gateway_conversation_history(hidden)), "[]");
  EXPECT_EQ(json_value_to_string(gateway_conversation_history({})), "[]");
}

}  // namespace
}  // namespace orbel::core
