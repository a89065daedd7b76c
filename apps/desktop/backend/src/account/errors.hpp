#pragma once
// The one error value of the account runtime and of every call to the maker's account service
// and model gateway. A kind carries nothing else: no server text, no status code. The user sees
// its fixed message; several kinds share a code and differ by message.

#include <cstdint>
#include <expected>
#include <string_view>

#include "command/command_error.hpp"
#include "orbel/core/base/try.hpp"

namespace orbel::desktop::account {

enum class AccountErrorKind : std::uint8_t {
  NotConfigured,
  SecureRandomUnavailable,
  InvalidCallback,
  CallbackStateMismatch,
  LoginDenied,
  CodeInvalid,
  RateLimited,
  SignupNotAllowed,
  LoginFlowExpired,
  AccountMismatch,
  CredentialStoreUnavailable,
  LoginRequired,
  SessionChanged,
  Unavailable,
  RequestRejected,
  ProfileInvalid,
  ProfileWriteRequired,
  OrganizationRequired,
  GatewayUnavailable,
  AgentTimeLimitExceeded,
  AgentAccessDenied,
  AgentRateLimited,
  AgentQuotaExceeded,
  PersonalQuotaExceeded,
  GatewayRequestRejected,
  OutputTruncated,
  ContextTooLarge,
  RequestTooLarge,
  ResponseTooLarge,
  InvalidResponse,
  ByokNotConfigured,
  ByokCredentialUnavailable,
  ByokRequestRejected,
  ByokRateLimited,
  ByokUnavailable,
  ByokRequestCancelled,
  ByokModelIncompatible,
  ByokContextTooLarge,
  StateUnavailable,
};

inline constexpr std::size_t kAccountErrorKindCount = 39;

template <class T>
using AccountResult = std::expected<T, AccountErrorKind>;

std::string_view account_error_code(AccountErrorKind kind) noexcept;
std::string_view account_error_message(AccountErrorKind kind) noexcept;
// The kind name ("NotConfigured", ...), for test output only.
std::string_view account_error_kind_name(AccountErrorKind kind) noexcept;

// {code, message, no diagnostic id}; records nothing.
commands::CommandError account_command_error(AccountErrorKind kind);

}  // namespace orbel::desktop::account
