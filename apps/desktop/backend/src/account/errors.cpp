/*
 * Maps each account error kind to its fixed name, code and user message through one table indexed
 * by the enum's numeric value. The accessors share a single lookup, and account_command_error
 * joins code and message into the error a command returns. The table is constant, so calls need no
 * order and no locking.
 */
#include "account/errors.hpp"

#include <array>

namespace orbel::desktop::account {
namespace {

// The views point at string literals, so they stay valid for the whole run and the accessors may
// return them without copying.
struct KindText {
  std::string_view name;
  std::string_view code;
  std::string_view message;
};

// Row order must be the enum's order: the names play no part in the lookup, so a swapped pair
// would give each kind the other's text. A missing row still compiles, as the array is filled up
// with empty strings, while a row too many does not. A new kind needs its enum entry, its row and
// a raised count together.
constexpr std::array<KindText, kAccountErrorKindCount> kKinds = {{
    {"NotConfigured", "ACCOUNT_NOT_CONFIGURED", "账户客户端配置无效"},
    {"SecureRandomUnavailable", "ACCOUNT_RUNTIME_ERROR", "无法生成安全随机数"},
    {"InvalidCallback", "ACCOUNT_LOGIN_INVALID_CALLBACK", "授权回跳无效"},
    {"CallbackStateMismatch", "ACCOUNT_LOGIN_INVALID_CALLBACK", "授权回跳 state 不匹配"},
    {"LoginDenied", "ACCOUNT_LOGIN_DENIED", "用户或账户平台拒绝了授权"},
    {"CodeInvalid", "ACCOUNT_CODE_INVALID", "验证码不正确或已失效"},
    {"RateLimited", "ACCOUNT_RATE_LIMITED", "请求过于频繁，请稍后重试"},
    {"SignupNotAllowed", "ACCOUNT_SIGNUP_NOT_ALLOWED", "当前暂未开放注册"},
    {"LoginFlowExpired", "ACCOUNT_LOGIN_FLOW_EXPIRED", "登录流程已过期，请重新开始"},
    {"AccountMismatch", "ACCOUNT_MISMATCH", "验证的账号与当前工作区不一致，请从账户菜单切换账号"},
    {"CredentialStoreUnavailable", "ACCOUNT_CREDENTIAL_STORE_UNAVAILABLE",
     "操作系统安全凭据存储不可用"},
    {"LoginRequired", "ACCOUNT_LOGIN_REQUIRED", "需要重新授权"},
    {"SessionChanged", "ACCOUNT_SESSION_CHANGED", "账户会话已切换，请重试操作"},
    {"Unavailable", "ACCOUNT_UNAVAILABLE", "账户平台暂时不可用；本地功能不受影响"},
    {"RequestRejected", "ACCOUNT_REQUEST_REJECTED", "账户请求被拒绝"},
    {"ProfileInvalid", "ACCOUNT_PROFILE_INVALID",
     "昵称不能为空、不能包含控制字符，且最多 40 个字符"},
    {"ProfileWriteRequired", "ACCOUNT_PROFILE_WRITE_REQUIRED",
     "当前登录授权不包含修改昵称权限，请重新确认登录"},
    {"OrganizationRequired", "AGENT_ORGANIZATION_REQUIRED", "需要先选择一个组织"},
    {"GatewayUnavailable", "AGENT_GATEWAY_UNAVAILABLE", "AI Gateway 暂时不可用；本地功能不受影响"},
    {"AgentTimeLimitExceeded", "AGENT_CONTEXT_TOO_LARGE", "Agent 处理时间已超过当前任务上限"},
    {"AgentAccessDenied", "AGENT_ACCESS_DENIED", "当前账户未开通 Agent 或没有使用权限"},
    {"AgentRateLimited", "AGENT_RATE_LIMITED", "Agent 请求过于频繁，请稍后重试"},
    {"AgentQuotaExceeded", "AGENT_QUOTA_EXCEEDED", "今日 Agent 调用次数已用完"},
    {"PersonalQuotaExceeded", "AGENT_QUOTA_EXCEEDED", "今日个人 Agent 免费调用次数已用完"},
    {"GatewayRequestRejected", "AGENT_REQUEST_REJECTED", "AI Gateway 请求被拒绝"},
    {"OutputTruncated", "AGENT_OUTPUT_TRUNCATED", "模型输出达到长度限制"},
    {"ContextTooLarge", "AGENT_CONTEXT_TOO_LARGE", "模型输入超过当前能力上限"},
    {"RequestTooLarge", "AGENT_REQUEST_TOO_LARGE", "请求正文超过安全上限"},
    {"ResponseTooLarge", "AGENT_RESPONSE_TOO_LARGE", "响应正文超过安全上限"},
    {"InvalidResponse", "ACCOUNT_RUNTIME_ERROR", "服务端响应不符合协议"},
    {"ByokNotConfigured", "BYOK_NOT_CONFIGURED", "免费额度已用完，请先在设置中配置并验证 BYOK"},
    {"ByokCredentialUnavailable", "BYOK_CREDENTIAL_UNAVAILABLE",
     "BYOK 凭据当前不可用，请在设置中重新保存"},
    {"ByokRequestRejected", "BYOK_REQUEST_REJECTED",
     "BYOK 服务拒绝了请求，请检查 API Key、模型和端点"},
    {"ByokRateLimited", "BYOK_RATE_LIMITED", "BYOK 服务请求过于频繁，请稍后重试"},
    {"ByokUnavailable", "BYOK_UNAVAILABLE", "BYOK 服务暂时不可用"},
    {"ByokRequestCancelled", "BYOK_REQUEST_CANCELLED", "BYOK 请求已取消"},
    {"ByokModelIncompatible", "BYOK_MODEL_INCOMPATIBLE",
     "BYOK 响应不符合 Agent 协议，请重新验证配置"},
    {"ByokContextTooLarge", "BYOK_CONTEXT_TOO_LARGE", "当前内容超过 BYOK 模型的兼容上限"},
    {"StateUnavailable", "ACCOUNT_RUNTIME_ERROR", "本地账户协调状态不可用"},
}};

const KindText& text_of(AccountErrorKind kind) noexcept {
  // The remainder keeps an out-of-range value inside the table: with 39 rows, 39 becomes 0 and
  // reads as NotConfigured. Kinds 0 to 38 are unchanged.
  return kKinds[static_cast<std::size_t>(kind) % kKinds.size()];
}

}  // namespace

std::string_view account_error_code(AccountErrorKind kind) noexcept { return text_of(kind).code; }
std::string_view account_error_message(AccountErrorKind kind) noexcept {
  return text_of(kind).message;
}
std::string_view account_error_kind_name(AccountErrorKind kind) noexcept {
  return text_of(kind).name;
}

// A receiver that looks only at the code cannot tell some kinds apart: ContextTooLarge and
// AgentTimeLimitExceeded both give AGENT_CONTEXT_TOO_LARGE, and only the message differs.
commands::CommandError account_command_error(AccountErrorKind kind) {
  return commands::command_error(account_error_code(kind), account_error_message(kind));
}

}  // namespace orbel::desktop::account
