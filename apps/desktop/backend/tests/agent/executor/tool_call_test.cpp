#include "agent/executor/tool_call_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor_test_support.hpp"

namespace orbel::desktop::agent::testing {
namespace {

using E = DocumentAgentToolStateError;

TEST(ToolStateErrors, CodesAndTheTablesOfDraftAndReaderKinds) {
  const std::vector<std::string_view> codes = {
      "TOOL_STATE_INVALID",        "OBJECT_NOT_IN_SCOPE",
      "FROZEN_CONTENT_CHANGED",    "SOURCE_READ_UNAVAILABLE",
      "STALE_DRAFT_REVISION",      "STALE_DRAFT_HASH",
      "TOOL_IDEMPOTENCY_CONFLICT", "INVALID_DRAFT_PATCH",
      "DRAFT_TOO_LARGE",           "DRAFT_OPERATION_LIMIT_EXCEEDED",
      "NO_DRAFT_CHANGES"};
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const auto error = static_cast<E>(i);
    EXPECT_EQ(tool_state_error_code(error), codes[i]);
    EXPECT_EQ(tool_state_error_from_code(codes[i]), error);
  }
  EXPECT_FALSE(tool_state_error_from_code("TOOL_RESULT_TOO_LARGE"));
  EXPECT_FALSE(tool_state_error_from_code("tool_state_invalid"));

  // Every draft kind keeps the meaning the draft itself gives it.
  using DraftKind = core::DocumentAgentDraftError::Kind;
  for (auto kind : {DraftKind::ObjectNotInScope, DraftKind::StaleRevision, DraftKind::StaleHash,
                    DraftKind::IdempotencyConflict, DraftKind::InvalidPatch, DraftKind::TooLarge,
                    DraftKind::OperationLimitExceeded, DraftKind::NoChanges}) {
    EXPECT_EQ(tool_state_error_code(tool_state_error_of(kind)), core::draft_error_code(kind));
  }
  using ReadKind = ResourceReadError::Kind;
  const std::vector<std::pair<ReadKind, E>> reads = {
      {ReadKind::InvalidState, E::ToolStateInvalid},
      {ReadKind::NotInScope, E::ObjectNotInScope},
      {ReadKind::ContentChanged, E::FrozenContentChanged},
      {ReadKind::InvalidRequest, E::ToolStateInvalid},
      {ReadKind::LimitExceeded, E::SourceReadUnavailable},
      {ReadKind::StorageUnavailable, E::SourceReadUnavailable}};
  for (const auto& [kind, error] : reads) {
    EXPECT_EQ(tool_state_error_of(kind), error) << resource_read_error_name(kind);
    EXPECT_EQ(tool_state_error_code(error), resource_read_tool_state_code(kind));
  }
}

TEST(ToolResults, FailureTextsShrinkToWhatTheBudgetAllows) {
  const std::string full = R"({"error":{"code":"TOOL_RESULT_TOO_LARGE"},"ok":false})";
  ASSERT_EQ(full.size(), 53u);
  struct Case {
    std::uint64_t budget;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{1'000, full},
                                         {53, full},
                                         {52, R"({"ok":false})"},
                                         {50, R"({"ok":false})"},
                                         {12, R"({"ok":false})"},
                                         {11, "{}"},
                                         {2, "{}"},
                                         {1, "0"},
                                         {0, ""}}) {
    EXPECT_EQ(tool_error_result(kToolResultTooLarge, c.budget), c.text) << c.budget;
  }
  EXPECT_EQ(tool_error_result("UNKNOWN_TOOL", 1'000).size(), 44u);
}

TEST(ToolResults, FittingIsByBytesAndSortsEveryObject) {
  const core::JsonValue value = json(R"({"z":{"b":1,"a":[{"y":true,"x":null}]},"a":"é"})");
  const std::string text = R"({"a":"é","z":{"a":[{"x":null,"y":true}],"b":1}})";
  EXPECT_EQ(fit_tool_result(value, text.size()), text);
  EXPECT_FALSE(fit_tool_result(value, text.size() - 1));
  EXPECT_FALSE(fit_tool_result(value, 0));
  EXPECT_FALSE(fit_tool_result(json("{}"), 0));
  EXPECT_EQ(fit_tool_result(json("{}"), 2), "{}");
}

class ToolCallTest : public ExecutorFixture {};

TEST_F(ToolCallTest, RefusedCallsLeaveTheStateAsItWas) {
  const core::DocumentAgentToolState before = state_;
  std::string stale = replace_patch("d1-b0", "Alpha two");
  stale.replace(stale.find(":0,"), 3, ":5,");
  struct Case {
    std::string name;
    std::string arguments;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"delete_document", "{}", R"({"error":{"code":"UNKNOWN_TOOL"},"ok":false})"},
      {"read_blocks", R"({"blockIds":[]})",
       R"({"error":{"code":"TOOL_ARGUMENT_LIMIT_EXCEEDED"},"ok":false})"},
      {"read_blocks", R"({"blockIds":["d1-b0"],"extra":1})",
       R"({"error":{"code":"TOOL_ARGUMENTS_INVALID"},"ok":false})"},
      {"read_blocks", R"({"blockIds":["d1-b20"]})",
       R"({"error":{"code":"OBJECT_NOT_IN_SCOPE"},"ok":false})"},
      {"apply_draft_patch", stale, R"({"error":{"code":"STALE_DRAFT_REVISION"},"ok":false})"},
  };
  for (const Case& c : cases) {
    const ToolCallAnswer answer = run(c.name, c.arguments);
    EXPECT_EQ(answer.text, c.text) << c.name << " " << c.arguments;
    EXPECT_FALSE(answer.terminal) << c.name;
    EXPECT_EQ(state_, before) << c.name;
  }
  // A tool the run does not offer is unknown, even when it is one of the seventeen.
  offered_ = {"read_blocks"};
  EXPECT_EQ(outcome_of(run("inspect_document", "{}").text), "UNKNOWN_TOOL");
}

TEST_F(ToolCallTest, ASuccessTooLongForTheBudgetChangesNothing) {
  const std::string patch = replace_patch("d1-b0", "Alpha two");
  // The exact length of the success text fits; one byte less turns it into a failure.
  core::DocumentAgentToolState probe = state_;
  const std::string fitting = run("apply_draft_patch", patch, "call-probe").text;
  ASSERT_EQ(outcome_of(fitting), "ok") << fitting;
  const std::uint64_t exact = fitting.size();
  state_ = probe;

  const ToolCallAnswer tight = run("apply_draft_patch", patch, "call-1", nullptr, exact - 1);
  EXPECT_EQ(tight.text, R"({"error":{"code":"TOOL_RESULT_TOO_LARGE"},"ok":false})");
  EXPECT_EQ(state_, probe) << "the draft keeps its revision";
  EXPECT_EQ(state_.draft.revision, 0u);

  const ToolCallAnswer fits = run("apply_draft_patch", patch, "call-1", nullptr, exact);
  EXPECT_EQ(outcome_of(fits.text), "ok") << fits.text;
  EXPECT_EQ(fits.text.size(), exact);
  EXPECT_EQ(state_.draft.revision, 1u);

  // A terminal success that does not fit hands back no terminal action.
  const ToolCallAnswer finish =
      run("finish_without_changes", R"({"status":"insufficient_context","reason":"need data"})",
          "call-2", nullptr, 20);
  EXPECT_EQ(finish.text, R"({"ok":false})");
  EXPECT_FALSE(finish.terminal);
}

}  // namespace
}  // namespace orbel::desktop::agent::testing
