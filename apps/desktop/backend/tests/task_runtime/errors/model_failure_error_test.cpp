// How a failed model call of a task becomes the error the task stores: the code, the message,
// the diagnostic's reason and request context, and the debug detail of client debug mode.

#include "task_runtime/errors/model_failure_error_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/commands_test_support.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using agent::GatewayAgentError;
using agent::InvalidGenerationReason;
using Kind = agent::GatewayAgentErrorKind;
using commands::CommandError;
using testing::recorded_diagnostics;

// Runs model failures through agent_model_failure_error while diagnostics are being captured, then
// compares the returned error with the event recorded beside it. The tests build a
// GatewayAgentError, pass it to map and read the pair it returns. base_message cuts off the
// diagnostic suffix, so the tables can hold plain text although the id is only known at run time.
// The cases go from single kinds through request ids and wrapped causes to debug detail, and the
// last test calls agent_error_with_diagnostic directly.
struct Mapped {
  CommandError error;
  diagnostics::DiagnosticEvent event;
};

Mapped map(const GatewayAgentError& failure,
           const std::optional<GatewayRequestContext>& context = std::nullopt, bool debug = false) {
  Mapped out;
  // The lambda stores the error through its reference to out, while the recorder returns the
  // events, so both halves of the pair come from the same call.
  const auto events =
      recorded_diagnostics([&] { out.error = agent_model_failure_error(failure, context, debug); });
  // A non-fatal check is needed here because gtest's ASSERT macros only work in functions
  // returning void. The run therefore goes on after a failure, and the next line must guard the
  // index against an empty list.
  EXPECT_EQ(events.size(), 1u) << "one diagnostic per mapping";
  if (!events.empty()) out.event = events[0];
  return out;
}

// The message before the diagnostic suffix, checking that the suffix holds the recorded id.
std::string base_message(const Mapped& m) {
  EXPECT_TRUE(m.error.diagnostic_id.has_value());
  // With no id there is no suffix to build, and reading the empty optional would be undefined. The
  // expectation above has already failed the test, so the whole message is returned for the caller
  // to compare.
  if (!m.error.diagnostic_id) return m.error.message;
  EXPECT_EQ(*m.error.diagnostic_id, m.event.diagnostic_id);
  const std::string suffix = "（诊断编号：" + *m.error.diagnostic_id + "）";
  EXPECT_TRUE(m.error.message.ends_with(suffix)) << m.error.message;
  // Both sizes are byte counts, so the full-width punctuation of the suffix is cut off whole. If
  // the message were shorter than the suffix, the unsigned difference would wrap and substr would
  // return the full message.
  return m.error.message.substr(0, m.error.message.size() - suffix.size());
}

// The wrapper's own kind stays ModelCallFailed and the real reason sits in cause. An empty
// optional stands for a request id that was not obtained.
GatewayAgentError wrapped(Kind cause, std::optional<std::string> client,
                          std::optional<std::string> server) {
  GatewayAgentError e = GatewayAgentError::of(Kind::ModelCallFailed);
  e.cause = cause;
  e.client_request_id = std::move(client);
  e.server_request_id = std::move(server);
  return e;
}

// Unlike wrapped, this also takes the id of the local debug record, which shows up in the message
// only in debug mode.
GatewayAgentError invalid(InvalidGenerationReason reason, std::optional<std::string> client,
                          std::optional<std::string> server, std::optional<std::string> record) {
  GatewayAgentError e = GatewayAgentError::invalid(reason);
  e.client_request_id = std::move(client);
  e.server_request_id = std::move(server);
  e.debug_record = std::move(record);
  return e;
}

TEST(AgentModelFailureError, EachKindHasItsCodeMessageAndReason) {
  struct Row {
    GatewayAgentError failure;
    // A view is enough because the codes are string literals, which live as long as the program.
    std::string_view code;
    std::string message;
    std::string reason;
  };
  const auto of = GatewayAgentError::of;
  // Shared by four different failures. Neither the "bad table" detail nor the ids of the last row
  // may show through it while debug mode is off.
  const std::string invalid_message = "Agent 返回的内容无效，请重新生成";
  // The rewrite row also fixes the order of its two numbers: from (12000, 8192) the message gives
  // 12000 as the estimated need and 8192 as the model's limit.
  const std::vector<Row> rows = {
      {of(Kind::LoginRequired), "ACCOUNT_LOGIN_REQUIRED", "登录已失效，请重新登录后再使用 Agent",
       "login_required"},
      {of(Kind::OrganizationRequired), "AGENT_ORGANIZATION_REQUIRED",
       "Agent 已切换为组织模式，请先选择可使用 Agent 的组织", "organization_required"},
      {of(Kind::AccessDenied), "AGENT_ACCESS_DENIED", "当前组织未开通 Agent，或你没有使用权限",
       "access_denied"},
      {of(Kind::RateLimited), "AGENT_RATE_LIMITED", "Agent 请求过于频繁，请稍后重试",
       "rate_limited"},
      {of(Kind::QuotaExceeded), "AGENT_QUOTA_EXCEEDED",
       "今日 Agent 免费调用次数已用完，可在账户菜单查看用量", "quota_exceeded"},
      {of(Kind::ByokNotConfigured), "BYOK_NOT_CONFIGURED",
       "今日免费额度已用完，请前往账户设置配置并验证 BYOK 后重试", "byok_not_configured"},
      {of(Kind::ByokCredentialUnavailable), "BYOK_CREDENTIAL_UNAVAILABLE",
       "BYOK 凭据当前不可用，请前往账户设置重新保存后重试", "byok_credential_unavailable"},
      {of(Kind::ByokRequestRejected), "BYOK_REQUEST_REJECTED",
       "BYOK 服务拒绝了请求，请前往账户设置检查 API Key、模型和端点", "byok_request_rejected"},
      {of(Kind::ByokRateLimited), "BYOK_RATE_LIMITED", "BYOK 服务请求过于频繁，请稍后重试",
       "byok_rate_limited"},
      {of(Kind::ByokUnavailable), "BYOK_UNAVAILABLE",
       "BYOK 服务暂时不可用，请稍后重试；不会改回平台路径重复计费", "byok_unavailable"},
      {of(Kind::ByokRequestCancelled), "BYOK_REQUEST_CANCELLED",
       "BYOK 请求已因退出、切换账户或配置变更而取消", "byok_request_cancelled"},
      {of(Kind::ByokInvalidResponse), "BYOK_MODEL_INCOMPATIBLE",
       "BYOK 响应不符合 Agent 协议，请前往账户设置重新验证配置", "byok_invalid_response"},
      {of(Kind::ByokContextTooLarge), "BYOK_CONTEXT_TOO_LARGE",
       "当前内容超过 BYOK 模型兼容上限，请缩小范围或更换模型后重新验证", "byok_context_too_large"},
      {of(Kind::GatewayUnavailable), "AGENT_GATEWAY_UNAVAILABLE",
       "Agent 服务暂时不可用；本地编辑不受影响", "gateway_unavailable"},
      {of(Kind::RequestRejected), "AGENT_REQUEST_REJECTED",
       "Agent 请求未被服务端接受，请检查内容后重试", "request_rejected"},
      {of(Kind::OutputTruncated), "AGENT_OUTPUT_TRUNCATED",
       "Agent 回答达到当前长度上限，请缩小范围后重试", "output_truncated"},
      {of(Kind::ContextTooLarge), "AGENT_CONTEXT_TOO_LARGE",
       "当前文档与资料超过 Agent 的单次处理上限，请选择相关范围后重试", "context_limit_exceeded"},
      {of(Kind::CapabilityUnavailable), "AGENT_CAPABILITY_UNAVAILABLE",
       "Agent 能力信息已变化，请基于最新文档重新发起整篇改写", "capability_unavailable"},
      {GatewayAgentError::rewrite_output_too_large(12000, 8192),
       "DOCUMENT_REWRITE_OUTPUT_TOO_LARGE",
       "当前整篇改写预计需要约 12000 个输出 Token，超过当前模型单次上限 8192；请缩短文档后重试",
       "output_limit_exceeded"},
      // The kinds without detail, and an invalid generation while debug mode is off.
      {of(Kind::EmptyInstruction), "AGENT_GENERATION_FAILED", invalid_message,
       "invalid_generation"},
      {of(Kind::RequestInvalid), "AGENT_GENERATION_FAILED", invalid_message, "invalid_generation"},
      {GatewayAgentError::conversion_failed("bad table"), "AGENT_GENERATION_FAILED",
       invalid_message, "invalid_generation"},
      {invalid(InvalidGenerationReason::SelectionMismatch, "req-1", "log-1", "rec-1"),
       "AGENT_GENERATION_FAILED", invalid_message, "invalid_generation"},
  };
  for (const Row& row : rows) {
    // Names the kind on failure, since the code alone cannot tell apart the rows that share
    // AGENT_GENERATION_FAILED.
    SCOPED_TRACE(std::string(agent::gateway_agent_error_kind_name(row.failure.kind)));
    const Mapped m = map(row.failure);
    EXPECT_EQ(m.error.code, row.code);
    EXPECT_EQ(base_message(m), row.message);
    EXPECT_EQ(m.event.category, "agent");
    // The event keeps both names of the failure: the lower-case reason here, and below it the code
    // that the user's error carries.
    EXPECT_EQ(m.event.event_code, row.reason);
    EXPECT_EQ(m.event.user_facing_code, std::string(row.code));
    // The last row holds req-1 and log-1 itself and still names no remote service.
    EXPECT_FALSE(m.event.remote_service) << "no request context was given";
  }
}

TEST(AgentModelFailureError, TheRequestContextNamesTheControlPlaneExceptForTheOutputEstimate) {
  // The first id is the client's and the second the server's: req-7 comes back as
  // client_request_id and log-7 as remote_request_id.
  const GatewayRequestContext context{"req-7", "log-7"};
  const Mapped gateway = map(GatewayAgentError::of(Kind::GatewayUnavailable), context);
  EXPECT_EQ(gateway.event.remote_service, "control-plane");
  EXPECT_EQ(gateway.event.client_request_id, "req-7");
  EXPECT_EQ(gateway.event.remote_request_id, "log-7");

  // A client id alone is enough to name the control plane. The missing server id stays empty and
  // is not filled from the client's.
  const Mapped client_only =
      map(GatewayAgentError::of(Kind::OutputTruncated), GatewayRequestContext{"req-8", {}});
  EXPECT_EQ(client_only.event.remote_service, "control-plane");
  EXPECT_EQ(client_only.event.client_request_id, "req-8");
  EXPECT_FALSE(client_only.event.remote_request_id);

  // The estimate is refused before any call: nothing remote to name.
  const Mapped estimate = map(GatewayAgentError::rewrite_output_too_large(1, 0), context);
  // The context is the same one that named the service for the first mapping, so its absence here
  // comes from the kind of failure and not from missing ids.
  EXPECT_FALSE(estimate.event.remote_service);
  EXPECT_FALSE(estimate.event.client_request_id);
}

TEST(AgentModelFailureError, AWrappedFailureIsItsCauseReportedWithTheWrappersIds) {
  // Two sets of ids compete here, and the wrapper's req-2 and log-2 must win over the context's
  // other-req and other-log.
  const Mapped m = map(wrapped(Kind::RateLimited, "req-2", "log-2"),
                       GatewayRequestContext{"other-req", "other-log"});
  EXPECT_EQ(m.error.code, "AGENT_RATE_LIMITED");
  EXPECT_EQ(base_message(m), "Agent 请求过于频繁，请稍后重试");
  EXPECT_EQ(m.event.event_code, "rate_limited");
  EXPECT_EQ(m.event.remote_service, "control-plane");
  EXPECT_EQ(m.event.client_request_id, "req-2");
  EXPECT_EQ(m.event.remote_request_id, "log-2");

  // organization_required keeps its own code through the wrapper: the fast edit tells it apart.
  EXPECT_EQ(map(wrapped(Kind::OrganizationRequired, "req-3", {})).error.code,
            "AGENT_ORGANIZATION_REQUIRED");
  // A cause without a row of its own is an invalid generation.
  const Mapped unmapped = map(wrapped(Kind::RequestInvalid, "req-4", {}));
  EXPECT_EQ(unmapped.error.code, "AGENT_GENERATION_FAILED");
  EXPECT_EQ(unmapped.event.event_code, "invalid_generation");
}

TEST(AgentModelFailureError, DebugModeAddsTheDetailAndTheCorrelationOnlyWhenOn) {
  struct Case {
    GatewayAgentError failure;
    std::string debug_message;
  };
  // The correlation text has three forms. With a server id only that id is shown, so req-1 is
  // missing from the first message; with a client id alone the text says the server gave none and
  // shows the client's; with neither, one phrase covers both. Invalid generations also explain the
  // reason and say whether the raw response was logged, while wrapped failures add only the
  // correlation.
  const std::vector<Case> cases = {
      {invalid(InvalidGenerationReason::SelectionMismatch, "req-1", "log-1", "rec-1"),
       "Agent 返回的内容无效，请重新生成。调试详情：选区结果的数量、顺序或目标与请求不一致；"
       "服务端日志编号：log-1；模型原始响应已记录到 model-debug.jsonl（本地记录编号：rec-1）"},
      {invalid(InvalidGenerationReason::EnvelopeUnreadable, "req-1", {}, {}),
       "Agent 返回的内容无效，请重新生成。调试详情：网关响应外层格式无法解析；"
       "服务端未返回日志编号；客户端请求编号：req-1；模型原始响应日志未能写入"},
      {invalid(InvalidGenerationReason::MarkdownUnconvertible, {}, {}, {}),
       "Agent 返回的内容无效，请重新生成。调试详情：模型内容无法转换为有效的结构化 Markdown；"
       "服务端与客户端请求编号均不可用；模型原始响应日志未能写入"},
      {wrapped(Kind::RateLimited, "req-2", "log-2"),
       "Agent 请求过于频繁，请稍后重试；调试关联：服务端日志编号：log-2"},
      {wrapped(Kind::GatewayUnavailable, "req-5", {}),
       "Agent 服务暂时不可用；本地编辑不受影响；调试关联：服务端未返回日志编号；"
       "客户端请求编号：req-5"},
      {wrapped(Kind::AccessDenied, {}, {}),
       "当前组织未开通 Agent，或你没有使用权限；调试关联：服务端与客户端请求编号均不可用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug_message);
    const Mapped on = map(c.failure, std::nullopt, /*debug=*/true);
    EXPECT_EQ(base_message(on), c.debug_message);
    const Mapped off = map(c.failure, std::nullopt, /*debug=*/false);
    // Debug mode may change the text but not the code.
    EXPECT_EQ(off.error.code, on.error.code);
    // Searching for the two debug markers is enough here, because the kind table compares the
    // exact text of these kinds with debug off.
    EXPECT_EQ(off.error.message.find("调试详情"), std::string::npos);
    EXPECT_EQ(off.error.message.find("调试关联"), std::string::npos);
  }
  // Other kinds carry nothing extra in debug mode.
  EXPECT_EQ(base_message(map(GatewayAgentError::of(Kind::QuotaExceeded), std::nullopt, true)),
            "今日 Agent 免费调用次数已用完，可在账户菜单查看用量");
}

TEST(AgentErrorWithDiagnostic, RecordsUnderTheAgentComponent) {
  // Declared outside the lambda because recorded_diagnostics returns the events, not the error.
  CommandError error;
  const auto events = recorded_diagnostics([&] {
    error = agent_error_with_diagnostic("AGENT_X", "失败了", "some_reason",
                                        GatewayRequestContext{"req-9", {}});
  });
  // The test body returns void, so unlike in map a fatal check can protect the indexing below.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(error.code, "AGENT_X");
  // The expected text is built from the event's own id, which proves that the user sees the id
  // under which the event was recorded.
  EXPECT_EQ(error.message, "失败了（诊断编号：" + events[0].diagnostic_id + "）");
  EXPECT_EQ(error.diagnostic_id, events[0].diagnostic_id);
  EXPECT_EQ(events[0].category, "agent");
  EXPECT_EQ(events[0].event_code, "some_reason");
  EXPECT_EQ(events[0].remote_service, "control-plane");
  EXPECT_EQ(events[0].client_request_id, "req-9");
  EXPECT_FALSE(events[0].remote_request_id);
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
