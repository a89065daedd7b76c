/*
 * Pins the JSON text of three agent records: run state, delivery mode and draft block origin.
 * Values are written and compared byte for byte, then text is read back, including forms that the
 * writer does not produce. Where a message is compared, its full wording counts, because it names
 * the refused variant, field or integer.
 */
#include "orbel/core/agent/agent_records.hpp"

#include <gtest/gtest.h>

namespace orbel::core {
namespace {

TEST(AgentRecords, RunStatesAreLowerCamelCase) {
  // The index is cast to the enum below, so this list must follow the declaration order of
  // AgentRunState: index 1 has to be modelWaiting. A state inserted in the middle shifts the names
  // after it.
  const std::string_view names[] = {"preparing",
                                    "modelWaiting",
                                    "toolExecuting",
                                    "interrupted",
                                    "scopeChangeRequired",
                                    "finalizing",
                                    "awaitingReview",
                                    "completedAccepted",
                                    "completedNoChange",
                                    "completedRejected",
                                    "completedSuperseded",
                                    "budgetExhausted",
                                    "contextExhausted",
                                    "failed",
                                    "cancelled"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto state = static_cast<AgentRunState>(i);
    EXPECT_EQ(agent_run_state_name(state), names[i]);
    std::string json = to_json_string(state);
    EXPECT_EQ(json, "\"" + std::string(names[i]) + "\"");
    EXPECT_EQ(read_json<AgentRunState>(json), state);
  }
  // The snake_case spelling is not an alias.
  EXPECT_FALSE(read_json<AgentRunState>("\"scope_change_required\""));
}

TEST(AgentRecords, DeliveryModeForms) {
  EXPECT_EQ(to_json_string(DocumentAgentDeliveryMode::Proposal), "\"proposal\"");
  // A variant may also be read as an object whose one key is the variant name, with null as its
  // value.
  EXPECT_EQ(read_json<DocumentAgentDeliveryMode>(R"({"answer":null})"),
            DocumentAgentDeliveryMode::Answer);
  // Variant names are matched with case.
  auto unknown = read_json<DocumentAgentDeliveryMode>("\"Answer\"");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown variant `Answer`, expected `answer` or `proposal`");
}

TEST(AgentRecords, DraftBlockOrigin) {
  DocumentAgentDraftBlockOrigin existing = DraftBlockExisting{"h", 3};
  const std::string existing_json = R"({"kind":"existing","base_hash":"h","authorized_order":3})";
  EXPECT_EQ(to_json_string(existing), existing_json);
  EXPECT_EQ(to_json_string(DocumentAgentDraftBlockOrigin(DraftBlockInserted{})),
            R"({"kind":"inserted"})");
  // Member order is free and the unknown member x is skipped.
  EXPECT_EQ(read_json<DocumentAgentDraftBlockOrigin>(
                R"({"authorized_order":3,"x":1,"base_hash":"h","kind":"existing"})"),
            existing);
  // A base_hash means nothing to the inserted kind, so it is skipped too.
  EXPECT_EQ(read_json<DocumentAgentDraftBlockOrigin>(R"({"kind":"inserted","base_hash":"h"})"),
            DocumentAgentDraftBlockOrigin(DraftBlockInserted{}));

  struct Case {
    std::string_view json;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"kind":"existing","base_hash":"h"})", "missing field `authorized_order`"},
      {R"({"kind":"Existing"})", "unknown variant `Existing`, expected `existing` or `inserted`"},
      {R"({"kind":"existing","base_hash":"h","authorized_order":-1})",
       "invalid value: integer `-1`, expected u64"},
  };
  // The JSON is streamed on failure so that the broken case can be told apart.
  for (const auto& c : cases) {
    auto read = read_json<DocumentAgentDraftBlockOrigin>(c.json);
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().message(), c.message) << c.json;
  }
}

}  // namespace
}  // namespace orbel::core
