// The command error's constructors and its wire form.

#include "command/command_error.hpp"

#include <gtest/gtest.h>

#include "diagnostics/diagnosed_error.hpp"
#include "shared/commands_test_support.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/json/json_reader.hpp"

namespace orbel::desktop::commands {
namespace {

using testing::recorded_diagnostics;

// The keys of the JSON object `json` in text order.
std::vector<std::string> keys_in_order(const std::string& json) {
  // Walks the text token by token, because a parsed object need not keep the order in which the
  // keys were written.
  core::JsonReader reader(json);
  std::vector<std::string> keys;
  EXPECT_EQ(reader.peek_after_whitespace(), '{');
  reader.eat();
  bool first = true;
  while (true) {
    auto more = reader.next_key(first);
    // A read error and the end of the object both leave the loop. Broken JSON thus yields the keys
    // found so far, and the caller's comparison with the full list fails.
    if (!more || !*more) break;
    reader.eat();  // the key's opening quote
    auto key = reader.parse_string();
    if (!key) break;
    keys.emplace_back(*key);
    // Passes over the whole value, nested ones included, so only the keys of the outermost object
    // are collected.
    if (!reader.parse_colon() || !reader.skip_value()) break;
  }
  return keys;
}

// An absent diagnostic leaves its key out altogether; it is not written as null.
TEST(CommandErrorJson, WithoutADiagnosticOnlyCodeAndMessage) {
  const auto error = command_error("REVISION_CONFLICT", "文档已发生变化，请刷新后重试。");
  const std::string json = command_error_json(error);
  EXPECT_EQ(json, R"({"code":"REVISION_CONFLICT","message":"文档已发生变化，请刷新后重试。"})");
  EXPECT_EQ(keys_in_order(json), (std::vector<std::string>{"code", "message"}));
}

TEST(CommandErrorJson, MessagesAreEscapedAsJsonStrings) {
  const auto error = command_error("X", "a\"b\\c\nd\x01");
  EXPECT_EQ(command_error_json(error), R"({"code":"X","message":"a\"b\\c\nd\u0001"})");
}

// Follows one error through its three places: the recorded event, the error object and the JSON,
// which all have to carry the same id.
TEST(CommandErrorWithDiagnostic, RecordsOneEventAndEndsTheMessageWithItsId) {
  CommandError error;
  DiagnosticContext context;
  context.user_facing_code = "SOMETHING_ELSE";  // replaced by the error's own code
  context.remote_service = "sync";
  context.http_status = 503;
  const auto events = recorded_diagnostics([&] {
    error = command_error_with_diagnostic("SYNC_REQUEST_REJECTED", "云端同步请求被拒绝。",
                                          "workspace_sync", "sync_remote_rejected", context);
  });
  // Stops the test before the first event is looked at, which would not exist if nothing had been
  // recorded.
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  ASSERT_TRUE(error.diagnostic_id.has_value());
  EXPECT_EQ(*error.diagnostic_id, event.diagnostic_id);
  EXPECT_TRUE(core::parse_uuid(*error.diagnostic_id).has_value());
  EXPECT_EQ(error.code, "SYNC_REQUEST_REJECTED");
  // The id is part of the message as well as a member of its own, so a user who sees only the text
  // can still quote it.
  EXPECT_EQ(error.message, "云端同步请求被拒绝。（诊断编号：" + *error.diagnostic_id + "）");
  EXPECT_EQ(event.category, "workspace_sync");
  EXPECT_EQ(event.event_code, "sync_remote_rejected");
  // The test passes neither source nor severity; both are filled in when the error is made. The
  // service and the status below are taken over from the context.
  EXPECT_EQ(event.source, diagnostics::DiagnosticSource::NativeCommand);
  EXPECT_EQ(event.severity, diagnostics::DiagnosticSeverity::Error);
  EXPECT_EQ(event.user_facing_code, "SYNC_REQUEST_REJECTED");
  EXPECT_EQ(event.remote_service, "sync");
  EXPECT_EQ(event.http_status, 503);

  const std::string json = command_error_json(error);
  EXPECT_EQ(keys_in_order(json), (std::vector<std::string>{"code", "message", "diagnosticId"}));
  // The message is spliced in without escaping. That works only because it holds no quote,
  // backslash or control character; a text with one of these would need its escaped form here.
  EXPECT_EQ(json, R"({"code":"SYNC_REQUEST_REJECTED","message":")" + error.message +
                      R"(","diagnosticId":")" + *error.diagnostic_id + R"("})");
}

TEST(CommandErrorWithDiagnostic, AnEmptyBaseMessageIsTheSuffixAlone) {
  CommandError error;
  (void)recorded_diagnostics([&] {
    // No blank or other separator is put between message and suffix, so an empty message leaves
    // the bracketed id alone. This variant is called without a context.
    error = command_error_with_diagnostic_text("LOCAL_STORAGE_ERROR", "", "storage",
                                               "sqlite_failure");
  });
  ASSERT_TRUE(error.diagnostic_id.has_value());
  EXPECT_EQ(error.message, "（诊断编号：" + *error.diagnostic_id + "）");
}

TEST(CommandErrorWithDiagnostic, EveryErrorGetsItsOwnEvent) {
  CommandError first;
  CommandError second;
  const auto events = recorded_diagnostics([&] {
    // Both calls take the same arguments, and equal errors are still not merged: each has its own
    // event and id, so a quoted id leads to a single occurrence.
    first = command_error_with_diagnostic("CODE_A", "a", "runtime", "state_lock_poisoned");
    second = command_error_with_diagnostic("CODE_A", "a", "runtime", "state_lock_poisoned");
  });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(first.diagnostic_id, second.diagnostic_id);
  EXPECT_EQ(first.code, second.code);
}

}  // namespace
}  // namespace orbel::desktop::commands
