/*
 * Builds the error values of the gateway agents, finds the cause behind a failed model call and
 * checks the ids a model cites. The factories start from GatewayAgentError::of and then set the
 * members their kind uses. A failed call gets its request ids at once in wrap_model_call_error,
 * while an InvalidGeneration starts without them and receives them later through
 * attach_request_identity. The description and name tables are indexed by enum value, so their
 * order must follow the enums.
 */
#include "agent/gateway_agents/agent_error_internal.hpp"

#include <array>
#include <utility>

namespace orbel::desktop::agent {

namespace {

using Kind = GatewayAgentErrorKind;

struct CauseRow {
  std::string_view code;
  Kind cause;
};

// By code, so that kinds sharing a code (the two quota kinds, the two context kinds) share
// their cause.
constexpr std::array kCauseRows{
    CauseRow{"ACCOUNT_LOGIN_REQUIRED", Kind::LoginRequired},
    CauseRow{"AGENT_ORGANIZATION_REQUIRED", Kind::OrganizationRequired},
    CauseRow{"ACCOUNT_UNAVAILABLE", Kind::GatewayUnavailable},
    CauseRow{"AGENT_GATEWAY_UNAVAILABLE", Kind::GatewayUnavailable},
    CauseRow{"AGENT_CONTEXT_TOO_LARGE", Kind::ContextTooLarge},
    CauseRow{"AGENT_ACCESS_DENIED", Kind::AccessDenied},
    CauseRow{"AGENT_RATE_LIMITED", Kind::RateLimited},
    CauseRow{"AGENT_QUOTA_EXCEEDED", Kind::QuotaExceeded},
    CauseRow{"AGENT_REQUEST_REJECTED", Kind::RequestRejected},
    CauseRow{"AGENT_REQUEST_TOO_LARGE", Kind::RequestRejected},
    CauseRow{"AGENT_RESPONSE_TOO_LARGE", Kind::RequestRejected},
    CauseRow{"AGENT_OUTPUT_TRUNCATED", Kind::OutputTruncated},
    CauseRow{"BYOK_NOT_CONFIGURED", Kind::ByokNotConfigured},
    CauseRow{"BYOK_CREDENTIAL_UNAVAILABLE", Kind::ByokCredentialUnavailable},
    CauseRow{"BYOK_REQUEST_REJECTED", Kind::ByokRequestRejected},
    CauseRow{"BYOK_RATE_LIMITED", Kind::ByokRateLimited},
    CauseRow{"BYOK_UNAVAILABLE", Kind::ByokUnavailable},
    CauseRow{"BYOK_REQUEST_CANCELLED", Kind::ByokRequestCancelled},
    CauseRow{"BYOK_MODEL_INCOMPATIBLE", Kind::ByokInvalidResponse},
    CauseRow{"BYOK_CONTEXT_TOO_LARGE", Kind::ByokContextTooLarge},
};

// The reason's number is the index: CitationOutOfScope is 5 and picks the sixth text, the one
// about references outside the read range.
constexpr std::array<std::string_view, 10> kReasonDescriptions{
    "网关响应外层格式无法解析",
    "模型原文不是约定的 JSON 对象",
    "回答为空、过长或包含非法字符",
    "生成内容为空、过长或包含非法字符",
    "模型返回了当前任务不允许的段落类型",
    "模型返回了越出本次读取范围的引用",
    "选区结果的数量、顺序或目标与请求不一致",
    "文档结果的段落数量或结构不符合约定",
    "模型返回的标题无法安全使用",
    "模型内容无法转换为有效的结构化 Markdown",
};

// Covers the whole enum, not only the kinds that serve as causes: ModelCallFailed is 22 and finds
// its name at index 22. A new kind needs its name at the same position and a larger array size.
constexpr std::array<std::string_view, 24> kKindNames{
    "EmptyInstruction",     "BlockConversionFailed", "LoginRequired",
    "OrganizationRequired", "AccessDenied",          "RateLimited",
    "QuotaExceeded",        "ByokNotConfigured",     "ByokCredentialUnavailable",
    "ByokRequestRejected",  "ByokRateLimited",       "ByokUnavailable",
    "ByokRequestCancelled", "ByokInvalidResponse",   "ByokContextTooLarge",
    "GatewayUnavailable",   "RequestRejected",       "OutputTruncated",
    "ContextTooLarge",      "CapabilityUnavailable", "RewriteOutputTooLarge",
    "RequestInvalid",       "ModelCallFailed",       "InvalidGeneration",
};

}  // namespace

std::string_view invalid_generation_reason_description(InvalidGenerationReason reason) noexcept {
  return kReasonDescriptions[static_cast<std::size_t>(reason)];
}

std::string_view gateway_agent_error_kind_name(GatewayAgentErrorKind kind) noexcept {
  return kKindNames[static_cast<std::size_t>(kind)];
}

// Members not set afterwards keep their defaults, which the defaulted operator== relies on: two
// errors of one kind without details compare equal.
GatewayAgentError GatewayAgentError::of(GatewayAgentErrorKind kind) {
  GatewayAgentError error;
  error.kind = kind;
  return error;
}

GatewayAgentError GatewayAgentError::conversion_failed(std::string detail) {
  GatewayAgentError error = of(Kind::BlockConversionFailed);
  error.conversion_error = std::move(detail);
  return error;
}

// Only stores the two figures; deciding that the estimate is over the limit is left to the caller.
GatewayAgentError GatewayAgentError::rewrite_output_too_large(std::uint64_t estimated_tokens,
                                                              std::uint64_t limit) {
  GatewayAgentError error = of(Kind::RewriteOutputTooLarge);
  error.estimated_tokens = estimated_tokens;
  error.limit = limit;
  return error;
}

GatewayAgentError GatewayAgentError::invalid(InvalidGenerationReason reason) {
  GatewayAgentError error = of(Kind::InvalidGeneration);
  error.reason = reason;
  return error;
}

// Goes through the code text instead of switching on the kind. A kind whose code is
// "AGENT_RESPONSE_TOO_LARGE" gives RequestRejected, the same cause as "AGENT_REQUEST_TOO_LARGE".
// Each code has one row, so the order of the rows does not affect the result.
GatewayAgentErrorKind gateway_agent_cause_of(AccountErrorKind kind) noexcept {
  const std::string_view code = account::account_error_code(kind);
  for (const CauseRow& row : kCauseRows) {
    if (row.code == code) return row.cause;
  }
  return Kind::RequestInvalid;
}

// The kind of the result is ModelCallFailed whatever went wrong; code that must tell a missing
// login from a rate limit has to read `cause`.
GatewayAgentError wrap_model_call_error(const ModelCallError& error,
                                        std::string_view client_request_id) {
  GatewayAgentError wrapped = GatewayAgentError::of(Kind::ModelCallFailed);
  wrapped.client_request_id = std::string(client_request_id);
  wrapped.server_request_id = error.request_id;
  wrapped.cause = gateway_agent_cause_of(error.kind);
  return wrapped;
}

GatewayAgentError attach_request_identity(GatewayAgentError error,
                                          std::string_view client_request_id,
                                          const std::optional<std::string>& server_request_id,
                                          const std::optional<std::string>& debug_record) {
  // Lets callers pass any error through here without testing its kind first. A ModelCallFailed
  // already has its ids from wrap_model_call_error, and they must not be replaced.
  if (error.kind != Kind::InvalidGeneration) return error;
  error.client_request_id = std::string(client_request_id);
  error.server_request_id = server_request_id;
  error.debug_record = debug_record;
  return error;
}

GatewayAgentResult<std::vector<std::string>> validate_cited_ids(
    const std::vector<std::string>& cited, const std::unordered_set<std::string_view>& allowed,
    const std::unordered_set<std::string_view>& tolerated) {
  const auto out_of_scope = [] {
    return std::unexpected(GatewayAgentError::invalid(InvalidGenerationReason::CitationOutOfScope));
  };
  // Counts the list as cited, before tolerated ids are dropped: 64 ids pass this check, while 65
  // fail even if most of them would be dropped.
  if (cited.size() > kMaxCitedIds) return out_of_scope();
  std::vector<std::string> kept;
  // Holds views into the strings of `cited`, which outlive it; `kept` holds copies, so the result
  // does not depend on the caller's list.
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : cited) {
    // Tested before `tolerated`, so an id in both sets is kept and may appear only once. With
    // allowed {a, b} and tolerated {x}, the list b, x, a, x gives b, a: repeated tolerated ids do
    // no harm. The lists a, a and a, y both fail, and an empty list succeeds with an empty result.
    if (allowed.contains(id)) {
      if (!seen.insert(id).second) return out_of_scope();
      kept.push_back(id);
    } else if (!tolerated.contains(id)) {
      return out_of_scope();
    }
  }
  return kept;
}

}  // namespace orbel::desktop::agent
