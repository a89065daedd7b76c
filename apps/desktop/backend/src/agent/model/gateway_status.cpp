/*
 * Turns a non-200 status and the optional error code into an error kind. Both exchanges try the
 * shared rows first, then settle 408 and 409 themselves; what remains is InvalidResponse.
 */
#include "agent/model/gateway_status_internal.hpp"

namespace orbel::desktop::agent {

namespace {

using K = account::AccountErrorKind;

// A missing code matches nothing, so the row's general kind applies.
bool is(std::optional<std::string_view> code, std::string_view expected) {
  return code && *code == expected;
}

// The rows both exchanges share; none for the rows where they differ or no row applies.
std::optional<K> shared_row(std::uint16_t status, std::optional<std::string_view> code) {
  switch (status) {
    case 400:
    case 401:
    case 422:
      return K::GatewayRequestRejected;
    case 402:
      return is(code, "DAILY_QUOTA_EXHAUSTED") ? K::PersonalQuotaExceeded : K::AgentQuotaExceeded;
    case 403:
      return K::AgentAccessDenied;
    case 413:
      return is(code, "MODEL_INPUT_TOO_LARGE") ? K::ContextTooLarge : K::GatewayRequestRejected;
    case 429:
      return K::AgentRateLimited;
    default:
      break;
  }
  // A 503 without a code gives GatewayUnavailable; a 502 with MODEL_OUTPUT_TRUNCATED gives
  // OutputTruncated.
  if (status >= 500 && status <= 599) {
    return is(code, "MODEL_OUTPUT_TRUNCATED") ? K::OutputTruncated : K::GatewayUnavailable;
  }
  return std::nullopt;
}

}  // namespace

K gateway_json_status_kind(std::uint16_t status, std::optional<std::string_view> code) {
  if (auto kind = shared_row(status, code)) return *kind;
  if (status == 408) return K::GatewayUnavailable;
  // The two codes mark a key already used; a 409 without them counts as an unavailable gateway.
  if (status == 409) {
    return is(code, "REQUEST_ALREADY_PROCESSED") || is(code, "IDEMPOTENCY_KEY_REUSED")
               ? K::GatewayRequestRejected
               : K::GatewayUnavailable;
  }
  return K::InvalidResponse;
}

K gateway_stream_status_kind(std::uint16_t status, std::optional<std::string_view> code) {
  if (auto kind = shared_row(status, code)) return *kind;
  // The code plays no part here, unlike in the JSON table.
  if (status == 408 || status == 409) return K::GatewayRequestRejected;
  return K::InvalidResponse;
}

}  // namespace orbel::desktop::agent
