/*
 * Turns a `SyncError` into the three forms in which it is told: a command's code, message and
 * reason, a background reason, and an English text for logs. The factories fill in the fields that
 * belong to a kind, and the mappings switch on that kind, looking at `remote_code` only for a
 * rejection. The command mapping and the background mapping are kept apart and differ on purpose
 * for some errors, so a change to one reason has to be weighed in both. Account failures go round
 * the command table and are answered by the account layer.
 */
#include "workspace_sync/sync_error.hpp"

#include <utility>

#include "diagnostics/diagnosed_error.hpp"
#include "diagnostics/recording.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

constexpr std::string_view kComponent = "workspace_sync";

// Compared over the whole text, byte for byte: a trailing blank or lower case is another code.
constexpr std::string_view kMurloSyncDisabled = "MURLO_SYNC_DISABLED";
constexpr std::string_view kPublicShareUpgradeRequired = "PUBLIC_SHARE_UPGRADE_REQUIRED";

// Views only: `command_answer` fills them from string literals, so an answer does not depend on
// the lifetime of the error it was made from.
struct Answer {
  std::string_view code;
  std::string_view message;
  std::string_view reason;
};

// Chooses the command's answer by kind; only a rejection is split further, by the service's code.
// The reasons are not always those of `sync_error_reason`: a failed decryption gives
// "sync_integrity_failed" here but "sync_decryption_failed" in the background.
Answer command_answer(const SyncError& error) {
  using Kind = SyncError::Kind;
  switch (error.kind) {
    case Kind::Configuration:
      return {"SYNC_NOT_CONFIGURED", "个人云同步配置无效，请联系管理员。",
              "sync_configuration_invalid"};
    case Kind::RemoteRejected:
      // The service's code is only compared. The answer is built from literals, so a code that is
      // not known here falls to the general rejection below and its text goes no further.
      if (error.remote_code == kMurloSyncDisabled) {
        return {"MURLO_SYNC_DISABLED", "Kez·Murlo同步已暂停。", "murlo_sync_disabled"};
      }
      if (error.remote_code == kPublicShareUpgradeRequired) {
        return {"PUBLIC_SHARE_UPGRADE_REQUIRED",
                "公开共享需要更新版本的 Kez Orbel，请升级后重试。",
                "public_share_upgrade_required"};
      }
      return {"SYNC_REQUEST_REJECTED", "云端同步请求被拒绝，请稍后重试或联系管理员。",
              "sync_remote_rejected"};
    case Kind::Protocol:
      return {"SYNC_PROTOCOL_ERROR", "云端同步返回了无法识别的数据。", "sync_protocol_invalid"};
    case Kind::UpgradeRequired:
      return {"SYNC_UPGRADE_REQUIRED",
              "云端数据由更新版本创建。请升级 Kez Orbel；本地内容已保留。",
              "sync_upgrade_required"};
    case Kind::Integrity:
    case Kind::Decryption:
      // A failed decryption is told to the user exactly as a failed integrity check.
      return {"SYNC_INTEGRITY_ERROR", "云端文稿完整性校验失败，未应用可疑数据。",
              "sync_integrity_failed"};
    case Kind::Encryption:
      return {"SYNC_ENCRYPTION_ERROR", "本地文稿加密未完成，未上传任何明文。",
              "sync_encryption_failed"};
    case Kind::Conflict:
      return {"SYNC_CONFLICT", "检测到无法自动合并的云端修改。", "sync_conflict"};
    case Kind::ProfileChanged:
      return {"ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。", "sync_profile_changed"};
    case Kind::LocalStateUnavailable:
      return {"LOCAL_STATE_UNAVAILABLE", "本地同步运行状态暂时不可用。",
              "sync_local_state_unavailable"};
    case Kind::Storage:
      return {"SYNC_LOCAL_STORAGE_ERROR", "本地同步状态暂时不可用。", "sync_storage_failed"};
    case Kind::AccountUnavailable:
      break;  // answered by the account layer, never here
  }
  // Reached by the account kind, which `map_sync_error` takes out beforehand, or by a value
  // outside the enum; both get the protocol answer.
  return {"SYNC_PROTOCOL_ERROR", "云端同步返回了无法识别的数据。", "sync_protocol_invalid"};
}

std::string_view kind_name(SyncError::Kind kind) {
  using Kind = SyncError::Kind;
  // There is no default label, so a compiler that checks enum switches can point out a kind that
  // was added without a name.
  switch (kind) {
    case Kind::Configuration: return "Configuration";
    case Kind::AccountUnavailable: return "AccountUnavailable";
    case Kind::RemoteRejected: return "RemoteRejected";
    case Kind::Protocol: return "Protocol";
    case Kind::UpgradeRequired: return "UpgradeRequired";
    case Kind::Integrity: return "Integrity";
    case Kind::Decryption: return "Decryption";
    case Kind::Encryption: return "Encryption";
    case Kind::Conflict: return "Conflict";
    case Kind::ProfileChanged: return "ProfileChanged";
    case Kind::LocalStateUnavailable: return "LocalStateUnavailable";
    case Kind::Storage: return "Storage";
  }
  return "Unknown";
}

}  // namespace

SyncError SyncError::account_unavailable(account::AccountErrorKind kind) {
  SyncError error{Kind::AccountUnavailable};
  error.account_kind = kind;
  return error;
}

// The code is kept as the service sent it, since the mappings compare it byte for byte.
SyncError SyncError::remote_rejected(std::string code, std::uint16_t http_status) {
  SyncError error{Kind::RemoteRejected};
  error.remote_code = std::move(code);
  error.http_status = http_status;
  return error;
}

SyncError SyncError::upgrade_required(std::uint32_t version) {
  SyncError error{Kind::UpgradeRequired};
  error.version = version;
  return error;
}

SyncError SyncError::conflict(std::string change_id) {
  SyncError error{Kind::Conflict};
  error.change_id = std::move(change_id);
  return error;
}

// Sets the kind together with the payload, so that a converted storage failure never carries the
// default kind, Protocol.
SyncError::SyncError(storage::StorageError error) : kind(Kind::Storage), storage(std::move(error)) {}

// Starts with the kind's name and adds a payload for the kinds that have one. A rejection with
// code "X" and status 409 reads `RemoteRejected { code: "X", status: 409 }`, while an integrity
// failure is just `Integrity`. The code and change id are put between the quotes without escaping.
std::string SyncError::to_string() const {
  std::string text(kind_name(kind));
  switch (kind) {
    case Kind::AccountUnavailable:
      text += " { ";
      text += account::account_error_kind_name(account_kind);
      text += " }";
      break;
    case Kind::RemoteRejected:
      text += " { code: \"" + remote_code + "\", status: " + std::to_string(http_status) + " }";
      break;
    case Kind::UpgradeRequired:
      text += " { version: " + std::to_string(version) + " }";
      break;
    case Kind::Conflict:
      text += " { change_id: \"" + change_id + "\" }";
      break;
    case Kind::Storage:
      text += " { " + storage.debug_string() + " }";
      break;
    default:
      break;
  }
  return text;
}

std::string_view sync_error_reason(const SyncError& error) noexcept {
  using Kind = SyncError::Kind;
  // Returns literals and allocates nothing, in keeping with `noexcept`. "MURLO_SYNC_DISABLED"
  // gives "sync_remote_rejected" here, although the command's answer has a reason of its own for
  // it.
  switch (error.kind) {
    case Kind::Configuration: return "sync_configuration_invalid";
    case Kind::AccountUnavailable: return "sync_account_unavailable";
    case Kind::RemoteRejected:
      // Only this code has a reason of its own in the background; a paused Murlo sync does not.
      return error.remote_code == kPublicShareUpgradeRequired ? "public_share_upgrade_required"
                                                              : "sync_remote_rejected";
    case Kind::Protocol: return "sync_protocol_invalid";
    case Kind::UpgradeRequired: return "sync_upgrade_required";
    case Kind::Integrity: return "sync_integrity_failed";
    case Kind::Decryption: return "sync_decryption_failed";
    case Kind::Encryption: return "sync_encryption_failed";
    case Kind::Conflict: return "sync_conflict";
    case Kind::ProfileChanged: return "sync_profile_changed";
    case Kind::LocalStateUnavailable: return "sync_local_state_unavailable";
    case Kind::Storage: return "sync_storage_failed";
  }
  return "sync_protocol_invalid";
}

void record_sync_error(const SyncError& error) {
  (void)diagnostics::record_background_diagnostic(kComponent, sync_error_reason(error));
}

commands::CommandError map_sync_error(SyncError error) {
  // Must come before `command_answer`, which has no account answer and would report a protocol
  // error instead.
  if (error.kind == SyncError::Kind::AccountUnavailable) {
    return account::account_command_error(error.account_kind);
  }
  const Answer answer = command_answer(error);
  // Neither the status, the service's code, the conflict's change id nor a wrapped storage
  // failure reaches the message or the event.
  return commands::command_error_with_diagnostic_text(answer.code, answer.message, kComponent,
                                                      answer.reason);
}

}  // namespace orbel::desktop::workspace_sync
