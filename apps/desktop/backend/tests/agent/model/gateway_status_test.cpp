/*
 * Checks how a gateway HTTP status and an optional error code become an account error kind, once
 * for plain JSON calls and once for streams. One table feeds the same input to both functions, so
 * a row shows directly where the two mappings agree or part.
 */
#include "agent/model/gateway_status_internal.hpp"

#include <gtest/gtest.h>

namespace orbel::desktop::agent {
namespace {

using K = account::AccountErrorKind;

TEST(GatewayStatus, JsonAndStreamTables) {
  struct Row {
    std::uint16_t status;
    std::optional<std::string_view> code;
    K json;
    K stream;
  };
  // The columns differ in two rows: 408, and 409 with CONFLICT, are GatewayUnavailable for JSON
  // but GatewayRequestRejected for a stream. Codes match by exact case, so 402 with the lowercase
  // daily_quota_exhausted ends as AgentQuotaExceeded. The rows 599 and 600 fix the upper edge of
  // the server errors, and 404, 410 and 430 show that a 4xx status outside the known ones is an
  // InvalidResponse.
  const Row rows[] = {
      {400, std::nullopt, K::GatewayRequestRejected, K::GatewayRequestRejected},
      {401, "X", K::GatewayRequestRejected, K::GatewayRequestRejected},
      {422, std::nullopt, K::GatewayRequestRejected, K::GatewayRequestRejected},
      {402, "DAILY_QUOTA_EXHAUSTED", K::PersonalQuotaExceeded, K::PersonalQuotaExceeded},
      {402, "daily_quota_exhausted", K::AgentQuotaExceeded, K::AgentQuotaExceeded},
      {402, std::nullopt, K::AgentQuotaExceeded, K::AgentQuotaExceeded},
      {403, std::nullopt, K::AgentAccessDenied, K::AgentAccessDenied},
      {408, std::nullopt, K::GatewayUnavailable, K::GatewayRequestRejected},
      {409, "IDEMPOTENCY_KEY_REUSED", K::GatewayRequestRejected, K::GatewayRequestRejected},
      {409, "REQUEST_ALREADY_PROCESSED", K::GatewayRequestRejected, K::GatewayRequestRejected},
      {409, "CONFLICT", K::GatewayUnavailable, K::GatewayRequestRejected},
      {413, "MODEL_INPUT_TOO_LARGE", K::ContextTooLarge, K::ContextTooLarge},
      {413, std::nullopt, K::GatewayRequestRejected, K::GatewayRequestRejected},
      {429, std::nullopt, K::AgentRateLimited, K::AgentRateLimited},
      {500, "MODEL_OUTPUT_TRUNCATED", K::OutputTruncated, K::OutputTruncated},
      {503, std::nullopt, K::GatewayUnavailable, K::GatewayUnavailable},
      {599, "X", K::GatewayUnavailable, K::GatewayUnavailable},
      {201, std::nullopt, K::InvalidResponse, K::InvalidResponse},
      {302, std::nullopt, K::InvalidResponse, K::InvalidResponse},
      {404, std::nullopt, K::InvalidResponse, K::InvalidResponse},
      {410, std::nullopt, K::InvalidResponse, K::InvalidResponse},
      {430, std::nullopt, K::InvalidResponse, K::InvalidResponse},
      {600, std::nullopt, K::InvalidResponse, K::InvalidResponse},
  };
  for (const Row& row : rows) {
    // EXPECT lets the remaining rows run after a mismatch, and the status labels the row that
    // failed.
    EXPECT_EQ(gateway_json_status_kind(row.status, row.code), row.json) << row.status;
    EXPECT_EQ(gateway_stream_status_kind(row.status, row.code), row.stream) << row.status;
  }
}

}  // namespace
}  // namespace orbel::desktop::agent
