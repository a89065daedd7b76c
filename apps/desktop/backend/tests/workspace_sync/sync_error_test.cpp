// How a sync failure leaves the subsystem: the background reason and the command's answer.

#include "workspace_sync/sync_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/commands_test_support.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using desktop::testing::recorded_diagnostics;

// One failure and the two ways it is reported. background_reason is what sync_error_reason gives;
// code, message and command_reason belong to the answer and event of map_sync_error. The two
// reasons differ for the paused Murlo sync and for decryption, so they are separate columns. The
// views point at string literals and stay valid when rows are copied.
struct Row {
  SyncError error;
  std::string_view background_reason;
  std::string_view code;
  std::string_view message;
  std::string_view command_reason;
};

// Messages are listed without the diagnostic number, which the test appends because it is known
// only after the mapping has run.
std::vector<Row> rows() {
  return {
      {SyncError::configuration(), "sync_configuration_invalid", "SYNC_NOT_CONFIGURED",
       "个人云同步配置无效，请联系管理员。", "sync_configuration_invalid"},
      // A paused Murlo sync has its own answer but no reason of its own in the background.
      {SyncError::remote_rejected("MURLO_SYNC_DISABLED", 409), "sync_remote_rejected",
       "MURLO_SYNC_DISABLED", "Kez·Murlo同步已暂停。", "murlo_sync_disabled"},
      {SyncError::remote_rejected("PUBLIC_SHARE_UPGRADE_REQUIRED", 426),
       "public_share_upgrade_required", "PUBLIC_SHARE_UPGRADE_REQUIRED",
       "公开共享需要更新版本的 Kez Orbel，请升级后重试。", "public_share_upgrade_required"},
      // Compared over the whole text: a trailing blank or lower case is another code.
      {SyncError::remote_rejected("PUBLIC_SHARE_UPGRADE_REQUIRED ", 426), "sync_remote_rejected",
       "SYNC_REQUEST_REJECTED", "云端同步请求被拒绝，请稍后重试或联系管理员。",
       "sync_remote_rejected"},
      {SyncError::remote_rejected("public_share_upgrade_required", 426), "sync_remote_rejected",
       "SYNC_REQUEST_REJECTED", "云端同步请求被拒绝，请稍后重试或联系管理员。",
       "sync_remote_rejected"},
      {SyncError::remote_rejected("REMOTE_REJECTED", 500), "sync_remote_rejected",
       "SYNC_REQUEST_REJECTED", "云端同步请求被拒绝，请稍后重试或联系管理员。",
       "sync_remote_rejected"},
      {SyncError::protocol(), "sync_protocol_invalid", "SYNC_PROTOCOL_ERROR",
       "云端同步返回了无法识别的数据。", "sync_protocol_invalid"},
      {SyncError::upgrade_required(4), "sync_upgrade_required", "SYNC_UPGRADE_REQUIRED",
       "云端数据由更新版本创建。请升级 Kez Orbel；本地内容已保留。", "sync_upgrade_required"},
      {SyncError::integrity(), "sync_integrity_failed", "SYNC_INTEGRITY_ERROR",
       "云端文稿完整性校验失败，未应用可疑数据。", "sync_integrity_failed"},
      // Told to the user as an integrity failure, recorded in the background as what it is.
      {SyncError::decryption(), "sync_decryption_failed", "SYNC_INTEGRITY_ERROR",
       "云端文稿完整性校验失败，未应用可疑数据。", "sync_integrity_failed"},
      {SyncError::encryption(), "sync_encryption_failed", "SYNC_ENCRYPTION_ERROR",
       "本地文稿加密未完成，未上传任何明文。", "sync_encryption_failed"},
      {SyncError::conflict("change-7"), "sync_conflict", "SYNC_CONFLICT",
       "检测到无法自动合并的云端修改。", "sync_conflict"},
      {SyncError::profile_changed(), "sync_profile_changed", "ACCOUNT_SESSION_CHANGED",
       "账号工作区已发生变化，请重试。", "sync_profile_changed"},
      {SyncError::local_state_unavailable(), "sync_local_state_unavailable",
       "LOCAL_STATE_UNAVAILABLE", "本地同步运行状态暂时不可用。", "sync_local_state_unavailable"},
      // Never the plain storage answer, and the wrapped failure is not mapped on its own.
      {SyncError(storage::StorageError::invalid_data("secret detail")), "sync_storage_failed",
       "SYNC_LOCAL_STORAGE_ERROR", "本地同步状态暂时不可用。", "sync_storage_failed"},
  };
}

// Runs each row through both paths. For decryption, sync_error_reason gives
// "sync_decryption_failed", while the command answers SYNC_INTEGRITY_ERROR and records
// "sync_integrity_failed".
TEST(SyncError, ReasonsAndCommandAnswers) {
  for (const Row& row : rows()) {
    // Names the failing row in the output, since all rows share the same expectations below.
    SCOPED_TRACE(row.error.to_string());
    EXPECT_EQ(sync_error_reason(row.error), row.background_reason);

    commands::CommandError answer;
    // The mapping both returns the answer and records an event, so it runs inside the recorder and
    // the answer is carried out by reference.
    const auto events = recorded_diagnostics([&] { answer = map_sync_error(row.error); });
    // Fatal, because the next line indexes the first event; it also pins that one failure records
    // exactly one event.
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events[0];
    // Must hold before the id is dereferenced below. The same id appears in the event and in the
    // message shown to the user, which is how a reported number leads back to its record.
    ASSERT_TRUE(answer.diagnostic_id.has_value());
    EXPECT_EQ(event.diagnostic_id, *answer.diagnostic_id);
    EXPECT_EQ(answer.code, row.code);
    EXPECT_EQ(answer.message,
              std::string(row.message) + "（诊断编号：" + *answer.diagnostic_id + "）");
    EXPECT_EQ(event.category, "workspace_sync");
    // Compared with command_reason, not background_reason: the event recorded for a command
    // follows the answer the user got.
    EXPECT_EQ(event.event_code, row.command_reason);
    EXPECT_EQ(event.source, diagnostics::DiagnosticSource::NativeCommand);
    EXPECT_EQ(event.severity, diagnostics::DiagnosticSeverity::Error);
    EXPECT_EQ(event.user_facing_code, row.code);
    // No status, service code, change id or storage detail travels with the event.
    EXPECT_FALSE(event.http_status.has_value());
    // These texts come from the storage and conflict rows; checking them on every row keeps the
    // loop uniform.
    EXPECT_EQ(answer.message.find("secret detail"), std::string::npos);
    EXPECT_EQ(answer.message.find("change-7"), std::string::npos);
  }
}

// Account failures take a separate route through map_sync_error: they keep a sync reason for the
// background, but the answer is the account's and no diagnostic is written.
TEST(SyncError, AnAccountFailureIsAnsweredAsTheAccountsOwnAndRecordsNothing) {
  const auto error = SyncError::account_unavailable(account::AccountErrorKind::LoginRequired);
  EXPECT_EQ(sync_error_reason(error), "sync_account_unavailable");
  commands::CommandError answer;
  const auto events = recorded_diagnostics([&] { answer = map_sync_error(error); });
  EXPECT_TRUE(events.empty());
  // The expected answer is computed by the account code instead of spelled out, so a change to the
  // account's wording does not break this test.
  const auto expected = account::account_command_error(account::AccountErrorKind::LoginRequired);
  EXPECT_EQ(answer.code, expected.code);
  EXPECT_EQ(answer.message, expected.message);
  // With no event recorded there is no number to quote, so the answer must not carry one.
  EXPECT_FALSE(answer.diagnostic_id.has_value());
}

// Decryption is used because its background and command reasons differ: a record that went through
// the command mapping would show "sync_integrity_failed" here.
TEST(SyncError, TheBackgroundRecordCarriesTheReasonUnderTheSyncComponent) {
  const auto events =
      recorded_diagnostics([] { record_sync_error(SyncError::decryption()); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].category, "workspace_sync");
  EXPECT_EQ(events[0].event_code, "sync_decryption_failed");
  // The source separates this record from the one map_sync_error makes, which is marked
  // NativeCommand under the same category.
  EXPECT_EQ(events[0].source, diagnostics::DiagnosticSource::NativeBackground);
  EXPECT_EQ(events[0].severity, diagnostics::DiagnosticSeverity::Error);
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
