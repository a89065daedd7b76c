/*
 * Turns a failed model call into the command error that the front end receives: a stable code, a
 * Chinese message for the user, a short reason and, where a request is known, its ids. The
 * two-argument entry point looks up the client debug switch and passes it to the three-argument
 * one, which builds the kinds carrying data of their own and takes the others from a fixed table.
 * A separate entry point accepts a code, message and reason chosen by the caller. Apart from the
 * oversized rewrite, every path ends in one helper that attaches the diagnostic.
 */
#include "task_runtime/errors/model_failure_error_internal.hpp"

#include <string>
#include <utility>

#include "diagnostics/client_debug.hpp"
#include "diagnostics/diagnosed_error.hpp"

namespace orbel::desktop::task_runtime {

namespace {

using agent::GatewayAgentError;
using Kind = agent::GatewayAgentErrorKind;

constexpr std::string_view kComponent = "agent";
constexpr std::string_view kRemoteService = "control-plane";

// Holds views only, so the text behind them must outlive the row. The table rows point at string
// literals; a row built from a caller's arguments is valid only during that call.
struct Row {
  std::string_view code;
  std::string_view message;
  std::string_view reason;
};

// Shared by the table's fallback, the direct invalid generation case and the debug text. The
// message has no closing full stop because the debug text continues it with one.
constexpr Row kInvalidGeneration{"AGENT_GENERATION_FAILED", "Agent 返回的内容无效，请重新生成",
                                 "invalid_generation"};

// The row of a kind without data of its own; every kind that has none here (the plain ones, and
// a data-bearing kind met as a wrapped cause) is an invalid generation.
Row row_of(Kind kind) {
  switch (kind) {
    case Kind::LoginRequired:
      return {"ACCOUNT_LOGIN_REQUIRED", "登录已失效，请重新登录后再使用 Agent", "login_required"};
    case Kind::OrganizationRequired:
      return {"AGENT_ORGANIZATION_REQUIRED", "Agent 已切换为组织模式，请先选择可使用 Agent 的组织",
              "organization_required"};
    case Kind::AccessDenied:
      return {"AGENT_ACCESS_DENIED", "当前组织未开通 Agent，或你没有使用权限", "access_denied"};
    case Kind::RateLimited:
      return {"AGENT_RATE_LIMITED", "Agent 请求过于频繁，请稍后重试", "rate_limited"};
    case Kind::QuotaExceeded:
      return {"AGENT_QUOTA_EXCEEDED", "今日 Agent 免费调用次数已用完，可在账户菜单查看用量",
              "quota_exceeded"};
    case Kind::ByokNotConfigured:
      return {"BYOK_NOT_CONFIGURED", "今日免费额度已用完，请前往账户设置配置并验证 BYOK 后重试",
              "byok_not_configured"};
    case Kind::ByokCredentialUnavailable:
      return {"BYOK_CREDENTIAL_UNAVAILABLE", "BYOK 凭据当前不可用，请前往账户设置重新保存后重试",
              "byok_credential_unavailable"};
    case Kind::ByokRequestRejected:
      return {"BYOK_REQUEST_REJECTED",
              "BYOK 服务拒绝了请求，请前往账户设置检查 API Key、模型和端点",
              "byok_request_rejected"};
    case Kind::ByokRateLimited:
      return {"BYOK_RATE_LIMITED", "BYOK 服务请求过于频繁，请稍后重试", "byok_rate_limited"};
    case Kind::ByokUnavailable:
      return {"BYOK_UNAVAILABLE", "BYOK 服务暂时不可用，请稍后重试；不会改回平台路径重复计费",
              "byok_unavailable"};
    case Kind::ByokRequestCancelled:
      return {"BYOK_REQUEST_CANCELLED", "BYOK 请求已因退出、切换账户或配置变更而取消",
              "byok_request_cancelled"};
    // Code and reason are separate values and neither can be derived from the other: here the code
    // speaks of an incompatible model while the reason speaks of an invalid response.
    case Kind::ByokInvalidResponse:
      return {"BYOK_MODEL_INCOMPATIBLE", "BYOK 响应不符合 Agent 协议，请前往账户设置重新验证配置",
              "byok_invalid_response"};
    case Kind::ByokContextTooLarge:
      return {"BYOK_CONTEXT_TOO_LARGE",
              "当前内容超过 BYOK 模型兼容上限，请缩小范围或更换模型后重新验证",
              "byok_context_too_large"};
    case Kind::GatewayUnavailable:
      return {"AGENT_GATEWAY_UNAVAILABLE", "Agent 服务暂时不可用；本地编辑不受影响",
              "gateway_unavailable"};
    case Kind::RequestRejected:
      return {"AGENT_REQUEST_REJECTED", "Agent 请求未被服务端接受，请检查内容后重试",
              "request_rejected"};
    case Kind::OutputTruncated:
      return {"AGENT_OUTPUT_TRUNCATED", "Agent 回答达到当前长度上限，请缩小范围后重试",
              "output_truncated"};
    case Kind::ContextTooLarge:
      return {"AGENT_CONTEXT_TOO_LARGE",
              "当前文档与资料超过 Agent 的单次处理上限，请选择相关范围后重试",
              "context_limit_exceeded"};
    case Kind::CapabilityUnavailable:
      return {"AGENT_CAPABILITY_UNAVAILABLE",
              "Agent 能力信息已变化，请基于最新文档重新发起整篇改写", "capability_unavailable"};
    // Because of this label, a kind added to the enum without a case here is reported as
    // AGENT_GENERATION_FAILED instead of standing out as unhandled.
    default:
      return kInvalidGeneration;
  }
}

// Which request a debug message points support to.
std::string correlation_text(const std::optional<std::string>& client_request_id,
                             const std::optional<std::string>& server_log_id) {
  // The server's id wins when both are present, and the client's id is then left out of the text.
  // Each optional is tested before it is dereferenced.
  if (server_log_id) return "服务端日志编号：" + *server_log_id;
  if (client_request_id) return "服务端未返回日志编号；客户端请求编号：" + *client_request_id;
  return "服务端与客户端请求编号均不可用";
}

std::string invalid_generation_debug_message(const GatewayAgentError& failure) {
  std::string message = std::string(kInvalidGeneration.message) + "。调试详情：";
  message += agent::invalid_generation_reason_description(failure.reason);
  message += "；";
  message += correlation_text(failure.client_request_id, failure.server_request_id);
  // The local record number is shown only if the failure carries one; a failure without it reads
  // as a log that could not be written.
  if (failure.debug_record) {
    message += "；模型原始响应已记录到 ";
    message += diagnostics::kModelDebugFileName;
    message += "（本地记录编号：" + *failure.debug_record + "）";
  } else {
    message += "；模型原始响应日志未能写入";
  }
  return message;
}

// The text shown comes from `message`, not from `row.message`, so callers can extend it while code
// and reason stay those of the row. Without a context the diagnostic keeps its defaults and names
// no remote service.
commands::CommandError row_error(const Row& row, std::string message,
                                 const std::optional<GatewayRequestContext>& context) {
  commands::DiagnosticContext diagnostic;
  if (context) {
    diagnostic.remote_service = std::string(kRemoteService);
    diagnostic.client_request_id = context->client_request_id;
    diagnostic.remote_request_id = context->remote_request_id;
  }
  return commands::command_error_with_diagnostic(row.code, std::move(message), kComponent,
                                                 row.reason, std::move(diagnostic));
}

}  // namespace

commands::CommandError agent_error_with_diagnostic(
    std::string_view code, std::string_view message, std::string_view reason,
    const std::optional<GatewayRequestContext>& context) {
  return row_error(Row{code, message, reason}, std::string(message), context);
}

commands::CommandError agent_model_failure_error(
    const GatewayAgentError& failure, const std::optional<GatewayRequestContext>& context,
    bool client_debug) {
  switch (failure.kind) {
    // The text needs both numbers of the failure, so it is built here and not in the table: an
    // estimate of 12000 against a limit of 8000 names both. As a wrapped cause this kind would
    // lose them and become an invalid generation.
    case Kind::RewriteOutputTooLarge:
      // Reported without request context: no call was made for it.
      return commands::command_error_with_diagnostic(
          "DOCUMENT_REWRITE_OUTPUT_TOO_LARGE",
          "当前整篇改写预计需要约 " + std::to_string(failure.estimated_tokens) +
              " 个输出 Token，超过当前模型单次上限 " + std::to_string(failure.limit) +
              "；请缩短文档后重试",
          kComponent, "output_limit_exceeded");
    case Kind::InvalidGeneration: {
      // Debug mode changes only the message. Its ids come from the failure, while the diagnostic's
      // ids come from `context`.
      std::string message = client_debug ? invalid_generation_debug_message(failure)
                                         : std::string(kInvalidGeneration.message);
      return row_error(kInvalidGeneration, std::move(message), context);
    }
    case Kind::ModelCallFailed: {
      // The cause is reported against the ids of the call that failed.
      std::optional<GatewayRequestContext> call;
      // One id is enough to build the context. With neither, the error goes out without request
      // data, even if the caller passed a `context`, which this case does not use.
      if (failure.client_request_id || failure.server_request_id) {
        call = GatewayRequestContext{failure.client_request_id, failure.server_request_id};
      }
      // The wrapper itself is never shown: a failed call caused by RateLimited gives
      // AGENT_RATE_LIMITED with the reason "rate_limited". Only one level is unwrapped.
      const Row row = row_of(failure.cause);
      std::string message(row.message);
      if (client_debug) {
        message += "；调试关联：";
        message += correlation_text(failure.client_request_id, failure.server_request_id);
      }
      return row_error(row, std::move(message), call);
    }
    default: {
      const Row row = row_of(failure.kind);
      return row_error(row, std::string(row.message), context);
    }
  }
}

commands::CommandError agent_model_failure_error(
    const GatewayAgentError& failure, const std::optional<GatewayRequestContext>& context) {
  const diagnostics::ClientDebugState* debug = diagnostics::client_debug_state();
  // No debug state counts as debug off; the null test must come before the call.
  return agent_model_failure_error(failure, context, debug != nullptr && debug->enabled());
}

}  // namespace orbel::desktop::task_runtime
